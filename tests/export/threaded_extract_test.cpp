// The extraction of one file on threads against the extraction on one
// thread: every segment file, every log line and every number of the result
// must be the same at every thread count, wherever the ranges begin, and a
// failure must leave the same files and messages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/experiment.hpp"
#include "common/test_support.hpp"
#include "export/extract_segments.hpp"
#include "generator.hpp"
#include "support/file_system.hpp"
#include "support/output_layout.hpp"
#include "support/text_writer.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using testing::ExperimentBuilder;
using testing::Line;
using testing::read_file;
using testing::ScratchDirectory;
using testing::write_file;

// A native file that counts the bytes read and its positioned writes, which
// only the threaded extraction makes.
class CountingFile final : public File {
public:
    CountingFile(FilePtr file, std::atomic<int>& count, std::atomic<std::int64_t>& bytes_read)
        : file_(std::move(file)), count_(count), bytes_read_(bytes_read) {}
    std::int64_t read(void* buffer, std::size_t n) override {
        const std::int64_t got = file_->read(buffer, n);
        if (got > 0) bytes_read_.fetch_add(got);
        return got;
    }
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        const std::int64_t got = file_->read_at(buffer, n, offset);
        if (got > 0) bytes_read_.fetch_add(got);
        return got;
    }
    bool write(const void* data, std::size_t n) override { return file_->write(data, n); }
    bool write_at(const void* data, std::size_t n, std::int64_t offset) override {
        count_.fetch_add(1);
        return file_->write_at(data, n, offset);
    }
    std::int64_t seek(std::int64_t offset) override { return file_->seek(offset); }
    bool sync() override { return file_->sync(); }
    bool close() override { return file_->close(); }

private:
    FilePtr file_;
    std::atomic<int>& count_;
    std::atomic<std::int64_t>& bytes_read_;
};

class CountingFileSystem final : public FileSystem {
public:
    FilePtr open_read(const char* path) const override { return wrap(FileSystem::open_read(path)); }
    FilePtr create_new(const char* path) const override { return wrap(FileSystem::create_new(path)); }
    // The segment files are made through create_new() above, and counted.
    DirectoryPtr open_directory(const char* path) const override {
        return is_directory(path) ? directory_by_path(*this, path) : nullptr;
    }
    mutable std::atomic<int> positioned_writes{0};
    mutable std::atomic<std::int64_t> bytes_read{0};

private:
    FilePtr wrap(FilePtr file) const {
        if (file == nullptr) return file;
        return std::make_unique<CountingFile>(std::move(file), positioned_writes, bytes_read);
    }
};

struct Extracted {
    ExtractResult result;
    std::string log;
    // Every entry beside the measurement file, by path, with its bytes ("/"
    // for a directory).
    std::map<std::string, std::string> entries;
    int positioned_writes = 0;
    std::int64_t bytes_read = 0;  // by every pass together
};

// The same entries with the same bytes, compared by name so that a
// difference does not print whole files.
void expect_same_entries(const std::map<std::string, std::string>& got,
                         const std::map<std::string, std::string>& expected) {
    std::vector<std::string> got_names;
    for (const auto& [name, bytes] : got) got_names.push_back(name);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : expected) {
        names.push_back(name);
        const auto found = got.find(name);
        EXPECT_TRUE(found != got.end() && found->second == bytes) << name;
    }
    EXPECT_EQ(got_names, names);
}

class ThreadedExtract : public ::testing::Test {
protected:
    Context context_at(int threads) const {
        Context context = testing::quiet_context();
        context.files = &files_;
        context.threads = threads;
        // Ranges of any size, so that small files are split too.
        context.min_range_size = min_range_size;
        context.max_line = max_line;
        if (runner_.tasks_capacity != nullptr) {
            context.tasks = runner_.tasks;
            context.tasks_user = runner_.tasks_user;
            context.tasks_capacity = runner_.tasks_capacity;
        }
        return context;
    }

