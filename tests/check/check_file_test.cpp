#include "check/check_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "check/check_fixture.hpp"
#include "common/faulty_files.hpp"
#include "common/test_support.hpp"
#include "support/failure_cause.hpp"
#include "support/file_system.hpp"

namespace cellpost {
namespace {

using testing::CheckRun;
using testing::expected_log;
using testing::expected_report;
using testing::Line;
using testing::MeasurementFile;
using testing::quiet_context;
using testing::run_check;
using testing::ScratchDirectory;

// The report texts, written out here so that the catalog is checked too.
const std::string field_count_text =
    "Error:     Line does not contain correct number of parameters.     (Line ";
const std::string missing_text = "Error:     Some data are missing.                                  (Line ";
const std::string invalid_text = "Error:     Command is unvalid.                                     (Line ";
const std::string unknown_text = "Error:     The command is unknown.                                 (Line ";
// Reported once for the whole file, so it has no line number and is used without at(). It still
// adds one to the total.
const std::string no_sequence_text = "Error:     No standard segment sequence was found.\n";
const std::string too_big_text = "Error:     Value of difference of error counter is too big.\n";
const std::string wrong_text = "Error:     Wrong value of difference of error counter.\n";
// 26 letters: C, R, ten D, C, three R, ten D. Tests cut it by index, counted from 0: index 2 is
// the first D, 11 the tenth, 12 the second C, and 13 to 15 are the three R. A change to the string
// moves all of these cuts.
const std::string standard = "CRDDDDDDDDDDCRRRDDDDDDDDDD";

std::string at(const std::string& text, std::int64_t line) { return text + std::to_string(line) + ")\n"; }

// The report ends with this line, but a finding about the field count is also followed at once by
// the total so far. The other findings with a line number are not, so expected reports must place
// total() accordingly.
std::string total(std::int64_t errors) { return "Total errors: " + std::to_string(errors) + "\n"; }

// A file whose command types give exactly the standard sequence.
MeasurementFile clean_file() {
    MeasurementFile file;
    file.letters(standard);
    return file;
}

// Result and position are different scales: 0 findings is success, while the position counts
// letters from 1, so 1 means that the sequence starts at the very first letter. None of the three
// type letters may change the outcome.
TEST(CheckFile, CleanFileReportsNoErrorsForEveryDiagnosticsType) {
    ScratchDirectory scratch;
    const std::string content = clean_file().text();
    for (const char type : {'f', 'l', 'x'}) {
        const CheckRun run = run_check(scratch, content, quiet_context(), "cell.csv", type);
        EXPECT_EQ(run.result, 0) << type;
        EXPECT_EQ(run.position, 1) << type;
        EXPECT_EQ(run.report, expected_report("No errors found.\n")) << type;
        EXPECT_EQ(run.log, "") << type;
    }
}

TEST(CheckFile, FieldCountFindingOnItsPhysicalLineWithRunningTotal) {
    ScratchDirectory scratch;
    MeasurementFile file;
    file.types({1, 1, 1, 1, 1});
    // Drops the last field of a well-formed line by cutting at its last comma. content() comes
    // without a line end, so the CR LF has to be added again, or the next line would run into this
    // one.
    std::string short_line = file.data(1).content();
    short_line.erase(short_line.rfind(','));
    file.raw(short_line + "\r\n");  // the 7th line of the file, 24 fields
    file.types({1});
    const CheckRun run = run_check(scratch, file.text());
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(run.position, 0);
    // The finding brings its own running total of 1. The missing sequence, found only at the end,
    // raises the count to 2, and that is also the result.
    EXPECT_EQ(run.report, expected_report(at(field_count_text, 7) + total(1) + no_sequence_text + total(2)));
}

TEST(CheckFile, LineWithWrongFieldCountIsNoFirstDataLine) {
    ScratchDirectory scratch;
    MeasurementFile file;
    // One line with too few fields and one with too many: both must be reported, and neither may
    // set the starting error counter.
    file.raw("1,2,3\r\n");
    file.raw(Line().errors(200).content() + ",26th\r\n");
    // Had a malformed line been the first data line, the counter difference
    // would be 200 - (-2).
    file.line(file.data(1).errors(200)).line(file.data(1).errors(200));
    const CheckRun run = run_check(scratch, file.text());
    EXPECT_EQ(run.result, 3);
    EXPECT_EQ(run.report, expected_report(at(field_count_text, 2) + total(1) + at(field_count_text, 3) +
                                          total(2) + no_sequence_text + total(3)));
}

// The difference is the last counter minus the first, taken in 32 bits. From 0 to 99 it passes,
// from 100 on it is too big, and below 0 it is wrong: 10 to 109 gives 99 and passes, 10 to 110
// gives 100 and does not. With a single data line the last counter still counts as 0, so a lone 5
// gives -5.
TEST(CheckFile, CounterDifferenceEdges) {
    struct Case {
        std::vector<std::int64_t> counters;  // one data line each
        std::string closing;                 // counter text, or none
    };
    // Two rows depend on the 32-bit width. From -2147483648 to 2147483647 the true difference is
    // 4294967295, which wraps to -1 and is reported as wrong, not as too big. The counter
    // 4294967297 is 2^32 + 1 and is read as 1, so the difference to 1 is 0.
    const Case cases[] = {
        {{}, ""},  // no data line: 0 - (-2)
        {{0}, ""},
        {{5}, wrong_text},  // one data line: 0 - 5
        {{10, 109}, ""},
        {{10, 110}, too_big_text},
        {{10, 9}, wrong_text},
        {{10, 500, 10}, ""},  // only the last counter counts
        {{0, 2147483647}, too_big_text},
        {{-2147483647 - 1, 2147483647}, wrong_text},  // 32-bit difference
        {{4294967297, 1}, ""},                        // low 32 bits of the counter
        {{10, 10, 10}, ""},                           // the same text line after line
        {{10, 10, 110}, too_big_text},
        {{10, 110, 110}, too_big_text},
    };
    ScratchDirectory scratch;
    for (const Case& c : cases) {
        MeasurementFile file;
        for (const std::int64_t counter : c.counters) file.line(file.data(1).errors(counter));
        const CheckRun run = run_check(scratch, file.text());
        // The missing sequence is the one error of every row. A counter finding adds a second one
        // and stands before it in the report.
        const int errors = c.closing.empty() ? 1 : 2;
        EXPECT_EQ(run.result, errors) << ::testing::PrintToString(c.counters);
        EXPECT_EQ(run.report, expected_report(c.closing + no_sequence_text + total(errors)))
            << ::testing::PrintToString(c.counters);
    }
}

// With stamps far apart, the time of day may advance by at most 2 seconds: 10:00:00 to 10:00:02
// passes, 10:00:03 is a gap. A stamp step of 3 excuses even four hours, a step of 4 no longer
// excuses 3 seconds, and a backward stamp excuses nothing. Across midnight only 23:59:59 to
// 00:00:00 passes here; the 2 seconds from 23:59:58 are a gap. Lines before the first recorded
// letter are not held to the rule.
TEST(CheckFile, ContinuityRule) {
    struct Case {
        std::int64_t first_type;
        std::string time1;
        std::int64_t stamp1;
        std::string time2;
        std::int64_t stamp2;
        bool gap;
    };
    const Case cases[] = {
        {2, "10:00:00", 0, "10:00:02", 1000, false},
        {2, "10:00:00", 0, "10:00:03", 1000, true},
        {2, "23:59:59", 0, "00:00:00", 1000, false},  // midnight
        {2, "23:59:58", 0, "00:00:00", 1000, true},
        {2, "10:00:00", 0, "14:00:00", 3, false},
        {2, "10:00:00", 0, "10:00:03", 4, true},
        {2, "10:00:00", 5, "10:00:03", 4, true},      // stamp backwards
        {2, "10:00:03", 0, "10:00:02", 1000, true},   // time of day backwards
        {1, "10:00:00", 0, "11:00:00", 1000, false},  // before the first letter
    };
    ScratchDirectory scratch;
    // The first line once, then twice: the second time the previous time
    // stamp is that of a later line (kept as its text), not of the first.
    for (const int repeats : {1, 2}) {
        for (const Case& c : cases) {
            MeasurementFile file;
            for (int i = 0; i < repeats; ++i) file.line(file.data(c.first_type).time(c.time1).stamp(c.stamp1));
            file.line(file.data(c.first_type).time(c.time2).stamp(c.stamp2));
            const CheckRun run = run_check(scratch, file.text());
            const std::string where = c.time1 + " -> " + c.time2 + " after " + std::to_string(repeats);
            EXPECT_EQ(run.result, c.gap ? 2 : 1) << where;
            EXPECT_EQ(run.report, expected_report((c.gap ? at(missing_text, 2 + repeats) : "") + no_sequence_text +
                                                  total(c.gap ? 2 : 1)))
                << where;
        }
    }
}

// The same rule on lines that repeat one command, whose time of day is
// compared with the line before as text where it can be: the same second,
// the next one (across each carry of its digits), and every other step.
TEST(CheckFile, ContinuityRuleOnLinesThatRepeatTheCommand) {
    struct Case {
        std::vector<std::string> times;  // one line each, time stamps 1000 apart
        std::vector<std::size_t> gaps;   // the lines (from 0) after a gap
    };
    const Case cases[] = {
        {{"10:00:00", "10:00:00", "10:00:01", "10:00:02", "10:00:05"}, {4}},
        {{"10:00:08", "10:00:09", "10:00:10", "10:00:11", "10:00:14"}, {4}},
        {{"10:00:09", "10:00:19"}, {1}},
        {{"10:00:19", "10:00:10"}, {1}},  // backwards
        {{"10:00:58", "10:00:59", "10:01:00", "10:01:01"}, {}},
        {{"10:00:59", "10:00:60", "10:01:01"}, {}},  // 60 seconds read as the next minute
        {{"10:00:59", "10:01:03"}, {1}},
        {{"10:59:59", "11:00:00", "11:00:03"}, {2}},
        {{"23:59:58", "23:59:59", "00:00:00", "00:00:01"}, {}},  // midnight
        {{"23:59:59", "00:00:02"}, {1}},
        {{"10:00:00", "10:00:01", "10:00:00"}, {2}},  // back to the text before
        {{"10:00:00", "10:00:01", "10:00:01", "10:00:02", "10:00:01"}, {4}},
        {{"9:00:00", "9:00:00", "9:00:01", "9:00:04"}, {3}},  // shorter than hh:mm:ss
        {{"10:00:05.5", "10:00:06.5", "10:00:06.9", "10:00:09.5"}, {3}},  // longer
        {{"10:00:0x", "10:00:0x", "10:00:1x", "10:00:4x"}, {3}},  // read as 10:00:00, 10:00:01, 10:00:04
    };
    ScratchDirectory scratch;
    for (const Case& c : cases) {
        MeasurementFile file;
        std::string expected;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            // Number and type stay the same, so each line repeats the command of the one before.
            // Stamps 1000 apart keep the exception for close stamps out of play, which leaves the
            // time of day alone to decide.
            file.line(Line().number(1).type(2).time(c.times[i]).stamp(1000 * static_cast<std::int64_t>(i)));
        }
        for (const std::size_t gap : c.gaps) expected += at(missing_text, 2 + static_cast<std::int64_t>(gap));
        // One more than the gaps, because a few lines of type 2 never make up the standard
        // sequence.
        const auto errors = static_cast<int>(c.gaps.size()) + 1;
        const CheckRun run = run_check(scratch, file.text());
        EXPECT_EQ(run.result, errors) << ::testing::PrintToString(c.times);
        EXPECT_EQ(run.report, expected_report(expected + no_sequence_text + total(errors)))
            << ::testing::PrintToString(c.times);
    }
}

// Letters are seen through the sequence position: the standard sequence is
// found at `position` only if the types under test give exactly their
// letters between the generated ones.
TEST(CheckFile, LetterRule) {
    struct Case {
        std::string before;
        std::vector<std::int64_t> types;
        std::string after;
        int position;
    };
    // Letters come from pairs of types: in the first row 1 then 2 gives C, 4 then 5 gives R, and 4
    // then 3 gives D. Repeated types and other pairs add nothing. A second 4, 5 directly after the
    // first gives no second R, as the second row shows, but with a 1 in between it does, as the
    // third row shows. A first line has no type before it, so 2, 3 or 5 records a letter at once;
    // after 3 or 5 the full sequence therefore starts at position 2.
    const Case cases[] = {
        {"", {1, 2, 2, 1, 4, 5, 4, 3, 4, 3}, standard.substr(4), 1},        // C R D D
        {"", {2, 4, 5, 4, 5}, standard.substr(2), 1},                       // C R
        {standard.substr(0, 13), {4, 5, 1, 4, 5}, standard.substr(15), 1},  // R R
        {"", {2, 3, 5, 3, 1, 5}, standard.substr(1), 1},                    // C only
        {"", {2}, standard.substr(1), 1},  // a first line records by its type
        {"", {3}, standard, 2},
        {"", {5}, standard, 2},
    };
    ScratchDirectory scratch;
    for (const Case& c : cases) {
        MeasurementFile file;
        // A letter too many or too few among the types under test would break the 26-letter run,
        // so position and result together check the exact letters without reading the letter
        // string itself.
        file.letters(c.before).types(c.types).letters(c.after);
        const CheckRun run = run_check(scratch, file.text());
        const std::string what = ::testing::PrintToString(c.types);
        EXPECT_EQ(run.position, c.position) << what;
        EXPECT_EQ(run.result, 0) << what;
    }
}

// The sequence starts with C, so it cannot match inside the leading D letters, and its position
// must be their number plus 1. With 6 of them it ends exactly at letter 32; with 31 and 32 it
// starts at letters 32 and 33. The trailing letters check that a match need not end the string.
TEST(CheckFile, SequenceFoundAcrossGrowthOfTheLetterString) {
    ScratchDirectory scratch;
    for (const std::size_t filler :
         {std::size_t{6}, std::size_t{20}, std::size_t{31}, std::size_t{32}, std::size_t{100}}) {
        MeasurementFile file;
        file.letters(std::string(filler, 'D')).letters(standard).letters("CDRC");
        const CheckRun run = run_check(scratch, file.text());
        EXPECT_EQ(run.position, static_cast<int>(filler) + 1) << filler;
        EXPECT_EQ(run.result, 0) << filler;
    }
}

// Lines with the same command number must agree in type and parameters, and the later line is the
// one reported. A new number starts a new command, so in the last row everything may differ.
TEST(CheckFile, CommandConsistencyRule) {
    struct Case {
        Line second;
        bool finding;
    };
    // Each row copies this line and changes little, so a finding can be traced to one field. The
    // stamps 1 and 2 lie close together, which keeps the continuity rule silent.
    const Line first = Line().number(7).type(1).parameters("0", "1", "250", "0").stamp(1);
    const Case cases[] = {
        {Line(first).stamp(2), false},
        {Line(first).stamp(2).parameters("0", "1", "251", "0"), true},
        {Line(first).stamp(2).parameters("0", "1", "250", "00"), true},  // compared as text
        {Line(first).stamp(2).type(4), true},
        {Line(first).stamp(2).number(8).type(4).parameters("9", "9", "9", "9"), false},
    };
    ScratchDirectory scratch;
    for (const Case& c : cases) {
        MeasurementFile file;
        file.line(first).line(c.second);
        const CheckRun run = run_check(scratch, file.text());
        EXPECT_EQ(run.report, expected_report((c.finding ? at(invalid_text, 3) : "") + no_sequence_text +
                                              total(c.finding ? 2 : 1)))
            << c.second.content();
    }
}

TEST(CheckFile, UnknownCommandTypes) {
    ScratchDirectory scratch;
    // A type-0 line is left out: the type-3 line after it still follows the
    // type-4 line (a D), and is compared with that line's command.
    MeasurementFile zero;
    // Stops after nine of the first ten D letters. The type-4 line and the type-3 line below
    // supply the tenth, and index 12 continues with the second C, so position 1 proves that the
    // type-0 line between them did not break the pair.
    zero.letters(standard.substr(0, 11));
    zero.line(zero.data(4).number(500));
    const std::int64_t zero_line = zero.next_line_number();
    // This line would cause further findings if the check remembered it: its time and stamp jump
    // far ahead, and its number 600 is used again below with another type. The report may name
    // only the unknown type.
    zero.line(zero.data(0).number(600).time("13:00:00").stamp(900000));
    zero.line(zero.data(3).number(600));
    zero.letters(standard.substr(12));
    CheckRun run = run_check(scratch, zero.text());
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.position, 1);
    EXPECT_EQ(run.report, expected_report(at(unknown_text, zero_line) + total(1)));

