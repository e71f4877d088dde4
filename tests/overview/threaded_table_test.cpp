// The segment table gathered in ranges on threads against the table of one
// thread: every byte of the table, the letters, the sequence position and
// the counts must be the same at every thread count, wherever the ranges
// begin (inside segments, at letters, at changes from 4 to 5 whose letter
// depends on the latch, before the first letter, at midnight).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/experiment.hpp"
#include "common/faulty_files.hpp"
#include "common/test_support.hpp"
#include "measurement/data_line.hpp"
#include "generator.hpp"
#include "overview/overview_data.hpp"
#include "overview/overview_file.hpp"
#include "overview/segment_table.hpp"
#include "support/output_layout.hpp"

namespace cellpost::testing {
namespace {

// Everything a table run produces, in one text.
std::string table_run(const ScratchDirectory& scratch, const std::string& content, int threads) {
    const std::string path = scratch / "cell.csv";
    write_file(path, content);
    Context context = quiet_context();
    context.threads = threads;
    // Ranges of any size, so that small files are split too.
    context.min_range_size = 1;
    OverviewCollector data(OverviewCollector::Gather::table);
    int position = -1;
    const int read = collect_segments(path.c_str(), data, position, context);
    char counts[160];
    std::snprintf(counts, sizeof counts, "read %d position %d lines %lld data %lld elapsed %lld not kept %lld\n", read,
                  position, static_cast<long long>(data.lines()), static_cast<long long>(data.data_lines()),
                  static_cast<long long>(data.elapsed()), static_cast<long long>(data.segments_not_kept()));
    return counts + data.letters() + "\n" + segment_table_csv(data);
}

void expect_same_at_every_thread_count(const ScratchDirectory& scratch, const std::string& content) {
    const std::string one = table_run(scratch, content, 1);
    for (const int threads : {2, 3, 8}) {
        ASSERT_EQ(table_run(scratch, content, threads), one) << threads << " threads";
    }
}

std::string clock(int second) {
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", second / 3600 % 24, second / 60 % 60, second % 60);
    return time;
}

// Data lines whose command types make letters often and set and clear the R
// latch (4 then 5, 2 then 4 then 5, type 1), with type 0 and 7, lines of 26
// and of 24 fields, lines that are no data lines, gaps, values of several
// layouts and signs and charges that repeat or are no numbers; the clock
// starts `start` seconds after midnight.
std::string dense_file(std::uint64_t seed, int count, int start, std::size_t padding) {
    std::mt19937_64 random(seed);
    std::string out = "Time" + std::string(padding, ' ') + ",Stamp,Header of the bench\r\n";
    static constexpr std::int64_t types[] = {1, 2, 2, 3, 4, 4, 5, 5, 4, 5, 0, 7, 3, 4};
    static const char* const values[] = {"3.70", "3.71", "-0.02", "0.5", "12", "x", "3.6999", "-1.25"};
    static const char* const charges[] = {"100", "100", "100.5", "n/a", "99.75", "-3"};
    std::int64_t stamp = 1000;
    int second = start;
    for (int i = 0; i < count; ++i) {
        const auto pick = random() % 40;
        if (pick == 0) {
            out += "# a note of the bench\r\n";
            continue;
        }
        ++stamp;
        ++second;
        if (random() % 12 == 0) {
            stamp += 50;
            second += 30;
        }
        Line line;
        line.stamp(stamp).number(i).type(types[random() % std::size(types)]).time(clock(second));
        for (const int field : {7, 8, 9}) line.set(field, values[random() % std::size(values)]);
        line.set(13, charges[random() % std::size(charges)]);
        if (pick % 8 == 1) line.set(21, "0,0");  // 26 fields: a row and a cut, but no letter
        std::string text = line.text();
        if (pick == 2) text.erase(text.find(','), 1);  // 24 fields
        out += text;
    }
    return out;
}

struct Step {
    int type;
    bool wide;  // 26 fields
};

// Changes from 4 to 5 whose letter depends on the latch at the range's
// start, after a cut that is no letter (a type-2 line of 26 fields), after
// type 0 and after the latch is cleared by type 1 or by leaving charge.
constexpr Step latch_steps[] = {{2, false}, {4, false}, {5, false}, {4, false}, {2, true}, {4, false},
                                {5, false}, {5, false}, {4, false}, {5, false}, {0, false}, {4, false},
                                {5, false}, {1, false}, {4, false}, {5, false}, {4, false}, {3, false},
                                {4, false}, {2, true},  {5, false}, {4, false}, {5, false}};

std::string step_file(std::size_t padding, const std::vector<Step>& steps, int rounds) {
    std::string out = "Time" + std::string(padding, ' ') + ",Stamp\r\n";
    int i = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const Step& step : steps) {
            Line line;
            line.type(step.type).number(i).stamp(1000 + i).time(clock(3600 + i)).set(8, std::to_string(i % 7) + ".5");
            if (step.wide) line.set(21, "0,0");
            out += line.text();
            ++i;
        }
    }
    return out;
}

