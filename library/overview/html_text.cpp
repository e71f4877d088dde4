/*
 * Escapes bytes in one pass from left to right: ASCII is settled byte by byte, while a higher byte
 * is first tried as the start of a UTF-8 sequence and otherwise replaced alone. Output is only
 * appended, so text already escaped is escaped again.
 */
#include "overview/html_text.hpp"

#include <cstdint>
#include <cstdio>

#include "support/utf8.hpp"

namespace cellpost {

namespace {

// Length of the UTF-8 sequence at the start of `s` that stands for text:
// valid, and not a C1 control.
std::size_t utf8_sequence(std::string_view s) {
    std::uint32_t code = 0;
    const std::size_t length = cellpost::utf8_sequence(s, code);
    // Zero sends a C1 control down the caller's single-byte path: C2 85 gives a reference to
    // U+00C2, then U+FFFD.
    return code >= 0x80 && code <= 0x9F ? 0 : length;
}

}  // namespace

void append_html(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&#39;"; break;
                case '\t':
                // A carriage return is not among these and becomes U+FFFD below.
                case '\n': out += static_cast<char>(c); break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "&#xFFFD;";
                    } else {
                        out += static_cast<char>(c);
                    }
                    break;
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence(bytes.substr(i));
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        if (c >= 0xA0) {
            // The longest reference here has six characters and the terminator.
            char reference[12];
            std::snprintf(reference, sizeof reference, "&#x%X;", static_cast<unsigned>(c));
            out += reference;
        } else {
            out += "&#xFFFD;";
        }
        // One byte only, so a valid sequence starting at the next byte is still found.
        ++i;
    }
}

std::string html(std::string_view bytes) {
    std::string out;
    append_html(out, bytes);
    return out;
}

}  // namespace cellpost
