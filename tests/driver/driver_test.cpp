// The driver as the front ends use it: what its JSON keys say against what
// is on disk, the result line of odd names and positions, and the refusal
// of files whose outputs would coincide.
#include "driver/driver.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/experiment.hpp"
#include "common/faulty_files.hpp"
#include "common/json_object.hpp"
#include "common/test_support.hpp"
#include "support/file_system.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using testing::native;
using testing::ScratchDirectory;
using testing::windows;

// A file whose close reports a full disk.
class FullAtClose final : public File {
public:
    explicit FullAtClose(FilePtr file) : file_(std::move(file)) {}
    std::int64_t read(void* buffer, std::size_t n) override { return file_->read(buffer, n); }
    bool write(const void* data, std::size_t n) override { return file_->write(data, n); }
    std::int64_t seek(std::int64_t offset) override { return file_->seek(offset); }
    bool sync() override { return file_->sync(); }
    bool close() override {
        file_->close();
        errno = ENOSPC;
        return false;
    }

private:
    FilePtr file_;
};

// The native file system, on which the check's report never gets written
// out: a full disk simulated at the report's close.
class ReportDiskFull final : public FileSystem {
public:
    FilePtr create(const char* path) const override { return wrap(FileSystem::create(path), path); }
    FilePtr create_new(const char* path) const override { return wrap(FileSystem::create_new(path), path); }

private:
    static FilePtr wrap(FilePtr file, const char* path) {
        if (file == nullptr || std::string(path).find("_errors.log") == std::string::npos) return file;
        return std::make_unique<FullAtClose>(std::move(file));
    }
};

// A file system that tells names apart as Windows does, whatever the
// platform: simulated by folding the native comparison to lower case.
class CaseBlind final : public FileSystem {
public:
    std::string comparable_path(const char* path) const override {
        std::string key = FileSystem::comparable_path(path);
        for (char& c : key) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return key;
    }
};

Request request_of(Operation operation, const std::string& path) {
    Request request;
    request.operation = operation;
    request.path = path;
    return request;
}

// Every key of a run's JSON line that names a file or folder names one that
// is there, and the folder holds the segment files the line counts, also
// when a later step of the run failed.
TEST(Driver, RunJsonNamesWhatIsOnDisk) {
    struct Case {
        const char* name;
        bool report_disk_full;
        bool table_blocked;  // a folder stands at the table's name
        bool report_expected;
    };
    const Case cases[] = {
        {"all written", false, false, true},
        {"report not written", true, false, false},
        {"table not written", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        const std::string path = dir / "cell.csv";
        testing::write_file(path, testing::clean_experiment("CD"));
        if (c.table_blocked) fs::create_directories(fs::path(dir / "Data_exported") / "cell_segments.csv");
        const ReportDiskFull report_disk_full;
        Context context = testing::quiet_context();
        context.keyboard = nullptr;
        if (c.report_disk_full) context.files = &report_disk_full;

        const Request request = request_of(Operation::run, path);
        const Outcome o = perform_file(request, nullptr, context);
        const auto line = testing::JsonReader::object(json_line(request, o));
        ASSERT_TRUE(line.has_value()) << json_line(request, o);
        const auto& keys = line->members;
        EXPECT_EQ(keys.at("status").text, c.name == std::string("all written") ? "ok" : "failed");

        const testing::JsonValue& report = keys.at("report");
        EXPECT_EQ(report.kind == testing::JsonValue::string, c.report_expected);
        if (report.kind == testing::JsonValue::string) {
            EXPECT_TRUE(fs::is_regular_file(report.text)) << report.text;
        } else {
            EXPECT_FALSE(fs::exists(o.layout.report_path));
        }

        const testing::JsonValue& folder = keys.at("segments_dir");
        ASSERT_EQ(folder.kind, testing::JsonValue::string);
        int files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.text)) ++files;
        EXPECT_GT(files, 0);
        EXPECT_EQ(keys.at("segment_files").text, std::to_string(files));

        // The table is named only when this run wrote it.
        const testing::JsonValue& table = keys.at("segment_table");
        if (c.name == std::string("all written")) {
            ASSERT_EQ(table.kind, testing::JsonValue::string);
            ASSERT_TRUE(fs::is_regular_file(table.text)) << table.text;
            EXPECT_TRUE(fs::equivalent(table.text, fs::path(dir / "Data_exported") / "cell_segments.csv"));
        } else {
            EXPECT_EQ(table.kind, testing::JsonValue::null);
        }
    }
}

