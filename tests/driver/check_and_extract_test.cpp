#include "driver/check_and_extract.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.hpp"
#include "common/experiment.hpp"
#include "common/faulty_files.hpp"
#include "support/file_system.hpp"
#include "support/text_writer.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using testing::clean_experiment;
using testing::ExperimentBuilder;
using testing::Line;
using testing::ScratchDirectory;

const std::string stamp(testing::log_stamp);

// The lines of a log file without their timestamps and CR LF.
std::vector<std::string> log_lines(const std::string& path) {
    const std::string text = testing::read_file(path);
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (line.rfind(stamp, 0) == 0) line.erase(0, stamp.size());
        lines.push_back(line);
        begin = end + 2;
    }
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) return true;
    }
    return false;
}

// A keyboard stream holding `keys`.
struct Keyboard {
    explicit Keyboard(const std::string& keys) : file(std::tmpfile()) {
        std::fputs(keys.c_str(), file);
        std::rewind(file);
    }
    ~Keyboard() { std::fclose(file); }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    std::FILE* file;
};

class CheckAndExtract : public ::testing::Test {
protected:
    CheckAndExtract() : context_(testing::quiet_context()) { context_.keyboard = nullptr; }

    // Runs the driver with a log file and returns its result.
    int run(const std::string& data, char type, int* position = nullptr) {
        auto log = TextWriter::create(native_file_system(), log_path().c_str());
        EXPECT_NE(log, nullptr);
        const int result = check_and_extract(log.get(), data.c_str(), type, position, context_);
        EXPECT_TRUE(log->close());
        lines_ = log_lines(log_path());
        return result;
    }
    std::string log_path() const { return dir_ / "run.log"; }
    std::string export_dir(const std::string& stem) const {
        return dir_ / ("Data_exported/" + stem + "_data_exported");
    }
    int segment_files(const std::string& stem) const {
        if (!fs::is_directory(export_dir(stem))) return 0;
        int n = 0;
        for (const auto& entry : fs::directory_iterator(export_dir(stem))) {
            if (entry.path().filename().string().find("_segment_") != std::string::npos) ++n;
        }
        return n;
    }

    // The files of the export directory of `stem` and their bytes.
    std::map<std::string, std::string> exported(const std::string& stem) const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(export_dir(stem))) {
            files[entry.path().filename().string()] = testing::read_file(entry.path().string());
        }
        return files;
    }

    ScratchDirectory dir_;
    Context context_;
    std::vector<std::string> lines_;
};

TEST_F(CheckAndExtract, NullPathIsReportedAndReturnsOne) {
    auto log = TextWriter::create(native_file_system(), log_path().c_str());
    EXPECT_EQ(check_and_extract(log.get(), nullptr, 'f', context_), 1);
    log->close();
    EXPECT_EQ(log_lines(log_path()), std::vector<std::string>{"Error: No file name was entered."});
}

TEST_F(CheckAndExtract, EmptyOrMissingFileWaitsForOneKeyAndRunsNothing) {
    const std::string empty = dir_ / "empty.csv";
    testing::write_file(empty, "");
    for (const std::string& path : {empty, dir_ / "missing.csv"}) {
        SCOPED_TRACE(path);
        Keyboard keys("xy");
        context_.keyboard = keys.file;
        int position = 5;
        EXPECT_EQ(run(path, 'f', &position), -1);
        EXPECT_EQ(position, 0);
        EXPECT_EQ(lines_, (std::vector<std::string>{
                              "FILE: " + path,
                              "Error: File '" + path + "' was not succesfully opened. Press any key to continue.",
                          }));
        // Exactly one character was taken.
        EXPECT_EQ(std::fgetc(keys.file), 'y');
    }
    EXPECT_FALSE(fs::exists(dir_ / "Log_files"));
    EXPECT_FALSE(fs::exists(dir_ / "Data_exported"));
}

TEST_F(CheckAndExtract, WithoutKeyboardNothingAsksForAKey) {
    const std::string path = dir_ / "missing.csv";
    const RunResult result = run_check_and_extract(nullptr, path.c_str(), false, output_layout(path.c_str()), context_);
    EXPECT_EQ(result.stop, RunStop::not_opened);
    EXPECT_EQ(result.cause.system_error, ENOENT);
    EXPECT_EQ(run(path, 'f'), -1);
    EXPECT_EQ(lines_, (std::vector<std::string>{"FILE: " + path, "Error: File '" + path + "' was not succesfully opened."}));
}

