// Seeded generator of realistic measurement files.
//
// A file is one header line and one CR LF data line of 25 fields per sample
// of a simulated experiment: a programme of numbered commands (types 1 to 6)
// that first runs `extra_segments` formation segments (C, D, C, D, ...) and
// then the standard segment sequence CRDDDDDDDDDDCRRRDDDDDDDDDD followed by one
// last charge, so that the sequence starts at segment extra_segments + 1 and
// 27 segments follow from there. A clean file passes every rule of the check:
// time of day and time stamp advance without gaps, the error counter moves
// by a few counts only, and every line of one command number carries that
// command's type and parameters.
//
// With faults, a few lines get the wrong parameters or type under their
// command number (findings that the repair mends), two gaps of ten seconds
// and one jump of the error counter are added (findings that stay). The
// generator predicts the check's findings and the repair's work exactly;
// the numbers are in Summary.
//
// The same seed and options give the same bytes on every platform: the
// random numbers come from std::mt19937_64 and are mapped without the
// library's distributions.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cellpost::generator {

// A cell with dynamics: an equivalent circuit of the open-circuit voltage,
// a series resistance R0 and one or two RC pairs. The default cell (off)
// follows its current at once, as it always has.
struct Cell {
    bool dynamic = false;
    int pairs = 1;             // RC pairs, 1 or 2
    double r0_ohm = 0.045;
    double r1_ohm = 0.015;
    double tau1_s = 20.0;
    double r2_ohm = 0.010;
    double tau2_s = 300.0;
    // Relative change of every resistance per unit of state of charge below
    // 0.5, and per kelvin below 25 degrees C: R * (1 + a (0.5 - SOC)) *
    // (1 + b (25 - T)).
    double soc_drift = 0.0;
    double temperature_drift = 0.0;
    // The pulse test's on and off times, seconds (parameters 2 and 3 of its
    // command).
    int pulse_on_s = 10;
    int pulse_off_s = 30;
    // Full capacity, Ah, and the state of charge at the start (below 0:
    // drawn from the seed, as for the default cell).
    double capacity_ah = 2.5;
    double initial_soc = -1.0;
};

// The circuit's values at a state of charge and temperature.
struct CircuitValues {
    double r0_ohm, r1_ohm, tau1_s, r2_ohm, tau2_s;
};
CircuitValues circuit_at(const Cell& cell, double soc, double temperature);

// Open-circuit voltage of the simulated cell at a state of charge (0 to 1).
double open_circuit_voltage(double soc);


struct Options {
    std::uint64_t seed = 1;
    // How large the file gets; the first one that is set (>= 0) counts.
    // With none, `lines` is 10000.
    std::int64_t bytes = -1;    // about this size: the last rest is stretched to reach it
    std::int64_t lines = -1;    // data lines
    std::int64_t seconds = -1;  // simulated duration
    // Milliseconds between samples, 1 to 1000 (a larger step could jump over
    // 23:59:59 and make a gap at midnight).
    std::uint32_t sample_interval_ms = 1000;
    int extra_segments = 0;
    bool faults = false;
    // Odd content, for tests of what the operations make of any file: some
    // commands get a random type, some lines a random command type text,
    // odd values, time and stamp texts (stamps above 2^31 among them), a
    // field too few or too many, a note between the data lines, and a line
    // end of LF or CR CR LF. The summary's predictions do not hold then.
    bool odd = false;
    Cell cell;
};

// What a file holds and what the operations make of it.
struct Summary {
    std::int64_t bytes = 0;
    std::int64_t lines = 0;       // all lines, header included
    std::int64_t data_lines = 0;
    int commands = 0;
    int segments = 0;             // segment starts in the whole file
    int sequence_position = 0;    // where the check finds the standard sequence
    int segment_files = 0;        // files a split at sequence_position writes
    int findings = 0;             // the check's error count
    int findings_after_repair = 0;
    int repaired_lines = 0;       // data lines the repair rebuilds
};

// Checks the options; an empty string when they are usable, otherwise what
// is wrong with them.
std::string validate(const Options& options);

// The whole file in one string, and its summary into `summary` when given.
std::string generate(const Options& options, Summary* summary = nullptr);

class Generator {
public:
    // `options` must pass validate().
    explicit Generator(const Options& options);

    // Appends the next line, CR LF included, to `out`; false (nothing
    // appended) once the file is complete.
    bool next(std::string& out);

    // Complete once next() has returned false; the predictions (positions,
    // findings) are known from the start.
    const Summary& summary() const { return summary_; }

    struct Command {
        int number;
        int type;
        int parameters[4];
        std::int64_t lines;
    };

private:
    enum class Fault : std::uint8_t { none, parameter, type, gap, counter_jump };
    struct PlannedFault {
        std::size_t command;
        std::int64_t line;
        Fault kind;
    };

    void plan(std::int64_t data_lines, bool stretch_last);
    void add_block(char letter);
    void add_command(int type, int p1, int p2, int p3, int p4, std::int64_t weight);
    void plan_faults();
    void write_line(std::string& out);
    void write_plain_line(std::string& out, const Command& command, Fault fault);
    std::uint64_t random() { return random_(); }
    // The odd content's own numbers, so that without it the file is the
    // same as ever.
    std::uint64_t odd_random() { return odd_random_(); }
    bool odd_chance(unsigned percent) { return odd_random() % 100 < percent; }
    void write_odd_line(std::string& out, std::string_view line);
    // Uniform in [-1, 1).
    double noise();

    Options options_;
    Summary summary_;
    std::mt19937_64 random_;
    std::mt19937_64 odd_random_;
    std::int64_t odd_stamp_offset_ = -1;  // added to every stamp; -1 until chosen
    std::vector<Command> commands_;
    std::vector<PlannedFault> faults_;
    std::size_t next_fault_ = 0;
    std::int64_t stretch_to_bytes_ = -1;
    bool header_done_ = false;
    bool done_ = false;

    // Programme state while planning.
    int last_type_ = 0;
    bool r_latch_ = false;

    // Simulation state.
    std::size_t command_ = 0;
    std::int64_t line_in_command_ = 0;
    std::int64_t elapsed_ms_ = 0;
    std::int64_t start_ms_ = 0;     // time of day of the first sample, ms
    std::int64_t stamp_base_ = 0;
    std::int64_t error_counter_ = 0;
    std::int64_t cycle_ = 0;
    double soc_ = 0.35;
    double capacity_ah_ = 2.5;
    double temperature_ = 24.0;
    double energy_wh_ = 0.0;
    // The dynamic cell's RC voltages.
    double rc1_v_ = 0.0;
    double rc2_v_ = 0.0;
};

}  // namespace cellpost::generator
