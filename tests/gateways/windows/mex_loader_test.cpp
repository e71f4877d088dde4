// The .mexw64 files loaded as a MATLAB host loads them: LoadLibrary, the two
// entry points found by name, and calls whose host calls resolve to the
// substitute host's libmx.dll and libmex.dll beside this program. Covers
// each gateway's argument table and a check, a split and a repair of the
// bundled examples through the whole library, and the parameters of the
// pulse example against the rows of a Linux build.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.hpp"
#include "mex.h"
#include "mex_host.hpp"
#include "parameter_rows.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using mex_host::number;
using mex_host::numbers;
using mex_host::string_scalar;
using mex_host::strings;
using mex_host::text;
using mex_host::Value;
using ApiVersion = void (*)(unsigned int*, unsigned int*);

// Entry points come back from GetProcAddress as FARPROC; the detour through
// the generic function type keeps the cast explicit.
template <typename Function>
Function entry_point(HMODULE module, const char* name) {
    // A name that is not exported gives a null pointer, which passes through both casts unchanged
    // and is caught by loaded().
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// Owns one loaded library together with the two functions found in it. The function pointers are
// valid only while the library is loaded, so they must not be used after this object is gone.
class MexModule {
public:
    explicit MexModule(const std::string& name) {
        // Made absolute so that LoadLibraryW opens exactly this file and does not look for the
        // name along its search path.
        const fs::path file = fs::absolute(fs::path(CELLPOST_MEX_DIR) / (name + ".mexw64"));
        handle_ = ::LoadLibraryW(file.c_str());
        // Leaves all three members null: loaded() then reports false and the destructor has
        // nothing to free.
        if (handle_ == nullptr) return;
        function_ = entry_point<mex_host::MexFunction>(handle_, "mexFunction");
        version_ = entry_point<ApiVersion>(handle_, "mexfilerequiredapiversion");
    }
    ~MexModule() {
        if (handle_ != nullptr) ::FreeLibrary(handle_);
    }
    // A copy would hold the same handle and release the library a second time.
    MexModule(const MexModule&) = delete;
    MexModule& operator=(const MexModule&) = delete;

    // Has to be checked before version() or call() is used, because a missing file or a missing
    // export leaves null pointers behind.
    bool loaded() const { return handle_ != nullptr && function_ != nullptr && version_ != nullptr; }
    ApiVersion version() const { return version_; }
    mex_host::CallResult call(int outputs, const std::vector<Value>& inputs) const {
        return mex_host::call(function_, outputs, inputs);
    }

private:
    HMODULE handle_ = nullptr;
    mex_host::MexFunction function_ = nullptr;
    ApiVersion version_ = nullptr;
};

// Reads one output as a double scalar; slot counts from zero, the message from one. When the slot
// is missing, unset or not a single number, the failure is recorded and a value is returned that
// no test expects. It cannot be -1, which the gateways return for refused calls.
double output(const mex_host::CallResult& result, std::size_t slot) {
    if (slot >= result.outputs.size() || !result.outputs[slot].has_value() ||
        result.outputs[slot]->numbers.size() != 1) {
        ADD_FAILURE() << "output " << slot + 1 << " is no double scalar";
        return -12345.0;
    }
    return result.outputs[slot]->numbers[0];
}

TEST(MexLoader, EveryModuleExportsItsEntryPointsAndApiVersion) {
    std::vector<const char*> names = {"cellaudit", "cellsplit", "cellmend"};
#if defined(CELLPOST_HAS_CELLPARAMS)
    names.push_back("cellparams");
#endif
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const MexModule module(name);
        ASSERT_TRUE(module.loaded());
        // Both start at zero, so a function that writes nothing fails the checks below.
        unsigned int built_by = 0;
        unsigned int api = 0;
        module.version()(&built_by, &api);
        EXPECT_EQ(built_by, 0x2019Au);
        EXPECT_EQ(api, 0x07300000u);
    }
}