    // Extracts `data_path_` from scratch, after `prepare` has set up what an
    // earlier run left.
    Extracted extract(int threads, int position, bool full, const std::function<void()>& prepare = {}) {
        fs::remove_all(scratch_ / "Data_exported");
        if (prepare) prepare();
        const Context context = context_at(threads);
        files_.positioned_writes = 0;
        files_.bytes_read = 0;
        Extracted out;
        {
            auto log = TextWriter::create(native_file_system(), log_path_.c_str());
            out.result = run_extract_segments(log.get(), data_path_.c_str(), position, full,
                                              output_layout(data_path_.c_str(), context), context);
            EXPECT_TRUE(log->close());
        }
        out.log = read_file(log_path_);
        out.positioned_writes = files_.positioned_writes.load();
        out.bytes_read = files_.bytes_read.load();
        for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
            const std::string path = entry.path().lexically_relative(scratch_.path()).generic_string();
            if (entry.path() == fs::path(log_path_) || entry.path() == fs::path(data_path_)) continue;
            out.entries[path] = entry.is_directory() ? "/" : read_file(entry.path());
        }
        return out;
    }

    // The extraction at 2, 3 and 8 threads against one thread; the result
    // at 8 threads.
    Extracted expect_same_at_every_thread_count(int position, bool full, const std::function<void()>& prepare = {}) {
        const Extracted one = extract(1, position, full, prepare);
        EXPECT_EQ(one.positioned_writes, 0);
        Extracted many;
        for (const int threads : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            many = extract(threads, position, full, prepare);
            EXPECT_EQ(many.result.failure, one.result.failure);
            EXPECT_EQ(many.result.cause.system_error, one.result.cause.system_error);
            EXPECT_EQ(many.result.cause.line_limit, one.result.cause.line_limit);
            EXPECT_EQ(many.result.segment_files, one.result.segment_files);
            EXPECT_EQ(many.result.segments, one.result.segments);
            EXPECT_EQ(many.result.sequence_at, one.result.sequence_at);
            EXPECT_EQ(many.result.stale_files_removed, one.result.stale_files_removed);
            EXPECT_EQ(many.log, one.log);
            expect_same_entries(many.entries, one.entries);
        }
        return many;
    }

    void write_data(const std::string& content) { write_file(data_path_, content); }

    std::string segment_path(int number) const {
        return output_layout(data_path_.c_str(), context_at(1)).segment_path(number);
    }

    ScratchDirectory scratch_;
    const std::string data_path_ = scratch_ / "cell.csv";
    const std::string log_path_ = scratch_ / "extract.log";
    std::size_t max_line = max_line_length;
    std::int64_t min_range_size = 1;
    CountingFileSystem files_;
    // The task runner of the extraction, when set.
    Context runner_;
};

const std::string programme = std::string(testing::standard_sequence) + "C";

// Data lines of random command types, so that segments of every kind start
// and end everywhere, with lines the extraction passes over (no data line,
// fewer than 25 fields), lines of 26 fields, command types written with
// blanks and a sign, and long lines among them; the file may end without a
// line end.
std::string dense_lines(std::uint64_t seed, int count, std::size_t padding) {
    std::mt19937_64 random(seed);
    std::string text = "Time" + std::string(padding, ' ') + ",Stamp,Header of the bench\r\n";
    static constexpr int types[] = {1, 2, 2, 3, 4, 4, 5, 5, 0, 7, 3, 4, 3, 3, 2, 5};
    for (int i = 0; i < count; ++i) {
        const auto pick = random() % 40;
        if (pick == 0) {
            text += "# a note of the bench\r\n";
            continue;
        }
        if (pick == 1) {
            text += " 1,2,3\r\n";
            continue;
        }
        const int type = types[random() % std::size(types)];
        const int run = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < run; ++k) {
            Line data = Line().stamp(i * 10 + k).number(i).type(type);
            if (random() % 25 == 0) data.set(16, " +" + std::to_string(type) + " ");
            if (random() % 40 == 0) data.set(25, std::string(600, 'x'));
            std::string line = data.text();
            if (random() % 30 == 0) line.insert(line.find(','), ",");  // 26 fields
            text += line;
        }
    }
    if (seed % 2 == 0) text += Line().stamp(count * 10).type(2).content();
    return text;
}

