/*
 * Runs run_repair_file on small and large measurement files in a scratch directory, then compares
 * the file's bytes, the directory listing, the log and the result. The rule under test gives every
 * data line of a run with one command number the type and parameters of the run's first line. The
 * repaired bytes go to a temp copy, which replaces the original through renames by way of a `_old`
 * name. FaultyFileSystem makes chosen steps of that path fail; the fixture's context keeps only a
 * pointer to it, so it has to live until the repair returns.
 */
#include "repair/repair_file.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/faulty_files.hpp"
#include "common/test_support.hpp"
#include "support/file_system.hpp"
#include "support/pending_files.hpp"
#include "support/string_file.hpp"
#include "support/text_writer.hpp"

namespace cellpost {
namespace {

using testing::crlf;
using testing::Line;
using testing::read_file;
using testing::write_file;

using testing::CurrentDirectory;
using testing::Faults;
using testing::FaultyFileSystem;

const std::string stamp(testing::log_stamp);

// A data line with a distinct stamp and field 25, command `number` of
// `type` and third parameter `p3`.
Line data(std::int64_t id, std::int64_t number, std::string type, std::string p3 = "250") {
    // The type goes in as text through set(16, ...), so that cases can also give "03", " 4" or
    // "x". Fields 21 and 25 carry the id: a line rebuilt with the trailing fields of another line
    // would differ from the expected bytes, for example t1 where t2 belongs.
    return Line()
        .stamp(id)
        .number(number)
        .set(16, std::move(type))
        .parameters("0", "1", std::move(p3), "0")
        .set(21, "t" + std::to_string(id))
        .set(25, "e" + std::to_string(id));
}

// Gives each test an empty directory, a context and one way to run a repair. A test may repair
// several times; `log_text` and `last` then describe the latest repair alone, and a test that
// needs an earlier outcome has to check it before it repairs again.
class RepairFile : public ::testing::Test {
protected:
    // Repairs `path` (the measurement file by default) with the log captured.
    int repair(const std::string& path, const Context& with) {
        // Cleared on every run because expect_log compares the whole text; a message left from an
        // earlier repair would make the next comparison fail.
        log_text.clear();
        TextWriter log(std::make_unique<StringFile>(log_text), 64);
        last = run_repair_file(&log, path.c_str(), output_layout(path.c_str(), with), with);
        // The writer buffers, so `log_text` can be compared only after this flush.
        log.flush();
        return last.status();
    }
    int repair(const Context& with) { return repair(file, with); }
    int repair() { return repair(file, context); }

    // Lists every name in the directory, not just the expected ones, so a temp or old file left
    // behind fails the comparison.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        // The order of a directory iteration is unspecified; sorting lets tests compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The log holds exactly this message behind the file timestamp.
    void expect_log(const std::string& message) const { EXPECT_EQ(log_text, crlf(stamp + message + "\n")); }

