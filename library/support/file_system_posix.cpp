// The native file system on POSIX systems (Linux, macOS).
#include "support/file_system.hpp"
#include "support/failure_cause.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cellpost {

namespace {

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
#if defined(__APPLE__)
    id.modified_ns = static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
    id.mode = static_cast<std::uint32_t>(st.st_mode);
    id.owner = static_cast<std::uint32_t>(st.st_uid);
    id.group = static_cast<std::uint32_t>(st.st_gid);
    return id;
}

// How much a file written behind gathers before its device writes start.
constexpr off_t write_behind_chunk = off_t{8} << 20;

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
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        for (;;) {
            const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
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
            written_ += put;
        }
#if defined(__linux__)
        if (write_behind_ && written_ - started_ >= write_behind_chunk) {
            // Starts the device writes of the bytes since the last start;
            // returns without waiting for them unless the device's queue is
            // full, which paces the writing to the device.
            ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
#endif
        return true;
    }
    // Positioned writes take no part in the write-behind accounting: they
    // come from several threads and in no order.
    bool write_at(const void* data, std::size_t n, std::int64_t offset) override {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            p += put;
            n -= static_cast<std::size_t>(put);
            offset += put;
        }
        return true;
    }
    void write_behind() override { write_behind_ = true; }
    std::int64_t seek(std::int64_t offset) override { return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET); }
    bool sync() override { return ::fsync(fd_) == 0; }
    bool close() override {
        if (fd_ < 0) return true;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }
    bool identify(FileIdentity& out) override {
        struct stat st;
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
        out = identity_of(st);
        return true;
    }
    bool take_attributes(const FileIdentity& from) override {
        // Only a privileged process may give a file away; a member of the
        // group may still give it the group. Either way the owner is
        // settled before the permission bits, which a change of owner can
        // clear.
        if (::fchown(fd_, from.owner, from.group) != 0 && ::fchown(fd_, static_cast<uid_t>(-1), from.group) != 0) {}
        return ::fchmod(fd_, static_cast<mode_t>(from.mode & 07777)) == 0;
    }

private:
    int fd_;
    // Bytes written, and the end of those whose device writes were started.
    off_t written_ = 0;
    off_t started_ = 0;
    bool write_behind_ = false;
};

FilePtr open_fd(const char* path, int flags, mode_t mode = 0666) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    return std::make_unique<NativeFile>(fd);
}

// Opens `path` for reading only when it is a regular file. The open does not
// block: a FIFO without a writer, or a device, would otherwise hang the
// caller before it could tell what it opened. -1 for anything else (a
// directory, a FIFO, a socket, a device) as for a missing file.
int open_regular(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    // errno tells why: the system's reason, EISDIR for a directory,
    // not_a_regular_file for any other entry that is not a regular file.
    int error = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : not_a_regular_file;
    } else {
        // Reads of a regular file never block; the flag goes for good measure.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) error = errno;
    }
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
}

// Calls `visit` for every entry of the directory open at `fd`, from its
// start, whether an entry is a directory told links followed. The listing
// reads a descriptor of its own; `fd` stays open.
bool list_entries(int fd, const std::function<bool(const DirectoryEntry&)>& visit) {
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        bool directory = false;
#if defined(_DIRENT_HAVE_D_TYPE) || defined(__APPLE__)
        if (entry->d_type == DT_DIR) {
            directory = true;
        } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK)
#endif
        {
            struct stat st;
            directory = ::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (!visit(DirectoryEntry{entry->d_name, directory})) break;
    }
    ::closedir(dir);
    return true;
}

}  // namespace

FilePtr FileSystem::open_read(const char* path) const {
    if (path == nullptr) return nullptr;
    const int fd = open_regular(path);
    if (fd < 0) return nullptr;
    return std::make_unique<NativeFile>(fd);
}

FilePtr FileSystem::create(const char* path) const {
    if (path == nullptr) return nullptr;
    return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
}

FilePtr FileSystem::create_new(const char* path) const {
    if (path == nullptr) return nullptr;
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL);
}

