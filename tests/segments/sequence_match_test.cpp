// The rolling match of the standard segment sequence against a search in
// the whole letter string.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "segments/segment_model.hpp"
#include "segments/sequence_match.hpp"

namespace cellpost {
namespace {

// Feeds the letters one at a time, as a stream would, and returns the 1-based start of the first
// occurrence, or 0 for none. The letter count must cover the whole string, including what follows
// a match.
std::int64_t rolling_position(const std::string& letters) {
    SequenceMatch<standard_segment_sequence.size()> match(standard_segment_sequence);
    for (const char c : letters) match.push(c);
    EXPECT_EQ(match.letters(), static_cast<std::int64_t>(letters.size()));
    return match.found();
}

// The reference answer: find counts from 0, so adding 1 leaves 0 free to mean not found; an
// occurrence at index 2 gives 3.
std::int64_t searched_position(const std::string& letters) {
    const std::size_t at = letters.find(standard_segment_sequence);
    return at == std::string::npos ? 0 : static_cast<std::int64_t>(at) + 1;
}

TEST(SequenceMatch, AgreesWithASearchOfTheWholeString) {
    const std::string standard(standard_segment_sequence);
    // The fixed seed makes a failing string come up again on every run.
    std::mt19937_64 random(11);
    for (int n = 0; n < 20000; ++n) {
        std::string letters;
        // The limit is drawn anew before each piece, so lengths vary widely and the last piece may
        // carry a string past 200 letters.
        while (letters.size() < random() % 200) {
            switch (random() % 4) {
                case 0:
                    letters += "CRD"[random() % 3];
                    break;
                case 1:
                    // A prefix of the sequence that breaks off: the match must
                    // fall back to the longest prefix still open.
                    letters += standard.substr(0, random() % standard.size());
                    break;
                case 2:
                    // A tail lacks the sequence's start, except at offset 0, where it is the whole
                    // sequence.
                    letters += standard.substr(random() % standard.size());
                    break;
                default:
                    if (random() % 8 == 0) letters += standard;
                    break;
            }
        }
        ASSERT_EQ(rolling_position(letters), searched_position(letters)) << letters;
    }
}

TEST(SequenceMatch, PositionsOfTheFirstOccurrence) {
    const std::string standard(standard_segment_sequence);
    EXPECT_EQ(rolling_position(""), 0);
    EXPECT_EQ(rolling_position(standard), 1);
    EXPECT_EQ(rolling_position(standard.substr(0, 25)), 0);
    // Two letters come first, so the answer is 3; the second occurrence must not replace it.
    EXPECT_EQ(rolling_position("CR" + standard + standard), 3);
    EXPECT_EQ(rolling_position("CRDDDDDDDDDDCRRR" + standard), 17);
    EXPECT_EQ(rolling_position(std::string(1000000, 'D') + standard), 1000001);
}

}  // namespace
}  // namespace cellpost