// The files of Data_exported and of the folders in it, with their bytes.
std::map<std::string, std::string> exported_files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "Data_exported")) {
        if (entry.is_regular_file()) files[entry.path().string()] = testing::read_file(entry.path().string());
    }
    return files;
}

// A run and a split that looks for its position, at every thread count,
// read the one file they opened: a file replaced by rename while it is read
// gets the result, segment files and segment table of the version opened,
// and its name is opened once.
TEST(Driver, AFileReplacedByRenameWhileReadIsRunAndSplitAsOpened) {
    ScratchDirectory dir;
    const std::string path = dir / "cell.csv";
    const std::string replacement = dir / "cell.saving";
    const std::string text = testing::clean_experiment("CDCDCD", 40);
    std::string saved = text;
    std::replace(saved.begin() + static_cast<std::ptrdiff_t>(saved.size() / 3), saved.end(), ',', ';');
    for (const Operation operation : {Operation::run, Operation::split}) {
        Request request = request_of(operation, path);
        request.auto_position = true;
        Context context = testing::quiet_context();
        context.keyboard = nullptr;
        // Ranges of any size, so that the small file is read in ranges too.
        context.min_range_size = 1;
        testing::write_file(path, text);
        const Outcome one = perform_file(request, nullptr, context);
        ASSERT_EQ(one.status, Status::ok) << json_line(request, one);
        const auto as_opened = exported_files(dir.path());
        for (const int threads : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + json_line(request, one));
            fs::remove_all(fs::path(dir / "Data_exported"));
            testing::write_file(path, text);
            testing::write_file(replacement, saved);
            testing::RenamedWhileRead files(replacement);
            context.files = &files;
            request.threads = threads;
            const Outcome many = perform_file(request, nullptr, context);
            context.files = nullptr;
            EXPECT_EQ(json_line(request, many), json_line(request, one));
            EXPECT_EQ(exported_files(dir.path()), as_opened);
            // Windows lets no open file be replaced.
            if (!windows) {
                EXPECT_EQ(testing::read_file(path), saved);
            }
            EXPECT_EQ(files.opens, 1);
        }
    }
}

// A split at a position below 1 says the position is out of range, not
// that the file lacks the standard sequence.
TEST(Driver, SplitBelowPositionOneIsOutOfRange) {
    ScratchDirectory dir;
    const std::string path = dir / "cell.csv";
    testing::write_file(path, testing::clean_experiment("CD"));
    for (const int position : {0, -1}) {
        Request request = request_of(Operation::split, path);
        request.position = position;
        const Outcome o = perform_file(request, nullptr, testing::quiet_context());
        EXPECT_EQ(o.status, Status::failed);
        EXPECT_EQ(o.error, "split failed: position " + std::to_string(position) +
                               " is out of range: segment numbers start at 1");
        EXPECT_EQ(describe(request, o), path + ": " + o.error);
    }
}

// A file whose writes fail, as on a full disk, once `room` bytes are in.
class FullAfter final : public File {
public:
    FullAfter(FilePtr file, std::int64_t room) : file_(std::move(file)), room_(room) {}
    std::int64_t read(void* buffer, std::size_t n) override { return file_->read(buffer, n); }
    bool write(const void* data, std::size_t n) override {
        room_ -= static_cast<std::int64_t>(n);
        if (room_ < 0) {
            errno = ENOSPC;
            return false;
        }
        return file_->write(data, n);
    }
    std::int64_t seek(std::int64_t offset) override { return file_->seek(offset); }
    bool sync() override { return file_->sync(); }
    bool close() override { return file_->close(); }

private:
    FilePtr file_;
    std::int64_t room_;
};

