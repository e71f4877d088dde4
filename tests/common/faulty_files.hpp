// Files and a file system for the tests that need a file to misbehave: an
// in-memory file, and the native file system with faults injected, as a
// full disk, a refused name or a file still being written would cause.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/file_system.hpp"

namespace cellpost::testing {

// A file held in memory. Reads come from `bytes`, at most `piece` bytes at a
// time, and the read at offset `fail_at` (when not -1) reports an error.
// Made with a Sink instead, it is written: writes go to the sink's text and
// fail, like a full disk, once `room` bytes have been written.
class MemoryFile final : public File {
public:
    struct Sink {
        std::string& text;
        std::size_t room;
    };

    explicit MemoryFile(std::string bytes, std::size_t piece = SIZE_MAX, std::int64_t fail_at = -1)
        : bytes_(std::move(bytes)), piece_(piece), fail_at_(fail_at) {}
    explicit MemoryFile(Sink sink) : sink_(&sink.text), room_(sink.room) {}

    std::int64_t read(void* buffer, std::size_t n) override {
        if (sink_ != nullptr) return -1;
        if (fail_at_ >= 0 && static_cast<std::int64_t>(offset_) >= fail_at_) return -1;
        const std::size_t take = std::min({n, piece_, bytes_.size() - offset_});
        std::memcpy(buffer, bytes_.data() + offset_, take);
        offset_ += take;
        return static_cast<std::int64_t>(take);
    }
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        if (sink_ != nullptr || offset < 0) return -1;
        if (fail_at_ >= 0 && offset >= fail_at_) return -1;
        const auto at = static_cast<std::size_t>(offset) < bytes_.size() ? static_cast<std::size_t>(offset)
                                                                          : bytes_.size();
        const std::size_t take = std::min({n, piece_, bytes_.size() - at});
        std::memcpy(buffer, bytes_.data() + at, take);
        return static_cast<std::int64_t>(take);
    }
    bool write(const void* data, std::size_t n) override {
        if (sink_ == nullptr || n > room_) return false;
        sink_->append(static_cast<const char*>(data), n);
        room_ -= n;
        return true;
    }
    std::int64_t seek(std::int64_t offset) override {
        if (sink_ != nullptr) return -1;
        offset_ = static_cast<std::size_t>(offset);
        return offset;
    }
    bool sync() override { return true; }
    bool close() override { return true; }

private:
    std::string bytes_;
    std::size_t piece_ = SIZE_MAX;
    std::int64_t fail_at_ = -1;
    std::size_t offset_ = 0;
    std::string* sink_ = nullptr;
    std::size_t room_ = 0;
};

// What a FaultyFileSystem does wrong. The budgets (write_room, good_reads)
// are used up by all files of the file system together; a test may set them
// again between runs.
struct Faults {
    // create and create_new fail, for every path or for paths ending so;
    // an output's new file ("<name>.part", "<name>.partN") counts as its
    // final name.
    bool create_fails = false;
    std::string refused_file{};
    // make_directory fails for paths ending so, with EACCES, as in a
    // folder that the caller may not write.
    std::string refused_directory{};
    // file_size reports -1.
    bool unmeasurable = false;
    // Bytes that created files accept before their writes fail; -1: no limit.
    std::int64_t write_room = -1;
    bool sync_fails = false;
    bool close_fails = false;
    // Reads that succeed before reads report errors; -1: no limit.
    std::int64_t good_reads = -1;
    // Appended to a file being read at its first read (the bench still
    // writing).
    std::string grows_by{};
    // 1-based numbers of the rename calls that fail.
    std::set<int> failing_renames{};
    bool remove_fails = false;
    // Called at points where a signal could arrive: "created" after each
    // create, create_new or create_private (whether it succeeded or not),
    // "exists" after each existence test, "rename" before and "renamed"
    // after each rename_no_replace, "remove" before each remove. A test ends
    // the operation there as a signal handler would, by removing the
    // pending files.
    std::function<void(std::string_view point)> interrupt{};
};

inline bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A file of the native file system with the faults of its file system.
class FaultyFile final : public File {
public:
    FaultyFile(FilePtr file, Faults& faults, std::string path)
        : file_(std::move(file)), faults_(faults), path_(std::move(path)) {}
    std::int64_t read(void* buffer, std::size_t n) override {
        if (!before_read()) return -1;
        return file_->read(buffer, n);
    }
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        if (!before_read()) return -1;
        return file_->read_at(buffer, n, offset);
    }
    bool write(const void* data, std::size_t n) override {
        if (faults_.write_room >= 0) {
            if (static_cast<std::int64_t>(n) > faults_.write_room) return false;
            faults_.write_room -= static_cast<std::int64_t>(n);
        }
        return file_->write(data, n);
    }
    std::int64_t seek(std::int64_t offset) override { return file_->seek(offset); }
    bool sync() override { return file_->sync() && !faults_.sync_fails; }
    bool close() override { return file_->close() && !faults_.close_fails; }
    bool identify(FileIdentity& out) override { return file_->identify(out); }

private:
    // The faults of a read: false when it is to fail.
    bool before_read() {
        if (faults_.good_reads >= 0 && faults_.good_reads-- == 0) {
            faults_.good_reads = 0;
            return false;
        }
        if (!faults_.grows_by.empty() && !grown_) {
            grown_ = true;
            std::ofstream(path_, std::ios::binary | std::ios::app) << faults_.grows_by;
        }
        return true;
    }

    FilePtr file_;
    Faults& faults_;
    std::string path_;
    bool grown_ = false;
};

