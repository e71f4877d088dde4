/*
 * Checks the buffered text output: line-end translation, whole delivery of long texts, and how
 * failures are kept and reported. Most tests write into a string through an in-memory file with
 * limited room, so a full disk can be imitated and the stored bytes compared after close. The last
 * test uses real files to check creation and its refusals.
 */
#include "support/text_writer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/faulty_files.hpp"
#include "common/test_support.hpp"

namespace cellpost {
namespace {

// A file that accepts `room` bytes and then fails, like a full disk.
FilePtr full_disk(std::string& sink, std::size_t room) {
    // The file stores into the caller's string, so that string must outlive the writer.
    return std::make_unique<testing::MemoryFile>(testing::MemoryFile::Sink{sink, room});
}

TEST(TextWriter, StoresEachLfAsCrLfAndLeavesCrAlone) {
    std::string sink;
    {
        TextWriter writer(full_disk(sink, 1000), 16);
        // Translation looks at the LF alone, so an existing CR LF is stored as CR CR LF. Text that
        // already has its final line ends belongs in write_raw.
        EXPECT_TRUE(writer.write("a\nb\r\n\n"));
        EXPECT_TRUE(writer.write_raw("raw\nbytes\r\n"));
        // The count is taken before translation: "42-x" and the LF make 5, though 6 bytes are
        // stored.
        EXPECT_EQ(writer.printf("%d-%s\n", 42, "x"), 5);
        EXPECT_TRUE(writer.close());
    }
    EXPECT_EQ(sink, "a\r\nb\r\r\n\r\nraw\nbytes\r\n42-x\r\n");
}

TEST(TextWriter, LargeWritesAndLongFormatsAreWhole) {
    std::string sink;
    TextWriter writer(full_disk(sink, 1 << 20), 16);
    const std::string big(3000, 'z');
    EXPECT_EQ(writer.printf("<%s>\n", big.c_str()), 3003);
    EXPECT_TRUE(writer.write_raw(big));
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(sink, "<" + big + ">\r\n" + big);
}

TEST(TextWriter, AWriteErrorIsStickyAndReportedByClose) {
    std::string sink;
    TextWriter writer(full_disk(sink, 20), 8);
    // 30 bytes exceed the 20 there is room for, so every later call has to report failure, close
    // included.
    writer.write(std::string(30, 'a'));
    EXPECT_TRUE(writer.failed());
    EXPECT_FALSE(writer.write("more"));
    EXPECT_EQ(writer.printf("x"), -1);
    EXPECT_FALSE(writer.flush());
    EXPECT_FALSE(writer.close());
}

// The first failure's errno is kept for the caller to report; a file that
// fails without one gives 0, not a stale number.
TEST(TextWriter, AFailureKeepsTheSystemsReason) {
    std::string sink;
    // Plants a leftover errno from some earlier call, which the writer must not take for the
    // reason of its own failure.
    errno = EACCES;
    TextWriter silent(full_disk(sink, 4), 8);
    silent.write(std::string(30, 'a'));
    EXPECT_FALSE(silent.close());
    EXPECT_EQ(silent.error(), 0);
#if defined(__linux__)
    // On Linux this device refuses each write with ENOSPC, which gives a real system error to
    // compare.
    auto full = TextWriter::create(native_file_system(), "/dev/full", 8);
    if (full == nullptr) GTEST_SKIP() << "/dev/full cannot be opened for writing here";
    full->write(std::string(30, 'a'));
    EXPECT_FALSE(full->close());
    EXPECT_EQ(full->error(), ENOSPC);
#endif
}

TEST(TextWriter, CreatesRealFiles) {
    testing::ScratchDirectory dir;
    auto writer = TextWriter::create(native_file_system(), (dir / "out.txt").c_str());
    ASSERT_NE(writer, nullptr);
    writer->write("one\ntwo\n");
    EXPECT_TRUE(writer->sync());
    EXPECT_TRUE(writer->close());
    EXPECT_EQ(testing::read_file(dir / "out.txt"), "one\r\ntwo\r\n");
    // create_new refuses a name that is taken; both functions report failure as a null pointer.
    EXPECT_EQ(TextWriter::create_new(native_file_system(), (dir / "out.txt").c_str()), nullptr);
    EXPECT_EQ(TextWriter::create(native_file_system(), (dir / "missing/out.txt").c_str()), nullptr);
}

}  // namespace
}  // namespace cellpost
