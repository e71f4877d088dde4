/*
 * Simulates a battery cell going through a fixed programme of commands and writes each sample as a
 * line of comma-separated text. The constructor does all the planning: it seeds the state, turns
 * the wanted size into line counts, places the faults and predicts what a check of the file will
 * find. After that, next() appends one line per call, walking through the commands and faults in
 * order and carrying charge, temperature, energy and time from line to line. Since each random
 * draw advances a shared generator, the order of the draws is part of the output for a given seed.
 */
#include "generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

namespace cellpost::generator {

namespace {

constexpr std::string_view header_line =
    "Time,Time Stamp,Cycle,Step Time,Set Current,Set Voltage,Current,Voltage,Temperature,"
    "Ambient Temperature,Power,Energy,Charge,Resistance,Command Number,Command Type,"
    "Parameter 1,Parameter 2,Parameter 3,Parameter 4,Charger State,Balancer,Heater,"
    "Error Counter,Status\r\n";

constexpr std::string_view standard_sequence = "CRDDDDDDDDDDCRRRDDDDDDDDDD";
// Lower bound for each command, however small the request. The programme without extra segments
// has 62 commands, so it never gets shorter than 186 data lines.
constexpr std::int64_t min_command_lines = 3;
// Commands that take a fault need lines before and after the faulty one.
constexpr std::int64_t min_fault_lines = 8;
constexpr std::int64_t default_lines = 10000;
constexpr std::int64_t gap_ms = 10000;
constexpr std::int64_t counter_jump = 150;
// Together 0.075 ohm, the whole resistance of the cell that is not dynamic. The charge current of
// both kinds of cell is limited with this sum.
constexpr double series_resistance = 0.045;
constexpr double polarisation_resistance = 0.030;

// Twenty digits hold the largest 64-bit value. The digits come out lowest first and are appended
// backwards; the do loop makes 0 come out as "0".
void append_uint(std::string& out, std::uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}

void append_int(std::string& out, std::int64_t value) {
    if (value < 0) {
        out += '-';
        append_uint(out, static_cast<std::uint64_t>(-value));
    } else {
        append_uint(out, static_cast<std::uint64_t>(value));
    }
}

// `value` rounded to `decimals` places, as fixed-point text.
void append_fixed(std::string& out, double value, int decimals) {
    // The value is rounded once, as an integer, and then split, so the text does not depend on the
    // locale: 3.14159 with 2 places becomes 314, then "3", "." and "14".
    std::int64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    auto scaled = static_cast<std::int64_t>(std::llround(value * static_cast<double>(scale)));
    // The sign is taken after rounding, so -0.0004 with 3 places gives "0.000" without a minus.
    if (scaled < 0) {
        out += '-';
        scaled = -scaled;
    }
    append_uint(out, static_cast<std::uint64_t>(scaled / scale));
    out += '.';
    std::int64_t fraction = scaled % scale;
    // Going down by place keeps leading zeros: a fraction of 5 out of 100 is written "05".
    for (std::int64_t place = scale / 10; place > 0; place /= 10) {
        out += static_cast<char>('0' + fraction / place);
        fraction %= place;
    }
}

// Needs a value from 0 to 99; a larger one would give a character that is no digit.
void append_two_digits(std::string& out, std::int64_t value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}


// The check's letter rule over the first line of a run of type `t` after a
// run of type `p`.
char letter_for(int p, int t, bool& latch) {
    // The latch blocks a further R until a run of type 1 begins or a run of type 2 ends. The runs
    // 1, 2, 1, 4, 5, 4, 3 give C, then R, then D.
    char letter = 0;
    if (p == 4 && t == 3) {
        letter = 'D';
    } else if (p == 4 && t == 5 && !latch) {
        letter = 'R';
    } else if (p == 2) {
        // Tested before the types of the new run, so what follows a charge directly never gets a
        // letter, not even a discharge; it only clears the latch.
        if (t != 2) latch = false;
    } else if (t == 2) {
        letter = 'C';
    } else if (t == 1) {
        latch = false;
    }
    // C and D set the latch as well, so a pulse test after a discharge is no R without a type 1 in
    // between.
    if (letter != 0) latch = true;
    return letter;
}

// The extraction's state rules: whether the first line of a run of type `t`
// after a run of type `p` starts a segment. `open` is the state.
bool starts_segment(int p, int t, bool& open) {
    if (open) {
        // A change from 4 to 5 is no boundary, so a pulse test stays inside an open segment.
        // add_block therefore puts a type 1 between two R blocks.
        const bool boundary = (p == 2 && t != 2) || (p != 2 && t == 2) || t == 1 || (p == 4 && t == 3);
        if (!boundary) return false;
        open = false;
    }
    // Reached with no segment open, which includes one closed just above: a change from 4 to 3
    // ends the old segment and starts the next on the same line.
    if ((t == 2 || t == 3 || t == 5) && t != p) {
        open = true;
        return true;
    }
    return false;
}

}  // namespace

// Rises steadily from 3.25 V at charge 0 to 4.20 V at charge 1, so a full cell sits exactly at the
// 4200 mV limit of the charge commands.
double open_circuit_voltage(double soc) { return 3.25 + 0.75 * soc + 0.2 * soc * soc * soc; }

// Both drifts scale the resistances by one common factor and leave the time constants alone. With
// soc_drift 0.4, charge 0.25 and 25 degrees the factor is 1.1, which turns 0.045 ohm into 0.0495.
CircuitValues circuit_at(const Cell& cell, double soc, double temperature) {
    const double scale =
        (1.0 + cell.soc_drift * (0.5 - soc)) * (1.0 + cell.temperature_drift * (25.0 - temperature));
    // With one pair the second resistance is 0, so that pair is driven towards 0 V and needs no
    // case of its own in write_plain_line.
    return CircuitValues{cell.r0_ohm * scale, cell.r1_ohm * scale, cell.tau1_s,
                         cell.pairs >= 2 ? cell.r2_ohm * scale : 0.0, cell.tau2_s};
}

// Returns the first problem as text, or an empty string when the options can be used. The cell's
// values are looked at only when the cell is dynamic.
std::string validate(const Options& options) {
    if (options.sample_interval_ms < 1 || options.sample_interval_ms > 1000) {
        return "the sample interval must be 1 to 1000 ms";
    }
    if (options.extra_segments < 0 || options.extra_segments > 1000000) {
        return "the extra segments must be 0 to 1000000";
    }
    // Only 0 is refused: a negative number stands for "not given", as the trial run in the
    // constructor uses it.
    if (options.bytes == 0 || options.lines == 0 || options.seconds == 0) {
        return "the size, lines or seconds must be above 0";
    }
    const Cell& cell = options.cell;
    if (cell.dynamic) {
        if (cell.pairs < 1 || cell.pairs > 2) return "the cell has 1 or 2 RC pairs";
        // The comparisons are negated as a whole so that NaN, for which each comparison is false,
        // is refused too.
        if (!(cell.r0_ohm > 0.0 && cell.r0_ohm < 10.0) || !(cell.r1_ohm >= 0.0 && cell.r1_ohm < 10.0) ||
            !(cell.r2_ohm >= 0.0 && cell.r2_ohm < 10.0)) {
            return "the cell's resistances must be 0 to 10 ohm (R0 above 0)";
        }
        if (!(cell.tau1_s > 0.0 && cell.tau1_s < 1e6) || !(cell.tau2_s > 0.0 && cell.tau2_s < 1e6)) {
            return "the cell's time constants must be above 0 s";
        }
        // Charge is at most 0.5 away from the middle, so 1.9 leaves a factor of at least 0.05. The
        // other limit keeps its factor above 0 while the temperature is less than 20 K from 25.
        // Resistances thus never turn negative.
        if (!(std::fabs(cell.soc_drift) <= 1.9) || !(std::fabs(cell.temperature_drift) <= 0.05)) {
            return "the cell's drifts must be within 1.9 per unit of charge and 0.05 per kelvin";
        }
        if (!(cell.capacity_ah >= 0.01 && cell.capacity_ah <= 10000.0)) {
            return "the capacity must be 0.01 to 10000 Ah";
        }
        // A negative value passes and makes the constructor keep the charge drawn from the seed.
        if (!(cell.initial_soc <= 1.0)) return "the initial state of charge must be 0 to 1";
        const auto seconds_ok = [](int s) { return s >= 1 && s <= 100000; };
        if (!seconds_ok(cell.pulse_on_s) || !seconds_ok(cell.pulse_off_s)) {
            return "the pulse times must be 1 to 100000 s";
        }
    }
    return {};
}

// The odd content has a random source of its own, so its draws do not shift those of the
// simulation. The options are expected to have passed validate().
Generator::Generator(const Options& options)
    : options_(options), random_(options.seed), odd_random_(options.seed ^ 0x6F6464u) {
    // A start time from 06:00:00 to 09:59:59, in milliseconds since midnight.
    start_ms_ = (6 * 3600 + static_cast<std::int64_t>(random() % (4 * 3600))) * 1000;
    // Below 2^30, so the stamp cannot pass 2^31 before about 12 days of simulated time.
    stamp_base_ = static_cast<std::int64_t>(random() % (std::uint64_t{1} << 30));
    error_counter_ = static_cast<std::int64_t>(random() % 40);
    // noise() lies between -1 and 1, which gives a charge of 0.3 to 0.5. It is drawn even if
    // initial_soc replaces it, so the later draws stay the same.
    soc_ = 0.3 + 0.1 * (noise() + 1.0);
    if (options.cell.dynamic) {
        capacity_ah_ = options.cell.capacity_ah;
        if (options.cell.initial_soc >= 0.0) soc_ = options.cell.initial_soc;
    }

    std::int64_t data_lines = default_lines;
    bool stretch = false;
    if (options.bytes > 0) {
        // A trial run of the same programme gives the mean line length.
        Options trial = options;
        // Without this the trial would start a trial of its own, without end.
        trial.bytes = -1;
        trial.seconds = -1;
        trial.lines = 20000;
        trial.faults = false;
        Generator sample(trial);
        std::string scratch;
        while (sample.next(scratch)) scratch.clear();
        const double mean = static_cast<double>(sample.summary().bytes - static_cast<std::int64_t>(header_line.size())) /
                            static_cast<double>(sample.summary().data_lines);
        const double room = static_cast<double>(options.bytes - static_cast<std::int64_t>(header_line.size()));
        // Aims 3 percent low, so that the stretched last rest can fill the remainder: 1000000
        // bytes of room at 125 bytes a line plan 7760 lines. Room below 0 for a tiny size still
        // gives 1.
        data_lines = std::max<std::int64_t>(1, static_cast<std::int64_t>(0.97 * room / mean));
        stretch_to_bytes_ = options.bytes;
        stretch = true;
    } else if (options.lines > 0) {
        data_lines = options.lines;
    } else if (options.seconds > 0) {
        data_lines = std::max<std::int64_t>(1, options.seconds * 1000 / options.sample_interval_ms);
    }
    plan(data_lines, stretch);
    if (options.faults) plan_faults();
    if (options.odd) {
        for (auto& command : commands_) {
            // Only the type changes; the number, parameters and line count stay as planned. Later
            // code must therefore cope with parameters that do not suit the type.
            if (odd_chance(15)) command.type = static_cast<int>(odd_random() % 7);
        }
    }

    // Predictions: run the check's letter rule and the extraction's segment
    // rule over the runs of equal command type, faulty lines included.
    std::string letters;
    int p = 0;
    bool latch = false;
    bool open = false;
    bool first = true;
    for (std::size_t i = 0; i < commands_.size(); ++i) {
        std::vector<int> runs{commands_[i].type};
        for (const auto& fault : faults_) {
            // A type fault changes one line in the middle of the command, so the reader sees three
            // runs, such as 1, 6, 1.
            if (fault.command == i && fault.kind == Fault::type) runs = {commands_[i].type, 6, commands_[i].type};
        }
        for (const int t : runs) {
            char letter = 0;
            if (first) {
                // The first line has no run before it, so its letter follows from the type alone.
                // add_command starts its latch in the same way.
                letter = t == 2 ? 'C' : t == 3 ? 'D' : t == 5 ? 'R' : 0;
                if (letter != 0) latch = true;
                first = false;
            } else if (t != p) {
                letter = letter_for(p, t, latch);
            }
            if (letter != 0) letters += letter;
            // Neighbouring commands of equal type form a single run, so they do not count twice.
            if (t != p || i == 0) summary_.segments += starts_segment(p, t, open) ? 1 : 0;
            p = t;
        }
    }
    const std::size_t found = letters.find(standard_sequence);
    // Counted from 1, with 0 for "not found". Each extra segment adds one letter in front, so K of
    // them put the sequence at K + 1.
    summary_.sequence_position = found == std::string::npos ? 0 : static_cast<int>(found) + 1;
    if (summary_.sequence_position > 0) {
        // With two extra segments there are 29 in all and the sequence is at 3, so 29 - 3 + 1 = 27
        // remain.
        summary_.segment_files = std::min(27, summary_.segments - summary_.sequence_position + 1);
    }
    int mended = 0;
    int kept = 0;
    for (const auto& fault : faults_) {
        if (fault.kind == Fault::parameter || fault.kind == Fault::type) ++mended;
        if (fault.kind == Fault::gap || fault.kind == Fault::counter_jump) ++kept;
    }
    summary_.repaired_lines = mended;
    // A missing sequence is a finding of its own, which a repair does not remove. With all seven
    // faults placed and the sequence found, 3 findings remain after the repair and 2 * 4 + 3 = 11
    // stand before it.
    summary_.findings_after_repair = kept + (summary_.sequence_position == 0 ? 1 : 0);
    summary_.findings = 2 * mended + summary_.findings_after_repair;
    summary_.commands = static_cast<int>(commands_.size());
}

// Uniform from -1 up to, but not including, 1. The shift leaves 53 bits of a 64-bit draw, which a
// double holds exactly. Each call uses up one draw, so adding or moving a call changes the file
// for a given seed.
double Generator::noise() {
    return static_cast<double>(random() >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Numbers the command from 1 and, until plan() converts it, keeps the weight in the field for the
// lines. It also follows the latch of the letter rule, which add_block asks before it adds an R.
void Generator::add_command(int type, int p1, int p2, int p3, int p4, std::int64_t weight) {
    commands_.push_back(Command{static_cast<int>(commands_.size()) + 1, type, {p1, p2, p3, p4}, weight});
    bool latch = r_latch_;
    if (commands_.size() == 1) {
        latch = type == 2 || type == 3 || type == 5;
    } else if (type != last_type_) {
        // Called only for its effect on the latch; the letter is not needed.
        letter_for(last_type_, type, latch);
    }
    r_latch_ = latch;
    last_type_ = type;
}

// One segment of the programme with the commands that lead into it: a C is a
// charge followed by a rest, a D a discharge after a relaxation (type 4),
// an R a pulse test after a relaxation with the R latch clear.
void Generator::add_block(char letter) {
    switch (letter) {
        case 'C':
            // Charges with 1250 mA up to 4200 mV; the third parameter, 50 mA, is the floor of the
            // falling current in write_plain_line.
            add_command(2, 1250, 4200, 50, 0, 24);
            add_command(1, 0, 0, 0, 0, 4);
            break;
        case 'D': {
            // Only a change from 4 to 3 gives the letter D.
            if (last_type_ != 4) add_command(4, 0, 0, 0, 0, 1);
            // Discharge steps of different currents, as a parameter
            // identification runs them.
            static constexpr int currents[] = {500, 1000, 2500, 1500, 3000, 750, 2000, 1250, 4000, 250};
            // The number of commands so far picks the current. A D after a D adds two commands, so
            // it moves on by two entries: with 7 commands planned it is 1250 mA, with 9 it is 250.
            const int current = currents[static_cast<std::size_t>(commands_.size()) % 10];
            add_command(3, current, 3000, 0, 0, 8);
            add_command(4, 0, 0, 0, 0, 4);
            break;
        }
        case 'R':
            // The order matters: the type 1 clears the latch and becomes the last type, so the
            // next line then adds the type 4 from which an R has to start.
            if (r_latch_) add_command(1, 0, 0, 0, 0, 1);
            if (last_type_ != 4) add_command(4, 0, 0, 0, 0, 1);
            if (options_.cell.dynamic) {
                add_command(5, 3000, options_.cell.pulse_on_s, options_.cell.pulse_off_s, 0, 2);
            } else {
                add_command(5, 3000, 10, 30, 0, 2);
            }
            add_command(4, 0, 0, 0, 0, 3);
            break;
        default:
            break;
    }
}

// Turns a wanted number of data lines into the list of commands with their line counts and rest
// durations.
void Generator::plan(std::int64_t data_lines, bool stretch_last) {
    // The programme is fixed; its commands carry weights that are turned into
    // line counts once the whole programme is known.
    add_command(6, 0, 0, 0, 0, 1);
    add_command(1, 0, 0, 0, 0, 3);
    for (int i = 0; i < options_.extra_segments; ++i) add_block(i % 2 == 0 ? 'C' : 'D');
    for (const char letter : standard_sequence) add_block(letter);
    add_block('C');

    std::int64_t total_weight = 0;
    for (const auto& command : commands_) total_weight += command.lines;
    std::int64_t planned = 0;
    for (auto& command : commands_) {
        // The weights add up to 354 without extra segments, so a discharge of weight 8 in 10000
        // lines gets 225.99, cut to 225. The minimum may push the sum above the request, and
        // nothing is taken back then.
        const double share = static_cast<double>(data_lines) * static_cast<double>(command.lines) /
                             static_cast<double>(total_weight);
        command.lines = std::max<std::int64_t>(min_command_lines, static_cast<std::int64_t>(share));
        planned += command.lines;
    }
    // The last rest takes what the rounding left over; with a size to reach
    // it is stretched while the file is written.
    auto& last = commands_.back();
    if (planned < data_lines && !stretch_last) last.lines += data_lines - planned;
    // Rest durations (parameter 1, seconds) follow the planned lines.
    for (auto& command : commands_) {
        if (command.type == 1 || command.type == 4) {
            // One second more than the planned time, in whole seconds: 225 lines at 1000 ms give
            // 226.
            command.parameters[0] =
                static_cast<int>(command.lines * options_.sample_interval_ms / 1000 + 1);
        }
    }
}

void Generator::plan_faults() {
    // Faults go into distinct long commands after the first segment start, so
    // that every one of them is seen by the check as predicted.
    std::size_t first_segment = 0;
    while (first_segment < commands_.size() && commands_[first_segment].type != 2) ++first_segment;
    std::vector<std::size_t> long_commands;
    std::vector<std::size_t> long_rests;
    // Leaves out the last command, whose length is not yet fixed when a size has to be reached.
    for (std::size_t i = first_segment + 1; i + 1 < commands_.size(); ++i) {
        if (commands_[i].lines < min_fault_lines) continue;
        (commands_[i].type == 1 ? long_rests : long_commands).push_back(i);
    }
    const auto take = [&](std::vector<std::size_t>& from, Fault kind) {
        // In a short file there may be no command left; the fault is dropped, and the predictions
        // count only those in faults_.
        if (from.empty()) return;
        const std::size_t pick = static_cast<std::size_t>(random() % from.size());
        const std::size_t command = from[pick];
        // A command leaves the list once used, so no command carries two faults.
        from.erase(from.begin() + static_cast<std::ptrdiff_t>(pick));
        const std::int64_t span = commands_[command].lines - 4;
        // At least two lines of the command stay before and after the fault: with 8 lines the
        // choice is 2 to 5, counted from 0.
        const std::int64_t line = 2 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span));
        faults_.push_back(PlannedFault{command, line, kind});
    };
    // The type fault needs a rest: 1, 6, 1 produces no letter, whereas a charge cut in two would
    // count as a second C and spoil the sequence.
    take(long_rests, Fault::type);
    for (int i = 0; i < 3; ++i) take(long_commands, Fault::parameter);
    for (int i = 0; i < 2; ++i) take(long_commands, Fault::gap);
    take(long_commands, Fault::counter_jump);
    // write_line only moves forward through the faults, so they have to be in the order of the
    // file.
    std::sort(faults_.begin(), faults_.end(), [](const PlannedFault& a, const PlannedFault& b) {
        return a.command != b.command ? a.command < b.command : a.line < b.line;
    });
}

// Builds the whole file in memory. The summary may be null; it is copied after the loop, when the
// byte and line counts are complete.
std::string generate(const Options& options, Summary* summary) {
    Generator generator(options);
    std::string text;
    while (generator.next(text)) {
    }
    if (summary != nullptr) *summary = generator.summary();
    return text;
}

// Appends one line to `out`, which may already hold earlier lines, and returns true. At the end it
// returns false without touching `out`, and does so on each further call.
bool Generator::next(std::string& out) {
    if (done_) return false;
    if (!header_done_) {
        header_done_ = true;
        out += header_line;
        summary_.bytes += static_cast<std::int64_t>(header_line.size());
        summary_.lines += 1;
        return true;
    }
    while (command_ < commands_.size()) {
        const bool last = command_ + 1 == commands_.size();
        // With a size to reach, the last command ignores its planned count and goes on until the
        // bytes written reach the size, but not below the minimum of lines.
        const bool more = last && stretch_to_bytes_ > 0 ? (line_in_command_ < min_command_lines ||
                                                            summary_.bytes < stretch_to_bytes_)
                                                         : line_in_command_ < commands_[command_].lines;
        if (more) break;
        ++command_;
        line_in_command_ = 0;
    }
    if (command_ >= commands_.size()) {
        done_ = true;
        return false;
    }
    const std::size_t before = out.size();
    write_line(out);
    summary_.bytes += static_cast<std::int64_t>(out.size() - before);
    summary_.lines += 1;
    summary_.data_lines += 1;
    ++line_in_command_;
    // Advanced after the line, so the first sample lies exactly at the start time.
    elapsed_ms_ += options_.sample_interval_ms;
    return true;
}

void Generator::write_line(std::string& out) {
    const Command& command = commands_[command_];
    Fault fault = Fault::none;
    // Drops faults that lie behind the current line, so the one at next_fault_ is the next still
    // to come.
    while (next_fault_ < faults_.size() &&
           (faults_[next_fault_].command < command_ ||
            (faults_[next_fault_].command == command_ && faults_[next_fault_].line < line_in_command_))) {
        ++next_fault_;
    }
    if (next_fault_ < faults_.size() && faults_[next_fault_].command == command_ &&
        faults_[next_fault_].line == line_in_command_) {
        fault = faults_[next_fault_].kind;
    }
    if (!options_.odd) return write_plain_line(out, command, fault);
    // The line is made as usual, then changed.
    const std::size_t at = out.size();
    // The simulation and its counters must advance for odd lines too, so the normal line is
    // produced, copied and cut off again before its changed form is appended.
    write_plain_line(out, command, fault);
    const std::string line = out.substr(at);
    out.resize(at);
    write_odd_line(out, line);
}

void Generator::write_plain_line(std::string& out, const Command& command, Fault fault) {
    // The gap and the jump are added to running totals before the line is formatted, so they show
    // on this line and remain in all later ones.
    if (fault == Fault::gap) elapsed_ms_ += gap_ms;
    if (fault == Fault::counter_jump) error_counter_ += counter_jump;
    if (line_in_command_ == 0) {
        // The bench logs a couple of recoverable errors along the way.
        const std::size_t n = commands_.size();
        if (command_ == n / 3 || command_ == 2 * n / 3) error_counter_ += 1;
        if (command.type == 2) ++cycle_;
    }

    // Simulated cell.
    const double dt_hours = options_.sample_interval_ms / 3600000.0;
    const double ocv = open_circuit_voltage(soc_);
    double current = 0.0;
    double set_current = 0.0;
    int set_voltage = 0;
    int status = 0;
    switch (command.type) {
        case 2: {
            set_current = command.parameters[0] / 1000.0;
            set_voltage = command.parameters[1];
            const double limit = command.parameters[1] / 1000.0;
            // Close to full, the voltage limit lowers the current: at charge 0.95 the open-circuit
            // voltage is 4.134 V, and 0.066 V over 0.075 ohm leaves about 0.88 A.
            current = std::min(set_current, (limit - ocv) / (series_resistance + polarisation_resistance));
            current = std::max(current, command.parameters[2] / 1000.0);
            status = 0x0001;
            break;
        }
        case 3:
            set_current = -command.parameters[0] / 1000.0;
            set_voltage = command.parameters[1];
            // An almost empty cell delivers nothing more, while the set current is still reported.
            current = soc_ > 0.03 ? set_current : 0.0;
            status = 0x0002;
            break;
        case 5: {
            const std::int64_t second = line_in_command_ * options_.sample_interval_ms / 1000;
            const int period = command.parameters[1] + command.parameters[2];
            set_current = -command.parameters[0] / 1000.0;
            // With 10 s on and 30 s off, seconds 0 to 9 of each 40 carry the pulse. Odd types can
            // bring a command with two zeros here, and the test of the period avoids a division by
            // zero.
            current = period > 0 && second % period < command.parameters[1] ? set_current : 0.0;
            status = 0x0004;
            break;
        }
        default:
            break;
    }
    current += 0.0008 * noise();
    // A second at -3 A takes 3 / 3600 / 2.5, about 0.00033, from the charge of a 2.5 Ah cell. The
    // clamp keeps the noise from leaving 0 to 1.
    soc_ = std::clamp(soc_ + current * dt_hours / capacity_ah_, 0.0, 1.0);
    double voltage = 0.0;
    if (options_.cell.dynamic) {
        // The current holds over the interval up to this sample: each RC
        // voltage moves towards Ri * I by the exact step of its exponential.
        const CircuitValues values = circuit_at(options_.cell, soc_, temperature_);
        const double dt_s = options_.sample_interval_ms / 1000.0;
        // At 1 s and a time constant of 20 s the factor is 0.951: under -3 A through 0.015 ohm the
        // pair heads for -0.045 V and covers about 0.0022 V in the first step.
        const double k1 = std::exp(-dt_s / values.tau1_s);
        const double k2 = std::exp(-dt_s / values.tau2_s);
        rc1_v_ = rc1_v_ * k1 + values.r1_ohm * current * (1.0 - k1);
        rc2_v_ = rc2_v_ * k2 + values.r2_ohm * current * (1.0 - k2);
        voltage = ocv + current * values.r0_ohm + rc1_v_ + rc2_v_ + 0.0003 * noise();
    } else {
        voltage = ocv + current * (series_resistance + polarisation_resistance) + 0.0003 * noise();
    }
    // Each line covers 0.2 percent of the way to a target that grows with the current, 28.5
    // degrees at 3 A.
    temperature_ += ((24.0 + 1.5 * std::fabs(current)) - temperature_) * 0.002 + 0.004 * noise();
    const double power = voltage * current;
    energy_wh_ += power * dt_hours;

    const std::int64_t now_ms = start_ms_ + elapsed_ms_;
    // The clock starts again at 00:00:00 after midnight; the stamp below runs on and wraps at 2^31
    // instead.
    const std::int64_t seconds = (now_ms / 1000) % 86400;
    append_two_digits(out, seconds / 3600);
    out += ':';
    append_two_digits(out, seconds / 60 % 60);
    out += ':';
    append_two_digits(out, seconds % 60);
    out += ',';
    append_int(out, (stamp_base_ + elapsed_ms_) % 2147483648LL);
    out += ',';
    append_int(out, cycle_);
    out += ',';
    // Derived from the line count and not from the elapsed time, so a gap does not show here. At
    // 500 ms the first lines read 0, 0, 1, 1.
    append_int(out, line_in_command_ * options_.sample_interval_ms / 1000);
    out += ',';
    append_int(out, std::llround(set_current * 1000.0));
    out += ',';
    append_int(out, set_voltage);
    out += ',';
    append_fixed(out, current, 3);
    out += ',';
    append_fixed(out, voltage, 4);
    out += ',';
    append_fixed(out, temperature_, 2);
    out += ',';
    append_fixed(out, 23.5 + 0.05 * noise(), 2);
    out += ',';
    append_fixed(out, power, 3);
    out += ',';
    append_fixed(out, energy_wh_, 4);
    out += ',';
    // The charge held by the cell in mAh: 0.4 of 2.5 Ah is written as 1000.00.
    append_fixed(out, soc_ * capacity_ah_ * 1000.0, 2);
    out += ',';
    append_int(out, 52);
    out += ',';
    append_int(out, command.number);
    out += ',';
    // Only the written type changes. The command number and the simulated values stay those of the
    // real command, so the line contradicts its neighbours.
    append_int(out, fault == Fault::type ? 6 : command.type);
    for (int i = 0; i < 4; ++i) {
        out += ',';
        // A parameter fault raises Parameter 2 by one on this single line, for example 4200 to
        // 4201.
        append_int(out, command.parameters[i] + (fault == Fault::parameter && i == 1 ? 1 : 0));
    }
    out += ',';
    append_int(out, command.type == 2 ? 1 : 0);
    out += ",0,0,";
    append_int(out, error_counter_);
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%04X", status);
    out += ',';
    out += flags;
    out += "\r\n";
}

namespace {

// Texts that a field of a measurement file may hold besides its usual one.
constexpr std::string_view odd_numbers[] = {"", "-0", "+1.5", "1e3", "abc", " 7", "0.000", "-12345.678901",
                                            "99999999999999999999", "3.", ".5", "--1", "\"q\""};
constexpr std::string_view odd_clocks[] = {"9:5:3", "23:59:59", "00:00:00", "25:61:99", "xx", "",
                                           "12:00:00.5", "123456789012345678"};
// Command types as plain digits, and texts on which number readers may differ, such as a leading
// space, trailing letters or a leading zero.
constexpr std::string_view odd_types[] = {"0", "1", "2", "3", "4", "5", "6", "7", " 3", "3x", "", "-2", "02"};
constexpr std::string_view odd_line_ends[] = {"\n", "\r\r\n"};

}  // namespace

void Generator::write_odd_line(std::string& out, std::string_view line) {
    std::string_view body = line.substr(0, line.size() - 2);  // without CR LF
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t comma = body.find(',', start);
        // For the last field `comma` is npos, and substr cuts the overlong length at the end of
        // the text.
        fields.emplace_back(body.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    const auto pick = [this](const auto& texts) {
        return std::string(texts[odd_random() % std::size(texts)]);
    };
    // Stamps above 2^31, for the whole file or a line.
    if (odd_stamp_offset_ < 0) odd_stamp_offset_ = odd_chance(50) ? std::int64_t{3000000000} : 0;
    if (odd_stamp_offset_ > 0 || odd_chance(2)) {
        // Both offsets exceed 2^31 by themselves, so the result does too, whatever the stamp was.
        const std::int64_t offset = odd_stamp_offset_ > 0 ? odd_stamp_offset_ : std::int64_t{2200000000};
        // Has to come before the replacements below, which may put a text that is no number into
        // this field.
        const std::int64_t stamp = std::strtoll(fields[1].c_str(), nullptr, 10) + offset;
        fields[1].clear();
        append_int(fields[1], stamp);
    }
    if (odd_chance(3)) fields[0] = pick(odd_clocks);
    if (odd_chance(2)) fields[1] = pick(odd_numbers);
    // Field numbers counted from 1: Current, Voltage, Temperature and Charge.
    for (const int field : {7, 8, 9, 13}) {
        if (odd_chance(2)) fields[static_cast<std::size_t>(field) - 1] = pick(odd_numbers);
    }
    if (odd_chance(3)) fields[15] = pick(odd_types);
    // Comes after the changes by index, which need all 25 fields. If both this and the next line
    // apply, there are 25 again, the last one being "extra".
    if (odd_chance(1)) fields.pop_back();
    if (odd_chance(1)) fields.emplace_back("extra");
    if (odd_chance(1)) out += "# a note between the data lines\r\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += fields[i];
    }
    out += odd_chance(20) ? pick(odd_line_ends) : std::string("\r\n");
}

}  // namespace cellpost::generator
