// The check of one file on threads against the check on one thread: the
// report, the result, the sequence position and the log lines must be the
// same bytes at every thread count, wherever the ranges begin; and on one
// thread with every scan kernel, each of which may run a loop of its own,
// with and without the taps of the pass. A listener to the findings is told
// the same at every thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "check/check_catalog.hpp"
#include "check/check_file.hpp"
#include "segments/segment_model.hpp"
#include "check/check_fixture.hpp"
#include "check/findings.hpp"
#include "common/test_support.hpp"
#include "generator.hpp"
#include "measurement/data_line.hpp"
#include "measurement/line_scan.hpp"
#include "support/context.hpp"

namespace cellpost {
namespace {

using testing::CheckRun;
using testing::Line;
using testing::quiet_context;
using testing::run_check;
using testing::ScratchDirectory;

Context threaded_context(int threads, std::size_t max_line = max_line_length) {
    Context context = quiet_context();
    context.threads = threads;
    // Ranges of any size, so that small files are split too.
    context.min_range_size = 1;
    context.max_line = max_line;
    return context;
}

// A finding a listener is told, with its details, as one line.
void record_finding(std::string& out, const Finding& f) {
    out += std::string(finding_kind_name(f.kind)) + " line " + std::to_string(f.line) + " fields " +
           std::to_string(f.fields) + " type '" + std::string(f.command_type) + "'";
    for (int i = 0; i < f.change_count; ++i) {
        out += " " + std::to_string(f.changes[i].field) + ":'" + std::string(f.changes[i].before) + "'>'" +
               std::string(f.changes[i].after) + "'";
    }
    out += " time " + std::to_string(f.time_before) + ">" + std::to_string(f.time_after) + " stamp " +
           std::to_string(f.stamp_before) + ">" + std::to_string(f.stamp_after) + " counter " +
           std::to_string(f.counter_first) + ">" + std::to_string(f.counter_last) + "\n";
}

// A line a listener hears: its number, and of a data line fields that both
// views' picks bound.
void record_line(std::string& out, std::int64_t number, const DataLine* data) {
    out += std::to_string(number);
    if (data != nullptr && data->well_formed()) {
        for (const int k : {fields::time_of_day, fields::time_stamp, fields::error_counter}) {
            out += ',';
            out += data->field(k);
        }
    }
    out += '\n';
}

// A listener that writes down, in the order it is told them, every finding
// and, unless it hears no lines, every line of the view it hears; and counts
// the lines handed on as repeating a command whose time of day or command
// type is not the line's own.
struct Told final : CheckObserver {
    explicit Told(Lines heard) : view(heard) {}
    Lines hears() const override { return view; }
    void finding(const Finding& f) override { record_finding(text, f); }
    void line(std::string_view, const DataLine* data, std::int64_t number) override { record_line(text, number, data); }
    void checked_line(std::string_view, const CheckedLine& checked, std::int64_t number) override {
        record_line(text, number, checked.data);
        if (!checked.repeated) return;
        const DataLine line = checked.data->with_commas_between(fields::command_number - 1, fields::last_parameter);
        if (checked.time_of_day != line.time_of_day() || checked.command_type != line.command_type()) ++wrong_facts;
    }
    const Lines view;
    std::string text;
    int wrong_facts = 0;
};

constexpr PassObserver::Lines every_view[] = {PassObserver::Lines::none, PassObserver::Lines::read,
                                              PassObserver::Lines::checked};

// The check at several thread counts against the check on one thread; and
// with a listener to the findings alone or to the findings and the lines of
// either view, which is told the same findings and lines in the same order
// at every count, the report staying the same.
void expect_same_at_every_thread_count(const ScratchDirectory& scratch, const std::string& content,
                                       std::size_t max_line = max_line_length) {
    const CheckRun one = run_check(scratch, content, threaded_context(1, max_line));
    const auto told = [&](int threads, Told& listener) {
        return run_check(scratch, content, threaded_context(threads, max_line), listener);
    };
    std::string told_one[std::size(every_view)];
    for (std::size_t v = 0; v < std::size(every_view); ++v) {
        Told listener(every_view[v]);
        ASSERT_EQ(told(1, listener).report, one.report);
        told_one[v] = std::move(listener.text);
    }
    for (const int threads : {2, 3, 8}) {
        const CheckRun many = run_check(scratch, content, threaded_context(threads, max_line));
        ASSERT_EQ(many.result, one.result) << threads << " threads";
        ASSERT_EQ(many.position, one.position) << threads << " threads";
        ASSERT_EQ(many.report, one.report) << threads << " threads";
        ASSERT_EQ(many.log, one.log) << threads << " threads";
        for (std::size_t v = 0; v < std::size(every_view); ++v) {
            Told listener(every_view[v]);
            const CheckRun heard = told(threads, listener);
            ASSERT_EQ(heard.report, one.report) << threads << " threads, view " << v;
            ASSERT_EQ(heard.result, one.result) << threads << " threads, view " << v;
            ASSERT_EQ(listener.text, told_one[v]) << threads << " threads, view " << v;
            EXPECT_EQ(listener.wrong_facts, 0) << threads << " threads";
        }
    }
}

// Data lines that meet every rule often: command types that make letters
// and open and close the R latch (4 then 5 after 4 then 5), type 0 and 7,
// repeated command numbers with other types or parameters, gaps, lines
// without 25 fields, and lines that are no data lines.
std::vector<std::string> dense_lines(std::uint64_t seed, int count) {
    std::mt19937_64 random(seed);
    std::vector<std::string> lines{"Time,Stamp,Header of the bench\r\n"};
    std::int64_t stamp = 1000;
    std::int64_t number = 0;
    int second = 0;
    static constexpr std::int64_t types[] = {1, 2, 2, 3, 4, 4, 5, 5, 0, 7, 3, 4};
    for (int i = 0; i < count; ++i) {
        const auto pick = random() % 40;
        if (pick == 0) {
            lines.emplace_back("# a note of the bench\r\n");
            continue;
        }
        if (pick == 1) {
            lines.emplace_back(" 1,2,3\r\n");
            continue;
        }
        ++stamp;
        if (random() % 12 == 0) {
            // A gap: both clocks jump.
            stamp += 50;
            second += 30;
        }
        if (random() % 3 != 0) ++number;
        Line line;
        line.stamp(stamp).number(number).type(types[random() % std::size(types)]);
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", second / 3600 % 24, second / 60 % 60, second % 60);
        line.time(time);
        if (random() % 10 == 0) line.parameters("0", "1", std::to_string(250 + random() % 3), "0");
        if (random() % 50 == 0) line.errors(static_cast<std::int64_t>(random() % 200));
        std::string text = line.text();
        if (random() % 30 == 0) text.insert(text.find(','), ",");  // 26 fields
        lines.push_back(text);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines, std::size_t padding = 0) {
    std::string out;
    for (const std::string& line : lines) out += line;
    // A longer header moves every later line against the range bounds.
    return "Time" + std::string(padding, ' ') + out;
}

// Files in which the standard sequence is found only when the letters of
// every range are merged right: R letters whose latch was released before
// the range began, and gaps before the first letter, which are no findings.
std::vector<std::string> sequence_lines(bool gaps_first) {
    testing::MeasurementFile file;
    if (gaps_first) {
        for (int i = 0; i < 40; ++i) {
            char time[16];
            std::snprintf(time, sizeof time, "12:%02d:00", i);
            file.line(file.data(1).time(time).stamp(100000 + 100 * i));
        }
    }
    const std::string standard(standard_segment_sequence);
    file.letters("CRRDR").letters(standard).letters("RC").letters(standard);
    std::vector<std::string> lines;
    const std::string text = file.text();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        lines.push_back(text.substr(at, lf + 1 - at));
        at = lf + 1;
    }
    return lines;
}

TEST(ThreadedCheck, SameBytesWhereverTheRangesBegin) {
    ScratchDirectory scratch;
    const std::vector<std::vector<std::string>> files = {dense_lines(1, 90), dense_lines(2, 90), dense_lines(3, 90),
                                                         sequence_lines(false), sequence_lines(true)};
    for (const std::vector<std::string>& lines : files) {
        // Paddings of up to a line's length put the bounds at every byte of
        // the lines around them.
        for (std::size_t padding = 0; padding < 130; padding += 6) {
            expect_same_at_every_thread_count(scratch, joined(lines, padding));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(ThreadedCheck, FailuresInALaterRangeEndTheReportWhereTheyDo) {
    ScratchDirectory scratch;
    const std::vector<std::string> lines = dense_lines(4, 200);
    for (const std::size_t at : {std::size_t{60}, std::size_t{120}, std::size_t{190}}) {
        // An error counter of -1, and a line too long for the reader.
        std::vector<std::string> failing = lines;
        failing[at] = Line().stamp(5000).number(9999).type(3).errors(-1).text();
        for (std::size_t padding = 0; padding < 130; padding += 13) {
            expect_same_at_every_thread_count(scratch, joined(failing, padding));
        }
        failing[at] = "1" + std::string(400, 'x') + "\r\n";
        for (std::size_t padding = 0; padding < 130; padding += 13) {
            expect_same_at_every_thread_count(scratch, joined(failing, padding), 300);
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(ThreadedCheck, GeneratedFilesWithFaults) {
    ScratchDirectory scratch;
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
        const CheckRun run = run_check(scratch, content, threaded_context(8));
        EXPECT_EQ(run.result, summary.findings);
        EXPECT_EQ(run.position, summary.sequence_position);
    }
}

// What a tap of the check's pass hears of each line: its number, and of a
// data line fields that both taps' picks bound, and what the check hands on.
struct HeardLines final : CheckObserver {
    explicit HeardLines(Lines heard) : view(heard) {}
    Lines hears() const override { return view; }
    void line(std::string_view, const DataLine* data, std::int64_t number) override { record_line(text, number, data); }
    void checked_line(std::string_view, const CheckedLine& checked, std::int64_t number) override {
        record_line(text, number, checked.data);
        if (checked.repeated) {
            text += std::to_string(checked.time_of_day) + ' ' + std::to_string(checked.command_type) + '\n';
        }
    }
    const Lines view;
    std::string text;
};

// Every loop of the check (on its own, with either tap, on threads) with
// every scan kernel this processor runs: the same report and results, and
// the taps hear the same of every line.
TEST(ThreadedCheck, EveryLoopWithEveryScanKernelChecksAlike) {
    ScratchDirectory scratch;
    generator::Options options;
    options.seed = 9;
    options.lines = 5000;
    options.faults = true;
    enum class Loop { alone, read_tap, checked_tap, threads };
    for (const std::string& content : {joined(dense_lines(11, 4000)), generator::generate(options, nullptr)}) {
        const CheckRun expected = run_check(scratch, content, threaded_context(1));
        std::string heard_first[2];
        std::size_t count = 0;
        const ScanKernel* const kernels = scan_kernels(count);
        for (std::size_t i = 0; i < count; ++i) {
            for (const Loop loop : {Loop::alone, Loop::read_tap, Loop::checked_tap, Loop::threads}) {
                SCOPED_TRACE(std::string(kernels[i].name) + " loop " + std::to_string(static_cast<int>(loop)));
                Context context = threaded_context(loop == Loop::threads ? 3 : 1);
                context.scan_kernel = &kernels[i];
                HeardLines heard(loop == Loop::read_tap      ? PassObserver::Lines::read
                                 : loop == Loop::checked_tap ? PassObserver::Lines::checked
                                                             : PassObserver::Lines::none);
                const bool tapped = loop == Loop::read_tap || loop == Loop::checked_tap;
                const CheckRun run = tapped ? run_check(scratch, content, context, heard) : run_check(scratch, content, context);
                EXPECT_EQ(run.result, expected.result);
                EXPECT_EQ(run.position, expected.position);
                EXPECT_EQ(run.report, expected.report);
                if (loop == Loop::read_tap || loop == Loop::checked_tap) {
                    std::string& first = heard_first[loop == Loop::read_tap ? 0 : 1];
                    EXPECT_FALSE(heard.text.empty());
                    if (i == 0) first = heard.text;
                    EXPECT_EQ(heard.text, first);
                }
            }
        }
    }
}

// A file in which, after the first letter, each of `count` data lines
// follows a gap.
std::string gap_lines(int count) {
    std::string content = "Time,Stamp\r\n" + Line().type(2).text();
    for (int i = 1; i <= count; ++i) {
        const int second = i * 5;
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", second / 3600 % 24, second / 60 % 60, second % 60);
        content += Line().type(1).number(1).stamp(1000 + 10 * i).time(time).text();
    }
    return content;
}

TEST(ThreadedCheck, RangesWithMoreFindingsThanTheyKeepAreCheckedAgain) {
    // After the first letter every data line follows a gap: far more
    // findings per range than a range keeps.
    ScratchDirectory scratch;
    expect_same_at_every_thread_count(scratch, gap_lines(160000));
}

// A file is checked in several ranges a thread, each taken by the next
// thread free: many more ranges than lines (every line a range of its
// own), ranges of a few lines, and ranges whose gaps together take more
// room than the ranges of a pass share for a listener, so that some of
// them are checked again at the merge.
TEST(ThreadedCheck, MoreRangesThanThreadsCheckAsOneThread) {
    ScratchDirectory scratch;
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"a range a line", joined(dense_lines(21, 12))},
        {"ranges of a few lines", joined(dense_lines(22, 150))},
        {"ranges of many gaps", gap_lines(12000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_at_every_thread_count(scratch, c.content);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(ThreadedCheck, ProgressCountsTheFileOnce) {
    ScratchDirectory scratch;
    const std::string content = joined(dense_lines(5, 3000));
    struct Seen {
        std::int64_t last = 0;
        std::int64_t size = 0;
        bool monotonic = true;
    } seen;
    Context context = threaded_context(3);
    context.read_size = 4096;
    context.progress_user = &seen;
    context.progress = [](void* user, std::int64_t bytes_read, std::int64_t size) {
        auto& s = *static_cast<Seen*>(user);
        s.monotonic = s.monotonic && bytes_read >= s.last && bytes_read <= size;
        s.last = bytes_read;
        s.size = size;
    };
    const CheckRun run = run_check(scratch, content, context);
    EXPECT_GE(run.result, 0);
    EXPECT_TRUE(seen.monotonic);
    EXPECT_EQ(seen.size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(seen.last, seen.size);
}

}  // namespace
}  // namespace cellpost