// The native file system, on which the segment table's new file fills the
// disk after its first writes.
class TableDiskFull final : public FileSystem {
public:
    FilePtr create_new(const char* path) const override {
        FilePtr file = FileSystem::create_new(path);
        if (file == nullptr || std::string(path).find("_segments.csv") == std::string::npos) return file;
        return std::make_unique<FullAfter>(std::move(file), std::int64_t{1} << 20);
    }
};

// A file whose reads fail once the reads of every file opened on its file
// system have taken `reads`, counted across threads.
class FailingReads final : public File {
public:
    FailingReads(FilePtr file, std::atomic<std::int64_t>& reads) : file_(std::move(file)), reads_(reads) {}
    std::int64_t read(void* buffer, std::size_t n) override {
        return reads_.fetch_sub(1) > 0 ? file_->read(buffer, n) : failed();
    }
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        return reads_.fetch_sub(1) > 0 ? file_->read_at(buffer, n, offset) : failed();
    }
    bool write(const void* data, std::size_t n) override { return file_->write(data, n); }
    std::int64_t seek(std::int64_t offset) override { return file_->seek(offset); }
    bool sync() override { return file_->sync(); }
    bool close() override { return file_->close(); }

private:
    static std::int64_t failed() {
        errno = EIO;
        return -1;
    }
    FilePtr file_;
    std::atomic<std::int64_t>& reads_;
};

// The native file system on which reading fails after so many reads.
class ReadErrorAfter final : public FileSystem {
public:
    explicit ReadErrorAfter(std::int64_t reads) : reads_(reads) {}
    FilePtr open_read(const char* path) const override {
        FilePtr file = FileSystem::open_read(path);
        if (file == nullptr) return file;
        return std::make_unique<FailingReads>(std::move(file), reads_);
    }

private:
    mutable std::atomic<std::int64_t> reads_;
};

// The table of a split or a run goes into its new file as the segments
// close. When that file fills the disk part way, or the pass stops on a
// read error after rows went out, the table of the run before stays as it
// was and nothing of the new one is left beside it, at every thread count.
TEST(Driver, ATableThatFailsPartWayLeavesTheEarlierOneAndNothingBeside) {
    ScratchDirectory dir;
    const std::string path = dir / "cell.csv";
    std::string extra;
    for (int i = 0; i < 6000; ++i) extra += "CD";
    // More rows than one write of the table's writer holds.
    testing::write_file(path, testing::clean_experiment(extra));
    const fs::path root = fs::path(dir / "Data_exported");
    const std::string earlier = "the table of the run before\r\n";
    const TableDiskFull table_disk_full;
    struct Case {
        const char* what;
        Operation operation;
        bool disk_full;  // else a read error part way
    };
    const Case cases[] = {
        {"split, full disk", Operation::split, true},
        {"run, full disk", Operation::run, true},
        {"split, read error", Operation::split, false},
    };
    for (const Case& c : cases) {
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
            fs::remove_all(root);
            fs::remove_all(dir / "Log_files");
            fs::create_directories(root);
            testing::write_file((root / "cell_segments.csv").string(), earlier);
            // The file is read in reads of 64 KiB: the table's writer has
            // written out by the last.
            const ReadErrorAfter read_error(static_cast<std::int64_t>(fs::file_size(path) / (64 << 10)) - 2);
            Context context = testing::quiet_context();
            context.keyboard = nullptr;
            context.threads = threads;
            context.min_range_size = 256 << 10;
            context.read_size = 64 << 10;
            context.files = c.disk_full ? static_cast<const FileSystem*>(&table_disk_full) : &read_error;
            Request request = request_of(c.operation, path);
            request.threads = threads;
            request.position = 1;
            const Outcome o = perform_file(request, nullptr, context);
            EXPECT_EQ(o.status, Status::failed);
            EXPECT_TRUE(o.table_file.empty());
            if (c.disk_full) {
                EXPECT_NE(o.error.find("cannot write the segment table"), std::string::npos) << o.error;
                EXPECT_GT(o.segment_files, 0);
            }
            EXPECT_EQ(testing::read_file((root / "cell_segments.csv").string()), earlier);
            for (const auto& entry : fs::directory_iterator(root)) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name == "cell_segments.csv" || name == "cell_data_exported") << name;
            }
        }
    }
}