TEST(MexLoader, ArgumentTablesOfTheLoadedModules) {
    const testing::ScratchDirectory dir;
    // Only a path: the file is never created, as these calls are expected to fail before any
    // measurement is processed.
    const Value data = text(dir / "cell.csv");
    const Value log = text(dir / "call.log");
    // The directory "missing" does not exist, so a log file cannot be opened there.
    const Value no_log = text(testing::utf8_string(dir.path() / "missing" / "call.log"));
    // With its terminator this needs 261 bytes, more than the gateways take for a path. It is a
    // valid character array, so it passes the type check and fails when the text is fetched.
    const Value long_path = text(std::string(260, 'a'));
    const Value letter = text("f");
    const Value umlaut = text(u"\u00e4");  // one character, two bytes in UTF-8
    const Value pair = numbers(1, 2, {1.0, 2.0});
    const Value two_strings = strings(1, 2, {"cell.csv", "call.log"});
    const char* wrong_count = ": Error: Wrong number of input or output parameters or some input(s) are too big.\n";
    const char* not_strings = ": Error: All inputs are not strings.\n";
    // One call and its expected console text, compared in full. An empty message stands for a call
    // that fails without printing; the -1 in its first output is then the only sign.
    struct Case {
        const char* module;
        int outputs;
        std::vector<Value> inputs;
        const char* message;
    };
    // Each row departs from a valid call in one respect, such as the output count, one argument's
    // type or its length, so the message can be traced to a single check.
    const Case cases[] = {
        {"cellaudit", 1, {data, letter, log}, wrong_count},
        {"cellaudit", 2, {data, number(1.0), log}, not_strings},
        {"cellaudit", 2, {long_path, letter, log}, ": Error: Could not get input path.\n"},
        {"cellaudit", 2, {data, umlaut, log}, ": Error: Could not get type of diagnostics.\n"},
        {"cellaudit", 2, {data, letter, long_path}, ": Error: Could not get path to the logging file.\n"},
        {"cellaudit", 2, {data, letter, no_log}, ""},
        {"cellaudit", 2, {two_strings, letter, log}, not_strings},
        {"cellsplit", 2, {data, letter, number(1.0), log}, ": Error: Some problems with input and output arguments.\n"},
        {"cellsplit", 1, {data, letter, pair, log}, ": Error: Input arguments are not containing correct data types.\n"},
        {"cellsplit", 1, {long_path, letter, number(1.0), log}, ": Error: Problem with getting data file name.\n"},
        {"cellsplit", 1, {data, umlaut, number(1.0), log}, ": Error: Problem with getting type of diagnostics.\n"},
        {"cellsplit", 1, {data, letter, number(1.0), long_path}, ": Error: Problem with getting logging file name.\n"},
        {"cellsplit", 1, {data, letter, number(1.0), no_log}, ": Error: Could not open logging file.\n"},
        {"cellmend", 2, {data, log}, wrong_count},
        {"cellmend", 1, {data, number(1.0)}, not_strings},
        {"cellmend", 1, {long_path, log}, ": Error: Could not get input path.\n"},
        {"cellmend", 1, {data, long_path}, ": Error: Could not get path to the logging file.\n"},
        {"cellmend", 1, {data, no_log}, ""},
        {"cellmend", 1, {data, two_strings}, not_strings},
        {"cellsplit", 1, {data, letter, number(1.0), two_strings}, ": Error: Input arguments are not containing correct data types.\n"},
#if defined(CELLPOST_HAS_CELLPARAMS)
        {"cellparams", 2, {data}, wrong_count},
        {"cellparams", 1, {number(1.0)}, not_strings},
        {"cellparams", 1, {mex_host::characters(2, 4, "cell.csv")}, not_strings},
        {"cellparams", 1, {two_strings}, not_strings},
        {"cellparams", 1, {long_path}, ": Error: Could not get input path.\n"},
        {"cellparams", 1, {data, text("pulses")}, ": Error: Unknown table: 'steps', 'summary' or 'segments'.\n"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + ": " + c.message);
        // Loaded afresh for each case and released at the end of the iteration.
        const MexModule module(c.module);
        ASSERT_TRUE(module.loaded());
        const mex_host::CallResult result = module.call(c.outputs, c.inputs);
        EXPECT_FALSE(result.threw);
        EXPECT_EQ(result.printed, c.message);
        EXPECT_EQ(output(result, 0), -1.0);
    }
    // None of the calls may leave anything behind, neither the log file nor the directory for
    // reports.
    EXPECT_FALSE(fs::exists(dir.path() / "call.log"));
    EXPECT_FALSE(fs::exists(dir.path() / "Log_files"));
}

// Counts the entries of a directory, whatever their kind. A missing directory counts as 0, because
// directory_iterator would throw for it.
int segment_files(const fs::path& directory) {
    if (!fs::is_directory(directory)) return 0;
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++n;
    return n;
}

