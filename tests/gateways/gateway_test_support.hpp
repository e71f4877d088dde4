// Helpers of the gateway tests: a call through the substitute host with the
// console captured, the shape of the console timestamp, and a fixture that
// resets the fake operations and offers a scratch directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.hpp"
#include "fake_operations.hpp"
#include "mex.h"
#include "mex_host.hpp"

namespace cellpost::testing {

// The argument messages that cellaudit and cellmend share.
inline constexpr const char* wrong_count =
    ": Error: Wrong number of input or output parameters or some input(s) are too big.\n";
inline constexpr const char* not_strings = ": Error: All inputs are not strings.\n";
inline constexpr const char* no_input_path = ": Error: Could not get input path.\n";
inline constexpr const char* no_log_path = ": Error: Could not get path to the logging file.\n";

using mex_host::number;
using mex_host::numbers;
using mex_host::string_scalar;
using mex_host::strings;
using mex_host::text;
using mex_host::Value;

struct Outcome {
    mex_host::CallResult call;
    std::string console;  // what reached standard output during the call

    // Output `slot` as a double scalar; fails the test when it is not one.
    double output(std::size_t slot) const {
        EXPECT_LT(slot, call.outputs.size());
        if (slot >= call.outputs.size() || !call.outputs[slot].has_value()) {
            ADD_FAILURE() << "output " << slot + 1 << " was not set";
            return -12345.0;
        }
        const Value& value = *call.outputs[slot];
        EXPECT_EQ(value.array_class, mex_host::ArrayClass::numeric);
        EXPECT_EQ(value.rows, 1U);
        EXPECT_EQ(value.columns, 1U);
        return value.numbers.empty() ? -12345.0 : value.numbers[0];
    }
};

inline Outcome run(int outputs, const std::vector<Value>& inputs) {
    Outcome outcome;
    ::testing::internal::CaptureStdout();
    outcome.call = mex_host::call(outputs, inputs);
    outcome.console = ::testing::internal::GetCapturedStdout();
    return outcome;
}

// Exactly one console timestamp, "[YYYY/MM/DD hh:mm:ss AM]: ", and nothing else.
inline bool is_console_timestamp(const std::string& text) {
    static const std::regex stamp(R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (AM|PM)\]: )");
    return std::regex_match(text, stamp);
}

inline std::string repeated(std::size_t count, char c = 'p') { return std::string(count, c); }

// A numeric row of `count` elements, for arguments that are too big and not text.
inline Value numeric_row(std::size_t count) { return numbers(1, count, std::vector<double>(count, 1.0)); }

