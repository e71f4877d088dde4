// The cell's parameters on the overview page: a point per step in Ro
// against the state of charge and in the OCV curve, with the step's values
// on hover and the flagged ones marked; no plot for a file without steps
// and none on the default page; and in a detail view, the fitted
// relaxation drawn over the measured one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "check/check_fixture.hpp"
#include "common/test_support.hpp"
#include "generator.hpp"
#include "overview/html_text.hpp"
#include "overview/overview_file.hpp"
#include "overview/page_parameters.hpp"
#include "overview/segment_detail.hpp"
#include "page_checks.hpp"
#include "parameters/cell_parameters.hpp"

namespace cellpost::testing {
namespace {

namespace gen = cellpost::generator;

// Eight hours of a cell with two RC pairs: charge, pulses, D steps,
// charge, three R segments, D steps, charge.
std::string dynamic_cell() {
    // A fixed seed makes the fixture repeatable, so the tests here can rely on it holding both
    // flagged and unflagged steps. Each pulse is 10 s of current followed by 60 s of rest, the
    // stretch in which a relaxation can be fitted.
    gen::Options options;
    options.seed = 5;
    options.seconds = 28800;
    options.cell.dynamic = true;
    options.cell.pairs = 2;
    options.cell.pulse_on_s = 10;
    options.cell.pulse_off_s = 60;
    return gen::generate(options);
}

// Collects the steps straight from compute_parameters, in the order they are reported. The tests
// use them as the reference the page is compared with.
std::vector<StepParameters> steps_of(const std::string& path) {
    std::vector<StepParameters> steps;
    ParameterListener listener;
    listener.user = &steps;
    // The lambda captures nothing, and the vector reaches it through the untyped user pointer. The
    // cast has to name the exact type stored in listener.user.
    listener.on_step = [](void* user, const StepParameters& step) {
        static_cast<std::vector<StepParameters>*>(user)->push_back(step);
    };
    EXPECT_EQ(compute_parameters(path.c_str(), listener, quiet_context()), 0);
    return steps;
}

// Returns the page's text, or an empty string when none was written, which the callers assert
// against. A null detail asks for no detail views.
std::string page_of(const std::string& path, bool parameters, const DetailRequest* detail = nullptr) {
    OverviewOptions options;
    options.parameters = parameters;
    options.detail = detail;
    OverviewResult result;
    EXPECT_EQ(write_overview(nullptr, path.c_str(), options, result, quiet_context()), 0);
    return result.page.empty() ? std::string() : read_file(result.page);
}

// The SVG element whose attributes hold `marker` (an id or class), the
// svg elements nested in it included; empty when there is none.
std::string svg_with(const std::string& page, const std::string& marker, std::size_t from = 0) {
    const std::size_t at = page.find(marker, from);
    if (at == std::string::npos) return {};
    // Steps back from the marker to the start of its tag, so the marker has to stand inside an svg
    // tag or after its start. svg_of then finds the matching end, counting nested svg elements.
    return svg_of(std::string_view(page).substr(page.rfind("<svg", at)));
}

// The pieces of one plotted step, kept as raw text so that the tests can search them for
// attributes and hover lines.
struct Point {
    std::string group;  // the point's <g ...> tag
    std::string circle;
    std::string hover;  // its title's text, HTML as written
};

std::vector<Point> points_of(const std::string& svg) {
    std::vector<Point> out;
    const std::string open = "<g class=\"step-point\"";
    for (std::size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
        Point p;
        // Each search starts at the group's own position and so finds the first circle and title
        // after it. The added lengths keep the closing characters of the tags and skip the 7
        // characters of the title tag.
        p.group = svg.substr(at, svg.find('>', at) + 1 - at);
        const std::size_t circle = svg.find("<circle", at);
        p.circle = svg.substr(circle, svg.find("/>", circle) + 2 - circle);
        const std::size_t title = svg.find("<title>", at) + 7;
        p.hover = svg.substr(title, svg.find("</title>", title) - title);
        out.push_back(std::move(p));
    }
    return out;
}

double attribute(const std::string& tag, const std::string& name) {
    // The leading space makes the name match as a whole, so asking for "y" does not find "cy". The
    // 3 added below covers that space, the equals sign and the quote.
    const std::size_t at = tag.find(" " + name + "=\"");
    // A missing attribute gives NaN, with which every ordered comparison is false, so a height
    // check on it fails instead of passing unnoticed.
    if (at == std::string::npos) return std::nan("");
    return std::stod(tag.substr(at + name.size() + 3));
}

std::string four_digits(double value, const char* unit) {
    char text[48];
    // Four significant digits, as the hover text has them: 0.0123456 in Ohm gives "0.01235 Ohm".
    std::snprintf(text, sizeof text, "%.4g %s", value, unit);
    return text;
}

// Compares each plot with the steps computed from the same file: one point per eligible step, in
// the same order, with matching values, flags and height.
TEST(ParameterPlots, APointPerStepWithItsValuesOnHoverAndTheFlaggedOnesMarked) {
    if (!page_parameters_available()) GTEST_SKIP() << "a build without the parameters";
    ScratchDirectory scratch;
    // A name with markup and quotes: the page escapes it wherever it goes.
#if defined(_WIN32)
    const std::string path = scratch / "cell&'pulse.csv";
#else
    const std::string path = scratch / "cell&<i>\"pulse'.csv";
#endif
    write_file(path, dynamic_cell());
    const std::vector<StepParameters> steps = steps_of(path);
    const std::string page = page_of(path, true);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.find("<i>\"pulse"), std::string::npos);

