// The native file system on Windows, through the C runtime and Win32.
//
// Paths are UTF-8, as on the other platforms, and reach Windows through its
// UTF-16 calls, so that every name a Windows file system holds can be
// opened. A path that is not valid UTF-8 is read in the ANSI code page
// instead: that is what a host handing over text in its own code page
// passes.
#include "support/file_system.hpp"
#include "support/failure_cause.hpp"
#include "support/windows_path.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace cellpost {

namespace {

std::wstring wide_text(const char* path) {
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

std::wstring wide(const char* path) { return windows_path(path); }

// The errno for the Win32 error of the last call that failed.
int error_number(DWORD error) {
    switch (error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return file_in_use;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return ENOSYS;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_DIRECTORY:
            return EINVAL;
        default:
            return EIO;
    }
}

// False, with errno set from the Win32 error of the call that just failed.
bool failed() {
    errno = error_number(::GetLastError());
    return false;
}

// The attributes that the repair's copy takes over from the original.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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
    out.attributes = info.dwFileAttributes;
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
    // file is refused before it could be mended. The hidden, system,
    // archive and not-indexed attributes go over, none set being "normal".
    bool take_attributes(const FileIdentity& from) override {
        const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
        if (handle == INVALID_HANDLE_VALUE) {
            errno = EBADF;
            return false;
        }
        FILE_BASIC_INFO info{};
        const DWORD kept = from.attributes & kept_attributes;
        info.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
        return ::SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info) != 0 || failed();
    }

private:
    int fd_;
};

bool stat_path(const char* path, struct _stat64& st) { return ::_wstat64(wide(path).c_str(), &st) == 0; }

// Opens or creates the file as the C runtime's _wopen would for `flags`,
// but lets other handles rename and delete it while it is open, as POSIX
// lets them: a file being written can then be removed by the tool's signal
// handling (it goes when its last handle closes), and a file being read
// does not keep a logger that saves by rename from saving.
FilePtr open_fd(const char* path, int flags) {
    const bool writing = (flags & _O_WRONLY) != 0;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & _O_CREAT) != 0) disposition = (flags & _O_EXCL) != 0 ? CREATE_NEW : CREATE_ALWAYS;
    const HANDLE handle =
        ::CreateFileW(wide(path).c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed();
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), (writing ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    return std::make_unique<NativeFile>(fd);
}

}  // namespace

