// The overview page as a person sees it: headless Chromium opens the page
// of a fixture and of the example file; the rendered DOM carries the
// panels, the segment labels and the finding marks, and the screenshot
// shows the traces, the shading and the marks in their colours. The pages
// of the examples, of a 48-day file and of a file with a segment on every
// line are laid out at widths from a phone's to a wide screen's and
// measured there: nothing sticks out of the page, and no two labels of a
// chart overlap.
//
// Set CELLPOST_SCREENSHOT_DIR to keep the screenshots there (the README's
// pictures are made this way).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "common/test_support.hpp"
#include "common/experiment.hpp"
#include "generator.hpp"
#include "overview/overview_data.hpp"
#include "overview/page_parameters.hpp"
#include "page_checks.hpp"

namespace cellpost::testing {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs `command` in a shell; its standard output, and its exit status in
// `status`.
std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    status = ::pclose(pipe);
    return out;
}

// Chromium with the flags that keep it off the network and away from any
// profile; the sandbox is given up only when the tests run as root, where
// Chromium will not start with it.
std::string browser(const ScratchDirectory& scratch, const std::string& profile) {
    std::string command = quoted(CELLPOST_CHROMIUM) +
                          " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --hide-scrollbars --user-data-dir=" +
                          quoted(scratch / profile);
#if !defined(_WIN32)
    if (::geteuid() == 0) command += " --no-sandbox";
#endif
    return command;
}

std::string file_url(const fs::path& path) { return "file://" + fs::absolute(path).string(); }

std::string dump_dom(const ScratchDirectory& scratch, const fs::path& page) {
    int status = 0;
    const std::string dom =
        run(browser(scratch, "profile-dom") + " --dump-dom " + quoted(file_url(page)) + " 2>/dev/null", status);
    EXPECT_EQ(status, 0);
    return dom;
}

struct Image {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes a pixel

    // Pixels whose colour lies within `tolerance` of #rrggbb on every
    // channel.
    std::size_t count(unsigned colour, int tolerance = 12) const {
        const int r = static_cast<int>(colour >> 16 & 0xFF);
        const int g = static_cast<int>(colour >> 8 & 0xFF);
        const int b = static_cast<int>(colour & 0xFF);
        std::size_t n = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
            if (std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
                std::abs(rgb[i + 2] - b) <= tolerance) {
                ++n;
            }
        }
        return n;
    }
};

Image read_png(const fs::path& path) {
    Image image;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.string().c_str()) == 0) return image;
    png.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr) == 0) {
        png_image_free(&png);
        return image;
    }
    image.width = png.width;
    image.height = png.height;
    image.rgb = std::move(pixels);
    return image;
}

Image screenshot(const ScratchDirectory& scratch, const fs::path& page, const fs::path& png, int width, int height) {
    int status = 0;
    run(browser(scratch, "profile-shot") + " --window-size=" + std::to_string(width) + "," + std::to_string(height) +
            " --screenshot=" + quoted(png.string()) + " " + quoted(file_url(page)) + " >/dev/null 2>&1",
        status);
    EXPECT_EQ(status, 0);
    return read_png(png);
}

// The page of `file`, a file in the scratch directory named as a user
// would name it, from there; `options` go to the tool as they stand.
fs::path make_overview(const ScratchDirectory& scratch, const fs::path& file, const std::string& options = {}) {
    int status = 0;
    run("cd " + quoted(scratch.path().string()) + " && " + quoted(CELLPOST_TOOL) + " overview -q -o pages " +
            options + " " + quoted(file.filename().string()) + " >/dev/null 2>&1",
        status);
    const fs::path page = scratch.path() / "pages" / (file.stem().string() + "_overview.html");
    EXPECT_TRUE(fs::exists(page)) << page;
    return page;
}

// The colours of the page (see the page's style).
constexpr unsigned voltage_colour = 0x1f5fbf;
constexpr unsigned current_colour = 0xc0392b;
constexpr unsigned temperature_colour = 0x1e8449;
constexpr unsigned gap_colour = 0xd35400;
constexpr unsigned changed_command_colour = 0x8e44ad;

