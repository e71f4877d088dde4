// In-place repair: data lines whose command type or parameters changed under
// one command number get back the type and parameters of that number's first
// data line. The repaired copy replaces the file through a temporary file
// beside it; every byte that is not mended is kept.
#pragma once

#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// 0 when the file has been replaced by its repaired copy (also when nothing
// needed repair); -1 on every failure, the file then left as it was.
int repair_file(TextWriter* log, const char* path, const Context& context = default_context());

}  // namespace cellpost
