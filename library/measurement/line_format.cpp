#include "measurement/line_format.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

namespace cellpost {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Magnitude of the leading number of `field` after white space and sign,
// saturating at `limit`; `negative` tells the sign.
template <class Unsigned>
Unsigned parse_magnitude(std::string_view field, Unsigned limit, bool& negative) {
    std::size_t i = 0;
    while (i < field.size() && is_space(field[i])) ++i;
    negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    Unsigned value = 0;
    for (; i < field.size() && is_digit(field[i]); ++i) {
        const auto digit = static_cast<Unsigned>(field[i] - '0');
        if (value > (limit - digit) / 10) {
            value = limit;
            // Saturated: the remaining digits cannot change the result.
            break;
        }
        value = static_cast<Unsigned>(value * 10 + digit);
    }
    return value;
}

template <class Signed>
Signed parse_signed(std::string_view field) {
    using Unsigned = std::make_unsigned_t<Signed>;
    constexpr auto max = static_cast<Unsigned>(std::numeric_limits<Signed>::max());
    bool negative = false;
    // One more than max fits the negative limit.
    const Unsigned magnitude = parse_magnitude<Unsigned>(field, static_cast<Unsigned>(max + 1), negative);
    if (negative) {
        return magnitude > max ? std::numeric_limits<Signed>::min()
                               : static_cast<Signed>(-static_cast<Signed>(magnitude));
    }
    return magnitude > max ? std::numeric_limits<Signed>::max() : static_cast<Signed>(magnitude);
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

// Length of the line-format field walk: well-formed split or failure.
bool split25(std::string_view line, FieldSplit& split) {
    return line.data() != nullptr && split_fields(line, split);
}

int get_int_field(std::string_view line, int k) {
    FieldSplit split;
    if (!split25(line, split)) return -1;
    return parse_int32(split.field(line, k));
}

}  // namespace

bool split_fields(std::string_view line, FieldSplit& split) {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* pos = begin;
    std::uint32_t commas = 0;
    while (pos < end) {
        const auto* comma = static_cast<const char*>(std::memchr(pos, ',', static_cast<std::size_t>(end - pos)));
        if (comma == nullptr) break;
        if (commas < field_count - 1) split.comma[commas] = static_cast<std::uint32_t>(comma - begin);
        ++commas;
        pos = comma + 1;
    }
    split.count = commas + 1;
    return split.count == field_count;
}

std::int32_t parse_int32(std::string_view field) { return parse_signed<std::int32_t>(field); }

std::int64_t parse_int64(std::string_view field) { return parse_signed<std::int64_t>(field); }

std::uint32_t parse_time_of_day(std::string_view field) {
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

int get_time_of_day(std::string_view line, std::uint32_t& seconds) {
    FieldSplit split;
    if (!split25(line, split)) return -1;
    seconds = parse_time_of_day(split.field(line, 1));
    return 0;
}

int get_time_stamp(std::string_view line, std::int32_t& stamp) {
    FieldSplit split;
    if (!split25(line, split)) return -1;
    stamp = parse_int32(split.field(line, 2));
    return 0;
}

int get_command_number(std::string_view line) { return get_int_field(line, 15); }

int get_command_type(std::string_view line) {
    FieldSplit split;
    if (!split25(line, split)) return -1;
    return limit_command_type(parse_int32(split.field(line, 16)));
}

int get_parameter_1(std::string_view line) { return get_int_field(line, 17); }
int get_parameter_2(std::string_view line) { return get_int_field(line, 18); }
int get_parameter_3(std::string_view line) { return get_int_field(line, 19); }
int get_parameter_4(std::string_view line) { return get_int_field(line, 20); }

int get_error_counter(std::string_view line) {
    FieldSplit split;
    if (!split25(line, split)) return -1;
    const auto value = static_cast<std::uint64_t>(parse_int64(split.field(line, 24)));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
}

int parse_command_fields(std::string_view line, std::int32_t& number, std::int32_t& type,
                         std::string& parameter_text) {
    parameter_text.clear();
    FieldSplit split;
    if (!split25(line, split)) return -1;
    number = parse_int32(split.field(line, 15));
    type = parse_int32(split.field(line, 16));
    parameter_text.assign(split.fields_with_commas(line, 17, 20));
    return 0;
}

int copy_leading_fields(std::string_view line, int count, std::string& dst) {
    FieldSplit split;
    if (count < 1 || count > field_count || !split25(line, split)) return -1;
    dst.assign(split.fields_with_commas(line, 1, count));
    return 0;
}

int copy_trailing_fields(std::string_view line, int count, std::string& dst) {
    FieldSplit split;
    if (count < 1 || count > field_count || !split25(line, split)) return -1;
    if (count == field_count) {
        dst.clear();
    } else {
        dst.assign(split.fields_with_commas(line, count + 1, field_count));
    }
    return 0;
}

}  // namespace cellpost