    // Type 7 is no finding and no letter, but it is the previous type.
    MeasurementFile seven;
    // Here the part after the types starts at index 11, with the tenth D still to come. If 4, 7, 3
    // gave a D as 4, 3 does, there would be eleven in a row and the sequence would not be found.
    seven.letters(standard.substr(0, 11)).types({4, 7, 3}).letters(standard.substr(11));
    run = run_check(scratch, seven.text());
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.position, 1);

    // A field without a number is type 0 too, also on the first data line.
    MeasurementFile text_type;
    // Field 16 holds the command type. With text in it the line is reported as an unknown type,
    // not as a wrong field count, because the number of fields is unchanged.
    text_type.line(text_type.data(1).set(16, "x")).types({1});
    run = run_check(scratch, text_type.text());
    EXPECT_EQ(run.report, expected_report(at(unknown_text, 2) + no_sequence_text + total(2)));
}

TEST(CheckFile, LinesCrossingReadsGiveTheSameReport) {
    MeasurementFile file = clean_file();
    // A line without any comma gives no finding, unlike "1,2,3" in the tests above: the expected
    // report lists only the two gaps.
    file.raw("note line\r\n");
    const std::int64_t gap = file.next_line_number();
    // A step forward and the step back after it are both gaps.
    file.line(file.data(2).time("15:00:00").stamp(90000)).types({1, 2});
    const std::string content = file.text();
    const std::string expected =
        expected_report(at(missing_text, gap) + at(missing_text, gap + 1) + total(2));
    ScratchDirectory scratch;
    for (const std::size_t read_size :
         {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1000}, default_read_size}) {
        // Reads of 1 and 3 bytes split fields, numbers and the CR LF pair itself, while the
        // default size serves as the reference. Findings and line numbers must not depend on where
        // a read ends.
        Context context = quiet_context();
        context.read_size = read_size;
        const CheckRun run = run_check(scratch, content, context);
        EXPECT_EQ(run.result, 2) << read_size;
        EXPECT_EQ(run.position, 1) << read_size;
        EXPECT_EQ(run.report, expected) << read_size;
    }
}

