#include "measurement/decimal.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace cellpost {

namespace {

constexpr int max_digits = 18;

constexpr std::int64_t power_of_ten(int n) {
    std::int64_t p = 1;
    for (int i = 0; i < n; ++i) p *= 10;
    return p;
}

// `value` × 10^n when it fits in 64 bits.
bool scale_up(std::int64_t value, int n, std::int64_t& out) {
    if (n > max_digits) return false;
    const std::int64_t factor = power_of_ten(n);
    if (value > std::numeric_limits<std::int64_t>::max() / factor ||
        value < std::numeric_limits<std::int64_t>::min() / factor) {
        return false;
    }
    out = value * factor;
    return true;
}

}  // namespace

bool detail::parse_decimal_bytes(std::string_view text, Decimal& out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // The whole digits, then those after the point, each in a loop of its
    // own. Digits go into 64 bits; more than 18 of them are refused below,
    // and an unsigned sum that wrapped on the way is never used.
    const char* const whole = p;
    std::uint64_t units = 0;
    unsigned digit = 0;
    while (p < end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10) {
        units = units * 10 + digit;
        ++p;
    }
    int digits = static_cast<int>(p - whole);
    int scale = 0;
    if (p < end) {
        if (*p != '.') return false;
        const char* const fraction = ++p;
        while (p < end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10) {
            units = units * 10 + digit;
            ++p;
        }
        if (p < end) return false;
        scale = static_cast<int>(p - fraction);
        digits += scale;
    }
    if (digits == 0 || digits > max_digits) return false;
    const auto value = static_cast<std::int64_t>(units);
    out.units = negative ? -value : value;
    out.scale = scale;
    return true;
}

int compare_scaled(Decimal a, Decimal b) {
    std::int64_t x = a.units;
    std::int64_t y = b.units;
    // Bring both to the larger scale; a value that would not fit in 64 bits
    // there is larger in magnitude than any that does, so its sign decides.
    if (a.scale < b.scale && !scale_up(x, b.scale - a.scale, x)) return a.units < 0 ? -1 : 1;
    if (b.scale < a.scale && !scale_up(y, a.scale - b.scale, y)) return b.units < 0 ? 1 : -1;
    return x < y ? -1 : x > y ? 1 : 0;
}

bool subtract(Decimal a, Decimal b, Decimal& out) {
    const int scale = a.scale > b.scale ? a.scale : b.scale;
    std::int64_t x = 0;
    std::int64_t y = 0;
    if (!scale_up(a.units, scale - a.scale, x) || !scale_up(b.units, scale - b.scale, y)) return false;
    if ((y > 0 && x < std::numeric_limits<std::int64_t>::min() + y) ||
        (y < 0 && x > std::numeric_limits<std::int64_t>::max() + y)) {
        return false;
    }
    out.units = x - y;
    out.scale = scale;
    return true;
}

double to_double(Decimal value) {
    // Both parts are exact doubles for the values of a measurement file
    // (fewer than 16 digits), so the quotient is correctly rounded.
    static constexpr double tens[max_digits + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                                     1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    return static_cast<double>(value.units) / tens[value.scale];
}

void append_decimal(std::string& out, Decimal value) {
    // Digits of the magnitude, least significant first; the magnitude of
    // the most negative value is taken digit by digit to avoid overflow.
    char digits[24];
    int n = 0;
    std::int64_t v = value.units;
    do {
        const auto digit = static_cast<int>(v % 10);
        digits[n++] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
        v /= 10;
    } while (v != 0);
    while (n <= value.scale) digits[n++] = '0';
    if (value.units < 0) out += '-';
    for (int i = n - 1; i >= 0; --i) {
        out += digits[i];
        if (i == value.scale && value.scale > 0) out += '.';
    }
}

std::string to_string(Decimal value) {
    std::string out;
    append_decimal(out, value);
    return out;
}

}  // namespace cellpost
