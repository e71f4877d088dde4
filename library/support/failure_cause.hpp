// Why an operation failed, beyond which of its steps failed: the system's
// reason (the error number of the call that failed) or a limit of the data
// (a line longer than the longest line accepted). Front ends show it beside
// the failure so that a user sees what to change.
#pragma once

#include <cstddef>
#include <string>

namespace cellpost {

// Reasons that errno has no number for, carried where the system's error
// numbers go (errno, FailureCause::system_error), beside them.
// The entry is no regular file (a FIFO, a socket or a device), and is never
// opened as one.
inline constexpr int not_a_regular_file = -1001;
// Another program holds the file open without letting others rename or
// delete it (a Windows sharing violation), so it cannot be replaced now.
inline constexpr int file_in_use = -1002;

struct FailureCause {
    // The errno of the failing call; 0 when the failure did not come from
    // the system or the system gave no reason.
    int system_error = 0;
    // The longest line accepted, when a longer line ended the reading; else 0.
    std::size_t line_limit = 0;
    // The file name has no extension, so no output can be named after it.
    bool no_extension = false;

    bool known() const { return system_error != 0 || line_limit != 0 || no_extension; }
    // "No such file or directory", "a line is longer than 1 MiB (1048576
    // bytes with its line end)", "the file name has no extension", or ""
    // when nothing is known.
    std::string text() const;
};

// The system's text for an error number (or for one of the reasons above),
// safe to call from several threads.
std::string system_error_text(int error);

}  // namespace cellpost
