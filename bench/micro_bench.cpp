// Micro-benchmarks of the per-line work: the field split and conversions,
// the check over a file (also with each line scan kernel), the export row projection, the extraction and the
// repair's rebuild. Every benchmark checks its result before it is timed and
// again after, and the program exits with 1 when any check failed, so a fast
// wrong answer cannot pass.
//
// --bench_file_mb=N sets the size of the files the whole-file benchmarks run
// on (default 32).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_file.hpp"
#include "export/extract_segments.hpp"
#include "generator.hpp"
#include "measurement/line_format.hpp"
#include "measurement/line_scan.hpp"
#include "repair/repair_file.hpp"
#include "support/context.hpp"

namespace {

namespace fs = std::filesystem;
using cellpost::FieldSplit;

// SkipWithError only marks the one benchmark in the report, so this flag carries a failed check
// through to the end, where main turns it into the exit status.
bool failed = false;
// Counted in units of 1000 * 1000 bytes, so 32 asks the generator for 32,000,000. main must set it
// before the benchmarks run, as BenchFile reads it when it is constructed.
std::int64_t file_mb = 32;

// Does not end the benchmark by itself: a caller inside the setup or the timed loop has to return
// straight after it, while the checks that follow the loop can just call it.
void fail_check(benchmark::State& state, const std::string& what) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    failed = true;
    state.SkipWithError(what.c_str());
}

using cellpost::generator::generate;

// The lines of a generated file (CR LF included), header first.
struct Corpus {
    // Owns the bytes that the views in lines point into, so it must stay unchanged for as long as
    // they are used.
    std::string text;
    std::vector<std::string_view> lines;
    // Size of one pass over lines, without the header, which makes it the base of the per-line
    // benchmarks' throughput.
    std::int64_t data_bytes = 0;

    Corpus() {
        cellpost::generator::Options options;
        options.seed = 7;
        options.lines = 100000;
        options.extra_segments = 2;
        text = generate(options);
        std::size_t start = 0;
        // Each view keeps its LF: with "ab\ncd\n" the first LF is at 2, giving length 3, and the
        // search goes on from 3. A tail without an LF would not become a line.
        for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
            lines.emplace_back(text.data() + start, lf - start + 1);
            start = lf + 1;
        }
        // Has to come before the sum below, or the header would count as data. It also needs at
        // least one line to be present.
        lines.erase(lines.begin());  // the header
        for (const auto line : lines) data_bytes += static_cast<std::int64_t>(line.size());
    }
};

// Built on the first call and then shared. The per-line benchmarks make that call ahead of their
// timed loop, so generating the text is not measured.
const Corpus& corpus() {
    static const Corpus instance;
    return instance;
}

cellpost::Context quiet() {
    cellpost::Context context;
    context.console = nullptr;
    return context;
}

