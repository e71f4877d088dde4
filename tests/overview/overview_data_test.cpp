// The overview's data: exact decimal values, the time buckets, the segment
// table against the check and the split, and the findings kept for the page.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_file.hpp"
#include "check/check_fixture.hpp"
#include "common/reference_conversions.hpp"
#include "common/test_support.hpp"
#include "export/extract_segments.hpp"
#include "generator.hpp"
#include "measurement/decimal.hpp"
#include "overview/overview_data.hpp"
#include "overview/overview_file.hpp"
#include "overview/segment_table.hpp"
#include "overview/text_range.hpp"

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

// A plain reading of the accepted form, one byte at a time.
bool reference_decimal(std::string_view text, Decimal& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    int scale = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            if (point) ++scale;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digits.empty() || digits.size() > 18) return false;
    out.units = std::stoll(digits) * (negative ? -1 : 1);
    out.scale = scale;
    return true;
}

// Every text of up to five bytes over an alphabet of digits, signs, points
// and bytes next to them, then random longer ones, each with other bytes
// after it in memory: the reading agrees with the plain one and looks at
// no byte beyond the text.
TEST(Decimal, ReadsEveryTextAsThePlainReadingDoes) {
    const std::string alphabet("0579.-+/: \0y\xB9", 13);
    std::vector<std::string> texts = {"123456789012345678", "-123456789012345678", "1234567890123456789",
                                      "12345678.9", "-1234567.8", "+.12345678", "99999999", "-9999999",
                                      "0.0000000", ".", "-.", "+."};
    std::vector<std::size_t> index;
    for (std::size_t length = 0; length <= 5; ++length) {
        index.assign(length, 0);
        for (;;) {
            std::string text;
            for (const std::size_t k : index) text += alphabet[k];
            texts.push_back(text);
            std::size_t k = 0;
            while (k < length && ++index[k] == alphabet.size()) index[k++] = 0;
            if (k == length) break;
        }
    }
    std::mt19937 random(16);
    const std::string likely("0123456789.-");
    for (int i = 0; i < 200000; ++i) {
        std::string text(6 + random() % 14, '0');
        for (char& c : text) c = random() % 8 == 0 ? alphabet[random() % alphabet.size()] : likely[random() % 10];
        if (random() % 2 == 0) text[random() % text.size()] = '.';
        if (random() % 4 == 0) text[0] = '-';
        texts.push_back(text);
    }
    std::string buffer;
    for (const std::string& text : texts) {
        buffer = text + "9.9.9,";
        Decimal got{7, 7};
        Decimal want{7, 7};
        const bool valid = reference_decimal(text, want);
        ASSERT_EQ(parse_decimal(std::string_view(buffer.data(), text.size()), got), valid) << text;
        if (!valid) continue;
        ASSERT_EQ(got.units, want.units) << text;
        ASSERT_EQ(got.scale, want.scale) << text;
    }
}

// A number text of `before` digits, a point and `after` digits (no point
// when there are none), under a minus sign one time in three; the digits
// are 0 to 2, so that the texts of one layout lie close together.
std::string random_number(std::mt19937& random, int before, int after) {
    std::string text = random() % 3 == 0 ? "-" : "";
    for (int k = 0; k < before; ++k) text += static_cast<char>('0' + random() % 3);
    if (after > 0) text += '.';
    for (int k = 0; k < after; ++k) text += static_cast<char>('0' + random() % 3);
    return text;
}