TEST(CheckFile, TextAfterTheLastLineEndIsNotChecked) {
    ScratchDirectory scratch;
    // The added text has three fields and no line end. With a CR LF it would be a field count
    // finding, so the clean report shows that only finished lines are checked.
    const CheckRun run = run_check(scratch, clean_file().text() + "1,2,3");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.report, expected_report("No errors found.\n"));
}

TEST(CheckFile, ReplacesAnEarlierReport) {
    ScratchDirectory scratch;
    MeasurementFile faulty;
    faulty.raw("1,2\r\n").raw("3,4\r\n").raw("5,6\r\n");
    // Three field count findings and the missing sequence make 4. This leaves a report longer than
    // the one of the next run, which uses the same file name, so any remains of it would show up
    // in the comparison.
    EXPECT_EQ(run_check(scratch, faulty.text()).result, 4);
    const CheckRun run = run_check(scratch, clean_file().text());
    EXPECT_EQ(run.report, expected_report("No errors found.\n"));
}

TEST(CheckFile, ReportOfAFileWithoutDirectoryLiesInTheCurrentDirectory) {
    ScratchDirectory scratch;
    int position = 0;
    int result = -1;
    {
        // The block limits the life of `here` to the check itself. The report is read afterwards
        // through the full scratch path, which shows that it went to the directory that was
        // current during the check.
        const testing::CurrentDirectory here(scratch.path());
        testing::write_file("cell.csv", clean_file().text());
        result = check_file(nullptr, "cell.csv", 'f', &position, quiet_context());
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(testing::read_file(scratch.path() / "Log_files" / "cell_errors.log"),
              expected_report("No errors found.\n"));
}

// Failures that stop the check early.

std::string report_not_created(const std::string& path) {
    return expected_log("Error: Log file to the file '" + path +
                        "' could not be created. The file cannot be processed.\n");
}

TEST(CheckFile, WithoutReportTheCheckFails) {
    ScratchDirectory scratch;
    const std::string content = clean_file().text();
    // The context keeps only a pointer to this object, so it must live until the last check that
    // uses the context. The other faulty file systems in these tests are bound by the same rule.
    const testing::FaultyFileSystem failing_create{testing::Faults{.create_fails = true}};
    Context cannot_create = quiet_context();
    cannot_create.files = &failing_create;

    // An empty path names no file to derive a report from. The last argument is the path whose
    // existence is tested; naming the directory itself shows that not even Log_files was made.
    CheckRun run = testing::run_check_path(scratch, "", quiet_context(), scratch.path() / "Log_files");
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.position, 0);
    EXPECT_EQ(run.log, report_not_created(""));
    EXPECT_FALSE(run.report_exists);

    // The only '.' lies in a directory name: the file has no stem.
    std::filesystem::create_directory(scratch.path() / "run.2");
    const std::string no_stem = scratch / "run.2/log";
    testing::write_file(no_stem, content);
    run = testing::run_check_path(scratch, no_stem, quiet_context(), scratch.path() / "run.2" / "Log_files");
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.log, report_not_created(no_stem));
    EXPECT_FALSE(run.report_exists);

    // The file and its name are good here, and only creating the report fails. The check must stop
    // without a report rather than go on and lose its findings.
    run = run_check(scratch, content, cannot_create);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.position, 0);
    EXPECT_EQ(run.log, report_not_created(scratch / "cell.csv"));
    EXPECT_FALSE(run.report_exists);

    // A report name longer than the file system takes.
    const std::string long_name = scratch / (std::string(300, 'n') + ".csv");
    run = testing::run_check_path(scratch, long_name, quiet_context(), scratch.path() / "Log_files" / "x");
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.log, report_not_created(long_name));

    // Starts at 99 so that the 0 must come from the call: the position is written even when the
    // path is null.
    int position = 99;
    EXPECT_EQ(check_file(nullptr, nullptr, 'f', &position, quiet_context()), -1);
    EXPECT_EQ(position, 0);
}

