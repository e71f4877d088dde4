// The native file system on Windows, through the C runtime and Win32.
//
// Paths are UTF-8, as on the other platforms, and reach Windows through its
// UTF-16 calls, so that every name a Windows file system holds can be
// opened. A path that is not valid UTF-8 is read in the ANSI code page
// instead: that is what a host handing over text in its own code page
// passes.
#include "support/file_system.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace cellpost {

namespace {

std::wstring wide(const char* path) {
    for (const UINT code_page : {UINT{CP_UTF8}, UINT{CP_ACP}}) {
        const DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int n = ::MultiByteToWideChar(code_page, flags, path, -1, nullptr, 0);
        if (n <= 0) continue;
        std::wstring out(static_cast<std::size_t>(n), L'\0');
        if (::MultiByteToWideChar(code_page, flags, path, -1, out.data(), n) != n) continue;
        out.pop_back();  // the terminator
        return out;
    }
    return {};
}

std::string utf8(const wchar_t* name) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, name, -1, out.data(), n, nullptr, nullptr) != n) return {};
    out.pop_back();
    return out;
}

bool identity_of(HANDLE handle, FileIdentity& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || ::GetFileInformationByHandle(handle, &info) == 0) return false;
    out = FileIdentity{};
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // 100-nanosecond units.
    out.modified_ns = static_cast<std::int64_t>(
        ((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
         info.ftLastWriteTime.dwLowDateTime) * 100);
    out.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
    return true;
}

class NativeFile final : public File {
public:
    explicit NativeFile(int fd) : fd_(fd) {}
    ~NativeFile() override { close(); }

    std::int64_t read(void* buffer, std::size_t n) override {
        const unsigned int want = n > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(n);
        const int got = ::_read(fd_, buffer, want);
        return got < 0 ? -1 : got;
    }
    // ReadFile at the offset of an OVERLAPPED, on the same handle. Like
    // write_at() it moves the handle's position, which the readers of one
    // file in ranges do not use: each reads through positioned reads, and
    // whoever reads on sequentially afterwards seeks first.
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
        if (handle == INVALID_HANDLE_VALUE || offset < 0) {
            errno = handle == INVALID_HANDLE_VALUE ? EBADF : EINVAL;
            return -1;
        }
        const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        DWORD got = 0;
        if (!::ReadFile(handle, buffer, want, &got, &at)) {
            // Reading at or beyond the end is the end of the file.
            if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
            errno = EIO;
            return -1;
        }
        return static_cast<std::int64_t>(got);
    }
    bool write(const void* data, std::size_t n) override {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const unsigned int want = n > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(n);
            const int put = ::_write(fd_, p, want);
            if (put <= 0) return false;
            p += put;
            n -= static_cast<std::size_t>(put);
        }
        return true;
    }
    // WriteFile at the offset of an OVERLAPPED; on a handle opened for
    // synchronous use it returns when the bytes are written. It moves the
    // handle's position, which the writers of one file using this call do
    // not rely on.
    bool write_at(const void* data, std::size_t n, std::int64_t offset) override {
        const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
        if (handle == INVALID_HANDLE_VALUE) {
            errno = EBADF;
            return false;
        }
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
            at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
            DWORD put = 0;
            if (!::WriteFile(handle, p, want, &put, &at) || put == 0) {
                errno = ::GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
                return false;
            }
            p += put;
            n -= put;
            offset += put;
        }
        return true;
    }
    std::int64_t seek(std::int64_t offset) override { return ::_lseeki64(fd_, offset, SEEK_SET); }
    bool sync() override { return ::_commit(fd_) == 0; }
    bool close() override {
        if (fd_ < 0) return true;
        const int result = ::_close(fd_);
        fd_ = -1;
        return result == 0;
    }
    bool identify(FileIdentity& out) override {
        return fd_ >= 0 && identity_of(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), out);
    }
    // Windows files carry no POSIX owner or permission bits; a read-only
    // file is refused before it could be mended.
    bool take_attributes(const FileIdentity&) override { return true; }

private:
    int fd_;
};

bool stat_path(const char* path, struct _stat64& st) { return ::_wstat64(wide(path).c_str(), &st) == 0; }

FilePtr open_fd(const char* path, int flags) {
    const int fd = ::_wopen(wide(path).c_str(), flags | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    return std::make_unique<NativeFile>(fd);
}

}  // namespace

FilePtr FileSystem::open_read(const char* path) const {
    if (path == nullptr) return nullptr;
    // Only a regular file is a measurement file: a directory, a pipe or a
    // device (CON, NUL) is refused as a missing file.
    struct _stat64 st;
    if (!stat_path(path, st)) return nullptr;
    if ((st.st_mode & _S_IFREG) == 0) {
        errno = (st.st_mode & _S_IFDIR) != 0 ? EISDIR : EINVAL;
        return nullptr;
    }
    return open_fd(path, _O_RDONLY);
}

