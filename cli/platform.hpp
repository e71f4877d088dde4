// The tool's own questions to the operating system, beside those that the
// library's file system answers.
#pragma once

#include <cstdio>

namespace cellpost::cli {

// True when the stream is a terminal a person types at and reads: a tty on
// POSIX, a console on Windows (where the null device NUL, a character
// device too, is none).
bool is_terminal(std::FILE* stream);

// The width of the terminal that `stream` writes to, in columns; 0 when it
// is not a terminal or the system does not tell.
int terminal_columns(std::FILE* stream);

}  // namespace cellpost::cli
