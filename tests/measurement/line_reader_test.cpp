/*
 * Runs LineReader over files held in memory and checks that the lines, their numbers, the tail and
 * the reason for ending do not depend on how the bytes are cut into reads. Most tests go through
 * read_all(), which collects what the two callbacks receive into a Result. Those that need a
 * failing file, an early stop or progress calls build the reader themselves. The read size and the
 * line cap are set in the Context before the reader is built.
 */
#include "measurement/line_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/faulty_files.hpp"
#include "common/test_support.hpp"

namespace cellpost {
namespace {

using testing::MemoryFile;

struct Result {
    std::vector<std::string> lines;
    std::vector<std::int64_t> numbers;
    // Bytes after the last LF. They are appended as they arrive, so a tail handed on in several
    // pieces compares equal to one handed on at once.
    std::string tail;
    ReadEnd end;
};

// `expected` is the file size the reader is told; a negative value stands for the real size.
// Giving another value imitates a file that changed after it was measured.
Result read_all(const std::string& bytes, std::size_t read_size, std::size_t max_line = max_line_length,
                std::int64_t expected = -1, std::size_t piece = SIZE_MAX) {
    Context context = testing::quiet_context();
    context.read_size = read_size;
    context.max_line = max_line;
    MemoryFile file(bytes, piece);
    LineReader reader(file, expected < 0 ? static_cast<std::int64_t>(bytes.size()) : expected, context);
    Result result;
    result.end = reader.run(
        [&](std::string_view line, std::int64_t number) {
            // Copied into a string, since the result outlives the reader that supplied the view.
            result.lines.emplace_back(line);
            result.numbers.push_back(number);
            return true;
        },
        [&](std::string_view tail) { result.tail += tail; });
    return result;
}

TEST(LineReader, HandsOnEveryLineOnceAtEveryWindowSize) {
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        std::string line = std::string(static_cast<std::size_t>(i % 13), 'x') + std::to_string(i) + "\r\n";
        if (i % 7 == 3) line = "\r\n";
        // Tested last, so it wins where both conditions hold, as for i = 38.
        if (i % 11 == 5) line = "\n";
        expected.push_back(line);
        text += line;
    }
    text += "tail without LF";
    // The small sizes cut lines anywhere, even between CR and LF; the two largest take the whole
    // text in one read.
    for (std::size_t read_size : {1u, 2u, 3u, 17u, 15u, 16u, 64u, 4096u, 1u << 21}) {
        const Result r = read_all(text, read_size);
        ASSERT_EQ(r.end, ReadEnd::reached_size) << read_size;
        EXPECT_EQ(r.lines, expected) << read_size;
        EXPECT_EQ(r.tail, "tail without LF") << read_size;
        // Numbers start at 1 and have no gaps; empty lines are numbered too.
        for (std::size_t i = 0; i < r.numbers.size(); ++i) EXPECT_EQ(r.numbers[i], static_cast<std::int64_t>(i + 1));
    }
}

TEST(LineReader, FileWithoutLineEndHandsOnOnlyATail) {
    const Result r = read_all("no line end here", 4);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.tail, "no line end here");
    EXPECT_EQ(r.end, ReadEnd::reached_size);
}

TEST(LineReader, NulBytesAreOrdinaryBytes) {
    // The explicit length is needed, because a string built from the bare literal would end at the
    // first NUL.
    const std::string text("a\0b\r\nc\0\r\n", 9);
    const Result r = read_all(text, 3);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], std::string("a\0b\r\n", 5));
    EXPECT_EQ(r.lines[1], std::string("c\0\r\n", 4));
}

TEST(LineReader, LineLengthCapCountsTheLf) {
    // A line of exactly the cap passes, one byte more fails.
    const std::string at_cap = std::string(15, 'a') + "\n";
    for (std::size_t read_size : {1u, 5u, 16u, 100u}) {
        Result r = read_all(at_cap + "b\n", read_size, 16);
        EXPECT_EQ(r.end, ReadEnd::reached_size) << read_size;
        EXPECT_EQ(r.lines.size(), 2u);
        // Sixteen letters and the LF make 17 bytes against a cap of 16. The line before is still
        // delivered, nothing after it is, and this holds even at read size 100, where the whole
        // text fits in one read.
        r = read_all("ok\n" + std::string(16, 'a') + "\nafter\n", read_size, 16);
        EXPECT_EQ(r.end, ReadEnd::line_too_long) << read_size;
        EXPECT_EQ(r.lines, std::vector<std::string>{"ok\n"});
    }
}

TEST(LineReader, LongTailAfterTheLastLfIsHandedOnWhole) {
    const std::string tail(5000, 't');
    for (std::size_t read_size : {7u, 64u, 10000u}) {
        // The cap of 16 applies to lines only: a tail of 5000 bytes passes, also when it is far
        // longer than one read.
        const Result r = read_all("line\n" + tail, read_size, 16);
        EXPECT_EQ(r.end, ReadEnd::reached_size) << read_size;
        EXPECT_EQ(r.lines, std::vector<std::string>{"line\n"});
        EXPECT_EQ(r.tail, tail);
    }
}

TEST(LineReader, StopsAtTheMeasuredSizeOrAtEndOfFile) {
    // The file grew after it was measured: only the measured bytes count.
    Result r = read_all("a\nb\nc\n", 3, 16, 4);
    // Four of the six bytes count, so "c\n" is never handed on.
    EXPECT_EQ(r.end, ReadEnd::reached_size);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a\n", "b\n"}));
    // The file shrank: reading ends at its end instead of waiting.
    r = read_all("a\nb", 2, 16, 100, 1);
    // Three bytes arrive where 100 were announced. The end reason differs from a complete read,
    // but the lines and the tail found so far are still delivered.
    EXPECT_EQ(r.end, ReadEnd::end_of_file);
    EXPECT_EQ(r.lines, std::vector<std::string>{"a\n"});
    EXPECT_EQ(r.tail, "b");
}

TEST(LineReader, ReportsReadErrorsAndEarlyStops) {
    Context context = testing::quiet_context();
    context.read_size = 4;
    MemoryFile failing("a\nb\nc\nd\n", SIZE_MAX, 4);
    LineReader reader(failing, 8, context);
    int lines = 0;
    EXPECT_EQ(reader.run([&](std::string_view, std::int64_t) { return ++lines, true; }), ReadEnd::read_error);
    // The four bytes read before the error hold two whole lines, and both reach the callback.
    EXPECT_EQ(lines, 2);

    MemoryFile file("a\nb\nc\n");
    LineReader stopping(file, 6, context);
    // Returning false at "b\n" ends the run although "c\n" is still to come.
    EXPECT_EQ(stopping.run([](std::string_view line, std::int64_t) { return line != "b\n"; }), ReadEnd::stopped);
}

TEST(LineReader, ReportsProgress) {
    Context context = testing::quiet_context();
    context.read_size = 4;
    std::vector<std::int64_t> seen;
    // The lambda captures nothing, so the vector reaches it through the user pointer.
    context.progress = [](void* user, std::int64_t done, std::int64_t total) {
        EXPECT_EQ(total, 10);
        static_cast<std::vector<std::int64_t>*>(user)->push_back(done);
    };
    context.progress_user = &seen;
    MemoryFile file("0123456789");
    LineReader reader(file, 10, context);
    reader.run([](std::string_view, std::int64_t) { return true; });
    // Progress is the running total after each read, 4, 8 and then the remaining 2 bytes, and is
    // reported even though the file has no line end.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{4, 8, 10}));
}

}  // namespace
}  // namespace cellpost