FilePtr FileSystem::create(const char* path) const {
    if (path == nullptr) return nullptr;
    return open_fd(path, _O_WRONLY | _O_CREAT | _O_TRUNC);
}

FilePtr FileSystem::create_new(const char* path) const {
    if (path == nullptr) return nullptr;
    return open_fd(path, _O_WRONLY | _O_CREAT | _O_EXCL);
}

std::int64_t FileSystem::file_size(const char* path) const {
    if (path == nullptr) return -1;
    struct _stat64 st;
    if (!stat_path(path, st)) return -1;
    if ((st.st_mode & _S_IFREG) == 0) {
        errno = (st.st_mode & _S_IFDIR) != 0 ? EISDIR : EINVAL;
        return -1;
    }
    const int fd = ::_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return -1;
    const std::int64_t size = ::_lseeki64(fd, 0, SEEK_END);
    ::_close(fd);
    return size;
}

MakeDirectory FileSystem::make_directory(const char* path) const {
    if (path == nullptr) return MakeDirectory::failed;
    if (::_wmkdir(wide(path).c_str()) == 0) return MakeDirectory::created;
    return errno == EEXIST && is_directory(path) ? MakeDirectory::existed : MakeDirectory::failed;
}

bool FileSystem::rename_no_replace(const char* from, const char* to) const {
    if (from == nullptr || to == nullptr) return false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0) != 0;
}

bool FileSystem::remove(const char* path) const {
    return path != nullptr && ::_wremove(wide(path).c_str()) == 0;
}

bool FileSystem::exists(const char* path) const {
    if (path == nullptr) return false;
    struct _stat64 st;
    return stat_path(path, st);
}

bool FileSystem::is_directory(const char* path) const {
    if (path == nullptr) return false;
    struct _stat64 st;
    return stat_path(path, st) && (st.st_mode & _S_IFDIR) != 0;
}

EntryKind FileSystem::kind(const char* path) const {
    struct _stat64 st;
    if (path == nullptr || !stat_path(path, st)) return EntryKind::missing;
    if ((st.st_mode & _S_IFREG) != 0) return EntryKind::regular;
    return (st.st_mode & _S_IFDIR) != 0 ? EntryKind::directory : EntryKind::other;
}

bool FileSystem::rename_replace(const char* from, const char* to) const {
    return from != nullptr && to != nullptr && ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool FileSystem::hard_link(const char* from, const char* to) const {
    return from != nullptr && to != nullptr && ::CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr) != 0;
}

bool FileSystem::identify(const char* path, FileIdentity& out) const {
    if (path == nullptr) return false;
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = identity_of(handle, out);
    ::CloseHandle(handle);
    return known;
}

bool FileSystem::writable(const char* path) const { return path != nullptr && ::_waccess(wide(path).c_str(), 2) == 0; }

// Links are followed by the calls themselves on Windows.
std::string FileSystem::resolve_links(const char* path) const { return path != nullptr ? path : ""; }

bool FileSystem::same_file(const char* a, const char* b) const {
    if (a == nullptr || b == nullptr) return false;
    wchar_t full_a[_MAX_PATH];
    wchar_t full_b[_MAX_PATH];
    if (::_wfullpath(full_a, wide(a).c_str(), _MAX_PATH) == nullptr ||
        ::_wfullpath(full_b, wide(b).c_str(), _MAX_PATH) == nullptr) {
        return false;
    }
    return exists(a) && ::_wcsicmp(full_a, full_b) == 0;
}

std::string FileSystem::comparable_path(const char* path) const {
    if (path == nullptr) return {};
    const std::filesystem::path given(wide(path));
    std::filesystem::path directory = given.has_parent_path() ? given.parent_path() : std::filesystem::path(L".");
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(directory, error);
    if (!error) directory = canonical;
    // The file systems of Windows keep a name's case but find it in any:
    // names are compared by their upper case.
    std::wstring out = (directory / given.filename()).wstring();
    ::CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
    return utf8(out.c_str());
}

bool FileSystem::list_directory(const char* path,
                                const std::function<bool(const DirectoryEntry&)>& visit) const {
    if (path == nullptr) return false;
    std::wstring pattern = wide(path);
    pattern += L"\\*.*";
    struct _wfinddata64_t entry;
    const intptr_t handle = ::_wfindfirst64(pattern.c_str(), &entry);
    if (handle == -1) return false;
    std::string name;
    do {
        name = utf8(entry.name);
        if (!visit(DirectoryEntry{name, (entry.attrib & _A_SUBDIR) != 0})) break;
    } while (::_wfindnext64(handle, &entry) == 0);
    ::_findclose(handle);
    return true;
}

}  // namespace cellpost
