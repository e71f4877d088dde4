// The library's seam to the operating system: every file the operations open,
// create, rename or remove goes through a FileSystem, so tests can replace a
// single call (a failing create, a full disk, a rename that fails) and the
// native implementation keeps the platform differences in one place.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cellpost {

// Which file an entry is and its state: device and inode (volume and file
// index on Windows), size, modification time, permission bits, owner and
// group.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modified_ns = 0;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    // Windows file attributes (FILE_ATTRIBUTE_*: hidden, system, archive,
    // ...); 0 elsewhere.
    std::uint32_t attributes = 0;

    bool same_file(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // The same file, neither grown nor shrunk nor written since.
    bool unchanged(const FileIdentity& other) const {
        return same_file(other) && size == other.size && modified_ns == other.modified_ns;
    }
};

// An open file. Every method reports failure through its result; nothing
// throws. The destructor closes the file if close() was not called.
class File {
public:
    virtual ~File() = default;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to n bytes; the count read, 0 at end of file, -1 on error.
    virtual std::int64_t read(void* buffer, std::size_t n) = 0;
    // Reads up to n bytes at `offset` without using or moving the position
    // that read(), write() and seek() share, so that several threads may
    // read one open file at once; the count read, 0 at end of file, -1 on
    // error. A file without such a call refuses it (ENOSYS), and its reader
    // takes the sequential way.
    virtual std::int64_t read_at(void* /*buffer*/, std::size_t /*n*/, std::int64_t /*offset*/) {
        errno = ENOSYS;
        return -1;
    }
    // Writes all n bytes; false on error.
    virtual bool write(const void* data, std::size_t n) = 0;
    // Moves to an absolute offset; the new offset or -1.
    virtual std::int64_t seek(std::int64_t offset) = 0;
    // Writes all n bytes at `offset` without using or moving the position
    // that read(), write() and seek() share, so that several threads may
    // write disjoint parts of one file at once; false on error. A file
    // without such a call refuses it (ENOSYS), and its writer takes the
    // sequential way.
    virtual bool write_at(const void* /*data*/, std::size_t /*n*/, std::int64_t /*offset*/) {
        errno = ENOSYS;
        return false;
    }
    // Pushes written data to the storage device.
    virtual bool sync() = 0;
    // For a file written once from its start and synced at the end: starts
    // writing what was written to the storage device as the writing goes
    // on, without waiting for it, so that the final sync has little left to
    // do. Only a hint; where the system has no such call it does nothing.
    virtual void write_behind() {}
    // Closes the file; false when the close reports an error. Idempotent.
    virtual bool close() = 0;
    // What the open file is now; false when it cannot tell.
    virtual bool identify(FileIdentity& /*out*/) { return false; }
    // Gives the file the owner and group of `from` where the process may,
    // and its permission bits (on Windows its hidden, system, archive and
    // not-indexed attributes); false when these cannot be set.
    virtual bool take_attributes(const FileIdentity& /*from*/) { return true; }
};


using FilePtr = std::unique_ptr<File>;

// A reader with a position of its own over a file that other readers read
// at the same time: its reads are positioned reads of that one open file.
// A pass that reads one file in ranges on threads gives each range such a
// view, so that every range reads the file opened at the start; a file
// opened again by its name may by then be another one (saved by rename).
// Reads only; the file must outlive the view.
class FileView final : public File {
public:
    explicit FileView(File& file) : file_(file) {}
    std::int64_t read(void* buffer, std::size_t n) override {
        const std::int64_t got = file_.read_at(buffer, n, position_);
        if (got > 0) position_ += got;
        return got;
    }
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        return file_.read_at(buffer, n, offset);
    }
    bool write(const void*, std::size_t) override {
        errno = EBADF;
        return false;
    }
    std::int64_t seek(std::int64_t offset) override {
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        position_ = offset;
        return offset;
    }
    bool sync() override { return true; }
    bool close() override { return true; }
    bool identify(FileIdentity& out) override { return file_.identify(out); }

private:
    File& file_;
    std::int64_t position_ = 0;
};

// Whether `file` reads at positions (see File::read_at), tried with a read
// of one byte at its start.
inline bool reads_at_positions(File& file) {
    char byte = 0;
    return file.read_at(&byte, 1, 0) >= 0;
}

enum class MakeDirectory { created, existed, failed };

// What a path names, links followed.
enum class EntryKind { missing, regular, directory, other };

struct DirectoryEntry {
    std::string_view name;
    bool is_directory;
};

// A directory held open, for outputs that must stay in the directory that
// was opened: its entries are created, renamed and removed relative to the
// handle, so a rename of the directory or a link put in its place during
// the work cannot send them elsewhere. Names are single components. Calls
// fail as the FileSystem's do, errno telling why.
class Directory {
public:
    virtual ~Directory() = default;
    Directory() = default;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Creates a new file for writing; null when any entry of that name
    // exists (a link there is not followed).
    virtual FilePtr create_new(const char* name) const = 0;
    // Renames entry `from` to `to` in one step, replacing the entry at `to`
    // without writing through it.
    virtual bool rename_replace(const char* from, const char* to) const = 0;
    virtual bool remove(const char* name) const = 0;
    // Removes the entry only when it is itself a regular file (not a link,
    // a directory or anything else); false otherwise.
    virtual bool remove_regular_file(const char* name) const = 0;
    // True when any entry of that name exists (links not followed).
    virtual bool exists(const char* name) const = 0;
    // What the entry names, links followed, as FileSystem::kind.
    virtual EntryKind kind(const char* name) const = 0;
    // Calls `visit` for every entry, as FileSystem::list_directory.
    virtual bool list(const std::function<bool(const DirectoryEntry&)>& visit) const = 0;
};

