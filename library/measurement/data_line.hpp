// A data line read through its fields: one split of the line, and the
// values the operations take from it by name.
//
// Every operation and every single-field getter reads a line through a
// DataLine, so a field is converted the same way wherever it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "measurement/line_format.hpp"
#include "measurement/line_scan.hpp"

namespace cellpost {

// Field numbers of the values the operations read.
namespace fields {
inline constexpr int time_of_day = 1;
inline constexpr int time_stamp = 2;
inline constexpr int command_number = 15;
inline constexpr int command_type = 16;
inline constexpr int first_parameter = 17;
inline constexpr int last_parameter = 20;
inline constexpr int error_counter = 24;
}  // namespace fields

// The commas that an operation picks from a data line it hands to a line
// tap: those around the fields the check reads (1, 2, 15, 16, 17-20 and
// 24) and those around the fields the overview and the segment table read
// (1, 2, 7, 8, 9, 13 and 16); a pick of a 25-field line always includes 24.
inline constexpr std::uint8_t tap_commas[] = {1, 2, 6, 7, 8, 9, 12, 13, 14, 15, 16, 20, 23, 24};
// The commas that the check picks from a data line it hands to a tap after
// its own work (see CheckedLine): those of tap_commas that bound runs of the
// fields read, without those around field 16, whose value the check hands
// over for the lines that repeat a command. Commas 7, 8 and 13 are not
// picked: a tap finds them from commas 6, 9 and 12 (with_commas_between).
inline constexpr std::uint8_t checked_tap_commas[] = {1, 2, 6, 9, 12, 14, 20, 23, 24};

// The pick of the scan kernel in use.
struct KernelPick {
    bool operator()(const LineCommas& commas, std::uint64_t wanted, std::uint32_t count,
                    std::uint32_t* offsets) const {
        return commas.pick_mask(wanted, count, offsets);
    }
};

class DataLine {
public:
    // Splits `line` (a null view has no fields). The view must outlive the
    // DataLine: fields are views into it.
    explicit DataLine(std::string_view line) : line_(line) {
        if (line.data() != nullptr) split_fields(line, split_);
    }

    // Takes from the line's comma masks only the commas numbered in
    // `picks` (ascending, 1-based, the last 24): a well-formed line then
    // reads only the fields that these commas bound. Whether the line is
    // well formed is known as with the full split; a line that the masks do
    // not hold is split in full. `commas` may describe a longer view that
    // starts where `line` starts and has the same commas (the line with its
    // line end).
    template <std::size_t N>
    DataLine(std::string_view line, const LineCommas& commas, const std::uint8_t (&picks)[N])
        : DataLine(line, commas, picks, KernelPick{}) {}

    // The same with the pick made by `pick(commas, wanted, count, offsets)`,
    // which does what LineCommas::pick_mask does.
    template <std::size_t N, class Pick>
    DataLine(std::string_view line, const LineCommas& commas, const std::uint8_t (&picks)[N], Pick pick)
        : line_(line) {
        static_assert(N > 0);
        if (!commas.held()) {
            split_fields(line, split_);
            return;
        }
        std::uint32_t offsets[N];
        static_assert(field_count - 1 < 64);
        if (picks[N - 1] == field_count - 1 &&
            pick(commas, LineCommas::comma_mask(picks, N), std::uint32_t{field_count - 1}, offsets)) {
            for (std::size_t i = 0; i < N; ++i) split_.comma[picks[i] - 1u] = offsets[i];
            split_.count = field_count;
        } else {
            split_.count = commas.fields();
        }
    }

    // The same line with the commas numbered from+1 .. to-1 found by
    // reading the bytes between commas `from` and `to`, for a line read
    // through a pick that holds those two but not the ones between.
    // Requires well_formed().
    DataLine with_commas_between(int from, int to) const {
        DataLine out = *this;
        out.find_commas_between(from, to);
        return out;
    }
    // The same in place.
    void find_commas_between(int from, int to) {
        std::uint32_t at = split_.comma[from - 1];
        for (int k = from + 1; k < to; ++k) {
            do {
                ++at;
            } while (line_[at] != ',');
            split_.comma[k - 1] = at;
        }
    }

    // Exactly 25 fields.
    bool well_formed() const { return split_.count == field_count; }
    // At least 25 fields; the fields after the 24th comma then all count as
    // field 25. The field readers below require this.
    bool has_fields() const { return split_.count >= field_count; }
    // 1 plus the number of commas (0 for a null view).
    std::uint32_t count() const { return split_.count; }

    std::string_view text() const { return line_; }
    std::string_view field(int k) const { return split_.field(line_, k); }
    // The offset just after field k: its comma's, or the line's size for
    // field 25. Needs only that comma, where field(k) needs the one before
    // too.
    std::size_t field_end(int k) const { return k == field_count ? line_.size() : split_.comma[k - 1]; }
    // Fields first..last with the comma after each (the last's too when
    // last < 25).
    std::string_view fields_with_commas(int first, int last) const {
        return split_.fields_with_commas(line_, first, last);
    }

    // Seconds since midnight of field 1, read as "hh:mm:ss".
    std::uint32_t time_of_day() const { return parse_time_of_day(field(fields::time_of_day)); }
    std::int32_t time_stamp() const { return parse_int32(field(fields::time_stamp)); }
    std::int32_t command_number() const { return parse_int32(field(fields::command_number)); }
    // The command type as written, not limited to 1..6.
    std::int32_t command_type() const { return parse_int32(field(fields::command_type)); }
    // The part of field 16 that its conversion reads: white space, sign and
    // digits; empty when there is no digit.
    std::string_view command_type_text() const { return number_text(field(fields::command_type)); }
    // Parameter n (1..4), fields 17 to 20.
    std::int32_t parameter(int n) const { return parse_int32(field(fields::first_parameter + n - 1)); }
    // Fields 17 to 20, each with its comma.
    std::string_view parameter_text() const {
        return fields_with_commas(fields::first_parameter, fields::last_parameter);
    }
    // Fields 15 to 20 (command number, command type and the parameters),
    // each with its comma: two lines with the same text have the same
    // values of all six.
    std::string_view command_text() const {
        return fields_with_commas(fields::command_number, fields::last_parameter);
    }
    std::int32_t error_counter() const { return error_counter_value(field(fields::error_counter)); }

private:
    std::string_view line_;
    FieldSplit split_;
};

}  // namespace cellpost