TEST(MexLoader, CheckSplitAndRepairTheExamples) {
    const testing::ScratchDirectory dir;
    for (const char* name : {"cell_example.csv", "cell_faulty.csv"}) {
        // Works on copies, because the repair rewrites its input in place and the outputs are
        // created beside it.
        fs::copy_file(fs::path(CELLPOST_EXAMPLES) / name, dir.path() / name);
    }
    const MexModule audit("cellaudit");
    const MexModule split("cellsplit");
    const MexModule mend("cellmend");
    ASSERT_TRUE(audit.loaded() && split.loaded() && mend.loaded());
    const Value example = text(dir / "cell_example.csv");
    const Value faulty = text(dir / "cell_faulty.csv");

    const mex_host::CallResult checked = audit.call(2, {example, text("f"), text(dir / "audit.log")});
    EXPECT_EQ(checked.printed, "");
    EXPECT_EQ(output(checked, 0), 0.0);
    // The second output is the sequence position, which the split below takes as its third
    // argument, 4.0.
    EXPECT_EQ(output(checked, 1), 4.0);
    // Position 0 means that the report starts with this line, including its CRLF ending.
    EXPECT_EQ(testing::read_file(dir.path() / "Log_files" / "cell_example_errors.log").find("Full control.\r\n"), 0u);

    const mex_host::CallResult made = split.call(1, {example, text("l"), number(4.0), text(dir / "split.log")});
    EXPECT_EQ(output(made, 0), 0.0);
    EXPECT_EQ(segment_files(dir.path() / "Data_exported" / "cell_example_data_exported"), 27);
    const std::string split_log = testing::read_file(dir.path() / "split.log");
    EXPECT_NE(split_log.find("]: All files were succesfully generated."), std::string::npos) << split_log;
    // The first line feed must directly follow a carriage return. If the log had no line feed at
    // all, the left side would be npos and the right side 0, so that fails too.
    EXPECT_EQ(split_log.find("\n"), split_log.find("\r\n") + 1);
    // The extraction's console: one mexPrintf per log line, timestamp included.
    ASSERT_FALSE(made.printed_calls.empty());
    for (const std::string& line : made.printed_calls) {
        EXPECT_EQ(line.rfind("[", 0), 0u) << line;
        // The opening bracket is at index 0 and the closing one at 23, which leaves 22 characters
        // for the timestamp.
        EXPECT_EQ(line.find("]: "), 23u) << line;
        // The first line feed is also the last character, so no call prints two lines or part of
        // one.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    EXPECT_NE(made.printed.find("]: All files were succesfully generated. "), std::string::npos) << made.printed;

    // The count before the repair, which the two audits further down are compared with.
    EXPECT_EQ(output(audit.call(2, {faulty, text("f"), text(dir / "audit.log")}), 0), 11.0);
    // String scalars for the paths and the letter, converted by the host's "char".
    const Value faulty_string = string_scalar(testing::utf8_string(dir.path() / "cell_faulty.csv"));
    const Value audit_log_string = string_scalar(testing::utf8_string(dir.path() / "audit.log"));
    // The same 11 as with character arrays: the conversion changes neither the paths nor the
    // letter.
    EXPECT_EQ(output(audit.call(2, {faulty_string, string_scalar("f"), audit_log_string}), 0), 11.0);
    EXPECT_EQ(output(mend.call(1, {faulty, text(dir / "mend.log")}), 0), 0.0);
    // Has to follow the repair, which wrote to the same path. The findings drop from 11 to 3: a
    // successful repair need not remove all of them.
    EXPECT_EQ(output(audit.call(2, {faulty, text("f"), text(dir / "audit.log")}), 0), 3.0);
}

#if defined(CELLPOST_HAS_CELLPARAMS)
// The rows of the pulse example agree with a Linux build's within the
// fits' tolerance between the platforms; a file that cannot be read is
// reported with its cause.
TEST(MexLoader, ParametersOfThePulseExampleAreLinuxs) {
    const testing::ScratchDirectory dir;
    fs::copy_file(fs::path(CELLPOST_EXAMPLES) / "cell_pulse.csv", dir.path() / "cell_pulse.csv");
    const MexModule params("cellparams");
    ASSERT_TRUE(params.loaded());
    // Without a second argument the gateway returns the table of steps.
    const mex_host::CallResult steps = params.call(1, {text(dir / "cell_pulse.csv")});
    EXPECT_EQ(steps.printed, "");
    ASSERT_TRUE(steps.outputs[0].has_value());
    // The tolerance is relative: a reference value of 2.0 may differ by 0.0002. A fatal failure
    // inside the helper ends only the helper, so the calls below still run.
    testing::expect_struct_rows(*steps.outputs[0], testing::json_rows(testing::read_file(CELLPOST_REFERENCE_ROWS)),
                                1e-4);
    // The other tables come from the same steps: one element per step, and
    // one per segment.
    const mex_host::CallResult summary = params.call(1, {text(dir / "cell_pulse.csv"), string_scalar("summary")});
    ASSERT_TRUE(summary.outputs[0].has_value());
    EXPECT_EQ(summary.outputs[0]->rows, steps.outputs[0]->rows);
    // The table name is given as a character array here and as a string scalar above; both forms
    // are accepted.
    const mex_host::CallResult segments = params.call(1, {text(dir / "cell_pulse.csv"), text("segments")});
    ASSERT_TRUE(segments.outputs[0].has_value());
    EXPECT_EQ(segments.outputs[0]->field_names.front(), "segment");

    const mex_host::CallResult missing = params.call(1, {text(dir / "absent.csv")});
    // Compares only the beginning, so that further text may follow the cause.
    EXPECT_EQ(missing.printed.rfind(": Error: parameters failed: the file cannot be read", 0), 0u) << missing.printed;
    EXPECT_EQ(output(missing, 0), -1.0);
}
#endif

}  // namespace
}  // namespace cellpost
