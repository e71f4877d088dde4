// Measured values as they are written in a measurement file: plain decimal
// numbers (an optional sign, digits, an optional point and more digits),
// held exactly as units × 10^-scale, so that a minimum, a maximum or a
// difference prints with the digits of the file and nothing is rounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cellpost {

struct Decimal {
    std::int64_t units = 0;
    int scale = 0;  // digits after the point, 0..18
};

// True, with the value in `out`, when `text` is a plain decimal number of
// at most 18 digits: "3.6304", "-0.001", "+12", ".5", "24." all are; an
// empty text, blanks, exponents and any other byte make it none.
bool parse_decimal(std::string_view text, Decimal& out);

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
