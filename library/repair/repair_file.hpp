// In-place repair: data lines whose command type or parameters changed under
// one command number get back the type and parameters of that number's first
// data line. The repaired copy replaces the file through a temporary file
// beside it; every byte that is not mended is kept.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/context.hpp"
#include "support/failure_cause.hpp"
#include "support/output_layout.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// What ended a repair that left the file as it was.
enum class RepairFailure {
    none,
    cannot_open,
    temp_not_created,
    no_memory,  // no room, or the file could not be read through
    no_content,
    wrong_field_count,  // a data line without 25 fields
    unknown_command,    // a data line of command type 0
    line_too_long,      // a rebuilt line would exceed the longest line
    write,              // the copy could not be written, synced or closed
    file_changed,       // the file ended early or changed while it was copied
    rename,             // the original could not be set aside, or the copy put in its place
    left_as_old,        // the original stays under the old-file name
};

struct RepairResult {
    RepairFailure failure = RepairFailure::none;
    // The line that could not be repaired (line_too_long), else 0.
    std::int64_t failed_line = 0;
    // The system's reason or the data limit behind the failure.
    FailureCause cause;
    // Data lines mended (in a dry run: that would be mended). A file with
    // none is left as it was: not rewritten, not renamed, not synced. After
    // a copy that could not be written, the lines found by then: with
    // threads the scan runs ahead of the copy, so that count (and the lines
    // reported to on_mended) can go further than on one thread.
    std::int64_t mended_lines = 0;

    bool ok() const { return failure == RepairFailure::none; }
    // repair_file's result: 0 or -1.
    int status() const { return ok() ? 0 : -1; }
};

// A data line that is mended: its physical line number, and the command
// type and parameter text it has and gets. The texts point into the line
// and hold only during the call.
struct MendedLine {
    std::int64_t line = 0;
    std::int32_t type_was = 0;
    std::int32_t type_now = 0;
    std::string_view parameters_was;
    std::string_view parameters_now;
};

struct RepairOptions {
    // Finds the lines to mend and changes nothing: no temporary file, no
    // swap.
    bool dry_run = false;
    // Called for every line mended (or that would be), in file order.
    void (*on_mended)(void* user, const MendedLine& line) = nullptr;
    void* user = nullptr;
};

// The repair of `path`, with its temporary and old files where `layout`
// puts them.
RepairResult run_repair_file(TextWriter* log, const char* path, const OutputLayout& layout,
                             const Context& context = default_context(), const RepairOptions& options = {});

// What the failure means, in a few words ("cannot open", "cannot create the
// temporary file"); "" for none.
std::string_view failure_description(RepairFailure failure);

// 0 when the file has been replaced by its repaired copy (also when nothing
// needed repair); -1 on every failure, the file then left as it was.
int repair_file(TextWriter* log, const char* path, const Context& context = default_context());

}  // namespace cellpost
