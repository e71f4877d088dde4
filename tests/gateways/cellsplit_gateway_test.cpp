// The extraction gateway on the substitute host, with a recording extraction
// in place of the library's.
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "gateway_test_support.hpp"

namespace cellpost::testing {
namespace {

// The messages begin at the colon because the timestamp before them is checked apart:
// expect_argument_errors compares the printed text with the whole message and matches the captured
// standard output against the timestamp pattern.
constexpr const char* wrong_count = ": Error: Some problems with input and output arguments.\n";
constexpr const char* wrong_types = ": Error: Input arguments are not containing correct data types.\n";
constexpr const char* no_data_name = ": Error: Problem with getting data file name.\n";
constexpr const char* no_letter = ": Error: Problem with getting type of diagnostics.\n";
constexpr const char* no_log_name = ": Error: Problem with getting logging file name.\n";
constexpr const char* log_not_opened = ": Error: Could not open logging file.\n";

using CellsplitGateway = GatewayTest;

// Builds the four inputs in the order the gateway takes them. The position comes in as a ready
// Value rather than a number, so that cases can put an empty array, a 1x2 row or text in its
// place.
std::vector<Value> split_inputs(const std::string& data, const std::string& type, Value position,
                                const std::string& log) {
    return {text(data), text(type), std::move(position), text(log)};
}

// Lengths and types are refused with different messages. A data path of 261 characters, or a
// diagnostics text of zero or two letters, gives wrong_count, while a data path of 260 gives
// no_data_name; 259 is accepted, as HandsTheExtractionItsOwnLogFileAndClosesIt shows. A log path
// has no such upper step: 260 and 1000 characters both give no_log_name.
TEST_F(CellsplitGateway, RejectsArgumentsInTableOrder) {
    const std::vector<ArgumentCase> cases = {
        {"no output", 0, [](const std::string& log) { return split_inputs("cell.csv", "f", number(1), log); },
         wrong_count},
        {"two outputs", 2, [](const std::string& log) { return split_inputs("cell.csv", "f", number(1), log); },
         wrong_count},
        {"three inputs", 1,
         [](const std::string&) { return std::vector<Value>{text("cell.csv"), text("f"), number(1)}; },
         wrong_count},
        {"five inputs", 1,
         [](const std::string& log) {
             // Starts from a valid call, so that the extra input is the only thing wrong with it.
             auto inputs = split_inputs("cell.csv", "f", number(1), log);
             inputs.push_back(number(1));
             return inputs;
         },
         wrong_count},
        {"data path of 261 characters", 1,
         [](const std::string& log) { return split_inputs(repeated(261), "f", number(1), log); }, wrong_count},
        {"two diagnostics letters", 1,
         [](const std::string& log) { return split_inputs("cell.csv", "ff", number(1), log); }, wrong_count},
        {"empty diagnostics", 1, [](const std::string& log) { return split_inputs("cell.csv", "", number(1), log); },
         wrong_count},
        {"numeric data path", 1,
         [](const std::string& log) { return std::vector<Value>{number(1), text("f"), number(1), text(log)}; },
         wrong_types},
        {"numeric diagnostics", 1,
         [](const std::string& log) {
             // 102 is the character code of 'f', so this shows that a number is refused for its
             // class even when its value matches an accepted letter.
             return std::vector<Value>{text("cell.csv"), number(102), number(1), text(log)};
         },
         wrong_types},
        {"position of 1x2", 1,
         [](const std::string& log) { return split_inputs("cell.csv", "f", numbers(1, 2, {1, 2}), log); },
         wrong_types},
        {"empty position", 1,
         [](const std::string& log) { return split_inputs("cell.csv", "f", numbers(0, 0, {}), log); },
         wrong_types},
        {"numeric log path", 1,
         [](const std::string&) { return std::vector<Value>{text("cell.csv"), text("f"), number(1), number(0)}; },
         wrong_types},
        {"diagnostics letter beyond ASCII", 1,
         [](const std::string& log) {
             // U+00E9 is a single UTF-16 unit, so the argument is text of length one and is
             // refused for the letter itself, not for its count or type.
             return std::vector<Value>{text("cell.csv"), text(u"\u00e9"), number(1), text(log)};
         },
         no_letter},
        {"data path of 260 characters", 1,
         [](const std::string& log) { return split_inputs(repeated(260), "f", number(1), log); }, no_data_name},
        {"log path of 260 characters", 1,
         [](const std::string&) { return split_inputs("cell.csv", "f", number(1), repeated(260)); }, no_log_name},
        {"log path of 1000 characters", 1,
         [](const std::string&) { return split_inputs("cell.csv", "f", number(1), repeated(1000)); },
         no_log_name},
        {"log path that cannot be opened", 1,
         [](const std::string& log) { return split_inputs("cell.csv", "f", number(1), log + "/missing/split.log"); },
         log_not_opened},
    };
    // The single default stands for output 0. The helper checks that slot even when a case asks
    // for no outputs, so "no output" must also leave -1.0 there; for "two outputs" the second slot
    // is not compared.
    expect_argument_errors(cases, {-1.0});
}

TEST_F(CellsplitGateway, TruncatesThePositionTowardZero) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double given;
        int passed;
    };
    // The range is judged after truncation: 2147483647.9 still becomes INT_MAX and -2147483648.9
    // becomes INT_MIN, while 2147483648.0 is one too many. Values outside int, NaN and both
    // infinities all arrive as INT_MIN, with no error printed.
    const std::vector<Case> cases = {
        {1.0, 1},
        {3.7, 3},
        {2.9, 2},
        {-0.9, 0},
        {-0.5, 0},
        {-3.7, -3},
        {2147483647.0, INT_MAX},
        {2147483647.9, INT_MAX},
        {-2147483648.9, INT_MIN},
        {nan, INT_MIN},
        {inf, INT_MIN},
        {-inf, INT_MIN},
        {1e10, INT_MIN},
        {-1e10, INT_MIN},
        {2147483648.0, INT_MIN},
        {-2147483649.0, INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // SetUp resets the fake once per test, not once per loop pass; without this the second
        // case would see calls at 2.
        fake = FakeOperation{};
        const Outcome outcome = run(1, split_inputs("cell.csv", "f", number(c.given), path("split.log")));
        // Must come before the position check: a fresh fake holds position 0, so the -0.9 and -0.5
        // cases would match even if the extraction had not run.
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.sequence_position, c.passed);
        EXPECT_EQ(outcome.call.printed, "");
    }
}