TEST(OverviewInBrowser, FixtureShowsPanelsSegmentsAndFindingMarks) {
    ScratchDirectory scratch;
    // A complete experiment, one sample a second, that ends with a changed
    // command and a gap of 20 s.
    ExperimentBuilder experiment(20);
    experiment.segments(standard_sequence);
    const auto data_lines = static_cast<std::int64_t>(occurrences(experiment.text(), "\n")) - 1;
    const std::int64_t t = 8 * 3600 + data_lines;
    const auto at = [&](std::int64_t seconds) {
        return Line().time(clock_text(static_cast<std::uint32_t>(seconds))).stamp(1000 + (seconds - 8 * 3600) * 1000);
    };
    experiment.raw(at(t).number(900).type(4).parameters("0", "1", "250", "0").errors(7).text());
    experiment.raw(at(t + 1).number(900).type(4).parameters("0", "2", "250", "0").errors(7).text());
    experiment.raw(at(t + 21).number(901).type(4).errors(7).text());
    const fs::path data = scratch.path() / "fixture.csv";
    write_file(data, experiment.text());
    const fs::path page = make_overview(scratch, data);

    const std::string dom = dump_dom(scratch, page);
    for (const char* panel : {"panel-voltage", "panel-current", "panel-temperature"}) {
        EXPECT_NE(dom.find(std::string("id=\"") + panel + "\""), std::string::npos) << panel;
    }
    EXPECT_EQ(occurrences(dom, "class=\"seg-label\""), 26u);
    EXPECT_NE(dom.find(">26</text>"), std::string::npos);
    EXPECT_EQ(occurrences(dom, "class=\"seg-D\""), 20u);
    EXPECT_EQ(occurrences(dom, "class=\"mark\" data-kind=\"data_missing\""), 1u);
    EXPECT_EQ(occurrences(dom, "class=\"mark\" data-kind=\"command_invalid\""), 1u);
    EXPECT_EQ(xml_problem(svg_of(dom)), "");

    const Image image = screenshot(scratch, page, scratch.path() / "fixture.png", 1280, 900);
    ASSERT_EQ(image.width, 1280u);
    ASSERT_EQ(image.height, 900u);
    EXPECT_GT(image.count(gap_colour, 20), 20u);
    EXPECT_GT(image.count(changed_command_colour, 20), 20u);
    EXPECT_GT(image.count(voltage_colour), 20u);
}

TEST(OverviewInBrowser, ExampleFileRendersAllPanelsAndTheExportWindow) {
    ScratchDirectory scratch;
    const fs::path data = scratch.path() / "cell_example.csv";
    fs::copy_file(fs::path(CELLPOST_EXAMPLES) / "cell_example.csv", data);
    const fs::path page = make_overview(scratch, data);

    const std::string dom = dump_dom(scratch, page);
    for (const char* panel : {"panel-voltage", "panel-current", "panel-temperature"}) {
        EXPECT_NE(dom.find(std::string("id=\"") + panel + "\""), std::string::npos) << panel;
    }
    EXPECT_EQ(occurrences(dom, "class=\"seg-label\""), 27u);
    EXPECT_EQ(occurrences(dom, "class=\"seg-outside\""), 3u);
    EXPECT_EQ(occurrences(dom, "class=\"mark\""), 0u);
    EXPECT_NE(dom.find("id=\"no-findings\""), std::string::npos);

    const fs::path png = scratch.path() / "cell_example_overview.png";
    const Image image = screenshot(scratch, page, png, 960, 640);
    ASSERT_EQ(image.width, 960u);
    // Not blank: the traces in their colours, and much that is not white.
    EXPECT_GT(image.count(voltage_colour), 200u);
    EXPECT_GT(image.count(current_colour), 200u);
    EXPECT_GT(image.count(temperature_colour), 200u);
    EXPECT_GT(image.rgb.size() / 3 - image.count(0xffffff, 2), image.rgb.size() / 3 / 5);
    if (const char* keep = std::getenv("CELLPOST_SCREENSHOT_DIR"); keep != nullptr && *keep != '\0') {
        fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing);
    }
}

void keep_screenshot(const fs::path& png) {
    if (const char* keep = std::getenv("CELLPOST_SCREENSHOT_DIR"); keep != nullptr && *keep != '\0') {
        fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing);
    }
}

