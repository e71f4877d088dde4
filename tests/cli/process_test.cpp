// The tool as a process: closed standard descriptors, its end on SIGINT
// and SIGTERM while it writes, and when it waits for a key on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.hpp"
#include "common/experiment.hpp"
#include "generator.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDirectory;

// In a child process: the tool in place of this program, with `args`.
[[noreturn]] void exec_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(CELLPOST_TOOL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(CELLPOST_TOOL, argv.data());
    _exit(121);
}

// Runs the tool in `dir` with descriptors 0, 1 and 2 closed where `closed`
// says so, and the others on the null device, ended by an alarm after
// `seconds` when given; its exit status, or -1 when it was ended or died.
int run_with_closed(const fs::path& dir, const std::vector<std::string>& args, const std::vector<int>& closed,
                    unsigned seconds = 0) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
        if (null > 2) close(null);
        for (const int fd : closed) close(fd);
        // The alarm, when set, outlives the exec.
        if (seconds > 0) alarm(seconds);
        exec_tool(args);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ToolProcess, ClosedStandardDescriptorsNeverLetConsoleLinesIntoOutputs) {
    for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size());
        ScratchDirectory dir;
        const std::vector<std::string> files = {"a.csv", "b.csv", "c.csv"};
        for (const auto& name : files) testing::write_file(dir / name, testing::clean_experiment("CD"));
        std::vector<std::string> args = {"run", "-j", "3"};
        args.insert(args.end(), files.begin(), files.end());
        EXPECT_EQ(run_with_closed(dir.path(), args, closed), 0);
        for (const auto& name : files) {
            const std::string stem = name.substr(0, 1);
            const std::string report = read_file(dir.path() / "Log_files" / (stem + "_errors.log"));
            EXPECT_EQ(report.rfind("Full control.\r\nNo errors found.\r\nFile '" + name + "' was controlled: ", 0), 0u)
                << report;
            const fs::path segment = dir.path() / "Data_exported" / (stem + "_data_exported") / (stem + "_segment_001.csv");
            EXPECT_EQ(read_file(segment).find("[20"), std::string::npos);
        }
    }
}

// Runs the tool in `dir` with its console on the null device, ended by an
// alarm after `seconds`; its exit status, or -1 when it hung or died.
int run_within(const fs::path& dir, const std::vector<std::string>& args, unsigned seconds) {
    return run_with_closed(dir, args, {}, seconds);
}

// What stands at an output's name before the tool runs.
enum class AtOutput { hard_link, symbolic_link, dangling_link, fifo };