// A position given as text is the decimal integer it holds, as a character
// array or a string scalar (never the code of its character: '4' is 4, not
// 52); any other text is refused as of the wrong type and nothing runs.
TEST_F(CellsplitGateway, TakesAPositionGivenAsTextByItsDigits) {
    struct Case {
        const char* given;
        bool taken;
        // Read only when `taken` is true; the refused cases carry 0 as a filler.
        int passed;
    };
    // Leading zeros stay decimal, so "007" is 7, and one sign is allowed. Integers too large for
    // int are taken and become INT_MIN, as numeric positions do, but spaces, fractions, exponents
    // and hexadecimal are refused.
    const std::vector<Case> cases = {
        {"4", true, 4},
        {"27", true, 27},
        {"007", true, 7},
        {"-3", true, -3},
        {"+2", true, 2},
        {"0", true, 0},
        {"2147483647", true, INT_MAX},
        {"2147483648", true, INT_MIN},
        {"99999999999999999999", true, INT_MIN},
        {"a", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"4 ", false, 0},
        {" 4", false, 0},
        {"3.5", false, 0},
        {"1e3", false, 0},
        {"0x1A", false, 0},
    };
    for (const bool as_string : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(as_string ? "string \"" : "char '") + c.given);
            fake = FakeOperation{};
            const Value position = as_string ? string_scalar(c.given) : text(c.given);
            const std::string log = path("split.log");
            // All cases share one log path, and an accepted case leaves its log behind. Without
            // the removal, the check that a refused call creates no log would find the file of an
            // earlier case.
            std::filesystem::remove(log);
            const Outcome outcome = run(1, split_inputs("cell.csv", "f", position, log));
            if (c.taken) {
                ASSERT_EQ(fake.calls, 1);
                EXPECT_EQ(fake.sequence_position, c.passed);
                EXPECT_EQ(outcome.call.printed, "");
            } else {
                EXPECT_EQ(fake.calls, 0);
                EXPECT_EQ(outcome.call.printed, wrong_types);
                EXPECT_EQ(outcome.output(0), -1.0);
                EXPECT_FALSE(std::filesystem::exists(log));
            }
        }
    }
}

TEST_F(CellsplitGateway, ReturnsTheExtractionResultAsDouble) {
    // -1 is also what a refused call leaves in the output, so the call count below is what tells a
    // failed extraction from an extraction that never ran.
    for (const int result : {0, -1}) {
        SCOPED_TRACE(result);
        fake = FakeOperation{};
        fake.result = result;
        const Outcome outcome = run(1, split_inputs("cell.csv", "f", number(2), path("split.log")));
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(outcome.output(0), static_cast<double>(result));
        EXPECT_EQ(outcome.console, "");
    }
}

