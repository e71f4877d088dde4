// The tool's overview, segment table and findings: `overview`, `segments`,
// `audit --findings`, and the segment table that `run` and `split` write
// beside the export directory.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_program.hpp"
#include "common/test_support.hpp"
#include "common/experiment.hpp"
#include "generator.hpp"

namespace cellpost::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fixture object of its own and with it its own directory. The tool runs with
// that directory as its working directory, so a relative name in the arguments, in write() and in
// at() means the same file.
class ToolOverview : public ::testing::Test {
protected:
    ProgramOutcome tool(const std::vector<std::string>& args) const {
        return run_program(CELLPOST_TOOL, args, dir_.path());
    }
    fs::path at(const std::string& name) const { return dir_.path() / name; }
    void write(const std::string& name, const std::string& text) const { write_file(dir_ / name, text); }

    ScratchDirectory dir_;
};

// Counts newline characters, so an unfinished last line is not counted: "a\nb" gives 1.
std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += c == '\n';
    return n;
}

TEST_F(ToolOverview, OverviewWritesThePageBesideTheFileOrIntoTheDirectory) {
    write("a.csv", clean_experiment("CD"));
    const ProgramOutcome beside = tool({"overview", "-q", "a.csv"});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_TRUE(fs::exists(at("a_overview.html")));
    // The test data puts two segments, C and D, ahead of the standard sequence, which therefore
    // starts at segment 3.
    EXPECT_NE(beside.out.find("a.csv: no findings, standard sequence at segment 3; overview "), std::string::npos)
        << beside.out;

    const ProgramOutcome json = tool({"overview", "--json", "-o", "pages", "a.csv"});
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(fs::exists(at("pages") / "a_overview.html"));
    // Matched as one string, so the order of the keys and the spacing between them are part of
    // what is checked.
    EXPECT_NE(json.out.find("\"command\": \"overview\", \"result\": 0, \"sequence_position\": 3, \"status\": \"ok\", "
                            "\"error\": null, \"overview\": "),
              std::string::npos)
        << json.out;

    const ProgramOutcome missing = tool({"overview", "-q", "missing.csv"});
    EXPECT_EQ(missing.status, 2);
    // A file that cannot be opened still gets its result line on stdout, together with exit status
    // 2, and no page is created for it.
    EXPECT_EQ(missing.out.rfind("missing.csv: check failed: cannot open", 0), 0u) << missing.out;
    EXPECT_FALSE(fs::exists(at("missing_overview.html")));
}

TEST_F(ToolOverview, OutputDirTakesTheReportAndThePage) {
    fs::create_directories(at("raw"));
    write("raw/a.csv", clean_experiment("CD"));
    for (const char* option : {"--output-dir", "-o"}) {
        SCOPED_TRACE(option);
        // Without this, the page and report written for the first spelling of the option would
        // satisfy the checks for the second.
        fs::remove_all(at("out"));
        const ProgramOutcome o = tool({"overview", "-q", option, "out", native("raw/a.csv")});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(fs::is_regular_file(at("out") / "a_overview.html"));
        EXPECT_TRUE(fs::is_regular_file(at("out") / "Log_files" / "a_errors.log"));
        // The data folder is left as it was.
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(at("raw")), fs::directory_iterator()),
                  std::vector<fs::path>{at("raw") / "a.csv"});
    }
}