TEST_F(ThreadedExtract, SameFilesAndMessagesAtEveryThreadCount) {
    struct Case {
        const char* what;
        std::string content;
    };
    std::string long_segment = ExperimentBuilder(20).segments("CR").run(3, 6000).run(4, 3).text();
    const std::string rest = ExperimentBuilder(20).segments(programme).text();
    long_segment += rest.substr(rest.find('\n') + 1);
    // A row longer than the buffer that a range is written through, in the
    // middle of a segment.
    std::string long_row = ExperimentBuilder(20).segments(programme).text();
    long_row.insert(long_row.find('\n', long_row.size() / 2) + 1,
                    Line().type(3).set(13, std::string(300000, '7')).text());
    generator::Options options;
    options.seed = 7;
    options.lines = 20000;
    options.extra_segments = 3;
    options.faults = true;
    options.sample_interval_ms = 500;
    const Case cases[] = {
        {"the programme", ExperimentBuilder(20).segments(programme).text()},
        // The ranges after the window's end are not written; from position
        // 30 the window is not filled.
        {"the programme twice", ExperimentBuilder(20).segments(programme + programme).text()},
        // A segment over several ranges, some of which start none.
        {"a long segment", long_segment},
        {"a row longer than a range's write buffer", long_row},
        {"a generated file with faults", generator::generate(options, nullptr)},
    };
    for (const Case& c : cases) {
        write_data(c.content);
        for (const int position : {1, 2, 30}) {
            for (const bool full : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + ", position " + std::to_string(position) +
                             (full ? ", full" : ", lite"));
                const Extracted many = expect_same_at_every_thread_count(position, full);
                EXPECT_TRUE(many.result.ok());
                // The threads wrote the files, not the one pass after them.
                if (many.result.segment_files > 0) {
                    EXPECT_GT(many.positioned_writes, 0);
                }
                if (HasFailure()) return;
            }
        }
    }
}

// A runner that runs every task on the caller's thread and says it can give
// `capacity` threads, as a batch's budget does when its cores are busy.
struct SerialRunner {
    int capacity = 1;
    int calls = 0;
    static void run(void* user, int count, TaskFunction task, void* argument) {
        ++static_cast<SerialRunner*>(user)->calls;
        for (int i = 0; i < count; ++i) task(argument, i);
    }
    static int capacity_of(void* user) { return static_cast<SerialRunner*>(user)->capacity; }
};

TEST_F(ThreadedExtract, ThreadsStopReadingWhereTheWindowEnds) {
    // The window ends after the first of thirty programmes, in the first of
    // twelve ranges: the first pass stops there, and the second reads the
    // window's rows again. Reading on would take more than the whole file.
    // The ranges are read one after the other on the caller's thread, so
    // that how far the others get before the stop does not hang on how the
    // threads are scheduled.
    std::string programmes;
    for (int i = 0; i < 30; ++i) programmes += programme;
    const std::string content = ExperimentBuilder(40).segments(programmes).text();
    write_data(content);
    const auto size = static_cast<std::int64_t>(content.size());
    SerialRunner runner;
    runner.capacity = 3;
    runner_.tasks = &SerialRunner::run;
    runner_.tasks_user = &runner;
    runner_.tasks_capacity = &SerialRunner::capacity_of;
    const Extracted stopping = extract(3, 1, true);
    EXPECT_EQ(stopping.result.segment_files, 27);
    EXPECT_EQ(stopping.result.sequence_at, 1);
    EXPECT_GT(stopping.positioned_writes, 0);
    EXPECT_LT(stopping.bytes_read, size * 9 / 10);
    // From position 800 the window is not filled: read through.
    const Extracted through = extract(3, 800, true);
    EXPECT_EQ(through.result.segments, 810);
    EXPECT_EQ(through.result.segment_files, 11);
    EXPECT_GT(through.bytes_read, size);
}

