// The overview's data: exact decimal values, the time buckets, the segment
// table against the check and the split, and the findings kept for the page.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_fixture.hpp"
#include "common/test_support.hpp"
#include "export/extract_segments.hpp"
#include "generator.hpp"
#include "overview/decimal.hpp"
#include "overview/overview_data.hpp"
#include "overview/overview_file.hpp"

namespace cellpost::testing {
namespace {

TEST(Decimal, ParsesPlainNumbersExactlyAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t units;
        int scale;
    };
    const Case cases[] = {
        {"3.6304", true, 36304, 4}, {"-0.001", true, -1, 3},   {"+12", true, 12, 0},
        {".5", true, 5, 1},         {"24.", true, 24, 0},      {"2500.00", true, 250000, 2},
        {"", false, 0, 0},          {"-", false, 0, 0},        {".", false, 0, 0},
        {" 1", false, 0, 0},        {"1e3", false, 0, 0},      {"1.2.3", false, 0, 0},
        {"0x10", false, 0, 0},      {"123456789012345678", true, 123456789012345678, 0},
        {"1234567890123456789", false, 0, 0},
    };
    for (const Case& c : cases) {
        Decimal d;
        ASSERT_EQ(parse_decimal(c.text, d), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(d.units, c.units) << c.text;
        EXPECT_EQ(d.scale, c.scale) << c.text;
        // Printing gives back the digits of the file.
        if (c.text[0] != '+' && c.text[0] != '.' && std::string(c.text).back() != '.') {
            EXPECT_EQ(to_string(d), c.text);
        }
    }
}

TEST(Decimal, ComparesAndSubtractsAcrossScales) {
    const auto d = [](const char* text) {
        Decimal v;
        EXPECT_TRUE(parse_decimal(text, v)) << text;
        return v;
    };
    EXPECT_EQ(compare(d("2.5"), d("2.50")), 0);
    EXPECT_LT(compare(d("-0.001"), d("0")), 0);
    EXPECT_GT(compare(d("4.2038"), d("4.2")), 0);
    // Alignment beyond 64 bits still orders by sign and size.
    EXPECT_GT(compare(d("999999999999999999"), d(".000000000000000001")), 0);
    EXPECT_LT(compare(d("-999999999999999999"), d(".000000000000000001")), 0);
    Decimal change;
    ASSERT_TRUE(subtract(d("1413.20"), d("1256.6"), change));
    EXPECT_EQ(to_string(change), "156.60");
    ASSERT_TRUE(subtract(d("74.99"), d("1047.77"), change));
    EXPECT_EQ(to_string(change), "-972.78");
    EXPECT_FALSE(subtract(d("999999999999999999"), d("0.1"), change));
}

TEST(TimeSeries, KeepsEverySpikeAndStaysWithinItsCapacity) {
    TimeSeries series;
    const std::int64_t seconds = 3'000'000;
    for (std::int64_t t = 0; t < seconds; t += 7) {
        series.add(t, voltage_channel, t == 1'234'569 ? 9.5 : 3.0 + static_cast<double>(t % 100) / 1000);
    }
    ASSERT_LE(series.size(), TimeSeries::capacity);
    EXPECT_GT(series.size(), TimeSeries::capacity / 2);
    EXPECT_GE(series.width() * static_cast<std::int64_t>(series.size()), seconds - 7);
    double top = 0;
    double bottom = 100;
    std::size_t spikes = 0;
    for (std::size_t i = 0; i < series.size(); ++i) {
        ASSERT_TRUE(series[i].present[voltage_channel]) << i;
        if (series[i].max[voltage_channel] == 9.5) ++spikes;
        top = std::max(top, series[i].max[voltage_channel]);
        bottom = std::min(bottom, series[i].min[voltage_channel]);
    }
    EXPECT_EQ(spikes, 1u);
    EXPECT_EQ(bottom, 3.0);
    EXPECT_EQ(series[1'234'569 / static_cast<std::size_t>(series.width())].max[voltage_channel], 9.5);
}

std::string segment_letters(const OverviewCollector& data) {
    std::string letters;
    for (const SegmentSummary& s : data.segments()) letters += s.type;
    return letters;
}

OverviewCollector collect(const ScratchDirectory& scratch, const std::string& text, OverviewResult& result) {
    const std::string path = scratch / "cell.csv";
    write_file(path, text);
    OverviewCollector data;
    EXPECT_EQ(gather_overview(nullptr, path.c_str(), output_layout(path.c_str()), data, result, quiet_context()), 0);
    return data;
}

// Segments begin where the check records a letter; they end where the
// split cuts (types 2/other changes, type 1, 4 then 3) or at the next
// letter; lines of no segment in between.
TEST(SegmentTable, FollowsTheLetterRuleAndTheSplitsCuts) {
    struct Case {
        std::vector<std::int64_t> types;
        const char* letters;
        // first and last data line (1-based among data lines) of each segment
        std::vector<std::pair<int, int>> extents;
    };
    const Case cases[] = {
        {{2, 2, 2, 4, 4, 5, 5, 4, 4, 3, 3, 4, 4, 3, 3, 4, 2, 2, 1, 1},
         "CRDDC",
         {{1, 3}, {6, 9}, {10, 13}, {14, 16}, {17, 18}}},
        // One R only for 4, 5, 4, 5: the latch holds.
        {{4, 5, 4, 5}, "R", {{2, 4}}},
        {{4, 5, 1, 4, 5}, "RR", {{2, 2}, {5, 5}}},
        // 2 then 3 records no letter: the split's D segment is none here.
        {{2, 2, 3, 3, 4, 3}, "CD", {{1, 2}, {6, 6}}},
        // A type-0 line is passed over by the letter rule but is a row.
        {{3, 0, 3, 4, 3}, "DD", {{1, 4}, {5, 5}}},
    };
    for (const Case& c : cases) {
        ScratchDirectory scratch;
        MeasurementFile file;
        file.types(c.types);
        OverviewResult result;
        const OverviewCollector data = collect(scratch, file.text(), result);
        ASSERT_EQ(segment_letters(data), c.letters);
        ASSERT_EQ(data.letters(), c.letters);
        for (std::size_t i = 0; i < c.extents.size(); ++i) {
            const SegmentSummary& s = data.segments()[i];
            // The header is line 1.
            EXPECT_EQ(s.first_line, c.extents[i].first + 1) << c.letters << " " << i;
            EXPECT_EQ(s.last_line, c.extents[i].second + 1) << c.letters << " " << i;
            EXPECT_EQ(s.rows, c.extents[i].second - c.extents[i].first + 1) << c.letters << " " << i;
            EXPECT_EQ(s.index, static_cast<std::int64_t>(i) + 1);
            EXPECT_EQ(s.number, 0) << "no standard sequence, no numbers";
        }
    }
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    const std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// On a generated experiment, the numbered segments are the segment files
// of a split at the check's position: the same rows, first and last, and
// the same values.
TEST(SegmentTable, NumberedSegmentsAreTheSegmentFilesOfTheSplit) {
    ScratchDirectory scratch;
    generator::Options options;
    options.seed = 5;
    options.lines = 30000;
    options.extra_segments = 3;
    generator::Generator generate(options);
    std::string text;
    while (generate.next(text)) {
    }
    const generator::Summary& summary = generate.summary();
    OverviewResult result;
    const OverviewCollector data = collect(scratch, text, result);
    ASSERT_EQ(result.check_result, 0);
    ASSERT_EQ(result.sequence_position, summary.sequence_position);
    ASSERT_EQ(static_cast<int>(data.segments().size()), summary.segments);
    ASSERT_EQ(data.letters().substr(static_cast<std::size_t>(result.sequence_position) - 1, 26),
              "CRDDDDDDDDDDCRRRDDDDDDDDDD");

    const std::string path = scratch / "cell.csv";
    ASSERT_EQ(extract_segments(nullptr, path.c_str(), result.sequence_position, 'l', quiet_context()), 0);
    int numbered = 0;
    for (const SegmentSummary& s : data.segments()) {
        const std::int64_t expected = s.index - result.sequence_position + 1;
        EXPECT_EQ(s.number, expected >= 1 && expected <= 27 ? expected : 0);
        if (s.number == 0) continue;
        ++numbered;
        char name[64];
        std::snprintf(name, sizeof name, "cell_segment_%03d.csv", s.number);
        const auto rows = file_lines(scratch.path() / "Data_exported" / "cell_data_exported" / name);
        ASSERT_EQ(static_cast<std::int64_t>(rows.size()) - 1, s.rows) << s.number;
        const std::string first = rows[1];
        const std::string last = rows.back();
        EXPECT_EQ(first.substr(0, 8), clock_text(s.start_time)) << s.number;
        EXPECT_EQ(last.substr(0, 8), clock_text(s.end_time)) << s.number;
        EXPECT_EQ(first.substr(9, first.find(',', 9) - 9), std::to_string(s.start_stamp)) << s.number;
        // Charge is the sixth column of a row.
        const auto column = [](const std::string& row, int k) {
            std::size_t begin = 0;
            for (int i = 1; i < k; ++i) begin = row.find(',', begin) + 1;
            return row.substr(begin, row.find(',', begin) - begin);
        };
        EXPECT_EQ(column(first, 6), to_string(s.charge_start)) << s.number;
        EXPECT_EQ(column(last, 6), to_string(s.charge_end)) << s.number;
        Decimal low = s.voltage.min;
        Decimal high = s.voltage.max;
        for (std::size_t r = 1; r < rows.size(); ++r) {
            Decimal v;
            ASSERT_TRUE(parse_decimal(column(rows[r], 4), v));
            EXPECT_GE(compare(v, low), 0);
            EXPECT_LE(compare(v, high), 0);
        }
        EXPECT_EQ(s.duration(), static_cast<std::int64_t>(clock_step(s.start_time, s.end_time)));
    }
    EXPECT_EQ(numbered, 27);
}

TEST(SegmentTable, DurationCountsAcrossMidnight) {
    ScratchDirectory scratch;
    MeasurementFile file;
    file.line(file.data(2).time("23:59:58").stamp(1000));
    file.line(file.data(2).time("23:59:59").stamp(2000));
    file.line(file.data(2).time("00:00:00").stamp(3000));
    file.line(file.data(2).time("00:00:01").stamp(4000));
    OverviewResult result;
    const OverviewCollector data = collect(scratch, file.text(), result);
    ASSERT_EQ(data.segments().size(), 1u);
    EXPECT_EQ(data.segments()[0].duration(), 3);
    EXPECT_EQ(data.segments()[0].start_time, 86398u);
    EXPECT_EQ(data.segments()[0].end_time, 1u);
    EXPECT_EQ(data.elapsed(), 3);
}

TEST(OverviewFindings, KeepsTheFindingsWithTheirPlaceAndCountsThemAll) {
    ScratchDirectory scratch;
    MeasurementFile file;
    file.line(file.data(2).time("10:00:00"));
    file.line(file.data(2).time("10:00:10").stamp(20000));
    file.raw("1,2\r\n");
    OverviewResult result;
    const OverviewCollector data = collect(scratch, file.text(), result);
    ASSERT_EQ(result.check_result, 3);
    ASSERT_EQ(data.finding_count(), 3);
    ASSERT_EQ(data.findings().size(), 3u);
    EXPECT_EQ(data.findings()[0].kind, CheckMessage::data_missing);
    EXPECT_EQ(data.findings()[0].line, 3);
    EXPECT_EQ(data.findings()[0].elapsed, 10);
    EXPECT_EQ(data.findings()[0].details.rfind("gap of 10 s", 0), 0u) << data.findings()[0].details;
    EXPECT_EQ(data.findings()[1].kind, CheckMessage::wrong_field_count);
    EXPECT_EQ(data.findings()[2].kind, CheckMessage::no_standard_sequence);
    EXPECT_EQ(data.findings()[2].elapsed, -1);
    EXPECT_EQ(data.findings_of(CheckMessage::data_missing), 1);
}

}  // namespace
}  // namespace cellpost::testing
