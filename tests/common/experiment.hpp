// Measurement files of complete experiments for the driver and tool tests:
// a header line, then runs of data lines whose command types form the given
// segment letters, one sample per second, a constant error counter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/test_support.hpp"

namespace cellpost::testing {

inline constexpr std::string_view standard_sequence = "CRDDDDDDDDDDCRRRDDDDDDDDDD";

class ExperimentBuilder {
public:
    explicit ExperimentBuilder(int lines_per_run = 3) : lines_per_run_(lines_per_run) {
        text_ = "Time,Stamp,Header line of the bench\r\n";
    }

    // Appends one run of `count` data lines of command type `type`; every run
    // is a command of its own number.
    ExperimentBuilder& run(int type, int count) {
        ++number_;
        for (int i = 0; i < count; ++i) {
            char time[16];
            std::snprintf(time, sizeof time, "%02d:%02d:%02d", seconds_ / 3600 % 24, seconds_ / 60 % 60,
                          seconds_ % 60);
            text_ += Line().time(time).stamp(stamp_).number(number_).type(type).errors(7).text();
            ++seconds_;
            stamp_ += 1000;
        }
        previous_type_ = type;
        return *this;
    }

    // Appends segments with the given letters (C, R, D), each followed by a
    // rest (type 4), so that the check records exactly these letters and the
    // extraction cuts exactly these segments.
    ExperimentBuilder& segments(std::string_view letters) {
        if (previous_type_ == 0) run(1, lines_per_run_);
        for (const char letter : letters) {
            if (letter == 'C') {
                run(2, lines_per_run_);
                latch_ = false;  // the first line after charging clears it
            } else if (letter == 'R') {
                if (latch_) run(1, 1).run(4, 1);  // an idle line clears it
                run(5, lines_per_run_);
                latch_ = true;
            } else {
                run(3, lines_per_run_);
                latch_ = true;
            }
            run(4, lines_per_run_);
        }
        return *this;
    }

    ExperimentBuilder& raw(std::string_view bytes) {
        text_ += bytes;
        return *this;
    }

    const std::string& text() const { return text_; }

private:
    int lines_per_run_;
    std::string text_;
    int number_ = 0;
    int seconds_ = 8 * 3600;
    std::int64_t stamp_ = 1000;
    int previous_type_ = 0;
    bool latch_ = false;
};

// A file without findings: `extra` segments before the standard sequence,
// whose position is then extra.size() + 1.
inline std::string clean_experiment(std::string_view extra = "CD", int lines_per_run = 3) {
    return ExperimentBuilder(lines_per_run).segments(extra).segments(standard_sequence).text();
}

}  // namespace cellpost::testing
