// The native file system and the operations on entries that are not what
// they seem: files that are not regular files, links where the operations
// put their outputs, and the repair of a file that is a link, belongs to
// someone else, may not be written, or changes while it is mended.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "check/check_file.hpp"
#include "common/test_support.hpp"
#include "common/experiment.hpp"
#include "common/faulty_files.hpp"
#include "driver/check_and_extract.hpp"
#include "export/extract_segments.hpp"
#include "repair/repair_file.hpp"
#include "support/file_system.hpp"
#include "support/string_file.hpp"
#include "support/text_writer.hpp"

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
// The directory's renames over existing files, many more than it lets
// wait for their last close: each name holds the new bytes at once, a
// second name of a replaced file keeps that file whole, and closing the
// directory leaves no descriptor open.
TEST(FileSafety, RenamesOverFilesReplaceAtOnceAndLeaveNoDescriptorOpen) {
    const ScratchDirectory dir;
    const auto open_descriptors = [] { return entries("/proc/self/fd").size(); };
    const std::size_t before = open_descriptors();
    testing::write_file(dir / "kept", "old 0\n");
    {
        const DirectoryPtr directory = FileSystem().open_directory(dir.path().string().c_str());
        ASSERT_NE(directory, nullptr);
        for (int round = 0; round < 3; ++round) {
            for (int n = 0; n < 20; ++n) {
                const std::string name = "file_" + std::to_string(n);
                if (round == 0 && n == 0) {
                    ASSERT_EQ(::link((dir / "kept").c_str(), (dir / name).c_str()), 0);
                }
                testing::write_file(dir / (name + ".part"), "round " + std::to_string(round) + "\n");
                ASSERT_TRUE(directory->rename_replace((name + ".part").c_str(), name.c_str()));
                EXPECT_EQ(testing::read_file(dir / name), "round " + std::to_string(round) + "\n");
            }
        }
        EXPECT_FALSE(directory->rename_replace("missing.part", "file_0"));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(testing::read_file(dir / "file_0"), "round 2\n");
    }
    EXPECT_EQ(testing::read_file(dir / "kept"), "old 0\n");
    EXPECT_EQ(entries(dir.path()).size(), 21U);
    EXPECT_EQ(open_descriptors(), before);
}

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

// A file of one command whose type changes on its second line: the repair
// mends that line.
std::string to_mend() {
    return testing::Line().stamp(1).number(7).type(3).text() + testing::Line().stamp(2).number(7).type(4).text();
}
std::string mended() {
    return testing::Line().stamp(1).number(7).type(3).text() + testing::Line().stamp(2).number(7).type(3).text();
}

const passwd* nobody() { return getpwnam("nobody"); }

TEST(FileSafety, MendRepairsTheFileALinkNamesAndKeepsTheLink) {
    ScratchDirectory dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "data");
    testing::write_file(dir.path() / "data" / "real.csv", to_mend());
    fs::create_symlink("../data/real.csv", dir.path() / "a" / "link.csv");
    EXPECT_EQ(repair_file(nullptr, (dir / "a/link.csv").c_str(), testing::quiet_context()), 0);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "a" / "link.csv"));
    EXPECT_EQ(testing::read_file(dir.path() / "data" / "real.csv"), mended());
    EXPECT_EQ(entries(dir.path() / "a"), std::vector<std::string>{"link.csv"});
    EXPECT_EQ(entries(dir.path() / "data"), std::vector<std::string>{"real.csv"});
}

