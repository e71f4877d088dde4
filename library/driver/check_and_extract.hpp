// Check-and-extract driver: checks a file and, when the check finds nothing,
// extracts its segments.
#pragma once

#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// 1 when `path` is null; -1 when the file is empty or unmeasurable, the
// check fails, or the extraction fails; n > 0 when the check found n errors
// (nothing extracted); 0 when the check found nothing and the extraction
// succeeded. Only 'l' selects lite diagnostics.
int check_and_extract(TextWriter* log, const char* path, char diagnostics_type,
                      const Context& context = default_context());

}  // namespace cellpost