    // Stays declared before `file`, whose initializer uses it: members are initialized in the
    // order of their declaration.
    testing::ScratchDirectory dir;
    std::string file = dir / "cell.csv";
    Context context = testing::quiet_context();
    std::string log_text;
    // The result value of the last repair().
    RepairResult last;
};

TEST_F(RepairFile, WorkedExampleRebuildsTheChangedLineOnly) {
    const std::string header =
        "Time,Stamp,a,b,c,d,I,U,T,x,y,z,Q,w,Number,Type,P1,P2,P3,P4,u,v,s,Errors,r\r\n";
    const Line line22 =
        Line().stamp(22).number(7).type(4).parameters("1", "0", "120", "0").set(21, "t22").set(25, "e22");
    const std::string input =
        header + Line().stamp(20).number(7).type(3).parameters("0", "1", "250", "0").text() +
        Line().stamp(21).number(7).type(3).parameters("0", "1", "250", "0").text() + line22.text() +
        Line().stamp(23).number(8).type(4).parameters("1", "0", "120", "0").text();
    write_file(file, input);

    ASSERT_EQ(repair(), 0);

    // Written out in full instead of built with Line, so that the expected bytes do not depend on
    // the helper that made the input. Fields 16 to 20 come from the run's first line; the stamp,
    // the measured values, t22 and e22 are the line's own.
    const std::string rebuilt =
        "12:00:00,22,0,0,0,0,1.5,3.7,25.0,0,0,0,100,0,7,3,0,1,250,0,t22,0,0,0,e22\r\n";
    // Starting from the input and replacing one line makes the comparison cover the header and all
    // other lines byte for byte.
    std::string expected = input;
    expected.replace(expected.find(line22.text()), line22.text().size(), rebuilt);
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
    EXPECT_EQ(log_text, "");
}

// One input and the exact bytes the file must hold after a repair that succeeds with an empty log.
// The expected bytes must themselves need no mending, since the test repairs them a second time.
struct RuleCase {
    const char* name;
    std::string input;
    std::string expected;
};

std::vector<RuleCase> rule_cases() {
    const std::string header = "Time,Stamp,Number,Type\r\n";
    // The first case tells the rule from a comparison with the previous line as read: for types 3,
    // 4, 4, 3 that would leave the third line at 4 and turn the fourth into 4, while the rule
    // gives 3, 3, 3, 3. Numbers and types compare by value, so "07" is command 7 and "03" is type
    // 3 and both stay as written; parameters compare as text, so "+250" differs from "250" and is
    // replaced.
    return {
        {"every line of a run is compared with its first line (types 3, 4, 4, 3)",
         data(1, 7, "3").text() + data(2, 7, "4").text() + data(3, 7, "4").text() + data(4, 7, "3").text(),
         data(1, 7, "3").text() + data(2, 7, "3").text() + data(3, 7, "3").text() + data(4, 7, "3").text()},
        {"a parameter change alone is mended",
         data(1, 5, "2").text() + data(2, 5, "2", "120").text() + data(3, 5, "2", "250").text(),
         data(1, 5, "2").text() + data(2, 5, "2").text() + data(3, 5, "2").text()},
        {"a new command number starts anew, also when a number comes back",
         data(1, 7, "3").text() + data(2, 8, "3").text() + data(3, 7, "4", "120").text() +
             data(4, 7, "3").text(),
         data(1, 7, "3").text() + data(2, 8, "3").text() + data(3, 7, "4", "120").text() +
             data(4, 7, "4", "120").text()},
        {"other texts of the same command number and type are copied; parameters compare as text",
         data(1, 7, "3").text() + data(2, 7, "03").text() + data(3, 7, "3").set(15, "07").text() +
             data(4, 7, "3", "+250").text() + data(5, 7, "4").text(),
         data(1, 7, "3").text() + data(2, 7, "03").text() + data(3, 7, "3").set(15, "07").text() +
             data(4, 7, "3").text() + data(5, 7, "3").text()},
        {"the previous type is written in decimal",
         data(1, 7, "03").text() + data(2, 7, "4").text() + data(3, 7, " 4").text(),
         data(1, 7, "03").text() + data(2, 7, "3").text() + data(3, 7, "3").text()},
        {"lines that are no data lines are copied and do not end a run",
         header + "\r\n" + data(1, 7, "3").text() + "note, with, commas\r\n" + " 7,not data\r\n" +
             "-1,x\r\n" + std::string(30, ',') + "\r\n" + "\n" + data(2, 7, "4").text(),
         header + "\r\n" + data(1, 7, "3").text() + "note, with, commas\r\n" + " 7,not data\r\n" +
             "-1,x\r\n" + std::string(30, ',') + "\r\n" + "\n" + data(2, 7, "3").text()},
        {"each line keeps its own line end",
         data(1, 7, "3").text("\n") + data(2, 7, "4").text("\n") + data(3, 7, "4").text("\r\n") +
             data(4, 7, "4").text("\r\r\n") + "\n\r\n",
         data(1, 7, "3").text("\n") + data(2, 7, "3").text("\n") + data(3, 7, "3").text("\r\n") +
             data(4, 7, "3").text("\r\r\n") + "\n\r\n"},
        {"NUL bytes are kept",
         std::string("\0\r\n", 3) + data(1, 7, "3").text() +
             data(2, 7, "4").set(25, std::string("a\0b", 3)).text(),
         std::string("\0\r\n", 3) + data(1, 7, "3").text() +
             data(2, 7, "3").set(25, std::string("a\0b", 3)).text()},
        {"lines of over 512 bytes are read and rebuilt like short ones",
         data(1, 7, "3").set(21, std::string(600, 'a')).text() + data(2, 7, "4").set(25, std::string(700, 'z')).text(),
         data(1, 7, "3").set(21, std::string(600, 'a')).text() +
             data(2, 7, "3").set(25, std::string(700, 'z')).text()},
        {"text after the last line end is copied unchanged",
         data(1, 7, "3").text() + data(2, 7, "4").content(),
         data(1, 7, "3").text() + data(2, 7, "4").content()},
        {"a file that needs nothing stays byte-identical",
         header + data(1, 7, "3").text() + data(2, 8, "4", "120").text("\n") + "end",
         header + data(1, 7, "3").text() + data(2, 8, "4", "120").text("\n") + "end"},
    };
}

TEST_F(RepairFile, AppliesThePerLineRuleAndKeepsEveryOtherByte) {
    for (const RuleCase& c : rule_cases()) {
        // The result may not depend on where a read ends. With a read size of 1 or 7, lines,
        // numbers and "\r\n" pairs are split between reads, which the default size would hardly do
        // on inputs this short.
        for (const std::size_t read_size : {default_read_size, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", read size " + std::to_string(read_size));
            Context small = context;
            small.read_size = read_size;
            write_file(file, c.input);
            ASSERT_EQ(repair(small), 0) << log_text;
            EXPECT_EQ(read_file(file), c.expected);
            EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
            EXPECT_EQ(log_text, "");
            // A repaired file needs nothing more.
            ASSERT_EQ(repair(small), 0);
            EXPECT_EQ(read_file(file), c.expected);
        }
    }
}

// What a repair tells about the lines it mends, and what it leaves alone.
struct Mended {
    std::vector<std::int64_t> lines;
    std::vector<std::string> changes;