// Measures a page laid out in an iframe of each width (a headless window
// is never narrower than 500 px, an iframe is): the width, the visible
// time tick labels of each chart, and every fault of the layout: the page
// scrolls sideways, an element reaches beyond the viewport (inside a
// table's scrolling box only the box counts), a chart's text is under
// 11 px, or two texts of a chart overlap.
constexpr const char* measure_script = R"(
function measure(frame, width) {
  var win = frame.contentWindow, doc = frame.contentDocument, out = [];
  if (doc.documentElement.scrollWidth > win.innerWidth) out.push('page-scrolls ' + doc.documentElement.scrollWidth);
  var all = doc.body.getElementsByTagName('*');
  for (var i = 0; i < all.length; i++) {
    var e = all[i];
    if (e.parentElement && e.parentElement.closest('.table-wrap')) continue;
    var r = e.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.right > win.innerWidth + 0.5 || r.left < -0.5)
      out.push('too-wide ' + e.tagName + ' ' + (e.id || e.getAttribute('class') || '') + ' ' + r.left + ' ' + r.right);
  }
  var charts = doc.querySelectorAll('svg.plot');
  for (var c = 0; c < charts.length; c++) {
    var boxes = [], ticks = 0, texts = charts[c].querySelectorAll('text');
    for (var j = 0; j < texts.length; j++) {
      var b = texts[j].getBoundingClientRect();
      if (b.width === 0) continue;
      if (texts[j].classList.contains('tick-label')) ticks++;
      if (parseFloat(win.getComputedStyle(texts[j]).fontSize) < 11) out.push('small ' + texts[j].textContent);
      boxes.push([b, texts[j].textContent]);
    }
    out.push('ticks ' + ticks);
    for (var a = 0; a < boxes.length; a++)
      for (var k = a + 1; k < boxes.length; k++) {
        var p = boxes[a][0], q = boxes[k][0];
        if (p.left < q.right - 0.5 && q.left < p.right - 0.5 && p.top < q.bottom - 0.5 && q.top < p.bottom - 0.5)
          out.push('overlap "' + boxes[a][1] + '" "' + boxes[k][1] + '"');
      }
  }
  var pre = document.createElement('pre');
  pre.className = 'layout';
  pre.textContent = 'width ' + win.innerWidth + '\n' + out.join('\n') + '\n';
  document.body.appendChild(pre);
}
)";

struct Layout {
    int width = 0;
    std::vector<int> ticks;           // visible tick labels, per chart
    std::vector<std::string> faults;  // all but the "ticks" lines
};

std::vector<Layout> measure_layout(const ScratchDirectory& scratch, const fs::path& page,
                                   const std::vector<int>& widths) {
    std::string wrapper = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>";
    wrapper += measure_script;
    wrapper += "</script></head><body>\n";
    for (const int width : widths) {
        wrapper += "<iframe src=\"" + file_url(page) + "\" style=\"width:" + std::to_string(width) +
                   "px;height:900px;border:0\" onload=\"measure(this, " + std::to_string(width) + ")\"></iframe>\n";
    }
    wrapper += "</body></html>\n";
    const fs::path at = scratch.path() / (page.stem().string() + "_measure.html");
    write_file(at, wrapper);
    int status = 0;
    const std::string dom = run(browser(scratch, "profile-measure") +
                                    " --allow-file-access-from-files --window-size=1400,900 --dump-dom " +
                                    quoted(file_url(at)) + " 2>/dev/null",
                                status);
    EXPECT_EQ(status, 0);
    std::vector<Layout> layouts;
    for (std::size_t begin = dom.find("<pre class=\"layout\">"); begin != std::string::npos;
         begin = dom.find("<pre class=\"layout\">", begin + 1)) {
        const std::size_t text = dom.find('>', begin) + 1;
        const std::string body = dom.substr(text, dom.find("</pre>", text) - text);
        Layout layout;
        std::size_t line_begin = 0;
        for (std::size_t end; (end = body.find('\n', line_begin)) != std::string::npos; line_begin = end + 1) {
            const std::string line = body.substr(line_begin, end - line_begin);
            if (line.rfind("width ", 0) == 0) {
                layout.width = std::stoi(line.substr(6));
            } else if (line.rfind("ticks ", 0) == 0) {
                layout.ticks.push_back(std::stoi(line.substr(6)));
            } else if (!line.empty()) {
                layout.faults.push_back(line);
            }
        }
        layouts.push_back(std::move(layout));
    }
    return layouts;
}