TEST(CheckFile, ReportDirectoryThatCannotBeMadeIsFailureA) {
    ScratchDirectory scratch;
    // A regular file with the name of the report directory makes creating that directory fail on
    // the real file system, without a faulty one.
    testing::write_file(scratch.path() / "Log_files", "a file in the way");
    const CheckRun run = run_check(scratch, clean_file().text());
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.position, 0);
    EXPECT_EQ(run.log, report_not_created(scratch / "cell.csv"));
}

TEST(CheckFile, UnopenableFileIsFailureBAndEmptiesTheEarlierReport) {
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.path() / "Log_files");
    // Much longer than the new report, so text left over from it would be seen. The report is
    // therefore emptied and written before the missing file ends the check.
    testing::write_file(scratch.path() / "Log_files" / "missing_errors.log", std::string(5000, 'x'));
    const std::string path = scratch / "missing.csv";
    const CheckRun run = testing::run_check_path(scratch, path, quiet_context(),
                                                 testing::report_path(scratch.path(), "missing.csv"));
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.position, 0);
    EXPECT_EQ(run.report,
              expected_report("Error: Could not open file '" + path + "'.\n" + total(1), "missing.csv"));
    EXPECT_EQ(run.log, expected_log("Error: Could not open file '" + path + "'.\n"));
}

