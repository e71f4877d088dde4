// File check: applies the line rules to a measurement file, writes the check
// report "Log_files/<stem>_errors.log" beside it and finds where the
// standard segment sequence begins.
#pragma once

#include <string>
#include <string_view>

#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// The error count of a completed check (0 when nothing was found), or -1
// when the check could not be done. `sequence_position` is set to 0 first
// and receives the 1-based position of the standard segment sequence in the
// segment-type string (0 when absent). `diagnostics_type` is accepted and
// ignored. `log` may be null (console only).
int check_file(TextWriter* log, const char* path, char diagnostics_type, int* sequence_position,
               const Context& context = default_context());

// Where the check puts its report: the directory "Log_files" beside the
// measurement file (in the current directory for a path without a directory
// part), and the report "<stem>_errors.log" in it.
std::string report_directory(std::string_view path, const Context& context = default_context());
std::string report_path(std::string_view path, std::string_view stem, const Context& context = default_context());

}  // namespace cellpost
