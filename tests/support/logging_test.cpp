/*
 * Checks how console and log lines are stamped, formatted and delivered. A fixture points one
 * Context at a clock with a constant time and at a console captured in a stdio file, and opens a
 * real log file in a scratch directory, so that whole texts can be compared. The calls under test
 * write through that shared context, and the tests then read both destinations back, the log after
 * a flush. The sink test puts a callback in place of the stdio console and looks at the separate
 * writes it receives.
 */
#include "support/logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/test_support.hpp"

namespace cellpost {
namespace {

using testing::FixedClock;

// std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4, and the
// year 987 as -913. Fields not set here stay zero from the value initialisation.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(Timestamp, UsesATwelveHourClock) {
    struct Case {
        std::tm time;
        const char* bare;
    };
    // Hour 0 reads as 12 AM, hour 12 as 12 PM, and hour 13 wraps to 01 PM. A year below 1000 is
    // padded to four digits, and second 60, which std::tm allows for a leap second, is printed as
    // it stands.
    const Case cases[] = {
        {at(2024, 5, 17, 0, 7, 9), "2024/05/17 12:07:09 AM"},
        {at(2024, 5, 17, 11, 59, 59), "2024/05/17 11:59:59 AM"},
        {at(2024, 5, 17, 12, 0, 0), "2024/05/17 12:00:00 PM"},
        {at(2024, 5, 17, 13, 5, 9), "2024/05/17 01:05:09 PM"},
        {at(2024, 5, 17, 23, 59, 59), "2024/05/17 11:59:59 PM"},
        {at(2025, 3, 5, 1, 2, 3), "2025/03/05 01:02:03 AM"},
        {at(987, 12, 31, 9, 0, 60), "0987/12/31 09:00:60 AM"},
    };
    for (const auto& c : cases) {
        char text[timestamp_capacity];
        // Both arguments are evaluated before the string is constructed, so the buffer is already
        // filled when it is copied, and the returned length bounds the copy.
        EXPECT_EQ(std::string(text, format_timestamp(c.time, false, text)), c.bare);
        EXPECT_EQ(std::string(text, format_timestamp(c.time, true, text)), "[" + std::string(c.bare) + "]: ");
    }
}

// A console captured in a temporary stdio file.
class Console {
public:
    Console() : file_(std::tmpfile()) {}
    ~Console() { std::fclose(file_); }
    std::FILE* get() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        // The int keeps EOF distinct from a 0xFF byte. Reading on to the end of the file also
        // leaves the stream ready for further output, so a test may log again after calling this.
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) out += static_cast<char>(c);
        return out;
    }

private:
    std::FILE* file_;
};

class LoggingTest : public ::testing::Test {
protected:
    LoggingTest() {
        context_.console = console_.get();
        context_.clock = &FixedClock::read;
        log_ = TextWriter::create(native_file_system(), (dir_ / "log.txt").c_str());
    }
    std::string log_text_written() {
        log_->flush();
        return testing::read_file(dir_ / "log.txt");
    }

    testing::ScratchDirectory dir_;
    Console console_;
    Context context_;
    // Declared last and so destroyed first, before the directory that holds its file.
    std::unique_ptr<TextWriter> log_;
};

TEST_F(LoggingTest, LogLineStampsBothDestinations) {
    const int result = log_line(context_, log_.get(), "Reading file %s.\n", "a.csv");
    // The result counts the message without its 26-character stamp, and its LF as one character
    // although the log stores CR LF: 13 + 5 + 2 = 20.
    EXPECT_EQ(result, 20);
    EXPECT_EQ(console_.text(), "[2024/05/17 03:41:07 PM]: Reading file a.csv.\n");
    EXPECT_EQ(log_text_written(), "[2024/05/17 03:41:07 PM]: Reading file a.csv.\r\n");
}

TEST_F(LoggingTest, NullStreamMeansConsoleOnly) {
    EXPECT_EQ(log_line(context_, nullptr, "x=%d\n", 5), 4);
    EXPECT_EQ(console_.text(), "[2024/05/17 03:41:07 PM]: x=5\n");
    print_file_timestamp(nullptr, 1, context_);
    EXPECT_EQ(log_text_written(), "");
}

