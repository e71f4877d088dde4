// The parameters gateway on the substitute host, through the whole library:
// its struct array against the tool's own rows of the same file, and its
// argument table.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json_object.hpp"
#include "common/run_program.hpp"
#include "gateway_test_support.hpp"
#include "generator.hpp"
#include "parameter_rows.hpp"

namespace cellpost::testing {
namespace {

namespace fs = std::filesystem;
using mex_host::ArrayClass;

// Pairs the name of a table in the gateway with the option that makes the tool print the same
// table, so that each can be held against the other.
struct Table {
    const char* name;    // the gateway's second argument
    const char* option;  // the tool's
};
// The tool needs no option for the steps, which a null option stands for: tool_table() then leaves
// the argument out.
constexpr Table tables[] = {{"steps", nullptr}, {"summary", "--summary"}, {"segments", "--per-segment"}};

// One message for every name that is not exactly one of the three: other words, capitals, a longer
// word that begins with a name, an empty text and a text too long to copy.
constexpr const char* unknown_table = ": Error: Unknown table: 'steps', 'summary' or 'segments'.\n";

// The tool's table of `path`: its CSV header's names, and its JSON rows.
struct ToolTable {
    // In the order of the header, which the field names of the struct array must follow. They are
    // taken from the CSV because a file without steps still gives a header there, while its JSON
    // has no rows to take names from.
    std::vector<std::string> columns;
    std::vector<JsonValue> rows;
};

// Runs the tool twice on the same file, once for the names and once for the rows. The expectations
// in it are not fatal, since gtest's fatal ones need a function that returns void: after a failed
// run it goes on with whatever was printed.
ToolTable tool_table(const std::string& path, const Table& table, const fs::path& directory) {
    ToolTable out;
    std::vector<std::string> csv = {"parameters", "--csv"};
    std::vector<std::string> json = {"parameters", "--json"};
    if (table.option != nullptr) {
        // Both runs get the same option; otherwise the names would belong to one table and the
        // rows to another.
        csv.push_back(table.option);
        json.push_back(table.option);
    }
    csv.push_back(path);
    json.push_back(path);
    const ProgramOutcome header = run_program(CELLPOST_TOOL, csv, directory);
    const ProgramOutcome rows = run_program(CELLPOST_TOOL, json, directory);
    EXPECT_EQ(header.status, 0) << header.err;
    EXPECT_EQ(rows.status, 0) << rows.err;
    const std::string csv_text = console_lines(header.out, "stdout");
    // Without a line end find() gives npos, and substr() then takes the whole text as the header.
    const std::string names = csv_text.substr(0, csv_text.find('\n'));
    // Splits at each comma, so a column name must not contain one. For "a,b" the first round takes
    // "a" and sets at to 2, the second finds no comma, takes "b" up to the size 3 and sets at to
    // 4, which ends the loop. The <= matters for a header that ends in a comma: at then equals the
    // size, and the empty last name is still added.
    for (std::size_t at = 0; at <= names.size();) {
        std::size_t end = names.find(',', at);
        if (end == std::string::npos) end = names.size();
        out.columns.push_back(names.substr(at, end - at));
        at = end + 1;
    }
    out.rows = json_rows(console_lines(rows.out, "stdout"));
    return out;
}

class CellparamsGateway : public GatewayTest {
protected:
    // A small dynamic cell of two RC pairs with the generator's faults, so
    // that both kinds of step, two-pair fits and flags are among its rows.
    std::string generated_cell() {
        generator::Options options;
        // The seed is fixed, so that the rows the tests look for among the generated ones do not
        // come and go between runs.
        options.seed = 11;
        options.lines = 30000;
        options.faults = true;
        options.cell.dynamic = true;
        options.cell.pairs = 2;
        options.cell.pulse_off_s = 90;
        const std::string file = path("dynamic.csv");
        write_file(file, generator::generate(options));
        return file;
    }
};

TEST_F(CellparamsGateway, RowsAreTheToolsRowsOfEveryTable) {
    const std::string example = path("cell_pulse.csv");
    fs::copy_file(fs::path(CELLPOST_EXAMPLES) / "cell_pulse.csv", example);
    for (const std::string& file : {example, generated_cell()}) {
        for (const Table& table : tables) {
            SCOPED_TRACE(file + ", " + table.name);
            const Outcome outcome = run(1, {text(file), text(table.name)});
            EXPECT_EQ(outcome.call.printed, "");
            EXPECT_EQ(outcome.console, "");
            // Fatal, because the lines below read through the optional, which must not be done
            // when it is empty.
            ASSERT_TRUE(outcome.call.outputs[0].has_value());
            const ToolTable expected = tool_table(file, table, scratch.path());
            // Without this, two empty tables would agree and the comparison would prove nothing.
            EXPECT_FALSE(expected.rows.empty());
            EXPECT_EQ(outcome.call.outputs[0]->field_names, expected.columns);
            // The tolerance is 0: the gateway and the tool must give the same numbers, not merely
            // close ones.
            expect_struct_rows(*outcome.call.outputs[0], expected.rows, 0);
        }
    }
}

// The rows that the Windows build's module must give too: the pulse
// example's steps as this build gave them, within the platforms' tolerance
// of the fits.
TEST_F(CellparamsGateway, PulseExampleGivesTheReferenceRows) {
    // Only the path is given, so this also relies on the steps being the default table.
    const Outcome outcome = run(1, {text(std::string(CELLPOST_EXAMPLES) + "/cell_pulse.csv")});
    ASSERT_TRUE(outcome.call.outputs[0].has_value());
    expect_struct_rows(*outcome.call.outputs[0], json_rows(read_file(CELLPOST_REFERENCE_ROWS)), 1e-4);
}

TEST_F(CellparamsGateway, StepsAreTheDefaultAndTextMayBeStringScalars) {
    const std::string file = generated_cell();
    const Outcome named = run(1, {text(file), text("steps")});
    ASSERT_TRUE(named.call.outputs[0].has_value());
    // Refers into the outcome above, which has to stay alive for the comparisons at the end of the
    // test.
    const Value& steps = *named.call.outputs[0];
    // Both kinds, a flag and a two-pair fit are among the rows.
    bool flagged = false, two_pairs = false, r = false, d = false;
    // Each flag stays true once one element has shown it. The class and the size of a field tell
    // whether it is filled: a flag counts only as a character array, and a second time constant
    // only when it has exactly one element.
    for (std::size_t e = 0; e < steps.elements(); ++e) {
        flagged = flagged || steps.field(e, "flag")->array_class == ArrayClass::character;
        two_pairs = two_pairs || steps.field(e, "tau2_s")->elements() == 1;
        r = r || steps.field(e, "kind")->characters == u"R";
        d = d || steps.field(e, "kind")->characters == u"D";
    }
    // Makes sure that the comparisons below cover every kind of field content, not just a table of
    // plain rows.
    EXPECT_TRUE(flagged && two_pairs && r && d);
    // No output asked for still gives the table, as MATLAB's ans.
    for (const auto& [outputs, inputs] : std::vector<std::pair<int, std::vector<Value>>>{
             {1, {text(file)}}, {0, {text(file)}}, {1, {string_scalar(file), string_scalar("steps")}}}) {
        const Outcome outcome = run(outputs, inputs);
        EXPECT_EQ(outcome.call.printed, "");
        ASSERT_TRUE(outcome.call.outputs[0].has_value());
        // Names and number of fields are compared first because the comparison of the contents
        // only says true or false; a difference in layout is then reported with its values.
        EXPECT_EQ(outcome.call.outputs[0]->field_names, steps.field_names);
        EXPECT_EQ(outcome.call.outputs[0]->fields.size(), steps.fields.size());
        EXPECT_TRUE(outcome.call.outputs[0]->fields == steps.fields);
    }
}

TEST_F(CellparamsGateway, FileWithoutStepsGivesNoElementsWithTheFields) {
    const std::string file = path("header.csv");
    // Only a header line, so the file can be read but holds no data. That must give an empty
    // struct array of 0 by 1 with all its field names, not the -1 of a failure, so that a caller
    // can still use the fields.
    write_file(file, "Time,Stamp,Header\r\n");
    for (const Table& table : tables) {
        SCOPED_TRACE(table.name);
        const Outcome outcome = run(1, {text(file), text(table.name)});
        ASSERT_TRUE(outcome.call.outputs[0].has_value());
        const Value& rows = *outcome.call.outputs[0];
        EXPECT_EQ(rows.array_class, ArrayClass::structure);
        EXPECT_EQ(rows.rows, 0U);
        EXPECT_EQ(rows.columns, 1U);
        EXPECT_EQ(rows.field_names, tool_table(file, table, scratch.path()).columns);
    }
}

TEST_F(CellparamsGateway, RejectsArgumentsInTableOrder) {
    // The case table hands a log path to each function, but this gateway has no log argument, so
    // the path is ignored.
    auto data = [](const std::string&) { return text("cell.csv"); };
    // Counts are tested first, then types and shapes, then the copies and the table name. Text
    // must be a single row here: 2x4 characters are refused as not a string, whereas the check
    // gateway lets a 2x130 path through to the copy. An empty table name is an unknown table, not
    // a missing argument that would fall back to the steps.
    const std::vector<ArgumentCase> cases = {
        {"two outputs", 2, [&](const std::string& l) { return std::vector<Value>{data(l)}; }, wrong_count},
        {"no input", 1, [](const std::string&) { return std::vector<Value>{}; }, wrong_count},
        {"three inputs", 1,
         [&](const std::string& l) { return std::vector<Value>{data(l), text("steps"), text("x")}; }, wrong_count},
        {"data path of 261 characters", 1,
         [](const std::string&) { return std::vector<Value>{text(repeated(261))}; }, wrong_count},
        {"numeric data path", 1, [](const std::string&) { return std::vector<Value>{number(1)}; }, not_strings},
        {"numeric table", 1, [&](const std::string& l) { return std::vector<Value>{data(l), number(1)}; },
         not_strings},
        {"data path of two rows", 1,
         [](const std::string&) { return std::vector<Value>{mex_host::characters(2, 4, "cell.csv")}; },
         not_strings},
        {"table of two rows", 1,
         [&](const std::string& l) { return std::vector<Value>{data(l), mex_host::characters(2, 1, "ss")}; },
         not_strings},
        {"data path as a string array", 1,
         [](const std::string&) { return std::vector<Value>{strings(1, 2, {"a.csv", "b.csv"})}; }, not_strings},
        {"data path of 260 characters", 1,
         [](const std::string&) { return std::vector<Value>{text(repeated(260))}; }, no_input_path},
        {"data path of 130 characters beyond ASCII", 1,
         [](const std::string&) { return std::vector<Value>{text(std::u16string(130, u'\u00e9'))}; },
         no_input_path},
        {"unknown table", 1, [&](const std::string& l) { return std::vector<Value>{data(l), text("pulses")}; },
         unknown_table},
        {"table in capitals", 1, [&](const std::string& l) { return std::vector<Value>{data(l), text("Steps")}; },
         unknown_table},
        {"table with more after a name", 1,
         [&](const std::string& l) { return std::vector<Value>{data(l), text("segmentsx")}; }, unknown_table},
        {"table name too long to copy", 1,
         [&](const std::string& l) { return std::vector<Value>{data(l), text("segments, please")}; },
         unknown_table},
        {"empty table", 1, [&](const std::string& l) { return std::vector<Value>{data(l), text("")}; },
         unknown_table},
    };
    // A refused call gives the number -1 in place of a struct array, so a caller can tell the two
    // apart by class.
    expect_argument_errors(cases, {-1.0});
}

TEST_F(CellparamsGateway, FileThatCannotBeReadIsReportedWithItsCause) {
    // An empty path passes the argument tests and fails only when the file is opened, so it is
    // reported like an absent file.
    for (const std::string& file : {path("absent.csv"), std::string()}) {
        SCOPED_TRACE(file);
        const Outcome outcome = run(1, {text(file)});
        // rfind() from position 0 can only match at the very start, so this tests the beginning of
        // the message and leaves the cause after it open.
        EXPECT_EQ(outcome.call.printed.rfind(": Error: parameters failed: the file cannot be read", 0), 0U)
            << outcome.call.printed;
        EXPECT_EQ(outcome.call.printed.back(), '\n');
        // The first line end is also the last character, so the message is exactly one line.
        EXPECT_EQ(outcome.call.printed.find('\n'), outcome.call.printed.size() - 1);
        // Unlike a refused argument table name or path, this failure comes from the library's run,
        // and the console output must be nothing but its timestamp.
        EXPECT_TRUE(is_console_timestamp(outcome.console)) << outcome.console;
        EXPECT_EQ(outcome.output(0), -1.0);
    }
}

TEST_F(CellparamsGateway, DeclaresItsApiVersion) {
    expect_declared_api_version();
}

}  // namespace
}  // namespace cellpost::testing
