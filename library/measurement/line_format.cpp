#include "measurement/line_format.hpp"

#include "measurement/data_line.hpp"

#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace cellpost {

namespace {

[[maybe_unused]] std::uint64_t byte_swap(std::uint64_t v) {
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) {
        out = out << 8 | (v & 0xFF);
        v >>= 8;
    }
    return out;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtol's base-10 conversion without locale or errno: white space, an
// optional sign, then the digits. Leading zeros are passed over; up to 19
// significant digits are gathered in 64 bits without any test, and a 20th
// means the value lies beyond every limit. The result saturates at the
// limits of Signed, as strtol does at those of long.
template <class Signed>
Signed parse_signed(std::string_view field) {
    const char* p = field.data();
    const char* const end = p + field.size();
    while (p < end && is_space(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    while (p < end && *p == '0') ++p;
    std::uint64_t magnitude = 0;
    const char* const last = end - p > 19 ? p + 19 : end;
    if (last - p >= 8 && detail::eight_digits(p, magnitude)) p += 8;
    for (; p < last && is_digit(*p); ++p) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    const bool beyond = p < end && is_digit(*p);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Signed>::max());
    if (negative) {
        if (beyond || magnitude >= max + 1) return std::numeric_limits<Signed>::min();
        return static_cast<Signed>(-static_cast<Signed>(magnitude));
    }
    if (beyond || magnitude > max) return std::numeric_limits<Signed>::max();
    return static_cast<Signed>(magnitude);
}

// One "%02u" of scanf: white space skipped, then at most two characters of
// sign and digits. False when no digit could be read.
bool scan_two_digit_unsigned(std::string_view text, std::size_t& i, std::uint32_t& out) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t width = 2;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
        --width;
    }
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (digits < width && i < text.size() && is_digit(text[i])) {
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0) return false;
    out = negative ? 0u - value : value;
    return true;
}

}  // namespace

// The split is the inner loop of every pass over a file. It compares the
// line with ',' 16 bytes at a time and gathers the matches of up to 64 bytes
// into one bit mask, then walks the bits of that mask: a 25-field line of
// about 120 bytes costs a handful of vector compares, two masks and one
// short step per comma. The first 24 commas are recorded, the rest only
// counted. Without SSE2 the masks are built from 8-byte words.
namespace {

inline void take_commas(std::uint64_t mask, std::size_t base, std::uint32_t& commas, FieldSplit& split) {
    while (mask != 0) {
        if (commas < field_count - 1) {
            split.comma[commas] = static_cast<std::uint32_t>(base + static_cast<unsigned>(std::countr_zero(mask)));
        }
        ++commas;
        mask &= mask - 1;
    }
}

// Bit k set when byte k of the 8 (or 16) bytes at `p` is a comma.
#if defined(__SSE2__) || defined(_M_X64)
inline std::uint64_t comma_bits16(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(','))));
}
#else
inline std::uint64_t comma_bits8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = byte_swap(word);
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
    // Exact zero-byte test of word ^ ",,,,,,,,": 0x80 in each byte that held
    // a comma, nothing elsewhere; then one bit per byte.
    const std::uint64_t x = word ^ 0x2C2C2C2C2C2C2C2Cu;
    const std::uint64_t found = ~(((x & low7) + low7) | x | low7) >> 7;
    return (found * 0x0102040810204080u) >> 56;
}
inline std::uint64_t comma_bits16(const char* p) { return comma_bits8(p) | comma_bits8(p + 8) << 8; }
#endif

}  // namespace

bool split_fields(std::string_view line, FieldSplit& split) {
    const char* const begin = line.data();
    const std::size_t size = line.size();
    std::uint32_t commas = 0;
    std::size_t base = 0;
    for (; size - base >= 64; base += 64) {
        const char* const p = begin + base;
        const std::uint64_t mask = comma_bits16(p) | comma_bits16(p + 16) << 16 | comma_bits16(p + 32) << 32 |
                                   comma_bits16(p + 48) << 48;
        take_commas(mask, base, commas, split);
    }
    const std::size_t rest = size - base;
    std::uint64_t mask = 0;
    std::size_t i = 0;
    for (; i + 16 <= rest; i += 16) mask |= comma_bits16(begin + base + i) << i;
    if (i < rest) {
        if (size >= 16) {
            // The last 16 bytes of the line, less those already taken.
            mask |= comma_bits16(begin + size - 16) >> (16 - (rest - i)) << i;
        } else {
            for (; i < rest; ++i) mask |= static_cast<std::uint64_t>(begin[base + i] == ',') << i;
        }
    }
    take_commas(mask, base, commas, split);
    split.count = commas + 1;
    return split.count == field_count;
}

