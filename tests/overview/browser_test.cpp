// The overview page as a person sees it: headless Chromium opens the page
// of a fixture and of the example file; the rendered DOM carries the
// panels, the segment labels and the finding marks, and the screenshot
// shows the traces, the shading and the marks in their colours.
//
// Set CELLPOST_SCREENSHOT_DIR to keep the example's screenshot there (the
// README's picture is made this way).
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
#include "overview/overview_data.hpp"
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
// would name it, from there.
fs::path make_overview(const ScratchDirectory& scratch, const fs::path& file) {
    int status = 0;
    run("cd " + quoted(scratch.path().string()) + " && " + quoted(CELLPOST_TOOL) + " overview -q -o pages " +
            quoted(file.filename().string()) + " >/dev/null 2>&1",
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

}  // namespace
}  // namespace cellpost::testing