TEST(CheckFile, FileWithoutContentIsFailureC) {
    ScratchDirectory scratch;
    // The second way to have no content: the file is full, but its size cannot be found out.
    // Report, log and result must be the same as for an empty file.
    const testing::FaultyFileSystem unmeasurable{testing::Faults{.unmeasurable = true}};
    Context cannot_measure = quiet_context();
    cannot_measure.files = &unmeasurable;
    for (const auto& [content, context] :
         {std::pair<std::string, Context>{"", quiet_context()},
          std::pair<std::string, Context>{clean_file().text(), cannot_measure}}) {
        const CheckRun run = run_check(scratch, content, context);
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.position, 0);
        // The catalog text ends in its own CR LF: CR CR LF, then CR LF.
        EXPECT_EQ(run.report, expected_report("Error:     No content was loaded.\r\n\n" + total(1)));
        EXPECT_EQ(run.log, expected_log("Error: File '" + (scratch / "cell.csv") + "' has no content.\n"));
    }
}

TEST(CheckFile, FileThatCannotBeReadThroughIsFailureD) {
    ScratchDirectory scratch;
    const std::string algorithm_failed = "Error: File cannot be controlled. Check algorithm failed.\n";
    const std::string message = "Error: Could not create check algorithm. The file '" +
                                (scratch / "cell.csv") + "' cannot be processed.\n";

    // A line longer than the longest line, after a finding: the total is 1.
    MeasurementFile file;
    file.raw("1,2\r\n").raw("3,4\r\n").raw(std::string(200, '7') + "\r\n").types({1});
    Context short_lines = quiet_context();
    short_lines.max_line = 64;
    CheckRun run = run_check(scratch, file.text(), short_lines);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.position, 0);
    // The count starts again for this failure: two findings have brought the running total to 2,
    // yet the closing line says 1.
    EXPECT_EQ(run.report, expected_report(at(field_count_text, 2) + total(1) + at(field_count_text, 3) +
                                          total(2) + algorithm_failed + total(1)));
    EXPECT_EQ(run.log, expected_log(message));

    // Not even the first read succeeds, so the report holds the failure alone. The file is the
    // clean one, which rules out its content as the cause.
    const testing::FaultyFileSystem unreadable{testing::Faults{.good_reads = 0}};
    Context read_error = quiet_context();
    read_error.files = &unreadable;
    run = run_check(scratch, clean_file().text(), read_error);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.report, expected_report(algorithm_failed + total(1)));
    EXPECT_EQ(run.log, expected_log(message));
}

