// The overview page as text: a well-formed SVG with the panels, segment
// labels and finding marks of a fixture, escaping of hostile names and
// values, and the page written beside the file or into a directory.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "check/check_fixture.hpp"
#include "common/faulty_files.hpp"
#include "common/test_support.hpp"
#include "overview/html_text.hpp"
#include "overview/overview_file.hpp"
#include "overview/overview_page.hpp"
#include "overview/segment_table.hpp"
#include "support/output_layout.hpp"
#include "page_checks.hpp"

namespace cellpost::testing {
namespace {

TEST(HtmlText, EscapesMarkupAndKeepsTextReadable) {
    struct Case {
        std::string_view in;
        const char* out;
    };
    const Case cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                 // UTF-8 passes
        {"caf\xE9", "caf&#xE9;"},                        // Latin-1 reading
        {"20 \xB0" "C", "20 &#xB0;C"},                   // the catalog's degree sign
        {std::string_view("a\0b\x01\x7F\x85", 6), "a&#xFFFD;b&#xFFFD;&#xFFFD;&#xFFFD;"},
        {"\xED\xA0\x80", "&#xED;&#xA0;&#xFFFD;"},  // a surrogate is no UTF-8
        {"]]>--", "]]&gt;--"},
    };
    for (const Case& c : cases) EXPECT_EQ(html(c.in), c.out) << c.in;
}

// A file with a header, a clean start, then a gap, a changed command and
// a line of too few fields.
std::string faulty_fixture() {
    MeasurementFile file;
    file.letters("CRD");
    file.line(file.data(3).time("12:00:30").stamp(90000));
    file.line(Line().time("12:00:30").stamp(90001).number(77).type(3).parameters("0", "1", "250", "0"));
    file.line(Line().time("12:00:30").stamp(90002).number(77).type(3).parameters("0", "1", "<b>", "0"));
    file.raw("1,2,3\r\n");
    return file.text();
}

struct Written {
    OverviewResult result;
    std::string page;
};

Written write_overview(const ScratchDirectory& scratch, const std::string& name, const std::string& text,
                       const std::string& directory = {}) {
    const std::string path = scratch / name;
    write_file(path, text);
    Written w;
    EXPECT_EQ(overview_file(nullptr, path.c_str(), directory, w.result, quiet_context()), 0);
    if (!w.result.page.empty()) w.page = read_file(w.result.page);
    return w;
}

TEST(OverviewPage, SvgIsWellFormedWithPanelsLabelsAndMarks) {
    ScratchDirectory scratch;
    const Written w = write_overview(scratch, "cell.csv", faulty_fixture());
    ASSERT_EQ(w.result.page, scratch / "cell_overview.html");
    ASSERT_EQ(w.result.check_result, 4);
    const std::string svg = svg_of(w.page);
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(xml_problem(svg), "");
    for (const char* panel : {"panel-voltage", "panel-current", "panel-temperature"}) {
        EXPECT_NE(svg.find(std::string("id=\"") + panel + "\""), std::string::npos) << panel;
    }
    EXPECT_EQ(occurrences(svg, "class=\"trace\""), 3u);
    EXPECT_EQ(occurrences(svg, "<g class=\"segment\""), 3u);
    // No standard sequence: no segment carries a number.
    EXPECT_EQ(occurrences(svg, "class=\"seg-label\""), 0u);
    EXPECT_EQ(occurrences(svg, "class=\"seg-outside\""), 3u);
    EXPECT_EQ(occurrences(svg, "<g class=\"mark\" data-kind=\"data_missing\""), 1u);
    EXPECT_EQ(occurrences(svg, "<g class=\"mark\" data-kind=\"command_invalid\""), 1u);
    EXPECT_EQ(occurrences(svg, "<g class=\"mark\" data-kind=\"wrong_field_count\""), 1u);
    // Every finding has a row in the table, the closing one too.
    EXPECT_EQ(occurrences(w.page, "<tr data-kind="), 4u);
    EXPECT_NE(w.page.find("parameter 3 (field 19) 250 -&gt; &lt;b&gt;"), std::string::npos);
    EXPECT_EQ(w.page.find("<b>"), std::string::npos);
}

TEST(OverviewPage, NumbersTheSegmentsOfTheExportWindow) {
    ScratchDirectory scratch;
    MeasurementFile file;
    file.letters("CD").letters("CRDDDDDDDDDDCRRRDDDDDDDDDD").letters("CDC");
    const Written w = write_overview(scratch, "run.csv", file.text());
    ASSERT_EQ(w.result.check_result, 0);
    ASSERT_EQ(w.result.sequence_position, 3);
    const std::string svg = svg_of(w.page);
    EXPECT_EQ(xml_problem(svg), "");
    // Segments 3 to 29 are in the window, numbered 1 to 27; 1, 2, 30 and
    // 31 are grey.
    EXPECT_EQ(occurrences(svg, "class=\"seg-label\""), 27u);
    EXPECT_NE(svg.find(">27</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">28</text>"), std::string::npos);
    EXPECT_EQ(occurrences(svg, "class=\"seg-outside\""), 4u);
    EXPECT_EQ(occurrences(w.page, "<tr class=\"outside\">"), 4u);
    EXPECT_NE(w.page.find("id=\"no-findings\""), std::string::npos);
}

TEST(OverviewPage, HostileNamesAndFieldsCannotAddMarkup) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows names cannot hold '<', '>' or '\"'";
#endif
    ScratchDirectory scratch;
    MeasurementFile file;
    file.letters("C");
    file.line(file.data(0).set(16, "<img src=x onerror=alert(1)>"));
    const std::string name = "<script>alert(\"x\")<\\script>&.csv";
    const Written w = write_overview(scratch, name, file.text());
    ASSERT_FALSE(w.page.empty());
    EXPECT_EQ(w.page.find("<script"), std::string::npos);
    EXPECT_EQ(w.page.find("<img"), std::string::npos);
    EXPECT_NE(w.page.find("&lt;script&gt;alert(&quot;x&quot;)"), std::string::npos);
    EXPECT_NE(w.page.find("command type &#39;&lt;img src=x onerror=alert(1)&gt;&#39;"), std::string::npos);
    EXPECT_EQ(xml_problem(svg_of(w.page)), "");
    // Nothing loads from elsewhere.
    EXPECT_EQ(w.page.find("src="), w.page.find("src=x"));
    EXPECT_EQ(w.page.find("href"), std::string::npos);
    EXPECT_EQ(w.page.find("url("), std::string::npos);
}

TEST(OverviewPage, GoesIntoTheOutputDirectoryWhenOneIsGiven) {
    ScratchDirectory scratch;
    MeasurementFile file;
    file.letters("C");
    const Written w = write_overview(scratch, "a.csv", file.text(), scratch / "pages");
    EXPECT_EQ(w.result.page, (scratch.path() / "pages" / "a_overview.html").string());
    EXPECT_TRUE(std::filesystem::exists(w.result.page));
    EXPECT_FALSE(std::filesystem::exists(scratch / "a_overview.html"));
    // The check ran as audit runs it, report included.
    EXPECT_TRUE(std::filesystem::exists(scratch.path() / "Log_files" / "a_errors.log"));
}

TEST(OverviewPage, FileThatCannotBeReadGetsNoPage) {
    ScratchDirectory scratch;
    OverviewResult result;
    const std::string missing = scratch / "missing.csv";
    EXPECT_EQ(overview_file(nullptr, missing.c_str(), {}, result, quiet_context()), -1);
    EXPECT_TRUE(result.page.empty());
    EXPECT_EQ(result.check_result, -1);
    write_file(scratch / "empty.csv", "");
    const std::string empty = scratch / "empty.csv";
    EXPECT_EQ(overview_file(nullptr, empty.c_str(), {}, result, quiet_context()), -1);
    EXPECT_FALSE(std::filesystem::exists(scratch / "empty_overview.html"));
}

// A full disk, simulated by a file system whose files take only so many
// bytes, while the page and the table are written again: each keeps its
// earlier complete copy, and nothing of the new one is left beside it.
TEST(OverviewPage, AFullDiskLeavesTheEarlierPageAndTableWhole) {
    ScratchDirectory scratch;
    MeasurementFile file;
    file.letters("CRD");
    const std::string path = scratch / "a.csv";
    const Written first = write_overview(scratch, "a.csv", file.text());
    ASSERT_FALSE(first.page.empty());
    const OutputLayout layout = output_layout(path.c_str());
    OverviewCollector data;
    OverviewResult gathered;
    ASSERT_EQ(gather_overview(nullptr, path.c_str(), layout, data, gathered, quiet_context()), 0);
    ASSERT_TRUE(write_segment_table(data, layout, quiet_context()));
    const std::string table_path = segment_table_path(layout);
    const std::string table = read_file(table_path);
    const std::string report = read_file(layout.report_path);

    FaultyFileSystem full;
    Context context = quiet_context();
    context.files = &full;
    // The check's report still fits; the page does not.
    full.faults.write_room = static_cast<std::int64_t>(report.size()) + 100;
    OverviewResult result;
    EXPECT_EQ(overview_file(nullptr, path.c_str(), {}, result, context), -1);
    EXPECT_TRUE(result.page.empty());
    EXPECT_TRUE(read_file(scratch / "a_overview.html") == first.page);
    full.faults.write_room = 10;
    EXPECT_FALSE(write_segment_table(data, layout, context));
    EXPECT_EQ(read_file(table_path), table);
    for (const std::string& output : {scratch / "a_overview.html", table_path}) {
        EXPECT_FALSE(std::filesystem::exists(output + ".part")) << output;
    }
}

}  // namespace
}  // namespace cellpost::testing
