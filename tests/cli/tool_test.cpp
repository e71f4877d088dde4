// The cellpost tool run as a program: exit statuses, result lines, JSON,
// the console and log streams, and parallel runs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "common/json_object.hpp"
#include "common/run_program.hpp"
#include "common/test_support.hpp"
#include "common/experiment.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

// What one run of the tool left behind, as Tool::tool() fills it in. Both streams have been
// through testing::console_lines, and the expectations on them are written with '\n' line ends on
// every platform, unlike those on log files read from disk, which keep "\r\n".
struct Outcome {
    // Matches none of the statuses expected below (0, 1, 2 and 64), so an outcome that was never
    // filled in cannot pass for a real one.
    int status = -1;
    std::string out;
    std::string err;
};

using testing::native;
using testing::windows;

// Cuts at each '\n' and drops it. A final newline adds no empty last element, but blank lines in
// between are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives an empty vector, so front()
// and back() need output to be there. A '\r' stays at the end of its line, which the log file test
// relies on.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        // Steps over the newline. For a last line without one it lands past the end and stops the
        // loop: "ab" has end 2 and begin 3.
        begin = end + 1;
    }
    return lines;
}

// An environment variable of this process, and so of the programs it
// starts, for the scope; empty: unset. The variable is unset afterwards.
class ScopedVariable {
public:
    // Keeps the pointer to the name, not a copy, because the destructor needs it again; the name
    // must outlive the object, as a string literal does. The value is used once and not kept.
    ScopedVariable(const char* name, const char* value) : name_(name) { set(value); }
    // A value the variable had before the scope is not put back. After the help test, for
    // instance, COLUMNS is gone for the rest of this process, whatever the shell had set.
    ~ScopedVariable() { set(""); }
    // A copy would unset the variable when it died, while the original still counted on it.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // On Windows _putenv_s removes the variable when the value is empty, so that branch needs no
    // case of its own.
    void set(const char* value) const {
#if defined(_WIN32)
        ::_putenv_s(name_, value);
#else
        // setenv with "" would leave a variable that exists but is empty, which a program can tell
        // from one that is missing.
        if (*value == '\0') {
            ::unsetenv(name_);
        } else {
            ::setenv(name_, value, 1);
        }
#endif
    }
    const char* name_;
};

// Runs the tool on files in a directory that belongs to one test. GoogleTest builds a new fixture
// for each test, so tests do not see each other's files; within a test all runs share the
// directory, and what an earlier run wrote is still there for the next. Several expected counts
// and messages depend on that order.
class Tool : public ::testing::Test {
protected:
    // Runs the tool in the scratch directory with an empty standard input.
    Outcome tool(const std::vector<std::string>& args) const {
        // The working directory is the scratch directory, so relative names in args are found
        // there, and Log_files and Data_exported can be looked for there afterwards.
        const testing::ProgramOutcome run = testing::run_program(CELLPOST_TOOL, args, dir_.path());
        return Outcome{run.status, testing::console_lines(run.out, "stdout"), testing::console_lines(run.err, "stderr")};
    }
    void write(const std::string& name, const std::string& text) const { testing::write_file(dir_ / name, text); }
    // A usage error: exit status 64, nothing on stdout, and on stderr
    // `first_line`, the suggestion when there is one, and where the help of
    // `command` is.
    static void expect_usage_error(const Outcome& o, const std::string& first_line, const std::string& suggestion,
                                   const std::string& command) {
        // A usage error has a status of its own, apart from 1 for findings and 2 for a file or
        // step that failed.
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        const auto lines = split_lines(o.err);
        // Guards front() and back() below. ASSERT leaves this helper but not the test that called
        // it, so a loop over cases goes on with the next one.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), first_line);
        // Compares two truths, so it fails both when an expected suggestion is missing and when
        // one turns up that no case asked for.
        EXPECT_EQ(o.err.find("Did you mean") != std::string::npos, !suggestion.empty()) << o.err;
        if (!suggestion.empty()) {
            EXPECT_EQ(lines[1], suggestion);
        }
        // `command` is what the user would type before --help: "cellpost" when the subcommand
        // itself was wrong, "cellpost run" when an option of run was.
        EXPECT_EQ(lines.back(), "Run '" + command + " --help' for more information.");
    }
    // The experiment the tests take as faultless. It has 28 segments with the standard sequence at
    // segment 3, so splitting it there writes 28 - 3 + 1 = 26 files, the number expected
    // throughout.
    void clean(const std::string& name) const { write(name, testing::clean_experiment("CD")); }
    // Three findings: lines of 24 fields after a complete experiment.
    void with_findings(const std::string& name) const {
        const std::string content = testing::Line().content();
        // Cuts from the last comma on, which takes away the last field and the line's own end,
        // then puts the line end back. Each of the three copies appended below counts as one
        // finding, hence the result 3 in the tests that use this file.
        const std::string short_line = content.substr(0, content.rfind(',')) + "\r\n";
        write(name, testing::clean_experiment("CD") + short_line + short_line + short_line);
    }
    // The number of entries in the export folder of `stem`, the file name without its extension. A
    // folder that was never made counts as 0, the same as an empty one. Everything in the folder
    // is counted, so files left by an earlier run show up in the number.
    int segment_files(const std::string& stem) const {
        // The stem is UTF-8 text and may hold non-ASCII letters, so it goes through utf8_path
        // rather than straight into a path.
        const fs::path directory = dir_.path() / "Data_exported" / testing::utf8_path(stem + "_data_exported");
        if (!fs::is_directory(directory)) return 0;
        int n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++n;
        return n;
    }

    ScratchDirectory dir_;
};

