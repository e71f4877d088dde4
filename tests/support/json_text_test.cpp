#include "support/json_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace cellpost {
namespace {

// Bytes, and the text they become.
struct Case {
    std::string_view bytes;
    std::string_view text;
};

std::string quoted(std::string_view bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsValidUtf8) {
    const Case cases[] = {
        {"cell.csv", "\"cell.csv\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
        {std::string_view("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string_view("nul\0x", 5), "\"nul\\u0000x\""},
        {"c\xc3\xa9ll \xe2\x82\xac \xf0\x9f\x94\x8b", "\"c\xc3\xa9ll \xe2\x82\xac \xf0\x9f\x94\x8b\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted(c.bytes), c.text) << c.text;
}

TEST(JsonString, BytesOutsideUtf8ReadAsLatin1) {
    const Case cases[] = {
        {"caf\xe9.csv", "\"caf\\u00e9.csv\""},               // Latin-1 name
        {"\xc3", "\"\\u00c3\""},                               // sequence cut short at the end
        {"\xc3(", "\"\\u00c3(\""},                             // bad continuation byte
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},                    // overlong form
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},         // surrogate
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
        {"\x80\xc3\xa9", "\"\\u0080\xc3\xa9\""},               // stray continuation, then valid
    };
    for (const Case& c : cases) EXPECT_EQ(quoted(c.bytes), c.text) << c.text;
}

// Result lines escape the control characters of a name as a JSON string
// does, and nothing else: quotes, backslashes (Windows' separator) and
// bytes outside UTF-8 stay as they are.
TEST(ControlsEscaped, OnlyControlCharactersChange) {
    const Case cases[] = {
        {"cell.csv", "cell.csv"},
        {"two\nlines.csv", "two\\nlines.csv"},
        {"tab\tcr\r.csv", "tab\\tcr\\r.csv"},
        {std::string_view("\x01\x1b[2J\x7f", 6), "\\u0001\\u001b[2J\\u007f"},
        {"C:\\data\\\"q\".csv", "C:\\data\\\"q\".csv"},
        {"caf\xe9.csv", "caf\xe9.csv"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_controls_escaped(out, c.bytes);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

}  // namespace
}  // namespace cellpost
