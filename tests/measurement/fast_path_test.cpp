// The vectorised split and the hand-written conversions against a plain
// reference: a byte-by-byte field walk and the C library's own strtoll and
// sscanf. They run over generated measurement files and over random lines
// built to hit the corners (field lengths around the vector widths, white
// space, signs, overflowing numbers, malformed times of day).
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/reference_conversions.hpp"
#include "generator.hpp"
#include "measurement/data_line.hpp"
#include "measurement/line_format.hpp"
#include "measurement/line_scan.hpp"

namespace cellpost {
namespace {

struct Reference {
    int count = 0;
    std::vector<std::size_t> commas;
};

Reference reference_split(std::string_view line) {
    Reference r;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ',') r.commas.push_back(i);
    }
    r.count = static_cast<int>(r.commas.size()) + 1;
    return r;
}

// The scan kernels this processor runs (the portable one always); each
// test of the masks and the pick goes through all of them.
std::vector<ScanKernel> kernels() {
    std::size_t count = 0;
    const ScanKernel* const list = scan_kernels(count);
    return std::vector<ScanKernel>(list, list + count);
}

void expect_commas_with_kernel(const LineCommas& commas, std::string_view line, const Reference& ref);

// The comma masks of a line against the reference: the count, and the
// commas picked out by their numbers, which succeeds only when the last
// number asked for is the line's last comma; with every kernel.
void expect_commas(std::string_view line, const Reference& ref) {
    for (const ScanKernel& kernel : kernels()) {
        SCOPED_TRACE(kernel.name);
        LineCommas commas;
        line_commas(line, commas, kernel);
        expect_commas_with_kernel(commas, line, ref);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

void expect_commas_with_kernel(const LineCommas& commas, std::string_view line, const Reference& ref) {
    ASSERT_EQ(static_cast<int>(commas.fields()), ref.count);
    ASSERT_EQ(commas.held(), line.size() <= LineCommas::max_length);
    if (!commas.held()) return;
    const std::size_t n = ref.commas.size();
    std::vector<std::uint8_t> numbers;
    for (std::size_t k = 1; k <= n + 1 && k <= 255; ++k) numbers.push_back(static_cast<std::uint8_t>(k));
    std::vector<std::uint32_t> offsets(numbers.size());
    if (n >= 1 && n <= 255) {
        ASSERT_TRUE(commas.pick(numbers.data(), n, offsets.data()));
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(offsets[k], ref.commas[k]) << "comma " << k + 1;
        const auto last = static_cast<std::uint8_t>(n);
        ASSERT_TRUE(commas.pick(&last, 1, offsets.data()));
        ASSERT_EQ(offsets[0], ref.commas[n - 1]);
    }
    // One comma fewer or more than the line has.
    if (n >= 2) {
        EXPECT_FALSE(commas.pick(numbers.data(), n - 1, offsets.data()));
    }
    if (n + 1 <= 255) {
        EXPECT_FALSE(commas.pick(numbers.data(), n + 1, offsets.data()));
    }
    // The boundaries the check takes, by number and by mask.
    static constexpr std::uint8_t check_commas[] = {1, 2, 14, 15, 16, 20, 23, 24};
    std::uint32_t picked[std::size(check_commas)];
    ASSERT_EQ(commas.pick(check_commas, std::size(check_commas), picked), n == 24);
    for (std::size_t i = 0; n == 24 && i < std::size(check_commas); ++i) {
        ASSERT_EQ(picked[i], ref.commas[check_commas[i] - 1u]);
    }
    std::uint32_t masked[std::size(check_commas)];
    constexpr std::uint64_t check_mask = LineCommas::comma_mask(check_commas, std::size(check_commas));
    ASSERT_EQ(commas.pick_mask(check_mask, 24, masked), n == 24);
    for (std::size_t i = 0; n == 24 && i < std::size(check_commas); ++i) ASSERT_EQ(masked[i], picked[i]);
    // Every comma, and only the last, when the line has fewer than 64.
    if (n >= 1 && n < 64) {
        std::vector<std::uint32_t> all(n);
        const std::uint64_t every = (std::uint64_t{1} << n) - 1;
        ASSERT_TRUE(commas.pick_mask(every, static_cast<std::uint32_t>(n), all.data()));
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(all[k], ref.commas[k]) << "comma " << k + 1;
        ASSERT_TRUE(commas.pick_mask(std::uint64_t{1} << (n - 1), static_cast<std::uint32_t>(n), all.data()));
        ASSERT_EQ(all[0], ref.commas[n - 1]);
        EXPECT_FALSE(commas.pick_mask(every >> 1, static_cast<std::uint32_t>(n - 1), all.data()));
    }
}

using testing::reference_int32;
using testing::reference_int64;
using testing::reference_time_of_day;

// Checks one line, held in a buffer of exactly its size so that a read
// beyond its end is caught by the address sanitizer.
void expect_agrees(std::string_view text) {
    const std::unique_ptr<char[]> owned(new char[text.size() + 1]);
    std::memcpy(owned.get(), text.data(), text.size());
    const std::string_view line(owned.get(), text.size());
    SCOPED_TRACE(std::string(text));

    const Reference ref = reference_split(line);
    FieldSplit split;
    const bool well_formed = split_fields(line, split);
    ASSERT_EQ(static_cast<int>(split.count), ref.count);
    ASSERT_EQ(count_fields(line), ref.count);
    ASSERT_EQ(well_formed, ref.count == field_count);
    for (std::size_t k = 0; k < ref.commas.size() && k < field_count - 1; ++k) {
        ASSERT_EQ(split.comma[k], ref.commas[k]) << "comma " << k + 1;
    }
    expect_commas(line, ref);
    for (std::size_t k = 0; k < ref.commas.size() && k + 1 < 64; ++k) {
        const std::size_t begin = k == 0 ? 0 : ref.commas[k - 1] + 1;
        const std::string_view field = line.substr(begin, ref.commas[k] - begin);
        ASSERT_EQ(parse_int32(field), reference_int32(field)) << "field " << k + 1;
        ASSERT_EQ(parse_int64(field), reference_int64(field)) << "field " << k + 1;
    }
    const std::string_view first = line.substr(0, ref.commas.empty() ? line.size() : ref.commas[0]);
    ASSERT_EQ(parse_time_of_day(first), reference_time_of_day(first));
    if (!well_formed) {
        std::uint32_t seconds = 7;
        EXPECT_EQ(get_time_of_day(line, seconds), -1);
        EXPECT_EQ(get_command_number(line), -1);
        return;
    }
    const auto field = [&](int k) {
        const std::size_t begin = k == 1 ? 0 : ref.commas[static_cast<std::size_t>(k - 2)] + 1;
        const std::size_t end = k == field_count ? line.size() : ref.commas[static_cast<std::size_t>(k - 1)];
        return line.substr(begin, end - begin);
    };
    for (int k = 1; k <= field_count; ++k) ASSERT_EQ(split.field(line, k), field(k)) << "field " << k;

    std::uint32_t seconds = 0;
    std::int32_t stamp = 0;
    ASSERT_EQ(get_time_of_day(line, seconds), 0);
    EXPECT_EQ(seconds, reference_time_of_day(field(1)));
    ASSERT_EQ(get_time_stamp(line, stamp), 0);
    EXPECT_EQ(stamp, reference_int32(field(2)));
    EXPECT_EQ(get_command_number(line), reference_int32(field(15)));
    const std::int32_t type = reference_int32(field(16));
    EXPECT_EQ(get_command_type(line), type >= 1 && type <= 6 ? type : 0);
    EXPECT_EQ(get_parameter_1(line), reference_int32(field(17)));
    EXPECT_EQ(get_parameter_4(line), reference_int32(field(20)));
    EXPECT_EQ(get_error_counter(line),
              static_cast<std::int32_t>(static_cast<std::uint32_t>(reference_int64(field(24)))));
    std::int32_t number = 0;
    std::int32_t full_type = 0;
    std::string parameters;
    ASSERT_EQ(parse_command_fields(line, number, full_type, parameters), 0);
    EXPECT_EQ(full_type, type);
    EXPECT_EQ(parameters, std::string(field(17)) + "," + std::string(field(18)) + "," +
                              std::string(field(19)) + "," + std::string(field(20)) + ",");
}

TEST(FastPath, AgreesWithTheReferenceOnGeneratedFiles) {
    for (const bool faults : {false, true}) {
        generator::Options options;
        options.seed = faults ? 5 : 4;
        options.lines = 3000;
        options.extra_segments = 2;
        options.faults = faults;
        options.sample_interval_ms = faults ? 250 : 1000;
        generator::Generator generator(options);
        std::string line;
        int lines = 0;
        while (generator.next(line)) {
            // Both forms the operations see: with CR LF, and without.
            expect_agrees(line);
            expect_agrees(std::string_view(line).substr(0, line.size() - 2));
            if (::testing::Test::HasFatalFailure()) return;
            line.clear();
            ++lines;
        }
        EXPECT_GT(lines, 3000);
    }
}

// Tokens that probe the conversions: numbers of every length up to beyond
// 64 bits, leading zeros, white space and signs in front, junk behind.
std::string random_token(std::mt19937_64& random) {
    static const char* const prefixes[] = {"", "", "", " ", "\t", "  ", "+", "-", " -", "\v+", "--", "+-"};
    static const char* const suffixes[] = {"", "", "", "x", ".5", " ", "\r\n", ":", "e3", "-1"};
    std::string token = prefixes[random() % std::size(prefixes)];
    switch (random() % 6) {
        case 0:
            break;  // no digits
        case 1:
            token += "00000000000000000000000";
            [[fallthrough]];
        default: {
            const std::size_t digits = random() % 4 == 0 ? random() % 26 : 1 + random() % 10;
            for (std::size_t i = 0; i < digits; ++i) token += static_cast<char>('0' + random() % 10);
        }
    }
    token += suffixes[random() % std::size(suffixes)];
    return token;
}

std::string random_time(std::mt19937_64& random) {
    static const char* const forms[] = {"12:34:56", "23:59:59", "00:00:00", "1:2:3", "12:3", "", "ab:cd:ef",
                                        "99:99:99", "12:34:5x", " 1: 2: 3", "-1:00:00", "12:34:567",
                                        "123:45:00", "12-30", "+1:+2:+3", "12:34:56.789", ":12:34"};
    std::string time = forms[random() % std::size(forms)];
    if (random() % 3 == 0 && !time.empty()) time[random() % time.size()] = "0123456789: +-x"[random() % 15];
    return time;
}

TEST(FastPath, AgreesWithTheReferenceOnRandomLines) {
    std::mt19937_64 random(20240517);
    for (int n = 0; n < 20000; ++n) {
        std::string line;
        if (n % 4 == 0) {
            // Random bytes from a small alphabet: field counts of all kinds.
            static constexpr std::string_view alphabet = "0123456789,,,,, -+:\t\r\nax";
            const std::size_t length = random() % 300;
            for (std::size_t i = 0; i < length; ++i) line += alphabet[random() % alphabet.size()];
        } else {
            // 23 to 27 fields, each a probing token; field 1 a time of day.
            const int fields = 23 + static_cast<int>(random() % 5);
            line = random_time(random);
            for (int k = 2; k <= fields; ++k) {
                line += ',';
                // Long filler fields move the commas across vector widths.
                if (random() % 8 == 0) line.append(random() % 70, 'y');
                line += random_token(random);
            }
            if (random() % 2 == 0) line += "\r\n";
        }
        expect_agrees(line);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(FastPath, LinesAroundTheVectorWidths) {
    // Every length from 0 to 200 with commas at every position pattern the
    // masks can meet: all commas, none, and one comma walking through.
    for (std::size_t length = 0; length <= 200; ++length) {
        expect_agrees(std::string(length, ','));
        expect_agrees(std::string(length, '7'));
        for (std::size_t at = 0; at < length; at += 7) {
            std::string line(length, '1');
            line[at] = ',';
            expect_agrees(line);
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// scan_lines() over whole texts, with every kernel: the lines it hands on
// are those that a search for LF finds, and their comma masks those of the
// line on its own.
void expect_scan_agrees(std::string_view text) {
    const std::unique_ptr<char[]> owned(new char[text.size() + 1]);
    std::memcpy(owned.get(), text.data(), text.size());
    const char* const begin = owned.get();
    for (const ScanKernel& kernel : kernels()) {
        SCOPED_TRACE(kernel.name);
        std::size_t at = 0;
        const ScanEnd end =
            scan_lines(kernel, begin, begin + text.size(), [&](std::string_view line, const LineCommas& commas) {
                const std::size_t lf = text.find('\n', at);
                EXPECT_NE(lf, std::string_view::npos);
                EXPECT_EQ(line.data(), begin + at);
                EXPECT_EQ(line.size(), lf - at + 1);
                expect_commas_with_kernel(commas, line, reference_split(line));
                at = lf + 1;
                return !::testing::Test::HasFailure();
            });
        EXPECT_FALSE(end.stopped);
        EXPECT_EQ(end.rest, begin + at);
        EXPECT_EQ(text.find('\n', at), std::string_view::npos);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(LineScan, FindsTheLinesAndCommasOfWholeTexts) {
    generator::Options options;
    options.seed = 6;
    options.lines = 2000;
    options.faults = true;
    const std::string file = generator::generate(options);
    // Every start within a block, so that lines begin at every bit position,
    // and a tail without LF.
    for (std::size_t skip = 0; skip < 64; ++skip) {
        expect_scan_agrees(std::string_view(file).substr(skip));
        if (::testing::Test::HasFailure()) return;
    }
    expect_scan_agrees(file + "12,3");

    std::mt19937_64 random(7);
    for (int n = 0; n < 3000; ++n) {
        // Lines of every length, up to beyond what the masks hold, with
        // commas and line ends close together or far apart.
        static constexpr std::string_view alphabets[] = {",,,\n7", ",1234567\n", "abcdefgh,", ",\n"};
        const std::string_view alphabet = alphabets[n % 4];
        std::string text;
        const std::size_t length = n % 50 == 0 ? 2000 + random() % 2000 : random() % 700;
        for (std::size_t i = 0; i < length; ++i) {
            text += random() % 200 == 0 ? '\n' : alphabet[random() % alphabet.size()];
        }
        expect_scan_agrees(text);
        if (::testing::Test::HasFailure()) return;
    }
}

// Lines whose length and comma count sit at the edges of the pick's paths
// (up to 64 and up to 128 bytes as two words cut out of the blocks, more
// with a loop over the blocks; 24 commas, one fewer and one or two more), at
// every start within a block, between short lines and as the last line
// without LF.
TEST(LineScan, PicksLinesAtTheEdgesOfBlocksAndCommaCounts) {
    static constexpr std::size_t lengths[] = {1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 193, 300, 511, 512, 513};
    static constexpr std::size_t comma_counts[] = {0, 1, 23, 24, 25, 26, 63, 64};
    for (const std::size_t length : lengths) {
        for (const std::size_t commas : comma_counts) {
            if (commas + 1 > length) continue;
            // `commas` commas spread over the line before its LF, one at the
            // very start and one just before the LF where there are two.
            std::string line(length - 1, '7');
            for (std::size_t k = 0; k < commas; ++k) {
                line[commas == 1 ? 0 : k * (length - 2) / (commas - 1)] = ',';
            }
            line += '\n';
            SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(commas) + " commas");
            for (std::size_t skip = 0; skip < 64; ++skip) {
                const std::string before = std::string(skip, ',') + "\n";
                expect_scan_agrees(before + line + ",1\n" + line + line.substr(0, line.size() - 1));
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// A line read through the commas an operation picks against the same line
// split in full: the same count, and the same fields wherever the picks
// reach.
template <std::size_t N>
void expect_picked_agrees(std::string_view line, const LineCommas& commas, const std::uint8_t (&picks)[N]) {
    const DataLine picked(line, commas, picks);
    const DataLine full(line);
    ASSERT_EQ(picked.count(), full.count());
    ASSERT_EQ(picked.well_formed(), full.well_formed());
    if (!full.well_formed()) return;
    bool is_picked[field_count + 1] = {};
    for (const std::uint8_t k : picks) is_picked[k] = true;
    for (int k = 1; k <= field_count; ++k) {
        // The fields that picked commas (or the line's ends) bound.
        if ((k == 1 || is_picked[k - 1]) && (k == field_count || is_picked[k])) {
            ASSERT_EQ(picked.field(k), full.field(k)) << "field " << k;
        }
    }
    // The values read from what the picks bound.
    const auto has = [&](int a, int b) { return is_picked[a] && is_picked[b]; };
    if (has(14, 20)) {
        EXPECT_EQ(picked.command_text(), full.command_text());
    }
    if (has(16, 20)) {
        EXPECT_EQ(picked.parameter_text(), full.parameter_text());
    }
    if (has(1, 1)) {
        EXPECT_EQ(picked.time_of_day(), full.time_of_day());
    }
    if (has(1, 2)) {
        EXPECT_EQ(picked.time_stamp(), full.time_stamp());
    }
    if (has(14, 15)) {
        EXPECT_EQ(picked.command_number(), full.command_number());
    }
    if (has(15, 16)) {
        EXPECT_EQ(picked.command_type(), full.command_type());
    }
    if (has(23, 24)) {
        EXPECT_EQ(picked.error_counter(), full.error_counter());
    }
}

TEST(LineScan, PickedFieldsAgreeWithTheFullSplit) {
    const std::string fields25 = "08:50:15,976535906,0,0,0,0,-0.001,3.6304,24.00,23.54,-0.002,0.0000,1195.96,52,"
                                 "12,4,3000,1000,0,0,0,0,0,38,0x0000";
    const std::string long_field(600, '5');
    const std::string lines[] = {
        fields25 + "\r\n",
        fields25 + "\n",
        fields25 + ",\r\n",                                 // 26 fields
        fields25.substr(0, fields25.rfind(',')) + "\r\n",   // 24 fields
        "00:00:00,,,,,,,,,,,,,,,,,,,,,,,,\r\n",              // 25 empty fields but the first
        ",,,,,,,,,,,,,,,,,,,,,,,,\n",                         // and all empty
        "23:59:59,1," + long_field + ",0,0,0,0,0,0,0,0,0,0,1,2,3,4,5,6,7,8,9,10\r\n",  // over 512 bytes
        "23:59:59,1," + long_field.substr(0, 380) + ",0,0,0,0,0,0,0,0,0,0,1,2,3,4,5,6,7,8,9,10\r\n",
        "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25\r\n",  // short: one block
        "\r\n",
    };
    std::string text;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& line : lines) text += line;
    }
    // Every start within a block, so that the lines cross blocks everywhere.
    for (std::size_t skip = 0; skip < 64; ++skip) {
        const std::string shifted = std::string(skip, 'x') + "\n" + text;
        for (const ScanKernel& kernel : kernels()) {
            SCOPED_TRACE(kernel.name);
            scan_lines(kernel, shifted.data(), shifted.data() + shifted.size(), [&](std::string_view line, const LineCommas& c) {
                SCOPED_TRACE(std::string(line));
                expect_picked_agrees(line, c, tap_commas);
                // The view without its line end, as the check reads it.
                expect_picked_agrees(line.substr(0, line.size() - 1), c, tap_commas);
                static constexpr std::uint8_t check_commas[] = {1, 2, 14, 20, 23, 24};
                expect_picked_agrees(line, c, check_commas);
                // The commas between 14 and 20, found again from the bytes.
                const DataLine picked(line, c, check_commas);
                if (picked.well_formed()) {
                    const DataLine between = picked.with_commas_between(14, 20);
                    const DataLine full(line);
                    for (int k = 15; k <= 20; ++k) EXPECT_EQ(between.field(k), full.field(k)) << "field " << k;
                }
                return !::testing::Test::HasFailure();
            });
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(LineScan, CountsBitsAsThePopcountDoes) {
    std::mt19937_64 random(3);
    for (std::uint64_t w : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{1} << 63, std::uint64_t{0x2C2C}}) {
        EXPECT_EQ(detail::bit_count(w), static_cast<std::uint32_t>(std::popcount(w)));
    }
    for (int n = 0; n < 1000; ++n) {
        const std::uint64_t w = random() & random();
        ASSERT_EQ(detail::bit_count(w), static_cast<std::uint32_t>(std::popcount(w)));
    }
}

TEST(LineScan, StopsAtTheLineThatAsksTo) {
    const std::string text = "a,b\nc\nd,e,f\ng";
    int lines = 0;
    const ScanEnd end = scan_lines(text.data(), text.data() + text.size(),
                                   [&](std::string_view, const LineCommas&) { return ++lines < 2; });
    EXPECT_TRUE(end.stopped);
    EXPECT_EQ(end.rest, text.data() + 4);
    EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace cellpost