// A case of an argument table: the call to make (given a log path that can
// be written) and the message the gateway must print.
struct ArgumentCase {
    const char* name;
    int outputs;
    std::function<std::vector<Value>(const std::string& log_path)> inputs;
    const char* message;
};

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override { fake = FakeOperation{}; }

    std::string path(const char* name) const { return scratch / name; }

    // Every case fails with its message behind one console timestamp,
    // leaves the outputs at their defaults, runs no operation and creates
    // no log file.
    void expect_argument_errors(const std::vector<ArgumentCase>& cases, const std::vector<double>& defaults) {
        int index = 0;
        for (const ArgumentCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string log = scratch / ("case" + std::to_string(index++) + ".log");
            const Outcome outcome = run(c.outputs, c.inputs(log));
            EXPECT_EQ(outcome.call.printed, c.message);
            EXPECT_TRUE(is_console_timestamp(outcome.console)) << outcome.console;
            EXPECT_FALSE(outcome.call.threw);
            for (std::size_t slot = 0; slot < defaults.size() && slot < outcome.call.outputs.size(); ++slot) {
                if (c.outputs > static_cast<int>(slot) || slot == 0) {
                    EXPECT_EQ(outcome.output(slot), defaults[slot]) << "output " << slot + 1;
                }
            }
            EXPECT_EQ(fake.calls, 0);
            EXPECT_FALSE(std::filesystem::exists(log));
        }
    }

    // Calls the gateway with a log path that names the measurement file in
    // another spelling. The gateway must refuse it before the log is opened:
    // opening it would empty the measurement file.
    Outcome run_with_measurement_file_as_log(
        int outputs, const std::function<std::vector<Value>(const std::string& data, const std::string& log)>& inputs) {
        const std::string data = path("cell.csv");
        const std::string bytes = "measured data\r\n";
        write_file(data, bytes);
        // Another spelling of the path, and a hard link under another name.
        std::filesystem::create_hard_link(data, scratch.path() / "alias.log");
        Outcome outcome;
        for (const std::string& log : {(scratch.path() / "." / "cell.csv").string(), path("alias.log")}) {
            SCOPED_TRACE(log);
            outcome = run(outputs, inputs(data, log));
            EXPECT_EQ(fake.calls, 0);
            EXPECT_EQ(outcome.output(0), -1.0);
            EXPECT_EQ(read_file(data), bytes);
        }
        return outcome;
    }

    // Calls the gateway with a log path that is a hard link, a symbolic link
    // or a dangling link to another file: the operation runs, its log
    // becomes a file of its own at the log path, and the other file (or the
    // missing target) stays as it was.
    void expect_log_never_written_through_links(
        int outputs, const std::function<std::vector<Value>(const std::string& log)>& inputs) {
        namespace fs = std::filesystem;
        const fs::path other = scratch.path() / "other.csv";
        const fs::path victim = scratch.path() / "victim";
        const fs::path log = scratch.path() / "alias.log";
        const std::string bytes = "measured data\r\n";
        for (int link = 0; link < 3; ++link) {
            SCOPED_TRACE(link == 0 ? "hard link" : link == 1 ? "symbolic link" : "dangling link");
            fake = FakeOperation{};
            fs::remove(log);
            write_file(other.string(), bytes);
            std::error_code made;
            if (link == 0) fs::create_hard_link(other, log, made);
            if (link == 1) fs::create_symlink(other, log, made);
            if (link == 2) fs::create_symlink(victim, log, made);
            // Wine's file system has no symbolic links; the hard link is
            // tried everywhere.
            if (made && link > 0) continue;
            ASSERT_FALSE(made) << made.message();
            run(outputs, inputs(log.string()));
            EXPECT_EQ(fake.calls, 1);
            EXPECT_EQ(read_file(other.string()), bytes);
            EXPECT_EQ(fs::hard_link_count(other), 1U);
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
            EXPECT_EQ(read_file(log.string()), crlf(fake_log_line));
        }
    }

    // The operation's log lines reach the command window through mexPrintf,
    // one call per line with its console timestamp, and nothing reaches
    // standard output.
    void expect_console_through_mex_printf(int outputs, const std::vector<Value>& inputs) {
        fake.console_lines = {"first line\n", "a second, longer line of " + repeated(2000, 'x') + "\n"};
        const Outcome outcome = run(outputs, inputs);
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(outcome.console, "");
        ASSERT_EQ(outcome.call.printed_calls.size(), fake.console_lines.size()) << outcome.call.printed;
        for (std::size_t i = 0; i < fake.console_lines.size(); ++i) {
            const std::string& printed = outcome.call.printed_calls[i];
            const std::size_t stamp = printed.find("]: ") + 3;
            EXPECT_TRUE(is_console_timestamp(printed.substr(0, stamp))) << printed;
            EXPECT_EQ(printed.substr(stamp), fake.console_lines[i]);
        }
    }

    // Each text argument at `positions`, then all of them at once, given as
    // a string scalar: the gateway runs the operation exactly as with the
    // character arrays and writes the same log file. Given as a 1x2 string
    // array, a path argument at `paths` is refused with `wrong_type`.
    void expect_string_scalars_accepted(int outputs, const std::vector<Value>& inputs,
                                        const std::vector<std::size_t>& positions,
                                        const std::vector<std::size_t>& paths, const char* wrong_type,
                                        const std::string& log) {
        run(outputs, inputs);
        ASSERT_EQ(fake.calls, 1);
        const FakeOperation expected = fake;
        const std::string log_bytes = read_file(log);
        auto as_string = [](const Value& chars) {
            std::string narrow;
            for (const char16_t unit : chars.characters) narrow.push_back(static_cast<char>(unit));
            return string_scalar(narrow);
        };
        std::vector<std::vector<Value>> calls;
        std::vector<Value> all = inputs;
        for (const std::size_t i : positions) {
            calls.push_back(inputs);
            calls.back()[i] = as_string(inputs[i]);
            all[i] = as_string(inputs[i]);
        }
        calls.push_back(all);
        for (std::size_t k = 0; k < calls.size(); ++k) {
            SCOPED_TRACE("string scalars, call " + std::to_string(k));
            fake = FakeOperation{};
            std::filesystem::remove(log);
            const Outcome outcome = run(outputs, calls[k]);
            EXPECT_EQ(outcome.call.printed, "");
            EXPECT_EQ(fake.calls, 1);
            EXPECT_EQ(fake.path, expected.path);
            EXPECT_EQ(fake.diagnostics_type, expected.diagnostics_type);
            EXPECT_EQ(fake.sequence_position, expected.sequence_position);
            EXPECT_EQ(read_file(log), log_bytes);
        }
        for (const std::size_t i : paths) {
            SCOPED_TRACE("string array at " + std::to_string(i));
            fake = FakeOperation{};
            std::vector<Value> call = inputs;
            call[i] = strings(1, 2, {"cell.csv", "other.csv"});
            const Outcome outcome = run(outputs, call);
            EXPECT_EQ(outcome.call.printed, wrong_type);
            EXPECT_TRUE(is_console_timestamp(outcome.console)) << outcome.console;
            EXPECT_EQ(fake.calls, 0);
        }
    }

    ScratchDirectory scratch;
};

// Every gateway declares the MEX API it was built for.
inline void expect_declared_api_version() {
    unsigned int built_by = 0;
    unsigned int target_api = 0;
    mexfilerequiredapiversion(&built_by, &target_api);
    EXPECT_EQ(built_by, 0x2019AU);
    EXPECT_EQ(target_api, 0x07300000U);
}

}  // namespace cellpost::testing