TEST_F(CheckAndExtract, EndedKeyboardEndsTheWait) {
    Keyboard keys("");
    context_.keyboard = keys.file;
    EXPECT_EQ(run(dir_ / "missing.csv", 'f'), -1);
}

TEST_F(CheckAndExtract, CleanFileIsCheckedAndExtracted) {
    const std::string path = dir_ / "cell.csv";
    const std::string text = clean_experiment("CD");
    testing::write_file(path, text);
    int position = 0;
    EXPECT_EQ(run(path, 'f', &position), 0);
    EXPECT_EQ(position, 3);
    const std::vector<std::string> head(lines_.begin(), lines_.begin() + 7);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "FILE: " + path,
                        "Processing file '" + path + "'.",
                        "Opening file '" + path + "'.",
                        "File '" + path + "' has size: " + std::to_string(text.size()) + " B ",
                        "Controlling file '" + path + "'.",
                        "File '" + path + "' is without errors.",
                        "File '" + path + "' is containing standard segment sequence. Trying separating this file.",
                    }));
    EXPECT_EQ(segment_files("cell"), 26);
    EXPECT_EQ(testing::read_file(dir_ / "Log_files/cell_errors.log").find("No errors found."), 15u);
}

// A run measures the file once and opens it once; the extraction reads the
// bytes the check measured, so a file that grows while it is read is split
// as it was checked.
TEST_F(CheckAndExtract, OneMeasurementAndOneOpeningServeTheCheckAndTheSplit) {
    const std::string path = dir_ / "cell.csv";
    const std::string text = clean_experiment("CD");
    const auto segments = [&] { return exported("cell"); };
    testing::write_file(path, text);
    ASSERT_EQ(run(path, 'f'), 0);
    const auto as_checked = segments();
    const std::vector<std::string> plain_log = lines_;

    fs::remove_all(dir_ / "Data_exported");
    testing::FaultyFileSystem files(testing::Faults{.grows_by = Line().time("23:00:00").text()});
    context_.files = &files;
    ASSERT_EQ(run(path, 'f'), 0);
    EXPECT_EQ(files.opens, 1);
    EXPECT_EQ(files.measures, 1);
    EXPECT_EQ(lines_, plain_log);
    EXPECT_EQ(segments(), as_checked);
    EXPECT_GT(fs::file_size(path), text.size());
}

// Every range of a run on threads reads the file that the run opened: a
// file replaced by rename while it is read (a logger that saves by rename)
// is checked and split as the version that was opened, at every thread
// count, and its path is never opened again.
TEST_F(CheckAndExtract, AFileReplacedByRenameWhileReadIsCheckedAndSplitAsOpened) {
    const std::string path = dir_ / "cell.csv";
    const std::string replacement = dir_ / "cell.saving";
    const std::string text = clean_experiment("CDCDCD", 40);
    // The saved version has findings from its middle on: lines of one field.
    std::string saved = text;
    std::replace(saved.begin() + static_cast<std::ptrdiff_t>(saved.size() / 3), saved.end(), ',', ';');

    testing::write_file(path, text);
    ASSERT_EQ(run(path, 'f'), 0);
    const auto as_opened = exported("cell");
    const std::vector<std::string> opened_log = lines_;

    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        fs::remove_all(dir_ / "Data_exported");
        testing::write_file(path, text);
        testing::write_file(replacement, saved);
        testing::RenamedWhileRead files(replacement);
        context_.files = &files;
        context_.threads = threads;
        // Ranges of any size, so that the small file is split too.
        context_.min_range_size = 1;
        EXPECT_EQ(run(path, 'f'), 0);
        EXPECT_EQ(files.opens, 1);
        EXPECT_EQ(lines_, opened_log);
        EXPECT_EQ(exported("cell"), as_opened);
        // The file was replaced while it was read, where the system lets
        // an open file be replaced (Windows does not).
        if (!testing::windows) {
            EXPECT_EQ(testing::read_file(path), saved);
        }
    }
}