// The segment table of `run` and the overview page of `overview`, each with
// a hard link or a symbolic link to the measurement file, a dangling link
// or a FIFO at its name: the tool ends without waiting, writes the output
// as a file of its own, and the measurement file (or the dangling link's
// target) stays as it was.
TEST(ToolProcess, TableAndPageAreNeverWrittenThroughWhatStandsAtTheirNames) {
    struct Output {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string experiment = testing::clean_experiment("CD");
    for (const Output& output : {Output{"Data_exported/cell_segments.csv", {"run", "-j", "8", "cell.csv", "other.csv"}},
                                 Output{"cell_overview.html", {"overview", "-j", "8", "cell.csv", "other.csv"}}}) {
        for (const AtOutput at_output :
             {AtOutput::hard_link, AtOutput::symbolic_link, AtOutput::dangling_link, AtOutput::fifo}) {
            SCOPED_TRACE(std::string(output.name) + ", case " + std::to_string(static_cast<int>(at_output)));
            ScratchDirectory dir;
            const fs::path data = dir.path() / "cell.csv";
            testing::write_file(data.string(), experiment);
            testing::write_file((dir.path() / "other.csv").string(), experiment);
            const fs::path at = dir.path() / output.name;
            fs::create_directories(at.parent_path());
            const fs::path victim = dir.path() / "victim";
            switch (at_output) {
                case AtOutput::hard_link: fs::create_hard_link(data, at); break;
                case AtOutput::symbolic_link: fs::create_symlink(data, at); break;
                case AtOutput::dangling_link: fs::create_symlink(victim, at); break;
                case AtOutput::fifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
            }
            EXPECT_EQ(run_within(dir.path(), output.args, 60), 0);
            EXPECT_TRUE(read_file(data) == experiment);
            EXPECT_EQ(fs::hard_link_count(data), 1u);
            EXPECT_FALSE(fs::exists(victim));
            EXPECT_FALSE(fs::exists(at.string() + ".part"));
            // Read only once it is a regular file: a FIFO would block the test.
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_EQ(fs::hard_link_count(at), 1u);
            const std::string written = read_file(at);
            EXPECT_EQ(written.rfind(output.name[0] == 'D' ? "number,type," : "<!DOCTYPE html>", 0), 0u)
                << written.substr(0, 80);
        }
    }
}

// The log and the findings file that the user names: a hard or a symbolic
// link there to a measurement file, or a dangling link, is replaced by the
// output as a file of its own; the measurement file (or the link's target)
// stays as it was.
TEST(ToolProcess, LogAndFindingsFilesAreNeverWrittenThroughLinks) {
    const std::string experiment = testing::clean_experiment("CD");
    // The run logs what it does; the audit of a clean file writes an empty
    // findings file.
    struct Output {
        const char* command;
        const char* option;
        const char* holds;
    };
    for (const Output output : {Output{"run", "--log", "Processing file 'cell.csv'."}, Output{"audit", "--findings", ""}}) {
        for (const AtOutput at_output : {AtOutput::hard_link, AtOutput::symbolic_link, AtOutput::dangling_link}) {
            SCOPED_TRACE(std::string(output.option) + ", case " + std::to_string(static_cast<int>(at_output)));
            ScratchDirectory dir;
            testing::write_file((dir.path() / "cell.csv").string(), experiment);
            // Another measurement file, not one of the command's.
            const fs::path other = dir.path() / "other.csv";
            testing::write_file(other.string(), experiment);
            const fs::path at = dir.path() / "out.txt";
            const fs::path victim = dir.path() / "victim";
            switch (at_output) {
                case AtOutput::hard_link: fs::create_hard_link(other, at); break;
                case AtOutput::symbolic_link: fs::create_symlink(other, at); break;
                default: fs::create_symlink(victim, at); break;
            }
            EXPECT_EQ(run_within(dir.path(), {output.command, output.option, "out.txt", "cell.csv"}, 60), 0);
            EXPECT_TRUE(read_file(other) == experiment);
            EXPECT_EQ(fs::hard_link_count(other), 1u);
            EXPECT_FALSE(fs::exists(victim));
            EXPECT_FALSE(fs::exists(at.string() + ".part"));
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_EQ(fs::hard_link_count(at), 1u);
            EXPECT_NE(read_file(at).find(output.holds), std::string::npos);
        }
    }
}

// A log that is a file of its own is emptied and written in place, where
// a reader that follows it finds it; a FIFO as the log is written through
// to its reader.
TEST(ToolProcess, ALogOfItsOwnIsWrittenInPlaceAndAFifoThrough) {
    ScratchDirectory dir;
    testing::write_file((dir.path() / "cell.csv").string(), testing::clean_experiment("CD"));
    const fs::path log = dir.path() / "run.log";
    testing::write_file(log.string(), "an earlier run\n");
    struct stat before;
    ASSERT_EQ(stat(log.c_str(), &before), 0);
    EXPECT_EQ(run_within(dir.path(), {"run", "--log", "run.log", "cell.csv"}, 60), 0);
    struct stat after;
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const std::string written = read_file(log);
    EXPECT_EQ(written.find("an earlier run"), std::string::npos);
    EXPECT_NE(written.find("Processing file 'cell.csv'."), std::string::npos);

    const fs::path fifo = dir.path() / "run.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string piped;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        piped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    EXPECT_EQ(run_within(dir.path(), {"run", "--log", "run.fifo", "cell.csv"}, 60), 0);
    reader.join();
    EXPECT_NE(piped.find("Processing file 'cell.csv'."), std::string::npos);
    struct stat fifo_after;
    ASSERT_EQ(lstat(fifo.c_str(), &fifo_after), 0);
    EXPECT_TRUE(S_ISFIFO(fifo_after.st_mode));
}

// A generated experiment of about `bytes`, with faults for the repair.
void write_experiment(const std::string& path, std::int64_t bytes) {
    generator::Options options;
    options.bytes = bytes;
    options.faults = true;
    generator::Generator lines(options);
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    while (lines.next(chunk)) {
        if (chunk.size() > (std::size_t{1} << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
}

// Every entry under `dir`, with the bytes of the files.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        entries[name] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<dir>");
    }
    return entries;
}

// Starts the tool, waits until an entry whose name ends in `marker` shows
// up under `dir`, sends `signal_number`, and returns the wait status (or -1
// when the entry never showed up before the tool ended).
int interrupt_when(const fs::path& dir, const std::vector<std::string>& args, const std::string& marker,
                   int signal_number) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        exec_tool(args);
    }
    bool seen = false;
    int status = 0;
    while (!seen) {
        if (waitpid(child, &status, WNOHANG) == child) return -1;
        std::error_code error;
        for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.size() >= marker.size() && name.compare(name.size() - marker.size(), marker.size(), marker) == 0) {
                seen = true;
                break;
            }
        }
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(child, signal_number);
    waitpid(child, &status, 0);
    return status;
}