// A file of 48 days, one sample a second: 20 formation segments, then the
// standard sequence.
void write_48_days(const fs::path& path) {
    generator::Options options;
    options.seconds = 48 * 86400;
    options.extra_segments = 20;
    generator::Generator generator(options);
    std::FILE* out = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string chunk;
    while (generator.next(chunk)) {
        if (chunk.size() > (1u << 20)) {
            std::fwrite(chunk.data(), 1, chunk.size(), out);
            chunk.clear();
        }
    }
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    std::fclose(out);
}

TEST(OverviewInBrowser, PagesFitEveryWidthAndKeepTheirLabelsApart) {
    ScratchDirectory scratch;
    struct Case {
        const char* name;
        std::size_t most_bytes;  // the page's size at most
    };
    const Case cases[] = {
        {"cell_example.csv", 400000},
        {"cell_faulty.csv", 400000},
        {"days_48.csv", 400000},
        {"segment_per_line.csv", 3000000},
    };
    fs::copy_file(fs::path(CELLPOST_EXAMPLES) / "cell_example.csv", scratch.path() / "cell_example.csv");
    fs::copy_file(fs::path(CELLPOST_EXAMPLES) / "cell_faulty.csv", scratch.path() / "cell_faulty.csv");
    write_48_days(scratch.path() / "days_48.csv");
    // More segments than the overview keeps.
    write_file(scratch / "segment_per_line.csv", segment_per_line(100000 + 2000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = scratch.path() / c.name;
        const fs::path page = make_overview(scratch, data);
        EXPECT_LE(fs::file_size(page), c.most_bytes);
        fs::remove(data);
        const std::vector<Layout> layouts = measure_layout(scratch, page, {360, 420, 1400, 2560});
        ASSERT_EQ(layouts.size(), 4u);
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(layout.width);
            EXPECT_EQ(layout.faults, std::vector<std::string>{});
            ASSERT_EQ(layout.ticks.size(), 1u);
            EXPECT_GE(layout.ticks[0], 3);
        }
        for (const int width : {1400, 420}) {
            const fs::path png = scratch.path() / (data.stem().string() + "_" + std::to_string(width) + ".png");
            const Image image = screenshot(scratch, page, png, width, 1000);
            ASSERT_EQ(image.width, static_cast<unsigned>(width));
            EXPECT_GT(image.count(voltage_colour), 200u);
            EXPECT_GT(image.count(current_colour), 200u);
            keep_screenshot(png);
        }
    }
}

TEST(OverviewInBrowser, LegendNamesEveryKindOfFindingWithItsCountAndMark) {
    ScratchDirectory scratch;
    const fs::path data = scratch.path() / "cell_faulty.csv";
    fs::copy_file(fs::path(CELLPOST_EXAMPLES) / "cell_faulty.csv", data);
    const std::string dom = dump_dom(scratch, make_overview(scratch, data));
    struct Kind {
        const char* name;
        const char* count;
        const char* mark;  // a line's mark or a band across the whole time
    };
    for (const Kind& k : {Kind{"data_missing", "2", "mark"}, Kind{"command_invalid", "8", "mark"},
                          Kind{"counter_difference_too_big", "1", "band"}}) {
        SCOPED_TRACE(k.name);
        const std::string entry = "<li class=\"legend-entry\" data-kind=\"" + std::string(k.name) + "\">";
        const std::size_t at = dom.find(entry);
        ASSERT_NE(at, std::string::npos);
        const std::string text = dom.substr(at, dom.find("</li>", at) - at);
        EXPECT_NE(text.find("<span class=\"count\">" + std::string(k.count) + "</span>"), std::string::npos) << text;
        EXPECT_NE(dom.find("class=\"" + std::string(k.mark) + "\" data-kind=\"" + k.name + "\""), std::string::npos);
        EXPECT_NE(dom.find("<tr data-kind=\"" + std::string(k.name) + "\""), std::string::npos);
    }
    // No entry for a kind that did not occur.
    EXPECT_EQ(occurrences(dom, "class=\"legend-entry\""), 3u);
}

