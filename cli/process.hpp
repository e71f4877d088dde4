// The tool as a process: its standard descriptors and its end on a signal.
#pragma once

#include <cstddef>

#include "support/pending_files.hpp"

namespace cellpost::cli {

// Opens the null device on each of the descriptors 0, 1 and 2 that is
// closed, so that no file the tool opens later takes its place and
// receives console lines.
void open_standard_descriptors();

// The process's registry of files being written. On SIGINT or SIGTERM
// (Ctrl+C or Ctrl+Break on Windows) the files registered in it are
// removed, and the process then ends of the same signal.
PendingFiles& pending_files();

// Sizes the registry for `jobs` files worked on at once and installs the
// signal handlers.
void remove_pending_files_on_signals(std::size_t jobs);

}  // namespace cellpost::cli
