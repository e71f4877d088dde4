// Text from measurement files and file names as JSON strings.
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

}  // namespace cellpost
