// The overview page as text: a well-formed SVG with the panels, segment
// labels and finding marks of a fixture, escaping of hostile names and
// values, the page written beside the file or into a directory, its time
// axis, its bound on a file of very many segments, and the detail views of
// the segments asked for.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "check/check_fixture.hpp"
#include "common/faulty_files.hpp"
#include "common/experiment.hpp"
#include "common/test_support.hpp"
#include "overview/html_text.hpp"
#include "overview/overview_file.hpp"
#include "overview/overview_page.hpp"
#include "overview/segment_table.hpp"
#include "support/output_layout.hpp"
#include "overview/segment_detail.hpp"
#include "page_checks.hpp"

namespace cellpost::testing {
namespace {

// Runs a table of inputs through html() and compares the exact output, covering both markup
// characters and bytes that are not valid UTF-8.
TEST(HtmlText, EscapesMarkupAndKeepsTextReadable) {
    struct Case {
        // A view with an explicit length is needed because one input has a NUL byte in its middle,
        // where a C string would end. The expected texts hold no NUL, so a plain pointer is enough
        // for them.
        std::string_view in;
        const char* out;
    };
    // Stray bytes are judged one at a time: in the surrogate case ED and A0 become references to
    // the Latin-1 characters of those values, while 80 is a control code there and becomes the
    // replacement character. The degree literal is split before its C because C is a hex digit and
    // would otherwise be read as part of the \xB0 escape.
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
    // The jump in clock and stamp after the clean rows is what yields the one data_missing mark
    // the tests count. The lines from here on still belong to the D segment, so the file keeps
    // three segments.
    file.line(file.data(3).time("12:00:30").stamp(90000));
    file.line(Line().time("12:00:30").stamp(90001).number(77).type(3).parameters("0", "1", "250", "0"));
    // Repeats the command number and type of the line before but changes the third parameter from
    // 250 to "<b>". That one value serves two checks: it triggers command_invalid, and it is
    // markup the page has to escape when it quotes the change.
    file.line(Line().time("12:00:30").stamp(90002).number(77).type(3).parameters("0", "1", "<b>", "0"));
    file.raw("1,2,3\r\n");
    return file.text();
}

// What the check reported together with the page's text; page stays empty when no page was
// written.
struct Written {
    OverviewResult result;
    std::string page;
};

// Writes the text into the scratch directory, runs overview_file on it and reads the page back. An
// empty directory puts the page beside the file. It shares its name with the library's
// write_overview, and the argument types decide which of the two a call reaches.
Written write_overview(const ScratchDirectory& scratch, const std::string& name, const std::string& text,
                       const std::string& directory = {}) {
    const std::string path = scratch / name;
    write_file(path, text);
    Written w;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
    // functions. After a failure the callers still get a Written, possibly with an empty page.
    EXPECT_EQ(overview_file(nullptr, path.c_str(), directory, w.result, quiet_context()), 0);
    if (!w.result.page.empty()) w.page = read_file(w.result.page);
    return w;
}

// The texts of the page's time tick labels, in order.
std::vector<std::string> tick_labels(const std::string& page) {
    std::vector<std::string> out;
    const std::string_view open = "class=\"tick-label\"";
    for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        // Skips the rest of the opening tag and takes the text up to the next tag:
        // class="tick-label" x="5">0 h</text> gives "0 h".
        const std::size_t text = page.find('>', at) + 1;
        out.push_back(page.substr(text, page.find('<', text) - text));
    }
    return out;
}

// Follows the three faults of faulty_fixture into the drawing and the findings table, and checks
// that the SVG parses as XML.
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
    // The closing quote in the search text keeps elements of class "segment-block" out of this
    // count.
    EXPECT_EQ(occurrences(svg, "<g class=\"segment\""), 3u);
    // No standard sequence: no segment carries a number.
    EXPECT_EQ(occurrences(svg, "class=\"seg-label\""), 0u);
    EXPECT_EQ(occurrences(svg, "class=\"seg-outside\""), 3u);
    EXPECT_EQ(occurrences(svg, "<g class=\"mark\" data-kind=\"data_missing\""), 1u);
    EXPECT_EQ(occurrences(svg, "<g class=\"mark\" data-kind=\"command_invalid\""), 1u);
    EXPECT_EQ(occurrences(svg, "<g class=\"mark\" data-kind=\"wrong_field_count\""), 1u);
    // Every finding has a row in the table, the closing one too.
    EXPECT_EQ(occurrences(w.page, "<tr data-kind="), 4u);
    // The arrow is escaped along with the value, so the whole message goes through escaping and
    // not just the field taken from the file.
    EXPECT_NE(w.page.find("parameter 3 (field 19) 250 -&gt; &lt;b&gt;"), std::string::npos);
    EXPECT_EQ(w.page.find("<b>"), std::string::npos);
}