TEST_F(Tool, UsageErrorsExitWith64AndSayWhy) {
    clean("a.csv");
    // b.csv is never written, yet the case that names it must end with 64 and not with the 2 of an
    // unreadable file: the arguments are judged before the files. The empty list is the tool
    // started without arguments.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", "a.csv"},
        {"run"},
        {"audit", "--bogus", "a.csv"},
        {"split", "--position", "3", "a.csv", "b.csv"},
        {"split", "--position", "three", "a.csv"},
        {"run", "-j", "0", "a.csv"},
        {"mend", "-j", "2", "a.csv"},
        {"mend", "--lite", "a.csv"},
        {"run", "--log"},
        {"parameters", "--summary", "--per-segment", "a.csv"},
        {"segments", "--summary", "a.csv"},
    };
    for (const auto& args : cases) {
        // The arguments joined into one line, so that a failure in the loop shows which command
        // line it belongs to.
        std::string shown;
        for (const auto& a : args) shown += a + ' ';
        SCOPED_TRACE(shown);
        const Outcome o = tool(args);
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        // The wording differs from case to case; what they share is the pointer to the help. The
        // exact messages are pinned by the next two tests.
        EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
    }
    // One look after the loop is enough, as all the cases ran in the same directory: had one of
    // them started a check, its report folder would still be here.
    EXPECT_FALSE(fs::exists(dir_ / "Log_files"));
}

TEST_F(Tool, UnknownOrMissingSubcommandIsNamedWithTheSubcommands) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        std::string suggestion;
    };
    // The first two are near misses of a real subcommand and get a suggestion; "frobnicate" is
    // near none and must get no guess. With no arguments at all the message has another beginning,
    // but the same list follows.
    const Case cases[] = {
        {{"adit", "a.csv"}, "cellpost: unknown subcommand 'adit'; the subcommands are ", "Did you mean 'cellpost audit'?"},
        {{"spilt"}, "cellpost: unknown subcommand 'spilt'; the subcommands are ", "Did you mean 'cellpost split'?"},
        {{"frobnicate"}, "cellpost: unknown subcommand 'frobnicate'; the subcommands are ", ""},
        {{}, "cellpost: a subcommand is required: ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line);
        // The list of subcommands ends each first line, so the table holds just the part before
        // it. Its order is part of the expectation: a new subcommand has to be added here at its
        // place.
        expect_usage_error(tool(c.args), c.first_line + "audit, split, mend, run, overview, segments, parameters, completion.",
                           c.suggestion, "cellpost");
    }
}

TEST_F(Tool, UsageErrorsNameTheOptionMeantAndWhatIsWrongWithAValue) {
    clean("a.csv");
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        std::string suggestion;  // empty: none
        std::string command;
    };
    // In "--thread=2" the option is named without its value. "-J" differs from "-j" in case alone.
    // A value can be wrong in two ways with separate messages: 'abc' and '2x' are no numbers, so
    // trailing characters are not ignored, while 0 is a number outside the range. The message says
    // --jobs even where -j was typed.
    const Case cases[] = {
        {{"audit", "--josn", "a.csv"}, "cellpost: unknown option '--josn' for 'cellpost audit'.",
         "Did you mean 'cellpost audit --json'?", "cellpost audit"},
        {{"run", "--thread=2", "a.csv"}, "cellpost: unknown option '--thread' for 'cellpost run'.",
         "Did you mean 'cellpost run --threads'?", "cellpost run"},
        {{"run", "-J", "2", "a.csv"}, "cellpost: unknown option '-J' for 'cellpost run'.",
         "Did you mean 'cellpost run -j'?", "cellpost run"},
        {{"audit", "--frobnicate", "a.csv"}, "cellpost: unknown option '--frobnicate' for 'cellpost audit'.", "",
         "cellpost audit"},
        {{"run", "-j", "abc", "a.csv"}, "cellpost: --jobs: 'abc' is not a number; give a whole number from 1 to 1024",
         "", "cellpost run"},
        {{"run", "-j", "0", "a.csv"}, "cellpost: --jobs: 0 is out of range; give a whole number from 1 to 1024", "",
         "cellpost run"},
        {{"segments", "--threads", "2x", "a.csv"},
         "cellpost: --threads: '2x' is not a number; give a whole number from 1 to 64", "", "cellpost segments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line);
        const Outcome o = tool(c.args);
        expect_usage_error(o, c.first_line, c.suggestion, c.command);
        // The message, the suggestion if there is one, and the pointer to the help: nothing else
        // may be printed, such as the whole help text.
        EXPECT_EQ(split_lines(o.err).size(), c.suggestion.empty() ? 2u : 3u) << o.err;
    }
}

// Help fits the width it is given (COLUMNS where stdout is no terminal, 80
// without), keeps every option's description in its column, and names
// only options that the subcommand has.
TEST_F(Tool, HelpIsWrappedToTheWidthAndNamesOnlyItsOwnOptions) {
    // The empty string stands for the help of the tool itself, without a subcommand.
    for (const char* command : {"", "audit", "split", "mend", "run", "overview", "segments", "completion"}) {
        for (const char* columns : {"", "60", "132"}) {
            SCOPED_TRACE(std::string(command) + " COLUMNS=" + columns);
            std::vector<std::string> args;
            if (*command != '\0') args.push_back(command);
            args.push_back("--help");
            // Has to be set before the program starts, since a child gets its environment at that
            // moment. It lasts to the end of this round of the loop, and "" unsets it, which is
            // the case with the default width of 80.
            const ScopedVariable set("COLUMNS", columns);
            const testing::ProgramOutcome run = testing::run_program(CELLPOST_TOOL, args, dir_.path());
            ASSERT_EQ(run.status, 0);
            const std::size_t width = *columns == '\0' ? 80 : static_cast<std::size_t>(std::stoi(columns));
            const std::string out = testing::console_lines(run.out, "stdout");
            const auto lines = split_lines(out);
            bool in_options = false;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const std::string& line = lines[i];
                // Only a word longer than the room stands out, alone.
                if (line.size() > width) {
                    // Looks for a space after the first visible character. An indented path longer
                    // than the width passes, since it cannot be broken; two words on a line that
                    // is too long do not.
                    EXPECT_EQ(line.find(' ', line.find_first_not_of(' ')), std::string::npos) << line;
                }
                // The block of options runs from this heading to the next blank line, and the
                // column check below applies inside it alone. The heading itself has no indent, so
                // lines[i - 1] is there whenever that check runs.
                if (line == "Options:") in_options = true;
                if (line.empty()) in_options = false;
                // A line that continues an option's description starts in
                // its column.
                if (in_options && line.rfind("   ", 0) == 0) {
                    // The last pair of spaces that starts at or before index 30 of the line above
                    // ends right where its description begins. If descriptions start at column 28,
                    // that pair is at 26, and 26 + 2 = 28 is where this line must start. It also
                    // works below another continued line, whose indent ends at the same column.
                    EXPECT_EQ(line.find_first_not_of(' '), lines[i - 1].rfind("  ", 30) + 2) << line;
                }
            }
            EXPECT_EQ(out.find("Excludes"), std::string::npos) << out;
        }
    }
    // These two take no --jobs, so their help must not offer it; that the help of run does is
    // checked in VersionAndHelp.
    EXPECT_EQ(tool({"segments", "--help"}).out.find("--jobs"), std::string::npos);
    EXPECT_EQ(tool({"split", "--help"}).out.find("--jobs"), std::string::npos);
}