TEST_F(CheckAndExtract, OnlyLowerCaseLSelectsLiteDiagnostics) {
    const std::string path = dir_ / "cell.csv";
    testing::write_file(path, clean_experiment(""));
    struct Case {
        char type;
        bool full;
    };
    for (const Case c : {Case{'l', false}, Case{'L', true}, Case{'f', true}, Case{'x', true}}) {
        SCOPED_TRACE(c.type);
        int position = 0;
        EXPECT_EQ(run(path, c.type, &position), 0);
        EXPECT_EQ(position, 1);
        EXPECT_EQ(contains(lines_, "Opening file '" + path + "'."), c.full);
        // The extraction got the same letter: only full diagnostics announce
        // the directories they make.
        EXPECT_EQ(contains(lines_, "Making directory '" + (dir_ / "Data_exported") + "'."), c.full);
        EXPECT_EQ(segment_files("cell"), 26);
    }
}

TEST_F(CheckAndExtract, FindingsAreCountedAndNothingIsExtracted) {
    const std::string path = dir_ / "cell.csv";
    // Three lines of 24 fields: three findings, the sequence still complete.
    const std::string short_line = Line().content().substr(0, Line().content().rfind(',')) + "\r\n";
    testing::write_file(path, ExperimentBuilder()
                                  .segments(testing::standard_sequence)
                                  .raw(short_line + short_line + short_line)
                                  .text());
    EXPECT_EQ(run(path, 'f'), 3);
    EXPECT_EQ(lines_.back(), "File '" + path + "' has 3 error(s).");
    EXPECT_FALSE(fs::exists(dir_ / "Data_exported"));
}

TEST_F(CheckAndExtract, FailedCheckReturnsMinusOneWithoutExtracting) {
    const std::string path = dir_ / "cell.csv";
    // An error counter that reads -1 stops the check.
    testing::write_file(path, clean_experiment() + Line().time("23:00:00").errors(-1).text());
    int position = 9;
    EXPECT_EQ(run(path, 'f', &position), -1);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(lines_.back(), "File '" + path + "' has -1 error(s).");
    EXPECT_FALSE(fs::exists(dir_ / "Data_exported"));
}

TEST_F(CheckAndExtract, FailedExtractionOfACleanFileIsAFailure) {
    const std::string path = dir_ / "cell.csv";
    testing::write_file(path, clean_experiment());
    // A file where the export root belongs stops the extraction.
    testing::write_file(dir_ / "Data_exported", "");
    EXPECT_EQ(run(path, 'l'), -1);
    EXPECT_TRUE(contains(lines_, "File '" + path + "' is without errors."));
    EXPECT_EQ(lines_.back(), "Unable to make directory '" + (dir_ / "Data_exported") + "'. File was not processed.");
}

TEST_F(CheckAndExtract, WithoutLogStreamEveryLineGoesToTheConsole) {
    Keyboard keys("");
    context_.keyboard = keys.file;
    std::FILE* console = std::tmpfile();
    context_.console = console;
    EXPECT_EQ(check_and_extract(nullptr, (dir_ / "missing.csv").c_str(), 'f', context_), -1);
    std::rewind(console);
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, console);
    std::fclose(console);
    const std::string missing = dir_ / "missing.csv";
    EXPECT_EQ(std::string(text, n),
              std::string(stamp) + "FILE: " + missing + "\n" + stamp + "Error: File '" + missing +
                  "' was not succesfully opened. Press any key to continue.\n");
}

