// The native file system and the operations on entries that are not what
// they seem: files that are not regular files, and links where the
// operations put their outputs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "check/check_file.hpp"
#include "common/test_support.hpp"
#include "driver/experiment_fixture.hpp"
#include "driver/check_and_extract.hpp"
#include "export/extract_segments.hpp"
#include "repair/repair_file.hpp"
#include "support/file_system.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

// Runs `work` in a child process that an alarm ends after `seconds`; the
// child's exit status is the result of `work`, or -1000 when it hung or
// died.
int in_child_within(unsigned seconds, const std::function<int()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(seconds);
        _exit(work() & 0xff);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1000;
    return static_cast<signed char>(WEXITSTATUS(status));
}

std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(FileSafety, OnlyRegularFilesAreOpenedOrMeasuredAndNothingBlocks) {
    ScratchDirectory dir;
    const std::string fifo = dir / "fifo.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/null"), dir.path().string()}) {
        SCOPED_TRACE(path);
        const FileSystem& files = native_file_system();
        EXPECT_EQ(in_child_within(10, [&] { return files.open_read(path.c_str()) == nullptr ? 1 : 0; }), 1);
        EXPECT_EQ(in_child_within(10, [&] { return static_cast<int>(files.file_size(path.c_str())); }), -1);
    }
}

// A FIFO without a writer at the measurement file's place: every operation
// fails at once, as for a file that cannot be opened, and makes nothing.
TEST(FileSafety, EveryOperationRefusesAFifoWithoutWaiting) {
    ScratchDirectory dir;
    const std::string fifo = dir / "cell.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Context context = testing::quiet_context();
    const std::vector<std::pair<const char*, std::function<int()>>> operations = {
        {"split", [&] { return extract_segments(nullptr, fifo.c_str(), 1, 'f', context); }},
        {"mend", [&] { return repair_file(nullptr, fifo.c_str(), context); }},
        {"run", [&] { return check_and_extract(nullptr, fifo.c_str(), 'f', context); }},
        {"audit", [&] { return check_file(nullptr, fifo.c_str(), 'f', nullptr, context); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_EQ(in_child_within(10, operation), -1);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cell.csv"});
    }
}

// A link at an output's name, made before the operation runs.
struct LinkAtOutput {
    const char* name;
    bool symbolic;
    // The link's target: the measurement file, or a file that must not come
    // into being.
    bool to_measurement_file;
};

// Every output name of one file, each with a hard link, a symbolic link and
// a dangling symbolic link: the operation writes its output as a file of
// its own, and the measurement file (or the dangling target) stays as it
// was.
TEST(FileSafety, OutputsAreNeverWrittenThroughLinks) {
    const std::string experiment = testing::clean_experiment("CD");
    const std::vector<std::pair<std::string, std::function<int(const std::string&, const Context&)>>> outputs = {
        {"Log_files/cell_errors.log",
         [](const std::string& path, const Context& context) {
             return check_file(nullptr, path.c_str(), 'f', nullptr, context);
         }},
        {"Data_exported/cell_data_exported/cell_segment_002.csv",
         [](const std::string& path, const Context& context) {
             return extract_segments(nullptr, path.c_str(), 1, 'f', context);
         }},
    };
    for (const auto& [output, operation] : outputs) {
        for (const LinkAtOutput link : {LinkAtOutput{"hard", false, true}, LinkAtOutput{"symbolic", true, true},
                                        LinkAtOutput{"dangling", true, false}}) {
            SCOPED_TRACE(output + ", " + link.name);
            ScratchDirectory dir;
            const std::string data = dir / "cell.csv";
            testing::write_file(data, experiment);
            const fs::path at = dir.path() / output;
            fs::create_directories(at.parent_path());
            const fs::path target = link.to_measurement_file ? fs::path(data) : dir.path() / "victim";
            if (link.symbolic) {
                fs::create_symlink(target, at);
            } else {
                fs::create_hard_link(target, at);
            }
            EXPECT_EQ(operation(data, testing::quiet_context()), 0);
            EXPECT_EQ(testing::read_file(data), experiment);
            EXPECT_FALSE(fs::exists(dir.path() / "victim"));
            EXPECT_FALSE(fs::is_symlink(at));
            EXPECT_EQ(fs::hard_link_count(at), 1u);
            EXPECT_EQ(fs::hard_link_count(data), 1u);
            EXPECT_NE(testing::read_file(at), experiment);
            // Nothing of the writing is left beside the output.
            EXPECT_FALSE(fs::exists(at.string() + ".part"));
        }
    }
}

}  // namespace
}  // namespace cellpost
