// The tool as a process: its standard descriptors and its end on a signal.
#pragma once

#include <cstddef>

#include "support/pending_files.hpp"

namespace cellpost::cli {

// Opens the null device on each of the descriptors 0, 1 and 2 that is
// closed, so that no file the tool opens later takes its place and
// receives console lines.
void open_standard_descriptors();

// The process's registry of files being written. On SIGINT, SIGTERM, SIGHUP
// or SIGPIPE (Ctrl+C or Ctrl+Break on Windows) the files registered in it
// are removed, and the process then ends of the same signal. A signal that
// the tool was started with ignored (SIGHUP under nohup) stays ignored.
PendingFiles& pending_files();

// Sizes the registry for `jobs` files worked on at once and installs the
// signal handling. Called before any other thread is started: on POSIX the
// signals are blocked in every thread and taken by one thread of their own,
// which removes the pending files once no file is halfway through being
// created or renamed.
void remove_pending_files_on_signals(std::size_t jobs);

// Ends the process as a broken pipe does, for a write to standard output
// that failed with EPIPE while SIGPIPE was ignored or blocked: the pending
// files are removed, then the process dies of SIGPIPE (on Windows, which
// has no such signal, it exits with the failure status).
[[noreturn]] void end_on_broken_pipe();

}  // namespace cellpost::cli