TEST_F(ThreadedExtract, SameBytesWhereverTheRangesBegin) {
    for (const std::uint64_t seed : {1u, 2u}) {
        // Paddings of up to a line's length put the bounds at every byte of
        // the lines around them.
        for (std::size_t padding = 0; padding < 130; padding += 7) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", padding " + std::to_string(padding));
            write_data(dense_lines(seed, 200, padding));
            for (const int position : {1, 2, 30}) {
                const Extracted many = expect_same_at_every_thread_count(position, true);
                EXPECT_TRUE(many.result.ok());
                if (position < 30) {
                    EXPECT_EQ(many.result.segment_files, 27);
                }
                if (HasFailure()) return;
            }
        }
    }
}

TEST_F(ThreadedExtract, FailuresLeaveTheFilesAndMessagesOfOneThread) {
    write_data(ExperimentBuilder(20).segments(programme).text());
    struct Case {
        const char* what;
        std::function<void()> prepare;
        ExtractFailure failure;
    };
    const Case cases[] = {
        {"a directory in the way of segment 5",
         [&] { fs::create_directories(segment_path(5)); }, ExtractFailure::create_segment},
        // Segment 3 of an earlier run is replaced, 28 and 30 are removed.
        {"files of an earlier run",
         [&] {
             fs::create_directories(fs::path(segment_path(3)).parent_path());
             for (const int number : {3, 28, 30}) write_file(segment_path(number), "earlier\r\n");
         },
         ExtractFailure::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Extracted many = expect_same_at_every_thread_count(1, true, c.prepare);
        EXPECT_EQ(many.result.failure, c.failure);
    }

    // A line longer than the reader takes, in the middle of the file.
    std::string content = ExperimentBuilder(20).segments(programme).text();
    const std::size_t middle = content.find('\n', content.size() / 2) + 1;
    content.insert(middle, Line().type(3).set(25, std::string(500, 'x')).text());
    write_data(content);
    max_line = 400;
    const Extracted many = expect_same_at_every_thread_count(1, true);
    EXPECT_EQ(many.result.failure, ExtractFailure::read);
    EXPECT_GT(many.result.segment_files, 0);
}


// With fewer than three threads to be had now, the ranges would all be read
// on the caller's thread, twice: the one pass is taken, whatever the threads
// asked for.
TEST_F(ThreadedExtract, TakesTheOnePassWhenTheRunnerHasNoThreadsToGive) {
    write_data(ExperimentBuilder(20).segments(programme).text());
    const Extracted one = extract(1, 1, true);
    SerialRunner runner;
    runner_.tasks = &SerialRunner::run;
    runner_.tasks_user = &runner;
    runner_.tasks_capacity = &SerialRunner::capacity_of;
    for (const int capacity : {0, 1, 2, 3, 8}) {
        SCOPED_TRACE(capacity);
        runner.capacity = capacity;
        runner.calls = 0;
        const Extracted many = extract(8, 1, true);
        EXPECT_TRUE(many.result.ok());
        EXPECT_EQ(many.result.segment_files, one.result.segment_files);
        EXPECT_EQ(many.log, one.log);
        expect_same_entries(many.entries, one.entries);
        if (capacity < 3) {
            EXPECT_EQ(many.positioned_writes, 0);
            EXPECT_EQ(runner.calls, 0);
            EXPECT_EQ(many.bytes_read, one.bytes_read);
        } else {
            EXPECT_GT(many.positioned_writes, 0);
            EXPECT_GT(runner.calls, 0);
        }
    }
}

TEST_F(ThreadedExtract, ARangeWithMoreBoundariesThanItKeepsGoesTheOnePassWay) {
    // A new segment at every line of three ranges: more marks than a range
    // keeps.
    std::string content = "Time,Stamp\r\n";
    for (int i = 0; i < 40000; ++i) content += Line().stamp(i).type(i % 2 == 0 ? 2 : 3).text();
    write_data(content);
    min_range_size = static_cast<std::int64_t>(content.size() / 3);
    for (const int position : {1, 30000}) {
        SCOPED_TRACE(position);
        const Extracted many = expect_same_at_every_thread_count(position, true);
        EXPECT_TRUE(many.result.ok());
        EXPECT_EQ(many.result.segments, 40000);
        EXPECT_EQ(many.positioned_writes, 0);
    }
}

}  // namespace
}  // namespace cellpost
