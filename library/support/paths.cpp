/*
 * Splits and joins path strings by the separators of a PathStyle, and answers questions about
 * files through the file system of the context it is given. The splitting functions rest on
 * last_separator() and never look at the disk. Those with an int status return 0 or -1 and leave
 * the output string untouched on failure.
 */
#include "support/paths.hpp"

#include <cstring>

#include "support/file_system.hpp"
#include "support/logging.hpp"

namespace cellpost {

namespace {

int name_failure(const Context& context) {
    log_name_failure(context);
    return -1;
}

}  // namespace

void log_name_failure(const Context& context) {
    log_line(context, nullptr, "Error: Problems with getting file name.\n");
}

bool is_separator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::windows && c == '\\');
}

char join_separator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

// The counter runs one past the index tested, so the unsigned loop ends at 0 without wrapping. For
// "a/b" it tests 'b' at i = 3, then finds '/' at i = 2 and returns 1.
std::size_t last_separator(std::string_view path, PathStyle style) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1], style)) return i - 1;
    }
    return std::string_view::npos;
}

int file_exists(const char* path, const FileAccess& access) {
    return access.fs().open_read(path) != nullptr ? 1 : 0;
}

int is_directory(const char* path, const FileAccess& access) {
    return access.fs().is_directory(path) ? 1 : 0;
}

int directory_contains(const char* dir, const char* name, const FileAccess& access) {
    if (name == nullptr || is_directory(dir, access) != 1) return 0;
    const std::string_view wanted(name);
    bool found = false;
    access.fs().list_directory(dir, [&](const DirectoryEntry& entry) {
        // Each call overwrites the result, so the match has to be the last entry visited;
        // returning false on it asks the listing to stop.
        found = entry.name == wanted;
        return !found;
    });
    return found ? 1 : 0;
}

int count_csv_files(const char* dir, const FileAccess& access) {
    int count = 0;
    access.fs().list_directory(dir, [&](const DirectoryEntry& entry) {
        // Matches anywhere in the name: "a.csv.bak" counts, "A.CSV" does not.
        if (entry.name.find(".csv") != std::string_view::npos) ++count;
        return true;
    });
    return count;
}

int strip_extension(const char* path, std::string& out) {
    if (path == nullptr) return -1;
    const std::string_view text(path);
    const std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) return -1;
    out.assign(text.substr(0, dot));
    return 0;
}

int base_name(const char* path, std::string& out, const FileAccess& access) {
    if (path == nullptr) return -1;
    const std::string_view text(path);
    const std::size_t separator = last_separator(text, access.path_style);
    out.assign(separator == std::string_view::npos ? text : text.substr(separator + 1));
    return 0;
}

int file_stem(const char* path, std::string& out, const Context& context) {
    if (path == nullptr || std::strchr(path, '.') == nullptr) return name_failure(context);
    std::string last;
    std::string stem;
    // The directory part goes first, so that a '.' in it is not taken for the extension:
    // "v1.2/cell" passes the test above but fails here. ".csv" succeeds with an empty stem.
    if (base_name(path, last, context) != 0 || strip_extension(last.c_str(), stem) != 0) {
        return name_failure(context);
    }
    out = std::move(stem);
    return 0;
}

int dir_name(const char* path, std::string& out, const Context& context) {
    if (path == nullptr) return name_failure(context);
    const std::string_view text(path);
    const std::size_t separator = last_separator(text, context.path_style);
    // "/cell.csv" and "cell.csv" both give an empty text here; parent_prefix() tells them apart.
    out.assign(separator == std::string_view::npos ? std::string_view() : text.substr(0, separator));
    return 0;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view parent_prefix(std::string_view path, const FileAccess& access) {
    const std::size_t separator = last_separator(path, access.path_style);
    return separator == std::string_view::npos ? std::string_view() : path.substr(0, separator + 1);
}

// Adds the separator unconditionally, so `path` should come without a trailing one.
void append_component(std::string& path, std::string_view name, const FileAccess& access) {
    path += join_separator(access.path_style);
    path += name;
}

void convert_slashes(char* path) {
    for (char* p = std::strchr(path, '/'); p != nullptr; p = std::strchr(p, '/')) *p = '\\';
}

void convert_slashes(std::string& path) {
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
}

std::int64_t file_size(const char* path, const FileAccess& access) { return access.fs().file_size(path); }

std::int64_t read_whole_file(const char* path, char* buffer, std::uint64_t capacity, const FileAccess& access) {
    FilePtr file = access.fs().open_read(path);
    // Capacity 0 must be refused before the subtraction below, which would wrap to a huge count.
    if (file == nullptr || capacity < 1) return -1;
    const std::uint64_t want = capacity - 1;
    std::uint64_t got = 0;
    // A read may deliver less than asked, so it repeats until the count is reached or a read gives
    // nothing or fails. With capacity 11, a 10-byte file returns 10, a 9-byte file -1, and a
    // longer one 10 with the rest left unread.
    while (got < want) {
        const std::int64_t n = file->read(buffer + got, static_cast<std::size_t>(want - got));
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    file->close();
    return got == want ? static_cast<std::int64_t>(got) : -1;
}

}  // namespace cellpost