// The result value says how far the run went; its status is the driver's
// int, and a failed split is told apart from a failed check.
TEST_F(CheckAndExtract, TheResultSaysWhereTheRunStopped) {
    const std::string path = dir_ / "cell.csv";
    const std::string short_line = Line().content().substr(0, Line().content().rfind(',')) + "\r\n";
    struct Case {
        const char* name;
        std::string content;  // none written when empty
        bool export_root_blocked;
        RunStop stop;
        CheckFailure check_failure;
        ExtractFailure extract_failure;
        int status;
    };
    const Case cases[] = {
        {"missing file", "", false, RunStop::not_opened, CheckFailure::none, ExtractFailure::none, -1},
        {"findings", ExperimentBuilder().segments(testing::standard_sequence).raw(short_line).text(), false,
         RunStop::findings, CheckFailure::none, ExtractFailure::none, 1},
        {"failed check", clean_experiment() + Line().time("23:00:00").errors(-1).text(), false,
         RunStop::check_failed, CheckFailure::error_counter, ExtractFailure::none, -1},
        {"failed split", clean_experiment(), true, RunStop::extract_failed, CheckFailure::none,
         ExtractFailure::make_directory, -1},
        {"extracted", clean_experiment(), false, RunStop::extracted, CheckFailure::none, ExtractFailure::none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Data_exported");
        fs::remove(path);
        if (!c.content.empty()) testing::write_file(path, c.content);
        if (c.export_root_blocked) testing::write_file(dir_ / "Data_exported", "");
        const RunResult result = run_check_and_extract(nullptr, path.c_str(), true,
                                                       output_layout(path.c_str(), context_), context_);
        EXPECT_EQ(result.stop, c.stop);
        EXPECT_EQ(result.check.failure, c.check_failure);
        EXPECT_EQ(result.extract.failure, c.extract_failure);
        EXPECT_EQ(result.status(), c.status);
        EXPECT_EQ(result.ok(), c.stop == RunStop::extracted);
    }
    const RunResult no_path = run_check_and_extract(nullptr, nullptr, false, output_layout(nullptr), context_);
    EXPECT_EQ(no_path.stop, RunStop::no_path);
    EXPECT_EQ(no_path.status(), 1);
}

namespace threaded {

// Every file a run leaves beside the measurement file, by path, and its log;
// every entry it leaves there, directories too.
struct RunOutput {
    int result = 0;
    int position = 0;
    std::string log;
    std::map<std::string, std::string> files;
    std::vector<std::string> entries;
};

// `files`, when given, is the file system of the run, `read_size` its
// reads' size when not 0.
RunOutput run_at(const ScratchDirectory& dir, const std::string& source, int threads, char diagnostics,
                 const FileSystem* files = nullptr, std::size_t read_size = 0) {
    const std::string path = dir / "cell.csv";
    fs::remove_all(dir / "Data_exported");
    fs::remove_all(dir / "Log_files");
    // Removed first: the MinGW library's copy refuses to overwrite.
    fs::remove(path);
    fs::copy_file(source, path);
    Context context = testing::quiet_context();
    context.keyboard = nullptr;
    context.threads = threads;
    // Ranges of any size, so that the check and the extraction of these
    // files are cut into as many ranges as there are threads.
    context.min_range_size = 1;
    if (files != nullptr) context.files = files;
    if (read_size != 0) context.read_size = read_size;
    RunOutput out;
    const std::string log_path = dir / "run.log";
    {
        auto log = TextWriter::create(native_file_system(), log_path.c_str());
        out.result = check_and_extract(log.get(), path.c_str(), diagnostics, &out.position, context);
        log->close();
    }
    out.log = testing::read_file(log_path);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.path() == fs::path(log_path) || entry.path() == fs::path(path)) continue;
        const std::string name = entry.path().lexically_relative(dir.path()).generic_string();
        out.entries.push_back(name);
        if (entry.is_regular_file()) out.files[name] = testing::read_file(entry.path().string());
    }
    std::sort(out.entries.begin(), out.entries.end());
    return out;
}

// The check and the extraction of a run on 2, 3 and 8 threads against one
// thread: the log, the report, the segment files and the result.
TEST(ThreadedRun, TheExamplesAndGeneratedFilesGiveTheSameBytesAtEveryThreadCount) {
    ScratchDirectory dir;
    ScratchDirectory sources;
    std::vector<std::string> files = {std::string(CELLPOST_EXAMPLES) + "/cell_example.csv",
                                      std::string(CELLPOST_EXAMPLES) + "/cell_faulty.csv"};
    // A clean file whose check finds the sequence after other segments,
    // and one with the programme twice.
    const std::string extra_first = sources / "extra.csv";
    testing::write_file(extra_first, ExperimentBuilder(40).segments("CDRCD").segments(testing::standard_sequence).text());
    const std::string twice = sources / "twice.csv";
    testing::write_file(twice, ExperimentBuilder(40)
                                   .segments(std::string(testing::standard_sequence) + "C" +
                                             std::string(testing::standard_sequence))
                                   .text());
    files.push_back(extra_first);
    files.push_back(twice);
    for (const std::string& source : files) {
        for (const char diagnostics : {'f', 'l'}) {
            SCOPED_TRACE(source + " " + diagnostics);
            const RunOutput one = run_at(dir, source, 1, diagnostics);
            for (const int threads : {2, 3, 8}) {
                SCOPED_TRACE(threads);
                const RunOutput many = run_at(dir, source, threads, diagnostics);
                EXPECT_EQ(many.result, one.result);
                EXPECT_EQ(many.position, one.position);
                EXPECT_EQ(many.log, one.log);
                // By name, so that a difference does not print whole files.
                std::vector<std::string> names;
                for (const auto& [name, bytes] : one.files) {
                    names.push_back(name);
                    const auto found = many.files.find(name);
                    EXPECT_TRUE(found != many.files.end() && found->second == bytes) << name;
                }
                std::vector<std::string> many_names;
                for (const auto& [name, bytes] : many.files) many_names.push_back(name);
                EXPECT_EQ(many_names, names);
            }
        }
    }
}