TEST(ThreadedSegmentTable, SameBytesWhereverTheRangesBegin) {
    ScratchDirectory scratch;
    // Paddings of up to a line's length put the bounds at every byte of the
    // lines around them; the third file crosses midnight.
    const int starts[] = {12 * 3600, 12 * 3600, 24 * 3600 - 40};
    for (std::size_t padding = 0; padding < 130; padding += 7) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            expect_same_at_every_thread_count(scratch, dense_file(seed, 120, starts[seed - 1], padding));
        }
        if (HasFatalFailure()) return;
    }
    // Paddings of up to the length of the latch pattern put bounds at each
    // of its lines.
    const std::vector<Step> latch(std::begin(latch_steps), std::end(latch_steps));
    for (std::size_t padding = 0; padding < 1900; padding += 23) {
        expect_same_at_every_thread_count(scratch, step_file(padding, latch, 4));
        if (HasFatalFailure()) return;
    }
    // A rest that spans whole ranges, which leave the latch as they found
    // it: whether its end records an R is known only from the first range.
    std::vector<Step> long_rest{{2, false}};
    long_rest.insert(long_rest.end(), 200, {4, false});
    long_rest.push_back({5, false});
    expect_same_at_every_thread_count(scratch, step_file(0, long_rest, 2));
}

TEST(ThreadedSegmentTable, TheExamplesAndGeneratedFilesWithFaults) {
    ScratchDirectory scratch;
    for (const char* name : {"cell_example.csv", "cell_faulty.csv"}) {
        SCOPED_TRACE(name);
        expect_same_at_every_thread_count(scratch, read_file(std::string(CELLPOST_EXAMPLES) + "/" + name));
    }
    for (const std::uint64_t seed : {7u, 8u}) {
        generator::Options options;
        options.seed = seed;
        options.lines = 20000;
        options.extra_segments = 3;
        options.faults = true;
        options.sample_interval_ms = 500;
        generator::Summary summary;
        const std::string content = generator::generate(options, &summary);
        expect_same_at_every_thread_count(scratch, content);
        EXPECT_NE(table_run(scratch, content, 8).find("position " + std::to_string(summary.sequence_position)),
                  std::string::npos);
    }
}

// A runner of tasks that starts a thread for each and counts the calls
// that ran more than one task at once: a pass in ranges.
struct CountingRunner {
    std::atomic<int> ranged_calls{0};
    std::atomic<int> single_calls{0};
    static void run(void* user, int count, TaskFunction task, void* argument) {
        auto& runner = *static_cast<CountingRunner*>(user);
        ++(count > 1 ? runner.ranged_calls : runner.single_calls);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) threads.emplace_back(task, argument, i);
        for (std::thread& thread : threads) thread.join();
    }
};