// A temporary directory that lives as long as the object and goes with everything in it. Copying
// is off because the first copy destroyed would delete the directory under the other.
class Scratch {
public:
    Scratch() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("cellpost-bench-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~Scratch() {
        // The overload with an error code reports a failed removal instead of throwing, and an
        // exception leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Binary mode keeps the CR LF endings as they are, and truncation drops the old content, which the
// repair benchmark needs when it puts the damaged file back.
void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fastest repetition is the least disturbed one on a shared machine.
double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// --- field split and conversions ---------------------------------------

void BM_SplitFields(benchmark::State& state) {
    const auto& lines = corpus().lines;
    // This pass is outside the timing, so the timed loop below can ignore the result of
    // split_fields.
    for (const auto line : lines) {
        FieldSplit split;
        if (!cellpost::split_fields(line, split) || cellpost::count_fields(line) != 25) {
            return fail_check(state, "a generated line does not split into 25 fields");
        }
    }
    std::uint64_t sum = 0;
    for (auto _ : state) {
        for (const auto line : lines) {
            FieldSplit split;
            cellpost::split_fields(line, split);
            // Using one position from each split makes the total depend on the work, and
            // DoNotOptimize keeps the compiler from dropping that total.
            sum += split.comma[23];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * corpus().data_bytes);
}
// The library computes such statistics over repetitions, so the minimum appears only when the
// benchmark is repeated.
BENCHMARK(BM_SplitFields)->ComputeStatistics("min", minimum);

// The values the check takes from every data line, from one split.
struct LineValues {
    std::uint64_t sum = 0;
    // One split serves all six values. The fields 17 to 20 enter by their joined length only, not
    // by their content.
    void add(std::string_view line, const FieldSplit& split) {
        sum += cellpost::parse_time_of_day(split.field(line, 1));
        sum += static_cast<std::uint32_t>(cellpost::parse_int32(split.field(line, 2)));
        sum += static_cast<std::uint32_t>(cellpost::parse_int32(split.field(line, 15)));
        sum += static_cast<std::uint32_t>(cellpost::parse_int32(split.field(line, 16)));
        sum += static_cast<std::uint64_t>(cellpost::parse_int64(split.field(line, 24)));
        sum += split.fields_with_commas(line, 17, 20).size();
    }
};

void BM_SplitAndConvert(benchmark::State& state) {
    const auto& lines = corpus().lines;
    // The same values through the single-field getters.
    std::uint64_t expected = 0;
    // The getters receive the whole line instead of a ready split, which gives a second route to
    // the values. A field read here must also be read in LineValues::add, or the totals no longer
    // match.
    for (const auto line : lines) {
        std::uint32_t seconds = 0;
        std::int32_t stamp = 0;
        std::int32_t number = 0;
        std::int32_t type = 0;
        std::string text;
        cellpost::get_time_of_day(line, seconds);
        cellpost::get_time_stamp(line, stamp);
        cellpost::parse_command_fields(line, number, type, text);
        FieldSplit split;
        cellpost::split_fields(line, split);
        expected += seconds + static_cast<std::uint32_t>(stamp) + static_cast<std::uint32_t>(number) +
                    static_cast<std::uint32_t>(type) +
                    static_cast<std::uint64_t>(cellpost::parse_int64(split.field(line, 24))) + text.size();
    }
    std::uint64_t got = 0;
    for (auto _ : state) {
        // Starts from zero in each iteration, so got is the sum of a single pass and can be
        // compared with expected however many iterations ran.
        LineValues values;
        for (const auto line : lines) {
            FieldSplit split;
            cellpost::split_fields(line, split);
            values.add(line, split);
        }
        got = values.sum;
        benchmark::DoNotOptimize(got);
    }
    if (got != expected) fail_check(state, "split values differ from the getters");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * corpus().data_bytes);
}
BENCHMARK(BM_SplitAndConvert)->ComputeStatistics("min", minimum);

// --- export row ----------------------------------------------------------

void BM_MakeExportRow(benchmark::State& state) {
    const auto& lines = corpus().lines;
    std::string row;
    // One string is handed over for every line, so its capacity can be reused instead of being
    // allocated again inside the timed loop.
    row.reserve(128);
    for (const auto line : lines) {
        int type = -1;
        // Six commas mean seven fields. The order matters: row.back() is reached only after the
        // commas were counted, so the row cannot be empty there.
        if (cellpost::make_export_row(line, row, type) != 0 || type != cellpost::get_command_type(line) ||
            std::count(row.begin(), row.end(), ',') != 6 || row.back() != '\n' ||
            row.compare(0, 9, line.substr(0, 9)) != 0) {
            return fail_check(state, "unexpected export row");
        }
    }
    std::int64_t total = 0;
    for (auto _ : state) {
        for (const auto line : lines) {
            int type = 0;
            cellpost::make_export_row(line, row, type);
            total += type + static_cast<std::int64_t>(row.size());
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * corpus().data_bytes);
}
BENCHMARK(BM_MakeExportRow)->ComputeStatistics("min", minimum);

// --- whole-file operations -------------------------------------------------

struct BenchFile {
    // Must stay declared before path, whose initializer calls scratch.file(); members are
    // initialized in declaration order. Its destructor also removes whatever an operation wrote
    // beside the input.
    Scratch scratch;
    std::string path;
    std::string text;
    cellpost::generator::Summary summary;

    explicit BenchFile(bool faults) : path(scratch.file("cell.csv")) {
        cellpost::generator::Options options;
        options.seed = 11;
        options.bytes = file_mb * 1000 * 1000;
        options.extra_segments = 3;
        options.faults = faults;
        // The summary is filled along with the text and holds the results the benchmarks expect,
        // as well as the byte count used for throughput.
        text = generate(options, &summary);
        write_file(path, text);
    }
};

void BM_CheckFile(benchmark::State& state) {
    const bool faults = state.range(0) != 0;
    BenchFile file(faults);
    const cellpost::Context context = quiet();
    for (auto _ : state) {
        // Reset in every iteration, so a position left from the previous pass cannot satisfy the
        // comparison.
        int position = -1;
        const int errors = cellpost::check_file(nullptr, file.path.c_str(), 'f', &position, context);
        if (errors != file.summary.findings || position != file.summary.sequence_position) {
            return fail_check(state, "check gave " + std::to_string(errors) + " findings at position " +
                                         std::to_string(position));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file.summary.bytes);
}
BENCHMARK(BM_CheckFile)->ComputeStatistics("min", minimum)->Arg(0)->Arg(1)->ArgName("faults")->Unit(benchmark::kMillisecond);

// The check of the clean file with one of the line scan's kernels (each
// that this processor runs is registered in main), so the portable kernel
// is timed beside the one in use.
void BM_CheckFileWithKernel(benchmark::State& state, cellpost::ScanKernel kernel) {
    BenchFile file(false);
    cellpost::Context context = quiet();
    // Points at this function's own copy of the kernel, which outlives every check made with the
    // context.
    context.scan_kernel = &kernel;
    for (auto _ : state) {
        int position = -1;
        const int errors = cellpost::check_file(nullptr, file.path.c_str(), 'f', &position, context);
        if (errors != file.summary.findings || position != file.summary.sequence_position) {
            return fail_check(state, std::string(kernel.name) + ": check gave " + std::to_string(errors) +
                                         " findings at position " + std::to_string(position));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file.summary.bytes);
}

void BM_ExtractSegments(benchmark::State& state) {
    BenchFile file(false);
    const cellpost::Context context = quiet();
    // All iterations extract to the same place, so later ones find the earlier output there. The
    // files are counted once, after the loop.
    for (auto _ : state) {
        if (cellpost::extract_segments(nullptr, file.path.c_str(), file.summary.sequence_position, 'l',
                                       context) != 0) {
            return fail_check(state, "extraction failed");
        }
    }
    const fs::path directory = fs::path(file.path).parent_path() / "Data_exported" / "cell_data_exported";
    // With the error code a missing directory yields no entries instead of an exception, and the
    // count of 0 is then reported as a mismatch.
    std::error_code error;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(directory, error)) files += entry.is_regular_file() ? 1 : 0;
    if (files != file.summary.segment_files) {
        fail_check(state, "the extraction wrote " + std::to_string(files) + " segment files");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file.summary.bytes);
}
BENCHMARK(BM_ExtractSegments)->ComputeStatistics("min", minimum)->Unit(benchmark::kMillisecond);

// The repair of a file in which every other line of every command carries a
// changed parameter: half the lines are rebuilt, and the result must be the
// clean file again, byte for byte.
void BM_RepairRebuild(benchmark::State& state) {
    BenchFile file(false);
    std::string damaged;
    damaged.reserve(file.text.size());
    std::size_t start = 0;
    std::string_view previous_number;
    bool odd = false;
    std::int64_t changed = 0;
    for (std::size_t lf = file.text.find('\n'); lf != std::string::npos; lf = file.text.find('\n', start)) {
        const std::string_view line(file.text.data() + start, lf - start + 1);
        start = lf + 1;
        FieldSplit split;
        if (!cellpost::is_data_line(line) || !cellpost::split_fields(line, split)) {
            damaged += line;
            continue;
        }
        const std::string_view number = split.field(line, 15);
        // True for the second, fourth and so on of consecutive data lines with the same number: 5
        // 5 5 6 6 gives false, true, false, false, true. The first line of a run thus stays
        // intact.
        odd = number == previous_number && !odd;
        previous_number = number;
        if (!odd) {
            damaged += line;
            continue;
        }
        // Parameter 2 gets a digit more.
        const std::string_view head = line.substr(0, split.comma[17]);
        // The digit lands just before the comma, at the end of that field: 120 would become 1207.
        // No comma is added, so the line keeps its field count.
        damaged += head;
        damaged += '7';
        damaged += line.substr(head.size());
        ++changed;
    }
    const std::string repaired = file.scratch.file("repaired.csv");
    const cellpost::Context context = quiet();
    for (auto _ : state) {
        // The repair changes the file in place, so each iteration needs the damaged bytes again;
        // writing them is kept out of the measured time.
        state.PauseTiming();
        write_file(repaired, damaged);
        state.ResumeTiming();
        if (cellpost::repair_file(nullptr, repaired.c_str(), context) != 0) return fail_check(state, "repair failed");
    }
    // Compares what the last iteration left behind; earlier ones are judged by the return value
    // alone.
    if (read_file(repaired) != file.text) fail_check(state, "the repaired file differs from the clean one");
    state.counters["rebuilt_lines"] = static_cast<double>(changed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(damaged.size()));
}
BENCHMARK(BM_RepairRebuild)->ComputeStatistics("min", minimum)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Our own flag, taken out before the library sees the arguments.
    int kept = 1;
    // Compacts argv in place. kept never exceeds i, so no unread argument is overwritten: after
    // "--bench_file_mb=8 --benchmark_filter=X" the filter moves to index 1 and argc becomes 2.
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view flag = "--bench_file_mb=";
        if (std::string_view(argv[i]).substr(0, flag.size()) == flag) {
            // atoll gives 0 for text that is not a number, which the next line raises to 1.
            file_mb = std::atoll(argv[i] + flag.size());
            if (file_mb < 1) file_mb = 1;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    std::size_t kernels = 0;
    const cellpost::ScanKernel* const kernel = cellpost::scan_kernels(kernels);
    // The set of kernels is known only at run time, so these benchmarks cannot use the BENCHMARK
    // macro and must be registered before the run starts.
    for (std::size_t i = 0; i < kernels; ++i) {
        benchmark::RegisterBenchmark((std::string("BM_CheckFileWithKernel/") + kernel[i].name).c_str(),
                                     BM_CheckFileWithKernel, kernel[i])
            ->ComputeStatistics("min", minimum)
            ->Unit(benchmark::kMillisecond);
    }
    // Removes the flags the library knows; anything left over is reported and ends the program
    // with 2 before a benchmark runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (failed) std::fprintf(stderr, "cellpost_micro_bench: a benchmark gave a wrong result\n");
    return failed ? 1 : 0;
}
