/*
 * Checks how make_export_row turns one measurement line into one row of a segment file: seven
 * chosen fields, their text unchanged, joined by commas and ended by a line feed, with the command
 * type handed back as a number. Row and type are out parameters, so several tests preset them and
 * look for replacement on success and for no change on refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.hpp"
#include "export/extract_segments.hpp"

namespace cellpost {
namespace {

using testing::Line;

TEST(ExportRow, HeaderIsTheFixedTitleLine) {
    EXPECT_EQ(export_header,
              "Time [s], Time Stamp[ms], Cell Current [A], Cell Voltage [V], Cell Temperature [deg C], Cell "
              "Charge [mAh], Command Type <1;6>\n");
    EXPECT_EQ(export_header.size(), 126u);
}

TEST(ExportRow, ProjectsFieldsOneTwoSevenEightNineThirteenAndSixteen) {
    const std::string line =
        "10:15:03,875,a3,a4,a5,a6,-0.512,3.714,24.8,a10,a11,a12,812.40,a14,a15,3,a17,a18,a19,a20,a21,a22,"
        "a23,0,a25\r\n";
    std::string row;
    int type = -7;
    ASSERT_EQ(make_export_row(line, row, type), 0);
    EXPECT_EQ(row, "10:15:03,875,-0.512,3.714,24.8,812.40,3\n");
    EXPECT_EQ(type, 3);
}

TEST(ExportRow, KeepsColumnTextUnchanged) {
    const std::string line =
        Line().time(" 9:00").set(2, "0012").set(7, "+0.500").set(8, "0.5").set(9, "2 4").set(13, "").text();
    std::string row;
    int type = 0;
    ASSERT_EQ(make_export_row(line, row, type), 0);
    EXPECT_EQ(row, " 9:00,0012,+0.500,0.5,2 4,,2\n");
}

// Column and type come from one conversion of field 16. Leading blanks and a sign stay in the
// column and the text after the last digit is dropped: "3abc" gives column 3 and type 3, while "x"
// has no digit and gives an empty column and type 0. 99999999999 keeps its digits in the column,
// but the type stops at 2147483647.
TEST(ExportRow, SeventhColumnIsThePartOfFieldSixteenThatTheConversionConsumes) {
    struct Case {
        const char* field;
        const char* column;
        int type;
    };
    const Case cases[] = {
        {"3", "3", 3},
        {" 3", " 3", 3},
        {"\t 5", "\t 5", 5},
        {"3abc", "3", 3},
        {"2 ", "2", 2},
        {"x", "", 0},
        {"", "", 0},
        {" +", "", 0},
        {"-", "", 0},
        {"-4", "-4", -4},
        {"+6x", "+6", 6},
        {"7", "7", 7},
        {"99999999999", "99999999999", 2147483647},
    };
    for (const Case& c : cases) {
        std::string row = "old";
        int type = -99;
        ASSERT_EQ(make_export_row(Line().set(16, c.field).text(), row, type), 0) << c.field;
        EXPECT_EQ(row, std::string("12:00:00,1000,1.5,3.7,25.0,100,") + c.column + "\n")
            << '"' << c.field << '"';
        EXPECT_EQ(type, c.type) << '"' << c.field << '"';
    }
}

TEST(ExportRow, FieldsAfterTheTwentyFourthCommaAreIgnored) {
    std::string row;
    int type = 0;
    ASSERT_EQ(make_export_row(Line().type(5).content() + ",extra,more\r\n", row, type), 0);
    EXPECT_EQ(row, "12:00:00,1000,1.5,3.7,25.0,100,5\n");
    EXPECT_EQ(type, 5);
}

TEST(ExportRow, RefusesNoLineAndLinesWithoutTwentyFiveFields) {
    std::string row = "kept";
    int type = 42;
    EXPECT_EQ(make_export_row(std::string_view(), row, type), -1);
    const std::string content = Line().content();
    // Cutting at the last comma leaves 24 fields, one too few.
    const std::string short_line = content.substr(0, content.rfind(',')) + "\r\n";
    EXPECT_EQ(make_export_row(short_line, row, type), -1);
    EXPECT_EQ(make_export_row("1,2,3\r\n", row, type), -1);
    EXPECT_EQ(row, "kept");
    EXPECT_EQ(type, 42);
}

}  // namespace
}  // namespace cellpost