// Runs of texts, mostly of one layout with both signs and now and then of
// another or no number at all: the range kept from the texts is the one
// ValueRange keeps from the values (the first of equal values included),
// and for drawing, its ends convert to the least and greatest double.
TEST(TextRange, KeepsTheRangeOfTheValuesAndOfTheirDoubles) {
    const std::vector<std::string> others = {"2.5", "2.50", "12.000", "10.000", "9.999", "x", "", "3.63041234567",
                                             "+1.000", "24.", ".5", "-.5", "7", "-7", "-0.000", "0.000", "1.2.3",
                                             "-12345678.901", "0.0001", "-0.001"};
    std::mt19937 random(18);
    for (int run = 0; run < 3000; ++run) {
        const int whole = 1 + static_cast<int>(random() % 3);
        const int fraction = static_cast<int>(random() % 4);
        const int odd_percent = run % 3 == 0 ? 0 : static_cast<int>(random() % 20);
        TextRange<false> exact;
        TextRange<true> drawn;
        ValueRange want;
        double low = 0;
        double high = 0;
        const int count = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            // A number of the run's layout, or of another, or another text.
            const auto number = [&random](int before, int after) { return random_number(random, before, after); };
            std::string text;
            if (static_cast<int>(random() % 100) >= odd_percent) {
                text = number(whole, fraction);
            } else if (random() % 2 == 0) {
                text = number(static_cast<int>(random() % 4), static_cast<int>(random() % 4));
            } else {
                text = others[random() % others.size()];
            }
            exact.add_text(text);
            drawn.add_text(text);
            Decimal v;
            if (!reference_decimal(text, v)) continue;
            low = want.present ? std::min(low, to_double(v)) : to_double(v);
            high = want.present ? std::max(high, to_double(v)) : to_double(v);
            want.add(v);
        }
        const ValueRange got = exact.range();
        ASSERT_EQ(got.present, want.present) << run;
        if (!want.present) continue;
        ASSERT_EQ(to_string(got.min), to_string(want.min)) << run;
        ASSERT_EQ(to_string(got.max), to_string(want.max)) << run;
        const ValueRange ends = drawn.range();
        ASSERT_EQ(to_double(ends.min), low) << run;
        ASSERT_EQ(to_double(ends.max), high) << run;
    }
}