// The overview's page and check report, and what the call returned, for
// the file at `path` read with `threads`, from `runner` when given.
std::string overview_run(const ScratchDirectory& scratch, const std::string& path, int threads,
                         CountingRunner* runner = nullptr, const FileSystem* files = nullptr) {
    Context context = quiet_context();
    context.threads = threads;
    context.min_range_size = 1;
    if (files != nullptr) context.files = files;
    if (runner != nullptr) {
        context.tasks = &CountingRunner::run;
        context.tasks_user = runner;
    }
    const std::string out = scratch / "out";
    OverviewOptions options;
    options.output_directory = out;
    OverviewResult result;
    const int written = write_overview(nullptr, path.c_str(), options, result, context);
    std::string text = "written " + std::to_string(written) + " check " + std::to_string(result.check_result) +
                       " position " + std::to_string(result.sequence_position) + "\n";
    if (!result.page.empty()) text += read_file(result.page);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        if (entry.path().extension() == ".log") text += read_file(entry.path().string());
    }
    return text;
}

// The page and report of `content` at 2, 3 and 8 threads are those of one,
// and every pass over the file at more than one thread reads it in ranges
// (none falls back to a pass on one thread).
void expect_overview_of_one_thread(const ScratchDirectory& scratch, const std::string& content) {
    const std::string path = scratch / "cell.csv";
    write_file(path, content);
    const std::string one = overview_run(scratch, path, 1);
    ASSERT_NE(one.find("<html"), std::string::npos);
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(overview_run(scratch, path, threads), one);
        CountingRunner runner;
        EXPECT_EQ(overview_run(scratch, path, threads, &runner), one);
        // The check's pass, the times' and the collector's.
        EXPECT_GE(runner.ranged_calls.load(), 3);
        EXPECT_EQ(runner.single_calls.load(), 0);
    }
}

// The overview reads the file in ranges as the check and the table do, so
// its page and report are those of one thread at every thread count.
TEST(ThreadedOverview, PageAndReportAreThoseOfOneThread) {
    ScratchDirectory scratch;
    for (const char* name : {"cell_example.csv", "cell_faulty.csv"}) {
        SCOPED_TRACE(name);
        expect_overview_of_one_thread(scratch, read_file(std::string(CELLPOST_EXAMPLES) + "/" + name));
    }
    generator::Options options;
    options.seed = 9;
    options.lines = 20000;
    options.extra_segments = 2;
    options.faults = true;
    expect_overview_of_one_thread(scratch, generator::generate(options, nullptr));
}

// Files of some thousand seconds have buckets of several seconds: paddings
// of up to a line's length put the range bounds inside buckets, inside
// segments, on lines with findings and after gaps; the third file crosses
// midnight, so that bounds fall at the wrap and after it.
TEST(ThreadedOverview, SamePageWhereverTheRangesBegin) {
    ScratchDirectory scratch;
    const int starts[] = {12 * 3600, 12 * 3600, 24 * 3600 - 2000};
    for (std::size_t padding = 0; padding < 130; padding += 13) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(seed);
            expect_overview_of_one_thread(scratch, dense_file(seed, 3000, starts[seed - 1], padding));
        }
        if (HasFatalFailure()) return;
    }
}

// A check that stops at an unreadable error counter has heard only the
// lines before it: the page at every thread count is that of one thread,
// which gathers them alone.
TEST(ThreadedOverview, ACheckThatStopsShortGivesThePageOfOneThread) {
    ScratchDirectory scratch;
    std::string content = dense_file(1, 3000, 12 * 3600, 0);
    content += Line().time(clock(16 * 3600)).stamp(90000).number(1).type(2).errors(-1).text();
    const std::string rest = dense_file(2, 1000, 16 * 3600 + 1, 0);
    content += rest.substr(rest.find('\n') + 1);
    const std::string path = scratch / "cell.csv";
    write_file(path, content);
    const std::string one = overview_run(scratch, path, 1);
    ASSERT_NE(one.find("<html"), std::string::npos);
    for (const int threads : {2, 3, 8}) EXPECT_EQ(overview_run(scratch, path, threads), one) << threads << " threads";
}