TEST(CheckFile, ErrorCounterOfMinusOneIsFailureF) {
    ScratchDirectory scratch;
    const std::string failed = "Error: Reading lines was not succesfull.\n";

    MeasurementFile later;
    later.raw("1,2\r\n").types({2}).line(later.data(2).errors(-1)).types({2});
    CheckRun run = run_check(scratch, later.text());
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.position, 0);
    // Unlike a failed read, this failure adds to the findings so far: one field count finding,
    // then the failure, makes 2. The check ends at the counter, so there is no text about a
    // missing sequence.
    EXPECT_EQ(run.report, expected_report(at(field_count_text, 2) + total(1) + failed + total(2)));
    EXPECT_EQ(run.log, expected_log(failed));

    MeasurementFile first;
    // Type 0 would be reported as unknown, but the expected report names only the failure: the
    // counter of -1 is noticed before the type is judged.
    first.line(first.data(0).errors(-1));
    run = run_check(scratch, first.text());
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.report, expected_report(failed + total(1)));
    EXPECT_EQ(run.log, expected_log(failed));
}

// The result value names what ended the check; findings and the position
// stay with a completed check.
TEST(CheckFile, TheResultNamesTheFailure) {
    ScratchDirectory scratch;
    MeasurementFile counter;
    counter.types({2}).line(counter.data(2).errors(-1));
    // The whole standard sequence comes before the line that is too long, yet the position
    // expected below is 0, because the check was not completed.
    const std::string too_long = clean_file().text() + std::string(300, 'x') + "\r\n";
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        bool write;  // false: no file is made
        std::size_t max_line;
        CheckFailure failure;
    };
    const Case cases[] = {
        {"no stem", "cell", clean_file().text(), true, max_line_length, CheckFailure::report_not_created},
        {"missing file", "missing.csv", "", false, max_line_length, CheckFailure::cannot_open},
        {"empty file", "empty.csv", "", true, max_line_length, CheckFailure::no_content},
        {"error counter of -1", "counter.csv", counter.text(), true, max_line_length,
         CheckFailure::error_counter},
        {"line beyond the longest line", "long.csv", too_long, true, 200, CheckFailure::no_memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / c.file;
        if (c.write) testing::write_file(path, c.content);
        Context context = quiet_context();
        context.max_line = c.max_line;
        // Calls the layer below check_file, which returns the failure itself. The plain result
        // value is -1 for every one of these causes and could not tell them apart.
        const CheckResult result =
            run_check_file(nullptr, path.c_str(), output_layout(path.c_str()), context);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.status(), -1);
        EXPECT_EQ(result.sequence_position, 0);
    }

    const std::string clean = scratch / "clean.csv";
    testing::write_file(clean, clean_file().text());
    const CheckResult done =
        run_check_file(nullptr, clean.c_str(), output_layout(clean.c_str()), quiet_context());
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(done.findings, 0);
    EXPECT_EQ(done.sequence_position, 1);
}