// A field read as the eight bytes from its start, with whatever follows it
// in the line, is held exactly when its own bytes are: layouts of up to
// eight bytes, texts under a minus sign of up to nine.
TEST(TextRange, TellsAHeldFieldWhateverFollowsIt) {
    std::mt19937 random(27);
    const auto number = [&random](int before, int after) { return random_number(random, before, after); };
    const std::string after_bytes = ",.-0123456789x";
    for (int run = 0; run < 2000; ++run) {
        const int whole = 1 + static_cast<int>(random() % 5);
        const int fraction = static_cast<int>(random() % 4);
        TextRange<true> range;
        for (int i = 0; i < 8; ++i) range.add_text(number(whole, fraction));
        for (int probe = 0; probe < 20; ++probe) {
            const int other_whole = static_cast<int>(random() % 6);
            const int other_fraction = static_cast<int>(random() % 4);
            const std::string text =
                probe % 4 == 0 ? number(other_whole, other_fraction) : number(whole, fraction);
            std::string bytes = text;
            while (bytes.size() < 8) bytes += after_bytes[random() % after_bytes.size()];
            std::uint64_t word;
            std::memcpy(&word, bytes.data(), sizeof word);
            const auto n = static_cast<unsigned>(text.size());
            const bool want = n >= 1 && n <= 8 && range.holds(detail::short_text_word(text.data(), n), n);
            ASSERT_EQ(range.holds_field(word, n), want) << run << " '" << text << "' in '" << bytes << "'";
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

// The letters follow the check's letter rule; the segments follow the
// split: each begins where the split counts one (a change into 2, 3 or 5)
// and ends where the split cuts (types 2/other changes, type 1, 4 then 3)
// or, outside the export window (here: no standard sequence), where the next
// one begins; lines of no segment in between.
TEST(SegmentTable, FollowsTheLetterRuleAndTheSplitsCuts) {
    struct Case {
        std::vector<std::int64_t> types;
        const char* letters;
        const char* segments;
        // first and last data line (1-based among data lines) of each segment
        std::vector<std::pair<int, int>> extents;
    };
    const Case cases[] = {
        {{2, 2, 2, 4, 4, 5, 5, 4, 4, 3, 3, 4, 4, 3, 3, 4, 2, 2, 1, 1},
         "CRDDC",
         "CRDDC",
         {{1, 3}, {6, 9}, {10, 13}, {14, 16}, {17, 18}}},
        // One R only for 4, 5, 4, 5: the latch holds. Outside the window the
        // split counts a segment at each change into 5.
        {{4, 5, 4, 5}, "R", "RR", {{2, 3}, {4, 4}}},
        {{4, 5, 1, 4, 5}, "RR", "RR", {{2, 2}, {5, 5}}},
        // 2 then 3 records no letter, but the split cuts there and starts a
        // D segment.
        {{2, 2, 3, 3, 4, 3}, "CD", "CDD", {{1, 2}, {3, 5}, {6, 6}}},
        // A type-0 line is passed over by the letter rule but is a row; the
        // change from 0 back to 3 is one into 3.
        {{3, 0, 3, 4, 3}, "DD", "DDD", {{1, 2}, {3, 4}, {5, 5}}},
    };
    for (const Case& c : cases) {
        ScratchDirectory scratch;
        MeasurementFile file;
        file.types(c.types);
        OverviewResult result;
        const OverviewCollector data = collect(scratch, file.text(), result);
        ASSERT_EQ(segment_letters(data), c.segments);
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
    generator::Summary summary;
    const std::string text = generator::generate(options, &summary);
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

// Values that repeat, change sign, change layout or are no numbers, over
// several segments and time buckets: each segment's ranges, charges and
// time stamps, and each bucket's least and greatest double, are those of
// its lines read one by one.
TEST(SegmentTable, RangesAndBucketsAreThoseOfTheirLines) {
    std::mt19937 random(20);
    const auto pick = [&random](const std::vector<std::string>& texts) { return texts[random() % texts.size()]; };
    const std::vector<std::string> voltages = {"3.6304", "3.6310", "3.6299", "4.2000", "3.63", "10.0000", "x", ""};
    const std::vector<std::string> currents = {"0.000", "-0.001", "0.001", "-1.250", "1.250", "-0.000", "12.5"};
    const std::vector<std::string> temperatures = {"24.00", "24.01", "23.99", "9.99", "-5.00", "25"};
    const std::vector<std::string> charges = {"1195.96", "1195.97", "", "n/a", "1196.00", "123456789.01"};
    std::vector<std::int64_t> types;
    for (int round = 0; round < 4; ++round) {
        for (const std::int64_t type : {2, 4, 5, 4, 3, 4, 3, 1, 2}) types.insert(types.end(), 11, type);
    }
    MeasurementFile file;
    std::vector<std::array<std::string, 4>> values;  // voltage, current, temperature, charge per data line
    std::vector<std::int64_t> numbers;
    std::vector<std::int64_t> stamps;
    std::vector<std::int64_t> elapsed;
    for (std::size_t i = 0; i < types.size(); ++i) {
        std::array<std::string, 4> v = values.empty() ? std::array<std::string, 4>{"3.6", "0", "24", "0"} : values.back();
        if (random() % 2 == 0) v[0] = pick(voltages);
        if (random() % 3 == 0) v[1] = pick(currents);
        if (random() % 4 == 0) v[2] = pick(temperatures);
        if (random() % 5 == 0) v[3] = pick(charges);
        // Several lines to a bucket, and segments that begin inside one.
        const std::int64_t seconds = static_cast<std::int64_t>(i / 7);
        char time[16];
        std::snprintf(time, sizeof time, "00:%02d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
        Line line = file.data(types[i]).time(time).set(8, v[0]).set(7, v[1]).set(9, v[2]).set(13, v[3]);
        stamps.push_back(976535906 + static_cast<std::int64_t>(i) * 1000);
        line.stamp(stamps.back());
        numbers.push_back(file.next_line_number());
        file.line(line);
        values.push_back(v);
        elapsed.push_back(seconds);
    }
    ScratchDirectory scratch;
    OverviewResult result;
    const OverviewCollector data = collect(scratch, file.text(), result);
    ASSERT_GE(data.segments().size(), 15u);
    for (const SegmentSummary& s : data.segments()) {
        ValueRange want[3];
        Decimal first_charge;
        Decimal last_charge;
        bool charged = false;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (numbers[i] < s.first_line || numbers[i] > s.last_line) continue;
            for (int c = 0; c < 3; ++c) {
                Decimal v;
                if (reference_decimal(values[i][c], v)) want[c].add(v);
            }
            Decimal charge;
            if (reference_decimal(values[i][3], charge)) {
                if (!charged) first_charge = charge;
                last_charge = charge;
                charged = true;
            }
            if (numbers[i] == s.first_line) {
                EXPECT_EQ(s.start_stamp, stamps[i]);
            }
            if (numbers[i] == s.last_line) {
                EXPECT_EQ(s.end_stamp, stamps[i]);
            }
        }
        const ValueRange* got[3] = {&s.voltage, &s.current, &s.temperature};
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(got[c]->present, want[c].present) << s.first_line;
            if (!want[c].present) continue;
            EXPECT_EQ(to_string(got[c]->min), to_string(want[c].min)) << s.first_line << " channel " << c;
            EXPECT_EQ(to_string(got[c]->max), to_string(want[c].max)) << s.first_line << " channel " << c;
        }
        ASSERT_EQ(s.has_charge, charged) << s.first_line;
        if (!charged) continue;
        EXPECT_EQ(to_string(s.charge_start), to_string(first_charge)) << s.first_line;
        EXPECT_EQ(to_string(s.charge_end), to_string(last_charge)) << s.first_line;
    }
    // The buckets, channel by channel as the values above.
    const TimeSeries& series = data.series();
    for (std::size_t b = 0; b < series.size(); ++b) {
        for (std::size_t c = 0; c < 3; ++c) {
            bool present = false;
            double low = 0;
            double high = 0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                Decimal v;
                if (static_cast<std::size_t>(elapsed[i] / series.width()) != b || !reference_decimal(values[i][c], v)) {
                    continue;
                }
                low = present ? std::min(low, to_double(v)) : to_double(v);
                high = present ? std::max(high, to_double(v)) : to_double(v);
                present = true;
            }
            ASSERT_EQ(series[b].present[c], present) << b;
            if (!present) continue;
            EXPECT_EQ(series[b].min[c], low) << b << " channel " << c;
            EXPECT_EQ(series[b].max[c], high) << b << " channel " << c;
        }
    }
}

// Times that repeat, step by a second within ten seconds and across them,
// pass midnight or are not of the form hh:mm:ss: each line's place in time
// is that of the conversion. Each time is on a type-1 line and a type-2
// line after it, which opens a segment of its own.
TEST(SegmentTable, TimesCountAsTheirConversionReadsThem) {
    const std::vector<std::string> times = {
        "12:00:00", "12:00:01", "12:00:08", "12:00:09", "12:00:10", "12:00:1:", "12:00:11", "12:00:12",
        "1:00:13x", "12:00:13", "12:00:14", "12:00:1",  "12:00:19", "12:00:1:", "23:59:58", "23:59:59", "00:00:00",
        "00:00:01", "00:00:01.5", "00:00:02", "0a:cd:ef", "00:00:03", "00:00:04 ", "00:00:05", "99:99:99",
    };
    MeasurementFile file;
    std::vector<std::int64_t> want;
    std::int64_t elapsed = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (i > 0) elapsed += clock_step(reference_time_of_day(times[i - 1]), reference_time_of_day(times[i]));
        want.push_back(elapsed);
        file.line(file.data(1).time(times[i]));
        file.line(file.data(2).time(times[i]));
    }
    ScratchDirectory scratch;
    OverviewResult result;
    const OverviewCollector data = collect(scratch, file.text(), result);
    ASSERT_EQ(data.segments().size(), times.size()) << data.letters() << " " << data.data_lines();
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(data.segments()[i].start_elapsed, want[i]) << times[i];
        EXPECT_EQ(data.segments()[i].start_time, reference_time_of_day(times[i])) << times[i];
    }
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

// What the overview gathers of `text` as the check hands it over (the
// time of day and the command type it read of a line that repeats a
// command, and each finding before its line), against what it gathers
// reading every line itself and getting the findings after their lines.
// The segments of `got` are those of `want`, field by field.
void expect_same_segments(const OverviewCollector& got, const OverviewCollector& want, const char* what) {
    ASSERT_EQ(got.segments().size(), want.segments().size()) << what;
    for (std::size_t i = 0; i < want.segments().size(); ++i) {
        const SegmentSummary& a = got.segments()[i];
        const SegmentSummary& b = want.segments()[i];
        EXPECT_EQ(a.type, b.type) << what << " " << i;
        EXPECT_EQ(a.first_line, b.first_line) << what << " " << i;
        EXPECT_EQ(a.last_line, b.last_line) << what << " " << i;
        EXPECT_EQ(a.start_time, b.start_time) << what << " " << i;
        EXPECT_EQ(a.end_time, b.end_time) << what << " " << i;
        EXPECT_EQ(a.start_elapsed, b.start_elapsed) << what << " " << i;
        EXPECT_EQ(a.end_elapsed, b.end_elapsed) << what << " " << i;
        EXPECT_EQ(a.start_stamp, b.start_stamp) << what << " " << i;
        EXPECT_EQ(a.end_stamp, b.end_stamp) << what << " " << i;
        EXPECT_EQ(a.rows, b.rows) << what << " " << i;
        EXPECT_EQ(a.has_charge, b.has_charge) << what << " " << i;
        EXPECT_EQ(to_string(a.charge_start), to_string(b.charge_start)) << what << " " << i;
        EXPECT_EQ(to_string(a.charge_end), to_string(b.charge_end)) << what << " " << i;
        const ValueRange* ranges_a[] = {&a.voltage, &a.current, &a.temperature};
        const ValueRange* ranges_b[] = {&b.voltage, &b.current, &b.temperature};
        for (int c = 0; c < channel_count; ++c) {
            ASSERT_EQ(ranges_a[c]->present, ranges_b[c]->present) << what << " " << i << " channel " << c;
            if (!ranges_b[c]->present) continue;
            EXPECT_EQ(to_string(ranges_a[c]->min), to_string(ranges_b[c]->min)) << what << " " << i << " channel " << c;
            EXPECT_EQ(to_string(ranges_a[c]->max), to_string(ranges_b[c]->max)) << what << " " << i << " channel " << c;
        }
    }
}

void expect_same_as_reading_every_line(const std::string& text) {
    ScratchDirectory scratch;
    OverviewResult result;
    const OverviewCollector handed = collect(scratch, text, result);
    ASSERT_GE(result.check_result, 0);

    OverviewCollector own;
    // Every line as read, before the check's work, and every finding.
    struct EveryLine final : CheckObserver {
        explicit EveryLine(OverviewCollector& collector) : to(collector) {}
        Lines hears() const override { return Lines::read; }
        void line(std::string_view line, const DataLine* data, std::int64_t number) override {
            to.on_line(line, number, data);
        }
        void finding(const Finding& finding) override { to.on_finding(finding); }
        OverviewCollector& to;
    } every_line(own);
    const std::string path = scratch / "cell.csv";
    const CheckResult check =
        run_check_file(nullptr, path.c_str(), output_layout(path.c_str()), quiet_context(), &every_line);
    own.finish(check.sequence_position);

    EXPECT_EQ(handed.lines(), own.lines());
    EXPECT_EQ(handed.data_lines(), own.data_lines());
    EXPECT_EQ(handed.elapsed(), own.elapsed());
    EXPECT_EQ(handed.letters(), own.letters());
    expect_same_segments(handed, own, "handed over");
    // The table alone, from its own pass, has the segments of the overview.
    OverviewCollector table(OverviewCollector::Gather::table);
    ASSERT_TRUE(gather_segments(path.c_str(), table, quiet_context()));
    table.finish(check.sequence_position);
    EXPECT_EQ(table.letters(), own.letters());
    expect_same_segments(table, own, "table");
    ASSERT_EQ(handed.finding_count(), own.finding_count());
    ASSERT_EQ(handed.findings().size(), own.findings().size());
    for (std::size_t i = 0; i < own.findings().size(); ++i) {
        EXPECT_EQ(handed.findings()[i].kind, own.findings()[i].kind) << i;
        EXPECT_EQ(handed.findings()[i].line, own.findings()[i].line) << i;
        EXPECT_EQ(handed.findings()[i].elapsed, own.findings()[i].elapsed) << i;
        EXPECT_EQ(handed.findings()[i].details, own.findings()[i].details) << i;
    }
    const TimeSeries& a = handed.series();
    const TimeSeries& b = own.series();
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.width(), b.width());
    for (std::size_t i = 0; i < b.size(); ++i) {
        for (int k = 0; k < marked_kind_count; ++k) {
            EXPECT_EQ(a[i].findings[k], b[i].findings[k]) << i << " " << k;
            EXPECT_EQ(a[i].first_finding_line[k], b[i].first_finding_line[k]) << i << " " << k;
        }
        for (int c = 0; c < channel_count; ++c) {
            EXPECT_EQ(a[i].present[c], b[i].present[c]) << i;
            if (b[i].present[c]) {
                EXPECT_EQ(a[i].min[c], b[i].min[c]) << i;
                EXPECT_EQ(a[i].max[c], b[i].max[c]) << i;
            }
        }
    }
}

// The overview takes the time of day and the command type that the check
// read of a line repeating a command, and gets each finding before its
// line. A file of repeats and changes of the command text, odd times and
// several findings on one line.
TEST(OverviewCollector, WhatTheCheckHandsOverReadsAsTheLinesThemselves) {
    struct Step {
        const char* time;
        const char* type;            // field 16 as written
        const char* parameter = "1"; // field 18
        std::int64_t stamp_step = 1000;
    };
    // Repeats and changes of the command text, times that repeat, step by
    // a second across ten, pass midnight or are no clock texts, a gap on a
    // line that also changes a parameter (two findings on one line), and
    // type-0 lines, the first among them.
    const Step steps[] = {
        {"09:59:58", "0"},        {"09:59:59", "2"},        {"09:59:59", "2"},     {"10:00:00", "2"},
        {"10:00:09", "2", "1", 9000}, {"10:00:10", "2"},    {"10:00:11", "02"},    {"10:00:12", "2"},
        {"10:00:12", " 2"},       {"1:00:13x", "2"},        {"10:00:14", "2"},     {"10:00:19", "2", "7", 5000},
        {"10:00:20", "4"},        {"10:00:21", "4"},        {"10:00:22", "0"},     {"10:00:23", "4"},
        {"10:00:24", "5"},        {"10:00:25", "5"},        {"0a:cd:ef", "5"},     {"10:00:26", "5"},
        {"23:59:59", "3"},        {"00:00:00", "3"},        {"00:00:01", "3"},     {"00:00:01", "3"},
        {"00:00:09", "3"},        {"00:00:10", "3"},        {"12:00:1:", "3"},     {"00:00:12", "1"},
        {"00:00:13", "1"},        {"00:00:14", "2"},        {"00:00:15", "2"},     {"00:00:16", "2"},
    };
    MeasurementFile file;
    std::int64_t stamp = 5000;
    std::int64_t command = 0;  // one command number for each run of a type
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        stamp += step.stamp_step;
        if (i == 0 || std::atoi(step.type) != std::atoi(steps[i - 1].type)) ++command;
        Line line = file.data(2).time(step.time).stamp(stamp).number(command).set(16, step.type);
        line.set(18, step.parameter);
        line.set(8, i % 3 == 0 ? "3.61" : "3.6" + std::to_string(i % 10)).set(13, std::to_string(100 + i / 4));
        file.line(line);
        if (i == 6) file.raw("10:00:11,1,2\r\n");
        if (i == 20) file.line(file.data(3).time("23:59:59").stamp(stamp).set(25, "0,extra"));
    }
    expect_same_as_reading_every_line(file.text());
}

