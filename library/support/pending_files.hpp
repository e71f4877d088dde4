// Files that are being written and would be left half-made if the process
// ended now: a repair's temporary copy, a report or a segment file before
// it is moved into place; and directories made for such files only, which
// go when they are empty once the files have gone. A front end that ends on a signal (the tool on
// SIGINT, SIGTERM, SIGHUP or SIGPIPE) removes them with unlink_all() from
// its handler, so an interrupted command leaves no partial output behind.
//
// A name is registered only once this process has created the file, and
// only while removing it loses nothing: never a name that was there before
// (a user's own file, another process's output), never the sole copy of
// data that a swap of names has in hand.
//
// The registry is shared by the threads of one process. add() and remove()
// are lock-free; unlink_all() uses only atomic loads and unlink, so it may
// be called from a signal handler. Paths longer than path_capacity - 1
// bytes, or beyond the last free slot, are not registered.
//
// Creating a file and registering it, or renaming one and changing what is
// registered, are two steps each; a Step held around them makes them one
// for unlink_all_between_steps(), which a thread that receives the signals
// calls instead of unlink_all(): it waits for the steps under way, removes
// what is registered, and lets no further step begin.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string_view>

namespace cellpost {

class PendingFiles {
public:
    static constexpr std::size_t path_capacity = 4096;

    explicit PendingFiles(std::size_t slots);
    PendingFiles(const PendingFiles&) = delete;
    PendingFiles& operator=(const PendingFiles&) = delete;

    // Registers `path`; its slot, or -1 when it could not be registered.
    int add(std::string_view path) noexcept;
    // Forgets slot `slot` (nothing for -1).
    void remove(int slot) noexcept;
    // Unlinks every registered path, then removes those that are empty
    // directories. Async-signal-safe.
    void unlink_all() noexcept;
    // Unlinks every registered path once no Step is under way; every Step
    // that begins later waits for good, as the process is ending. Not for a
    // signal handler: for a thread that waits for the signals.
    void unlink_all_between_steps() noexcept;

    // Held around the creation of a file and its registration, or a rename
    // and the change of the registrations it brings.
    class Step {
    public:
        explicit Step(PendingFiles* files) : lock_(files != nullptr ? &files->steps_ : nullptr) {
            if (lock_ != nullptr) lock_->lock_shared();
        }
        ~Step() {
            if (lock_ != nullptr) lock_->unlock_shared();
        }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        std::shared_mutex* lock_;
    };

private:
    enum State : int { free_slot = 0, filling = 1, registered = 2 };
    std::shared_mutex steps_;
    std::size_t slots_;
    std::unique_ptr<std::atomic<int>[]> states_;
    std::unique_ptr<char[]> paths_;
};

// One registration, held while the file is written: the path is forgotten
// when the registration ends. A null registry registers nothing.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(PendingFiles* files, std::string_view path) noexcept
        : files_(files), slot_(files != nullptr ? files->add(path) : -1) {}
    ~PendingFile() { release(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    PendingFile(PendingFile&& other) noexcept : files_(other.files_), slot_(other.slot_) { other.slot_ = -1; }
    PendingFile& operator=(PendingFile&& other) noexcept {
        if (this != &other) {
            release();
            files_ = other.files_;
            slot_ = other.slot_;
            other.slot_ = -1;
        }
        return *this;
    }

    void release() noexcept {
        if (files_ != nullptr && slot_ >= 0) files_->remove(slot_);
        slot_ = -1;
    }

private:
    PendingFiles* files_ = nullptr;
    int slot_ = -1;
};

// Restores the default action of `signal_number`, unblocks it in the
// calling thread and raises it there: how a front end ends of a signal once
// it has removed the pending files. Async-signal-safe. Returns only where
// the default action does not end the process.
void raise_with_default_action(int signal_number) noexcept;

}  // namespace cellpost
