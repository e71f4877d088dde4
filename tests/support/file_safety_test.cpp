// The native file system and the operations on entries that are not what
// they seem: files that are not regular files.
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

}  // namespace
}  // namespace cellpost