    // The callback gets its Mended through the untyped `user` pointer, so RepairOptions::user must
    // point to a Mended whenever on_mended is this function. The parameters are copied into a new
    // string, which leaves nothing pointing into the repair's own data after the call. Their text
    // ends with a comma, hence "4 0,1,250,0, -> 3 0,1,250,0,".
    static void add(void* user, const MendedLine& line) {
        auto& self = *static_cast<Mended*>(user);
        self.lines.push_back(line.line);
        self.changes.push_back(std::to_string(line.type_was) + " " + std::string(line.parameters_was) + " -> " +
                               std::to_string(line.type_now) + " " + std::string(line.parameters_now));
    }
};

TEST_F(RepairFile, CountsTheMendedLinesAndADryRunChangesNothing) {
    const std::string input = "Time,Stamp\r\n" + data(1, 7, "3").text() + data(2, 7, "4").text() +
                              data(3, 7, "3", "120").text() + data(4, 8, "4").text();
    const std::string repaired =
        "Time,Stamp\r\n" + data(1, 7, "3").text() + data(2, 7, "3").text() + data(3, 7, "3").text() +
        data(4, 8, "4").text();
    // Both modes must report the same count, lines and changes; they differ in the file's bytes
    // and in whether a temp file was created. The input is written anew for each mode, so the
    // second does not depend on the first.
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "repair");
        write_file(file, input);
        FaultyFileSystem fs{Faults{}};
        context.files = &fs;
        Mended mended;
        RepairOptions options;
        options.dry_run = dry_run;
        options.on_mended = &Mended::add;
        options.user = &mended;
        const RepairResult result = run_repair_file(nullptr, file.c_str(), output_layout(file.c_str()), context, options);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.mended_lines, 2);
        EXPECT_EQ(mended.lines, (std::vector<std::int64_t>{3, 4}));
        EXPECT_EQ(mended.changes, (std::vector<std::string>{"4 0,1,250,0, -> 3 0,1,250,0,",
                                                            "3 0,1,120,0, -> 3 0,1,250,0,"}));
        EXPECT_EQ(read_file(file), dry_run ? input : repaired);
        // A dry run must not even create the temp file. Looking at the directory afterwards could
        // not show this, because a real repair also leaves cell.csv alone there.
        EXPECT_EQ(fs.created.empty(), dry_run);
        EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
    }
}

// A file with nothing to mend is not rewritten: same file, same time, and
// its copy is never written, synced or swapped in.
TEST_F(RepairFile, AFileWithNothingToMendIsLeftAsItWas) {
    const std::string input = "Time,Stamp\r\n" + data(1, 7, "3").text() + data(2, 8, "4").text() + "tail";
    write_file(file, input);
    // Two days back, so that a rewrite would show in the time stamp even where the file system
    // stores times coarsely.
    const auto long_ago = std::filesystem::last_write_time(file) - std::chrono::hours(48);
    std::filesystem::last_write_time(file, long_ago);
    // With no room to write and a failing sync, any attempt to write or sync the copy would fail
    // the repair. A result that is ok therefore shows that neither was tried.
    FaultyFileSystem fs{Faults{.write_room = 0, .sync_fails = true}};
    context.files = &fs;
    const RepairResult result = run_repair_file(nullptr, file.c_str(), output_layout(file.c_str()), context);
    ASSERT_TRUE(result.ok()) << static_cast<int>(result.failure);
    EXPECT_EQ(result.mended_lines, 0);
    EXPECT_EQ(fs.renames, 0);
    EXPECT_EQ(std::filesystem::last_write_time(file), long_ago);
    EXPECT_EQ(read_file(file), input);
    EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
}

// Until its first mended line the repair writes nothing; then the bytes
// before it are copied from the file, however far the reader has read on.
TEST_F(RepairFile, ALateFirstMendCopiesEverythingBeforeIt) {
    std::string clean;
    for (int i = 0; i < 30000; ++i) clean += data(i, i, "3").text();
    const std::string input = clean + data(30000, 29999, "4").text() + data(30001, 30001, "5").text() + "end";
    const std::string expected = clean + data(30000, 29999, "3").text() + data(30001, 30001, "5").text() + "end";
    ASSERT_GT(clean.size(), std::size_t{2} << 20);  // more than the copy buffer and the read area
    for (const std::size_t read_size : {default_read_size, std::size_t{1} << 16, std::size_t{4093}}) {
        SCOPED_TRACE("read size " + std::to_string(read_size));
        write_file(file, input);
        Context small = context;
        small.read_size = read_size;
        const RepairResult result = run_repair_file(nullptr, file.c_str(), output_layout(file.c_str()), small);
        ASSERT_TRUE(result.ok()) << static_cast<int>(result.failure);
        EXPECT_EQ(result.mended_lines, 1);
        // A plain comparison instead of EXPECT_EQ, which would print both texts of more than two
        // megabytes on a failure.
        EXPECT_TRUE(read_file(file) == expected);
    }
}

