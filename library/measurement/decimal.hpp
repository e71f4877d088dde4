// Measured values as they are written in a measurement file: plain decimal
// numbers (an optional sign, digits, an optional point and more digits),
// held exactly as units × 10^-scale, so that a minimum, a maximum or a
// difference prints with the digits of the file and nothing is rounded.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace cellpost {

struct Decimal {
    std::int64_t units = 0;
    int scale = 0;  // digits after the point, 0..18
};

namespace detail {

// parse_decimal() of a text of any length, one byte at a time.
bool parse_decimal_bytes(std::string_view text, Decimal& out);

inline constexpr bool word_at_a_time = std::endian::native == std::endian::little;

// The `n` bytes (1..8) at `p` in the low bytes of a word, the first byte
// lowest and the bytes above them zero; reads no byte outside the text.
inline std::uint64_t short_text_word(const char* p, std::size_t n) {
    if (n >= 4) {
        // Two loads of four that overlap when n < 8: the shared bytes are
        // the same, so or-ing them together is exact.
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + n - 4, 4);
        return low | (std::uint64_t{high} << (8 * (n - 4)));
    }
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
}

}  // namespace detail

// parse_decimal() of a text of 1 to 8 bytes held as short_text_word()
// holds it: the sign, the point and the digits are found and converted
// eight bytes at a time. Little-endian machines only (word_at_a_time).
inline bool parse_short_decimal(std::uint64_t word, unsigned n, Decimal& out) {
    constexpr std::uint64_t bytes_of_0x01 = 0x0101010101010101u;
    const auto first = static_cast<unsigned>(word & 0xFF);
    const bool negative = first == '-';
    if (negative || first == '+') {
        word >>= 8;
        --n;
    }
    if (n == 0) return false;
    // A high bit in each byte that is the point: a byte of `x` is zero
    // exactly there (the bytes above the text are zero, never a point).
    const std::uint64_t x = word ^ (bytes_of_0x01 * '.');
    const std::uint64_t low7 = bytes_of_0x01 * 0x7F;
    const std::uint64_t points = ~(((x & low7) + low7) | x) & (bytes_of_0x01 * 0x80);
    unsigned digits = n;
    int scale = 0;
    if (points != 0) {
        if ((points & (points - 1)) != 0) return false;  // a second point
        const auto at = static_cast<unsigned>(std::countr_zero(points)) / 8;
        // Take the point out: the bytes after it move down by one.
        const std::uint64_t before = (std::uint64_t{1} << (8 * at)) - 1;
        word = (word & before) | ((word >> 8) & ~before);
        --digits;
        scale = static_cast<int>(n - 1 - at);
        if (digits == 0) return false;
    }
    // The digits at the top of the word under leading '0's, so that the
    // first digit is the most significant of eight.
    if (digits < 8) word = (word << (8 * (8 - digits))) | ((bytes_of_0x01 * '0') >> (8 * digits));
    // Every byte 0x30..0x39: high nibble 3, and adding 6 keeps it 3.
    const std::uint64_t high_nibbles = bytes_of_0x01 * 0xF0;
    if (((word & high_nibbles) | (((word + bytes_of_0x01 * 6) & high_nibbles) >> 4)) !=
        bytes_of_0x01 * 0x33) {
        return false;
    }
    word -= bytes_of_0x01 * '0';
    // Pairs of digits, then groups of four, then all eight.
    word = word * 10 + (word >> 8);
    word = (((word & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
            (((word >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
           32;
    const auto value = static_cast<std::int64_t>(word);
    out.units = negative ? -value : value;
    out.scale = scale;
    return true;
}

// True, with the value in `out`, when `text` is a plain decimal number of
// at most 18 digits: "3.6304", "-0.001", "+12", ".5", "24." all are; an
// empty text, blanks, exponents and any other byte make it none.
inline bool parse_decimal(std::string_view text, Decimal& out) {
    const std::size_t n = text.size();
    if (detail::word_at_a_time && n - 1 < 8) {
        return parse_short_decimal(detail::short_text_word(text.data(), n), static_cast<unsigned>(n), out);
    }
    return detail::parse_decimal_bytes(text, out);
}

// compare() of two values of different scales.
int compare_scaled(Decimal a, Decimal b);

// -1, 0 or 1 as a is below, equal to or above b, exactly.
inline int compare(Decimal a, Decimal b) {
    if (a.scale == b.scale) return (a.units > b.units) - (a.units < b.units);
    return compare_scaled(a, b);
}

// a - b at the larger scale of the two; false when it does not fit.
bool subtract(Decimal a, Decimal b, Decimal& out);

// The nearest double.
double to_double(Decimal value);

// Whether `a` is drawn below `b`: the conversion to double never reverses
// the order of two values of one scale, so those compare exactly; values
// of different scales compare as the doubles they become. A minimum or a
// maximum kept with this order converts to the minimum or the maximum of
// the converted values.
inline bool drawn_below(Decimal a, Decimal b) {
    return a.scale == b.scale ? a.units < b.units : to_double(a) < to_double(b);
}

// Appends the number with exactly `scale` digits after the point: units
// -1 at scale 3 is "-0.001", 2500 at scale 2 is "25.00".
void append_decimal(std::string& out, Decimal value);
std::string to_string(Decimal value);

// The smallest and the largest value seen, or none.
struct ValueRange {
    Decimal min;
    Decimal max;
    bool present = false;

    void add(Decimal value) {
        if (!present) {
            min = max = value;
            present = true;
            return;
        }
        if (compare(value, min) < 0) min = value;
        if (compare(value, max) > 0) max = value;
    }
};

}  // namespace cellpost
