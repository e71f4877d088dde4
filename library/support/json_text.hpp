// JSON text, and the same escapes for the control characters of a line of
// plain text: file names and measurement bytes that go into JSON lines or
// result lines.
#pragma once

#include <string>
#include <string_view>

namespace cellpost {

// Appends `bytes` as a quoted JSON string. Valid UTF-8 passes unchanged
// (quote, backslash and control characters escaped). A byte that is not part
// of a valid UTF-8 sequence is written as the code point of the same value,
// its Latin-1 reading (0xE9 becomes \u00e9), so that any file name gives
// valid JSON and names in Latin-1 still read as meant.
void append_json_string(std::string& out, std::string_view bytes);

// Appends `bytes` with each control character (below 0x20, and 0x7F)
// written as a JSON string writes it ("\n", "\t", "\u0001"); every other
// byte, quote and backslash included, unchanged. A name holding a line feed
// then stays on its one line.
void append_controls_escaped(std::string& out, std::string_view bytes);

}  // namespace cellpost
