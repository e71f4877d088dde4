// A strict reader of one JSON object per line, for tests of JSON output:
// any text that is not valid JSON (RFC 8259) is refused, so a test that
// reads every line proves every line parses. Strings are decoded to UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/utf8.hpp"

namespace cellpost::testing {

// A recursive-descent parser turns one line of text into a tree of these values, which own copies
// of their text. Control enters through object(), and value() picks a parser by the first byte;
// arrays and objects call value() again for their elements. The parsers share one position, at_,
// and each moves it past what it has read. A false from any of them ends the whole parse, so
// partly filled values are dropped rather than repaired.
struct JsonValue {
    enum Kind { null, boolean, number, string, array, object };
    Kind kind = null;
    std::string text;  // the decoded string, or the number's or boolean's text
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;
};

class JsonReader {
public:
    // The object that is all of `line`, or nothing when `line` is anything
    // else (trailing text, a duplicate key and invalid UTF-8 included).
    static std::optional<JsonValue> object(std::string_view line) {
        JsonReader reader(line);
        JsonValue value;
        // The kind check refuses text that is valid JSON but has another value at the top, such as
        // `[1]`.
        if (!reader.value(value, 0) || value.kind != JsonValue::object) return std::nullopt;
        reader.space();
        // value() stops right after the closing brace: for `{} x`, at_ is 3 here while the size is
        // 4, so the line is refused.
        if (reader.at_ != line.size()) return std::nullopt;
        return value;
    }

private:
    explicit JsonReader(std::string_view text) : text_(text) {}

    bool value(JsonValue& out, int depth) {
        // Bounds the recursion: the outermost value has depth 0, so a value may have at most 64
        // containers around it.
        if (depth > 64) return false;
        space();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') return object_value(out, depth);
        if (c == '[') return array_value(out, depth);
        if (c == '"') {
            out.kind = JsonValue::string;
            return string_value(out.text);
        }
        for (const char* word : {"true", "false", "null"}) {
            // Only a prefix is compared. In `[truex]` the word is taken and the caller then
            // refuses the `x`, which is neither a comma nor a closing bracket.
            if (text_.substr(at_).rfind(word, 0) == 0) {
                out.kind = word[0] == 'n' ? JsonValue::null : JsonValue::boolean;
                out.text = word;
                at_ += std::string_view(word).size();
                return true;
            }
        }
        return number_value(out);
    }

    bool object_value(JsonValue& out, int depth) {
        out.kind = JsonValue::object;
        ++at_;
        space();
        // The empty object is accepted only here. After a comma the loop demands a key, so
        // `{"a":1,}` fails.
        if (peek('}')) return ++at_, true;
        for (;;) {
            space();
            std::string key;
            // The quote must be tested first, because string_value() skips its first byte without
            // looking at it.
            if (!peek('"') || !string_value(key)) return false;
            space();
            if (!peek(':')) return false;
            ++at_;
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            if (!out.members.emplace(std::move(key), std::move(member)).second) return false;
            space();
            if (peek(',')) {
                ++at_;
                continue;
            }
            if (!peek('}')) return false;
            ++at_;
            return true;
        }
    }

    bool array_value(JsonValue& out, int depth) {
        out.kind = JsonValue::array;
        ++at_;
        space();
        if (peek(']')) return ++at_, true;
        for (;;) {
            JsonValue item;
            // This also refuses a trailing comma: in `[1,]` the `]` starts no value.
            if (!value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            space();
            if (peek(',')) {
                ++at_;
                continue;
            }
            if (!peek(']')) return false;
            ++at_;
            return true;
        }
    }

    bool number_value(JsonValue& out) {
        const std::size_t begin = at_;
        if (peek('-')) ++at_;
        // A leading zero stands alone: `012` yields the number 0, and the caller then fails on the
        // `1`.
        if (peek('0')) {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        if (peek('.')) {
            ++at_;
            if (!digits()) return false;
        }
        if (peek('e') || peek('E')) {
            ++at_;
            if (peek('+') || peek('-')) ++at_;
            if (!digits()) return false;
        }
        out.kind = JsonValue::number;
        // The spelling is kept unconverted, so large or long numbers neither overflow nor lose
        // digits.
        out.text = std::string(text_.substr(begin, at_ - begin));
        return true;
    }

    bool digits() {
        const std::size_t begin = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        // An empty run counts as failure, which refuses `-`, `1.` and `1e+`.
        return at_ > begin;
    }

    bool string_value(std::string& out) {
        ++at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') return ++at_, true;
            // Control characters are valid in a string only when escaped, so a raw tab fails.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            const std::size_t length = utf8_length(text_.substr(at_));
            if (length == 0) return false;
            out += text_.substr(at_, length);
            at_ += length;
        }
        return false;
    }

    bool escape(std::string& out) {
        // at_ is on the backslash at entry and past the escape letter after the next line.
        if (++at_ >= text_.size()) return false;
        const char c = text_[at_++];
        switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        std::uint32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(at_, 2) != "\\u") return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins a surrogate pair: D83D and DE00 give 10000 + F400 + 200 = 1F600 (hex).
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        cellpost::append_utf8(out, code);
        return true;
    }

    bool hex4(std::uint32_t& code) {
        // Checking all four digits up front lets the loop read without bounds tests. `code` must
        // come in as 0, since digits are shifted into it.
        if (at_ + 4 > text_.size()) return false;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9') {
                code |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                code |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                code |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Length of the valid UTF-8 sequence at the start of `s`, 0 if none.
    static std::size_t utf8_length(std::string_view s) {
        // `s` must not be empty; string_value() calls this only while bytes remain.
        const auto b0 = static_cast<unsigned char>(s[0]);
        if (b0 < 0x80) return 1;
        std::size_t n = 0;
        std::uint32_t code = 0;
        // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = 2;
            code = b0 & 0x1Fu;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = 3;
            code = b0 & 0x0Fu;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = 4;
            code = b0 & 0x07u;
        } else {
            return 0;
        }
        if (s.size() < n) return 0;
        for (std::size_t i = 1; i < n; ++i) {
            const auto b = static_cast<unsigned char>(s[i]);
            if ((b & 0xC0u) != 0x80u) return 0;
            // Each continuation byte adds six bits: E2 82 AC gives 2, 82, then 20AC (hex).
            code = (code << 6) | (b & 0x3Fu);
        }
        // Indexed by sequence length, the smallest code that needs it. E0 80 80 decodes to 0,
        // below 0x800, and is refused as overlong.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
        return n;
    }

    // False at the end of the text, so callers need no bounds test of their own.
    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    void space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                      text_[at_] == '\r')) {
            ++at_;
        }
    }

    // A view of the caller's line, which must outlive the reader.
    std::string_view text_;
    // Never passes text_.size(), as substr() would throw beyond it.
    std::size_t at_ = 0;
};

}  // namespace cellpost::testing
