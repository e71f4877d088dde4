// Reading segment files back into columns.
#include "export/segment_file.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.hpp"
#include "export/extract_segments.hpp"

namespace cellpost {
namespace {

using testing::ScratchDirectory;
using testing::write_file;

// Drops the final character of export_header so that a case can put its own line end after the
// header, or none at all.
const std::string header(export_header.substr(0, export_header.size() - 1));

// Every read-area size from one byte up: rows cross reads everywhere.
class SegmentFileRead : public ::testing::TestWithParam<std::size_t> {
protected:
    Context context() const {
        Context c;
        c.console = nullptr;
        c.read_size = GetParam();
        return c;
    }
    ScratchDirectory dir;
};

TEST_P(SegmentFileRead, ColumnsMidnightAndALastRowWithoutLineEnd) {
    const std::string path = dir / "cell_segment_001.csv";
    write_file(path, header + "\r\n" +
                         "23:59:59,7,0.050,4.2038,24.03,2500.00,2\r\n"
                         "00:00:01,1007,+1.5, -0.5 ,x,1e2,2\n"
                         "12:00:00,2147483648000,0,0,0,0, 3");
    SegmentColumns columns;
    const SegmentRead read = read_segment_file(path.c_str(), columns, context());
    ASSERT_EQ(read.failure, SegmentReadFailure::none);
    // Seconds since midnight: 23:59:59 is 23 * 3600 + 59 * 60 + 59 = 86399.
    EXPECT_EQ(columns.time_of_day, (std::vector<std::int32_t>{86399, 1, 43200}));
    // Counted from the first row and carried over midnight: 00:00:01 gives 86400 + 1 - 86399 = 2,
    // and noon gives 86400 + 43200 - 86399 = 43201.
    EXPECT_EQ(columns.elapsed, (std::vector<std::int64_t>{0, 2, 43201}));
    // The last stamp does not fit in 32 bits, so a narrower column would corrupt it.
    EXPECT_EQ(columns.stamp, (std::vector<std::int64_t>{7, 1007, 2147483648000}));
    // A leading plus is accepted here, as are the blanks around -0.5 in the voltage column.
    EXPECT_EQ(columns.current, (std::vector<double>{0.05, 1.5, 0}));
    EXPECT_EQ(columns.voltage, (std::vector<double>{4.2038, -0.5, 0}));
    // An unreadable number becomes NaN and its row stays. NaN never equals itself, so comparing
    // whole vectors would fail here.
    EXPECT_TRUE(std::isnan(columns.temperature[1]));
    EXPECT_EQ(columns.charge[1], 100.0);
    EXPECT_EQ(columns.command_type, (std::vector<std::int32_t>{2, 2, 3}));
    EXPECT_EQ(first_command_type(path.c_str(), context()), 2);
}

TEST_P(SegmentFileRead, Failures) {
    struct Case {
        std::string content;
        SegmentReadFailure failure;
        std::int64_t line;
    };
    const Case cases[] = {
        {"", SegmentReadFailure::not_a_segment_file, 1},
        {"Time\r\n", SegmentReadFailure::not_a_segment_file, 1},
        {header, SegmentReadFailure::none, 0},
        {header + "\r\n1,2,3\r\n", SegmentReadFailure::bad_row, 2},
        {header + "\r\n1,2,3,4,5,6,7\r\n1,2,3,4,5,6,7,8", SegmentReadFailure::bad_row, 3},
    };
    for (const Case& c : cases) {
        // Each case reuses this path, so write_file must replace the old content, not append to
        // it.
        const std::string path = dir / "s.csv";
        write_file(path, c.content);
        SegmentColumns columns;
        const SegmentRead read = read_segment_file(path.c_str(), columns, context());
        EXPECT_EQ(read.failure, c.failure) << c.content;
        EXPECT_EQ(read.line, c.line) << c.content;
    }
    SegmentColumns columns;
    EXPECT_EQ(read_segment_file((dir / "missing.csv").c_str(), columns, context()).failure,
              SegmentReadFailure::cannot_open);
    // On POSIX systems a directory can be opened for reading and fails only when read, yet the
    // expected result is still cannot_open.
    EXPECT_EQ(read_segment_file(dir.path().string().c_str(), columns, context()).failure,
              SegmentReadFailure::cannot_open);
    EXPECT_EQ(first_command_type((dir / "missing.csv").c_str(), context()), -1);
}

// With size 1 the \r and \n of a line end always arrive in separate reads.
INSTANTIATE_TEST_SUITE_P(ReadSizes, SegmentFileRead, ::testing::Values(1, 2, 17, default_read_size));

TEST(SegmentFile, Letters) {
    EXPECT_EQ(std::string({segment_letter(2), segment_letter(5), segment_letter(3)}), "CRD");
    // Types without a letter yield the null character, not the digit '0'.
    EXPECT_EQ(segment_letter(1), 0);
    EXPECT_EQ(segment_letter(4), 0);
}

}  // namespace
}  // namespace cellpost