// The native file system with `faults` injected; it records the paths it
// was asked to create and counts the renames, the files opened for reading
// and the files measured.
class FaultyFileSystem final : public FileSystem {
public:
    explicit FaultyFileSystem(Faults injected = {}) : faults(std::move(injected)) {}

    FilePtr open_read(const char* path) const override {
        ++opens;
        return wrap(FileSystem::open_read(path), path);
    }
    FilePtr create(const char* path) const override {
        if (refuses(path)) return nullptr;
        return at("created", wrap(FileSystem::create(path), path));
    }
    FilePtr create_new(const char* path) const override {
        if (refuses(path)) return at("created", nullptr);
        return at("created", wrap(FileSystem::create_new(path), path));
    }
    FilePtr create_private(const char* path) const override {
        if (refuses(path)) return at("created", nullptr);
        return at("created", wrap(FileSystem::create_private(path), path));
    }
    bool exists(const char* path) const override { return at("exists", FileSystem::exists(path)); }
    std::int64_t file_size(const char* path) const override {
        ++measures;
        return faults.unmeasurable ? -1 : FileSystem::file_size(path);
    }
    MakeDirectory make_directory(const char* path) const override {
        if (!faults.refused_directory.empty() && ends_with(path, faults.refused_directory)) {
            errno = EACCES;
            return MakeDirectory::failed;
        }
        return FileSystem::make_directory(path);
    }
    bool rename_no_replace(const char* from, const char* to) const override {
        if (faults.failing_renames.count(++renames) != 0) return false;
        if (faults.interrupt) faults.interrupt("rename");
        return at("renamed", FileSystem::rename_no_replace(from, to));
    }
    bool remove(const char* path) const override {
        if (faults.interrupt) faults.interrupt("remove");
        return !faults.remove_fails && FileSystem::remove(path);
    }
    // A file system without hard links: the repair swaps through two
    // renames, whose faults the tests inject.
    bool hard_link(const char*, const char*) const override { return false; }
    // A directory is worked in through the calls above, so that their
    // faults reach the files made in it too.
    DirectoryPtr open_directory(const char* path) const override {
        return is_directory(path) ? directory_by_path(*this, path) : nullptr;
    }

    mutable Faults faults;
    mutable std::vector<std::string> created;
    mutable int renames = 0;
    mutable int opens = 0;
    mutable int measures = 0;

private:
    bool refuses(const char* path) const {
        created.emplace_back(path);
        if (faults.create_fails) return true;
        if (faults.refused_file.empty()) return false;
        std::string_view name(path);
        const std::size_t part = name.rfind(".part");
        if (part != std::string_view::npos &&
            name.find_first_not_of("0123456789", part + 5) == std::string_view::npos) {
            name = name.substr(0, part);
        }
        return ends_with(name, faults.refused_file);
    }
    // Passes `result` through, with errno, after the interruption point.
    template <class Result>
    Result at(std::string_view point, Result result) const {
        if (faults.interrupt) {
            const int error = errno;
            faults.interrupt(point);
            errno = error;
        }
        return result;
    }
    FilePtr wrap(FilePtr file, const char* path) const {
        if (file == nullptr) return nullptr;
        return std::make_unique<FaultyFile>(std::move(file), faults, path);
    }
};

// A file that calls `before_read` before each of its reads, for a test
// that does something to the file system while the file is read.
class ReadWatchedFile final : public File {
public:
    ReadWatchedFile(FilePtr file, std::function<void()> before_read)
        : file_(std::move(file)), before_read_(std::move(before_read)) {}
    std::int64_t read(void* buffer, std::size_t n) override {
        before_read_();
        return file_->read(buffer, n);
    }
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        before_read_();
        return file_->read_at(buffer, n, offset);
    }
    bool write(const void* data, std::size_t n) override { return file_->write(data, n); }
    std::int64_t seek(std::int64_t offset) override { return file_->seek(offset); }
    bool sync() override { return file_->sync(); }
    bool close() override { return file_->close(); }
    bool identify(FileIdentity& out) override { return file_->identify(out); }
    bool take_attributes(const FileIdentity& from) override { return file_->take_attributes(from); }

private:
    FilePtr file_;
    std::function<void()> before_read_;
};

// The native file system on which the file being read is replaced by
// rename while it is read, as a logger that saves by rename replaces it: at
// the first read of a file opened for reading, `replacement` is renamed to
// that file's path. It counts the files opened for reading; a reader that
// opened the path again would get the replacement's bytes.
class RenamedWhileRead final : public FileSystem {
public:
    explicit RenamedWhileRead(std::string replacement_path) : replacement(std::move(replacement_path)) {}

    FilePtr open_read(const char* path) const override {
        ++opens;
        FilePtr file = FileSystem::open_read(path);
        if (file == nullptr) return nullptr;
        return std::make_unique<ReadWatchedFile>(std::move(file), [this, at = std::string(path)] { rename_once(at); });
    }

    std::string replacement;
    mutable std::atomic<int> opens{0};

private:
    void rename_once(const std::string& path) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (renamed_) return;
        renamed_ = true;
        std::rename(replacement.c_str(), path.c_str());
    }

    mutable std::mutex mutex_;
    mutable bool renamed_ = false;
};

}  // namespace cellpost::testing