TEST(OverviewPage, NumbersTheSegmentsOfTheExportWindow) {
    ScratchDirectory scratch;
    MeasurementFile file;
    // The leading "CD" does not match the sequence, which needs an R after its C, so the match
    // begins at segment 3. The middle group has 26 letters, and the first C of the last group
    // closes the window as number 27. In all there are 2 + 26 + 3 = 31 segments.
    file.letters("CD").letters("CRDDDDDDDDDDCRRRDDDDDDDDDD").letters("CDC");
    const Written w = write_overview(scratch, "run.csv", file.text());
    ASSERT_EQ(w.result.check_result, 0);
    // The position counts from 1 in file order, so two segments before the sequence give 3.
    ASSERT_EQ(w.result.sequence_position, 3);
    const std::string svg = svg_of(w.page);
    EXPECT_EQ(xml_problem(svg), "");
    // Segments 3 to 29 are in the window, numbered 1 to 27; 1, 2, 30 and
    // 31 are grey.
    EXPECT_EQ(occurrences(svg, "class=\"seg-label\""), 27u);
    // Both ends of the numbering are pinned: 27 has to appear and 28 must not, which would show a
    // window that runs one segment too far.
    EXPECT_NE(svg.find(">27</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">28</text>"), std::string::npos);
    EXPECT_EQ(occurrences(svg, "class=\"seg-outside\""), 4u);
    // The table has to agree with the drawing about which segments are outside: 31 - 27 = 4 in
    // both.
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
    // Field 16 is the command type, and the finding quotes its text, so hostile content reaches
    // the page through a message as well as through the file name.
    file.line(file.data(0).set(16, "<img src=x onerror=alert(1)>"));
    // A backslash stands where a closing tag has its slash, since '/' separates directories and
    // cannot be part of a file name.
    const std::string name = "<script>alert(\"x\")<\\script>&.csv";
    const Written w = write_overview(scratch, name, file.text());
    ASSERT_FALSE(w.page.empty());
    // Searched in the whole page, so this also requires that the page has no script element of its
    // own.
    EXPECT_EQ(w.page.find("<script"), std::string::npos);
    EXPECT_EQ(w.page.find("<img"), std::string::npos);
    EXPECT_NE(w.page.find("&lt;script&gt;alert(&quot;x&quot;)"), std::string::npos);
    EXPECT_NE(w.page.find("command type &#39;&lt;img src=x onerror=alert(1)&gt;&#39;"), std::string::npos);
    EXPECT_EQ(xml_problem(svg_of(w.page)), "");
    // Nothing loads from elsewhere.
    EXPECT_EQ(w.page.find("src="), w.page.find("src=x"));
    // Holds because no detail views were asked for; with them, the segment table links to their
    // sections by href.
    EXPECT_EQ(w.page.find("href"), std::string::npos);
    EXPECT_EQ(w.page.find("url("), std::string::npos);
}

TEST(OverviewPage, GoesIntoTheOutputDirectoryWhenOneIsGiven) {
    ScratchDirectory scratch;
    MeasurementFile file;
    file.letters("C");
    // Nothing in the test creates "pages", so writing the page has to make the directory.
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
    // An empty file exists and opens but is refused like a missing one, and it leaves no page
    // behind.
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
    // This run uses the ordinary file system and leaves the complete page that the failing run
    // must not damage.
    const Written first = write_overview(scratch, "a.csv", file.text());
    ASSERT_FALSE(first.page.empty());
    const OutputLayout layout = output_layout(path.c_str());
    OverviewCollector data;
    OverviewResult gathered;
    // Gathers the data once, so the same table can be written first with enough room and then
    // again without it.
    ASSERT_EQ(gather_overview(nullptr, path.c_str(), layout, data, gathered, quiet_context()), 0);
    ASSERT_TRUE(write_segment_table(data, layout, quiet_context()));
    const std::string table_path = segment_table_path(layout);
    const std::string table = read_file(table_path);
    const std::string report = read_file(layout.report_path);

    FaultyFileSystem full;
    Context context = quiet_context();
    // The context holds a pointer to the file system, so full is declared before it and outlives
    // it. Changing full.faults later takes effect through the same context.
    context.files = &full;
    // The check's report still fits; the page does not.
    full.faults.write_room = static_cast<std::int64_t>(report.size()) + 100;
    OverviewResult result;
    EXPECT_EQ(overview_file(nullptr, path.c_str(), {}, result, context), -1);
    EXPECT_TRUE(result.page.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pages.
    EXPECT_TRUE(read_file(scratch / "a_overview.html") == first.page);
    // Ten bytes cannot hold the table, so its write has to fail part way.
    full.faults.write_room = 10;
    EXPECT_FALSE(write_segment_table(data, layout, context));
    EXPECT_EQ(read_file(table_path), table);
    // New output is written under the final name plus ".part", so a leftover of that name would
    // mean the failed write was not cleared up.
    for (const std::string& output : {scratch / "a_overview.html", table_path}) {
        EXPECT_FALSE(std::filesystem::exists(output + ".part")) << output;
    }
}

TEST(OverviewPage, ReportGoesIntoTheOutputDirectoryWhenAsked) {
    ScratchDirectory scratch;
    MeasurementFile file;
    file.letters("C");
    const std::string path = scratch / "a.csv";
    write_file(path, file.text());
    OverviewOptions options;
    const std::string pages = scratch / "out";
    // With this option the page and the Log_files directory both go to the given place, and
    // nothing is created beside the input.
    options.output_directory = pages;
    OverviewResult result;
    ASSERT_EQ(write_overview(nullptr, path.c_str(), options, result, quiet_context()), 0);
    EXPECT_EQ(result.page, (scratch.path() / "out" / "a_overview.html").string());
    EXPECT_TRUE(std::filesystem::exists(scratch.path() / "out" / "Log_files" / "a_errors.log"));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "Log_files"));
}

TEST(OverviewPage, TimeAxisCountsDaysForLongFilesAndTheClockForShortOnes) {
    ScratchDirectory scratch;
    // A sample every ten minutes for three days, from 08:00:00.
    std::string text = "Time,Stamp\r\n";
    // Sample 431 is the last, 4310 minutes after the first: 71 h 50 min, shown as 2 d 23:50:00.
    // Counted from 08:00 that ends at 07:50 on the fourth calendar day.
    for (int i = 0; i < 432; ++i) {
        // The clock wraps at midnight, first at sample 96 (28800 + 57600 = 86400, so 00:00:00),
        // while the stamp keeps rising by 600000 ms a sample. The page has to count the days
        // across those wraps.
        text += Line().time(clock_text(static_cast<std::uint32_t>((8 * 3600 + i * 600) % 86400)))
                    .stamp(1000 + std::int64_t{i} * 600000)
                    .number(5)
                    .type(4)
                    .text();
    }
    const Written long_file = write_overview(scratch, "long.csv", text);
    EXPECT_NE(long_file.page.find("end <strong>07:50:00 on day 4</strong>"), std::string::npos);
    EXPECT_NE(long_file.page.find("span <strong>2 d 23:50:00</strong>"), std::string::npos);
    // Midnights at 16 h, 40 h and 64 h.
    EXPECT_EQ(occurrences(long_file.page, "class=\"midnight\""), 3u);
    const std::vector<std::string> days = tick_labels(long_file.page);
    ASSERT_GE(days.size(), 6u);
    // Labels of a long file count elapsed time from its start, not the time of day, so the first
    // is zero although the clock reads 08:00.
    EXPECT_EQ(days.front(), "0 h");
    for (const char* label : {"1 d", "2 d"}) {
        EXPECT_NE(std::find(days.begin(), days.end(), label), days.end()) << label;
    }

    ExperimentBuilder experiment(20);
    experiment.segments("CRD");
    const Written short_file = write_overview(scratch, "short.csv", experiment.text());
    EXPECT_EQ(occurrences(short_file.page, "class=\"midnight\""), 0u);
    const std::vector<std::string> clock = tick_labels(short_file.page);
    // A minimum number of labels keeps the loop below from passing on an empty list.
    ASSERT_GE(clock.size(), 6u);
    // "hh:mm", or "hh:mm:ss" at steps under a minute.
    for (const std::string& label : clock) {
        // The length is tested first, so the characters at 2 and 5 are read only in labels long
        // enough to have them.
        EXPECT_TRUE((label.size() == 5 || (label.size() == 8 && label[5] == ':')) && label[2] == ':') << label;
    }
}

TEST(OverviewPage, ManySegmentsAreSummarisedOnAPageOfBoundedSize) {
    ScratchDirectory scratch;
    const int lines = 2600;
    const Written w = write_overview(scratch, "many.csv", segment_per_line(lines));
    ASSERT_FALSE(w.page.empty());
    const std::string count = "<tr><th>Segments</th><td>";
    const std::size_t at = w.page.find(count);
    ASSERT_NE(at, std::string::npos);
    // stol stops at the first character that is no digit, so the cell's number is read without
    // finding its end.
    const long segments = std::stol(w.page.substr(at + count.size()));
    EXPECT_GE(segments, lines - 1);
    // The table stops at page_segment_rows rows, and the sentence checked next has to account for
    // exactly the rest.
    EXPECT_EQ(occurrences(w.page, "<tr class=\"outside\">"), page_segment_rows);
    EXPECT_NE(w.page.find(std::to_string(segments - static_cast<long>(page_segment_rows)) +
                          " further segments outside the export window are not listed"),
              std::string::npos);
    // Neighbours too narrow to see are drawn as blocks.
    EXPECT_NE(w.page.find("class=\"segment-block\""), std::string::npos);
    // With about 2600 segments, fewer than 1300 may be drawn singly; the others have to be merged
    // into blocks, which bounds the size of the drawing.
    EXPECT_LT(occurrences(w.page, "<g class=\"segment\""), static_cast<std::size_t>(segments) / 2);
    EXPECT_EQ(xml_problem(svg_of(w.page)), "");
}

TEST(DetailRequest, ReadsTypesNumbersAndRanges) {
    struct Case {
        const char* text;
        bool ok;
        // Which of these segments it asks for: R outside the window, C no.
        // 1, R no. 2, D no. 15.
        const char* wanted;
    };
    // In "2,14-16" the range reaches number 15 and the single number picks the second R, giving
    // 0011. The refused texts are a lower-case type, letters without a comma, a reversed range,
    // zero, an empty item and ranges open at either end.
    const Case cases[] = {
        {"R", true, "1010"},
        {"2,14-16", true, "0011"},
        {"numbered", true, "0111"},
        {"C,D", true, "0101"},
        {"1-1,R", true, "1110"},
        {"", false, ""},
        {"r", false, ""},
        {"CR", false, ""},
        {"3-1", false, ""},
        {"0", false, ""},
        {"1,,2", false, ""},
        {"1-", false, ""},
        {"-2", false, ""},
    };
    // The first segment keeps its default number, which has to mean "not numbered": the "numbered"
    // case leaves it out.
    SegmentSummary segments[4];
    segments[0].type = 'R';
    segments[1].type = 'C';
    segments[1].number = 1;
    segments[2].type = 'R';
    segments[2].number = 2;
    segments[3].type = 'D';
    segments[3].number = 15;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DetailRequest request;
        std::string error;
        // Stops the test on a wrong verdict, so wants() is never asked of a request that failed to
        // parse.
        ASSERT_EQ(parse_detail_request(c.text, request, error) == 0, c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        std::string wanted;
        for (const SegmentSummary& s : segments) wanted += request.wants(s) ? '1' : '0';
        EXPECT_EQ(wanted, c.wanted);
    }
}

TEST(OverviewPage, DetailViewsHoldTheRowsOfTheirSegmentsAndTheirFindings) {
    ScratchDirectory scratch;
    ExperimentBuilder experiment(20);
    experiment.segments(standard_sequence);
    const std::string path = scratch / "cell.csv";
    write_file(path, experiment.text());
    OverviewCollector data;
    OverviewResult result;
    ASSERT_EQ(gather_overview(nullptr, path.c_str(), output_layout(path.c_str()), data, result, quiet_context()), 0);
    DetailRequest request;
    std::string error;
    ASSERT_EQ(parse_detail_request("R,1", request, error), 0);
    SegmentDetails details;
    // Selecting comes first: it picks the segments from the gathered data, and gather() then goes
    // back to the file at this path for their rows.
    details.select(data, request);
    ASSERT_TRUE(details.gather(path.c_str(), data, quiet_context()));
    // Segment files 1 (C), 2, 14, 15 and 16 (R).
    ASSERT_EQ(details.views().size(), 5u);
    for (const auto& view : details.views()) {
        // view->segment is an index into data.segments(), not the number shown on the page.
        const SegmentSummary& s = data.segments()[view->segment];
        SCOPED_TRACE(s.number);
        EXPECT_TRUE(s.type == 'R' || s.number == 1);
        EXPECT_EQ(view->rows, s.rows);
        // One-second buckets from the segment's first row to its last.
        EXPECT_EQ(view->series.width(), 1);
        // Both end seconds have a bucket, hence the extra one: a segment lasting 60 s has 61.
        EXPECT_EQ(static_cast<std::int64_t>(view->series.size()), s.duration() + 1);
    }

    // On the page: a section for each, linked from the table, and the
    // findings of the segment's lines in it.
    write_file(scratch / "faulty.csv", faulty_fixture());
    const std::string faulty = scratch / "faulty.csv";
    // Parses into the request that still holds "R,1". The single section expected below shows that
    // parsing replaces the earlier choice, as the file's R segment would otherwise add a second.
    ASSERT_EQ(parse_detail_request("D", request, error), 0);
    OverviewOptions options;
    options.detail = &request;
    ASSERT_EQ(write_overview(nullptr, faulty.c_str(), options, result, quiet_context()), 0);
    const std::string page = read_file(result.page);
    // The id is built from the segment's place in the file, because segments outside a standard
    // sequence have no number.
    const std::size_t section = page.find("<section class=\"detail\" id=\"segment-at-3\">");
    ASSERT_NE(section, std::string::npos);
    EXPECT_EQ(occurrences(page, "<section class=\"detail\""), 1u);
    EXPECT_NE(page.find("<a href=\"#segment-at-3\">3</a>"), std::string::npos);
    // Cut down to the section, so the searches below cannot be satisfied by the page's main
    // findings table.
    const std::string detail = page.substr(section, page.find("</section>", section) - section);
    EXPECT_NE(detail.find("<tr data-kind=\"command_invalid\">"), std::string::npos);
    EXPECT_NE(detail.find("<tr data-kind=\"data_missing\">"), std::string::npos);
    // The line of too few fields follows the segment's last row.
    EXPECT_EQ(detail.find("<tr data-kind=\"wrong_field_count\">"), std::string::npos);
    EXPECT_EQ(xml_problem(svg_of(detail)), "");
}

}  // namespace
}  // namespace cellpost::testing
