// Text from measurement files and file names, made safe for an HTML page or
// an SVG image inside it.
#pragma once

#include <string>
#include <string_view>

namespace cellpost {

// Appends `bytes` as HTML text, valid in element content and in quoted
// attribute values alike: & < > " ' become character references, valid
// UTF-8 passes, and every other byte (a control character, a byte that
// begins no valid UTF-8 sequence) becomes U+FFFD, except that bytes 0xA0 to
// 0xFF that are not UTF-8 are read as Latin-1 (0xB0 is the degree sign), so
// names and texts in Latin-1 still read as meant.
void append_html(std::string& out, std::string_view bytes);
std::string html(std::string_view bytes);

}  // namespace cellpost