    struct Plot {
        const char* id;
        // Tells whether a step has what the plot needs to place its point; a step lacking a finite
        // value for it must have none.
        bool (*holds)(const StepParameters&);
    };
    const Plot plots[] = {
        {"id=\"plot-ro-soc\"", [](const StepParameters& s) { return std::isfinite(s.soc) && std::isfinite(s.ro_ohm); }},
        {"id=\"plot-ocv\"", [](const StepParameters& s) { return s.kind == 'D' && std::isfinite(s.uo_v); }},
    };
    for (const Plot& plot : plots) {
        SCOPED_TRACE(plot.id);
        const std::string svg = svg_with(page, plot.id);
        ASSERT_FALSE(svg.empty());
        EXPECT_EQ(xml_problem(svg), "");
        // Pointers into steps, which stays unchanged from here on, so they remain valid.
        std::vector<const StepParameters*> expected;
        for (const StepParameters& s : steps) {
            if (plot.holds(s)) expected.push_back(&s);
        }
        const std::vector<Point> points = points_of(svg);
        // The loop below pairs points and steps by index, so a different count has to end the test
        // here.
        ASSERT_EQ(points.size(), expected.size());
        std::size_t flagged = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const StepParameters& s = *expected[i];
            const Point& p = points[i];
            SCOPED_TRACE(p.hover);
            EXPECT_NE(p.group.find("data-line=\"" + std::to_string(s.first_line) + "\""), std::string::npos);
            EXPECT_NE(p.hover.find(", pulse " + std::to_string(s.pulse) + ", first line " +
                                   std::to_string(s.first_line) + "\n"),
                      std::string::npos);
            EXPECT_NE(p.hover.find("place " + std::to_string(s.segment) + " in the file"), std::string::npos);
            // No value is tested for being finite first, so a missing one also has to appear, in
            // the form printf gives it.
            for (const auto& [name, value, unit] :
                 {std::tuple{"uo_v ", s.uo_v, "V"}, std::tuple{"ro_ohm ", s.ro_ohm, "Ohm"},
                  std::tuple{"r0_ohm ", s.fit.r0_ohm, "Ohm"}, std::tuple{"r1_ohm ", s.fit.r1_ohm, "Ohm"},
                  std::tuple{"tau1_s ", s.fit.tau1_s, "s"}}) {
                EXPECT_NE(p.hover.find(name + four_digits(value, unit)), std::string::npos) << name;
            }
            const bool is_flagged = s.flag != ParameterFlag::none;
            flagged += is_flagged ? 1 : 0;
            // The flag shows twice, as a class on the circle and as an attribute on its group, and
            // both have to agree with the step in either direction.
            EXPECT_EQ(p.circle.find(" flagged\"") != std::string::npos, is_flagged);
            EXPECT_EQ(p.group.find("data-flagged=\"1\"") != std::string::npos, is_flagged);
            // The expected text goes through html() like the page's own, since the hover is
            // compared as written in the markup.
            const std::string flag_text =
                is_flagged ? html(std::string("flag: ") + parameter_flag_text(s.flag) + " (lines " +
                                  std::to_string(s.flag_first_line) + " to " + std::to_string(s.flag_last_line) + ")")
                           : std::string("flag: none");
            EXPECT_NE(p.hover.find(flag_text), std::string::npos);
        }
        // The fixture has both kinds of point.
        EXPECT_GT(flagged, 0u);
        // The Ro plot needs at least one unflagged point, while in the OCV plot all may be
        // flagged: of 12 points, at most 11 in the first and 12 in the second.
        EXPECT_LT(flagged, points.size() + (std::string_view(plot.id).find("ocv") != std::string::npos ? 1 : 0));
        // Up is more: the higher a value, the nearer the top its point.
        std::vector<std::pair<double, double>> by_value;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double value = std::string_view(plot.id).find("ocv") != std::string::npos ? expected[i]->uo_v
                                                                                             : expected[i]->ro_ohm;
            by_value.emplace_back(value, attribute(points[i].circle, "cy"));
        }
        std::sort(by_value.begin(), by_value.end());
        // SVG heights grow downwards, so with values in rising order cy must not increase. The 0.1
        // allows for rounded coordinates: 120.0 followed by 120.05 passes, 120.3 does not.
        for (std::size_t i = 1; i < by_value.size(); ++i) EXPECT_LE(by_value[i].second, by_value[i - 1].second + 0.1);
    }
}