TEST_F(ToolOverview, DetailViewsOfTheSegmentsAskedFor) {
    write("a.csv", clean_experiment("CD"));
    // The R segments of the sequence are segment files 2, 14, 15 and 16.
    const ProgramOutcome o = tool({"overview", "-q", "--detail", "R,20-21", "a.csv"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string page = read_file(at("a_overview.html"));
    // R selects segments by type and 20-21 by number; the page has to show the union of both. The
    // numbers count from the start of the sequence, not from the start of the file.
    for (const int n : {2, 14, 15, 16, 20, 21}) {
        EXPECT_NE(page.find("<section class=\"detail\" id=\"segment-" + std::to_string(n) + "\">"), std::string::npos)
            << n;
    }
    // Segment 1 is a C segment that was not asked for. The closing quote in the search text keeps
    // segment-14, 15 and 16 from matching.
    EXPECT_EQ(page.find("id=\"segment-1\""), std::string::npos);
    // An unknown type, a descending range, an empty list and an empty item within a list are each
    // usage errors, and the message has to name the option.
    for (const char* bad : {"X", "2-1", "", "R,,D"}) {
        SCOPED_TRACE(bad);
        const ProgramOutcome refused = tool({"overview", "--detail", bad, "a.csv"});
        EXPECT_EQ(refused.status, 64);
        EXPECT_NE(refused.err.find("--detail"), std::string::npos) << refused.err;
    }
}

TEST_F(ToolOverview, ParametersAddTheirPlotsOnlyWhenAsked) {
    generator::Options options;
    // Eight hours of data: 8 * 3600 seconds.
    options.seconds = 28800;
    options.cell.dynamic = true;
    write("a.csv", generator::generate(options));
    const ProgramOutcome plain = tool({"overview", "-q", "a.csv"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Read now, because the next run writes its page under the same name.
    const std::string page = read_file(at("a_overview.html"));
    EXPECT_EQ(page.find("id=\"plot-ro-soc\""), std::string::npos);
    const ProgramOutcome asked = tool({"overview", "--parameters", "--detail", "R", "a.csv"});
    ASSERT_EQ(asked.status, 0) << asked.err;
    const std::string with = read_file(at("a_overview.html"));
    // A build without the parameters says so and writes the page as it is.
    const bool available = asked.err.find("this build has no parameters") == std::string::npos;
    // All three plots must agree with what the tool said on stderr: present when the build has the
    // parameters, absent when it does not.
    EXPECT_EQ(with.find("id=\"plot-ro-soc\"") != std::string::npos, available) << asked.err;
    EXPECT_EQ(with.find("id=\"plot-ocv\"") != std::string::npos, available);
    EXPECT_EQ(with.find("class=\"relaxation-figure\"") != std::string::npos, available);
    if (!available) {
        // The comparison starts at the Segments heading because the second run also asked for the
        // details of the R segments, so the part above may differ. Both pages must have the
        // heading, since substr throws when find returns npos.
        EXPECT_EQ(with.substr(with.find("<h2>Segments")), page.substr(page.find("<h2>Segments")));
    }
}

TEST_F(ToolOverview, SegmentsPrintsTheTableInEachForm) {
    write("a.csv", clean_experiment("CD"));
    const ProgramOutcome text = tool({"segments", "a.csv"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The header, 2 segments before the sequence and 26 in it.
    EXPECT_EQ(count_lines(text.out), 29u);
    EXPECT_EQ(text.out.rfind("number  type  index", 0), 0u) << text.out;

    const ProgramOutcome csv = tool({"segments", "--csv", "a.csv"});
    ASSERT_EQ(csv.status, 0);
    // Splits the output at each newline. Text after the last newline would be dropped, so the row
    // count below is also a count of finished lines.
    const std::vector<std::string> rows = [&] {
        std::vector<std::string> out;
        std::size_t begin = 0;
        for (std::size_t end; (end = csv.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
            out.push_back(csv.out.substr(begin, end - begin));
        }
        return out;
    }();
    ASSERT_EQ(rows.size(), 29u);
    EXPECT_EQ(rows[0].substr(0, 30), "number,type,index,first_line,l");
    EXPECT_EQ(rows[1].substr(0, 6), ",C,1,5");  // outside the window: no number
    // Row 0 is the header, so the row position equals the segment's index in the file. The number
    // is that index less the two segments before the sequence: index 3 becomes 1 and index 28
    // becomes 26.
    EXPECT_EQ(rows[3].substr(0, 6), "1,C,3,");
    EXPECT_EQ(rows[28].substr(0, 8), "26,D,28,");

    const ProgramOutcome json = tool({"segments", "--json", "a.csv"});
    ASSERT_EQ(json.status, 0);
    // JSON lines have no header, which leaves 2 + 26 = 28. A segment outside the window has a null
    // number where the CSV field is empty.
    EXPECT_EQ(count_lines(json.out), 28u);
    EXPECT_EQ(json.out.rfind("{\"number\": null, \"type\": \"C\", \"index\": 1, ", 0), 0u) << json.out;

    // The two output forms exclude each other.
    EXPECT_EQ(tool({"segments", "--csv", "--json", "a.csv"}).status, 64);
    // Only the file is read: no report, no export.
    EXPECT_FALSE(fs::exists(at("Log_files")));
    EXPECT_FALSE(fs::exists(at("Data_exported")));
    EXPECT_EQ(tool({"segments", "missing.csv"}).status, 2);
}

TEST_F(ToolOverview, AuditFindingsAsJsonLines) {
    ExperimentBuilder experiment(3);
    experiment.segments("CRD");
    // A line of three fields: a finding with its field count.
    experiment.raw("1,2,3\r\n");
    write("f.csv", experiment.text());

    const ProgramOutcome to_file = tool({"audit", "-q", "--findings", "f.jsonl", "f.csv"});
    // Findings give exit status 1, unlike a file that cannot be read, which gives 2.
    EXPECT_EQ(to_file.status, 1);
    const std::string records = read_file(at("f.jsonl"));
    // The finding about the missing sequence belongs to no single line, so its line is null, and
    // the fields key appears just for the wrong field count.
    EXPECT_EQ(records,
              "{\"file\": \"f.csv\", \"line\": 23, \"kind\": \"wrong_field_count\", \"message\": \"Line does not "
              "contain correct number of parameters.\", \"fields\": 3}\n"
              "{\"file\": \"f.csv\", \"line\": null, \"kind\": \"no_standard_sequence\", \"message\": \"No standard "
              "segment sequence was found.\"}\n");

    // To stdout, which then holds JSON lines alone: the plain result line
    // goes to stderr, a JSON one stays among them.
    const ProgramOutcome to_stdout = tool({"audit", "-q", "--findings", "-", "f.csv"});
    EXPECT_EQ(console_lines(to_stdout.out, "stdout"), records);
    EXPECT_EQ(console_lines(to_stdout.err, "stderr"), "f.csv: 2 findings, no standard sequence; report " +
                                                          (fs::path("Log_files") / "f_errors.log").string() + "\n");
    const ProgramOutcome as_json = tool({"audit", "-q", "--json", "--findings", "-", "f.csv"});
    const std::string json_out = console_lines(as_json.out, "stdout");
    // The result record has to follow the findings: the output must begin with the same records as
    // the file had, and the rest must begin with the audit's own record.
    ASSERT_EQ(json_out.rfind(records, 0), 0u) << json_out;
    EXPECT_EQ(json_out.substr(records.size()).rfind("{\"file\": \"f.csv\", \"command\": \"audit\"", 0), 0u) << json_out;
    // The findings file may never be a measurement file.
    EXPECT_EQ(tool({"audit", "-q", "--findings", "f.csv", "f.csv"}).status, 64);
    // The refusal has to come before the findings file is opened for writing, which could empty
    // the measurement file.
    EXPECT_EQ(read_file(at("f.csv")), experiment.text());
}

TEST_F(ToolOverview, RunAndSplitWriteTheSegmentTableBesideTheExportDirectory) {
    write("a.csv", clean_experiment("CD"));
    const ProgramOutcome run = tool({"run", "-q", "a.csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path table = at("Data_exported") / "a_segments.csv";
    ASSERT_TRUE(fs::exists(table));
    const std::string from_run = read_file(table);
    EXPECT_EQ(count_lines(from_run), 29u);
    // Rows end in CRLF. The searches further down use that to anchor a match at the start of a
    // row.
    EXPECT_NE(from_run.find("\r\n"), std::string::npos);
    // The export directory holds only the segment files.
    std::size_t files = 0;
    // The table belongs one level up, so a table written in here would fail both the name check
    // and the count of 26.
    for (const auto& entry : fs::directory_iterator(at("Data_exported") / "a_data_exported")) {
        EXPECT_NE(entry.path().filename().string().find("_segment_"), std::string::npos);
        ++files;
    }
    EXPECT_EQ(files, 26u);

    // A split at the same position writes the same table; at another one,
    // the numbers follow that position.
    fs::remove(table);
    // Position 3 is where the run found the sequence by itself, so both commands number the same
    // segments.
    ASSERT_EQ(tool({"split", "-q", "-p", "3", "a.csv"}).status, 0);
    EXPECT_EQ(read_file(table), from_run);
    ASSERT_EQ(tool({"split", "-q", "-p", "1", "a.csv"}).status, 0);
    const std::string from_one = read_file(table);
    // The number is index - position + 1 and stops at 27. From position 1, index 27 still gets 27
    // and index 28 gets none. From position 3 the file ends first, with index 28 as number 26.
    EXPECT_NE(from_one.find("\r\n1,C,1,"), std::string::npos);
    EXPECT_NE(from_one.find("\r\n27,D,27,"), std::string::npos);
    EXPECT_NE(from_one.find("\r\n,D,28,"), std::string::npos);

    // Gathered from the extraction's own pass on one thread, or by a pass of
    // its own beside it on more: the same table and segment files.
    for (const char* command : {"split", "run"}) {
        SCOPED_TRACE(command);
        // Entry 0 holds the result of one thread and entry 1 that of three.
        std::vector<std::string> tables;
        std::vector<std::string> segment_files;
        for (const char* threads : {"1", "3"}) {
            // Clears the earlier output, so that what is read back below comes from this run.
            fs::remove_all(at("Data_exported"));
            const ProgramOutcome outcome = tool({command, "-q", "--threads", threads, "a.csv"});
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            tables.push_back(read_file(table));
            std::string all;
            for (int n = 1; n <= 26; ++n) {
                char name[32];
                std::snprintf(name, sizeof name, "a_segment_%03d.csv", n);
                all += read_file(at("Data_exported") / "a_data_exported" / name);
            }
            segment_files.push_back(all);
        }
        // The split is given no position here, so it has to find segment 3 by itself to produce
        // the same table as the run.
        EXPECT_EQ(tables[0], from_run);
        EXPECT_EQ(tables[1], from_run);
        EXPECT_EQ(segment_files[0], segment_files[1]);
    }
}

// A file large enough for ranges of the default size: the table of
// `segments`, and the one `run` writes, are the same bytes at every thread
// count.
TEST_F(ToolOverview, SegmentTableOnThreadsIsTheTableOfOneThread) {
    generator::Options options;
    options.seed = 3;
    options.bytes = 26000000;
    options.extra_segments = 2;
    options.faults = true;
    write("big.csv", generator::generate(options));
    // The output on one thread is the reference for the other counts. The faults in the file do
    // not change the exit status of this command, which stays 0.
    const ProgramOutcome one = tool({"segments", "--json", "--threads", "1", "big.csv"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(count_lines(one.out), 29u);
    for (const char* threads : {"2", "3", "8"}) {
        const ProgramOutcome many = tool({"segments", "--json", "--threads", threads, "big.csv"});
        EXPECT_EQ(many.status, 0) << threads;
        EXPECT_EQ(many.out, one.out) << threads;
    }
    // The check finds the faults, so the table is written by a split.
    std::vector<std::string> tables;
    for (const char* threads : {"1", "8"}) {
        fs::remove_all(at("Data_exported"));
        const ProgramOutcome split = tool({"split", "-q", "--threads", threads, "big.csv"});
        ASSERT_EQ(split.status, 0) << split.err;
        tables.push_back(read_file(at("Data_exported") / "big_segments.csv"));
    }
    EXPECT_EQ(tables[0], tables[1]);
    // The same 29 segments as in the JSON output above, plus the header line of the CSV form.
    EXPECT_EQ(count_lines(tables[0]), 30u);
}

}  // namespace
}  // namespace cellpost::testing
