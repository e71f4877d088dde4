// The segments of a measurement file, in one place: the command types by
// name, the segment letter of a type, the check's letter rule with its R
// latch, the standard segment sequence, and the extraction's segments (where
// one starts, where it is cut, and its number in the export window).
//
// The check reads the segments as letters and looks for the standard
// sequence among them; the extraction counts them by its own rule and writes
// those of the export window. The two agree on the files of a complete
// experiment, not on every file; the segment table and the overview follow
// the extraction's segments, numbered from the check's sequence position.
#pragma once

#include <cstdint>
#include <string_view>

namespace cellpost {

// The command types of field 16 that the segment rules tell apart.
namespace command_types {
inline constexpr std::int32_t unknown = 0;     // no number, or 0: the check reports it
inline constexpr std::int32_t pause = 1;       // a rest that ends whatever segment is open
inline constexpr std::int32_t charge = 2;      // starts a C segment
inline constexpr std::int32_t discharge = 3;   // starts a D segment
inline constexpr std::int32_t relaxation = 4;  // the rest before a D or an R
inline constexpr std::int32_t pulse = 5;       // starts an R segment
}  // namespace command_types

// The letter of a segment that starts with a line of this command type:
// 'C' (charge), 'R' (pulse), 'D' (discharge); 0 for a type that starts none.
constexpr char segment_letter(std::int32_t type) {
    switch (type) {
        case command_types::charge:
            return 'C';
        case command_types::pulse:
            return 'R';
        case command_types::discharge:
            return 'D';
        default:
            return 0;
    }
}

// The segments of a complete experiment: C, R, ten D, C, three R, ten D.
inline constexpr std::string_view standard_segment_sequence = "CRDDDDDDDDDDCRRRDDDDDDDDDD";
static_assert(standard_segment_sequence.size() == 26);

// 1-based place of the first standard segment sequence in `letters`, 0
// when it is absent.
int find_standard_sequence(std::string_view letters);

// The check's letter rule: a segment letter for a change of command type
// between two data lines. C when the type becomes 2; D when a type-4 line is
// followed by a type-3 line; R when a type-4 line is followed by a type-5
// line while the R latch is clear. Every letter sets the latch; a type-1
// line, or the first line after a run of type-2 lines, clears it. A first
// data line records the letter of its type alone.
//
// A range of a file read on its own starts from the type of the data line
// before it, with the latch unknown until the range itself sets or clears
// it; a change from 4 to 5 before that gives `maybe_r`, an R only when the
// latch was clear where the range begins.
class LetterRule {
public:
    enum class Latch : std::uint8_t { clear, set, unknown };
    static constexpr char maybe_r = 'r';

    // The first data line; its letter or 0.
    char first(std::int32_t type) {
        previous_ = type;
        const char letter = segment_letter(type);
        if (letter != 0) latch_ = Latch::set;
        return letter;
    }

    // A later data line: its letter, maybe_r or 0. A line of unknown type
    // is passed over.
    char next(std::int32_t type) {
        using namespace command_types;
        if (type == unknown) return 0;
        const std::int32_t previous = previous_;
        previous_ = type;
        if (previous == relaxation && type == discharge) return recorded('D');
        if (previous == relaxation && type == pulse && latch_ != Latch::set) {
            const bool clear = latch_ == Latch::clear;
            latch_ = Latch::set;
            return clear ? 'R' : maybe_r;
        }
        if (previous == charge) {
            if (type != charge) latch_ = Latch::clear;
        } else if (type == charge) {
            return recorded('C');
        } else if (type == pause) {
            latch_ = Latch::clear;
        }
        return 0;
    }

    // A later data line of the type of the one before, which records no
    // letter: next(previous()) in short.
    void repeat() {
        if (previous_ == command_types::pause) latch_ = Latch::clear;
    }

    // The rule for a range that follows a data line of type `previous`.
    void start_range(std::int32_t previous) {
        previous_ = previous;
        latch_ = Latch::unknown;
    }

    // Takes on the state at the end of `range`, the rule of the range that
    // follows the lines this rule has seen.
    void adopt(const LetterRule& range) {
        previous_ = range.previous_;
        if (range.latch_ != Latch::unknown) latch_ = range.latch_;
    }

    std::int32_t previous() const { return previous_; }
    Latch latch() const { return latch_; }

private:
    char recorded(char letter) {
        latch_ = Latch::set;
        return letter;
    }

    std::int32_t previous_ = 0;
    Latch latch_ = Latch::clear;
};

// The extraction's segments. Where no segment is open, a data line of a type
// that starts a segment, other than the type of the data line before, starts
// one. An open segment is cut by a change into or out of charging, a type-1
// line, and a change from 4 to 3; the line that cuts it may start the next.
// Every other line of an open segment is one of its rows.
constexpr bool starts_segment(std::int32_t previous, std::int32_t type) {
    return segment_letter(type) != 0 && type != previous;
}

constexpr bool is_segment_cut(std::int32_t previous, std::int32_t type) {
    using namespace command_types;
    return (previous == charge && type != charge) || (previous != charge && type == charge) ||
           type == pause || (previous == relaxation && type == discharge);
}

// Segment files are numbered from 1 to this: the export window.
inline constexpr int export_window = 27;

// The place in the export window of the `count`th segment that the
// extraction counts (from 1) in a split at `sequence_position`: from 1 to
// export_window inside the window, below 1 before it, above it after.
constexpr std::int64_t window_place(std::int64_t count, std::int64_t sequence_position) {
    return count - sequence_position + 1;
}

// The segment file number of that segment: its place inside the window,
// 0 outside it or when there is no sequence position.
constexpr int segment_file_number(std::int64_t count, std::int64_t sequence_position) {
    const std::int64_t place = window_place(count, sequence_position);
    return sequence_position >= 1 && place >= 1 && place <= export_window ? static_cast<int>(place) : 0;
}

}  // namespace cellpost