TEST_F(Tool, SegmentsFailuresGoToStderrWithTheCause) {
    // Unlike audit, run, split and mend, whose failure lines are expected on stdout, segments
    // reports a failure on stderr. With --csv a reader of stdout then gets nothing at all rather
    // than an error line among the table's rows.
    const Outcome missing = tool({"segments", "--csv", "nosuch.csv"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "nosuch.csv: segments failed: the file cannot be read: No such file or directory\n");
    write("empty.csv", "");
    const Outcome empty = tool({"segments", "empty.csv"});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.out, "");
    // The file is there and can be opened, so no reason from the system follows the message, as it
    // does for the missing file above.
    EXPECT_EQ(empty.err, "empty.csv: segments failed: the file cannot be read\n");
}

TEST_F(Tool, VersionAndHelp) {
    const Outcome version = tool({"--version"});
    EXPECT_EQ(version.status, 0);
    // Checks the start alone, so the test does not change with the version number. rfind with
    // position 0 can match only at index 0, which makes it a "starts with" test; it is used that
    // way throughout this file.
    EXPECT_EQ(version.out.rfind("cellpost ", 0), 0u) << version.out;
    const Outcome short_version = tool({"-V"});
    EXPECT_EQ(short_version.status, 0);
    EXPECT_EQ(short_version.out, version.out);
    for (const char* command : {"audit", "split", "mend", "run"}) {
        const Outcome help = tool({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("Exit status"), std::string::npos) << command;
    }
    EXPECT_NE(tool({"run", "--help"}).out.find("--jobs"), std::string::npos);
}

TEST_F(Tool, RunSplitsACleanFile) {
    clean("cell.csv");
    const Outcome o = tool({"run", "--json", "cell.csv"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The text stops after the sequence position, so keys further on may change without touching
    // this test. Their full set is checked in EveryJsonLineParsesForAnyFileName.
    EXPECT_EQ(o.out.rfind("{\"file\": \"cell.csv\", \"command\": \"run\", \"result\": 0, \"sequence_position\": 3, ", 0),
              0u)
        << o.out;
    // In JSON mode the console log lines go to stderr.
    EXPECT_NE(o.err.find("]: FILE: cell.csv\n"), std::string::npos) << o.err;
    EXPECT_EQ(segment_files("cell"), 26);

    // A second run over the outputs of the first, now with --lite and plain text. It must succeed
    // although the report and the segment files exist already.
    const Outcome text = tool({"run", "--lite", "cell.csv"});
    EXPECT_EQ(text.status, 0);
    // The result comes last on stdout, so back() finds it whatever is printed before it.
    EXPECT_EQ(split_lines(text.out).back(),
              "cell.csv: no findings, standard sequence at segment 3; segment files in " +
                  native("Data_exported/cell_data_exported") + "; report " + native("Log_files/cell_errors.log"));
}

TEST_F(Tool, ResultsGoToStdoutAndLogLinesToStderr) {
    clean("cell.csv");
    with_findings("bad.csv");
    const Outcome o = tool({"run", "--lite", "cell.csv", "bad.csv"});
    // The clean file is split although the other one is not; findings in one file are enough for
    // status 1.
    EXPECT_EQ(o.status, 1);
    // Compares the whole of stdout, so a single log line that strayed into it would fail the test.
    // A script can read stdout as nothing but results, in the order the files were given.
    EXPECT_EQ(o.out, "cell.csv: no findings, standard sequence at segment 3; segment files in " +
                         native("Data_exported/cell_data_exported") + "; report " + native("Log_files/cell_errors.log") +
                         "\n"
                         "bad.csv: 3 findings, not split; report " +
                         native("Log_files/bad_errors.log") + "\n");
    EXPECT_NE(o.err.find("]: FILE: cell.csv\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("]: File 'bad.csv' has 3 error(s).\n"), std::string::npos) << o.err;
}

// A failure's result line names the step, what went wrong and the system's
// reason, with --quiet too; the exit status is 2.
TEST_F(Tool, FailuresSayWhy) {
    write("empty.csv", "");
    fs::create_directory(dir_ / "folder.csv");
    fs::create_directory(dir_ / "folder");
    const std::string content = testing::Line().content();
    // The over-long line is one of normal content followed by 2^20 digits, which alone are 1048576
    // bytes, the limit. It comes after a complete experiment, so the failure shows up in the
    // middle of reading and not at the start.
    write("long.csv", testing::clean_experiment("CD") + content + std::string(std::size_t{1} << 20, '7') + "\r\n");
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // Which failure is named first matters. "folder" has no extension either, but is reported as a
    // directory; "noextension" does not exist, but is reported for its missing extension. Split
    // without a position runs the check first, so its failures read "check failed", whereas with
    // -p the same file gives "split failed".
    const Case cases[] = {
        {{"audit", "nosuch.csv"}, "nosuch.csv: check failed: cannot open: No such file or directory"},
        {{"audit", "folder.csv"}, "folder.csv: check failed: cannot open: Is a directory"},
        {{"audit", "folder"}, "folder: check failed: cannot open: Is a directory"},
        {{"audit", "empty.csv"}, "empty.csv: check failed: the file is empty or cannot be measured"},
        {{"audit", "long.csv"},
         "long.csv: check failed: cannot read the file through: a line is longer than 1 MiB (1048576 bytes with its "
         "line end)"},
        {{"audit", "noextension"}, "noextension: check failed: cannot create the report: the file name has no extension"},
        {{"run", "nosuch.csv"}, "nosuch.csv: check failed: cannot open: No such file or directory"},
        {{"run", "empty.csv"}, "empty.csv: check failed: the file is empty or cannot be measured"},
        {{"split", "empty.csv"}, "empty.csv: check failed: the file is empty or cannot be measured"},
        {{"split", "-p", "3", "nosuch.csv"}, "nosuch.csv: split failed: cannot open: No such file or directory"},
        {{"split", "nosuch.csv"}, "nosuch.csv: check failed: cannot open: No such file or directory"},
        {{"split", "-p", "3", "folder.csv"}, "folder.csv: split failed: cannot open: Is a directory"},
        {{"mend", "nosuch.csv"}, "nosuch.csv: repair failed: cannot open: No such file or directory"},
        {{"mend", "empty.csv"}, "empty.csv: repair failed: the file is empty or cannot be measured"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Goes right after the subcommand, ahead of its options and file. The arguments are copied
        // first because the table is const.
        args.insert(args.begin() + 1, "--quiet");
        SCOPED_TRACE(c.line);
        const Outcome o = tool(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, c.line + "\n");
        // With --quiet the reason stands on stdout alone, as part of the result line, and is not
        // repeated on stderr.
        EXPECT_EQ(o.err, "");
    }
}

// Split finds its position as the check does, fails when it writes nothing,
// and says where the standard sequence starts when asked to split elsewhere.
TEST_F(Tool, SplitCannotGoSilentlyWrong) {
    clean("cell.csv");  // standard sequence at segment 3 of 28
    // Four segments that do not contain the standard sequence. Split at segment 2 on request, they
    // give 4 - 2 + 1 = 3 files.
    write("none.csv", testing::ExperimentBuilder().segments("CDRC").text());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;
        int files;
    };
    const std::string in = "cell.csv: segment files in " + native("Data_exported/cell_data_exported");
    // The order of the cases counts, because they share one export folder. Position 3 leaves 26
    // files; position 4 then writes 28 - 4 + 1 = 25 and removes the one that is left over, which
    // its message reports. Position 99 fails and must leave those 25 alone. Moving or adding a
    // case changes the counts and messages of those after it.
    const Case cases[] = {
        {{"split", "cell.csv"}, 0, in + "; split at segment 3, where the standard sequence starts", 26},
        {{"split", "--position", "auto", "cell.csv"}, 0, in + "; split at segment 3, where the standard sequence starts", 26},
        {{"split", "-p", "3", "cell.csv"}, 0, in, 26},
        {{"split", "-p", "4", "cell.csv"}, 0, in + "; split at segment 4 as asked, but the standard sequence starts at "
                                              "segment 3; removed 1 segment file of an earlier run", 25},
        // A split that writes nothing leaves the earlier run's files.
        {{"split", "-p", "99", "cell.csv"}, 2,
         "cell.csv: split failed: no segment file written: the file has 28 segments, and position 99 is beyond "
         "them; the standard sequence starts at segment 3", 25},
        {{"split", "none.csv"}, 2,
         "none.csv: split failed: the file has no standard segment sequence (audit lists why); give --position N "
         "to split it anyway", 0},
        {{"split", "-p", "2", "none.csv"}, 0,
         "none.csv: segment files in " + native("Data_exported/none_data_exported") +
             "; split at segment 2 as asked, but the file has no standard sequence",
         3},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, "--quiet");
        SCOPED_TRACE(c.line);
        const Outcome o = tool(args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.line + "\n");
        const std::string& file = args.back();
        // The file is the last argument, and its stem ends at the first dot. The count is checked
        // after failed splits too, which shows what they left in place.
        EXPECT_EQ(segment_files(file.substr(0, file.find('.'))), c.files);
    }
}

// --output-dir puts the report and the segment files under another
// directory with their names, and refuses files whose outputs would meet.
TEST_F(Tool, OutputDirKeepsTheDataFolderUntouched) {
    fs::create_directories(dir_.path() / "raw");
    fs::create_directories(dir_.path() / "other");
    clean("raw/cell.csv");
    clean("other/cell.csv");
    // The tool shows the path as it was given, so the input and the expected text both use the
    // separators of the platform.
    const std::string raw = native("raw/cell.csv");
    const Outcome audit = tool({"audit", "--quiet", "--output-dir", "out", raw});
    EXPECT_EQ(audit.status, 0) << audit.out;
    EXPECT_EQ(audit.out, raw + ": no findings, standard sequence at segment 3; report " +
                             native("out/Log_files/cell_errors.log") + "\n");
    // Writes into the same output directory as the audit before it; an "out" that already exists
    // is no obstacle.
    const Outcome run = tool({"run", "--json", "--quiet", "--output-dir", "out", raw});
    EXPECT_EQ(run.status, 0);
    const auto object = testing::JsonReader::object(split_lines(run.out).front());
    ASSERT_TRUE(object.has_value()) << run.out;
    EXPECT_EQ(object->members.at("report").text, native("out/Log_files/cell_errors.log"));
    EXPECT_EQ(object->members.at("segments_dir").text, native("out/Data_exported/cell_data_exported"));
    // JsonReader keeps the text of a value, so the number is compared as "26".
    EXPECT_EQ(object->members.at("segment_files").text, "26");
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path() / "out/Data_exported/cell_data_exported")) {
        ++files;
    }
    EXPECT_EQ(files, 26);
    // The folder must hold the input and nothing else: no Log_files, no Data_exported. With a
    // single entry expected, the unspecified order of a directory listing does not matter.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_.path() / "raw"), fs::directory_iterator()),
              std::vector<fs::path>{dir_.path() / "raw" / "cell.csv"});

    // The same stem from two folders into one output directory: refused,
    // naming both, before anything is made.
    const Outcome both = tool({"split", "--output-dir", "shared", raw});
    // One file by itself is accepted, so the refusal that follows comes from the pair and not from
    // the option.
    EXPECT_EQ(both.status, 0);
    // Both files have the stem "cell", so both reports would be clash/Log_files/cell_errors.log,
    // and the second would replace the first.
    const Outcome clash = tool({"audit", "--output-dir", "clash", raw, native("other/cell.csv")});
    EXPECT_EQ(clash.status, 64);
    EXPECT_EQ(clash.out, "");
    EXPECT_NE(clash.err.find("'" + raw + "' and '" + native("other/cell.csv") + "' would both write"), std::string::npos)
        << clash.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "clash"));
    // The same file twice is no clash; mend has no such option.
    EXPECT_EQ(tool({"audit", "--quiet", "--output-dir", "out", raw, "raw/../raw/cell.csv"}).status, 0);
    EXPECT_EQ(tool({"mend", "--output-dir", "out", raw}).status, 64);
}

