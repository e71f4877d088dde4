// The segment model: the letter rule in one pass and in ranges, and the
// extraction's cut and numbering.
#include "segments/segment_model.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace cellpost {
namespace {

// The letters of data lines of these command types, read in one pass.
std::string letters_of(const std::vector<int>& types, LetterRule& rule) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const char letter = i == 0 ? rule.first(types[i]) : rule.next(types[i]);
        if (letter != 0) out += letter;
    }
    return out;
}

TEST(LetterRule, LettersOfTypeSequences) {
    struct Case {
        std::vector<int> types;
        const char* letters;
    };
    const Case cases[] = {
        {{1, 2, 2, 1, 4, 5, 4, 3, 4, 3}, "CRDD"},
        {{4, 5, 4, 5}, "R"},
        {{4, 5, 1, 4, 5}, "RR"},
        {{2, 2, 4, 5, 4, 5}, "CR"},       // the first line after the charge clears the latch
        {{5, 4, 5}, "R"},                 // a first line's letter sets the latch
        {{3, 0, 3, 4, 0, 3}, "DD"},       // lines of unknown type are passed over
        {{2, 3, 5, 3, 1, 5, 6, 5}, "C"},  // no other change records a letter
        {{6, 2, 7, 2}, "CC"},
    };
    for (const Case& c : cases) {
        LetterRule rule;
        EXPECT_EQ(letters_of(c.types, rule), c.letters) << ::testing::PrintToString(c.types);
    }
}

// A range read on its own, from the type of the data line before it and an
// unknown latch, gives the letters of one pass once its maybe-R is decided
// by the latch where the range begins, and ends in the same state.
TEST(LetterRule, ARangeOnItsOwnAgreesWithOnePass) {
    std::mt19937_64 random(5);
    for (int n = 0; n < 3000; ++n) {
        std::vector<int> types(1 + random() % 24);
        for (int& type : types) type = static_cast<int>(random() % 7);
        LetterRule whole;
        const std::string expected = letters_of(types, whole);
        for (std::size_t at = 1; at < types.size(); ++at) {
            LetterRule before;
            std::string got =
                letters_of({types.begin(), types.begin() + static_cast<std::ptrdiff_t>(at)}, before);
            LetterRule range;
            // The type before the range is that of the last line of known type.
            std::int32_t previous = before.previous();
            range.start_range(previous);
            for (std::size_t i = at; i < types.size(); ++i) {
                const char letter = range.next(types[i]);
                if (letter == LetterRule::maybe_r) {
                    if (before.latch() == LetterRule::Latch::clear) got += 'R';
                } else if (letter != 0) {
                    got += letter;
                }
            }
            ASSERT_EQ(got, expected) << ::testing::PrintToString(types) << " at " << at;
            before.adopt(range);
            EXPECT_EQ(before.previous(), whole.previous());
            EXPECT_EQ(before.latch(), whole.latch());
        }
    }
}

// The open segment's rule (p down, t across): C a cut, a append.
TEST(SegmentCut, OpenSegmentTable) {
    const char* const table[] = {
        /* 2 */ "CaCCCC",
        /* 3 */ "CCaaaa",
        /* 4 */ "CCCaaa",
        /* 5 */ "CCaaaa",
        /* 6 */ "CCaaaa",
    };
    for (int p = 2; p <= 6; ++p) {
        for (int t = 1; t <= 6; ++t) {
            EXPECT_EQ(is_segment_cut(p, t), table[p - 2][t - 1] == 'C') << p << " then " << t;
        }
    }
    for (int p = 0; p <= 6; ++p) {
        for (int t = 0; t <= 7; ++t) {
            EXPECT_EQ(starts_segment(p, t), (t == 2 || t == 3 || t == 5) && t != p) << p << " then " << t;
        }
    }
    EXPECT_EQ(std::string({segment_letter(2), segment_letter(5), segment_letter(3)}), "CRD");
    for (const int type : {0, 1, 4, 6, 7, -2}) EXPECT_EQ(segment_letter(type), 0) << type;
}

TEST(SegmentNumber, TheExportWindow) {
    struct Case {
        std::int64_t count;
        std::int64_t position;
        int number;
    };
    const Case cases[] = {
        {1, 1, 1},   {27, 1, 27}, {28, 1, 0}, {1, 2, 0},  {2, 2, 1},
        {28, 2, 27}, {29, 2, 0},  {5, 0, 0},  {5, -3, 0}, {std::int64_t{1} << 40, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(segment_file_number(c.count, c.position), c.number) << c.count << " at " << c.position;
    }
    EXPECT_EQ(find_standard_sequence(standard_segment_sequence), 1);
    EXPECT_EQ(find_standard_sequence("CC" + std::string(standard_segment_sequence)), 3);
    EXPECT_EQ(find_standard_sequence(standard_segment_sequence.substr(1)), 0);
}

}  // namespace
}  // namespace cellpost