// The native file system without a scratch file.
class NoScratch final : public FileSystem {
public:
    FilePtr create_scratch() const override {
        errno = ENOSPC;
        return nullptr;
    }
};

// The segments operation asked to stream its table writes the bytes of the
// table it would hold, in every format and at every thread count, also when
// its pieces go out to the scratch file (many segments) and for a file of
// no segment (an empty line of JSON). Without a scratch file it fails, and
// says why, rather than print part of a table.
TEST(Driver, AStreamedTableIsTheTableHeld) {
    ScratchDirectory dir;
    std::string extra;
    for (int i = 0; i < 1500; ++i) extra += "CD";
    const std::string many = dir / "many.csv";
    testing::write_file(many, testing::clean_experiment(extra));
    const std::string none = dir / "none.csv";
    testing::write_file(none, "Time,Stamp\r\n");
    for (const std::string& path : {many, none}) {
        for (const TableFormat format : {TableFormat::text, TableFormat::csv, TableFormat::json}) {
            for (const int threads : {1, 3, 8}) {
                SCOPED_TRACE(path + ", format " + std::to_string(static_cast<int>(format)) + ", " +
                             std::to_string(threads) + " threads");
                Context context = testing::quiet_context();
                context.min_range_size = 16 << 10;
                Request request = request_of(Operation::segments, path);
                request.table_format = format;
                request.threads = threads;
                const Outcome held = perform_file(request, nullptr, context);
                ASSERT_EQ(held.status, Status::ok);
                request.stream_table = true;
                const Outcome streamed = perform_file(request, nullptr, context);
                ASSERT_EQ(streamed.status, Status::ok);
                ASSERT_TRUE(streamed.write_table);
                std::string written;
                for (int twice = 0; twice < 2; ++twice) {
                    written.clear();
                    ASSERT_TRUE(streamed.write_table([&](std::string_view text) {
                        written += text;
                        return true;
                    }));
                    EXPECT_EQ(written, describe(request, held) + "\n");
                }
            }
        }
    }
    const NoScratch no_scratch;
    Context context = testing::quiet_context();
    context.files = &no_scratch;
    Request request = request_of(Operation::segments, many);
    request.stream_table = true;
    const Outcome o = perform_file(request, nullptr, context);
    EXPECT_EQ(o.status, Status::failed);
    EXPECT_FALSE(o.write_table);
    EXPECT_EQ(o.error, "segments failed: cannot keep the table in a scratch file: " + std::string(std::strerror(ENOSPC)));
}

// However a name is made, its result is one line: control characters are
// written as a JSON string writes them, in the name and in the paths of
// the result.
TEST(Driver, ResultLinesEscapeControlCharactersOfNames) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"two\nlines.csv", "two\\nlines.csv"},
        {"cr\r.csv", "cr\\r.csv"},
        {"\x1b[2Jclear.csv", "\\u001b[2Jclear.csv"},
        {"tab\tname.csv", "tab\\tname.csv"},
    };
    // Files that are not there, in a folder of the test's own: the check
    // fails, and may have made its report folder there.
    ScratchDirectory dir;
    const std::string folder = native(dir / "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const Request audit = request_of(Operation::audit, folder + c.name);
        const Outcome missing = perform_file(audit, nullptr, testing::quiet_context());
        const std::string line = describe(audit, missing);
        EXPECT_EQ(line.find_first_of("\n\r\x1b\t"), std::string::npos) << line;
        EXPECT_EQ(line.rfind(folder + c.shown + ": check failed: ", 0), 0u) << line;
    }
    // The paths in the text too, where the platform can hold such a name.
    if (windows) return;
    const std::string path = dir / "a\nb.csv";
    testing::write_file(path, testing::clean_experiment("CD"));
    const Request audit = request_of(Operation::audit, path);
    const std::string line = describe(audit, perform_file(audit, nullptr, testing::quiet_context()));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("a\\nb_errors.log"), std::string::npos) << line;
}

