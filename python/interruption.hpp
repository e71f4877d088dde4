// Ctrl-C during a long operation of the module.
//
// Python's SIGINT handler only notes the signal: the interpreter raises
// KeyboardInterrupt when it next runs Python code on the main thread, and
// the library runs without the GIL. So the operation's progress callback
// looks, a few times a second, when the operation runs on the main thread.
// Once KeyboardInterrupt is raised there (or in the log callable, which
// Ctrl-C may catch running), the files that the operation is writing are
// removed, as the tool's own SIGINT handler removes them, and every later
// read and write fails, so that the operation ends at once on its failure
// path and leaves the measurement file as it was. The exception is raised
// when the operation has returned.
//
// The same callback hands the bytes read so far and the file's size to the
// caller's Python progress callable, if any, from whichever thread reads:
// a few times a second, and once more when the whole file is read.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "support/context.hpp"
#include "support/file_system.hpp"
#include "support/pending_files.hpp"

namespace cellpost::python {

// The files that one call under way is writing: a repair's temporary copy,
// a report or a segment file before it is moved into place. Each call
// takes a registry of its own from a fixed pool, so that Ctrl-C removes
// that call's files alone, while a signal that ends the process removes
// those of every call. The pool's registries live as long as the process,
// so that a signal handler never reads one that is gone.
class CallFiles {
public:
    CallFiles();
    ~CallFiles();
    CallFiles(const CallFiles&) = delete;
    CallFiles& operator=(const CallFiles&) = delete;

    PendingFiles& files() const { return *files_; }
    // Removes the files of every call. Async-signal-safe.
    static void unlink_every() noexcept;

    // Registries for 16 calls at once, each with as many slots as a run of
    // the tool holds (a report, a repair's temporary and old files, or the
    // segment files of the export window); calls beyond them share one
    // more, and a file beyond its slots is simply not removed.
    static constexpr std::size_t calls = 16;
    static constexpr std::size_t slots_per_call = 28;

private:
    std::size_t index_;
    PendingFiles* files_;
};

class Interruption {
public:
    // Made with the GIL held, on the thread that runs the operation.
    Interruption();
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Routes the context's progress, its files and its registry of files
    // being written through this object, with `progress` (None, or a
    // callable taking done and total bytes) to hear of the reading. For a
    // context on the native file system.
    void attach(Context& context, pybind11::object progress);

    // Ends the operation for `error` (a KeyboardInterrupt); the first one
    // counts. Needs the GIL, and is called on a thread of the operation.
    void interrupt(pybind11::error_already_set&& error);
    bool interrupted() const { return stopped_.load(std::memory_order_acquire); }
    // Raises the exception that ended the operation, if any, else the first
    // one the progress callable raised (it is not called after that).
    // Needs the GIL.
    void raise_if_interrupted();

private:
    class Files;
    static void on_progress(void* user, std::int64_t bytes_read, std::int64_t expected_size);

    static constexpr std::chrono::milliseconds look_interval{100};

    std::atomic<bool> stopped_{false};
    std::optional<pybind11::error_already_set> error_;
    CallFiles pending_;
    unsigned long main_ident_ = 0;
    // When the next look may be, in steady_clock ticks: shared by the
    // reading threads.
    std::atomic<std::chrono::steady_clock::rep> next_look_{0};
    std::unique_ptr<FileSystem> files_;
    pybind11::object progress_;
    std::optional<pybind11::error_already_set> progress_error_;
};

}  // namespace cellpost::python
