/*
 * Fixes the text rules of a measurement line with literal expected values: what counts as a data
 * line, how fields are counted, converted, read and copied, and how whole texts are measured. The
 * integer and time conversions are tried on bare strings, the getters on lines from the `Line`
 * builder, whose single fields a test replaces while the other fields keep their places. Output
 * arguments are often preset to a marker, so that a value left untouched can be told from one
 * written. The split and the copy functions are also checked against each other.
 */
#include "measurement/line_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/test_support.hpp"

namespace cellpost {
namespace {

using testing::Line;

// Only the first byte decides: "9" passes although it is a single field, while a blank or a sign
// fails even though the integer conversions accept both in front of a number.
TEST(DataLine, FirstByteMustBeADigit) {
    EXPECT_TRUE(is_data_line("0,rest"));
    EXPECT_TRUE(is_data_line("9"));
    for (const char* text : {"", " 1,2", "-1,2", "+1", "a1", "\r\n"}) {
        EXPECT_FALSE(is_data_line(text)) << text;
    }
}

TEST(CountFields, CountsCommasOfTheWholeView) {
    // Both views have size zero and differ only in their data pointer: the null view has no
    // fields, the empty string has one empty field.
    EXPECT_EQ(count_fields(std::string_view()), 0);
    EXPECT_EQ(count_fields(""), 1);
    // The count is commas plus one, so the line end belongs to the last field and adds nothing:
    // two commas give 3.
    EXPECT_EQ(count_fields("1,2,3\r\n"), 3);
    EXPECT_EQ(count_fields(Line().text()), 25);
    EXPECT_EQ(count_fields(Line().text() + ","), 26);
}

TEST(IntegerConversion, BehavesLikeStrtolInBaseTen) {
    struct Case {
        const char* text;
        std::int32_t value32;
        std::int64_t value64;
    };
    // Conversion skips leading white space, takes one sign and stops at the first byte that is no
    // digit, so "- 3" gives 0 because the blank follows the sign. Overflow saturates at each width
    // separately: 2147483648 becomes INT32_MAX in 32 bits but stays exact in 64.
    const Case cases[] = {
        {"", 0, 0},
        {"x", 0, 0},
        {"12abc", 12, 12},
        {"  \t42", 42, 42},
        {"+7", 7, 7},
        {"-15", -15, -15},
        {"- 3", 0, 0},
        {"2147483647", INT32_MAX, 2147483647},
        {"2147483648", INT32_MAX, 2147483648LL},
        {"-2147483648", INT32_MIN, -2147483648LL},
        {"-2147483649", INT32_MIN, -2147483649LL},
        {"99999999999999999999999", INT32_MAX, INT64_MAX},
        {"-99999999999999999999999", INT32_MIN, INT64_MIN},
        {"0007", 7, 7},
        {"1.5", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_int32(c.text), c.value32) << c.text;
        EXPECT_EQ(parse_int64(c.text), c.value64) << c.text;
    }
}

TEST(TimeOfDay, ReadsHoursMinutesSecondsOfTheFirstEightBytes) {
    struct Case {
        const char* field;
        std::uint32_t seconds;
    };
    // A part ends at its second digit or at the first other byte, and a missing colon ends the
    // whole reading. "123:45:00" therefore keeps only 12 hours, since a 3 stands where the colon
    // is due. "12:34:567" loses its ninth byte and gives 43200 + 2040 + 56 = 45296. Values are not
    // limited to 59, hence 99 seconds.
    const Case cases[] = {
        {"23:59:59", 86399}, {"00:01:05", 65},  {"00:00:99", 99}, {"ab:cd:ef", 0},
        {"00:05", 300},      {"", 0},           {"1:2:3", 3723},  {"12:34:567", 45296},
        {"123:45:00", 12 * 3600}, {"12:3x:00", 12 * 3600 + 3 * 60}, {" 1: 2: 3", 3723},
        {"12:30:00.250", 45000}, {"12-30", 12 * 3600},
    };
    for (const auto& c : cases) {
        // A preset that no case expects shows that the getter writes the result even when it is 0.
        std::uint32_t seconds = 12345;
        ASSERT_EQ(get_time_of_day(Line().time(c.field).text(), seconds), 0) << c.field;
        EXPECT_EQ(seconds, c.seconds) << c.field;
        EXPECT_EQ(parse_time_of_day(c.field), c.seconds) << c.field;
    }
}

// The word test of the form hh:mm:ss, on the bytes just outside the digits
// and the colon, and on bytes above 127.
TEST(TimeOfDay, ClockWordIsDigitsAndTwoColonsExactly) {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "read as a little-endian word";
    struct Case {
        const char* text;
        bool clock;
    };
    // In ASCII '/' comes just before '0', ':' just after '9' and ';' just after ':'. The bytes b0
    // and b9 are '0' and '9' with the top bit set. The first of them is a literal of its own
    // because a hex escape would otherwise swallow the digit after it.
    const Case cases[] = {
        {"23:59:59", true},  {"00:00:00", true},  {"99:99:99", true},  {"0/:00:00", false},
        {"0::00:00", false}, {"00:0/:00", false}, {"00:00:0:", false}, {"00;00:00", false},
        {"00:00.00", false}, {"\xb0" "0:00:00", false}, {"00:00:0\xb9", false}, {" 1:02:03", false},
    };
    for (const Case& c : cases) {
        std::uint64_t word = 0;
        // Reads exactly eight bytes, so every text in the table must have at least that many.
        std::memcpy(&word, c.text, sizeof word);
        EXPECT_EQ(is_clock_word(word), c.clock) << c.text;
        if (c.clock) {
            const std::string_view t(c.text, 8);
            // The form is tested, not the range: "99:99:99" passes as a clock and must give 99 *
            // 3600 + 99 * 60 + 99 = 362439.
            const auto two = [&](std::size_t at) { return (t[at] - '0') * 10u + (t[at + 1] - '0'); };
            EXPECT_EQ(parse_time_of_day(t), two(0) * 3600 + two(3) * 60 + two(6)) << c.text;
        }
    }
}

TEST(Getters, ReadTheirFieldsOfAWellFormedLine) {
    // All the values differ, so a getter that reads a neighbouring field is noticed.
    const std::string line = Line().stamp(-5).number(12).type(4).parameters("0", "1", "250", "-3").errors(77).text();
    std::int32_t stamp = 0;
    EXPECT_EQ(get_time_stamp(line, stamp), 0);
    EXPECT_EQ(stamp, -5);
    EXPECT_EQ(get_command_number(line), 12);
    EXPECT_EQ(get_command_type(line), 4);
    EXPECT_EQ(get_parameter_1(line), 0);
    EXPECT_EQ(get_parameter_2(line), 1);
    EXPECT_EQ(get_parameter_3(line), 250);
    EXPECT_EQ(get_parameter_4(line), -3);
    EXPECT_EQ(get_error_counter(line), 77);
}

TEST(Getters, FailOnEveryLineWithoutTwentyFiveFields) {
    const std::string full = Line().content();
    // One field too many, one too few, an empty line and a short one: the getters ask for exactly
    // 25 fields, not at least 25.
    const std::string lines[] = {full + ",x", full.substr(0, full.rfind(',')), "", "1,2,3"};
    for (const auto& line : lines) {
        std::uint32_t seconds = 9;
        std::int32_t stamp = 9;
        std::int32_t number = 9;
        std::int32_t type = 9;
        std::string text = "old";
        std::string copy = "old";
        EXPECT_EQ(get_time_of_day(line, seconds), -1);
        EXPECT_EQ(seconds, 9u);
        EXPECT_EQ(get_time_stamp(line, stamp), -1);
        EXPECT_EQ(stamp, 9);
        EXPECT_EQ(get_command_number(line), -1);
        EXPECT_EQ(get_command_type(line), -1);
        EXPECT_EQ(get_parameter_1(line), -1);
        EXPECT_EQ(get_parameter_4(line), -1);
        EXPECT_EQ(get_error_counter(line), -1);
        EXPECT_EQ(parse_command_fields(line, number, type, text), -1);
        EXPECT_EQ(number, 9);
        EXPECT_EQ(type, 9);
        // Unlike the two numbers, which keep their old values, the text is cleared even when the
        // call fails. The copy functions below leave their output alone on failure.
        EXPECT_EQ(text, "");
        EXPECT_EQ(copy_leading_fields(line, 3, copy), -1);
        EXPECT_EQ(copy_trailing_fields(line, 3, copy), -1);
        EXPECT_EQ(copy, "old");
    }
    EXPECT_EQ(get_command_number(std::string_view()), -1);
}

TEST(Getters, CommandTypeIsLimitedButParsedTypeIsNot) {
    std::int32_t number = 0;
    std::int32_t type = 0;
    std::string text;
    const std::string seven = Line().type(7).text();
    // The getter turns a type it does not accept into 0 and keeps -1 for a line with the wrong
    // field count; parse_command_fields hands on the 7 as it stands.
    EXPECT_EQ(get_command_type(seven), 0);
    ASSERT_EQ(parse_command_fields(seven, number, type, text), 0);
    EXPECT_EQ(type, 7);
    const std::string letter = Line().set(16, "x").text();
    EXPECT_EQ(get_command_type(letter), 0);
    ASSERT_EQ(parse_command_fields(letter, number, type, text), 0);
    EXPECT_EQ(type, 0);
}

TEST(Getters, TrailingTextInAFieldKeepsTheFieldBoundaries) {
    // The number stops at the 'a', yet the type must be read from behind the next comma, not from
    // where the conversion ended.
    const std::string line = Line().set(15, "12abc").type(5).parameters("3", "4", "5", "6").text();
    std::int32_t number = 0;
    std::int32_t type = 0;
    std::string text;
    ASSERT_EQ(parse_command_fields(line, number, type, text), 0);
    EXPECT_EQ(number, 12);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(text, "3,4,5,6,");
}

TEST(Getters, ErrorCounterKeepsTheLowThirtyTwoBits) {
    // The field is converted in 64 bits and then cut to 32: 4294967297 is 2^32 + 1 and leaves 1,
    // while 4294967295 has all low bits set and reads as -1.
    EXPECT_EQ(get_error_counter(Line().errors(-1).text()), -1);
    EXPECT_EQ(get_error_counter(Line().errors(4294967297LL).text()), 1);
    EXPECT_EQ(get_error_counter(Line().errors(4294967295LL).text()), -1);
    EXPECT_EQ(get_error_counter(Line().set(24, "99999999999999999999").text()), -1);  // INT64_MAX low bits
}

TEST(ParameterText, IsFieldsSeventeenToTwentyEachWithItsComma) {
    std::int32_t number = 0;
    std::int32_t type = 0;
    // Old content must be replaced, not appended to.
    std::string text = "stale";
    ASSERT_EQ(parse_command_fields(Line().parameters("0", "1", "250", "0").text(), number, type, text), 0);
    EXPECT_EQ(text, "0,1,250,0,");
    // Four empty fields still give four commas, because the one after field 20 belongs to the
    // text.
    ASSERT_EQ(parse_command_fields(Line().parameters("", "", "", "").text(), number, type, text), 0);
    EXPECT_EQ(text, ",,,,");
    const std::string long_parameter(200, '7');
    ASSERT_EQ(parse_command_fields(Line().parameters(long_parameter, "1", "2", "3").text(), number, type, text), 0);
    EXPECT_EQ(text, long_parameter + ",1,2,3,");
}

TEST(FieldCopies, TakeLeadingOrTrailingFieldsWithTheirCommas) {
    Line builder;
    for (int k = 1; k <= 25; ++k) builder.set(k, "f" + std::to_string(k));
    const std::string line = builder.text();
    std::string out;
    ASSERT_EQ(copy_leading_fields(line, 1, out), 0);
    EXPECT_EQ(out, "f1,");
    ASSERT_EQ(copy_leading_fields(line, 15, out), 0);
    EXPECT_EQ(out, "f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,");
    ASSERT_EQ(copy_leading_fields(line, 25, out), 0);
    // Field 25 has no comma behind it; the copy ends with the line end instead, which makes it the
    // whole line.
    EXPECT_EQ(out, line);
    // The number names the last field left out, so 20 starts at f21, and 25 succeeds with an empty
    // result.
    ASSERT_EQ(copy_trailing_fields(line, 20, out), 0);
    EXPECT_EQ(out, "f21,f22,f23,f24,f25\r\n");
    ASSERT_EQ(copy_trailing_fields(line, 25, out), 0);
    EXPECT_EQ(out, "");
    out = "kept";
    // Field numbers start at 1; a number out of range or a null view fails and keeps the output.
    EXPECT_EQ(copy_leading_fields(line, 0, out), -1);
    EXPECT_EQ(copy_leading_fields(line, 26, out), -1);
    EXPECT_EQ(copy_trailing_fields(line, 0, out), -1);
    EXPECT_EQ(copy_leading_fields(std::string_view(), 3, out), -1);
    EXPECT_EQ(out, "kept");
}

TEST(FieldSplit, AgreesWithTheGettersOnEveryField) {
    Line builder;
    // Zero to three letters before the number vary the field widths, so the commas are not evenly
    // spaced.
    for (int k = 1; k <= 25; ++k) builder.set(k, std::string(static_cast<std::size_t>(k % 4), 'a') + std::to_string(k));
    const std::string line = builder.text("\n");
    FieldSplit split;
    ASSERT_TRUE(split_fields(line, split));
    std::string leading;
    for (int k = 1; k <= 25; ++k) {
        ASSERT_EQ(copy_leading_fields(line, k, leading), 0);
        EXPECT_EQ(split.fields_with_commas(line, 1, k), leading) << k;
    }
    EXPECT_EQ(split.field(line, 25), "a25\n");
    EXPECT_FALSE(split_fields("a,b", split));
    // A failed split still reports its count, here one comma plus one.
    EXPECT_EQ(split.count, 2u);
}

// After an LF the search resumes one byte further on. In "a\n\nb\n" the LF at offset 1 counts,
// offset 2 is passed over and offset 4 counts, which makes 2. Text after the last LF is not a
// line.
TEST(TextOperations, CountLinesSkipsTheByteAfterEachLf) {
    EXPECT_EQ(count_lines(""), 0);
    EXPECT_EQ(count_lines("no line end"), 0);
    EXPECT_EQ(count_lines("a\r\nb\r\n"), 2);
    EXPECT_EQ(count_lines("a\n\nb\n"), 2);  // the empty line right after a line is skipped
    EXPECT_EQ(count_lines("\n"), 1);
}

TEST(TextOperations, LongestLineMeasuresEveryLineButTheFirst) {
    EXPECT_EQ(longest_line("no lf"), 0u);
    // The length includes the CR but not the LF: "abc\r\n" measures 4. The first line is left out
    // however long it is.
    EXPECT_EQ(longest_line("H\r\nabc\r\nde\r\n"), 4u);
    EXPECT_EQ(longest_line("a very long first line\r\nab\r\n"), 3u);
    EXPECT_EQ(longest_line("x\n"), 0u);
}

}  // namespace
}  // namespace cellpost
