// The C library's own conversions, against which the line format's fast
// conversions are checked: strtoll for numbers (clamped for 32 bits) and
// sscanf "%02u:%02u:%02u" on the first 8 bytes for the time of day.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace cellpost::testing {

// strtoll stops at a NUL byte as the conversion stops at any non-digit.
inline std::int64_t reference_int64(std::string_view field) {
    const std::string text(field);
    errno = 0;
    return std::strtoll(text.c_str(), nullptr, 10);
}

inline std::int32_t reference_int32(std::string_view field) {
    const std::int64_t value = reference_int64(field);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

inline std::uint32_t reference_time_of_day(std::string_view field) {
    char buffer[9] = {};
    std::memcpy(buffer, field.data(), field.size() < 8 ? field.size() : 8);
    unsigned h = 0;
    unsigned m = 0;
    unsigned s = 0;
    std::sscanf(buffer, "%02u:%02u:%02u", &h, &m, &s);
    return h * 3600u + m * 60u + s;
}

}  // namespace cellpost::testing