TEST(ParameterPlots, NoneWithoutStepsAndNoneOnTheDefaultPage) {
    if (!page_parameters_available()) GTEST_SKIP() << "a build without the parameters";
    ScratchDirectory scratch;
    // Charge segments alone: no R pulse, no D step.
    MeasurementFile charges;
    charges.letters("CCC");
    const std::string no_steps = scratch / "charges.csv";
    write_file(no_steps, charges.text());
    const std::string dynamic = scratch / "pulse.csv";
    write_file(dynamic, dynamic_cell());
    // Detail views are asked for in all three cases, so a missing relaxation figure comes from the
    // parameters and not from missing sections.
    DetailRequest all;
    all.numbered = true;
    struct Case {
        const char* name;
        // A reference, so the two path strings have to outlive the cases; they are locals of the
        // test and do.
        const std::string& path;
        bool parameters;
        bool plots;
    };
    for (const Case& c : {Case{"no steps", no_steps, true, false}, Case{"default page", dynamic, false, false},
                          Case{"asked", dynamic, true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string page = page_of(c.path, c.parameters, &all);
        ASSERT_FALSE(page.empty());
        // The last marker is a style rule: a page without plots must not carry their styles
        // either.
        for (const char* marker : {"class=\"param-plots\"", "class=\"plot small\"", "class=\"step-point\"",
                                   "class=\"relaxation-figure\"", ".param-plots{"}) {
            EXPECT_EQ(page.find(marker) != std::string::npos, c.plots) << marker;
        }
        // The notice belongs to a page that was asked for parameters and found none; the default
        // page says nothing about them.
        EXPECT_EQ(page.find("id=\"no-parameters\"") != std::string::npos, c.parameters && !c.plots);
    }
}

// The points of an SVG path of "M x y" and "L x y" (and "h0") commands.
std::vector<std::pair<double, double>> path_points(const std::string& d) {
    std::vector<std::pair<double, double>> out;
    // Only M and L start a point, so the "h0" that follows an isolated sample adds none: "M10
    // 20h0L30 40" gives (10, 20) and (30, 40).
    for (std::size_t at = d.find_first_of("ML"); at != std::string::npos; at = d.find_first_of("ML", at + 1)) {
        double x = 0;
        double y = 0;
        if (std::sscanf(d.c_str() + at + 1, "%lf %lf", &x, &y) == 2) out.emplace_back(x, y);
    }
    return out;
}

std::string path_data(const std::string& svg, const std::string& cls) {
    const std::size_t at = svg.find("<path class=\"" + cls + "\"");
    if (at == std::string::npos) return {};
    // The space before d keeps the search from stopping at an id attribute, and the 4 skips the
    // space, the letter, the equals sign and the quote.
    const std::size_t d = svg.find(" d=\"", at) + 4;
    return svg.substr(d, svg.find('"', d) - d);
}

TEST(ParameterPlots, TheFittedRelaxationFollowsTheMeasuredOne) {
    if (!page_parameters_available()) GTEST_SKIP() << "a build without the parameters";
    ScratchDirectory scratch;
    const std::string path = scratch / "pulse.csv";
    write_file(path, dynamic_cell());
    DetailRequest all;
    all.numbered = true;
    const std::string page = page_of(path, true, &all);
    // Every segment with a fitted step has its figure, the others none.
    std::vector<int> fitted_segments;
    for (const StepParameters& s : steps_of(path)) {
        // Holds places in the file, one entry per fitted step, so a segment with several pulses is
        // listed several times. The test below asks just whether a place occurs.
        if (s.fit.pairs > 0) fitted_segments.push_back(s.segment);
    }
    std::size_t figures = 0;
    // Goes over the page once per type, since a section's heading names its type and the expected
    // notice depends on it.
    for (const char type : {'C', 'R', 'D'}) {
        for (std::size_t at = page.find("<section class=\"detail\""); at != std::string::npos;
             at = page.find("<section class=\"detail\"", at + 1)) {
            const std::size_t end = page.find("</section>", at);
            const std::string section = page.substr(at, end - at);
            if (section.find(std::string("(") + type + "), place") == std::string::npos) continue;
            const std::size_t figure = section.find("class=\"relaxation-figure\"");
            // Reads the number after ", place ", which is 8 characters long; it is the same place
            // that StepParameters::segment holds.
            const int place = std::stoi(section.substr(section.find(", place ") + 8));
            const bool has_fit = std::count(fitted_segments.begin(), fitted_segments.end(), place) > 0;
            EXPECT_EQ(figure != std::string::npos, has_fit) << section.substr(0, 80);
            // R and D segments without a fit have to say so, while a charge segment shows neither
            // figure nor notice.
            EXPECT_EQ(section.find("No step of this segment has a fitted relaxation") != std::string::npos,
                      type != 'C' && !has_fit);
            if (figure == std::string::npos) continue;
            ++figures;
            const std::string svg = svg_with(section, "class=\"plot relaxation\"", figure);
            ASSERT_FALSE(svg.empty());
            EXPECT_EQ(xml_problem(svg), "");
            const auto measured = path_points(path_data(svg, "measured"));
            const auto fitted = path_points(path_data(svg, "fitted"));
            ASSERT_GE(measured.size(), 8u);
            ASSERT_EQ(fitted.size(), 200u);
            // The curve spans the samples' time and follows them.
            EXPECT_NEAR(fitted.back().first, measured.back().first, 0.1);
            double squares = 0;
            for (const auto& [x, y] : measured) {
                // Finds the first curve point at or right of the sample. Pairs compare by x and
                // then y, so the very low y lets a point with the same x count as well. The curve
                // has to be in order of x.
                const auto after = std::lower_bound(fitted.begin(), fitted.end(), std::pair{x, -1e9});
                ASSERT_NE(after, fitted.end());
                double curve = after->second;
                // Interpolates when the sample lies strictly between two curve points, which also
                // keeps the divisor above zero. Between (10, 50) and (12, 40), a sample at x = 11
                // is compared with 45.
                if (after != fitted.begin() && after->first > x) {
                    const auto before = after - 1;
                    curve = before->second +
                            (after->second - before->second) * (x - before->first) / (after->first - before->first);
                }
                squares += (curve - y) * (curve - y);
            }
            // Against the span of the samples on the plot: the bench's noise
            // and its 0.1 mV steps keep a sound fit within 4 % of it, even
            // for the steps of a quarter ampere; a curve without its second
            // pair is off by a quarter.
            const auto [low, high] = std::minmax_element(measured.begin(), measured.end(),
                                                         [](const auto& a, const auto& b) { return a.second < b.second; });
            const double span = high->second - low->second;
            // A nearly flat plot would make the relative limit meaningless: at a span of 20 it
            // already allows just 1.2 units.
            ASSERT_GT(span, 20.0);
            // The root mean square of the vertical distances, so the limit scales with the figure:
            // a span of 200 allows up to 12 units.
            EXPECT_LT(std::sqrt(squares / static_cast<double>(measured.size())), 0.06 * span);
        }
    }
    // Guards against a page on which sections are skipped and hardly any curve gets compared.
    EXPECT_GE(figures, 10u);
}

}  // namespace
}  // namespace cellpost::testing