// With threads the copy runs beside the scan; the mended file, the log,
// the result and the lines reported are those of one thread, for files
// larger than the read area and the copy's steps, with mended lines spread
// through them (more than wait at a time), none, or a failure after some.
// When the copy cannot be written, the scan may have run ahead of it: the
// failure, the log and the file are the same, the lines counted by then
// need not be.
TEST_F(RepairFile, EveryThreadCountGivesTheBytesAndMessagesOfOneThread) {
    // Each case is run with one thread first, and that outcome is the reference for 2, 3 and 8
    // threads. No expected text is given here; the other tests pin what one thread does.
    struct Case {
        const char* name;
        std::string input;
        Faults faults;
    };
    std::string spread = "Time,Stamp\r\n";
    std::string late = spread;
    std::string clean = spread;
    for (int i = 0; i < 80000; ++i) {
        // Runs are 40 lines long. The test for i % 40 keeps type 4 off the first line of a run,
        // where it would set the type for the other 39. The parameter has no such guard: at i =
        // 2280, which starts run 57, i % 91 is 5, so that run begins with 120 and its other 39
        // lines, all with 250, are mended to 120. Mended lines thus come both scattered and in
        // dense blocks.
        const int number = i / 40;
        spread += data(i, number, i % 40 != 0 && i % 37 == 0 ? "4" : "3", i % 91 == 5 ? "120" : "250").text();
        late += data(i, number, i == 50000 ? "4" : "3").text();
        clean += data(i, number, "3").text();
    }
    // Copied before `spread` gets its last line without a line end; taken afterwards, the short
    // line added here would be glued to that one. The added line has three fields, so the repair
    // has to stop on it after many lines were already mended.
    std::string failing = spread;
    failing += "01.01.2027 00:00:00,1,2\r\n" + data(80001, 5000, "3").text();
    // The last run has number 79999 / 40 = 1999, so this line belongs to it and its type 5 differs
    // from the run's. It still has to stay as it is, because text after the last line end is
    // copied unchanged.
    spread += data(80001, 1999, "5").content();  // the last line, without its line end
    ASSERT_GT(clean.size(), std::size_t{6} << 20);
    const std::vector<Case> cases = {
        {"mended lines throughout", spread, Faults{}},
        {"one mended line late in the file", late, Faults{}},
        {"nothing to mend", clean, Faults{}},
        {"a line without 25 fields after mended ones", failing, Faults{}},
        {"the copy cannot be written through", spread, Faults{.write_room = 3 << 20}},
        {"the copy cannot be synced", spread, Faults{.sync_fails = true}},
    };
    for (const Case& c : cases) {
        struct Outcome {
            RepairResult result;
            std::string log;
            std::string bytes;
            Mended mended;
        };
        // Makes one complete run from the same starting point: the file is written anew, since an
        // earlier run may have repaired it, and the fault counters start fresh with a new file
        // system. The log writer and the callback both point into `out`, so `out` is declared
        // before them and the log is flushed before `out` is returned.
        const auto mend = [&](int threads) {
            write_file(file, c.input);
            FaultyFileSystem fs{c.faults};
            Context with = context;
            with.files = &fs;
            with.threads = threads;
            Outcome out;
            TextWriter log(std::make_unique<StringFile>(out.log), 64);
            RepairOptions options;
            options.on_mended = &Mended::add;
            options.user = &out.mended;
            out.result = run_repair_file(&log, file.c_str(), output_layout(file.c_str(), with), with, options);
            log.flush();
            out.bytes = read_file(file);
            EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
            return out;
        };
        const Outcome one = mend(1);
        // Checks the cases themselves: every input except `clean` must have mended lines, or
        // comparing the thread counts would prove little.
        EXPECT_EQ(one.mended.lines.empty(), c.input == clean) << c.name;
        for (const int threads : {2, 3, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const Outcome many = mend(threads);
            EXPECT_EQ(many.result.failure, one.result.failure);
            EXPECT_EQ(many.result.failed_line, one.result.failed_line);
            EXPECT_EQ(many.log, one.log);
            EXPECT_TRUE(many.bytes == one.bytes);
            // A failing sync is reported as `write` as well, so both faulty cases stop here, after
            // their failure, log and bytes were compared.
            if (one.result.failure == RepairFailure::write) continue;
            EXPECT_EQ(many.result.mended_lines, one.result.mended_lines);
            EXPECT_EQ(many.mended.lines, one.mended.lines);
            EXPECT_EQ(many.mended.changes, one.mended.changes);
        }
    }
}

// With temp.csv and temp_1.csv taken, the copy must be created as temp_2.csv. That name is gone at
// the end because the copy was renamed to cell.csv, so the test asks the file system which name
// was created last.
TEST_F(RepairFile, UsesTheFirstFreeTempNameAndLeavesExistingOnesAlone) {
    write_file(dir / "temp.csv", "mine\n");
    write_file(dir / "temp_1.csv", "mine too\n");
    write_file(file, data(1, 7, "3").text() + data(2, 7, "4").text());
    FaultyFileSystem fs{Faults{}};
    context.files = &fs;

    ASSERT_EQ(repair(), 0);
    EXPECT_EQ(read_file(file), data(1, 7, "3").text() + data(2, 7, "3").text());
    EXPECT_EQ(read_file(dir / "temp.csv"), "mine\n");
    EXPECT_EQ(read_file(dir / "temp_1.csv"), "mine too\n");
    EXPECT_EQ(fs.created.back(), dir / "temp_2.csv");
    EXPECT_EQ(entries(), (std::vector<std::string>{"cell.csv", "temp.csv", "temp_1.csv"}));
}

// Here the first temp name is that of the measurement file itself. Creating the copy under it
// would destroy the input while it is being read, so the name has to count as taken.
TEST_F(RepairFile, RepairsAMeasurementFileNamedTemp) {
    const std::string path = dir / "temp.csv";
    write_file(path, data(1, 7, "3").text() + data(2, 7, "4").text());
    ASSERT_EQ(repair(path, context), 0);
    EXPECT_EQ(read_file(path), data(1, 7, "3").text() + data(2, 7, "3").text());
    EXPECT_EQ(entries(), std::vector<std::string>{"temp.csv"});
}

// A path without a directory must give a temp name without one: "temp.csv", not a name with a
// leading separator. The copy then lies in the same directory as the original, where a rename can
// put it in place.
TEST_F(RepairFile, ABarePathWorksInTheCurrentDirectory) {
    write_file(file, data(1, 7, "3").text() + data(2, 7, "4").text());
    FaultyFileSystem fs{Faults{}};
    context.files = &fs;
    const CurrentDirectory here(dir.path());

    ASSERT_EQ(repair("cell.csv", context), 0);
    EXPECT_EQ(fs.created, std::vector<std::string>{"temp.csv"});
    EXPECT_EQ(read_file(file), data(1, 7, "3").text() + data(2, 7, "3").text());
    EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
}

// Three failures before any byte is copied: the file is missing, the temp file cannot be created,
// and the same again with the first temp name taken. The first message gives the path as passed
// in, the others only the bare temp name. The input of the last two needs a mend; without one, no
// temp file would have to be made.
TEST_F(RepairFile, OpenAndCreateFailuresCreateNothing) {
    EXPECT_EQ(repair(), -1);
    expect_log("Error: Could not open file '" + file + "'.");
    EXPECT_TRUE(entries().empty());

    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    write_file(file, input);
    FaultyFileSystem fs{Faults{.create_fails = true}};
    context.files = &fs;
    EXPECT_EQ(repair(), -1);
    expect_log("Error: Could not open file 'temp.csv'.");
    EXPECT_EQ(read_file(file), input);
    EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});

    // The message names the temp file that could not be made.
    write_file(dir / "temp.csv", "");
    EXPECT_EQ(repair(), -1);
    expect_log("Error: Could not open file 'temp_1.csv'.");
    EXPECT_EQ(read_file(file), input);
}