TEST_F(CellsplitGateway, HandsTheExtractionItsOwnLogFileAndClosesIt) {
    const std::string log = path("split.log");
    // Old content makes the final comparison show that the log is replaced: appended output would
    // leave "an earlier run" in front of the new line.
    write_file(log, "an earlier run\r\n");
    // 259 characters is the longest data path accepted; the argument table has 260 refused.
    run(1, split_inputs(repeated(259), "L", number(4), log));
    ASSERT_EQ(fake.calls, 1);
    EXPECT_TRUE(fake.log_given);
    EXPECT_EQ(fake.path, repeated(259));
    // The letter reaches the extraction as given; the extraction reads it.
    EXPECT_EQ(fake.diagnostics_type, 'L');
    EXPECT_EQ(fake.sequence_position, 4);
    EXPECT_EQ(read_file(log), crlf(fake_log_line));
}

TEST_F(CellsplitGateway, LogPathNamingTheMeasurementFileIsRefused) {
    const Outcome outcome = run_with_measurement_file_as_log(
        1, [](const std::string& data, const std::string& log) { return split_inputs(data, "f", number(1), log); });
    // The helper tries "./cell.csv" and then the hard link alias.log, and checks for both that
    // nothing ran, the output is -1.0 and the data is unchanged. It returns the last outcome, so
    // the message compared here is the hard link's.
    EXPECT_EQ(outcome.call.printed, log_not_opened);
}

TEST_F(CellsplitGateway, LogPathLinkedToAnotherFileIsNeverWrittenThrough) {
    // The data path differs from the file behind the link, so unlike the test above the call must
    // succeed, with the link replaced by a log file of its own.
    expect_log_never_written_through_links(
        1, [](const std::string& log) { return split_inputs("cell.csv", "f", number(1), log); });
}

TEST_F(CellsplitGateway, PrintsTheExtractionLogLinesThroughMexPrintf) {
    expect_console_through_mex_printf(1, split_inputs("cell.csv", "f", number(1), path("split.log")));
}

TEST_F(CellsplitGateway, TakesStringScalarsAsText) {
    // Inputs 0, 1 and 3 are the text ones and are tried as string scalars; 0 and 3 are the paths,
    // also tried as 1x2 string arrays. The last argument must name the same log as the inputs,
    // because the helper deletes and rereads it between calls.
    expect_string_scalars_accepted(1, split_inputs("data/cell.csv", "l", number(3), path("split.log")), {0, 1, 3},
                                   {0, 3}, ": Error: Input arguments are not containing correct data types.\n",
                                   path("split.log"));
}

// Sets or (null) removes an environment variable for this process. On
// Windows, as a host sets it after the process started (MATLAB's setenv):
// in the process's environment, which the C runtime's copy does not follow.
void set_environment(const char* name, const char* value) {
#if defined(_WIN32)
    const std::wstring wide_name(name, name + std::strlen(name));
    // The empty string is only a placeholder for null, where the call below passes a null pointer
    // and so deletes the variable. An empty `value` instead sets it to empty, a case of its own in
    // the thread test.
    const std::wstring wide_value = value != nullptr ? std::wstring(value, value + std::strlen(value)) : L"";
    ::SetEnvironmentVariableW(wide_name.c_str(), value != nullptr ? wide_value.c_str() : nullptr);
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

TEST_F(CellsplitGateway, TakesItsThreadsFromTheEnvironment) {
    struct Case {
        const char* value;
        int threads;
    };
    // Whole numbers are taken up to 64; 65, 0, trailing characters, empty text and an unset
    // variable all fall back to one thread. The changing values within one process also require
    // the gateway to read the variable on each call.
    const Case cases[] = {{nullptr, 1}, {"8", 8}, {"64", 64}, {"65", 1}, {"0", 1}, {"3x", 1}, {"", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        set_environment("CELLPOST_THREADS", c.value);
        fake = FakeOperation{};
        run(1, split_inputs("cell.csv", "f", number(1), path("split.log")));
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.threads, c.threads);
    }
    // The environment belongs to the process, so the variable is removed to keep it from reaching
    // tests that run later.
    set_environment("CELLPOST_THREADS", nullptr);
}

TEST_F(CellsplitGateway, DeclaresItsApiVersion) {
    expect_declared_api_version();
}

}  // namespace
}  // namespace cellpost::testing
