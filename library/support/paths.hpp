// Path and file utilities. Paths are narrow byte strings; which bytes
// separate components is the context's PathStyle. Results are never
// truncated: outputs are std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/context.hpp"

namespace cellpost {

bool is_separator(char c, PathStyle style);
char join_separator(PathStyle style);
// Index of the last separator of `path`, or npos.
std::size_t last_separator(std::string_view path, PathStyle style);

// 1 when the path names a file that can be opened for reading, else 0.
int file_exists(const char* path, const FileAccess& access = default_context());
// 1 when the path names a directory, else 0.
int is_directory(const char* path, const FileAccess& access = default_context());
// 1 when `dir` is a directory holding an entry named exactly `name`
// (case-sensitive; "." and ".." included), else 0.
int directory_contains(const char* dir, const char* name,
                       const FileAccess& access = default_context());
// Number of entries of `dir` whose name contains ".csv" (case-sensitive);
// 0 when it cannot be listed.
int count_csv_files(const char* dir, const FileAccess& access = default_context());

// 0 with the bytes before the last '.' of the whole path in `out`; -1 when
// `path` is null or has no '.' (`out` untouched).
int strip_extension(const char* path, std::string& out);
// 0 with the text after the last separator (the whole path without one).
int base_name(const char* path, std::string& out, const FileAccess& access = default_context());
// 0 with the last component up to its last '.'; -1 with the console message
// "Error: Problems with getting file name." when the path is null or its last
// component has no '.'.
int file_stem(const char* path, std::string& out, const Context& context = default_context());
// The console line of file_stem and dir_name when they fail; for callers
// that find the missing name otherwise.
void log_name_failure(const Context& context = default_context());
// 0 with the text before the last separator (empty without one); -1 with the
// console message when the path is null.
int dir_name(const char* path, std::string& out, const Context& context = default_context());
// The directory part of `path` with its trailing separator: "C:\data\" for
// C:\data\cell.csv, "/" for /cell.csv, and "" for cell.csv, so that a name
// appended to it lies beside the file (in the current directory when the
// path has no directory part).
std::string_view parent_prefix(std::string_view path, const FileAccess& access = default_context());
// Appends the joining separator and `name` to `path`.
void append_component(std::string& path, std::string_view name,
                      const FileAccess& access = default_context());
// Replaces every '/' by '\' in place.
void convert_slashes(char* path);
void convert_slashes(std::string& path);
// Size in bytes; -1 when the path cannot be opened or measured (a directory
// included).
std::int64_t file_size(const char* path, const FileAccess& access = default_context());
// Reads capacity - 1 bytes into `buffer`; their count, or -1 when the file
// cannot be opened or holds fewer bytes. Writes no terminator.
std::int64_t read_whole_file(const char* path, char* buffer, std::uint64_t capacity,
                             const FileAccess& access = default_context());

}  // namespace cellpost
