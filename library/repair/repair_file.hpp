// In-place repair: data lines whose command type or parameters changed under
// one command number get back the type and parameters of that number's first
// data line. The repaired copy replaces the file through a temporary file
// beside it; every byte that is not mended is kept.
#pragma once

#include <cstdint>

#include "support/context.hpp"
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

    bool ok() const { return failure == RepairFailure::none; }
    // repair_file's result: 0 or -1.
    int status() const { return ok() ? 0 : -1; }
};

// The repair of `path`, with its temporary and old files where `layout`
// puts them.
RepairResult run_repair_file(TextWriter* log, const char* path, const OutputLayout& layout,
                             const Context& context = default_context());

// 0 when the file has been replaced by its repaired copy (also when nothing
// needed repair); -1 on every failure, the file then left as it was.
int repair_file(TextWriter* log, const char* path, const Context& context = default_context());

}  // namespace cellpost
