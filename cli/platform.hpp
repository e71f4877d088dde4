// The tool's own questions to the operating system, beside those that the
// library's file system answers: whether a stream is a terminal, and where
// a file's directory really is.
#pragma once

#include <cstdio>
#include <string>

namespace cellpost::cli {

bool is_terminal(std::FILE* stream);

// The width of the terminal that `stream` writes to, in columns; 0 when it
// is not a terminal or the system does not tell.
int terminal_columns(std::FILE* stream);

// The cores this process may run on: those of its CPU affinity where the
// system tells (a run pinned with taskset gets only those), else all of
// the machine's; at least 1.
int usable_cores();

// The directory part of `file` ("." without one), resolved to its canonical
// form as far as it exists, so that two spellings of one directory compare
// equal.
std::string canonical_directory(const std::string& file);

}  // namespace cellpost::cli
