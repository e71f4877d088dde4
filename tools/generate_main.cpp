// cellpost-generate: writes a seeded, realistic measurement file.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "batch.hpp"
#include "generator.hpp"
#include "help_text.hpp"

#ifndef CELLPOST_VERSION
// Fallback for builds that do not define the macro. It has to be a string literal, because main
// joins it to the program name by literal concatenation.
#define CELLPOST_VERSION "unknown"
#endif

namespace {

using cellpost::cli::exit_usage;

// The 27 files are the 26 letters of the sequence plus the last charge that plan() adds; this text
// has to change with standard_sequence there.
constexpr const char* description =
    "Writes a measurement file of a simulated battery-cell experiment to OUTPUT ('-' for standard output): a "
    "header line, then one CR LF line of 25 fields per sample. The programme runs the extra segments (C, D, C, "
    "D, ...), then the standard segment sequence CRDDDDDDDDDDCRRRDDDDDDDDDD and one last charge, so that the check "
    "finds the sequence at position K+1 and a split there writes 27 segment files. Without --faults the check "
    "finds nothing.";

// The default of 10000 repeats default_lines in generator.cpp, and the rule that the first size
// counts is carried out by the loop over parse_order() in main.
constexpr const char* footer =
    "Size: the first of --size, --lines and --seconds given counts (default --lines 10000); a programme needs a "
    "few hundred lines at least, and smaller requests get them.\n"
    "Exit status: 0 on success, 1 when OUTPUT cannot be written, 64 on a usage error.\n";

// Reads a whole decimal count, with a unit after it if allow_suffix is set: "10Mi" gives 10 *
// 1048576 = 10485760. On failure it returns false and leaves `out` untouched, so callers keep
// their earlier value.
bool parse_count(const char* text, std::int64_t& out, bool allow_suffix) {
    if (text == nullptr || *text == '\0') return false;
    // strtoll reports an overflow only through errno and never resets it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // end == text means that no digit was read, as in "k" alone.
    if (errno != 0 || end == text || value < 0) return false;
    std::int64_t scale = 1;
    const std::string_view suffix(end);
    if (!suffix.empty()) {
        if (!allow_suffix) return false;
        if (suffix == "k" || suffix == "K") {
            scale = 1000;
        } else if (suffix == "M") {
            scale = 1000 * 1000;
        } else if (suffix == "G") {
            scale = 1000 * 1000 * 1000;
        } else if (suffix == "Ki") {
            scale = 1024;
        } else if (suffix == "Mi") {
            scale = 1024 * 1024;
        } else if (suffix == "Gi") {
            // The product is computed as int; 1073741824 still fits into 32 bits, but a larger
            // unit would need a 64-bit factor.
            scale = 1024 * 1024 * 1024;
        } else {
            return false;
        }
    }
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    if (value > INT64_MAX / scale) return false;
    out = value * scale;
    return true;
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "cellpost-generate: %s\n", what.c_str());
    std::fputs("Run 'cellpost-generate --help' for more information.\n", stderr);
    return exit_usage;
}

// A count for --seed, --size, --lines or --seconds; "" when it is one.
CLI::Validator count_validator(bool allow_suffix, std::int64_t low, std::int64_t high) {
    // The lambda copies the limits, since it is kept by the option and called during parsing, long
    // after this function has returned.
    return CLI::Validator(
        [=](const std::string& value) -> std::string {
            std::int64_t number = 0;
            if (!parse_count(value.c_str(), number, allow_suffix)) {
                return "'" + value + "' is not " +
                       (allow_suffix ? "a count (with k, M, G, Ki, Mi or Gi after it, if any)" : "a number");
            }
            // The limits apply after scaling, so "1k" is compared as 1000; the message repeats the
            // text as it was typed.
            if (number < low || number > high) {
                return value + " is out of range; give " + std::to_string(low) + " to " + std::to_string(high);
            }
            return {};
        },
        allow_suffix ? "BYTES" : "N");
}

// Closes the file if an exception leaves main early. Standard output is left alone because main
// does not own it.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr && file != stdout) std::fclose(file);
    }
};

}  // namespace