// Every pass of the overview reads the file opened for the check: a file
// replaced by rename while it is read gives the page of the version opened
// at every thread count.
TEST(ThreadedOverview, AFileReplacedByRenameWhileReadGivesThePageOfTheOpenedVersion) {
    ScratchDirectory scratch;
    const std::string path = scratch / "cell.csv";
    const std::string replacement = scratch / "cell.saving";
    const auto run = [&](int threads) {
        write_file(path, dense_file(1, 3000, 12 * 3600, 0));
        write_file(replacement, dense_file(2, 2000, 3600, 0));
        RenamedWhileRead files(replacement);
        return overview_run(scratch, path, threads, nullptr, &files);
    };
    const std::string one = run(1);
    ASSERT_NE(one.find("<html"), std::string::npos);
    for (const int threads : {2, 3, 8}) EXPECT_EQ(run(threads), one) << threads << " threads";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        lines.push_back(text.substr(at, lf + 1 - at));
        at = lf + 1;
    }
    return lines;
}

std::string table_of(OverviewCollector& data) {
    data.finish(0);
    char counts[160];
    std::snprintf(counts, sizeof counts, "lines %lld data %lld elapsed %lld\n", static_cast<long long>(data.lines()),
                  static_cast<long long>(data.data_lines()), static_cast<long long>(data.elapsed()));
    return counts + data.letters() + "\n" + segment_table_csv(data);
}

// A collector that read lines [0, a), merged a range of lines [a, b) read
// alone and then read the rest itself ends as one that read every line:
// the merge leaves it in the state of one pass, whatever it reads next.
// Every range reads the file opened at the start: a file replaced by
// rename while its table is gathered gives the table of the version opened.
TEST(ThreadedSegmentTable, AFileReplacedByRenameWhileReadGivesTheTableOfTheOpenedVersion) {
    ScratchDirectory scratch;
    const std::string opened = ExperimentBuilder(20).segments("CDCD" + std::string(standard_sequence)).text();
    const std::string one = table_run(scratch, opened, 1);
    const std::string path = scratch / "cell.csv";
    const std::string replacement = scratch / "cell.saving";
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        write_file(path, opened);
        write_file(replacement, dense_file(5, 2000, 1000, 0));
        RenamedWhileRead files(replacement);
        Context context = quiet_context();
        context.files = &files;
        context.threads = threads;
        context.min_range_size = 1;
        OverviewCollector data(OverviewCollector::Gather::table);
        ASSERT_TRUE(gather_segments(path.c_str(), data, context));
        data.finish(find_standard_sequence(data.letters()));
        EXPECT_EQ(files.opens, 1);
        EXPECT_EQ(one.substr(one.find('\n') + 1), data.letters() + "\n" + segment_table_csv(data));
    }
}

TEST(ThreadedSegmentTable, AMergedRangeLeavesTheStateOfOnePass) {
    const std::vector<Step> latch(std::begin(latch_steps), std::end(latch_steps));
    for (const std::string& text : {dense_file(9, 70, 1000, 0), step_file(0, latch, 2)}) {
        const std::vector<std::string> lines = lines_of(text);
        const std::int64_t n = static_cast<std::int64_t>(lines.size());
        OverviewCollector whole(OverviewCollector::Gather::table);
        for (std::int64_t i = 0; i < n; ++i) whole.on_line(lines[i], i + 1);
        const std::string expected = table_of(whole);
        for (std::int64_t a = 1; a < n; ++a) {
            // The data lines the range starts after.
            std::string taken;
            std::string lettered;
            for (std::int64_t i = 0; i < a; ++i) {
                if (!is_data_line(lines[i])) continue;
                const DataLine line(lines[i]);
                if (line.has_fields()) taken = lines[i];
                if (line.well_formed() && line.command_type() != 0) lettered = lines[i];
            }
            if (lettered.empty()) continue;
            for (std::int64_t b = a + 1; b <= n; ++b) {
                OverviewCollector merged(OverviewCollector::Gather::table);
                for (std::int64_t i = 0; i < a; ++i) merged.on_line(lines[i], i + 1);
                OverviewCollector range(OverviewCollector::Gather::table);
                range.begin_range(DataLine(taken), DataLine(lettered), OverviewCollector::segment_limit);
                for (std::int64_t i = a; i < b; ++i) range.on_line(lines[i], i - a + 1);
                range.end_range();
                merged.merge_range(range);
                for (std::int64_t i = b; i < n; ++i) merged.on_line(lines[i], i + 1);
                ASSERT_EQ(table_of(merged), expected) << "range of lines " << a + 1 << " to " << b;
            }
        }
    }
}