FilePtr FileSystem::create_private(const char* path) const {
    if (path == nullptr) return nullptr;
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

FilePtr FileSystem::create_scratch() const {
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
#if defined(O_TMPFILE)
    const int fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<NativeFile>(fd);
#endif
    // Where the file system has no unnamed files: a name of its own,
    // removed at once.
    std::string name = std::string(directory) + "/cellpost-XXXXXX";
    const int named = ::mkstemp(name.data());
    if (named < 0) return nullptr;
    ::unlink(name.c_str());
    ::fcntl(named, F_SETFD, FD_CLOEXEC);
    return std::make_unique<NativeFile>(named);
}

std::int64_t FileSystem::file_size(const char* path) const {
    if (path == nullptr) return -1;
    const int fd = open_regular(path);
    if (fd < 0) return -1;
    const std::int64_t size = ::lseek(fd, 0, SEEK_END);
    const int error = size < 0 ? errno : 0;
    ::close(fd);
    if (error != 0) errno = error;
    return size;
}

MakeDirectory FileSystem::make_directory(const char* path) const {
    if (path == nullptr) return MakeDirectory::failed;
    if (::mkdir(path, 0777) == 0) return MakeDirectory::created;
    return errno == EEXIST && is_directory(path) ? MakeDirectory::existed : MakeDirectory::failed;
}

bool FileSystem::rename_no_replace(const char* from, const char* to) const {
    if (from == nullptr || to == nullptr) return false;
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
}

bool FileSystem::remove(const char* path) const { return path != nullptr && std::remove(path) == 0; }

bool FileSystem::remove_directory(const char* path) const { return path != nullptr && ::rmdir(path) == 0; }

bool FileSystem::exists(const char* path) const {
    if (path == nullptr) return false;
    struct stat st;
    return ::lstat(path, &st) == 0;
}

bool FileSystem::is_directory(const char* path) const {
    if (path == nullptr) return false;
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

EntryKind FileSystem::kind(const char* path) const {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) return EntryKind::missing;
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    return S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
}

bool FileSystem::rename_replace(const char* from, const char* to) const {
    return from != nullptr && to != nullptr && ::rename(from, to) == 0;
}

bool FileSystem::hard_link(const char* from, const char* to) const {
    return from != nullptr && to != nullptr && ::link(from, to) == 0;
}

// An open file never keeps a name from being renamed or replaced here.
bool FileSystem::may_replace(const char*) const { return true; }

bool FileSystem::identify(const char* path, FileIdentity& out) const {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) return false;
    out = identity_of(st);
    return true;
}

bool FileSystem::writable(const char* path) const {
    if (path == nullptr) return false;
    // Opening for writing, without truncating or blocking, is the test that
    // the permission bits, the owner, ACLs and a read-only mount all answer.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string FileSystem::resolve_links(const char* path) const {
    std::string current = path != nullptr ? path : "";
    // As many hops as the system itself follows before it gives up.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return current;
        target.resize(static_cast<std::size_t>(length));
        if (target.empty() || target.front() != '/') {
            const std::size_t slash = current.rfind('/');
            if (slash != std::string::npos) target.insert(0, current, 0, slash + 1);
        }
        current = std::move(target);
    }
    return current;
}

