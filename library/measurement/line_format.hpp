// The measurement line format and its field operations.
//
// A data line starts with a decimal digit and has 25 comma-separated fields;
// field 25 runs to the end of the view, line end included. Numbers convert
// as strtol does in base 10 (white space, sign, digits, the rest ignored,
// saturating at the 32-bit limits) but without locale or errno.
//
// FieldSplit is the fast path: one scan of the line finds every comma, and
// all values are taken from it. The single-field getters are built on the
// same split and agree with it on every line.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace cellpost {

inline constexpr int field_count = 25;

inline bool is_data_line(std::string_view line) {
    return !line.empty() && line.front() >= '0' && line.front() <= '9';
}

// Comma positions of a line: `count` is 1 plus the number of commas;
// `comma[k-1]` is the offset of the comma that ends field k (k = 1..24),
// valid when count == 25. split_fields() sets the first min(commas, 24)
// entries; the array is not cleared on construction, since a split is made
// for every line of a file and clearing it cost more than splitting.
struct FieldSplit {
    std::uint32_t count = 0;
    std::uint32_t comma[field_count - 1];

    bool well_formed() const { return count == field_count; }
    // Field k (1..25) of `line`; requires well_formed(). Field 25 runs to the
    // end of `line`.
    // The commas lie inside the line, so the view needs no bounds checks.
    std::string_view field(std::string_view line, int k) const {
        const std::size_t begin = k == 1 ? 0 : std::size_t{comma[k - 2]} + 1;
        const std::size_t end = k == field_count ? line.size() : comma[k - 1];
        return {line.data() + begin, end - begin};
    }
    // Fields first..last with the comma after each (the last's too when
    // last < 25).
    std::string_view fields_with_commas(std::string_view line, int first, int last) const {
        const std::size_t begin = first == 1 ? 0 : std::size_t{comma[first - 2]} + 1;
        const std::size_t end = last == field_count ? line.size() : std::size_t{comma[last - 1]} + 1;
        return {line.data() + begin, end - begin};
    }
};

// Splits `line` in one scan; true when it has exactly 25 fields.
bool split_fields(std::string_view line, FieldSplit& split);

