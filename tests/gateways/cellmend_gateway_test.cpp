// The repair gateway on the substitute host, with a recording repair in
// place of the library's.
#include <filesystem>
#include <string>
#include <vector>

#include "gateway_test_support.hpp"

namespace cellpost::testing {
namespace {


using CellmendGateway = GatewayTest;

// The parameters are in the order in which the helper for a log path naming the measurement file
// passes them, data before log, so that the function can be handed to it by name without a lambda.
std::vector<Value> mend_inputs(const std::string& data, const std::string& log) { return {text(data), text(log)}; }

TEST_F(CellmendGateway, RejectsArgumentsInTableOrder) {
    // Both paths have their element count tested here, unlike the log path of the check gateway.
    // Either way there are three outcomes by length: 261 characters are a wrong count, 260 pass
    // the count and fail at the copy, each path with its own message, and 259 go through. Numeric
    // data of 261 elements shows that counts are tested before types.
    const std::vector<ArgumentCase> cases = {
        {"no output", 0, [](const std::string& log) { return mend_inputs("cell.csv", log); }, wrong_count},
        {"two outputs", 2, [](const std::string& log) { return mend_inputs("cell.csv", log); }, wrong_count},
        {"one input", 1, [](const std::string&) { return std::vector<Value>{text("cell.csv")}; }, wrong_count},
        {"three inputs", 1,
         [](const std::string& log) { return std::vector<Value>{text("cell.csv"), text(log), text("x")}; },
         wrong_count},
        {"data path of 261 characters", 1, [](const std::string& log) { return mend_inputs(repeated(261), log); },
         wrong_count},
        {"log path of 261 characters", 1, [](const std::string&) { return mend_inputs("cell.csv", repeated(261)); },
         wrong_count},
        {"numeric data of 261 elements", 1,
         [](const std::string& log) { return std::vector<Value>{numeric_row(261), text(log)}; }, wrong_count},
        {"numeric data path", 1, [](const std::string& log) { return std::vector<Value>{number(1), text(log)}; },
         not_strings},
        {"numeric log path", 1, [](const std::string&) { return std::vector<Value>{text("cell.csv"), number(1)}; },
         not_strings},
        {"data path of 260 characters", 1, [](const std::string& log) { return mend_inputs(repeated(260), log); },
         no_input_path},
        {"log path of 260 characters", 1, [](const std::string&) { return mend_inputs("cell.csv", repeated(260)); },
         no_log_path},
    };
    // The single output of a refused call is -1, the value that a failed repair returns too; the
    // printed message is what tells them apart.
    expect_argument_errors(cases, {-1.0});
}

TEST_F(CellmendGateway, ReturnsTheRepairResultAsDouble) {
    for (const int result : {0, -1}) {
        SCOPED_TRACE(result);
        // Clears the call count of the round before, which would otherwise make the count 2 in the
        // second round.
        fake = FakeOperation{};
        fake.result = result;
        const Outcome outcome = run(1, mend_inputs("cell.csv", path("mend.log")));
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(outcome.output(0), static_cast<double>(result));
        EXPECT_EQ(outcome.call.printed, "");
        // A repair that returns -1 prints nothing through the gateway: the result is handed back
        // as it is, without a message of the gateway's own.
        EXPECT_EQ(outcome.console, "");
    }
}

TEST_F(CellmendGateway, HandsTheRepairItsOwnLogFileAndClosesIt) {
    const std::string log = path("mend.log");
    // The earlier line must be gone afterwards: the comparison at the end is with the whole file,
    // so a log opened for appending would fail it.
    write_file(log, "an earlier run\r\n");
    // The longest data path that the copy takes, one character below the 260 refused in the table.
    // Comparing it in full afterwards shows that it is not cut short.
    run(1, mend_inputs(repeated(259), log));
    ASSERT_EQ(fake.calls, 1);
    EXPECT_TRUE(fake.log_given);
    EXPECT_EQ(fake.path, repeated(259));
    EXPECT_EQ(read_file(log), crlf(fake_log_line));
}

TEST_F(CellmendGateway, LogFileThatCannotBeOpenedLeavesTheFileAlone) {
    // The directory does not exist, so the log cannot be opened. The log has to be open before the
    // repair starts: the call count stays at 0 and the -1 is the gateway's own, given without any
    // message.
    const std::string log = path("missing/mend.log");
    const Outcome outcome = run(1, mend_inputs("cell.csv", log));
    EXPECT_EQ(fake.calls, 0);
    EXPECT_EQ(outcome.call.printed, "");
    EXPECT_EQ(outcome.console, "");
    EXPECT_EQ(outcome.output(0), -1.0);
}

TEST_F(CellmendGateway, LogPathNamingTheMeasurementFileIsRefused) {
    const Outcome outcome = run_with_measurement_file_as_log(1, mend_inputs);
    EXPECT_EQ(outcome.call.printed, "");
}

TEST_F(CellmendGateway, LogPathLinkedToAnotherFileIsNeverWrittenThrough) {
    // Only the log path varies here, as the helper supplies it; the data path stays the same
    // throughout.
    expect_log_never_written_through_links(1, [](const std::string& log) { return mend_inputs("cell.csv", log); });
}

TEST_F(CellmendGateway, PrintsTheRepairLogLinesThroughMexPrintf) {
    expect_console_through_mex_printf(1, mend_inputs("cell.csv", path("mend.log")));
}

TEST_F(CellmendGateway, TakesStringScalarsAsText) {
    expect_string_scalars_accepted(1, mend_inputs("data/cell.csv", path("mend.log")), {0, 1}, {0, 1}, not_strings,
                                   path("mend.log"));
}

TEST_F(CellmendGateway, DeclaresItsApiVersion) {
    expect_declared_api_version();
}

}  // namespace
}  // namespace cellpost::testing