// Ranges that cannot be read alone are read again on the merging thread:
// one with more segments than a range keeps (two letters every three lines), and
// one whose data line before lies beyond the look-back (a long run of lines
// that are no data lines before the range).
TEST(ThreadedSegmentTable, RangesThatCannotBeReadAloneAreReadAgain) {
    ScratchDirectory scratch;
    // The short segments follow long ones, so that ranges read alone come
    // before the ones read again.
    std::string short_segments = "Time,Stamp\r\n";
    for (int i = 0; i < 10000; ++i) {
        const int type = i / 700 % 2 == 0 ? 3 : 4;
        short_segments += Line().type(type).stamp(1000 + i).time(clock(20000 + i + i / 3000 * 7)).text();
    }
    static constexpr int cycle[] = {2, 4, 3};  // C at each 2, D at each 3
    for (int i = 0; i < 16000; ++i) {
        short_segments += Line().type(cycle[i % 3]).stamp(20000 + i).time(clock(40000 + i)).text();
    }
    expect_same_at_every_thread_count(scratch, short_segments);

    std::string far_back = dense_file(4, 60, 36000, 0);
    for (int i = 0; i < 3000; ++i) far_back += "# a long note of the bench, no data line at all here\r\n";
    const std::string later = dense_file(5, 60, 37000, 0);
    far_back += later.substr(later.find('\n') + 1);
    expect_same_at_every_thread_count(scratch, far_back);
}

// More segments than the table keeps: the short ones are read again on the
// merging thread, and the last one kept lies in a range read alone.
TEST(ThreadedSegmentTable, SegmentsBeyondTheLimitAreCountedAsInOnePass) {
    ScratchDirectory scratch;
    std::string content = "Time,Stamp\r\n";
    static constexpr int cycle[] = {2, 4, 3};  // C at each 2, D at each 3
    const int short_lines = static_cast<int>(OverviewCollector::segment_limit - 200) / 2 * 3;
    int i = 0;
    for (; i < short_lines; ++i) content += Line().type(cycle[i % 3]).stamp(i).time(clock(i)).text();
    // Then a D every 100 lines.
    for (int k = 0; k < 80000; ++k, ++i) content += Line().type(k % 100 < 50 ? 4 : 3).stamp(i).time(clock(i)).text();
    const std::string one = table_run(scratch, content, 1);
    ASSERT_NE(one.find("not kept 600\n"), std::string::npos) << one.substr(0, 100);
    for (const int threads : {2, 3, 8}) EXPECT_EQ(table_run(scratch, content, threads), one) << threads << " threads";
}

TEST(ThreadedSegmentTable, FailuresAreThoseOfOneThread) {
    ScratchDirectory scratch;
    Context context = quiet_context();
    context.threads = 4;
    context.min_range_size = 1;
    context.max_line = 300;
    const std::string path = scratch / "cell.csv";
    std::string content = dense_file(6, 200, 1000, 0);
    content.insert(content.find('\n', content.size() / 2) + 1, "1" + std::string(400, 'x') + "\r\n");
    write_file(path, content);
    OverviewCollector data(OverviewCollector::Gather::table);
    int position = 0;
    EXPECT_EQ(collect_segments(path.c_str(), data, position, context), -1);
}