// An input that the repair must refuse because of its content. `max_line` is the limit passed in
// the context; a small one makes a line of a few hundred bytes count as too long.
struct ContentFailure {
    const char* name;
    std::string input;
    std::size_t max_line;
    RepairFailure failure;
    std::string message;  // with %s for the path
};

TEST_F(RepairFile, ContentFailuresLeaveTheFileAndNoTempFile) {
    // Five lines in front of the faulty one, with a heading and an empty line among them. They
    // show that a failure after valid lines still leaves the file alone, and that lines without
    // data count in the line number.
    const std::string ok =
        data(1, 7, "3").text() + "head\r\n" + data(2, 7, "3").text() + "\r\n" + data(3, 7, "3").text();
    Line short_line = data(4, 7, "3");
    // Cuts the line at its last comma, which removes field 25 and leaves 24.
    const std::string twenty_four = short_line.content().substr(0, short_line.content().rfind(',')) + "\r\n";
    // Fits the longest line of 200 bytes, but a line rebuilt with its
    // parameters and longer trailing fields does not.
    const std::string long_parameters =
        Line().number(9).type(3).parameters(std::string(120, '1'), "1", "1", "1").text();
    // This line has 127 characters as read, within the limit of 200. Its run's first line has a
    // parameter of 120 digits; with those parameters in place of 0,1,250,0 it would have 244. The
    // failure can therefore show only when the line is rebuilt, not when it is read.
    const std::string grown = data(4, 9, "4").set(25, std::string(60, 'z')).text();
    const std::vector<ContentFailure> cases = {
        {"empty file", "", max_line_length, RepairFailure::no_content, "Error: File '%s' has no content."},
        {"data line with 24 fields", ok + twenty_four, max_line_length, RepairFailure::wrong_field_count,
         "Error: Could not repairing check algorithm. The file '%s' cannot be processed."},
        {"data line with 26 fields", ok + data(4, 7, "3").content() + ",x\r\n", max_line_length,
         RepairFailure::wrong_field_count,
         "Error: Could not repairing check algorithm. The file '%s' cannot be processed."},
        {"command type 0", ok + data(4, 7, "0").text(), max_line_length, RepairFailure::unknown_command,
         "Error: Command is unknown. The file '%s' cannot be processed."},
        {"command type without a number", ok + data(4, 7, "x").text(), max_line_length,
         RepairFailure::unknown_command,
         "Error: Command is unknown. The file '%s' cannot be processed."},
        {"rebuilt line beyond the longest line", ok + long_parameters + grown, 200,
         RepairFailure::line_too_long,
         "Error: Could not repair line 7. The file '%s' cannot be processed."},
        {"line beyond the longest line", ok + std::string(300, 'x') + "\r\n", 200, RepairFailure::no_memory,
         "Error: Could not create repairing algorithm. The file '%s' cannot be processed."},
    };
    for (const ContentFailure& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.input);
        Context limited = context;
        limited.max_line = c.max_line;
        limited.read_size = 16;
        EXPECT_EQ(repair(limited), -1);
        EXPECT_EQ(last.failure, c.failure);
        if (c.failure == RepairFailure::line_too_long) {
            EXPECT_EQ(last.failed_line, 7);
        }
        std::string message = c.message;
        message.replace(message.find("%s"), 2, file);
        expect_log(message);
        EXPECT_EQ(read_file(file), c.input);
        EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
    }
}

