// The check's findings as data: one record per report entry, with the
// details the check knows, and the same report whether anybody listens.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_fixture.hpp"
#include "check/findings.hpp"

namespace cellpost::testing {
namespace {

// Builds one faulty measurement file, runs the check over it and compares what a listener is told
// with fixed expectations. The listener flattens each finding into a kind, a line number and a
// string of the details that kind carries, so that a plain comparison covers all kinds. The same
// file is also checked without a listener to show that listening changes neither results nor
// output. A last test looks at the names of the finding kinds alone.
struct Record {
    CheckMessage kind;
    std::int64_t line;
    std::string details;  // the fields a test looks at, joined
};

struct Listener final : CheckObserver {
    std::vector<Record> records;

    void finding(const Finding& f) override {
        // Details are built as strings of the record's own, so they can be compared after the
        // check has returned.
        std::string details;
        switch (f.kind) {
            case CheckMessage::wrong_field_count: details = std::to_string(f.fields); break;
            case CheckMessage::command_unknown: details = std::string(f.command_type); break;
            case CheckMessage::command_invalid:
                // One "field:before>after;" group per change, in the order the finding lists them;
                // only the first change_count entries are read.
                for (int i = 0; i < f.change_count; ++i) {
                    details += std::to_string(f.changes[i].field) + ":" + std::string(f.changes[i].before) + ">" +
                               std::string(f.changes[i].after) + ";";
                }
                break;
            case CheckMessage::data_missing:
                details = std::to_string(f.time_before) + ">" + std::to_string(f.time_after) + " " +
                          std::to_string(f.stamp_before) + ">" + std::to_string(f.stamp_after);
                break;
            case CheckMessage::counter_difference_too_big:
            case CheckMessage::counter_difference_wrong:
                details = std::to_string(f.counter_first) + ">" + std::to_string(f.counter_last);
                break;
            // Other kinds keep empty details, which is what the missing standard sequence is
            // expected to give.
            default: break;
        }
        records.push_back({f.kind, f.line, details});
    }
};

// A file with one finding of every kind the check writes.
struct FaultyFile {
    MeasurementFile file;
    // Physical line numbers counting the header as 1: here 3, 4, 6 and 7. Each must be taken
    // before its line is added, since next_line_number() is the number of the line to come.
    std::int64_t short_line, unknown_line, changed_line, gap_line;

    FaultyFile() {
        file.line(file.data(2).time("10:00:00").errors(3));
        short_line = file.next_line_number();
        file.raw("1,2,3\r\n");
        unknown_line = file.next_line_number();
        // Field 16 is the command type; the leading space must come through in the details
        // unchanged.
        file.line(file.data(0).set(16, " x"));
        // Same command number as the next line, other type and parameters.
        file.line(Line().time("10:00:00").stamp(1003).number(40).type(2).parameters("0", "1", "250", "0").errors(3));
        changed_line = file.next_line_number();
        file.line(Line().time("10:00:00").stamp(1004).number(40).type(4).parameters("0", "1", "251", "7").errors(3));
        gap_line = file.next_line_number();
        // Thirteen seconds and 13000 stamps after the line before, where the earlier stamps run
        // 1001 to 1004 without a gap. The new command number 41 keeps the line from counting as a
        // repeat of command 40, and 300 against the first line's 3 gives the counter finding.
        file.line(Line().time("10:00:13").stamp(14004).number(41).type(4).errors(300));
    }
};

TEST(CheckFindings, EveryFindingIsARecordWithItsDetailsInReportOrder) {
    ScratchDirectory scratch;
    FaultyFile faulty;
    Listener listener;
    const CheckRun run = run_check(scratch, faulty.file.text(), quiet_context(), listener);

    ASSERT_EQ(run.result, 6);
    // Stops the test on a wrong count, because the loop below indexes the records by the expected
    // positions.
    ASSERT_EQ(listener.records.size(), 6u);
    const std::vector<Record> expected = {
        {CheckMessage::wrong_field_count, faulty.short_line, "3"},
        {CheckMessage::command_unknown, faulty.unknown_line, " x"},
        {CheckMessage::command_invalid, faulty.changed_line, "16:2>4;19:250>251;20:0>7;"},
        {CheckMessage::data_missing, faulty.gap_line, "36000>36013 1004>14004"},
        {CheckMessage::counter_difference_too_big, 0, "3>300"},
        {CheckMessage::no_standard_sequence, 0, ""},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(listener.records[i].kind, expected[i].kind) << i;
        EXPECT_EQ(listener.records[i].line, expected[i].line) << i;
        EXPECT_EQ(listener.records[i].details, expected[i].details) << i;
    }
}

TEST(CheckFindings, ReportAndResultsAreTheSameWithAndWithoutAListener) {
    ScratchDirectory scratch;
    FaultyFile faulty;
    // Without an observer the fixture goes through check_file, with one through run_check_file, so
    // this compares both entry points as well.
    const CheckRun quiet = run_check(scratch, faulty.file.text());
    Listener listener;
    const CheckRun listened = run_check(scratch, faulty.file.text(), quiet_context(), listener);
    EXPECT_EQ(listened.result, quiet.result);
    EXPECT_EQ(listened.position, quiet.position);
    EXPECT_EQ(listened.report, quiet.report);
    EXPECT_EQ(listened.log, quiet.log);
}

TEST(CheckFindings, KindNamesAreDistinctIdentifiers) {
    std::vector<std::string> names;
    for (const CatalogEntry& entry : check_catalog) {
        const std::string name(finding_kind_name(entry.id));
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << name;
        // Comparing with each earlier name covers every pair once.
        for (const std::string& other : names) EXPECT_NE(name, other);
        names.push_back(name);
    }
    EXPECT_EQ(finding_kind_name(CheckMessage::data_missing), "data_missing");
    EXPECT_EQ(finding_kind_name(CheckMessage::command_invalid), "command_invalid");
}

}  // namespace
}  // namespace cellpost::testing