int main(int argc, char** argv) {
    cellpost::generator::Options options;
    std::string output;
    bool summary = false;
    // The counts are bound as text, since CLI11 only checks them here; parse_count converts them
    // after parsing. An empty string means that the option was not given.
    std::string size;
    std::string lines;
    std::string seconds;
    std::string seed;

    CLI::App app{description, "cellpost-generate"};
    app.set_version_flag("-V,--version", "cellpost-generate " CELLPOST_VERSION);
    app.footer(footer);
    app.add_option("OUTPUT", output, "The file to write, '-' for standard output")->option_text("FILE|-")->required();
    constexpr std::int64_t most = INT64_MAX;
    auto* by_size = app.add_option("--size", size,
                                   "About BYTES: the last rest is stretched until the file reaches BYTES (suffixes "
                                   "k, M, G for powers of 1000, Ki, Mi, Gi for powers of 1024)")
                        ->option_text("BYTES")
                        ->check(count_validator(true, 1, most));
    auto* by_lines = app.add_option("--lines", lines, "N data lines")->option_text("N")->check(count_validator(false, 1, most));
    auto* by_seconds =
        app.add_option("--seconds", seconds, "N seconds of the experiment")
                              ->option_text("N")
                              ->check(count_validator(false, 1, most));
    app.add_option("--seed", seed, "Random seed (default 1); the same seed and options give the same bytes everywhere")
        ->option_text("N")
        ->check(count_validator(false, 0, most));
    // This option is bound straight to a number, so the validator sees the text first and CLI11
    // converts it afterwards. validate() has the same limits for callers that do not come through
    // the command line.
    app.add_option("--sample-interval", options.sample_interval_ms, "Milliseconds between samples (default 1000)")
        ->option_text("MS")
        ->check(count_validator(false, 1, 1000));
    app.add_option("--extra-segments", options.extra_segments,
                   "K formation segments before the standard sequence (default 0)")
        ->option_text("K")
        ->check(count_validator(false, 0, 1000000));
    app.add_flag("--faults", options.faults,
                 "Add 3 changed parameter texts and 1 changed command type under their command numbers (the repair "
                 "mends them; 2 findings each), 2 gaps of ten seconds and a jump of the error counter (1 finding "
                 "each, kept)");
    app.add_flag("--odd", options.odd,
                 "Odd content, for testing what the operations make of any file: random command types, odd "
                 "values, times and stamps (some above 2^31), lines of 24 or 26 fields, notes, LF and CR CR LF "
                 "line ends; the summary's predictions do not hold then");
    // A reference, so that the options below write directly into the options handed to the
    // generator.
    auto& cell = options.cell;
    auto* dynamic = app.add_flag("--dynamic", cell.dynamic,
                                 "A cell with dynamics: OCV(SOC), R0 and one or two RC pairs (the options below); "
                                 "without it the cell follows its current at once, as always");
    // Binds one value of the cell, of whatever type the field has. needs() makes the option a
    // usage error unless --dynamic is given too. Ranges are not checked here but in validate().
    const auto cell_option = [&](const char* name, auto& value, const char* text, const char* unit) {
        app.add_option(name, value, text)->option_text(unit)->needs(dynamic);
    };
    cell_option("--pairs", cell.pairs, "RC pairs of the dynamic cell, 1 or 2 (default 1)", "N");
    cell_option("--r0", cell.r0_ohm, "Series resistance R0 (default 0.045)", "OHM");
    cell_option("--r1", cell.r1_ohm, "First pair's resistance R1 (default 0.015)", "OHM");
    cell_option("--tau1", cell.tau1_s, "First pair's time constant (default 20)", "S");
    cell_option("--r2", cell.r2_ohm, "Second pair's resistance R2 (default 0.010)", "OHM");
    cell_option("--tau2", cell.tau2_s, "Second pair's time constant (default 300)", "S");
    cell_option("--soc-drift", cell.soc_drift,
                "Relative change of the resistances per unit of SOC below 0.5 (default 0)", "A");
    cell_option("--temperature-drift", cell.temperature_drift,
                "Relative change of the resistances per kelvin below 25 degrees C (default 0)", "B");
    cell_option("--capacity", cell.capacity_ah, "Full capacity of the dynamic cell, Ah (default 2.5)", "AH");
    cell_option("--initial-soc", cell.initial_soc,
                "State of charge at the start, 0 to 1 (default: drawn from the seed)", "SOC");
    cell_option("--pulse-on", cell.pulse_on_s, "Seconds of each pulse of the pulse test (default 10)", "S");
    cell_option("--pulse-off", cell.pulse_off_s, "Seconds of rest after each pulse (default 30)", "S");
    app.add_flag("--summary", summary,
                 "After writing, print one line of key=value pairs: bytes, lines, data_lines, commands, segments, "
                 "sequence_position, segment_files, findings, findings_after_repair, repaired_lines (to standard "
                 "error when OUTPUT is '-')");
    try {
        // CallForHelp derives from ParseError, so its handler has to stand before the general one,
        // or help would never reach wrap_help.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(cellpost::cli::wrap_help(app.help(), cellpost::cli::help_width()).c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        // --version also arrives as an exception, with exit code 0; app.exit prints its text. The
        // remaining parse errors become the usage status.
        if (e.get_exit_code() == 0) return app.exit(e);
        return usage_error(e.what());
    }

    std::int64_t number = 0;
    // Without --seed the default held in Options stays.
    if (!seed.empty() && parse_count(seed.c_str(), number, false)) options.seed = static_cast<std::uint64_t>(number);
    // The first of the three sizes on the command line counts.
    for (const CLI::Option* given : app.parse_order()) {
        if (given != by_size && given != by_lines && given != by_seconds) continue;
        if (given == by_size && parse_count(size.c_str(), number, true)) options.bytes = number;
        if (given == by_lines && parse_count(lines.c_str(), number, false)) options.lines = number;
        if (given == by_seconds && parse_count(seconds.c_str(), number, false)) options.seconds = number;
        break;
    }
    // Runs before the output is opened, so a refused option does not truncate an existing file.
    const std::string problem = cellpost::generator::validate(options);
    if (!problem.empty()) return usage_error(problem);

    const bool to_stdout = output == "-";
    // Binary mode keeps the CR LF ends as generated; text mode on Windows would turn each LF into
    // CR LF again.
    std::unique_ptr<std::FILE, FileCloser> file(to_stdout ? stdout : std::fopen(output.c_str(), "wb"));
    if (file == nullptr) {
        std::fprintf(stderr, "cellpost-generate: cannot create %s: %s\n", output.c_str(), std::strerror(errno));
        return 1;
    }
    cellpost::generator::Generator generator(options);
    // Lines are gathered into blocks of 4 MiB (4194304 bytes). The size is tested after a line has
    // been appended, so the reserve leaves 1024 bytes for the line that crosses the limit.
    constexpr std::size_t chunk = std::size_t{4} << 20;
    std::string buffer;
    buffer.reserve(chunk + 1024);
    bool ok = true;
    // next() appends the header or one data line per call. Testing `ok` first stops the generation
    // as soon as a write fails.
    while (ok && generator.next(buffer)) {
        if (buffer.size() >= chunk) {
            ok = std::fwrite(buffer.data(), 1, buffer.size(), file.get()) == buffer.size();
            buffer.clear();
        }
    }
    if (ok && !buffer.empty()) ok = std::fwrite(buffer.data(), 1, buffer.size(), file.get()) == buffer.size();
    // fwrite may only have filled the C library's buffer, so a full disk can show up as late as
    // here. For standard output this is the last check.
    if (ok) ok = std::fflush(file.get()) == 0;
    if (!to_stdout) {
        // Ownership is given up first, or FileCloser would close the same file a second time.
        std::FILE* raw = file.release();
        // fclose stands on the left so that it runs even after a failed write, and its own failure
        // counts as a write error.
        ok = std::fclose(raw) == 0 && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "cellpost-generate: writing %s failed: %s\n", output.c_str(), std::strerror(errno));
        return 1;
    }
    if (summary) {
        // Read only after the loop: bytes, lines and data_lines grow with each call of next(),
        // while the other values are fixed by the constructor.
        const auto& s = generator.summary();
        std::fprintf(to_stdout ? stderr : stdout,
                     "bytes=%" PRId64 " lines=%" PRId64 " data_lines=%" PRId64
                     " commands=%d segments=%d sequence_position=%d segment_files=%d findings=%d"
                     " findings_after_repair=%d repaired_lines=%d\n",
                     s.bytes, s.lines, s.data_lines, s.commands, s.segments, s.sequence_position,
                     s.segment_files, s.findings, s.findings_after_repair, s.repaired_lines);
    }
    return 0;
}