using DirectoryPtr = std::unique_ptr<Directory>;

class FileSystem;

// A Directory whose calls are `fs`'s on the paths of its entries, for a
// file system that has no directory handles (a test's double): it keeps
// the calls in one place, but not the directory in place.
DirectoryPtr directory_by_path(const FileSystem& fs, std::string path);

// A call that fails leaves the system's reason in errno (EISDIR for a
// directory taken for a file, not_a_regular_file for a FIFO, a socket or a
// device), so that callers can report it.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Opens an existing regular file for reading as a byte stream. Anything
    // else (a directory, a FIFO, a device, a socket) is never opened, and
    // the call never blocks on it: the result is null as for a missing file.
    virtual FilePtr open_read(const char* path) const;
    // Creates or truncates a file for writing.
    virtual FilePtr create(const char* path) const;
    // Creates a new file for writing; null when any entry of that name exists.
    virtual FilePtr create_new(const char* path) const;
    // As create_new, but only the owner may read or write the file from the
    // moment it exists (where the platform has permission bits): for a copy
    // of a file whose own permission bits are applied to it afterwards.
    virtual FilePtr create_private(const char* path) const;
    // A new file for writing and reading back, without a name that anyone
    // else can open (or with one that goes when it is closed), in the
    // system's directory for temporary files: for data that would not fit
    // in memory, gone with the process whatever ends it.
    virtual FilePtr create_scratch() const;
    // Size in bytes of a regular file; -1 when missing, not a regular file
    // (never blocking on one), or not measurable. Files above 4 GB are
    // measured correctly.
    virtual std::int64_t file_size(const char* path) const;
    virtual MakeDirectory make_directory(const char* path) const;
    // Renames `from` to `to`; fails (false) rather than replace an entry
    // that already exists at `to`.
    virtual bool rename_no_replace(const char* from, const char* to) const;
    // Renames `from` to `to` in one step, replacing the entry at `to` (a
    // file, a link, another file's hard link) without writing through it.
    virtual bool rename_replace(const char* from, const char* to) const;
    // Makes `to` a second name of the file `from`; false when `to` exists or
    // the file system has no hard links.
    virtual bool hard_link(const char* from, const char* to) const;
    // False (errno file_in_use) while another program holds the file open
    // in a way that keeps it from being renamed or replaced, as Windows
    // programs do that open a file without delete sharing; true where an
    // open file never stands in the way (POSIX) or the file is free now.
    virtual bool may_replace(const char* path) const;
    // What the path names, links followed; false when nothing is there.
    virtual bool identify(const char* path, FileIdentity& out) const;
    // True when the caller may open the existing file for writing.
    virtual bool writable(const char* path) const;
    // The path of the file that `path` names once symbolic links at its last
    // component are followed (relative targets taken from the link's
    // directory); `path` itself when it is no link.
    virtual std::string resolve_links(const char* path) const;
    virtual bool remove(const char* path) const;
    // Removes the empty directory `path`; false when it is not one.
    virtual bool remove_directory(const char* path) const;
    // True when any entry (file, directory, link) of that name exists.
    virtual bool exists(const char* path) const;
    virtual bool is_directory(const char* path) const;
    // What the path names, links followed; `other` for a FIFO, a device or a
    // socket. Never blocks.
    virtual EntryKind kind(const char* path) const;
    // True when `path` is itself a regular file (no symbolic link at its
    // last component) that has no other hard link.
    virtual bool single_name(const char* path) const;
    // True when both paths name one existing file (through links, other
    // spellings or hard links included).
    virtual bool same_file(const char* a, const char* b) const;
    // `path` as this file system tells names apart, for comparing paths of
    // files that need not exist yet: its directory resolved to its
    // canonical form as far as it exists, then, where names that differ
    // only in case are one name (Windows; a case-insensitive volume on
    // macOS), folded to one case. Two paths with equal results name one
    // entry.
    virtual std::string comparable_path(const char* path) const;
    // Calls `visit` for every entry of the directory, "." and ".." included,
    // in the order the file system lists them; stops early when it returns
    // false. False when the directory cannot be listed.
    virtual bool list_directory(const char* path,
                                const std::function<bool(const DirectoryEntry&)>& visit) const;
    // Opens the existing directory at `path` (a symbolic link there is
    // followed once, now) to work in it through the handle; null when it
    // cannot be opened or is no directory.
    virtual DirectoryPtr open_directory(const char* path) const;
};

const FileSystem& native_file_system();

}  // namespace cellpost