std::wstring windows_path(const char* path) {
    std::wstring text = wide_text(path);
    if (text.empty() || text.rfind(L"\\\\?\\", 0) == 0) return text;
    // The full path: a relative one taken from the current directory, '.'
    // and '..' resolved and every '/' made a backslash, as the prefixed form
    // needs.
    const DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (size == 0) return text;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return text;
    full.resize(length);
    // Below the shortest limit (a directory's, MAX_PATH less 12), the path
    // goes as it was given.
    if (full.size() < MAX_PATH - 12) return text;
    if (full.rfind(L"\\\\.\\", 0) == 0) return text;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

FilePtr FileSystem::open_read(const char* path) const {
    if (path == nullptr) return nullptr;
    // Only a regular file is a measurement file: a directory, a pipe or a
    // device (CON, NUL) is refused as a missing file.
    struct _stat64 st;
    if (!stat_path(path, st)) return nullptr;
    if ((st.st_mode & _S_IFREG) == 0) {
        errno = (st.st_mode & _S_IFDIR) != 0 ? EISDIR : not_a_regular_file;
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

// Windows files carry no permission bits for others to read through.
FilePtr FileSystem::create_private(const char* path) const {
    if (path == nullptr) return nullptr;
    return open_fd(path, _O_WRONLY | _O_CREAT | _O_EXCL);
}

// A name of its own in the temporary directory, deleted by the system when
// the last handle closes.
FilePtr FileSystem::create_scratch() const {
    wchar_t directory[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH) {
        failed();
        return nullptr;
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = std::wstring(directory, length) + L"cellpost-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt) + L".tmp";
        const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            failed();
            return nullptr;
        }
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
        if (fd < 0) {
            ::CloseHandle(handle);
            return nullptr;
        }
        return std::make_unique<NativeFile>(fd);
    }
    errno = EEXIST;
    return nullptr;
}

std::int64_t FileSystem::file_size(const char* path) const {
    if (path == nullptr) return -1;
    struct _stat64 st;
    if (!stat_path(path, st)) return -1;
    if ((st.st_mode & _S_IFREG) == 0) {
        errno = (st.st_mode & _S_IFDIR) != 0 ? EISDIR : not_a_regular_file;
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
    return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0) != 0 || failed();
}

bool FileSystem::remove(const char* path) const {
    return path != nullptr && ::_wremove(wide(path).c_str()) == 0;
}

bool FileSystem::remove_directory(const char* path) const {
    return path != nullptr && ::_wrmdir(wide(path).c_str()) == 0;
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
    if (from == nullptr || to == nullptr) return false;
    return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0 || failed();
}

bool FileSystem::hard_link(const char* from, const char* to) const {
    if (from == nullptr || to == nullptr) return false;
    return ::CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr) != 0 || failed();
}

// Renaming or replacing a file needs delete access to it, which a program
// that holds it open without delete sharing (a C runtime's fopen) denies to
// everyone: asked for here, the open fails with the sharing violation that
// the rename would meet.
bool FileSystem::may_replace(const char* path) const {
    if (path == nullptr) return false;
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed();
    ::CloseHandle(handle);
    return true;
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

// One file is one volume serial and file index, whatever names it: another
// spelling, a mapped drive, a long path or a hard link.
bool FileSystem::same_file(const char* a, const char* b) const {
    FileIdentity first;
    FileIdentity second;
    return identify(a, first) && identify(b, second) && first.same_file(second);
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
    // The invariant upper case, from KERNEL32 (the MEX files import nothing
    // else of the system).
    std::wstring upper(out.size(), L'\0');
    if (!out.empty() &&
        ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, out.data(), static_cast<int>(out.size()), upper.data(),
                       static_cast<int>(upper.size())) == static_cast<int>(out.size())) {
        out = std::move(upper);
    }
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

bool FileSystem::single_name(const char* path) const {
    if (path == nullptr) return false;
    const std::wstring name = wide(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) !=
            0) {
        return false;
    }
    const HANDLE handle = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool single = ::GetFileInformationByHandle(handle, &info) != 0 && info.nNumberOfLinks == 1;
    ::CloseHandle(handle);
    return single;
}

namespace {

// Windows has no calls relative to a directory handle. The closest
// equivalent: the directory is held open without delete sharing, so that
// it cannot be renamed, removed or replaced by a link while the handle is
// open, and its entries are reached by their paths.
class HeldDirectory final : public Directory {
public:
    HeldDirectory(HANDLE handle, DirectoryPtr entries) : handle_(handle), entries_(std::move(entries)) {}
    ~HeldDirectory() override { ::CloseHandle(handle_); }

    FilePtr create_new(const char* name) const override { return entries_->create_new(name); }
    bool rename_replace(const char* from, const char* to) const override {
        return entries_->rename_replace(from, to);
    }
    bool remove(const char* name) const override { return entries_->remove(name); }
    bool remove_regular_file(const char* name) const override { return entries_->remove_regular_file(name); }
    bool exists(const char* name) const override { return entries_->exists(name); }
    EntryKind kind(const char* name) const override { return entries_->kind(name); }
    bool list(const std::function<bool(const DirectoryEntry&)>& visit) const override {
        return entries_->list(visit);
    }

private:
    HANDLE handle_;
    DirectoryPtr entries_;
};

}  // namespace

DirectoryPtr FileSystem::open_directory(const char* path) const {
    if (path == nullptr) return nullptr;
    const HANDLE handle =
        ::CreateFileW(wide(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Another program holds the directory open for deleting: it is
        // worked in by path, as before there was a handle.
        if (::GetLastError() == ERROR_SHARING_VIOLATION && is_directory(path)) {
            return directory_by_path(*this, path);
        }
        errno = ENOENT;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::CloseHandle(handle);
        errno = ENOTDIR;
        return nullptr;
    }
    return std::make_unique<HeldDirectory>(handle, directory_by_path(*this, path));
}

}  // namespace cellpost
