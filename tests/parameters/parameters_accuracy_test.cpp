// The parameters recovered from generated files whose circuit is known:
// 1 s sampling with the bench's noise and 4-decimal voltages, several
// seeds, and the faults the generator adds flagged where they fall.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_support.hpp"
#include "generator.hpp"
#include "parameters/cell_parameters.hpp"

namespace cellpost {
namespace {

namespace gen = cellpost::generator;

struct Computed {
    std::vector<StepParameters> steps;
    std::vector<SegmentParameters> segments;
};

Computed parameters_of(const std::string& path, const Context& context = cellpost::testing::quiet_context()) {
    Computed out;
    ParameterListener listener;
    listener.user = &out;
    listener.on_step = [](void* user, const StepParameters& step) {
        static_cast<Computed*>(user)->steps.push_back(step);
    };
    listener.on_segment = [](void* user, const SegmentParameters& segment) {
        static_cast<Computed*>(user)->segments.push_back(segment);
    };
    EXPECT_EQ(compute_parameters(path.c_str(), listener, context), 0);
    return out;
}

gen::Options dynamic_cell(std::uint64_t seed, double tau1, int pulse_off) {
    gen::Options options;
    options.seed = seed;
    options.lines = 140000;
    options.cell.dynamic = true;
    options.cell.pairs = 1;
    options.cell.tau1_s = tau1;
    options.cell.pulse_on_s = 10;
    options.cell.pulse_off_s = pulse_off;
    // Large enough that the long programme neither empties nor fills it.
    options.cell.capacity_ah = 100.0;
    options.cell.initial_soc = 0.9;
    return options;
}

double relative(double value, double truth) { return std::fabs(value - truth) / std::fabs(truth); }

struct AccuracyCase {
    std::uint64_t seed;
    double tau1;
    double r1;
};

class ParametersAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// Each value against the circuit it came from: ro_ohm against its
// definition over one sample interval, the fitted R0, R1 and tau1 against
// the circuit's, and every settled OCV point against OCV(SOC).
TEST_P(ParametersAccuracy, RecoversTheCircuit) {
    const AccuracyCase c = GetParam();
    gen::Options options = dynamic_cell(c.seed, c.tau1, static_cast<int>(6 * c.tau1) + 30);
    options.cell.r1_ohm = c.r1;
    cellpost::testing::ScratchDirectory dir;
    const std::string path = dir / "cell.csv";
    cellpost::testing::write_file(path, gen::generate(options));
    const Computed computed = parameters_of(path);

    const gen::CircuitValues truth = gen::circuit_at(options.cell, 0.5, 25.0);
    int pulses = 0;
    int ocv_points = 0;
    for (const StepParameters& s : computed.steps) {
        SCOPED_TRACE("segment " + std::to_string(s.segment) + " step " + std::to_string(s.pulse) + " lines " +
                     std::to_string(s.first_line) + "-" + std::to_string(s.last_line));
        EXPECT_EQ(s.flag, ParameterFlag::none) << parameter_flag_text(s.flag);
        if (s.flag != ParameterFlag::none) continue;
        ASSERT_DOUBLE_EQ(s.sample_interval_s, 1.0);
        if (s.kind == 'D') {
            // The charge column holds the charge in the cell.
            const double ocv = gen::open_circuit_voltage(s.charge_mah / 1000.0 / options.cell.capacity_ah);
            EXPECT_LT(std::fabs(s.uo_v - ocv), 0.001) << s.uo_v << " against " << ocv;
            ++ocv_points;
        }
        // One sample of a step of 1 A or more resolves the resistance to
        // well within the bounds; the smaller D steps do not.
        if (std::fabs(s.current_a) < 1.0) continue;
        const double ro = truth.r0_ohm + truth.r1_ohm * (1.0 - std::exp(-s.sample_interval_s / truth.tau1_s));
        EXPECT_LT(relative(s.ro_ohm, ro), 0.02) << s.ro_ohm << " against " << ro;
        ASSERT_EQ(s.fit.pairs, 1);
        EXPECT_LT(relative(s.fit.r0_ohm, truth.r0_ohm), 0.03) << s.fit.r0_ohm;
        EXPECT_LT(relative(s.fit.r1_ohm, truth.r1_ohm), 0.05) << s.fit.r1_ohm;
        EXPECT_LT(relative(s.fit.tau1_s, truth.tau1_s), 0.10) << s.fit.tau1_s;
        if (s.kind == 'R') ++pulses;
    }
    EXPECT_GE(pulses, 8);
    EXPECT_GE(ocv_points, 15);
    for (const SegmentParameters& segment : computed.segments) {
        EXPECT_EQ(segment.flagged, 0);
        if (segment.kind == 'R' && segment.r1_ohm.count > 1) {
            EXPECT_LT(relative(segment.r1_ohm.mean, truth.r1_ohm), 0.05);
            EXPECT_GE(segment.r1_ohm.spread, 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ParametersAccuracy,
                         ::testing::Values(AccuracyCase{1, 5.0, 0.015}, AccuracyCase{2, 20.0, 0.015},
                                           AccuracyCase{3, 60.0, 0.015}, AccuracyCase{4, 12.0, 0.030},
                                           AccuracyCase{5, 40.0, 0.008}));

// A cell small enough that its C segments charge it full: every step, all
// after the programme's first C segment, is given against the generator's
// state of charge.
TEST(ParametersStateOfCharge, FollowsTheCellOnceAChargeFilledIt) {
    for (const std::uint64_t seed : {21u, 22u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        gen::Options options = dynamic_cell(seed, 20.0, 60);
        options.lines = 140000;
        options.cell.capacity_ah = 2.5;
        options.cell.initial_soc = 0.5;
        cellpost::testing::ScratchDirectory dir;
        const std::string path = dir / "cell.csv";
        cellpost::testing::write_file(path, gen::generate(options));
        int given = 0;
        double lowest = 1, highest = 0;
        for (const StepParameters& s : parameters_of(path).steps) {
            SCOPED_TRACE("segment " + std::to_string(s.segment) + " step " + std::to_string(s.pulse));
            // The charge column holds the charge in the cell, so this is
            // the generator's own state of charge at that sample.
            const double truth = s.charge_mah / 1000.0 / options.cell.capacity_ah;
            EXPECT_NEAR(s.soc, truth, 0.002);
            lowest = std::min(lowest, s.soc);
            highest = std::max(highest, s.soc);
            if (s.kind == 'D') ++given;
        }
        // The D steps until the small cell is empty, over a wide range.
        EXPECT_GE(given, 5);
        EXPECT_GT(highest - lowest, 0.3);
    }
}

std::int64_t stamp_of(std::string_view line) {
    const std::size_t first = line.find(',');
    const std::size_t second = line.find(',', first + 1);
    std::int64_t stamp = 0;
    std::from_chars(line.data() + first + 1, line.data() + second, stamp);
    return stamp;
}

// The lines whose time stamp jumped from the line before.
std::vector<std::int64_t> gap_lines(const std::string& text) {
    std::vector<std::int64_t> gaps;
    std::int64_t number = 0;
    std::int64_t previous = -1;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line(text.data() + at, end - at);
        ++number;
        if (number > 1) {
            const std::int64_t stamp = stamp_of(line);
            if (previous >= 0 && stamp - previous > 1500) gaps.push_back(number);
            previous = stamp;
        }
        at = end + 1;
    }
    return gaps;
}

// With the generator's faults, the flagged steps are those whose window
// (the sample before the step to the last one fitted) holds a gap, and no
// other; the flag names the gap's lines.
TEST(ParametersFlags, FaultsFlagTheStepsTheyTouchAndNoOther) {
    int touched = 0;
    for (const std::uint64_t seed : {11u, 12u, 13u, 14u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        gen::Options options = dynamic_cell(seed, 20.0, 150);
        options.faults = true;
        cellpost::testing::ScratchDirectory dir;
        const std::string path = dir / "cell.csv";
        const std::string text = gen::generate(options);
        cellpost::testing::write_file(path, text);
        const std::vector<std::int64_t> gaps = gap_lines(text);
        ASSERT_EQ(gaps.size(), 2u);
        for (const StepParameters& s : parameters_of(path).steps) {
            bool inside = false;
            for (const std::int64_t gap : gaps)
                inside = inside || (gap >= s.first_line && gap <= s.last_line);
            EXPECT_EQ(s.flag != ParameterFlag::none, inside)
                << "segment " << s.segment << " step " << s.pulse << ": " << parameter_flag_text(s.flag);
            if (!inside) continue;
            ++touched;
            EXPECT_EQ(s.flag, ParameterFlag::gap);
            EXPECT_EQ(s.flag_last_line - s.flag_first_line, 1);
            EXPECT_TRUE(s.flag_last_line == gaps[0] || s.flag_last_line == gaps[1]);
        }
    }
    EXPECT_GE(touched, 1);
}

// The cases that cannot be measured soundly: each flagged with its cause.
TEST(ParametersFlags, UncertainCasesNameTheirCause) {
    struct Case {
        const char* name;
        int pulse_on, pulse_off;
        double tau1;
        double tau2;  // a second pair of 20 mOhm with this time constant; 0: none
        char kind;
        ParameterFlag expected;
    };
    const Case cases[] = {
        {"a relaxation shorter than three time constants", 10, 30, 40.0, 0.0, 'R',
         ParameterFlag::relaxation_cut_by_pulse},
        {"a pulse of one sample", 1, 60, 10.0, 0.0, 'R', ParameterFlag::pulse_too_short},
        {"a D relaxation cut by the next command before its slow pair settled", 10, 60, 10.0, 3000.0, 'D',
         ParameterFlag::relaxation_cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gen::Options options = dynamic_cell(3, c.tau1, c.pulse_off);
        options.lines = 40000;
        options.cell.pulse_on_s = c.pulse_on;
        if (c.tau2 > 0) {
            options.cell.pairs = 2;
            options.cell.r2_ohm = 0.02;
            options.cell.tau2_s = c.tau2;
        }
        cellpost::testing::ScratchDirectory dir;
        const std::string path = dir / "cell.csv";
        cellpost::testing::write_file(path, gen::generate(options));
        int flagged = 0;
        for (const StepParameters& s : parameters_of(path).steps) {
            if (s.kind != c.kind || s.flag != c.expected) continue;
            ++flagged;
            EXPECT_GE(s.flag_first_line, s.first_line);
            EXPECT_LE(s.flag_last_line, s.last_line);
        }
        EXPECT_GE(flagged, 3);
    }
}

}  // namespace
}  // namespace cellpost

namespace cellpost {
namespace {

// Files of any content (odd values, stamps at the limits of 64 bits, lines
// of the wrong field count) are read to the end; every step still names
// lines in order, and its flag's lines lie within them.
TEST(ParametersOddFiles, AnyContentGivesStepsInOrder) {
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        gen::Options options = dynamic_cell(seed, 20.0, 60);
        options.lines = 30000;
        options.odd = true;
        options.faults = seed % 2 == 0;
        cellpost::testing::ScratchDirectory dir;
        const std::string path = dir / "cell.csv";
        cellpost::testing::write_file(path, gen::generate(options));
        std::int64_t last = 0;
        for (const StepParameters& s : parameters_of(path).steps) {
            EXPECT_GT(s.first_line, last);
            EXPECT_LE(s.first_line, s.last_line);
            last = s.last_line;
            if (s.flag != ParameterFlag::none) {
                EXPECT_LE(s.flag_first_line, s.flag_last_line);
                EXPECT_LE(s.flag_last_line, s.last_line);
            }
        }
    }
}

}  // namespace
}  // namespace cellpost

namespace cellpost {
namespace {

// Every table of the parameters as text, the state of charge included.
std::string tables_of(const Computed& computed) {
    std::string text;
    for (const StepParameters& step : computed.steps) {
        append_parameters_csv(text, step);
        append_summary_csv(text, step);
    }
    for (const SegmentParameters& segment : computed.segments) append_segment_parameters_csv(text, segment);
    return text;
}

// The file read in ranges on threads gives the steps of one pass, to the
// last digit: ranges of about a thousand lines, so that the bounds fall
// inside pulses, relaxations, rests and charges, and the steps, their
// rests and the charges before them straddle them.
TEST(ParametersThreads, StepsAreThoseOfOneThread) {
    struct Case {
        const char* name;
        std::uint64_t seed;
        int pairs;
        bool faults;
        bool odd;
        std::uint32_t sample_interval_ms;
        // The example's small cell, whose charge empties it and whose last D
        // step comes after a rest that has not settled.
        bool small_cell = false;
    };
    const Case cases[] = {
        {"one pair", 21, 1, false, false, 1000},
        {"two pairs", 22, 2, false, false, 1000},
        {"faults", 23, 1, true, false, 1000},
        {"two pairs and faults at half-second samples", 24, 2, true, false, 500},
        {"odd content", 25, 1, true, true, 1000},
        {"a small cell with a rest that has not settled", 5, 2, false, false, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gen::Options options = dynamic_cell(c.seed, 20.0, 60);
        options.lines = 40000;
        options.cell.pairs = c.pairs;
        options.faults = c.faults;
        options.odd = c.odd;
        options.sample_interval_ms = c.sample_interval_ms;
        if (c.small_cell) {
            options.lines = -1;
            options.seconds = 28800;
            options.cell.capacity_ah = gen::Cell{}.capacity_ah;
            options.cell.initial_soc = gen::Cell{}.initial_soc;
        }
        cellpost::testing::ScratchDirectory dir;
        const std::string path = dir / "cell.csv";
        cellpost::testing::write_file(path, gen::generate(options));
        const Computed one = parameters_of(path);
        ASSERT_GT(one.steps.size(), 10u);
        if (c.small_cell) {
            bool unsettled = false;
            for (const StepParameters& step : one.steps) {
                unsettled = unsettled || step.flag == ParameterFlag::not_relaxed;
            }
            EXPECT_TRUE(unsettled);
        }
        const std::string expected = tables_of(one);
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            Context context = cellpost::testing::quiet_context();
            context.threads = threads;
            context.min_range_size = 1;
            EXPECT_EQ(tables_of(parameters_of(path, context)), expected);
        }
    }
}

}  // namespace
}  // namespace cellpost