// Two inputs whose reports, export folders, tables or pages would coincide
// are refused before anything is made, naming both and what they share;
// stems that differ only in case coincide where the file system is
// case-blind (Windows).
TEST_F(Tool, InputsSharingOutputsAreRefusedBeforeAnyWork) {
    for (const char* folder : {"a", "b"}) fs::create_directories(dir_.path() / folder);
    // Where the file system ignores case, a/Cell.csv and a/cell.csv are one file. Writing it twice
    // does no harm, since the content is the same each time.
    for (const char* name : {"cell.csv", "cell.txt", "a/cell.csv", "a/cell.txt", "a/Cell.csv", "b/cell.csv"}) {
        clean(name);
    }
    struct Case {
        std::vector<std::string> args;
        bool refused;
        std::string named;  // the start of the message
        // Paths that must not exist after a refusal. They include the folders beside the inputs,
        // to catch outputs that went to the usual place instead of the given one.
        std::vector<std::string> never_made;
    };
    // In the first two cases the extensions differ but the stems are equal, and the report is
    // named after the stem. In the third the folders differ, but the pages go to one directory.
    // The last pair meets only where "Cell" and "cell" are the same name, so whether it is refused
    // depends on the platform. Each output directory is used by one case, so leftovers of another
    // cannot disturb it.
    const Case cases[] = {
        {{"run", "cell.csv", "cell.txt"}, true, "'cell.csv' and 'cell.txt' would both write " + native("Log_files/cell_errors.log"),
         {"Log_files", "Data_exported"}},
        {{"audit", "--output-dir", "out", native("a/cell.csv"), native("a/cell.txt")}, true,
         "'" + native("a/cell.csv") + "' and '" + native("a/cell.txt") + "' would both write " +
             native("out/Log_files/cell_errors.log"),
         {"out", "a/Log_files"}},
        {{"overview", "-o", "pages", native("a/cell.csv"), native("b/cell.csv")}, true,
         "'" + native("a/cell.csv") + "' and '" + native("b/cell.csv") + "' would both write " +
             native("pages/cell_overview.html"),
         {"pages", "a/Log_files", "b/Log_files"}},
        {{"run", "--quiet", "--output-dir", "cases", native("a/Cell.csv"), native("b/cell.csv")}, windows,
         "'" + native("a/Cell.csv") + "' and '" + native("b/cell.csv") + "' would both write ",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const Outcome o = tool(c.args);
        if (!c.refused) {
            EXPECT_EQ(o.status, 0) << o.err;
            // An accepted pair has no message to check; its two reports are looked for after the
            // loop.
            continue;
        }
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("cellpost: " + c.named, 0), 0u) << o.err;
        for (const auto& name : c.never_made) EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
    }
    if (!windows) {
        // Both reports have to be there side by side, which shows that neither file's output
        // replaced the other's.
        EXPECT_TRUE(fs::is_regular_file(dir_.path() / "cases/Log_files/Cell_errors.log"));
        EXPECT_TRUE(fs::is_regular_file(dir_.path() / "cases/Log_files/cell_errors.log"));
    }
}

