// Per-call settings of the library, by concern: the file-system seam,
// console and clock, threads and tasks, pending files, and a pass's
// progress. Nothing here is global: every operation takes a Context (the
// default one when the caller passes none), so callers on several threads
// can each choose their own console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace cellpost {

class FileSystem;
class PendingFiles;
struct ScanKernel;

// How path components are separated. On Windows both '\' and '/' separate and
// '\' joins; on POSIX only '/' separates and joins, '\' is an ordinary byte.
enum class PathStyle { windows, posix };

#if defined(_WIN32)
inline constexpr PathStyle native_path_style = PathStyle::windows;
#else
inline constexpr PathStyle native_path_style = PathStyle::posix;
#endif

// Fills `out` with the current local civil time; false when it cannot.
using LocalClock = bool (*)(std::tm& out);

// Called by the line reader after every read with the bytes read so far and
// the size that the file had when it was measured.
using ProgressCallback = void (*)(void* user, std::int64_t bytes_read, std::int64_t expected_size);

// Receives one console write in place of Context::console: a whole log line
// (console timestamp, text and line end) or a lone console timestamp.
// `text` is terminated at `length`.
using ConsoleSink = void (*)(void* user, const char* text, std::size_t length);

// Runs task(argument, i) for every i in [0, count), as many at a time as
// the runner has threads, and returns when all have returned. A runner may
// run some or all of them on the calling thread.
using TaskFunction = void (*)(void* argument, int index);
using TaskRunner = void (*)(void* user, int count, TaskFunction task, void* argument);
// How many threads a call of the runner would have at this moment, the
// caller's included.
using TaskCapacity = int (*)(void* user);

// A file is taken apart for threads only in ranges of at least this size.
inline constexpr std::int64_t default_min_range_size = std::int64_t{8} << 20;

// The line reader's default sizes: 2 MiB read area, and the longest line
// (LF included) that any operation accepts.
inline constexpr std::size_t default_read_size = std::size_t{2} << 20;
inline constexpr std::size_t max_line_length = std::size_t{1} << 20;

// The file-system seam: the file system every file goes through, how paths
// are spelled, and how the line reader sizes its window and scans it.
struct FileAccess {
    // File system; null means the native one.
    const FileSystem* files = nullptr;
    PathStyle path_style = native_path_style;
    std::size_t read_size = default_read_size;
    std::size_t max_line = max_line_length;
    // The scan kernel the passes run (see scan_kernels()); null for the one
    // chosen for this processor. Tests and benchmarks name another, so that
    // every loop runs with every kernel.
    const ScanKernel* scan_kernel = nullptr;

    const FileSystem& fs() const;
};

// Console and clock: where console lines go, where a key is waited for, and
// the time the logs and reports are stamped with.
struct ConsoleAndClock {
    // Console output ("standard output" of the operations); null silences it.
    std::FILE* console = stdout;
    // Where console output goes instead of `console` when set, for a front
    // end whose console is not a C stream; null uses `console`.
    ConsoleSink console_sink = nullptr;
    void* console_user = nullptr;
    // Where an operation that asks the user to press a key waits for one
    // character; null means it does not wait. An ended stream ends the wait.
    std::FILE* keyboard = stdin;
    // Local time source; null means the system clock.
    LocalClock clock = nullptr;

    // True when console output goes anywhere.
    bool has_console() const { return console_sink != nullptr || console != nullptr; }
    bool local_time(std::tm& out) const;
};

// Threads and tasks: how many threads one file may use and where they come
// from.
struct ThreadsAndTasks {
    // Threads that a pass over one file may use; 1 reads it on the caller's
    // thread. The file is split at line ends into ranges of at least
    // `min_range_size` bytes, a few for each thread (see pass_ranges()),
    // taken by the threads as they free up; the results are the same at every
    // count. The extraction uses them from three threads on, when the runner
    // can give three (see `tasks_capacity`).
    int threads = 1;
    std::int64_t min_range_size = default_min_range_size;
    // Where those threads come from; null starts them for the call.
    TaskRunner tasks = nullptr;
    void* tasks_user = nullptr;
    // How many of them the runner could give now; null counts on all of
    // `threads`. The extraction, whose ranges cost more than one pass in
    // all, asks before it takes the file apart.
    TaskCapacity tasks_capacity = nullptr;
};

// Pending files: where files being written are registered until they are
// complete, so that a front end can remove them when the process is
// interrupted.
struct PendingRegistry {
    // Null registers nothing.
    PendingFiles* pending = nullptr;
};

// Everything an operation takes from its caller, by concern. A function
// that needs only one concern may take that part alone; every Context is
// each of them.
struct Context : FileAccess, ConsoleAndClock, ThreadsAndTasks, PendingRegistry {
    // How far a pass has read: called by the line reader after every read
    // with the bytes read so far; null when nobody listens. The other
    // listeners of a pass are handed to the operation itself (see
    // PassObserver).
    ProgressCallback progress = nullptr;
    void* progress_user = nullptr;

    // This context with its console silenced.
    Context without_console() const {
        Context silent = *this;
        silent.console = nullptr;
        silent.console_sink = nullptr;
        silent.console_user = nullptr;
        return silent;
    }
};

// The context used when a caller passes none: stdout, system clock, native
// file system, native path style.
const Context& default_context();

}  // namespace cellpost