// Other hard links of the file keep what it held, as after any save by
// rename; the file's name gets the repaired content.
TEST(FileSafety, MendKeepsModeAndOwnerAndLeavesOtherHardLinksAsTheyWere) {
    ScratchDirectory dir;
    const std::string file = dir / "cell.csv";
    testing::write_file(file, to_mend());
    fs::create_hard_link(file, dir / "other.csv");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const bool as_root = geteuid() == 0 && nobody() != nullptr;
    if (as_root) {
        ASSERT_EQ(chown(file.c_str(), nobody()->pw_uid, nobody()->pw_gid), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    EXPECT_EQ(repair_file(nullptr, file.c_str(), testing::quiet_context()), 0);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(testing::read_file(file), mended());
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(testing::read_file(dir / "other.csv"), to_mend());
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// A file the caller may not write is refused with the open failure, even
// where the directory would let the repair replace it.
TEST(FileSafety, MendRefusesAFileTheCallerMayNotWrite) {
    ScratchDirectory dir;
    const std::string file = dir / "cell.csv";
    testing::write_file(file, to_mend());
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string log;
    const auto mend = [&] {
        TextWriter writer(std::make_unique<StringFile>(log));
        return repair_file(&writer, file.c_str(), testing::quiet_context());
    };
    int result = 0;
    if (geteuid() == 0) {
        // Root may write any file: the refusal shows for another user.
        if (nobody() == nullptr) GTEST_SKIP() << "running as root without a user 'nobody' to drop to";
        ASSERT_EQ(chown(file.c_str(), nobody()->pw_uid, nobody()->pw_gid), 0);
        ASSERT_EQ(chmod(file.c_str(), 0444), 0);
        const uid_t uid = nobody()->pw_uid;
        const gid_t gid = nobody()->pw_gid;
        result = in_child_within(10, [&] {
            if (setgid(gid) != 0 || setuid(uid) != 0) return 99;
            return mend();
        });
    } else {
        result = mend();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(testing::read_file(file), to_mend());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cell.csv"});
    if (geteuid() != 0) {
        EXPECT_NE(log.find("Error: Could not open file '" + file + "'."), std::string::npos) << log;
    }
}

// The file system during a repair: the first read of the file (the copy
// has begun) and the swap can run a step of the test.
class SteppedFileSystem final : public FileSystem {
public:
    FilePtr open_read(const char* path) const override {
        FilePtr file = FileSystem::open_read(path);
        if (file == nullptr) return nullptr;
        return std::make_unique<testing::ReadWatchedFile>(std::move(file), [this] {
            if (at_read) std::exchange(at_read, nullptr)();
        });
    }
    bool rename_replace(const char* from, const char* to) const override {
        const bool moved = FileSystem::rename_replace(from, to);
        if (moved && after_swap) std::exchange(after_swap, nullptr)();
        return moved;
    }
    FilePtr create_new(const char* path) const override { return record(FileSystem::create_new(path), path); }
    FilePtr create_private(const char* path) const override {
        return record(FileSystem::create_private(path), path);
    }
    mutable std::function<void()> at_read;
    mutable std::function<void()> after_swap;
    // The permission bits of each file created, the moment it exists.
    mutable std::vector<unsigned> created_modes;

private:
    FilePtr record(FilePtr file, const char* path) const {
        struct stat st {};
        if (file != nullptr && stat(path, &st) == 0) created_modes.push_back(st.st_mode & 07777);
        return file;
    }
};

// The repair's copy of a file that only its owner may read is never
// readable by others, not even for the moment between its creation and
// the copying of the original's permission bits.
TEST(FileSafety, MendCopiesAPrivateFileIntoAFileNobodyElseCanOpen) {
    ScratchDirectory dir;
    const std::string file = dir / "cell.csv";
    testing::write_file(file, to_mend());
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    SteppedFileSystem files;
    Context context = testing::quiet_context();
    context.files = &files;
    const mode_t umask_was = umask(022);
    EXPECT_EQ(repair_file(nullptr, file.c_str(), context), 0);
    umask(umask_was);
    EXPECT_EQ(files.created_modes, std::vector<unsigned>{0600u});
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::read_file(file), mended());
}

TEST(FileSafety, MendOfAFileReplacedOrAppendedToMeanwhileKeepsEveryByte) {
    ScratchDirectory dir;
    const std::string file = dir / "cell.csv";
    const std::string old_file = dir / "cell_old.csv";
    // Same size as the file, other bytes.
    std::string other = to_mend();
    other[0] = '9';
    SteppedFileSystem files;
    Context context = testing::quiet_context();
    context.files = &files;
    std::string log;
    const auto mend = [&] {
        log.clear();
        TextWriter writer(std::make_unique<StringFile>(log));
        return repair_file(&writer, file.c_str(), context);
    };

    // Another file is moved into place while the copy is made: it stays,
    // and the repair changes nothing.
    testing::write_file(file, to_mend());
    files.at_read = [&] {
        testing::write_file(dir / "next.csv", other);
        fs::rename(dir / "next.csv", file);
    };
    EXPECT_EQ(mend(), -1);
    EXPECT_EQ(testing::read_file(file), other);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cell.csv"});

    // A logger that holds the file open appends right after the swap: its
    // line is in the original, which stays under the old name, and the
    // message says so.
    testing::write_file(file, to_mend());
    const int logger = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(logger, 0);
    const std::string appended = testing::Line().stamp(3).number(8).type(3).text();
    files.after_swap = [&] { ASSERT_EQ(write(logger, appended.data(), appended.size()), static_cast<ssize_t>(appended.size())); };
    EXPECT_EQ(mend(), -1);
    close(logger);
    EXPECT_EQ(testing::read_file(old_file), to_mend() + appended);
    EXPECT_EQ(testing::read_file(file), mended());
    EXPECT_NE(log.find("Error: Could not repair file '" + file + "'. Its original content is in '" + old_file + "'."),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace cellpost