bool FileSystem::single_name(const char* path) const {
    struct stat st;
    return path != nullptr && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool FileSystem::same_file(const char* a, const char* b) const {
    if (a == nullptr || b == nullptr) return false;
    struct stat st_a;
    struct stat st_b;
    return ::stat(a, &st_a) == 0 && ::stat(b, &st_b) == 0 && st_a.st_dev == st_b.st_dev &&
           st_a.st_ino == st_b.st_ino;
}

std::string FileSystem::comparable_path(const char* path) const {
    if (path == nullptr) return {};
    const std::string text(path);
    const std::size_t slash = text.rfind('/');
    std::string directory = slash == std::string::npos ? std::string(".") : text.substr(0, slash == 0 ? 1 : slash);
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(directory, error);
    if (!error) directory = canonical.string();
    std::string out = directory;
    if (out.empty() || out.back() != '/') out += '/';
    out += slash == std::string::npos ? text : text.substr(slash + 1);
#if defined(__APPLE__)
    // The default volumes of macOS keep a name's case but find it in any.
    // Only ASCII letters are folded: that is where names of measurement
    // files differ in practice.
    if (::pathconf(directory.c_str(), _PC_CASE_SENSITIVE) == 0) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
#endif
    return out;
}

bool FileSystem::list_directory(const char* path,
                                const std::function<bool(const DirectoryEntry&)>& visit) const {
    if (path == nullptr) return false;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool listed = list_entries(fd, visit);
    ::close(fd);
    return listed;
}

namespace {

// Takes the last reference to files that a rename replaced. The rename
// itself only drops the old file's name; the kernel frees its pages and
// blocks when the last reference goes, which for a large file costs about
// as much as writing a tenth of it. Closing that reference here, on a
// thread of its own, lets the writer go on meanwhile. What is on disk at
// each instant is the same: the name holds the new file from the rename on.
// At most a few references wait at a time, so neither memory nor open
// descriptors grow with the number of files; past that, or when no thread
// can be had, the reference is closed at once, as without this.
class ReplacedFiles {
public:
    ReplacedFiles() = default;
    ~ReplacedFiles() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ready_.notify_one();
        if (closer_.joinable()) closer_.join();
        for (const int fd : waiting_) ::close(fd);
    }
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;

    // A reference to the entry `name` in `directory` that names no data
    // and opens no device, or -1 where the system has none.
    static int hold(int directory, const char* name) {
#if defined(O_PATH)
        const int error = errno;
        const int fd = ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        errno = error;
        return fd;
#else
        (void)directory;
        (void)name;
        return -1;
#endif
    }

    void release(int fd) {
        if (fd < 0) return;
        const int error = errno;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (waiting_.size() < max_waiting && start_closer()) {
                waiting_.push_back(fd);
                fd = -1;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        } else {
            ready_.notify_one();
        }
        errno = error;
    }

private:
    static constexpr std::size_t max_waiting = 8;

    // Called with the mutex held.
    bool start_closer() {
        if (closer_.joinable()) return true;
        try {
            waiting_.reserve(max_waiting);
            closer_ = std::thread([this] { close_waiting(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    void close_waiting() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return done_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            const int fd = waiting_.back();
            waiting_.pop_back();
            lock.unlock();
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<int> waiting_;
    std::thread closer_;
    bool done_ = false;
};

// The directory's descriptor; every call works relative to it.
class NativeDirectory final : public Directory {
public:
    explicit NativeDirectory(int fd) : fd_(fd) {}
    ~NativeDirectory() override { ::close(fd_); }

    FilePtr create_new(const char* name) const override {
        if (name == nullptr) return nullptr;
        const int fd = ::openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        return std::make_unique<NativeFile>(fd);
    }
    bool rename_replace(const char* from, const char* to) const override {
        if (from == nullptr || to == nullptr) return false;
        const int held = ReplacedFiles::hold(fd_, to);
        if (::renameat(fd_, from, fd_, to) != 0) {
            const int error = errno;
            if (held >= 0) ::close(held);
            errno = error;
            return false;
        }
        replaced_.release(held);
        return true;
    }
    bool remove(const char* name) const override { return name != nullptr && ::unlinkat(fd_, name, 0) == 0; }
    bool remove_regular_file(const char* name) const override {
        struct stat st;
        if (name == nullptr || ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return false;
        }
        return ::unlinkat(fd_, name, 0) == 0;
    }
    bool exists(const char* name) const override {
        struct stat st;
        return name != nullptr && ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    EntryKind kind(const char* name) const override {
        struct stat st;
        if (name == nullptr || ::fstatat(fd_, name, &st, 0) != 0) return EntryKind::missing;
        if (S_ISREG(st.st_mode)) return EntryKind::regular;
        return S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
    }
    bool list(const std::function<bool(const DirectoryEntry&)>& visit) const override {
        return list_entries(fd_, visit);
    }

private:
    int fd_;
    // Starts its thread at the first rename over a file, and joins it as
    // the directory is closed.
    mutable ReplacedFiles replaced_;
};

}  // namespace

DirectoryPtr FileSystem::open_directory(const char* path) const {
    if (path == nullptr) return nullptr;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<NativeDirectory>(fd);
}

}  // namespace cellpost
