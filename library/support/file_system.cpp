#include "support/file_system.hpp"

#include <cerrno>
#include <string>

#if defined(_WIN32)
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace cellpost {

namespace {

#if defined(_WIN32)

class NativeFile final : public File {
public:
    explicit NativeFile(int fd) : fd_(fd) {}
    ~NativeFile() override { close(); }

    std::int64_t read(void* buffer, std::size_t n) override {
        const unsigned int want = n > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(n);
        const int got = ::_read(fd_, buffer, want);
        return got < 0 ? -1 : got;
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
    std::int64_t seek(std::int64_t offset) override { return ::_lseeki64(fd_, offset, SEEK_SET); }
    bool sync() override { return ::_commit(fd_) == 0; }
    bool close() override {
        if (fd_ < 0) return true;
        const int result = ::_close(fd_);
        fd_ = -1;
        return result == 0;
    }

private:
    int fd_;
};

bool stat_path(const char* path, struct _stat64& st) { return ::_stat64(path, &st) == 0; }

FilePtr open_fd(const char* path, int flags) {
    const int fd = ::_open(path, flags | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    return std::make_unique<NativeFile>(fd);
}

#else

class NativeFile final : public File {
public:
    explicit NativeFile(int fd) : fd_(fd) {}
    ~NativeFile() override { close(); }

    std::int64_t read(void* buffer, std::size_t n) override {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, n);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }
    bool write(const void* data, std::size_t n) override {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t put = ::write(fd_, p, n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            p += put;
            n -= static_cast<std::size_t>(put);
        }
        return true;
    }
    std::int64_t seek(std::int64_t offset) override { return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET); }
    bool sync() override { return ::fsync(fd_) == 0; }
    bool close() override {
        if (fd_ < 0) return true;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }

private:
    int fd_;
};

FilePtr open_fd(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return std::make_unique<NativeFile>(fd);
}

#endif

}  // namespace

FilePtr FileSystem::open_read(const char* path) const {
    if (path == nullptr) return nullptr;
#if defined(_WIN32)
    struct _stat64 st;
    if (!stat_path(path, st) || (st.st_mode & _S_IFDIR) != 0) return nullptr;
    return open_fd(path, _O_RDONLY);
#else
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Opening a directory succeeds on POSIX; it is never a measurement file.
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<NativeFile>(fd);
#endif
}

FilePtr FileSystem::create(const char* path) const {
    if (path == nullptr) return nullptr;
#if defined(_WIN32)
    return open_fd(path, _O_WRONLY | _O_CREAT | _O_TRUNC);
#else
    return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
#endif
}

FilePtr FileSystem::create_new(const char* path) const {
    if (path == nullptr) return nullptr;
#if defined(_WIN32)
    return open_fd(path, _O_WRONLY | _O_CREAT | _O_EXCL);
#else
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL);
#endif
}

std::int64_t FileSystem::file_size(const char* path) const {
    if (path == nullptr) return -1;
#if defined(_WIN32)
    struct _stat64 st;
    if (!stat_path(path, st) || (st.st_mode & _S_IFDIR) != 0) return -1;
    const int fd = ::_open(path, _O_RDONLY | _O_BINARY);
    if (fd < 0) return -1;
    const std::int64_t size = ::_lseeki64(fd, 0, SEEK_END);
    ::_close(fd);
    return size;
#else
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    std::int64_t size = -1;
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return size;
#endif
}

MakeDirectory FileSystem::make_directory(const char* path) const {
    if (path == nullptr) return MakeDirectory::failed;
#if defined(_WIN32)
    if (::_mkdir(path) == 0) return MakeDirectory::created;
#else
    if (::mkdir(path, 0777) == 0) return MakeDirectory::created;
#endif
    return errno == EEXIST && is_directory(path) ? MakeDirectory::existed : MakeDirectory::failed;
}

bool FileSystem::rename_no_replace(const char* from, const char* to) const {
    if (from == nullptr || to == nullptr) return false;
#if defined(_WIN32)
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    return ::MoveFileExA(from, to, 0) != 0;
#else
#if defined(SYS_renameat2)
    constexpr unsigned int rename_noreplace = 1;  // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, rename_noreplace) == 0) return true;
    if (errno != ENOSYS && errno != EINVAL) return false;
#elif defined(__APPLE__)
    if (::renamex_np(from, to, RENAME_EXCL) == 0) return true;
    if (errno != ENOTSUP) return false;
#endif
    // Fallback for file systems without a no-replace rename: a hard link
    // fails when `to` exists; then the old name is dropped.
    if (::link(from, to) != 0) return false;
    if (::unlink(from) != 0) {
        ::unlink(to);
        return false;
    }
    return true;
#endif
}

bool FileSystem::remove(const char* path) const { return path != nullptr && std::remove(path) == 0; }

bool FileSystem::exists(const char* path) const {
    if (path == nullptr) return false;
#if defined(_WIN32)
    struct _stat64 st;
    return stat_path(path, st);
#else
    struct stat st;
    return ::lstat(path, &st) == 0;
#endif
}

bool FileSystem::is_directory(const char* path) const {
    if (path == nullptr) return false;
#if defined(_WIN32)
    struct _stat64 st;
    return stat_path(path, st) && (st.st_mode & _S_IFDIR) != 0;
#else
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

bool FileSystem::same_file(const char* a, const char* b) const {
    if (a == nullptr || b == nullptr) return false;
#if defined(_WIN32)
    char full_a[_MAX_PATH];
    char full_b[_MAX_PATH];
    if (_fullpath(full_a, a, sizeof full_a) == nullptr || _fullpath(full_b, b, sizeof full_b) == nullptr) {
        return false;
    }
    return exists(a) && _stricmp(full_a, full_b) == 0;
#else
    struct stat st_a;
    struct stat st_b;
    return ::stat(a, &st_a) == 0 && ::stat(b, &st_b) == 0 && st_a.st_dev == st_b.st_dev &&
           st_a.st_ino == st_b.st_ino;
#endif
}

bool FileSystem::list_directory(const char* path,
                                const std::function<bool(const DirectoryEntry&)>& visit) const {
    if (path == nullptr) return false;
#if defined(_WIN32)
    std::string pattern(path);
    pattern += "\\*.*";
    struct __finddata64_t entry;
    const intptr_t handle = ::_findfirst64(pattern.c_str(), &entry);
    if (handle == -1) return false;
    do {
        if (!visit(DirectoryEntry{entry.name, (entry.attrib & _A_SUBDIR) != 0})) break;
    } while (::_findnext64(handle, &entry) == 0);
    ::_findclose(handle);
    return true;
#else
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    const std::string base = std::string(path) + "/";
    while (const dirent* entry = ::readdir(dir)) {
        bool directory = false;
#if defined(_DIRENT_HAVE_D_TYPE) || defined(__APPLE__)
        if (entry->d_type == DT_DIR) {
            directory = true;
        } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK)
#endif
        {
            struct stat st;
            directory = ::stat((base + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!visit(DirectoryEntry{entry->d_name, directory})) break;
    }
    ::closedir(dir);
    return true;
#endif
}

const FileSystem& native_file_system() {
    static const FileSystem files;
    return files;
}

}  // namespace cellpost