// A run on one thread reads the file once: its extraction runs in the
// check's pass and holds its segment files as new files until the check
// ends. What it leaves is what a check followed by an extraction leaves (a
// run on two threads, whose check has ranges of its own): the same files,
// log and result, nothing of the export when the check finds anything or
// fails, and never a new file left over.
TEST(OnePassRun, LeavesWhatACheckAndThenAnExtractionLeave) {
    ScratchDirectory dir;
    ScratchDirectory sources;
    const std::string standard(testing::standard_sequence);
    const std::string short_line = Line().content().substr(0, Line().content().rfind(',')) + "\r\n";
    const auto experiment = [](std::string_view letters) { return ExperimentBuilder(40).segments(letters); };
    struct Case {
        const char* name;
        std::string content;
        testing::Faults faults;
        std::size_t read_size;
        bool exported;  // whether the export directory is made
        bool split;     // whether segment files are in place
    };
    const Case cases[] = {
        {"clean", experiment(standard + "C").text(), {}, 0, true, true},
        {"a finding early", experiment("CR").raw(short_line).segments(standard.substr(2) + "C").text(), {}, 0,
         false, false},
        {"a finding in the window",
         experiment(standard.substr(0, 13)).raw(short_line).segments(standard.substr(13) + "C").text(), {}, 0,
         false, false},
        {"a finding after the window", experiment(standard + "CDD").raw(short_line).segments("C").text(), {}, 0,
         false, false},
        {"a finding on the last line", experiment(standard + "C").raw(short_line).text(), {}, 0, false, false},
        {"the sequence late", experiment("CDRCDCRDD" + standard + "C").text(), {}, 0, true, true},
        // Two pulses that the check takes for one R: the sequence starts at
        // the check's second letter, a segment that the extraction began
        // before the check's letters could tell.
        {"pulses the check counts once",
         ExperimentBuilder(40).run(4, 2).run(5, 2).run(4, 2).run(5, 2).run(1, 2).segments(standard + "C").text(), {},
         0, true, true},
        {"the sequence twice", experiment(standard + "C" + standard).text(), {}, 0, true, true},
        // Starts of the sequence that break off again and again: the one
        // pass drops a few windows' files, then leaves the files to the
        // extraction after the check.
        {"the position moving on many times",
         experiment("CRDCRDCRDCRDCRDCRDCRDCRDCRDCRD" + standard + "C").text(), {}, 0, true, true},
        {"no sequence", experiment(standard.substr(0, 20) + "CRD").text(), {}, 0, false, false},
        {"a part that cannot be created", experiment(standard + "C").text(),
         testing::Faults{.refused_file = "_segment_005.csv"}, 0, true, true},
        {"a part that cannot be written", experiment(standard + "C").text(), testing::Faults{.write_room = 1000}, 0,
         true, false},
        {"a stop in the middle", experiment(standard + "C").text(), testing::Faults{.good_reads = 6}, 4096, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = sources / "cell.csv";
        testing::write_file(source, c.content);
        testing::FaultyFileSystem files(c.faults);
        const RunOutput one = run_at(dir, source, 1, 'f', &files, c.read_size);
        const RunOutput two = run_at(dir, source, 2, 'f', &files, c.read_size);
        EXPECT_EQ(one.result, two.result);
        EXPECT_EQ(one.position, two.position);
        EXPECT_EQ(one.log, two.log);
        EXPECT_EQ(one.entries, two.entries);
        EXPECT_TRUE(one.files == two.files);
        for (const std::string& entry : one.entries) EXPECT_EQ(entry.find(".part"), std::string::npos) << entry;
        const auto& entries = one.entries;
        EXPECT_EQ(std::find(entries.begin(), entries.end(), "Data_exported") != entries.end(), c.exported);
        EXPECT_EQ(one.files.count("Data_exported/cell_data_exported/cell_segment_001.csv"), c.split ? 1u : 0u);
    }
}

}  // namespace threaded

}  // namespace
}  // namespace cellpost