TEST_F(Tool, MendSaysWhatItDidAndLeavesACleanFileAsItWas) {
    const std::string clean_text = testing::clean_experiment("CD");
    std::string text = clean_text;
    // The inner search finds the line with that time, the outer one the first such group of
    // parameters after it. If either is missing the result is npos, which the next line catches
    // before it is used as an index.
    const std::size_t at = text.find(",0,1,250,0,", text.find("08:00:04,"));
    ASSERT_NE(at, std::string::npos);
    // Old and new text are both 11 characters, so the change from 250 to 251 moves nothing else in
    // the file.
    text.replace(at, 11, ",0,1,251,0,");
    write("cell.csv", text);
    const std::int64_t changed_line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;

    // A dry run that finds lines to mend exits 1, for a pipeline to gate on.
    const Outcome dry = tool({"mend", "--quiet", "--dry-run", "cell.csv"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.out, "cell.csv:" + std::to_string(changed_line) +
                           ": would be mended: parameters 0,1,251,0, -> 0,1,250,0,\n"
                           "cell.csv: 1 line would be mended; nothing written\n");
    // The same dry run in JSON names the line in "would_mend", so a script need not take the
    // number out of the text.
    const Outcome dry_json = tool({"mend", "--quiet", "--dry-run", "--json", "cell.csv"});
    EXPECT_NE(dry_json.out.find("\"mended_lines\": 1, \"dry_run\": true, \"would_mend\": [" +
                                std::to_string(changed_line) + "]}"),
              std::string::npos)
        << dry_json.out;
    // Neither dry run may have written anything. Comparing inside EXPECT_TRUE keeps two whole
    // files out of the failure message.
    EXPECT_TRUE(testing::read_file(dir_ / "cell.csv") == text);

    EXPECT_EQ(tool({"mend", "--quiet", "cell.csv"}).out, "cell.csv: 1 line mended in place\n");
    // Mending has to give back the original byte for byte, line ends included, not merely a file
    // that passes the check.
    EXPECT_TRUE(testing::read_file(dir_ / "cell.csv") == clean_text);

    // Nothing left to mend: the file keeps its identity and its time.
    const fs::path file = dir_.path() / "cell.csv";
    // Sets the time two days back, so that any rewrite would show as a newer time even where the
    // file system keeps coarse times.
    const auto long_ago = fs::last_write_time(file) - std::chrono::hours(48);
    fs::last_write_time(file, long_ago);
#if !defined(_WIN32)
    // The inode tells whether it is still the same file. Writing a new file and renaming it over
    // the old one would change it, even if the time and the content were carried over.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
#endif
    const Outcome again = tool({"mend", "--quiet", "--json", "cell.csv"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("\"status\": \"ok\", \"error\": null, \"mended_lines\": 0}"), std::string::npos) << again.out;
    EXPECT_EQ(tool({"mend", "--quiet", "cell.csv"}).out, "cell.csv: nothing to mend, left as it was\n");
    EXPECT_EQ(fs::last_write_time(file), long_ago);
#if !defined(_WIN32)
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
#endif
    EXPECT_TRUE(testing::read_file(file) == clean_text);
    // The counterpart of the status 1 above: a dry run with nothing to mend must let a pipeline
    // pass.
    EXPECT_EQ(tool({"mend", "--quiet", "--dry-run", "cell.csv"}).status, 0);
}

// Every line of --json output is one valid JSON object with the keys of its
// command, whatever the file name holds.
TEST_F(Tool, EveryJsonLineParsesForAnyFileName) {
    // The names cover a byte that is not UTF-8, UTF-8 with quotes, a backslash, a tab, a control
    // character and a file that is missing. Two positions are fixed: the last name must be the
    // missing one, as the loop below creates all but the last, and the first two are the ones
    // compared at the end of the test.
    std::vector<std::string> names = {"caf\xe9.csv", "c\xc3\xa9ll \"1\".csv", "back\\slash.csv", "tab\there.csv",
                                      "ctrl\x01.csv", "missing \xff.csv"};
    if (windows) names = {"caf\xc3\xa9.csv", "sp ace.csv", "missing.csv"};
    for (std::size_t i = 0; i + 1 < names.size(); ++i) clean(names[i]);
    // The full set of keys for each command. The same set is required whether a file succeeded or
    // failed, so a reader can rely on a key being there even when it has no value.
    const std::map<std::string, std::vector<std::string>> keys = {
        {"audit", {"file", "command", "result", "sequence_position", "status", "error", "report"}},
        {"run", {"file", "command", "result", "sequence_position", "status", "error", "report", "segments_dir",
                 "segment_files", "segment_table"}},
        {"split", {"file", "command", "result", "status", "error", "sequence_position", "segments_dir",
                   "segment_files", "segment_table"}},
        {"mend", {"file", "command", "result", "status", "error", "mended_lines"}},
    };
    // Position 99 lies beyond the 28 segments, so that split fails for every name and shows the
    // keys of a failed split.
    const std::vector<std::vector<std::string>> commands = {
        {"audit"}, {"run"}, {"split", "-p", "99"}, {"split"}, {"mend"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> lines;
        // split takes one file at a time, the others all at once.
        const bool one_by_one = command.front() == "split";
        // One round for the commands that take all names at once, one round per name for split.
        for (std::size_t i = 0; i < (one_by_one ? names.size() : 1); ++i) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--json", "--quiet"});
            if (one_by_one) {
                args.push_back(names[i]);
            } else {
                args.insert(args.end(), names.begin(), names.end());
            }
            const Outcome o = tool(args);
            // Status 0 is expected in one case alone: plain split, which has no further arguments,
            // on a file that exists. The other commands always have the missing file among their
            // inputs, and split at 99 fails for each file, so both end with 2.
            EXPECT_EQ(o.status, one_by_one && i + 1 < names.size() && command.size() == 1 ? 0 : 2) << o.out;
            for (auto& line : split_lines(o.out)) lines.push_back(std::move(line));
        }
        // One line per name: a file that fails gets its line too and does not end the run for the
        // files after it.
        ASSERT_EQ(lines.size(), names.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto object = testing::JsonReader::object(lines[i]);
            ASSERT_TRUE(object.has_value()) << lines[i];
            std::vector<std::string> found;
            for (const auto& [key, value] : object->members) found.push_back(key);
            std::vector<std::string> wanted = keys.at(command.front());
            // Sorted to match the order in which the reader's members are walked. The table can
            // therefore list keys in any order, and their order in the line is not tested.
            std::sort(wanted.begin(), wanted.end());
            EXPECT_EQ(found, wanted) << lines[i];
            const auto& members = object->members;
            EXPECT_EQ(members.at("command").text, command.front());
            const std::string& status = members.at("status").text;
            EXPECT_TRUE(status == "ok" || status == "findings" || status == "failed") << lines[i];
            // Holds in both directions: a failure must give its reason as a string, and a file
            // that was handled, with or without findings, must not.
            EXPECT_EQ(members.at("error").kind == testing::JsonValue::string, status == "failed") << lines[i];
        }
        // A name that is not UTF-8 reads as Latin-1; any other comes back
        // byte for byte.
        EXPECT_EQ(testing::JsonReader::object(lines[0])->members.at("file").text,
                  windows ? names[0] : std::string("caf\xc3\xa9.csv"));
        EXPECT_EQ(testing::JsonReader::object(lines[1])->members.at("file").text, names[1]);
    }
}

TEST_F(Tool, BundledExamplesBehaveAsTheReadmeSays) {
    for (const char* name : {"cell_example.csv", "cell_faulty.csv"}) {
        // Works on copies, because mend changes cell_faulty.csv in place.
        fs::copy_file(fs::path(CELLPOST_EXAMPLES) / name, dir_.path() / name);
    }
    const Outcome run = tool({"run", "--json", "--quiet", "cell_example.csv"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind(
                  "{\"file\": \"cell_example.csv\", \"command\": \"run\", \"result\": 0, \"sequence_position\": 4, ",
                  0),
              0u)
        << run.out;
    EXPECT_EQ(segment_files("cell_example"), 27);

    const Outcome before = tool({"audit", "--json", "--quiet", "cell_faulty.csv"});
    EXPECT_EQ(before.status, 1);
    EXPECT_NE(before.out.find("\"result\": 11,"), std::string::npos) << before.out;
    // Mend succeeds with 0 although it cannot put everything right: the findings go from 11 to 3,
    // and the audit afterwards still exits with 1.
    EXPECT_EQ(tool({"mend", "--quiet", "cell_faulty.csv"}).status, 0);
    const Outcome after = tool({"audit", "--json", "--quiet", "cell_faulty.csv"});
    EXPECT_EQ(after.status, 1);
    EXPECT_NE(after.out.find("\"result\": 3,"), std::string::npos) << after.out;
}

TEST_F(Tool, ExitStatusIsThatOfTheWorstFile) {
    clean("clean.csv");
    with_findings("bad.csv");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> results;
    };
    // The result is the number of findings, or -1 for a file that failed. A failure (2) outranks
    // findings (1), which outrank none (0), wherever in the list the file stands: in the third
    // case the failed one is in the middle, and the file after it is still checked. Position 0 is
    // accepted as an argument and fails as a split, so it gives 2 and not 64.
    const Case cases[] = {
        {{"audit", "clean.csv"}, 0, {"0"}},
        {{"audit", "clean.csv", "bad.csv"}, 1, {"0", "3"}},
        {{"audit", "bad.csv", "missing.csv", "clean.csv"}, 2, {"3", "-1", "0"}},
        {{"run", "bad.csv", "clean.csv"}, 1, {"3", "0"}},
        {{"run", "clean.csv", "missing.csv"}, 2, {"0", "-1"}},
        {{"mend", "missing.csv"}, 2, {"-1"}},
        {{"split", "--position", "0", "clean.csv"}, 2, {"-1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, "--json");
        SCOPED_TRACE(args[0] + " " + args[2]);
        const Outcome o = tool(args);
        EXPECT_EQ(o.status, c.status);
        const auto lines = split_lines(o.out);
        ASSERT_EQ(lines.size(), c.results.size()) << o.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& file = args[args.size() - lines.size() + i];
            EXPECT_EQ(lines[i].rfind("{\"file\": \"" + file + "\", \"command\": \"" + args[0] +
                                         "\", \"result\": " + c.results[i],
                                     0),
                      0u)
                << lines[i];
        }
    }
    const Outcome text = tool({"run", "bad.csv"});
    EXPECT_EQ(split_lines(text.out).back(), "bad.csv: 3 findings, not split; report " + native("Log_files/bad_errors.log"));
    // With findings, run stops after the check, so there is no export folder at all.
    EXPECT_EQ(segment_files("bad"), 0);
}

TEST_F(Tool, JsonIsValidForAnyFileName) {
    // Windows names are Unicode and cannot hold '"': neither name exists there.
    if (windows) GTEST_SKIP() << "names that Windows cannot hold";
    const std::string latin1 = "caf\xe9.csv";
    const std::string utf8 = "c\xc3\xa9ll \"1\".csv";
    clean(latin1);
    clean(utf8);
    const Outcome o = tool({"audit", "--json", "--quiet", latin1, utf8});
    EXPECT_EQ(o.status, 0) << o.err;
    const auto lines = split_lines(o.out);
    ASSERT_EQ(lines.size(), 2u) << o.out;
    EXPECT_EQ(lines[0].rfind("{\"file\": \"caf\\u00e9.csv\", \"command\": \"audit\", \"result\": 0, \"sequence_position\": 3, ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("{\"file\": \"c\xc3\xa9ll \\\"1\\\".csv\", \"command\": \"audit\", \"result\": 0, "
                             "\"sequence_position\": 3, ",
                             0),
              0u)
        << lines[1];
    EXPECT_EQ(o.err, "");
}

// A name that lab users on Windows have: the tool takes it, shows it and
// makes its output files under it in UTF-8 on every platform.
TEST_F(Tool, NonAsciiNamesAreUtf8Throughout) {
    const std::string name = "Zelle_\xc3\xa4 1.csv";
    clean(name);
    // The name of the log file has a non-ASCII letter too, so all the paths given on the command
    // line are covered, not the input alone.
    const Outcome o = tool({"run", "--json", "--log", "run \xc3\xa4.log", name});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind(
                  "{\"file\": \"Zelle_\xc3\xa4 1.csv\", \"command\": \"run\", \"result\": 0, \"sequence_position\": 3, ", 0),
              0u)
        << o.out;
    EXPECT_NE(o.err.find("]: FILE: Zelle_\xc3\xa4 1.csv\n"), std::string::npos) << o.err;
    // The log file has "\r\n" line ends on every platform, whereas the same line on the console is
    // expected with '\n'.
    EXPECT_NE(testing::read_file(dir_ / "run \xc3\xa4.log").find("]: FILE: Zelle_\xc3\xa4 1.csv\r\n"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(testing::utf8_path(dir_ / native("Log_files/Zelle_\xc3\xa4 1_errors.log"))));
    EXPECT_EQ(segment_files("Zelle_\xc3\xa4 1"), 26);
}

TEST_F(Tool, QuietSilencesTheConsoleButNotTheLog) {
    clean("cell.csv");
    const Outcome o = tool({"split", "--position", "3", "--quiet", "--log", "split.log", "cell.csv"});
    EXPECT_EQ(o.status, 0);
    // The position was given and is the one where the standard sequence starts, so the line adds
    // no remark about it.
    EXPECT_EQ(o.out, "cell.csv: segment files in " + native("Data_exported/cell_data_exported") + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(segment_files("cell"), 26);
    // The lines that --quiet keeps off the console must still arrive here, since the log file is
    // asked for separately.
    const std::string log = testing::read_file(dir_ / "split.log");
    EXPECT_NE(log.find("]: File 'cell.csv' is containing standard segment sequence. Trying separating this file.\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("]: All files were succesfully generated."), std::string::npos);
}

TEST_F(Tool, LogFileThatCannotBeCreatedStopsBeforeAnyWork) {
    clean("cell.csv");
    // The parent folders do not exist, so the log cannot be opened. This counts as a failure with
    // status 2, not as a usage error, as the arguments themselves are in order.
    const Outcome o = tool({"run", "--log", "no/such/dir/run.log", "cell.csv"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("no/such/dir/run.log"), std::string::npos) << o.err;
    // The input is a good file, so a report folder would mean that the check ran before the log
    // was opened.
    EXPECT_FALSE(fs::exists(dir_ / "Log_files"));
}

TEST_F(Tool, LogFileThatIsAMeasurementFileIsRefused) {
    clean("cell.csv");
    const std::string before = testing::read_file(dir_ / "cell.csv");
    // Another spelling of its path, and a hard link under another name.
    fs::create_hard_link(dir_.path() / "cell.csv", dir_.path() / "alias.log");
    // Comparing names as text would miss the first spelling, and even a normalised path would miss
    // the hard link. The tool has to recognise that both names lead to the same file.
    for (const char* log : {"./cell.csv", "alias.log"}) {
        SCOPED_TRACE(log);
        const Outcome o = tool({"audit", "--log", log, "cell.csv"});
        EXPECT_EQ(o.status, 64);
        EXPECT_NE(o.err.find(log), std::string::npos) << o.err;
        // Opening the measurement file as a log would have emptied it or added to it, so the
        // refusal has to come first.
        EXPECT_TRUE(testing::read_file(dir_ / "cell.csv") == before);
    }
}

TEST_F(Tool, MendRepairsACommandChangeInPlace) {
    // The second line of a run changes its parameters under the run's
    // command number.
    const std::string clean = testing::clean_experiment("CD");
    std::string text = clean;
    const std::size_t at = text.find(",0,1,250,0,", text.find("08:00:04,"));
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 11, ",0,1,251,0,");
    write("cell.csv", text);
    // Makes sure the change is a finding before it is mended; without this the audit at the end
    // would prove nothing.
    EXPECT_EQ(tool({"audit", "cell.csv"}).status, 1);
    const Outcome o = tool({"mend", "--json", "cell.csv"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("{\"file\": \"cell.csv\", \"command\": \"mend\", \"result\": 0, ", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("\"mended_lines\": 1"), std::string::npos) << o.out;
    EXPECT_TRUE(testing::read_file(dir_ / "cell.csv") == clean);
    EXPECT_EQ(tool({"audit", "cell.csv"}).status, 0);
}

TEST_F(Tool, ParallelRunKeepsFilesAndLinesApart) {
    std::vector<std::string> args = {"run", "-j", "4", "--log", "run.log"};
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "cell" + std::to_string(i) + ".csv";
        // Files 3 and 7 get findings and the other six are clean, so different kinds of result are
        // being worked on at the same time.
        if (i % 4 == 3) {
            with_findings(name);
        } else {
            write(name, testing::clean_experiment("CD", 40));
        }
        files.push_back(name);
        args.push_back(name);
    }
    const Outcome o = tool(args);
    EXPECT_EQ(o.status, 1);

    // Console: every line is a whole log line or a line of the legend; the
    // result lines, alone on stdout, come in the order the files were given.
    const std::regex log_line(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [AP]M\]: [^\[]*)");
    // These lines are printed without a time stamp, so the pattern cannot cover them and they are
    // listed word for word.
    const std::set<std::string> legend = {
        "", "LEGEND:", "C - segment with measured data from charging",
        "R - segment with measured data used for calculating parameters Uo and Ro",
        "D - segment with measured data used for calculating all parameters"};
    for (const auto& line : split_lines(o.err)) {
        EXPECT_TRUE(std::regex_match(line, log_line) || legend.count(line) == 1) << line;
    }
    std::vector<std::string> results;
    for (const auto& line : split_lines(o.out)) {
        ASSERT_EQ(line.rfind("cell", 0), 0u) << line;
        results.push_back(line.substr(0, line.find(':')));
    }
    // The files finish in whatever order the threads reach the end, so equal lists show that
    // results are held back until their turn.
    EXPECT_EQ(results, files);

    // Log file: each file's lines form one block.
    std::vector<std::string> started;
    // The file whose block is being read. It changes at a "FILE: " line and stays until the next
    // one.
    std::string current;
    for (const auto& line : split_lines(testing::read_file(dir_ / "run.log"))) {
        // split_lines removes the '\n' alone, so each line that is not empty must still end with
        // the '\r' of the file's line ends.
        ASSERT_TRUE(line.empty() || line.back() == '\r') << line;
        const std::size_t file = line.find("FILE: ");
        if (file != std::string::npos) {
            // "FILE: " takes 6 characters and the last one is the '\r', so 7 are left out. With
            // the mark at index 25 and the name cell0.csv the line has 41 characters, and 41 - 25
            // - 7 = 9 is the length of the name.
            current = line.substr(file + 6, line.size() - file - 7);
            started.push_back(current);
            continue;
        }
        const std::size_t quote = line.find("'cell");
        if (quote != std::string::npos) {
            // A quoted name inside a block has to be the block's own; a line of another file that
            // slipped in would name that one instead. Lines that quote no name cannot be checked
            // this way.
            EXPECT_EQ(line.substr(quote + 1, current.size()), current) << line;
        }
    }
    // Compared as sets, because the blocks may come in any order, unlike the result lines on
    // stdout.
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()),
              std::set<std::string>(files.begin(), files.end()));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(segment_files("cell" + std::to_string(i)), i % 4 == 3 ? 0 : 26) << i;
    }
}

TEST_F(Tool, ThreadsAndJobsGiveTheSameResults) {
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "cell" + std::to_string(i) + ".csv";
        if (i % 2 == 1) {
            with_findings(name);
        } else {
            clean(name);
        }
        files.push_back(name);
    }
    std::vector<std::string> one = {"audit", "--threads", "1"};
    std::vector<std::string> many = {"audit", "--threads", "4", "-j", "3"};
    one.insert(one.end(), files.begin(), files.end());
    many.insert(many.end(), files.begin(), files.end());
    // The report's last line holds the time of the check, which may differ
    // by a second between the two runs; everything before it must be equal.
    const auto report_without_time = [this] {
        // cell1.csv is one of the files with findings, so its report has findings to compare as
        // well as the totals.
        const std::string report = testing::read_file(dir_.path() / "Log_files" / "cell1_errors.log");
        // Cuts off from the last occurrence of this text, which stands just before the time.
        return report.substr(0, report.rfind("' was controlled: "));
    };
    const Outcome a = tool(one);
    // Has to be read before the second run, which writes its report to the same path.
    const std::string report = report_without_time();
    const Outcome b = tool(many);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.out, a.out);
    // Shows that the report has real content; two empty texts would also be equal.
    EXPECT_NE(report.find("Total errors: "), std::string::npos) << report;
    EXPECT_EQ(report_without_time(), report);
    // The lower end of the range, 1 to 64: 0 is refused as a usage error and not taken as a
    // request for some default.
    EXPECT_EQ(tool({"audit", "--threads", "0", files[0]}).status, 64);
}

}  // namespace
}  // namespace cellpost
