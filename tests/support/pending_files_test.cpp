// The files that a signal removes: only those this process created and
// still writes.
#include "support/pending_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/faulty_files.hpp"
#include "common/test_support.hpp"
#include "support/output_file.hpp"

namespace cellpost {
namespace {

using Tree = std::map<std::string, std::string>;

Tree tree(const std::filesystem::path& dir) {
    Tree entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        entries[entry.path().filename().string()] = testing::read_file(entry.path());
    }
    return entries;
}

// An output whose first new-file name is another process's. A signal while
// the output tries that name (simulated through the faulty file system,
// whose interruption point removes the pending files as the tool's handler
// does) leaves it alone; one while the output writes removes the output's
// own new file and nothing else.
TEST(PendingFiles, ASignalRemovesOnlyTheNewFileThisOutputCreated) {
    testing::ScratchDirectory dir;
    testing::write_file(dir / "cell.log.part", "theirs");
    PendingFiles pending(4);
    testing::FaultyFileSystem fs;
    std::optional<Tree> at_refused_name;
    fs.faults.interrupt = [&](std::string_view point) {
        if (point != "created" || at_refused_name) return;
        pending.unlink_all();
        at_refused_name = tree(dir.path());
    };
    Context context = testing::quiet_context();
    context.files = &fs;
    context.pending = &pending;
    OutputFile output(context, dir / "cell.log");
    TextWriter* const writer = output.create();
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(at_refused_name, (Tree{{"cell.log.part", "theirs"}}));
    EXPECT_EQ(tree(dir.path()), (Tree{{"cell.log.part", "theirs"}, {"cell.log.part2", ""}}));
    pending.unlink_all();
    // The process's end closes the file; on Windows an open file that was
    // removed goes only then.
    writer->close();
    EXPECT_EQ(tree(dir.path()), (Tree{{"cell.log.part", "theirs"}}));
}

// Directories made for pending files go with them once empty, the inner
// one before the outer whatever their slots; one that holds anything else
// stays.
TEST(PendingFiles, ASignalRemovesTheDirectoriesMadeForThemWhenEmpty) {
    testing::ScratchDirectory dir;
    namespace fs = std::filesystem;
    for (const bool other_file : {false, true}) {
        SCOPED_TRACE(other_file);
        fs::create_directories(dir / "outer/inner");
        testing::write_file(dir / "outer/inner/cell.csv.part", "");
        if (other_file) testing::write_file(dir / "outer/theirs.csv", "");
        PendingFiles pending(4);
        // The outer directory takes the slot before the inner one's.
        PendingFile gap(&pending, dir / "unrelated");
        PendingFile inner(&pending, dir / "outer/inner");
        gap.release();
        PendingFile outer(&pending, dir / "outer");
        PendingFile part(&pending, dir / "outer/inner/cell.csv.part");
        pending.unlink_all();
        EXPECT_FALSE(fs::exists(dir / "outer/inner"));
        EXPECT_EQ(fs::exists(dir / "outer"), other_file);
        fs::remove_all(dir / "outer");
    }
}

}  // namespace
}  // namespace cellpost