namespace detail {

std::int32_t parse_int32_full(std::string_view field) { return parse_signed<std::int32_t>(field); }

std::int64_t parse_int64_full(std::string_view field) { return parse_signed<std::int64_t>(field); }

std::uint32_t parse_time_of_day_full(std::string_view field) {
    const std::string_view text = field.substr(0, 8);
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int p = 0; p < 3; ++p) {
        if (p > 0) {
            if (i >= text.size() || text[i] != ':') break;
            ++i;
        }
        if (!scan_two_digit_unsigned(text, i, parts[p])) break;
    }
    return parts[0] * 3600u + parts[1] * 60u + parts[2];
}

}  // namespace detail

std::int64_t count_lines(std::string_view text) {
    std::int64_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t lf = text.find('\n', i);
        if (lf == std::string_view::npos) break;
        ++count;
        i = lf + 2;
    }
    return count;
}

std::uint32_t longest_line(std::string_view text) {
    std::size_t lf = text.find('\n');
    std::size_t longest = 0;
    while (lf != std::string_view::npos) {
        const std::size_t start = lf + 2;
        if (start >= text.size()) break;
        const std::size_t next = text.find('\n', start);
        if (next == std::string_view::npos) break;
        const std::size_t length = next - start + 1;
        if (length > longest) longest = length;
        lf = next;
    }
    return static_cast<std::uint32_t>(longest);
}

int count_fields(std::string_view line) {
    if (line.data() == nullptr) return 0;
    int commas = 0;
    for (const char c : line) commas += c == ',';
    return commas + 1;
}

std::string_view number_text(std::string_view field) {
    // Nearly always the field is one digit, and all of it.
    if (field.size() == 1 && is_digit(field[0])) return field;
    std::size_t i = 0;
    while (i < field.size() && is_space(field[i])) ++i;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < field.size() && is_digit(field[i])) ++i;
    return field.substr(0, i == digits ? 0 : i);
}

int get_time_of_day(std::string_view line, std::uint32_t& seconds) {
    const DataLine data(line);
    if (!data.well_formed()) return -1;
    seconds = data.time_of_day();
    return 0;
}

int get_time_stamp(std::string_view line, std::int32_t& stamp) {
    const DataLine data(line);
    if (!data.well_formed()) return -1;
    stamp = data.time_stamp();
    return 0;
}

int get_command_number(std::string_view line) {
    const DataLine data(line);
    return data.well_formed() ? data.command_number() : -1;
}

int get_command_type(std::string_view line) {
    const DataLine data(line);
    return data.well_formed() ? limit_command_type(data.command_type()) : -1;
}

namespace {

int get_parameter(std::string_view line, int n) {
    const DataLine data(line);
    return data.well_formed() ? data.parameter(n) : -1;
}

}  // namespace

int get_parameter_1(std::string_view line) { return get_parameter(line, 1); }
int get_parameter_2(std::string_view line) { return get_parameter(line, 2); }
int get_parameter_3(std::string_view line) { return get_parameter(line, 3); }
int get_parameter_4(std::string_view line) { return get_parameter(line, 4); }

int get_error_counter(std::string_view line) {
    const DataLine data(line);
    return data.well_formed() ? data.error_counter() : -1;
}

int parse_command_fields(std::string_view line, std::int32_t& number, std::int32_t& type,
                         std::string& parameter_text) {
    parameter_text.clear();
    const DataLine data(line);
    if (!data.well_formed()) return -1;
    number = data.command_number();
    type = data.command_type();
    parameter_text.assign(data.parameter_text());
    return 0;
}

int copy_leading_fields(std::string_view line, int count, std::string& dst) {
    if (count < 1 || count > field_count) return -1;
    const DataLine data(line);
    if (!data.well_formed()) return -1;
    dst.assign(data.fields_with_commas(1, count));
    return 0;
}

int copy_trailing_fields(std::string_view line, int count, std::string& dst) {
    if (count < 1 || count > field_count) return -1;
    const DataLine data(line);
    if (!data.well_formed()) return -1;
    if (count == field_count) {
        dst.clear();
    } else {
        dst.assign(data.fields_with_commas(count + 1, field_count));
    }
    return 0;
}

}  // namespace cellpost