TEST(ToolProcess, AnInterruptedCommandRemovesWhatItWasWritingAndDiesOfTheSignal) {
    ScratchDirectory dir;
    const std::string file = dir / "cell.csv";
    write_experiment(file, std::int64_t{200} << 20);
    const std::string original = read_file(file);

    // Mend: the temporary copy goes, the file is untouched.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        const int status = interrupt_when(dir.path(), {"mend", "cell.csv"}, "temp.csv", signal_number);
        ASSERT_NE(status, -1) << "the repair ended before it could be interrupted";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"cell.csv", original}}));
    }

    // Split: the segment file being written goes; those already in place
    // are complete.
    const int status = interrupt_when(dir.path(), {"split", "-p", "1", "cell.csv"}, "_segment_003.csv.part", SIGTERM);
    ASSERT_NE(status, -1) << "the split ended before it could be interrupted";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const std::map<std::string, std::string> interrupted = tree(dir.path());
    for (const auto& [name, bytes] : interrupted) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_EQ(interrupted.at("cell.csv"), original);
    ASSERT_EQ(run_with_closed(dir.path(), {"split", "-p", "1", "cell.csv"}, {}), 0);
    const std::map<std::string, std::string> complete = tree(dir.path());
    for (const auto& [name, bytes] : interrupted) EXPECT_TRUE(complete.at(name) == bytes) << name;
    EXPECT_LT(interrupted.size(), complete.size());
}

// What a run on a terminal showed, and whether it ended by itself or only
// once a key was pressed.
struct TerminalRun {
    std::string shown;
    bool ended_alone = false;
};

// Runs the tool in `dir` with standard input and output on a new terminal,
// and standard error on it too or on the null device. A tool that has not
// ended after `patience` is sent a key (and is then waiting for one).
TerminalRun run_on_terminal(const fs::path& dir, const std::vector<std::string>& args, bool stderr_on_terminal,
                            std::chrono::seconds patience) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int slave = open(terminal.c_str(), O_RDWR);
        if (slave < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (!stderr_on_terminal) dup2(open("/dev/null", O_WRONLY), 2);
        exec_tool(args);
    }
    TerminalRun run;
    run.ended_alone = true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 20) > 0) {
            char buffer[512];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) run.shown.append(buffer, static_cast<std::size_t>(n));
        }
        if (waitpid(child, &status, WNOHANG) == child) break;
        if (run.ended_alone && std::chrono::steady_clock::now() > deadline) {
            run.ended_alone = false;
            EXPECT_EQ(write(master, "\n", 1), 1);
        }
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    return run;
}

// The run of an empty file asks for a key only when someone can see the
// question on a terminal; otherwise it never waits silently.
TEST(ToolProcess, AKeyIsAskedForOnlyWhereTheQuestionIsSeen) {
    ScratchDirectory dir;
    testing::write_file(dir / "empty.csv", "");
    struct Case {
        std::vector<std::string> options;
        bool stderr_on_terminal;
        bool asks;
    };
    const Case cases[] = {
        {{}, true, true},
        {{"--quiet"}, true, false},
        {{"--json"}, true, false},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options) + (c.stderr_on_terminal ? " on a terminal" : " stderr elsewhere"));
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("empty.csv");
        // A run that asks is given its key once the question shows; one that
        // must not ask has long enough to end on its own.
        const TerminalRun run = run_on_terminal(dir.path(), args, c.stderr_on_terminal,
                                                std::chrono::seconds(c.asks ? 2 : 30));
        EXPECT_EQ(run.shown.find("Press any key") != std::string::npos, c.asks) << run.shown;
        EXPECT_EQ(run.ended_alone, !c.asks) << run.shown;
    }
}

// Runs the tool in `dir` with its standard output on a pipe whose reader
// has gone, as under `| head -c 1`, and SIGPIPE at `disposition`; the wait
// status.
int run_into_closed_pipe(const fs::path& dir, const std::vector<std::string>& args, void (*disposition)(int)) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        int ends[2];
        if (pipe(ends) != 0) _exit(122);
        close(ends[0]);
        dup2(ends[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 2);
        std::signal(SIGPIPE, disposition);
        exec_tool(args);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// The small file's result line meets the closed pipe while the large files
// are still being written: their partial outputs go, whether the tool gets
// SIGPIPE or, with the signal ignored, EPIPE from the write.
TEST(ToolProcess, AResultReaderThatWentAwayEndsTheToolWithoutPartialOutputs) {
    for (void (*disposition)(int) : {SIG_DFL, SIG_IGN}) {
        SCOPED_TRACE(disposition == SIG_DFL ? "SIGPIPE" : "EPIPE");
        ScratchDirectory dir;
        testing::write_file(dir / "a.csv", testing::clean_experiment("CD"));
        std::vector<std::string> args = {"run", "-j", "4", "a.csv"};
        for (const char* name : {"b.csv", "c.csv", "d.csv"}) {
            write_experiment(dir / name, std::int64_t{24} << 20);
            args.push_back(name);
        }
        const int status = run_into_closed_pipe(dir.path(), args, disposition);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        for (const auto& [name, bytes] : tree(dir.path())) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace cellpost