// A fault of the file system, or an entry in the way, during a repair of
// `input`: the repair fails as `failure`, with `message` (%s for the path),
// and leaves the
// directory holding exactly `entries`, the file with `left` (the input when
// empty).
struct FaultCase {
    std::string name;
    std::string input;
    Faults faults;
    RepairFailure failure;
    std::string message;
    std::vector<std::string> entries = {"cell.csv"};
    std::string left{};
};

// Every input here has a line to mend, because a file with nothing to mend is neither written nor
// renamed and the faults would never be met. Apart from the file that grows, each case has to
// leave the input's bytes in place.
std::vector<FaultCase> fault_cases() {
    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    // Larger than the copy's buffer, so that writes also fail mid-copy.
    std::string large = data(0, 1, "3").text() + data(1, 1, "4").text();
    // The second line, type 4 in the run of number 1, is the only one to mend, so nearly the whole
    // file passes through the copy. From here on the runs are i / 10 with the same type and
    // parameters throughout.
    for (int i = 2; i < 1200; ++i) large += data(i, i / 10, "3").text();
    large += "tail";
    // Taken after "tail" is added, so it is the size of the whole file. The mend replaces one
    // digit by another, so the repaired copy has the same size, and a room of `size - 1` runs out
    // on its very last byte.
    const std::int64_t size = static_cast<std::int64_t>(large.size());
    const std::string not_repaired = "Error: Could not repair file '%s'.";

    // Rename 1 moves the original to its old name, rename 2 moves the copy into its place. If the
    // second fails, the original has to be renamed back, which is why that case too expects
    // cell.csv with its input. The growing file is the one case with a `left` of its own: the line
    // added by someone else must survive, and unmended.
    std::vector<FaultCase> cases = {
        {"a read error", input, Faults{.good_reads = 0}, RepairFailure::no_memory,
         "Error: Could not create repairing algorithm. The file '%s' cannot be processed."},
        {"a file that grows during the repair",
         input,
         Faults{.grows_by = data(3, 7, "4").text()},
         RepairFailure::file_changed,
         not_repaired,
         {"cell.csv"},
         input + data(3, 7, "4").text()},
        {"sync fails", large, Faults{.sync_fails = true}, RepairFailure::write, not_repaired},
        {"close fails", large, Faults{.close_fails = true}, RepairFailure::write, not_repaired},
        {"rename 1 fails", input, Faults{.failing_renames = {1}}, RepairFailure::rename, not_repaired},
        {"rename 2 fails", input, Faults{.failing_renames = {2}}, RepairFailure::rename, not_repaired},
    };
    for (const std::int64_t room : {std::int64_t{0}, std::int64_t{40000}, std::int64_t{70000}, size - 1}) {
        cases.push_back({"room " + std::to_string(room), large, Faults{.write_room = room},
                         RepairFailure::write, not_repaired});
    }
    return cases;
}