TEST_F(LoggingTest, LogTextAddsNoStampAndNoLineEnd) {
    log_text(context_, log_.get(), "%s", "C");
    log_text(context_, log_.get(), "%c\n", 'R');
    EXPECT_EQ(console_.text(), "CR\n");
    EXPECT_EQ(log_text_written(), "CR\r\n");
}

TEST_F(LoggingTest, FileTimestampIsBracketedOnlyForFlagOne) {
    print_file_timestamp(log_.get(), 1, context_);
    print_file_timestamp(log_.get(), 0, context_);
    // Flag 2 gives the bare form just as 0 does: the brackets depend on the value 1, not on the
    // flag being nonzero.
    print_file_timestamp(log_.get(), 2, context_);
    EXPECT_EQ(log_text_written(), "[2024/05/17 03:41:07 PM]: 2024/05/17 03:41:07 PM2024/05/17 03:41:07 PM");
    EXPECT_EQ(console_.text(), "");
}

TEST_F(LoggingTest, MissingLineEndJoinsTheNextLine) {
    log_line(context_, nullptr, "a");
    log_line(context_, nullptr, "b\n");
    EXPECT_EQ(console_.text(), "[2024/05/17 03:41:07 PM]: a[2024/05/17 03:41:07 PM]: b\n");
}

TEST_F(LoggingTest, LongTextsAreWrittenWhole) {
    const std::string path(5000, 'p');
    log_line(context_, log_.get(), "File %s.\n", path.c_str());
    EXPECT_EQ(console_.text(), "[2024/05/17 03:41:07 PM]: File " + path + ".\n");
    EXPECT_EQ(log_text_written(), "[2024/05/17 03:41:07 PM]: File " + path + ".\r\n");
}

TEST_F(LoggingTest, SilencedConsoleStillWritesTheLog) {
    context_.console = nullptr;
    log_line(context_, log_.get(), "only the log\n");
    EXPECT_EQ(log_text_written(), "[2024/05/17 03:41:07 PM]: only the log\r\n");
}

// A console sink that keeps each write it receives.
void keep_write(void* user, const char* text, std::size_t length) {
    auto& writes = *static_cast<std::vector<std::string>*>(user);
    // The text is terminated at its length, for a sink that formats it with "%s".
    EXPECT_EQ(text[length], '\0');
    writes.emplace_back(text, length);
}

TEST_F(LoggingTest, ConsoleSinkReceivesEachLineInOneWriteInsteadOfTheStream) {
    std::vector<std::string> writes;
    context_.console_sink = &keep_write;
    context_.console_user = &writes;
    // Lengths around the line buffer, and a line too long for it.
    const std::vector<std::string> texts = {std::string(1200 - 27, 'a'), std::string(1200 - 26, 'b'),
                                            std::string(5000, 'c')};
    // With the 26-character stamp and the LF, these lines are 1200, 1201 and 5027 characters long.
    for (const std::string& text : texts) log_line(context_, log_.get(), "%s\n", text.c_str());
    log_text(context_, nullptr, "no stamp");
    print_console_timestamp(context_);
    ASSERT_EQ(writes.size(), texts.size() + 2);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(writes[i], "[2024/05/17 03:41:07 PM]: " + texts[i] + "\n");
    EXPECT_EQ(writes[3], "no stamp");
    EXPECT_EQ(writes[4], "[2024/05/17 03:41:07 PM]: ");
    EXPECT_EQ(console_.text(), "");
    EXPECT_EQ(log_text_written(), "[2024/05/17 03:41:07 PM]: " + texts[0] + "\r\n[2024/05/17 03:41:07 PM]: " + texts[1] +
                                      "\r\n[2024/05/17 03:41:07 PM]: " + texts[2] + "\r\n");

    writes.clear();
    // The copy without a console has to silence the sink as well as the stream, or these two calls
    // would add to the cleared list.
    log_line(context_.without_console(), nullptr, "silenced\n");
    print_console_timestamp(context_.without_console());
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(console_.text(), "");
}

}  // namespace
}  // namespace cellpost
