// The tool's help as a reader sees it: wrapped to the width of the
// terminal, with each option's description kept in its column.
#pragma once

#include <string>
#include <string_view>

namespace cellpost::cli {

// The width to wrap the help to: the terminal's when standard output is
// one, else COLUMNS when it holds a width, else 80. Never below 40.
int help_width();

// `text` with every line longer than `width` broken at spaces. The lines
// that continue a line start where its text starts: at the description's
// column for an entry ("  --name VALUE   what it does"), else at the
// line's own indent. A word longer than the room stays whole.
std::string wrap_help(std::string_view text, int width);

}  // namespace cellpost::cli
