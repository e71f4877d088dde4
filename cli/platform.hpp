// The tool's own questions to the operating system, beside those that the
// library's file system answers: whether a stream is a terminal, and where
// a file's directory really is.
#pragma once

#include <cstdio>
#include <string>

namespace cellpost::cli {

bool is_terminal(std::FILE* stream);

// The directory part of `file` ("." without one), resolved to its canonical
// form as far as it exists, so that two spellings of one directory compare
// equal.
std::string canonical_directory(const std::string& file);

}  // namespace cellpost::cli