TEST_F(RepairFile, FaultsLeaveTheFileAsItWasAndNoTempFile) {
    for (const FaultCase& c : fault_cases()) {
        SCOPED_TRACE(c.name);
        write_file(file, c.input);
        FaultyFileSystem fs{c.faults};
        context.files = &fs;
        EXPECT_EQ(repair(), -1);
        EXPECT_EQ(last.failure, c.failure);
        std::string message = c.message;
        message.replace(message.find("%s"), 2, file);
        expect_log(message);
        // An empty `left` stands for the input, so a case cannot use it to expect an empty file.
        EXPECT_EQ(read_file(file), c.left.empty() ? c.input : c.left);
        EXPECT_EQ(entries(), c.entries);
    }
}

// The swap needs the name cell_old.csv for a moment. Renaming over an existing file could destroy
// the user's data, so the repair has to give up, remove its temp copy and leave both files.
TEST_F(RepairFile, AnExistingOldFileStopsTheSwapAndBothStayAsTheyWere) {
    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    write_file(file, input);
    write_file(dir / "cell_old.csv", "older\n");
    EXPECT_EQ(repair(), -1);
    expect_log("Error: Could not repair file '" + file + "'.");
    EXPECT_EQ(read_file(file), input);
    EXPECT_EQ(read_file(dir / "cell_old.csv"), "older\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"cell.csv", "cell_old.csv"}));
}

// The old name puts `_old` before the extension, as in cell_old.csv, and a path without a dot has
// none. The repair must fail with the general message and leave neither a temp nor an old file
// behind.
TEST_F(RepairFile, APathWithoutDotIsCopiedThenRefused) {
    const CurrentDirectory here(dir.path());
    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    write_file("cell", input);
    EXPECT_EQ(repair("cell", context), -1);
    expect_log("Error: Could not repair file 'cell'.");
    EXPECT_EQ(read_file("cell"), input);
    EXPECT_EQ(entries(), std::vector<std::string>{"cell"});
}

// Rename 2 (copy into place) and rename 3 (original back) both fail, so cell.csv no longer exists
// and cell_old.csv holds the original. The log message must then name that file, since a user
// would otherwise find the measurement file missing without a hint.
TEST_F(RepairFile, WhenTheOriginalCannotBeRenamedBackTheMessageSaysWhereItIs) {
    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    write_file(file, input);
    FaultyFileSystem fs{Faults{.failing_renames = {2, 3}}};
    context.files = &fs;
    EXPECT_EQ(repair(), -1);
    const std::string old_file = dir / "cell_old.csv";
    expect_log("Error: Could not repair file '" + file + "'. Its original content is in '" + old_file + "'.");
    EXPECT_EQ(read_file(old_file), input);
    EXPECT_EQ(entries(), std::vector<std::string>{"cell_old.csv"});
}

// By the time the old file is removed the repaired one is in place, so a failure there does not
// undo the success. The old file that stays has a consequence: as the test with an existing old
// file shows, it stops the swap of a later repair that has something to mend.
TEST_F(RepairFile, AnOldFileThatCannotBeRemovedStaysAndTheRepairSucceeds) {
    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    write_file(file, input);
    FaultyFileSystem fs{Faults{.remove_fails = true}};
    context.files = &fs;
    EXPECT_EQ(repair(), 0);
    EXPECT_EQ(read_file(file), data(1, 7, "3").text() + data(2, 7, "3").text());
    EXPECT_EQ(read_file(dir / "cell_old.csv"), input);
    EXPECT_EQ(entries(), (std::vector<std::string>{"cell.csv", "cell_old.csv"}));
}

// A signal at each step of a repair, simulated: the faulty file system
// refuses hard links, so the swap takes its two renames, and at the chosen
// point the test removes the pending files as the tool's handler does. What
// it removes never holds the only copy of the original or of the repaired
// lines, and never a file that the repair did not create.
TEST_F(RepairFile, AnInterruptionRemovesOnlyFilesThisRunMadeThatHoldNoSoleCopy) {
    using Tree = std::map<std::string, std::string>;
    // The two possible contents of cell.csv. In each case the files left are compared with these,
    // which shows whether the original or the repaired lines survived and under which name.
    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    const std::string repaired = data(1, 7, "3").text() + data(2, 7, "3").text();
    struct Case {
        const char* name;
        Tree before;  // besides cell.csv
        std::string_view point;
        int nth;
        Tree left;
    };
    // Between the renames there is no cell.csv: cell_old.csv is the only copy of the original and
    // temp.csv the only copy of the repaired lines, so neither may go. Before the swap the
    // original is still in place and the temp copy can go; after it the repaired file is in place
    // and the old one can. In the case with a user's temp.csv, the repair's own copy has the next
    // free name, and only that is removed.
    const std::vector<Case> cases = {
        {"before the swap: the copy goes", {}, "exists", 1, {{"cell.csv", input}}},
        {"between the renames: nothing goes", {}, "renamed", 1, {{"cell_old.csv", input}, {"temp.csv", repaired}}},
        {"right before the second rename: nothing goes",
         {},
         "rename",
         2,
         {{"cell_old.csv", input}, {"temp.csv", repaired}}},
        {"after the swap: the old file goes", {}, "remove", 1, {{"cell.csv", repaired}}},
        {"a user's temp.csv stays", {{"temp.csv", "mine\n"}}, "created", 1,
         {{"cell.csv", input}, {"temp.csv", "mine\n"}}},
        {"a user's cell_old.csv stays",
         {{"cell_old.csv", "older\n"}},
         "exists",
         1,
         {{"cell.csv", input}, {"cell_old.csv", "older\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases leave files such as a user's cell_old.csv behind, which would stop the swap in the
        // next case, so the directory is made anew.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        write_file(file, input);
        for (const auto& [name, bytes] : c.before) write_file(dir / name, bytes);
        PendingFiles pending(8);
        FaultyFileSystem fs;
        // Empty until the point is reached, which tells a repair that never got there from one
        // that left no files.
        std::optional<Tree> left;
        int seen = 0;
        fs.faults.interrupt = [&](std::string_view point) {
            // The count rises only when the name matches, because || stops at the first true
            // operand; `nth` therefore counts visits to this one point. Later visits make `seen`
            // larger than `nth`, so the files are removed once per case.
            if (point != c.point || ++seen != c.nth) return;
            pending.unlink_all();
            left.emplace();
            // The directory is recorded at once, inside the callback. A real signal would end the
            // program here, but the simulated repair runs on and may change the files again.
            for (const std::string& name : entries()) (*left)[name] = read_file(dir / name);
        };
        context.files = &fs;
        context.pending = &pending;
        // The status is ignored: the repair continues with files taken from under it, and what it
        // returns then is not what this test is about.
        repair();
        ASSERT_TRUE(left.has_value()) << "the repair never reached the point";
        EXPECT_EQ(*left, c.left);
    }
}

#if defined(_WIN32)
// The measurement file's path as Windows takes it.
std::wstring windows_name(const std::string& path) { return testing::utf8_path(path).wstring(); }

// A program that holds the file open without delete sharing, as a C
// runtime's fopen does (simulated: the test itself holds such a handle),
// keeps the repair from replacing the file: it fails with the system's
// reason and leaves no old file behind, so that the next repair, once the
// file is free, goes through.
TEST_F(RepairFile, AFileHeldOpenByAnotherProgramStaysAsItWasAndSaysWhy) {
    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    write_file(file, input);
    // Without FILE_SHARE_DELETE in the share mode, Windows refuses to rename or delete the file
    // while this handle is open, though others may still read and write it. The repair can
    // therefore read the file and make its copy, and fails only at the swap.
    const HANDLE held = ::CreateFileW(windows_name(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(repair(), -1);
    EXPECT_EQ(last.failure, RepairFailure::rename);
    EXPECT_EQ(last.cause.text(), "the file is open in another program (sharing violation)");
    EXPECT_EQ(read_file(file), input);
    EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
    ::CloseHandle(held);
    // Needs the directory as it was before the failed attempt: a cell_old.csv left from that would
    // stop this swap.
    EXPECT_EQ(repair(), 0);
    EXPECT_EQ(read_file(file), data(1, 7, "3").text() + data(2, 7, "3").text());
    EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
}

// The repaired file keeps the hidden, system and archive attributes, as the
// POSIX build keeps mode and owner.
TEST_F(RepairFile, KeepsTheWindowsAttributesOfTheFile) {
    const std::string input = data(1, 7, "3").text() + data(2, 7, "4").text();
    write_file(file, input);
    const std::wstring name = windows_name(file);
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_NE(::SetFileAttributesW(name.c_str(), kept), 0);
    // The call may succeed on a file system that does not store all these bits, so they are read
    // back; without them the comparison below would fail for a reason that has nothing to do with
    // the repair.
    if ((::GetFileAttributesW(name.c_str()) & kept) != kept) {
        GTEST_SKIP() << "the file system here keeps no hidden or system attribute";
    }
    EXPECT_EQ(repair(), 0);
    EXPECT_EQ(read_file(file), data(1, 7, "3").text() + data(2, 7, "3").text());
    // The mask has one bit more than `kept`, so the check also fails if the repaired file came out
    // marked as not content indexed, an attribute this test did not set.
    EXPECT_EQ(::GetFileAttributesW(name.c_str()) & (kept | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED), kept);
    EXPECT_EQ(entries(), std::vector<std::string>{"cell.csv"});
}
#endif

}  // namespace
}  // namespace cellpost
