// The check gateway on the substitute host, with a recording check in place
// of the library's.
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway_test_support.hpp"

namespace cellpost::testing {
namespace {

// Expected when the diagnostics argument passes the element count and the type test but cannot be
// copied as a single letter. One case below reaches it: a letter beyond ASCII is one element but
// two bytes in UTF-8.
constexpr const char* no_letter = ": Error: Could not get type of diagnostics.\n";

using CellauditGateway = GatewayTest;

// Builds the three inputs in the gateway's order: data path, diagnostics letter, log path. The
// letter is a string rather than a char so that cases can also pass none or two.
std::vector<Value> audit_inputs(const std::string& data, const std::string& type, const std::string& log) {
    return {text(data), text(type), text(log)};
}

TEST_F(CellauditGateway, RejectsArgumentsInTableOrder) {
    // The order of the tests is pinned by arguments that break two rules at once or sit at a
    // limit. Counts come first, then types, then the copies. Numeric data of 261 elements is
    // therefore a wrong count and not a wrong type, while 260 characters pass both tests and fail
    // only when the path is copied.
    const std::vector<ArgumentCase> cases = {
        {"one output", 1, [](const std::string& log) { return audit_inputs("cell.csv", "f", log); }, wrong_count},
        {"no output", 0, [](const std::string& log) { return audit_inputs("cell.csv", "f", log); }, wrong_count},
        {"three outputs", 3, [](const std::string& log) { return audit_inputs("cell.csv", "f", log); },
         wrong_count},
        {"two inputs", 2, [](const std::string&) { return std::vector<Value>{text("cell.csv"), text("f")}; },
         wrong_count},
        {"four inputs", 2,
         [](const std::string& log) {
             // The first three inputs are valid, so that only the number of inputs can be the
             // reason for the refusal.
             auto inputs = audit_inputs("cell.csv", "f", log);
             inputs.push_back(text("x"));
             return inputs;
         },
         wrong_count},
        {"data path of 261 characters", 2,
         [](const std::string& log) { return audit_inputs(repeated(261), "f", log); }, wrong_count},
        // Element counts come before types: a numeric data argument that is too big.
        {"numeric data of 261 elements", 2,
         [](const std::string& log) { return std::vector<Value>{numeric_row(261), text("f"), text(log)}; },
         wrong_count},
        {"two diagnostics letters", 2, [](const std::string& log) { return audit_inputs("cell.csv", "ff", log); },
         wrong_count},
        {"empty diagnostics", 2, [](const std::string& log) { return audit_inputs("cell.csv", "", log); },
         wrong_count},
        {"numeric data path", 2,
         [](const std::string& log) { return std::vector<Value>{number(1), text("f"), text(log)}; }, not_strings},
        {"numeric diagnostics of one element", 2,
         [](const std::string& log) { return std::vector<Value>{text("cell.csv"), number(102), text(log)}; },
         not_strings},
        {"numeric log path", 2,
         [](const std::string&) { return std::vector<Value>{text("cell.csv"), text("f"), number(0)}; },
         not_strings},
        // Copies are made in UTF-8: a character beyond ASCII takes two bytes.
        {"data path of 130 characters beyond ASCII", 2,
         [](const std::string& log) {
             // 130 elements are well within the count limit, but each of these characters takes
             // two bytes: 130 x 2 = 260 bytes, as long as the ASCII path of 260 characters that is
             // refused below with the same message.
             return std::vector<Value>{text(std::u16string(130, u'\u00e9')), text("f"), text(log)};
         },
         no_input_path},
        {"diagnostics letter beyond ASCII", 2,
         [](const std::string& log) { return std::vector<Value>{text("cell.csv"), text(u"\u00e9"), text(log)}; },
         no_letter},
        {"data path of 260 characters", 2,
         [](const std::string& log) { return audit_inputs(repeated(260), "f", log); }, no_input_path},
        {"data path of 2x130 characters", 2,
         [](const std::string& log) {
             // Two rows of 130 make 260 elements. The shape itself is not refused here: the matrix
             // passes as characters and fails at the copy, just as one row of 260 does.
             return std::vector<Value>{mex_host::characters(2, 130, repeated(260)), text("f"), text(log)};
         },
         no_input_path},
        // The log path's element count is not tested; only the copy catches it.
        {"log path of 260 characters", 2,
         [](const std::string&) { return audit_inputs("cell.csv", "f", repeated(260)); }, no_log_path},
        {"log path of 1000 characters", 2,
         [](const std::string&) { return audit_inputs("cell.csv", "f", repeated(1000)); }, no_log_path},
    };
    // The values are what the outputs hold after a refusal: -1 for the number of errors and 0 for
    // the position, the same pair as when the log file cannot be opened.
    expect_argument_errors(cases, {-1.0, 0.0});
}

TEST_F(CellauditGateway, ReturnsTheCheckResultsAsDoubles) {
    struct Case {
        int errors;
        int position;
    };
    // No errors, some errors, the failure value -1 and the largest int. A double holds every
    // 32-bit int exactly, so the outputs can be compared without a tolerance, even at INT_MAX.
    for (const Case c : {Case{0, 1}, Case{7, 3}, Case{-1, 0}, Case{INT_MAX, INT_MAX}}) {
        SCOPED_TRACE(c.errors);
        // The recording is shared by all rounds. Without the reset the second round would count
        // two calls and fail the test for exactly one.
        fake = FakeOperation{};
        fake.result = c.errors;
        fake.position_found = c.position;
        const Outcome outcome = run(2, audit_inputs("cell.csv", "f", path("audit.log")));
        // Fatal, because the outputs say nothing about the conversion if the check did not run
        // once.
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(outcome.output(0), static_cast<double>(c.errors));
        EXPECT_EQ(outcome.output(1), static_cast<double>(c.position));
        EXPECT_EQ(outcome.call.printed, "");
        EXPECT_EQ(outcome.console, "");
    }
}

TEST_F(CellauditGateway, HandsTheCheckItsOwnLogFileAndClosesIt) {
    const std::string log = path("audit.log");
    // Old text is put in the log so that the exact comparison at the end also fails if the gateway
    // appends to the file instead of emptying it.
    write_file(log, "an earlier run\r\nmore\r\n");
    run(2, audit_inputs("data/cell.csv", "f", log));
    ASSERT_EQ(fake.calls, 1);
    EXPECT_TRUE(fake.log_given);
    EXPECT_EQ(fake.path, "data/cell.csv");
    EXPECT_EQ(fake.diagnostics_type, 'f');
    // Emptied when opened, written in CR LF, and complete once the call returned.
    EXPECT_EQ(read_file(log), crlf(fake_log_line));
}

TEST_F(CellauditGateway, PassesPathsAndLettersUnchanged) {
    struct Case {
        std::string data;
        std::string letter;
    };
    // 259 characters is the longest path that can be copied, as 260 are refused in the table
    // above. An empty data path is handed on, although an empty letter is a wrong count. The
    // letter x goes through like f and l: the gateway leaves judging it to the check.
    const std::vector<Case> cases = {{repeated(259), "f"}, {"", "f"}, {"cell.csv", "l"}, {"cell.csv", "x"}};
    for (const Case& c : cases) {
        // The length is traced rather than the path, which may be 259 characters long.
        SCOPED_TRACE(c.data.size());
        SCOPED_TRACE(c.letter);
        fake = FakeOperation{};
        const Outcome outcome = run(2, audit_inputs(c.data, c.letter, path("audit.log")));
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.path, c.data);
        EXPECT_EQ(fake.diagnostics_type, c.letter[0]);
        EXPECT_EQ(outcome.call.printed, "");
    }
}

TEST_F(CellauditGateway, LogFileThatCannotBeOpenedEndsTheCallSilently) {
    // The directory is not created by the test, so opening the log must fail. The last expectation
    // shows that the gateway does not create the path itself either.
    const std::string log = path("missing/audit.log");
    // A result that would show in the first output if the check ran after all, so that the -1
    // expected below can only come from the gateway.
    fake.result = 5;
    const Outcome outcome = run(2, audit_inputs("cell.csv", "f", log));
    EXPECT_EQ(fake.calls, 0);
    EXPECT_EQ(outcome.call.printed, "");
    EXPECT_EQ(outcome.console, "");
    EXPECT_EQ(outcome.output(0), -1.0);
    EXPECT_EQ(outcome.output(1), 0.0);
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(CellauditGateway, LogPathNamingTheMeasurementFileIsRefused) {
    // The helper chooses both paths and passes them to this function, which adds the letter
    // between them. The second output is tested here because only this gateway of the two that
    // write a log has one.
    const Outcome outcome = run_with_measurement_file_as_log(
        2, [](const std::string& data, const std::string& log) { return audit_inputs(data, "f", log); });
    EXPECT_EQ(outcome.call.printed, "");
    EXPECT_EQ(outcome.output(1), 0.0);
}

TEST_F(CellauditGateway, LogPathLinkedToAnotherFileIsNeverWrittenThrough) {
    expect_log_never_written_through_links(2,
                                           [](const std::string& log) { return audit_inputs("cell.csv", "f", log); });
}

TEST_F(CellauditGateway, PrintsTheCheckLogLinesThroughMexPrintf) {
    expect_console_through_mex_printf(2, audit_inputs("cell.csv", "f", path("audit.log")));
}

TEST_F(CellauditGateway, TakesStringScalarsAsText) {
    expect_string_scalars_accepted(2, audit_inputs("data/cell.csv", "l", path("audit.log")), {0, 1, 2}, {0, 2},
                                   not_strings, path("audit.log"));
}

TEST_F(CellauditGateway, DeclaresItsApiVersion) {
    expect_declared_api_version();
}

}  // namespace
}  // namespace cellpost::testing