// What a split that gathers the table from the extraction's reading of the
// file leaves: its result, the segment files and the table beside them.
// `streamed`: the table's rows go out as its segments close.
std::string split_with_table(const std::string& path, int threads, int position, std::int64_t min_range_size,
                             bool streamed = false) {
    Context context = quiet_context();
    context.threads = threads;
    context.min_range_size = min_range_size;
    const OutputLayout layout = output_layout(path.c_str(), context);
    std::filesystem::remove_all(layout.export_root);
    std::unique_ptr<SegmentTableGather> gather = streamed ? std::make_unique<SegmentTableGather>(context, layout)
                                                          : std::make_unique<SegmentTableGather>(context);
    SegmentTableGather& table = *gather;
    const ExtractResult result = run_extract_segments(nullptr, path.c_str(), position, true, layout, context, &table);
    char counts[160];
    std::snprintf(counts, sizeof counts, "status %d files %d segments %lld sequence at %lld complete %d written %d\n",
                  result.status(), result.segment_files, static_cast<long long>(result.segments),
                  static_cast<long long>(result.sequence_at), table.complete() ? 1 : 0,
                  table.write(layout, position, context) ? 1 : 0);
    std::string out = counts;
    for (int number = 1; number <= result.segment_files; ++number) out += read_file(layout.segment_path(number));
    return out + "table\n" + read_file(segment_table_path(layout, context));
}

// The table that the extraction's passes gather, from one pass or from the
// ranges of its first pass, is the table of the segment table's own pass;
// the segment files and the result are those of one thread. The ranges
// fall inside segments, after the window (where the passes only count), in
// ranges of more segments than a table range keeps (read again at the
// merge), and in ranges of more cuts than the extraction keeps (which leave
// it to the one pass, after the tap had lines from the ranges); with the
// table held, and with its rows written as they close.
TEST(ThreadedSegmentTable, GatheredFromTheExtractionAsFromItsOwnPass) {
    ScratchDirectory scratch;
    const std::string path = scratch / "cell.csv";
    const std::string programme = std::string(standard_sequence) + "C";
    generator::Options options;
    options.seed = 9;
    options.lines = 20000;
    options.extra_segments = 3;
    options.faults = true;
    options.sample_interval_ms = 500;
    // A segment at every line: more than a table range keeps at 3 and 8
    // threads; in three ranges, more cuts than an extraction range keeps.
    std::string alternating = "Time,Stamp\r\n";
    for (int i = 0; i < 30000; ++i) alternating += Line().type(i % 2 == 0 ? 2 : 3).stamp(i).time(clock(i)).text();
    struct Case {
        const char* what;
        std::string content;
        std::int64_t min_range_size = 1;
        std::vector<int> positions{1, 2, 30};
    };
    const Case cases[] = {
        {"the programme twice", ExperimentBuilder(20).segments(programme + programme).text()},
        {"a generated file with faults", generator::generate(options, nullptr)},
        {"dense lines", dense_file(3, 400, 1000, 0)},
        {"short segments", alternating, 1, {1}},
        {"more cuts than a range keeps", alternating, static_cast<std::int64_t>(alternating.size() / 3), {1}},
    };
    for (const Case& c : cases) {
        write_file(path, c.content);
        for (const int position : c.positions) {
            SCOPED_TRACE(std::string(c.what) + ", position " + std::to_string(position));
            OverviewCollector own(OverviewCollector::Gather::table);
            ASSERT_TRUE(gather_segments(path.c_str(), own, quiet_context()));
            own.finish(position);
            const std::string one = split_with_table(path, 1, position, c.min_range_size);
            EXPECT_NE(one.find("complete 1 written 1\n"), std::string::npos) << one.substr(0, 100);
            // The table file ends its lines with CR LF.
            EXPECT_EQ(one.substr(one.find("table\n") + 6), segment_table_csv(own, "\r\n"));
            for (const int threads : {2, 3, 8}) {
                ASSERT_EQ(split_with_table(path, threads, position, c.min_range_size), one) << threads << " threads";
            }
            // Rows written as the segments close, merged as the ranges end.
            for (const int threads : {1, 2, 3, 8}) {
                ASSERT_EQ(split_with_table(path, threads, position, c.min_range_size, true), one)
                    << threads << " threads, streamed";
            }
        }
    }
}

}  // namespace
}  // namespace cellpost::testing
