// Splits a file into byte ranges that begin at line starts, so that the
// ranges can be read on threads and their lines, taken in range order, are
// the file's lines in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/file_system.hpp"

namespace cellpost {

// Fills `bounds` with the starts of at most `parts` ranges of the first
// `size` bytes of `file`, followed by `size`: range i is [bounds[i],
// bounds[i+1]). The first range starts at 0; each later one at the byte
// after the first LF at or after its share of the size. A line of more than
// `max_line` bytes (LF included) is never split from the range before it,
// nor is the text after the last LF. False when the file cannot be read
// (`bounds` then holds the one range of the whole size). Moves the file's
// position.
bool line_range_bounds(File& file, std::int64_t size, int parts, std::size_t max_line,
                       std::vector<std::int64_t>& bounds);

}  // namespace cellpost
