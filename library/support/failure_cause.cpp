/*
 * Words a failure's cause for the user: a system error wins over a missing extension, and that
 * over the line limit; with none set the text is empty.
 */
#include "support/failure_cause.hpp"

#include <cstdio>
#include <cstring>

namespace cellpost {

namespace {

// strerror_r comes in two kinds: GNU's returns the text, POSIX's fills the
// buffer and returns a status. Overloads pick whichever the C library has.
[[maybe_unused]] const char* error_text(char* result, const char*) { return result; }
[[maybe_unused]] const char* error_text(int status, const char* buffer) { return status == 0 ? buffer : ""; }

}  // namespace

std::string system_error_text(int error) {
    // The library's own negative reasons are answered before the system is asked, which has no
    // text for them.
    if (error == not_a_regular_file) return "not a regular file (a FIFO, a socket or a device)";
    if (error == file_in_use) return "the file is open in another program (sharing violation)";
    char buffer[256] = {};
#if defined(_WIN32)
    if (::strerror_s(buffer, sizeof buffer, error) != 0) buffer[0] = '\0';
    std::string text = buffer;
#else
    std::string text = error_text(::strerror_r(error, buffer, sizeof buffer), buffer);
#endif
    // A failed lookup leaves the text empty, so the number stands in: "error 9999".
    if (text.empty()) text = "error " + std::to_string(error);
    return text;
}

std::string FailureCause::text() const {
    if (system_error != 0) return system_error_text(system_error);
    if (no_extension) return "the file name has no extension";
    if (line_limit == 0) return {};
    char text[96];
    // Only whole multiples are worded in MiB: 1048576 gives 1 MiB, while the shift would cut
    // 1500000 down to 1.
    if (line_limit % (std::size_t{1} << 20) == 0) {
        std::snprintf(text, sizeof text, "a line is longer than %zu MiB (%zu bytes with its line end)",
                      line_limit >> 20, line_limit);
    } else {
        std::snprintf(text, sizeof text, "a line is longer than %zu bytes with its line end", line_limit);
    }
    return text;
}

}  // namespace cellpost
