// One file's outcome as the tool reports it: the operation run on the file,
// its result line and its JSON line. The command-line tool and the Python
// module both report through these, so that they say the same.
#pragma once

#include <cstdint>
#include <string>

#include "batch.hpp"
#include "repair/repair_file.hpp"
#include "support/context.hpp"
#include "support/output_layout.hpp"
#include "support/text_writer.hpp"

namespace cellpost::cli {

enum class Status { ok, findings, failed };

const char* status_name(Status status);

// What one file's operation gave: the operation's own result (the int that
// its library function returns, kept for the JSON), how it ended, the text
// of its result line, and where its outputs went.
struct Outcome {
    bool done = false;
    int result = -1;
    Status status = Status::failed;
    // The result line after "<file>: ": what was found or done, or for a
    // failure which step failed, what went wrong and the system's reason.
    std::string text;
    std::string error;  // the failure's text, empty unless failed
    // audit, run: where the standard sequence starts (0: absent); split:
    // where it starts among the segments the split counted.
    int sequence_position = 0;
    int split_at = 0;  // split: the position it split at
    bool has_report = false;
    bool split_ran = false;
    int segment_files = 0;
    std::int64_t mended_lines = 0;
    std::string would_mend;  // mend --dry-run, JSON: the line numbers
    OutputLayout layout;
    std::string page;  // overview only: the page written, empty when none
    std::string findings;  // audit with findings_path: the file's findings as JSON lines
    bool bare = false;     // segments: the text is the table, printed without the file name
};

// Marks the outcome failed with `error` as its cause and result line.
void fail(Outcome& o, std::string error);

// Who hears of each line that a dry-run mend would mend. Without one, the
// line numbers are kept in Outcome::would_mend for the JSON line.
struct MendListener {
    void (*on_mended)(void* user, const MendedLine& line) = nullptr;
    void* user = nullptr;
};

// Runs the invocation's operation on `file` (log lines to `log` and the
// context's console) and describes how it went; throws nothing.
Outcome perform_file(const Invocation& invocation, const std::string& file, TextWriter* log,
                     const Context& context, const MendListener& listener = {});

// The result line: "<file>: " and the outcome's text.
std::string describe(const std::string& file, const Outcome& o);

// The JSON object of the outcome, on one line.
std::string json_line(const Invocation& invocation, const std::string& file, const Outcome& o);

}  // namespace cellpost::cli