namespace detail {

// When the 8 bytes at `p` are all decimal digits, stores their value and
// returns true.
inline bool eight_digits(const char* p, std::uint64_t& value) {
    if constexpr (std::endian::native != std::endian::little) {
        return false;
    } else {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        // Every byte 0x30..0x39: high nibble 3, and adding 6 keeps it 3.
        if (((w & 0xF0F0F0F0F0F0F0F0u) | (((w + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) !=
            0x3333333333333333u) {
            return false;
        }
        w -= 0x3030303030303030u;
        // Pairs of digits, then groups of four, then all eight.
        w = w * 10 + (w >> 8);
        w = (((w & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
             (((w >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
            32;
        value = w;
        return true;
    }
}

// A field of 1 to 19 bytes that are all digits: its value (which fits in 64
// bits unsigned) and true. Nearly every numeric field of a measurement file
// has this form, so it is read inline; anything else takes the full
// conversion.
inline bool plain_digits(std::string_view field, std::uint64_t& value) {
    const std::size_t n = field.size();
    if (n == 0 || n > 19) return false;
    const char* p = field.data();
    const char* const end = p + n;
    std::uint64_t v = 0;
    if (n >= 8) {
        if (!eight_digits(p, v)) return false;
        p += 8;
    }
    for (; p < end; ++p) {
        const auto digit = static_cast<std::uint32_t>(static_cast<unsigned char>(*p)) - '0';
        if (digit > 9) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

std::int32_t parse_int32_full(std::string_view field);
std::int64_t parse_int64_full(std::string_view field);
std::uint32_t parse_time_of_day_full(std::string_view field);

}  // namespace detail

// strtol-like base-10 conversions of one field.
inline std::int32_t parse_int32(std::string_view field) {
    std::uint64_t value;
    if (detail::plain_digits(field, value)) {
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        return static_cast<std::int32_t>(value > max ? max : value);
    }
    return detail::parse_int32_full(field);
}

inline std::int64_t parse_int64(std::string_view field) {
    std::uint64_t value;
    if (detail::plain_digits(field, value)) {
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(value > max ? max : value);
    }
    return detail::parse_int64_full(field);
}

// Whether `word`, 8 bytes read from memory on a little-endian processor,
// is a time of day in the form every bench writes, "hh:mm:ss": digits where
// hh, mm and ss stand and the two colons. Its digits are then those of
// `word` ^ clock_word_zeros, as 0..9 and the colons as 0.
inline constexpr std::uint64_t clock_word_zeros = 0x30303A30303A3030u;
inline bool is_clock_word(std::uint64_t word) {
    // Any byte other than a digit where one stands, or than the colons,
    // is more than 9 after the exclusive or.
    const std::uint64_t d = word ^ clock_word_zeros;
    return (((d + 0x7676767676767676u) | d) & 0x8080808080808080u) == 0 && (d & 0x0000FF0000FF0000u) == 0;
}

// Time of day "hh:mm:ss" as scanf "%02u:%02u:%02u" reads it from the first 8
// bytes of the field: seconds since midnight, unread parts counting 0.
inline std::uint32_t parse_time_of_day(std::string_view field) {
    // The form every bench writes, hh:mm:ss, read directly: as one word
    // where the byte order allows, else byte by byte.
    if (field.size() >= 8) {
        const char* const t = field.data();
        if constexpr (std::endian::native == std::endian::little) {
            std::uint64_t w;
            std::memcpy(&w, t, sizeof w);
            if (is_clock_word(w)) {
                // Each byte times 10 plus the next: hh, mm and ss in bytes
                // 0, 3 and 6.
                const std::uint64_t d = w ^ clock_word_zeros;
                const std::uint64_t pairs = d * 10 + (d >> 8);
                return static_cast<std::uint32_t>(pairs & 0xFF) * 3600u +
                       static_cast<std::uint32_t>(pairs >> 24 & 0xFF) * 60u + static_cast<std::uint32_t>(pairs >> 48 & 0xFF);
            }
            return detail::parse_time_of_day_full(field);
        }
        const auto digit = [t](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(t[i])) - '0'; };
        if (t[2] == ':' && t[5] == ':' && digit(0) <= 9 && digit(1) <= 9 && digit(3) <= 9 && digit(4) <= 9 &&
            digit(6) <= 9 && digit(7) <= 9) {
            return (digit(0) * 10 + digit(1)) * 3600u + (digit(3) * 10 + digit(4)) * 60u + digit(6) * 10 + digit(7);
        }
    }
    return detail::parse_time_of_day_full(field);
}
// The error counter: field 24 converted as 64-bit, its low 32 bits as the
// value.
inline std::int32_t error_counter_value(std::string_view field) {
    const auto value = static_cast<std::uint64_t>(parse_int64(field));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
}

// The leading part of `field` that the conversions read: white space, an
// optional sign and the digits; empty when there is no digit.
std::string_view number_text(std::string_view field);

// Command type limited to 1..6, any other value giving 0.
inline std::int32_t limit_command_type(std::int32_t type) { return type >= 1 && type <= 6 ? type : 0; }

// Text operations.
std::int64_t count_lines(std::string_view text);
std::uint32_t longest_line(std::string_view text);

// 0 for a null view (data() == nullptr), otherwise 1 plus the commas.
int count_fields(std::string_view line);

// Single-field getters: -1 when the line does not have 25 fields.
int get_time_of_day(std::string_view line, std::uint32_t& seconds);
int get_time_stamp(std::string_view line, std::int32_t& stamp);
int get_command_number(std::string_view line);
int get_command_type(std::string_view line);
int get_parameter_1(std::string_view line);
int get_parameter_2(std::string_view line);
int get_parameter_3(std::string_view line);
int get_parameter_4(std::string_view line);
int get_error_counter(std::string_view line);

// Clears `parameter_text`; on a 25-field line stores fields 15 and 16 (the
// type not limited) and sets the text to fields 17..20 each with its comma.
int parse_command_fields(std::string_view line, std::int32_t& number, std::int32_t& type,
                         std::string& parameter_text);

// Fields 1..count (leading) or count+1..25 (trailing), each with the comma
// that ends it, field 25 with none. -1, `dst` untouched, when count is
// outside 1..25, the line is null or it does not have 25 fields.
int copy_leading_fields(std::string_view line, int count, std::string& dst);
int copy_trailing_fields(std::string_view line, int count, std::string& dst);

}  // namespace cellpost
