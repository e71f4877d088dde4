/*
 * Appends bytes to a caller's string in two forms: a quoted JSON string, or plain text with only
 * its control characters escaped. Both forms send control characters through the same helpers, so
 * a line feed reads the same in either. What the string already held stays in front.
 */
#include "support/json_text.hpp"

#include <cstdint>
#include <cstdio>

#include "support/utf8.hpp"

namespace cellpost {

namespace {

void append_escape(std::string& out, unsigned int code) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out += text;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The JSON escape of a control character.
void append_control(std::string& out, unsigned char c) {
    switch (c) {
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: append_escape(out, c);
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
    out += '"';
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if (c == '"') {
                out += "\\\"";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (is_control(c)) {
                append_control(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        const std::size_t length = utf8_sequence(bytes.substr(i), code);
        if (length == 0) {
            append_escape(out, c);
            // Only the one bad byte is passed over, so a valid sequence right behind it is still
            // found.
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    out += '"';
}

void append_controls_escaped(std::string& out, std::string_view bytes) {
    for (const char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (is_control(c)) {
            append_control(out, c);
        } else {
            out += byte;
        }
    }
}

}  // namespace cellpost
