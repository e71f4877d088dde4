// Check-and-extract driver: checks a file and, when the check finds nothing,
// extracts its segments.
#pragma once

#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// 1 when `path` is null; -1 when the file is empty or unmeasurable, the
// check fails, or the extraction fails; n > 0 when the check found n errors
// (nothing extracted); 0 when the check found nothing and the extraction
// succeeded. Only 'l' selects lite diagnostics. For an empty or unmeasurable
// file the driver waits for one character from `context.keyboard` (no wait
// when it is null; an ended stream ends the wait).
int check_and_extract(TextWriter* log, const char* path, char diagnostics_type,
                      const Context& context = default_context());

// As above; `sequence_position` (when not null) is set to 0 first and then
// receives the position that the check found.
int check_and_extract(TextWriter* log, const char* path, char diagnostics_type, int* sequence_position,
                      const Context& context = default_context());

}  // namespace cellpost