// Files whose outputs coincide are named with what they share; one file
// named twice, and files whose outputs differ, are no clash.
TEST(Driver, OutputClashNamesTheFilesAndWhatTheyShare) {
    ScratchDirectory dir;
    fs::create_directories(fs::path(dir / "a"));
    fs::create_directories(fs::path(dir / "b"));
    for (const char* name : {"a/cell.csv", "a/cell.txt", "b/cell.csv", "b/Cell.csv"}) {
        testing::write_file(dir / name, testing::clean_experiment("CD"));
    }
    const std::string a_csv = native(dir / "a/cell.csv");
    const std::string a_txt = native(dir / "a/cell.txt");
    const std::string b_csv = native(dir / "b/cell.csv");
    const std::string b_upper = native(dir / "b/Cell.csv");
    const std::string out = native(dir / "out");
    const std::string pages = native(dir / "pages");
    const std::string a_outputs = native(dir / "a");
    const auto in = [](const std::string& folder, const std::string& name) { return folder + native("/" + name); };
    const auto with = [](Request request, const std::string& output_dir, const std::string& overview_dir) {
        request.output_dir = output_dir;
        request.overview_dir = overview_dir;
        return request;
    };
    struct Case {
        const char* name;
        std::vector<Request> requests;
        bool case_blind;
        std::string shared;  // empty: no clash
    };
    const Case cases[] = {
        {"one stem, one folder", {request_of(Operation::run, a_csv), request_of(Operation::run, a_txt)}, false,
         "'" + a_csv + "' and '" + a_txt + "' would both write " + in(a_outputs, "Log_files/cell_errors.log") + ", " +
             in(a_outputs, "Data_exported/cell_data_exported") + " and " + in(a_outputs, "Data_exported/cell_segments.csv")},
        {"one output folder", {with(request_of(Operation::audit, a_csv), out, ""), with(request_of(Operation::audit, b_csv), out, "")},
         false, "'" + a_csv + "' and '" + b_csv + "' would both write " + in(out, "Log_files/cell_errors.log")},
        {"one page folder",
         {with(request_of(Operation::overview, a_csv), "", pages), with(request_of(Operation::overview, b_csv), "", pages)},
         false, "'" + a_csv + "' and '" + b_csv + "' would both write " + in(pages, "cell_overview.html")},
        {"one output folder for overviews",
         {with(request_of(Operation::overview, a_csv), out, ""), with(request_of(Operation::overview, b_csv), out, "")},
         false,
         "'" + a_csv + "' and '" + b_csv + "' would both write " + in(out, "cell_overview.html") + " and " +
             in(out, "Log_files/cell_errors.log")},
        {"split of one stem", {request_of(Operation::split, a_csv), request_of(Operation::split, a_txt)}, false,
         "'" + a_csv + "' and '" + a_txt + "' would both write " + in(a_outputs, "Data_exported/cell_data_exported") + " and " +
             in(a_outputs, "Data_exported/cell_segments.csv")},
        {"stems in two cases, case-blind",
         {with(request_of(Operation::audit, a_csv), out, ""), with(request_of(Operation::audit, b_upper), out, "")},
         true, "'" + a_csv + "' and '" + b_upper + "' would both write " + in(out, "Log_files/Cell_errors.log")},
        // Windows' own file system is case-blind.
        {"stems in two cases, native",
         {with(request_of(Operation::audit, a_csv), out, ""), with(request_of(Operation::audit, b_upper), out, "")},
         false,
         windows ? "'" + a_csv + "' and '" + b_upper + "' would both write " + in(out, "Log_files/Cell_errors.log")
                 : std::string()},
        {"one file twice", {request_of(Operation::run, a_csv), request_of(Operation::run, native(dir / "a/../a/cell.csv"))}, false, ""},
        {"different folders", {request_of(Operation::run, a_csv), request_of(Operation::run, b_csv)}, false, ""},
        {"mend writes no such outputs", {request_of(Operation::mend, a_csv), request_of(Operation::mend, a_txt)}, false, ""},
    };
    const CaseBlind case_blind;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context context = testing::quiet_context();
        if (c.case_blind) context.files = &case_blind;
        std::string clash = output_clash(c.requests, context);
        EXPECT_EQ(clash, c.shared);
    }
}

}  // namespace
}  // namespace cellpost