// The cause of a failure is the one that stopped the check, not a later
// symptom of it.
TEST(CheckFile, TheCauseIsTheRealOne) {
    ScratchDirectory scratch;
    // A folder that the caller may not write, simulated: the faulty file
    // system refuses the report directory with EACCES.
    const testing::FaultyFileSystem locked{testing::Faults{.refused_directory = "Log_files"}};
    std::filesystem::create_directory(scratch.path() / "folder");
    struct Case {
        const char* name;
        std::string path;
        const FileSystem* files;
        CheckFailure failure;
        int error;
    };
    // The directory has no extension, just like "cell" in the test above, which fails for lack of
    // a report name. Here the cause must be that the path is a directory, so that has to be
    // recognised before the name is judged.
    std::vector<Case> cases = {
        {"the report folder cannot be made", scratch / "cell.csv", &locked, CheckFailure::report_not_created,
         EACCES},
        {"a directory without extension", scratch / "folder", nullptr, CheckFailure::cannot_open, EISDIR},
    };
#if !defined(_WIN32)
    // On POSIX systems, opening a FIFO for reading waits for a writer. There is none here, so the
    // check has to refuse it by its file type or the test would hang. ASSERT stops the test if the
    // FIFO was not made, since the case would then mean nothing.
    ASSERT_EQ(mkfifo((scratch / "fifo.csv").c_str(), 0600), 0);
    cases.push_back({"a FIFO", scratch / "fifo.csv", nullptr, CheckFailure::cannot_open, not_a_regular_file});
#endif
    // With a good file in place, the refused report directory is the only thing that can stop the
    // first case.
    testing::write_file(scratch / "cell.csv", clean_file().text());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context context = quiet_context();
        context.files = c.files;
        const CheckResult result = run_check_file(nullptr, c.path.c_str(), output_layout(c.path.c_str()), context);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.cause.system_error, c.error) << result.cause.text();
    }
    EXPECT_EQ(FailureCause{not_a_regular_file}.text(), "not a regular file (a FIFO, a socket or a device)");
}

}  // namespace
}  // namespace cellpost