TEST(OverviewInBrowser, DetailViewOfEveryRequestedSegment) {
    ScratchDirectory scratch;
    const fs::path data = scratch.path() / "cell_example.csv";
    fs::copy_file(fs::path(CELLPOST_EXAMPLES) / "cell_example.csv", data);
    // The R segments are segment files 2, 14, 15 and 16.
    const fs::path page = make_overview(scratch, data, "--detail R,1,20-21");
    const std::string dom = dump_dom(scratch, page);
    const std::vector<int> asked = {1, 2, 14, 15, 16, 20, 21};
    EXPECT_EQ(occurrences(dom, "<section class=\"detail\""), asked.size());
    for (const int n : asked) {
        SCOPED_TRACE(n);
        const std::string id = "segment-" + std::to_string(n);
        EXPECT_NE(dom.find("<section class=\"detail\" id=\"" + id + "\">"), std::string::npos);
        // Linked from its row of the table and from its shading on the plot.
        EXPECT_NE(dom.find("<a href=\"#" + id + "\">" + std::to_string(n) + "</a>"), std::string::npos);
        EXPECT_NE(dom.find("data-number=\"" + std::to_string(n) + "\"><a href=\"#" + id + "\">"), std::string::npos);
        for (const char* panel : {"-voltage", "-current", "-temperature"}) {
            EXPECT_NE(dom.find("id=\"" + id + panel + "\""), std::string::npos) << panel;
        }
    }
    // The overview's chart and one for each detail, all laid out cleanly.
    for (const Layout& layout : measure_layout(scratch, page, {420, 1400})) {
        SCOPED_TRACE(layout.width);
        EXPECT_EQ(layout.faults, std::vector<std::string>{});
        EXPECT_EQ(layout.ticks.size(), asked.size() + 1);
    }
    // The first R pulse alone, for the README.
    std::string text = read_file(page);
    const std::size_t head_end = text.find("</head>");
    ASSERT_NE(head_end, std::string::npos);
    text.insert(head_end, "<style>main>*:not(#segment-2){display:none}</style>");
    const fs::path alone = scratch.path() / "pages" / "cell_example_detail.html";
    write_file(alone, text);
    const fs::path png = scratch.path() / "cell_example_detail.png";
    const Image image = screenshot(scratch, alone, png, 1400, 760);
    EXPECT_GT(image.count(voltage_colour), 200u);
    EXPECT_GT(image.count(current_colour), 200u);
    keep_screenshot(png);
}

TEST(OverviewInBrowser, ParameterPlotsAndAFittedRelaxation) {
    if (!page_parameters_available()) GTEST_SKIP() << "a build without the parameters";
    ScratchDirectory scratch;
    const fs::path data = scratch.path() / "cell_pulse.csv";
    fs::copy_file(fs::path(CELLPOST_EXAMPLES) / "cell_pulse.csv", data);
    // Segment file 2 is the first R segment.
    const fs::path page = make_overview(scratch, data, "--parameters --detail 2");
    const std::string dom = dump_dom(scratch, page);
    for (const char* plot : {"id=\"plot-ro-soc\"", "id=\"plot-ocv\"", "id=\"segment-2-relaxation\""}) {
        EXPECT_NE(dom.find(plot), std::string::npos) << plot;
    }
    // The overview's chart, the two plots, the detail's chart and its
    // relaxation, all laid out cleanly at every width.
    for (const Layout& layout : measure_layout(scratch, page, {360, 420, 1400, 2560})) {
        SCOPED_TRACE(layout.width);
        EXPECT_EQ(layout.faults, std::vector<std::string>{});
        ASSERT_EQ(layout.ticks.size(), 5u);
        for (const int ticks : layout.ticks) EXPECT_GE(ticks, 3);
    }
    // The fitted relaxation alone, for the README.
    std::string text = read_file(page);
    const std::size_t head_end = text.find("</head>");
    ASSERT_NE(head_end, std::string::npos);
    text.insert(head_end,
                "<style>main>*:not(#segment-2){display:none}#segment-2>*:not(#segment-2-relaxation){display:none}"
                "#segment-2{border:0;margin:0}</style>");
    const fs::path alone = scratch.path() / "pages" / "relaxation_fit.html";
    write_file(alone, text);
    const fs::path png = scratch.path() / "relaxation_fit.png";
    const Image image = screenshot(scratch, alone, png, 1400, 420);
    EXPECT_GT(image.count(voltage_colour), 200u);  // the measured voltage
    EXPECT_GT(image.count(gap_colour), 200u);      // the fitted curve
    keep_screenshot(png);
}

}  // namespace
}  // namespace cellpost::testing