// Most lines repeat the command of the line before and change nothing but
// the counts and the open segment's end, and are taken the short way: long
// runs of such lines, with values that change sign, layout and size, are
// no numbers or set new extremes, charges and time stamps of every length,
// and buckets that begin before a segment does.
TEST(OverviewCollector, LinesTakenTheShortWayReadAsTheOthers) {
    std::mt19937 random(31);
    // Per channel: the usual texts, and those that are rare.
    const std::vector<std::string> usual[4] = {
        {"3.6304", "3.6310", "3.6299", "3.6302"},
        {"0.000", "-0.001", "0.001", "-0.002"},
        {"24.00", "24.01", "23.99"},
        {"1195.96", "1195.97", "1196.00"},
    };
    const std::vector<std::string> rare[4] = {
        {"4.2000", "3.63", "-3.6304", "x", ""},
        {"-1.250", "1.250", "-0.000", "12.5", "-0.0012345678901"},
        {"-5.00", "25", "24.", ".5"},
        {"", "n/a", "123456789.01", "7"},
    };
    const unsigned every[4] = {3, 2, 8, 16};
    const auto next = [&](int c, std::string& value) {
        if (random() % 300 == 0) {
            value = rare[c][random() % rare[c].size()];
        } else if (random() % every[c] == 0) {
            value = usual[c][random() % usual[c].size()];
        }
    };
    MeasurementFile file;
    std::array<std::string, 4> v = {"3.6304", "0.000", "24.00", "1195.96"};
    std::int64_t seconds = 0;
    std::int64_t stamp = 976535906;
    for (const std::int64_t type : {6, 2, 4, 5, 4, 3, 4, 3, 1, 2, 4, 3}) {
        const std::int64_t command = file.next_line_number();
        const int lines = 1500 + static_cast<int>(random() % 1500);
        for (int i = 0; i < lines; ++i) {
            // The last lines of a segment: one with a time stamp of more
            // than sixteen bytes, then two that change only the charge.
            const bool last_lines = i >= lines - 3;
            if (!last_lines) {
                for (int c = 0; c < 4; ++c) next(c, v[static_cast<std::size_t>(c)]);
            } else if (i == lines - 2) {
                v[3] = v[3] == usual[3][0] ? usual[3][1] : usual[3][0];
            }
            // Mostly one second on, sometimes the same second or a gap.
            const auto step = last_lines ? 2 : random() % 50;
            seconds += step == 0 ? 0 : step == 1 ? 7 : 1;
            stamp += step == 1 ? 7000 : 1000;
            char time[16];
            std::snprintf(time, sizeof time, "%02d:%02d:%02d", static_cast<int>(seconds / 3600 % 24),
                          static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
            Line line = file.data(type).number(command).time(time);
            const bool long_stamp = i == lines - 3 || random() % 64 == 0;
            line.set(2, long_stamp ? "00000000000" + std::to_string(stamp) : std::to_string(stamp));
            file.line(line.set(8, v[0]).set(7, v[1]).set(9, v[2]).set(13, v[3]));
        }
    }
    expect_same_as_reading_every_line(file.text());
    // A generated file: each value keeps one layout and drifts to new
    // extremes on lines that repeat the command.
    generator::Options options;
    options.seed = 5;
    options.lines = 20000;
    options.faults = true;
    expect_same_as_reading_every_line(generator::generate(options, nullptr));
}

// A value that the bucket's range holds is looked for where its layout
// ends. Texts shorter or longer than the layout, whose neighbours put a
// comma or a held text where the layout's would be, are read as the
// fields they are: new extremes and charges are not passed over.
TEST(OverviewCollector, ValuesOfAnotherSizeAreNotTakenForTheLayout) {
    struct Odd {
        const char* current;  // field 7
        const char* voltage;  // field 8
        const char* temperature;
        const char* charge;
    };
    const Odd odd[] = {
        // The current's layout ends at comma 8, and the temperature looks
        // like a voltage and ends at comma 9.
        {"0.1", "2", "3.6305", "1195.96"},
        {"-0.1", "2", "3.6305", "1195.96"},
        // The current's layout ends at comma 8; the temperature is read
        // where the voltage should be.
        {"0.1", "2", "24.00", "1195.96"},
        // Longer than the layout, beginning with a held text.
        {"0.000", "3.63109", "24.00", "1195.96"},
        {"0.0001", "3.6304", "24.00", "1195.96"},
        {"0.000", "3.6304", "24.009", "1195.96"},
        {"0.000", "3.6304", "24.00", "1195.961"},
        // Shorter, and so followed by the next field where the layout ends.
        {"0.000", "3.6", "24.00", "1195.96"},
        {"0.000", "3.6304", "24.00", "1195.9"},
    };
    const char* const currents[] = {"0.000", "0.999", "-0.001", "-0.002"};
    const char* const voltages[] = {"3.6304", "3.6310"};
    const char* const temperatures[] = {"23.99", "24.01"};
    MeasurementFile file;
    std::int64_t stamp = 1000000;
    int second = 0;
    const auto add = [&](const char* current, const char* voltage, const char* temperature, const char* charge) {
        char time[16];
        std::snprintf(time, sizeof time, "10:%02d:%02d", second / 60 % 60, second % 60);
        stamp += 100;
        Line line = file.data(2).number(1).time(time).stamp(stamp);
        file.line(line.set(7, current).set(8, voltage).set(9, temperature).set(13, charge));
    };
    // Ten lines a second, so that a bucket holds many: the odd line comes
    // when its bucket's ranges are those of the usual texts.
    for (const Odd& o : odd) {
        for (int i = 0; i < 30; ++i) {
            add(currents[i % 4], voltages[i % 2], temperatures[i % 2], "1195.96");
            if (i == 25) add(o.current, o.voltage, o.temperature, o.charge);
            if (i % 10 == 9) ++second;
        }
    }
    expect_same_as_reading_every_line(file.text());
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
