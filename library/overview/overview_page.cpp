/*
 * Turns the gathered data of a measurement file and the facts about it into one self-contained
 * HTML page, returned as a string with its styles and SVG charts inside. A single object appends
 * the sections to one growing buffer in reading order: head, summary, main plot, parameter plots,
 * segment table, findings and segment details. Positions across a chart are written as percentages
 * and heights as pixels, so the labels are spaced in advance for the narrowest width of two
 * layouts and the style sheet shows the matching set. The main plot first settles how much room
 * the segment numbers and finding lanes take, and what is drawn afterwards relies on that height.
 * Links between plot, tables and details hold because one function makes both the ids and their
 * targets.
 */
#include "overview/overview_page.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "overview/html_text.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

namespace {

// Geometry of a chart in CSS pixels. The SVG is as wide as its plot area;
// positions across it are percentages of that width, so the chart fits any
// width while its text keeps its size. The labels of the value axes stand
// left of the plot area, in the padding of the chart's box.
constexpr double panel_height = 130;
constexpr double panel_gap = 30;  // between panels, with the next panel's title
// Added to the room above a chart to give the top of the first panel's frame. The panel's title is
// written 7 px above that frame, so it falls inside this strip.
constexpr double title_room = 24;
// The first row's baseline is at 12 px and the style sheet moves the second one down by 14 px to
// 26, which leaves 6 px below it before the first lane.
constexpr double label_rows_height = 32;  // two rows of segment numbers
// A mark fills this less 2 px: it starts 1 px below the lane's top and is 11 px high, so that
// marks of neighbouring lanes do not touch.
constexpr double lane_height = 13;
// Holds the tick labels at 16 px and the caption at 32 px below the last panel. Placing either
// lower needs more height here, as this ends the SVG.
constexpr double axis_height = 40;
// The traces are drawn in a box of these user units, stretched to the plot
// area.
constexpr double trace_units = 1000;

// The narrowest plot area of the wide layout and of the narrow one (the
// page switches at 700 px): labels are spaced for these, so that they keep
// apart at every width of their layout.
constexpr double wide_min_px = 600;
// With 600 for the wide layout this is passed to time_ticks and label_rows, which run once for
// each layout. The page carries both results and the style sheet picks one.
constexpr double narrow_min_px = 270;
// Equals the left padding of .chart in the style sheet. The narrow layout pads by 52 px;
// time_ticks uses 8 less than this value, 50 px, which fits in both.
constexpr double gutter_px = 58;  // room for the value labels, left of the plot area
// Label widths are estimated as the number of characters times this, since no font can be measured
// here: "08:50" counts as 5 * 6.8 = 34 px.
constexpr double char_px = 6.8;   // the width of a digit of the 11 px labels, with some room

// Segments drawn one by one at most; beyond, those too narrow to see are
// drawn as blocks of neighbours.
constexpr std::size_t drawn_segments = 1000;

// How one channel is shown. The id is put behind the chart's id prefix, so that "panel-" and
// "voltage" give the element id "panel-voltage".
struct ChannelStyle {
    const char* id;
    const char* title;
    const char* colour;
};

// Indexed by the same channel number as the min, max and present values of a series bucket, so the
// order here must follow the order of the channels there.
constexpr ChannelStyle channels[channel_count] = {
    {"voltage", "Voltage [V]", "#1f5fbf"},
    {"current", "Current [A]", "#c0392b"},
    {"temperature", "Temperature [deg C]", "#1e8449"},
};

// One colour and a short lane name per marked kind of finding, in slot
// order.
constexpr const char* mark_colours[marked_kind_count] = {"#d35400", "#8e44ad", "#c2185b", "#b7950b",
                                                         "#2e86c1", "#17a589", "#566573"};
// Written to the left of the plot area, ending 6 px before it, and in front of the message in the
// legend. A longer name would run out of the chart's left padding.
constexpr const char* mark_names[marked_kind_count] = {"gap", "command", "type", "fields", "time", "stamp", "other"};

// Findings about the whole file (no line of their own) are drawn as a band
// across the time in a lane of their kind.
struct BandStyle {
    // The key that band_style looks for; a kind without an entry of its own gets other_band.
    CheckMessage kind;
    const char* name;
    const char* colour;
};
// The two counter kinds share a name but not a colour: each gets a lane of its own when it occurs,
// and the colour tells them apart.
constexpr BandStyle band_styles[] = {
    {CheckMessage::counter_difference_too_big, "counter", "#a93226"},
    {CheckMessage::counter_difference_wrong, "counter", "#6c3483"},
    {CheckMessage::no_standard_sequence, "sequence", "#34495e"},
};
// Its kind is not compared with anything: band_style returns this entry for every kind that the
// table above does not list.
constexpr BandStyle other_band = {CheckMessage::no_content_loaded, "file", "#7f8c8d"};

// The returned reference points into constants of this file, so callers may keep it, and the name
// and colour pointers in it, as long as they like.
const BandStyle& band_style(CheckMessage kind) {
    for (const BandStyle& b : band_styles) {
        if (b.kind == kind) return b;
    }
    return other_band;
}

// Whatever the catalog does not class as a line message counts as being about the whole file. This
// decides between a band and single marks, and whether the colour comes from band_style or from
// the slot tables.
bool whole_file_kind(CheckMessage kind) { return catalog_entry(kind).kind != MessageKind::line; }

void appendf(std::string& out, const char* format, ...) CELLPOST_PRINTF(2, 3);
// Formats into a fixed buffer and appends the result. A piece holds 511 characters at most and a
// longer one is cut there, so the file's path, the finding details, the style sheet and the trace
// paths are added with append_html or += instead.
void appendf(std::string& out, const char* format, ...) {
    char text[512];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, not what it stored. With n = 600
    // the buffer holds 511 characters and a null, so 511 are appended; a negative n means a failed
    // conversion and adds nothing.
    if (n > 0) out.append(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
}

// `value` with `decimals` digits after the point, as "%.*f" prints it
// (std::to_chars gives the same digits for a fraction of the time, which
// counts for the thousands of numbers of the traces).
void append_fixed(std::string& out, double value, int decimals) {
    // Enough for the coordinates and percentages of the charts. A double can need over 300 digits
    // in fixed notation, and to_chars then reports an error rather than writing past the end.
    char text[64];
    // Writes no terminating null, so the length must come from the returned pointer. The decimal
    // point is a dot whatever the locale, as SVG needs it.
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) {
        out.append(text, static_cast<std::size_t>(r.ptr - text));
    } else {
        // Reached when the number does not fit in 64 characters. The 512 characters of appendf
        // hold even the largest double with the few decimals used here.
        appendf(out, "%.*f", decimals, value);
    }
}

// A fraction of the plot area's width as an SVG length: "12.345%".
std::string percent(double fraction) {
    // Values are held within the plot area, so a point that rounding puts just outside lands on
    // the edge: 1.0002 gives "100.000%".
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    std::string out;
    // Three decimals are a hundredth of a pixel on a plot 1000 px wide.
    append_fixed(out, fraction * 100, 3);
    out += '%';
    return out;
}

// "h:mm:ss", with the days before it when there are any: "47 d 23:59:59".
std::string duration_text(std::int64_t seconds) {
    char text[64];
    // 90061 seconds are 1 day and a rest of 3661, which gives "1 d 01:01:01"; 3661 seconds alone
    // give "1:01:01".
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    if (days > 0) {
        // The hours are padded to two digits here, as they follow a day count; without days they
        // are printed unpadded.
        std::snprintf(text, sizeof text, "%lld d %02lld:%02lld:%02lld", static_cast<long long>(days),
                      static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                      static_cast<long long>(rest % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(rest / 3600),
                      static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    }
    return text;
}

// An absent range gives an empty text, which leaves a blank cell in the table instead of a zero
// that could pass for a measured value.
std::string range_text(const ValueRange& range, bool low) {
    if (!range.present) return "";
    return to_string(low ? range.min : range.max);
}

// Steps of 1, 2 or 5 times a power of ten, about `count` of them over the
// range.
double nice_step(double span, int count) {
    // The span must be above zero, since a logarithm is taken of it. The callers see to that:
    // ranges_of and Extent::padded widen a flat range, and the time range of a relaxation is given
    // a positive end.
    const double raw = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // The leading part of the raw step, from 1 up to 10. For a span of 1.12 and a count of 4 the
    // raw step is 0.28, the power 0.1 and m 2.8.
    const double m = raw / power;
    // The limits lie between the allowed steps, so the nearest round one is taken: m = 2.8 becomes
    // 2 and the step 0.2. From 7.5 on the next power of ten is used.
    return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * power;
}

// What the time axis of a chart counts.
enum class TimeAxis {
    // Labels wrap at midnight, which is unambiguous as long as the chart spans less than a day;
    // long_file moves longer files to the day axis.
    clock,       // the time of day, for spans under a day
    days,        // days and hours since the first sample
    from_start,  // seconds since the segment's first row
};

// One labelled position on a time axis. The label's length in characters also serves as the
// measure of its width.
struct Tick {
    double at = 0;  // seconds from the chart's start
    std::string label;
};

// The text of the tick at `t` seconds from the chart's start. The step decides how fine a clock
// label must be, and the first time matters to the clock axis alone.
std::string tick_label(TimeAxis axis, std::int64_t t, std::int64_t step, std::uint32_t first_time) {
    char text[48];
    switch (axis) {
        case TimeAxis::clock: {
            // Seconds since midnight, wrapped past the end of the day: a chart starting at 82800
            // (23:00) has its tick at 7200 labelled from 90000 % 86400 = 3600, "01:00".
            const auto s = static_cast<std::uint32_t>((first_time + t) % 86400);
            // Steps under a minute need the seconds in the label, or neighbouring ticks would read
            // the same. This makes the labels longer, which time_ticks takes into account when it
            // spaces them.
            if (step < 60) return clock_text(s);
            std::snprintf(text, sizeof text, "%02u:%02u", s / 3600, s / 60 % 60);
            break;
        }
        case TimeAxis::days: {
            // The steps of this axis are whole hours, so days and hours describe a tick
            // completely: 93600 seconds are "1 d 2 h", 86400 are "1 d" and 0 is "0 h".
            const long long d = t / 86400;
            const long long h = t % 86400 / 3600;
            if (d == 0) {
                std::snprintf(text, sizeof text, "%lld h", h);
            } else if (h == 0) {
                std::snprintf(text, sizeof text, "%lld d", d);
            } else {
                std::snprintf(text, sizeof text, "%lld d %lld h", d, h);
            }
            break;
        }
        case TimeAxis::from_start:
            // Seconds are printed as they are, however long the segment, to agree with the axis
            // caption.
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(t));
            break;
    }
    return text;
}

// The ticks of a time axis over `total` seconds: the finest of the steps
// that suit the axis whose labels keep apart on a plot area `min_px` wide,
// without the labels that would reach beyond its ends.
std::vector<Tick> time_ticks(TimeAxis axis, double total, std::uint32_t first_time, double min_px) {
    // Each of these divides a day evenly, so the ticks stay on the same round clock times when the
    // chart runs past midnight.
    static constexpr std::int64_t clock_steps[] = {1,    2,    5,    10,   15,    30,    60,    120,   300,
                                                   600,  900,  1800, 3600, 7200,  10800, 21600, 43200, 86400};
    // Starts at one hour because the labels of this axis show nothing finer; from 7 days on the
    // steps are whole weeks.
    static constexpr std::int64_t day_steps[] = {3600,       7200,       10800,      21600,      43200,
                                                 86400,      2 * 86400,  5 * 86400,  7 * 86400,  14 * 86400,
                                                 28 * 86400, 56 * 86400, 91 * 86400, 182 * 86400, 364 * 86400};
    // The steps for a segment's own chart, used unless the axis is one of the other two. Like the
    // other lists it must ascend, since the first step that fits is taken.
    static constexpr std::int64_t second_steps[] = {1,    2,    5,    10,    15,    20,    30,    60,
                                                    120,  300,  600,  900,   1200,  1800,  3600,  7200,
                                                    10800, 14400, 21600, 43200, 86400, 172800, 432000, 864000};
    const std::int64_t* steps = second_steps;
    std::size_t count = std::size(second_steps);
    if (axis == TimeAxis::clock) {
        steps = clock_steps;
        count = std::size(clock_steps);
    } else if (axis == TimeAxis::days) {
        steps = day_steps;
        count = std::size(day_steps);
    }
    std::vector<Tick> ticks;
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t step = steps[k];
        // A step that would give more than about 60 ticks is passed over without building its
        // labels. The last step is tried in any case, so that a very long span still gets ticks.
        if (total / static_cast<double>(step) > 60 && k + 1 < count) continue;
        // Drops the ticks of the step tried before, which was too fine.
        ticks.clear();
        std::size_t widest = 0;
        // On a clock axis the first tick is put on a round time: starting at 08:50:14 (31814) with
        // a step of 600, the remainder is 14 and the first tick lies 586 seconds in, at 09:00. The
        // outer remainder turns a full step into 0 when the chart starts on a round time. The
        // other axes count from the start.
        const std::int64_t first = axis == TimeAxis::clock ? (step - first_time % step) % step : 0;
        for (std::int64_t t = first; static_cast<double>(t) <= total; t += step) {
            Tick tick{static_cast<double>(t), tick_label(axis, t, step, first_time)};
            if (tick.label.size() > widest) widest = tick.label.size();
            ticks.push_back(std::move(tick));
        }
        const double label_px = static_cast<double>(widest) * char_px;
        // The step is taken once its ticks stand a label's width and 14 px apart. For 3600 seconds
        // on 600 px, a step of 120 gives 20 px and fails; 300 gives 50 px against 34 + 14 = 48 and
        // is taken. On 270 px the search goes on to 900, which gives 67.5 px. The last step is
        // accepted whether it fits or not.
        if (static_cast<double>(step) / total * min_px >= label_px + 14 || k + 1 == count) break;
    }
    std::vector<Tick> kept;
    for (Tick& tick : ticks) {
        const double half = static_cast<double>(tick.label.size()) * char_px / 2;
        const double x = tick.at / total * min_px;
        // A label may reach into the padding left of the plot area, up to 8 px from its outer
        // edge, and 8 px past the right end. A five-character label with a half width of 17 px is
        // dropped on a 600 px plot beyond x = 591, and its grid line goes with it.
        if (x + gutter_px - 8 < half || min_px - x + 8 < half) continue;
        kept.push_back(std::move(tick));
    }
    return kept;
}

// For each label (its centre as a fraction of the width, and its width in
// pixels), the row it stands in on a plot area `px` wide: 0 or 1, or -1
// when neither row has room for it. Labels are placed in order, each in the
// first row where it clears the last one placed.
std::vector<int> label_rows(const std::vector<std::pair<double, double>>& labels, double px) {
    std::vector<int> rows;
    // The right end of the last label in each row; the start value lies far to the left, so that
    // the first label fits in row 0.
    double end[2] = {-1e9, -1e9};
    for (const auto& [centre, width] : labels) {
        const double left = centre * px - width / 2;
        int row = -1;
        for (int r = 0; r < 2; ++r) {
            // Labels 20 px wide centred at 100, 110 and 115 px: the first takes row 0 and ends at
            // 110; the second starts at 100, too near, and takes row 1 up to 120; the third starts
            // at 105, fits in neither and gets -1.
            if (left >= end[r] + 3) {
                row = r;
                break;
            }
        }
        // A label without a row leaves both ends as they were, so a hidden number takes no room
        // from those after it.
        if (row >= 0) end[row] = left + width;
        rows.push_back(row);
    }
    return rows;
}

// The value of the data-w and data-n attributes. The style sheet moves a label of row "1" down by
// 14 px and hides one marked "h"; "0" has no rule and stays in place. The codes and those
// selectors must change together.
char row_code(int row) { return row < 0 ? 'h' : static_cast<char>('0' + row); }

// The lower and upper end of each panel's value axis, indexed by channel.
struct Ranges {
    double low[channel_count];
    double high[channel_count];
};

// Value ranges of the panels over a whole series, with some room.
Ranges ranges_of(const TimeSeries& s) {
    Ranges r{};
    for (int c = 0; c < channel_count; ++c) {
        bool present = false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const SeriesBucket& b = s[i];
            // A bucket without a value for this channel does not count; its min and max are not
            // looked at.
            if (!b.present[c]) continue;
            if (!present || b.min[c] < r.low[c]) r.low[c] = b.min[c];
            if (!present || b.max[c] > r.high[c]) r.high[c] = b.max[c];
            present = true;
        }
        if (!present) {
            // A channel without a single value still gets an axis, from 0 to 1, under an empty
            // trace.
            r.low[c] = 0;
            r.high[c] = 1;
        }
        // A constant channel is widened, because panel divides by high - low. A steady 3.7 V gives
        // 3.2 to 4.2, and with the padding below 3.14 to 4.26.
        if (r.high[c] - r.low[c] < 1e-9) {
            r.low[c] -= 0.5;
            r.high[c] += 0.5;
        }
        // Six percent at both ends keep the extreme values, and the stroke around them, off the
        // frame.
        const double pad = (r.high[c] - r.low[c]) * 0.06;
        r.low[c] -= pad;
        r.high[c] += pad;
    }
    return r;
}

// Its class names and attributes are the ones the drawing code below writes, and some of its
// numbers are tied to constants above: the 700 px switch to the two minimum widths, the padding of
// .chart to gutter_px, the 14 px shift to label_rows_height. It is appended as it stands, being
// far longer than appendf's buffer and full of percent signs.
const char* const style_sheet =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;margin:0;"
    "background:#fff;color:#1c2833;font-size:15px}\n"
    "main{max-width:1400px;margin:0 auto;padding:16px 20px 40px;box-sizing:border-box}\n"
    "h1{font-size:22px;margin:8px 0 4px;overflow-wrap:anywhere}\nh2{font-size:18px;margin:28px 0 8px}\n"
    "h3{font-size:16px;margin:24px 0 6px}\nh4{font-size:14px;margin:14px 0 4px}\n"
    "p{margin:6px 0;max-width:60em}\n"
    ".table-wrap{max-width:100%;overflow:auto;max-height:75vh;border:1px solid #e5e8e8}\n"
    ".table-wrap.short{max-height:none;width:fit-content}\n"
    "table{border-collapse:collapse;font-size:13px}\n"
    "th,td{border-bottom:1px solid #d5d8dc;padding:3px 8px;text-align:right;white-space:nowrap}\n"
    "th{background:#f2f3f4;position:sticky;top:0;z-index:1}\n"
    "td.text,th.text{text-align:left;white-space:normal}\n"
    "table.facts th,table.facts td{text-align:left;white-space:normal;overflow-wrap:anywhere;position:static}\n"
    ".verdict-clean{color:#1e8449;font-weight:600}.verdict-findings{color:#c0392b;font-weight:600}\n"
    ".legend{margin:10px 0 0;padding:0;list-style:none;font-size:13px}\n"
    ".legend li,.legend span{display:inline-block;margin:0 14px 4px 0}\n"
    ".swatch{display:inline-block;width:12px;height:12px;margin-right:5px;vertical-align:-1px}\n"
    ".chart{position:relative;padding:0 12px 0 58px;margin-top:8px}\n"
    "svg.plot{display:block;width:100%;overflow:visible}\n"
    "svg text{font-size:11px;fill:#34495e}\n"
    ".frame{fill:none;stroke:#aab7b8}\n.grid{stroke:#e5e8e8}\n.midnight{stroke:#7f8c8d;stroke-dasharray:1 3}\n"
    ".seg-C{fill:#f5b041;fill-opacity:.22}.seg-R{fill:#5dade2;fill-opacity:.30}"
    ".seg-D{fill:#58d68d;fill-opacity:.22}.seg-outside{fill:#95a5a6;fill-opacity:.16}"
    ".seg-mixed{fill:#95a5a6;fill-opacity:.30}\n"
    ".seg-label{font-weight:600}.segment[data-type=\"C\"] .seg-label{fill:#9c640c}"
    ".segment[data-type=\"R\"] .seg-label{fill:#1a5276}.segment[data-type=\"D\"] .seg-label{fill:#196f3d}\n"
    ".panel-title{font-weight:600;font-size:12px}\n"
    ".lane-name{font-size:11px}\n"
    ".axis-caption{font-style:italic}\n"
    ".ticks-narrow{display:none}\n"
    "@media (min-width:700px){.seg-label[data-w=\"1\"]{transform:translateY(14px)}"
    ".seg-label[data-w=\"h\"]{display:none}}\n"
    "@media (max-width:699.98px){body{font-size:14px}main{padding:10px 10px 30px}"
    ".chart{padding:0 8px 0 52px}.ticks-wide{display:none}.ticks-narrow{display:inline}"
    ".seg-label[data-n=\"1\"]{transform:translateY(14px)}.seg-label[data-n=\"h\"]{display:none}"
    "table{font-size:12px}th,td{padding:3px 5px}}\n"
    "tr.outside td{color:#5d6d7e}\n"
    ".more,.note{color:#5d6d7e;font-size:13px}\n"
    "section.detail{border-top:2px solid #d5d8dc;margin-top:24px}\n"
    "@media print{main{max-width:none;padding:0}.table-wrap{overflow:visible;max-height:none;border:0}"
    "th{position:static}.ticks-narrow{display:none}.ticks-wide{display:inline}"
    "svg.plot,section.detail{break-inside:avoid}a{color:inherit;text-decoration:none}}\n";

// The parameters' plots, on a page that shows them.
const char* const parameter_style =
    ".param-plots{display:flex;flex-wrap:wrap;gap:8px 24px}\n"
    ".param-plots .chart{flex:1 1 320px;min-width:0;max-width:680px}\n"
    ".point{stroke-width:1.5}.point-R{fill:#1a5276;stroke:#1a5276}.point-D{fill:#196f3d;stroke:#196f3d}"
    ".point.flagged{fill:#fff}\n"
    ".swatch.round{border-radius:50%}.swatch.hollow{background:#fff;border:2px solid #5d6d7e;box-sizing:border-box}\n"
    ".measured{stroke:#1f5fbf;stroke-width:5;stroke-linecap:round;fill:none}"
    ".fitted{stroke:#d35400;stroke-width:2;fill:none}\n";

// Numbers of the parameters as the page prints them: four significant
// digits, which platforms whose fits agree to 1e-4 print alike; "-" for a
// value left out.
std::string parameter_text(double value, const char* unit, double scale = 1) {
    // A NaN or infinite value gives the dash alone, without a unit. Callers use this on purpose
    // and pass NaN for a value that has no fit behind it.
    if (!std::isfinite(value)) return "-";
    char text[48];
    // The scale converts to the unit shown: a state of charge of 0.5 with scale 100 and unit "%"
    // prints "50 %", and 0.0123456 Ohm prints "0.01235 Ohm".
    std::snprintf(text, sizeof text, "%.4g %s", value * scale, unit);
    return text;
}

// A range of values with some room around it, never empty.
struct Extent {
    // Collects values by add, then padded gives the range an axis uses. low and high mean
    // something only once `any` is set.
    double low = 0;
    double high = 0;
    bool any = false;

    void add(double v) {
        // Values that are not finite are passed over, so a single missing one cannot spoil the
        // axis.
        if (!std::isfinite(v)) return;
        if (!any || v < low) low = v;
        if (!any || v > high) high = v;
        any = true;
    }
    // Returns a widened copy and leaves this range as it is, so callers assign the result back.
    Extent padded(double share) const {
        Extent e = *this;
        double span = high - low;
        // A flat range gets a tenth of its value as its span, or 1 when the value is about zero. A
        // lone 0.05 with a share of 0.1 becomes 0.0495 to 0.0505, so that fraction has a width to
        // divide by.
        if (span < 1e-12) span = std::fabs(high) > 1e-12 ? std::fabs(high) * 0.1 : 1.0;
        e.low -= span * share;
        e.high += span * share;
        return e;
    }
    // 0 at the low end and 1 at the high end, not limited to that range. It needs high above low,
    // which padded provides.
    double fraction(double v) const { return (v - low) / (high - low); }
};

// Writes one page. It keeps references to the data and the facts, which must outlive it, and its
// sections append to out_ in the order build calls them.
class Page {
public:
    Page(const OverviewCollector& data, const OverviewFacts& facts) : data_(data), facts_(facts) {
        // Divides every position across the main plot, so it is at least 1: a file whose samples
        // all fall in the same second has an elapsed time of 0.
        total_ = data.elapsed() > 0 ? static_cast<double>(data.elapsed()) : 1.0;
    }

    // To be called once, as it moves the finished text out of the object. head opens the document
    // and its main element, and the last append here closes them, so a new section belongs between
    // the two.
    std::string build() {
        head();
        summary();
        plot();
        parameter_plots();
        segment_table();
        finding_table();
        details();
        out_ += "</main>\n</body>\n</html>\n";
        return std::move(out_);
    }

private:
    // What one chart draws: a series over `total` seconds, its time axis,
    // and the ids of its panels ("panel-voltage", or the detail's).
    struct Chart {
        // Not owned: it points into the collector or into a segment's detail view, both of which
        // outlive the drawing.
        const TimeSeries* series = nullptr;
        // The seconds that the full width stands for. It must be above zero, since positions are
        // divided by it; those who fill it use 1 for a duration of 0.
        double total = 1;
        TimeAxis axis = TimeAxis::clock;
        std::uint32_t first_time = 0;
        // Keeps the element ids apart, as one page can hold the main chart and several detail
        // charts with the same three panels.
        std::string id_prefix;
        double top = 0;  // room above the first panel's title
    };

    // Switches the main chart from clock times to days and hours, and adds the day to moments in
    // the summary and the findings table.
    bool long_file() const { return data_.elapsed() >= 86400; }

    // The clock time `elapsed` seconds after the first sample, wrapped at midnight. It does not
    // say which day; moment and end_moment add that for long files.
    std::string clock_at(std::int64_t elapsed) const {
        return clock_text(static_cast<std::uint32_t>((data_.first_time() + elapsed) % 86400));
    }

    // The time of day of a moment of the file, with its day when the file
    // spans more than one: "08:50:14 (day 48)".
    std::string moment(std::int64_t elapsed) const {
        std::string text = clock_at(elapsed);
        if (long_file()) {
            // Days are counted by calendar midnights from the day of the first sample, which is
            // day 1, not by 24 hours since the start. From a start at 23:00 (82800), 90000 seconds
            // later is 172800: "00:00:00 (day 3)".
            const std::int64_t day = (data_.first_time() + elapsed) / 86400 + 1;
            text += " (day " + std::to_string(day) + ")";
        }
        return text;
    }

    // Like moment for the last sample, but worded to read on in the summary's sentence.
    std::string end_moment() const {
        std::string text = clock_at(data_.elapsed());
        if (long_file()) text += " on day " + std::to_string((data_.first_time() + data_.elapsed()) / 86400 + 1);
        return text;
    }

    // The argument is the position in data_.segments(), not the segment's place in the file
    // (`index`). Null means that no link is to be written.
    const SegmentDetail* detail_of(std::size_t segment) const {
        return facts_.details != nullptr ? facts_.details->of(segment) : nullptr;
    }

    // Used for the section's id and for the links to it, so that they agree. The two prefixes keep
    // segment file no. 5 apart from an unnumbered segment at place 5.
    static std::string detail_id(const SegmentSummary& s) {
        return s.number > 0 ? "segment-" + std::to_string(s.number) : "segment-at-" + std::to_string(s.index);
    }

    void head() {
        out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
        out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Overview of ";
        // The name and path come from outside the page, so they go through append_html: a "<" or
        // "&" in them must not be read as markup.
        append_html(out_, facts_.name);
        out_ += "</title>\n<style>\n";
        out_ += style_sheet;
        // Left out when no parameter plot or fitted relaxation can appear, which keeps those pages
        // free of unused rules.
        if (facts_.parameters != nullptr && !facts_.parameters->steps().empty()) out_ += parameter_style;
        out_ += "</style>\n</head>\n<body>\n<main>\n<h1>";
        append_html(out_, facts_.name);
        out_ += "</h1>\n";
    }

    void summary() {
        out_ += "<div class=\"table-wrap short\"><table class=\"facts\" id=\"summary\">\n";
        out_ += "<tr><th>File</th><td>";
        append_html(out_, facts_.path);
        out_ += "</td></tr>\n<tr><th>Check</th><td>";
        // Below zero the check itself failed, which must not read as a clean file; zero is the
        // verdict without findings, and above it is the count.
        if (facts_.check_result < 0) {
            out_ += "<span class=\"verdict-findings\">the check could not be done</span>";
        } else if (facts_.check_result == 0) {
            out_ += "<span class=\"verdict-clean\">no findings</span>";
        } else {
            appendf(out_, "<span class=\"verdict-findings\">%d finding%s</span>", facts_.check_result,
                    facts_.check_result == 1 ? "" : "s");
        }
        out_ += "</td></tr>\n<tr><th>Standard segment sequence</th><td>";
        // A position of zero or less stands for a sequence that was not found.
        if (facts_.sequence_position > 0) {
            appendf(out_, "at segment %d (place in the file), segment file no. 1", facts_.sequence_position);
        } else {
            out_ += "not found";
        }
        appendf(out_, "</td></tr>\n<tr><th>File size</th><td>%lld bytes</td></tr>\n",
                static_cast<long long>(facts_.file_size));
        appendf(out_, "<tr><th>Lines</th><td>%lld, of which %lld data lines</td></tr>\n",
                static_cast<long long>(data_.lines()), static_cast<long long>(data_.data_lines()));
        // Without a time in the file the clock values would have no meaning, so the whole row is
        // left out.
        if (data_.has_time()) {
            appendf(out_,
                    "<tr><th>Time</th><td>start <strong>%s</strong>, end <strong>%s</strong> (times of day), span "
                    "<strong>%s</strong></td></tr>\n",
                    clock_at(0).c_str(), end_moment().c_str(), duration_text(data_.elapsed()).c_str());
        }
        // Counts all segments, those kept with their data and those that were counted only.
        appendf(out_, "<tr><th>Segments</th><td>%lld</td></tr>\n",
                static_cast<long long>(data_.segments().size()) + static_cast<long long>(data_.segments_not_kept()));
        out_ += "</table></div>\n";
    }

    void plot() {
        out_ += "<ul class=\"legend\" id=\"segment-legend\">";
        // The same colours as the seg- classes of the style sheet, which shade the segments behind
        // the traces; a change has to be made in both places.
        for (const auto& [colour, name] :
             {std::pair{"#f5b041", "C: charging"}, std::pair{"#5dade2", "R: for Uo and Ro"},
              std::pair{"#58d68d", "D: for all parameters"}, std::pair{"#95a5a6", "outside the export window"}}) {
            appendf(out_, "<li><i class=\"swatch\" style=\"background:%s;opacity:.5\"></i>", colour);
            out_ += name;
            out_ += "</li>";
        }
        out_ += "</ul>\n";
        finding_legend();
        Chart chart;
        chart.series = &data_.series();
        chart.total = total_;
        chart.axis = long_file() ? TimeAxis::days : TimeAxis::clock;
        chart.first_time = data_.first_time();
        chart.id_prefix = "panel-";
        // One numbered segment is enough to reserve the two rows of numbers. This must come before
        // chart.top is worked out and before marks runs, which places its lanes from labels_room_
        // too.
        for (const SegmentSummary& s : data_.segments()) {
            if (s.number > 0) labels_room_ = label_rows_height;
        }
        // With numbers and 3 lanes this is 32 + 3 * 13 = 71 px, and the first panel's frame starts
        // 24 px lower, at 95.
        chart.top = labels_room_ + static_cast<double>(lanes().size()) * lane_height;
        draw_chart(chart, true);
        if (data_.segments_not_kept() > 0) {
            appendf(out_,
                    "<p class=\"more\" id=\"segments-not-drawn\">The plot shades the first %lld segments; the "
                    "%lld after them are counted only.</p>\n",
                    static_cast<long long>(data_.segments().size()), static_cast<long long>(data_.segments_not_kept()));
        }
        if (long_file()) {
            out_ += "<p class=\"note\">Time runs in days (d) and hours (h) since the first sample; the dotted "
                    "lines are midnights.</p>\n";
        }
    }

    // The lanes of the finding marks, in order: a slot of line findings, or
    // a kind of finding about the whole file.
    struct Lane {
        // The slot of a lane with marks for single lines, or -1 for a lane that holds a band;
        // marks decides by this which of the two to draw.
        int slot = -1;
        CheckMessage kind = CheckMessage::no_content_loaded;
        const char* name = "";
        const char* colour = "";
    };

    // Called once for the height of the chart and again by marks for the drawing. Both must get
    // the same lanes, which holds because the result depends on the collected data alone.
    std::vector<Lane> lanes() const {
        std::vector<Lane> out;
        const TimeSeries& s = data_.series();
        for (int k = 0; k < marked_kind_count; ++k) {
            bool used = false;
            // Stops at the first bucket with a finding of this slot; a slot without any gets no
            // lane and takes no height.
            for (std::size_t i = 0; i < s.size() && !used; ++i) used = s[i].findings[k] > 0;
            if (used) out.push_back(Lane{k, marked_kind(k), mark_names[k], mark_colours[k]});
        }
        // The catalog's positions are taken as the values of the enumeration. Each kind about the
        // whole file that occurred gets a lane of its own.
        for (std::size_t k = 0; k < check_catalog_size; ++k) {
            const auto kind = static_cast<CheckMessage>(k);
            if (!whole_file_kind(kind) || data_.findings_of(kind) == 0) continue;
            const BandStyle& b = band_style(kind);
            out.push_back(Lane{-1, kind, b.name, b.colour});
        }
        return out;
    }

    // One entry per kind that occurred, with its full message and its count. It goes by kind where
    // the lanes go by slot, so kinds sharing a slot appear with the same colour and short name.
    void finding_legend() {
        bool any = false;
        for (std::size_t k = 0; k < check_catalog_size; ++k) {
            const auto kind = static_cast<CheckMessage>(k);
            const std::int64_t count = data_.findings_of(kind);
            if (count == 0) continue;
            // The list is opened by its first entry and closed only if there was one, so a file
            // without findings gets no empty list.
            if (!any) out_ += "<ul class=\"legend\" id=\"finding-legend\">";
            any = true;
            const bool band = whole_file_kind(kind);
            const int slot = marked_slot(kind);
            const std::string id(finding_kind_name(kind));
            // The slot is used as an index for line findings alone; a kind about the whole file
            // takes its colour from band_style.
            appendf(out_, "<li class=\"legend-entry\" data-kind=\"%s\"><i class=\"swatch\" style=\"background:%s\"></i>",
                    id.c_str(), band ? band_style(kind).colour : mark_colours[slot]);
            appendf(out_, "<strong>%s</strong> ", band ? band_style(kind).name : mark_names[slot]);
            append_html(out_, finding_message(kind));
            appendf(out_, " <span class=\"count\">%lld</span>%s</li>", static_cast<long long>(count),
                    band ? " (the whole file)" : "");
        }
        if (any) out_ += "</ul>\n";
    }

    // These three turn a chart's top into heights. With three channels the panels start at top +
    // 24, + 184 and + 344, and the last one ends at top + 474; draw_chart adds 40 for the axis, so
    // a top of 71 makes an SVG of 585 px.
    double panels_top(const Chart& chart) const { return chart.top + title_room; }
    double panel_top(const Chart& chart, int c) const { return panels_top(chart) + c * (panel_height + panel_gap); }
    double panels_bottom(const Chart& chart) const { return panel_top(chart, channel_count - 1) + panel_height; }

    // SVG paints in document order, so the order here is the stacking: segment shading, grid and
    // ticks, traces, then the finding marks on top. Segments and marks belong to the main plot
    // only.
    void draw_chart(const Chart& chart, bool overview) {
        const double height = panels_bottom(chart) + axis_height;
        appendf(out_, "<div class=\"chart\"><svg class=\"plot\"");
        // An id may stand once in a page, so the detail charts go without this one.
        if (overview) out_ += " id=\"plot\"";
        appendf(out_,
                " xmlns=\"http://www.w3.org/2000/svg\" height=\"%.0f\" role=\"img\" aria-label=\"Voltage, current "
                "and temperature against time\">\n",
                height);
        if (overview) segments_layer(chart);
        // The time axis first: its lines run under the traces.
        time_axis(chart);
        // The value axes are fitted to this chart's own series, so a detail chart shows its
        // segment at full height.
        const Ranges r = ranges_of(*chart.series);
        for (int c = 0; c < channel_count; ++c) panel(chart, c, r.low[c], r.high[c]);
        if (overview) marks(chart);
        out_ += "</svg></div>\n";
    }

    void segments_layer(const Chart& chart) {
        const double y0 = panels_top(chart);
        const double height = panels_bottom(chart) - y0;
        const std::vector<SegmentSummary>& segments = data_.segments();
        // The numbers' rows in the wide and the narrow layout.
        std::vector<std::pair<double, double>> labels;
        for (const SegmentSummary& s : segments) {
            if (s.number <= 0) continue;
            // The middle of the segment as a fraction of the whole time, the same spot at which
            // its number is drawn below.
            const double centre = (static_cast<double>(s.start_elapsed) + static_cast<double>(s.end_elapsed)) / 2 / total_;
            // The number's digits plus 4 px of room: a two-digit number counts as 13.6 + 4 = 17.6
            // px.
            labels.emplace_back(centre, static_cast<double>(std::to_string(s.number).size()) * char_px + 4);
        }
        const std::vector<int> wide = label_rows(labels, wide_min_px);
        const std::vector<int> narrow = label_rows(labels, narrow_min_px);
        // The next entry of wide and narrow. Those hold numbered segments only, so this moves on
        // once per numbered segment and not with i.
        std::size_t label = 0;
        // Files with up to drawn_segments segments have every one drawn singly, however narrow.
        const bool blocks = segments.size() > drawn_segments;
        out_ += "<g id=\"segments\">\n";
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const SegmentSummary& s = segments[i];
            const double x0 = static_cast<double>(s.start_elapsed) / total_;
            double x1 = static_cast<double>(s.end_elapsed) / total_;
            // Of many segments, a run of neighbours too narrow to see is one
            // block, so that the page stays small whatever the file.
            if (blocks && s.number <= 0 && x1 - x0 < 0.001) {
                // Finds the last segment of the block: neighbours join while they are unnumbered
                // and end within 0.002 of the width from the block's start. In 1000000 seconds
                // that is 2000, so six segments of 300 seconds make one block and the seventh,
                // ending at 2100, begins the next.
                std::size_t j = i;
                while (j + 1 < segments.size() && segments[j + 1].number <= 0 &&
                       static_cast<double>(segments[j + 1].end_elapsed) / total_ - x0 < 0.002) {
                    ++j;
                }
                // A narrow segment whose neighbour cannot join it is drawn singly below.
                if (j > i) {
                    x1 = static_cast<double>(segments[j].end_elapsed) / total_;
                    appendf(out_,
                            "<g class=\"segment-block\" data-count=\"%lld\"><rect class=\"seg-mixed\" x=\"%s\" "
                            "y=\"%.1f\" width=\"%s\" height=\"%.1f\"/><title>%lld segments outside the export window, "
                            "lines %lld to %lld</title></g>\n",
                            static_cast<long long>(j - i + 1), percent(x0).c_str(), y0, percent(x1 - x0).c_str(),
                            height, static_cast<long long>(j - i + 1),
                            static_cast<long long>(s.first_line), static_cast<long long>(segments[j].last_line));
                    // Goes on after the block, as the loop's own step moves i past j. Numbered
                    // segments do not get here, so the label counter stays in step.
                    i = j;
                    continue;
                }
            }
            const bool numbered = s.number > 0;
            // The index is the segment's place in the file, not its position in the vector; with
            // the type and number it is readable from the page's markup.
            appendf(out_, "<g class=\"segment\" data-index=\"%lld\" data-type=\"%c\"", static_cast<long long>(s.index),
                    s.type);
            if (numbered) appendf(out_, " data-number=\"%d\"", s.number);
            // A segment with a detail view links to it.
            const bool linked = detail_of(i) != nullptr;
            out_ += '>';
            // Opened before the rectangle and closed after the number, so that both of them can be
            // clicked.
            if (linked) appendf(out_, "<a href=\"#%s\">", detail_id(s).c_str());
            // A numbered segment takes the class of its type, another one the grey of the outside
            // class. The width is at least 0.0005 of the plot, 0.3 px at 600 px, so that a very
            // short segment does not vanish.
            appendf(out_, "<rect class=\"seg-%s\" x=\"%s\" y=\"%.1f\" width=\"%s\" height=\"%.1f\"/>",
                    numbered ? std::string(1, s.type).c_str() : "outside", percent(x0).c_str(), y0,
                    percent(x1 - x0 > 0.0005 ? x1 - x0 : 0.0005).c_str(), height);
            out_ += "<title>";
            if (numbered) {
                appendf(out_, "Segment file no. %d (%c), place %lld in the file", s.number, s.type,
                        static_cast<long long>(s.index));
            } else {
                appendf(out_, "Segment %c at place %lld in the file, outside the export window", s.type,
                        static_cast<long long>(s.index));
            }
            appendf(out_, ": lines %lld to %lld, %s to %s, %lld rows</title>", static_cast<long long>(s.first_line),
                    static_cast<long long>(s.last_line), clock_text(s.start_time).c_str(),
                    clock_text(s.end_time).c_str(), static_cast<long long>(s.rows));
            if (numbered) {
                // Both layouts' rows are written on one label and the style sheet reads the one
                // that applies. The text starts in row 0, at y = 12.
                appendf(out_,
                        "<text class=\"seg-label\" x=\"%s\" y=\"12\" text-anchor=\"middle\" data-w=\"%c\" "
                        "data-n=\"%c\">%d</text>",
                        percent((x0 + x1) / 2).c_str(), row_code(wide[label]), row_code(narrow[label]), s.number);
                // Advances here, in the numbered branch, to stay level with the loop that filled
                // `labels`.
                ++label;
            }
            if (linked) out_ += "</a>";
            out_ += "</g>\n";
        }
        out_ += "</g>\n";
    }

    // Draws one channel: grid lines and value labels, frame, title, then the trace. high must lie
    // above low, which ranges_of ensures.
    void panel(const Chart& chart, int c, double low, double high) {
        const ChannelStyle& style = channels[c];
        const double y_top = panel_top(chart, c);
        appendf(out_, "<g class=\"panel\" id=\"%s%s\">\n", chart.id_prefix.c_str(), style.id);
        const double step = nice_step(high - low, 4);
        // Starts at the first multiple of the step inside the range. For 3.14 to 4.26 the step is
        // 0.2, the first line is at 3.2 and the last at 4.2.
        for (double v = std::ceil(low / step) * step; v <= high; v += step) {
            // SVG counts y downwards, so the distance is taken from the high end.
            const double y = y_top + (high - v) / (high - low) * panel_height;
            appendf(out_, "<line class=\"grid\" x1=\"0\" x2=\"100%%\" y1=\"%.1f\" y2=\"%.1f\"/>", y, y);
            // Adding steps up can leave a tiny rest where zero is meant, which would print as
            // something like 1e-17; anything below a millionth of a step is printed as 0.
            appendf(out_, "<text class=\"value-label\" x=\"-6\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", y + 4,
                    std::fabs(v) < step * 1e-6 ? 0.0 : v);
        }
        appendf(out_, "<rect class=\"frame\" x=\"0\" y=\"%.1f\" width=\"100%%\" height=\"%.0f\"/>\n", y_top,
                panel_height);
        appendf(out_, "<text class=\"panel-title\" x=\"0\" y=\"%.1f\" style=\"fill:%s\">%s</text>\n", y_top - 7,
                style.colour, style.title);
        // The band between each bucket's minimum and maximum, one closed
        // path for every run of buckets that hold values, in a box of
        // trace_units across that stretches to the plot area.
        const TimeSeries& s = *chart.series;
        // Seconds per bucket. All buckets are equally wide, so bucket k starts at k * width.
        const double width = static_cast<double>(s.width());
        const auto y_of = [&](double v) { return (high - v) / (high - low) * panel_height; };
        std::string path;
        std::size_t i = 0;
        while (i < s.size()) {
            // Buckets without a value end a run, so that the trace shows a gap instead of a line
            // drawn across it.
            if (!s[i].present[c]) {
                ++i;
                continue;
            }
            // Becomes the first bucket after the run; the buckets from i up to, not including,
            // `end` all hold a value.
            std::size_t end = i;
            while (end < s.size() && s[end].present[c]) ++end;
            const auto bucket_x = [&](std::size_t k, bool right_edge) {
                // The last bucket may reach past the end of the chart and is cut there: with a
                // width of 10 and a total of 95, bucket 9 runs from 90 to 95 and ends at x = 1000.
                double e = (static_cast<double>(k) + (right_edge ? 1 : 0)) * width;
                if (e > chart.total) e = chart.total;
                return e / chart.total * trace_units;
            };
            // "M|Lx y Hx2" for each step, as "%s%.1f %.1f H%.1f" prints it.
            const auto trace_step = [&path](const char* command, double x, double y, double x2) {
                path += command;
                append_fixed(path, x, 1);
                path += ' ';
                append_fixed(path, y, 1);
                path += " H";
                append_fixed(path, x2, 1);
            };
            // Along the maxima from left to right, a level step per bucket. One bucket over a
            // tenth of the width, with its maximum at y = 20 and minimum at 30, gives "M0.0 20.0
            // H100.0L100.0 30.0 H0.0Z" with the way back.
            for (std::size_t k = i; k < end; ++k) {
                trace_step(k == i ? "M" : "L", bucket_x(k, false), y_of(s[k].max[c]), bucket_x(k, true));
            }
            // Back along the minima from right to left. The condition tests k before lowering it,
            // so the body sees end - 1 down to i, and the unsigned counter does not wrap when i is
            // 0.
            for (std::size_t k = end; k-- > i;) {
                trace_step("L", bucket_x(k, true), y_of(s[k].min[c]), bucket_x(k, false));
            }
            // Closes this run's outline; the next run starts with an M of its own in the same
            // path. Where minimum and maximum are equal the area is empty and the stroke alone
            // shows the value.
            path += "Z";
            i = end;
        }
        // The inner box is as high as its viewBox, so y stays in pixels while x stretches from
        // 1000 units to the real width.
        appendf(out_,
                "<svg x=\"0\" y=\"%.1f\" width=\"100%%\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                "preserveAspectRatio=\"none\" overflow=\"visible\">",
                y_top, panel_height, trace_units, panel_height);
        out_ += "<path class=\"trace\" d=\"";
        out_ += path;
        // Without the vector effect the stretching would also widen the stroke, making steep parts
        // of the trace thicker than level ones.
        appendf(out_,
                "\" fill=\"%s\" stroke=\"%s\" stroke-width=\"1\" stroke-linejoin=\"round\" "
                "vector-effect=\"non-scaling-stroke\"/></svg>\n",
                style.colour, style.colour);
        out_ += "</g>\n";
    }

    // Draws the midnight lines, one set of ticks per layout and the caption. It runs before the
    // panels so that its lines lie under the traces.
    void time_axis(const Chart& chart) {
        const double top = panels_top(chart);
        const double y = panels_bottom(chart);
        out_ += "<g id=\"";
        out_ += chart.id_prefix;
        out_ += "time-axis\">\n";
        // From 400 days on the midnight lines are left out: they would merge into a grey area and
        // add a line of markup per day.
        if (chart.axis == TimeAxis::days && chart.total / 86400 < 400) {
            // Seconds from the first sample to the next midnight: 3600 for a start at 23:00. The
            // outer remainder gives 0 instead of a whole day when the file starts exactly at
            // midnight.
            const std::int64_t first_midnight = (86400 - chart.first_time % 86400) % 86400;
            for (double t = static_cast<double>(first_midnight); t <= chart.total; t += 86400) {
                const std::string x = percent(t / chart.total);
                appendf(out_, "<line class=\"midnight\" x1=\"%s\" x2=\"%s\" y1=\"%.0f\" y2=\"%.0f\"/>", x.c_str(),
                        x.c_str(), top, y);
            }
            out_ += "\n";
        }
        // Both sets go into the page, since its width is not known here; the style sheet hides the
        // one that does not apply.
        for (const auto& [name, px] : {std::pair{"wide", wide_min_px}, std::pair{"narrow", narrow_min_px}}) {
            appendf(out_, "<g class=\"ticks ticks-%s\">", name);
            for (const Tick& tick : time_ticks(chart.axis, chart.total, chart.first_time, px)) {
                const std::string x = percent(tick.at / chart.total);
                // The line runs 4 px below the last panel, which makes the small tick above its
                // label.
                appendf(out_, "<line class=\"grid\" x1=\"%s\" x2=\"%s\" y1=\"%.0f\" y2=\"%.0f\"/>", x.c_str(),
                        x.c_str(), top, y + 4);
                appendf(out_, "<text class=\"tick-label\" x=\"%s\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n",
                        x.c_str(), y + 16, tick.label.c_str());
            }
            out_ += "</g>\n";
        }
        const char* caption = chart.axis == TimeAxis::clock  ? "time of day"
                              : chart.axis == TimeAxis::days ? "days and hours since the first sample"
                                                             : "seconds from the segment's first row";
        appendf(out_, "<text class=\"axis-caption\" x=\"100%%\" y=\"%.0f\" text-anchor=\"end\">%s</text>\n", y + 32,
                caption);
        out_ += "</g>\n";
    }

    // Fills the lanes above the panels. A line finding becomes a small block with a dashed line
    // down through the panels, one per bucket and slot; a finding about the whole file becomes a
    // band.
    void marks(const Chart& chart) {
        const TimeSeries& s = data_.series();
        const std::vector<Lane> lane_list = lanes();
        // The kept findings by bucket and slot, for the details on hover.
        std::map<std::pair<std::size_t, int>, std::vector<const StoredFinding*>> kept;
        for (const StoredFinding& f : data_.findings()) {
            // A negative elapsed time means the finding has no place in time, so it belongs to no
            // bucket.
            if (f.elapsed < 0) continue;
            // Uses the width of the same series whose buckets are walked below, so that a
            // finding's key matches the bucket that counted it. The pointers refer to the
            // collector's own list, which does not change while the page is written.
            kept[{static_cast<std::size_t>(f.elapsed / s.width()), marked_slot(f.kind)}].push_back(&f);
        }
        const double bottom = panels_bottom(chart);
        out_ += "<g id=\"findings-marks\">\n";
        const double width = static_cast<double>(s.width());
        for (std::size_t lane = 0; lane < lane_list.size(); ++lane) {
            const Lane& l = lane_list[lane];
            // Lane i starts i * 13 px below the room for the numbers, the same sum from which plot
            // worked out the chart's top.
            const double lane_top = labels_room_ + static_cast<double>(lane) * lane_height;
            appendf(out_, "<text class=\"lane-name\" x=\"-6\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                    lane_top + lane_height - 3, l.name);
            appendf(out_, "<line class=\"grid\" x1=\"0\" x2=\"100%%\" y1=\"%.1f\" y2=\"%.1f\"/>\n",
                    lane_top + lane_height / 2, lane_top + lane_height / 2);
            if (l.slot < 0) {
                band(l, lane_top);
                continue;
            }
            const int k = l.slot;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // The bucket's count covers all its findings of this slot, while `kept` may hold
                // fewer of them.
                const std::uint32_t count = s[i].findings[k];
                if (count == 0) continue;
                // The mark stands in the middle of its bucket, limited to the end of the chart:
                // with a width of 10 and a total of 12, bucket 1 has its middle at 15 and is
                // marked at 12.
                double e = (static_cast<double>(i) + 0.5) * width;
                if (e > total_) e = total_;
                const std::string x = percent(e / total_);
                const CheckMessage kind = marked_kind(k);
                const std::string name(finding_kind_name(kind));
                appendf(out_, "<g class=\"mark\" data-kind=\"%s\" data-line=\"%lld\">", name.c_str(),
                        static_cast<long long>(s[i].first_finding_line[k]));
                appendf(out_,
                        "<line x1=\"%s\" x2=\"%s\" y1=\"%.1f\" y2=\"%.0f\" stroke=\"%s\" stroke-width=\"1.2\" "
                        "stroke-dasharray=\"3 2\"/>",
                        x.c_str(), x.c_str(), lane_top + lane_height, bottom, mark_colours[k]);
                // x is a percentage and the width is in pixels, so the block is centred by a shift
                // of half its 6 px.
                appendf(out_,
                        "<rect x=\"%s\" y=\"%.1f\" width=\"6\" height=\"%.0f\" transform=\"translate(-3 0)\" "
                        "fill=\"%s\"/>",
                        x.c_str(), lane_top + 1, lane_height - 2, mark_colours[k]);
                out_ += "<title>";
                const auto found = kept.find({i, k});
                // True when the stored findings account for the whole count, so that the text on
                // hover needs no summary to be complete.
                const bool all_kept = found != kept.end() && found->second.size() == count;
                // The heading gives the count and the first line. It is left out for a lone
                // finding that was kept, whose own line below says it all.
                if (count > 1 || !all_kept) {
                    appendf(out_, "%u findings: ", count);
                    append_html(out_, finding_message(kind));
                    appendf(out_, " (from line %lld)", static_cast<long long>(s[i].first_finding_line[k]));
                }
                if (found != kept.end()) {
                    std::size_t shown = 0;
                    for (const StoredFinding* f : found->second) {
                        // Five findings are listed at most; the heading's count tells how many
                        // there are.
                        if (++shown > 5) break;
                        // The entries follow the heading on lines of their own; without a heading
                        // the single entry starts the text.
                        if (count > 1 || !all_kept) out_ += "\n";
                        appendf(out_, "Line %lld: ", static_cast<long long>(f->line));
                        append_html(out_, finding_message(f->kind));
                        if (!f->details.empty()) {
                            out_ += " ";
                            append_html(out_, f->details);
                        }
                    }
                }
                out_ += "</title></g>\n";
            }
        }
        out_ += "</g>\n";
    }

    // A finding about the whole file: a band across the time, with its
    // account.
    void band(const Lane& l, double lane_top) {
        const std::string name(finding_kind_name(l.kind));
        appendf(out_,
                "<g class=\"band\" data-kind=\"%s\"><rect x=\"0\" y=\"%.1f\" width=\"100%%\" height=\"%.0f\" "
                "fill=\"%s\" fill-opacity=\".35\"/>",
                name.c_str(), lane_top + 1, lane_height - 2, l.colour);
        std::string text = finding_message(l.kind);
        // The first stored finding of this kind that has details supplies them. If none was stored
        // the hover text is the message alone.
        for (const StoredFinding& f : data_.findings()) {
            if (f.kind == l.kind && !f.details.empty()) {
                text += " ";
                text += f.details;
                break;
            }
        }
        out_ += "<title>";
        append_html(out_, text);
        // Visible in the band itself is the message only; the details are left to the hover text,
        // as they could be too long for the lane.
        appendf(out_, "</title><text class=\"lane-name\" x=\"4\" y=\"%.1f\">", lane_top + lane_height - 3);
        append_html(out_, finding_message(l.kind));
        out_ += "</text></g>\n";
    }

    // The 20 columns here must match the cells of table_row in number and order. The segment table
    // and the small table of each detail view both use this head.
    static void table_head(std::string& out) {
        out += "<tr><th>Segment file no.</th><th>Type</th><th>Place in the file</th><th>First line</th>"
               "<th>Last line</th><th>Start (time of day)</th><th>End (time of day)</th><th>Start stamp [ms]</th>"
               "<th>End stamp [ms]</th><th>Duration [h:mm:ss]</th><th>Rows</th><th>Charge start [mAh]</th>"
               "<th>Charge end [mAh]</th><th>Charge change [mAh]</th><th>V min [V]</th><th>V max [V]</th>"
               "<th>I min [A]</th><th>I max [A]</th><th>T min [deg C]</th><th>T max [deg C]</th></tr>\n";
    }

    // The table row of a segment; its number, or its place when it has
    // none, links to its detail view when it has one.
    void table_row(const SegmentSummary& s, bool link) {
        // Writes one row for either table. The detail view passes `link` as false, since a link
        // there would lead to the section it stands in.
        out_ += s.number > 0 ? "<tr>" : "<tr class=\"outside\">";
        // Put before the cell's text, with `close` behind it. Both are empty without a link, so
        // the same format serves both cases.
        const std::string target = link ? "<a href=\"#" + detail_id(s) + "\">" : std::string();
        const char* close = link ? "</a>" : "";
        if (s.number > 0) {
            appendf(out_, "<td>%s%d%s</td>", target.c_str(), s.number, close);
        } else {
            out_ += "<td>-</td>";
        }
        appendf(out_, "<td class=\"text\">%c</td>", s.type);
        if (s.number > 0) {
            appendf(out_, "<td>%lld</td>", static_cast<long long>(s.index));
        } else {
            appendf(out_, "<td>%s%lld%s</td>", target.c_str(), static_cast<long long>(s.index), close);
        }
        appendf(out_, "<td>%lld</td><td>%lld</td><td>%s</td><td>%s</td>", static_cast<long long>(s.first_line),
                static_cast<long long>(s.last_line), html(s.start_time_text).c_str(), html(s.end_time_text).c_str());
        // The times and stamps as the file holds them.
        appendf(out_, "<td>%s</td><td>%s</td><td>%s</td><td>%lld</td>", html(s.start_stamp_text).c_str(),
                html(s.end_stamp_text).c_str(), duration_text(s.duration()).c_str(),
                static_cast<long long>(s.rows));
        // Computed with decimals, from the two printed values, so the three charge cells agree to
        // the last digit.
        Decimal change;
        // The subtraction reports whether it succeeded. When it does not, or when the segment has
        // no charge, the cell stays blank rather than showing a change of zero.
        const bool has_change = s.has_charge && subtract(s.charge_end, s.charge_start, change);
        appendf(out_, "<td>%s</td><td>%s</td><td>%s</td>", s.has_charge ? to_string(s.charge_start).c_str() : "",
                s.has_charge ? to_string(s.charge_end).c_str() : "", has_change ? to_string(change).c_str() : "");
        for (const ValueRange* r : {&s.voltage, &s.current, &s.temperature}) {
            appendf(out_, "<td>%s</td><td>%s</td>", range_text(*r, true).c_str(), range_text(*r, false).c_str());
        }
        out_ += "</tr>\n";
    }

    void segment_table() {
        out_ += "<h2>Segments</h2>\n";
        out_ +=
            "<p class=\"note\" id=\"numbering\">Segments are counted in two ways: the <strong>place in the "
            "file</strong> counts every segment from the start of the file; the <strong>segment file no.</strong> "
            "(1 to 27, the numbers on the plot) is the number of the file the split writes, counted from the "
            "segment where the standard segment sequence begins.</p>\n";
        out_ += "<div class=\"table-wrap\"><table id=\"segment-table\">\n";
        table_head(out_);
        const std::vector<SegmentSummary>& segments = data_.segments();
        // Counts the unnumbered segments alone: the condition below raises it only when the number
        // is zero or less. With a limit of 3 and 5 such segments, the first three are listed and
        // two are added to left_out.
        std::size_t outside = 0;
        std::int64_t left_out = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const SegmentSummary& s = segments[i];
            // Every numbered segment is listed, of the others the first
            // page_segment_rows.
            if (s.number <= 0 && ++outside > page_segment_rows) {
                ++left_out;
                continue;
            }
            // Whether to link is asked by the position in the vector, the key under which the
            // detail views are found.
            table_row(s, detail_of(i) != nullptr);
        }
        out_ += "</table></div>\n";
        // Adds the segments that were counted but not stored, so the note names all that the table
        // lacks.
        left_out += data_.segments_not_kept();
        if (left_out > 0) {
            appendf(out_,
                    "<p class=\"more\" id=\"segments-left-out\">%lld further segments outside the export window "
                    "are not listed; the tool's segments command prints the whole table.</p>\n",
                    static_cast<long long>(left_out));
        }
    }

    // One row of the five columns of finding_head, for the full table and for the list in a detail
    // view.
    void finding_row(const StoredFinding& f) {
        const std::string name(finding_kind_name(f.kind));
        appendf(out_, "<tr data-kind=\"%s\">", name.c_str());
        // A finding about the whole file has no line and shows a dash.
        if (f.line > 0) {
            appendf(out_, "<td>%lld</td>", static_cast<long long>(f.line));
        } else {
            out_ += "<td>-</td>";
        }
        // The time cell stays empty when the finding has no place in time; the kind's name is the
        // same that data-kind carries.
        appendf(out_, "<td>%s</td><td class=\"text\">%s</td><td class=\"text\">",
                f.elapsed >= 0 ? moment(f.elapsed).c_str() : "", name.c_str());
        append_html(out_, finding_message(f.kind));
        out_ += "</td><td class=\"text\">";
        append_html(out_, f.details);
        out_ += "</td></tr>\n";
    }

    static const char* finding_head() {
        return "<tr><th>Line</th><th>Time of day</th><th class=\"text\">Kind</th>"
               "<th class=\"text\">Finding</th><th class=\"text\">Details</th></tr>\n";
    }

    void finding_table() {
        out_ += "<h2>Findings</h2>\n";
        if (data_.findings().empty()) {
            out_ += "<p id=\"no-findings\">The check found nothing.</p>\n";
            return;
        }
        out_ += "<div class=\"table-wrap\"><table id=\"finding-table\">\n";
        out_ += finding_head();
        for (const StoredFinding& f : data_.findings()) finding_row(f);
        out_ += "</table></div>\n";
        // The collector counts every finding but stores a limited number; the difference is what
        // the table leaves out.
        const std::int64_t more = data_.finding_count() - static_cast<std::int64_t>(data_.findings().size());
        if (more > 0) {
            appendf(out_, "<p class=\"more\">%lld further findings are not listed; the check report has them all.</p>\n",
                    static_cast<long long>(more));
        }
    }

    void details() {
        // Neither the heading nor the "details" id is written when no segment was chosen.
        if (facts_.details == nullptr || facts_.details->empty()) return;
        const std::vector<SegmentSummary>& segments = data_.segments();
        out_ += "<h2 id=\"details\">Segment details</h2>\n<p class=\"note\">";
        // Links to the views first, then below the views themselves in the same order.
        // view->segment is a position in data_.segments().
        for (const auto& view : facts_.details->views()) {
            const SegmentSummary& s = segments[view->segment];
            appendf(out_, "<a href=\"#%s\">", detail_id(s).c_str());
            if (s.number > 0) {
                appendf(out_, "no. %d (%c)", s.number, s.type);
            } else {
                appendf(out_, "place %lld (%c)", static_cast<long long>(s.index), s.type);
            }
            out_ += "</a> ";
        }
        out_ += "</p>\n";
        // More segments were asked for than a page takes; the note gives the number passed over
        // and the limit.
        if (facts_.details->not_shown() > 0) {
            appendf(out_,
                    "<p class=\"more\">%lld further segments were asked for; a page shows %lld at most.</p>\n",
                    static_cast<long long>(facts_.details->not_shown()), static_cast<long long>(SegmentDetails::limit));
        }
        for (const auto& view : facts_.details->views()) detail(*view, segments[view->segment]);
    }

    // Writes one segment's section: its table row, a chart of its own series, the fitted
    // relaxation if there is one, and the findings on its lines.
    void detail(const SegmentDetail& view, const SegmentSummary& s) {
        const std::string id = detail_id(s);
        appendf(out_, "<section class=\"detail\" id=\"%s\">\n<h3>", id.c_str());
        if (s.number > 0) {
            appendf(out_, "Segment file no. %d (%c), place %lld in the file", s.number, s.type,
                    static_cast<long long>(s.index));
        } else {
            appendf(out_, "Segment %c at place %lld in the file, outside the export window", s.type,
                    static_cast<long long>(s.index));
        }
        appendf(out_,
                "</h3>\n<p>Lines %lld to %lld, %s to %s (time of day), %lld rows. <a href=\"#segment-table\">The "
                "segment table</a></p>\n",
                static_cast<long long>(s.first_line), static_cast<long long>(s.last_line),
                clock_text(s.start_time).c_str(), clock_text(s.end_time).c_str(), static_cast<long long>(s.rows));
        out_ += "<div class=\"table-wrap short\"><table>\n";
        table_head(out_);
        table_row(s, false);
        out_ += "</table></div>\n";
        Chart chart;
        chart.series = &view.series;
        // A segment within a single second has a duration of 0 and gets 1, because positions are
        // divided by this.
        chart.total = s.duration() > 0 ? static_cast<double>(s.duration()) : 1.0;
        chart.axis = TimeAxis::from_start;
        // The section's id with a dash, which gives panel ids such as "segment-5-voltage" beside
        // the main plot's "panel-voltage".
        chart.id_prefix = id + "-";
        // No numbers or lanes stand above this chart, so a small margin over the first title is
        // enough.
        chart.top = 4;
        // Without rows there is no trace to draw, and a note takes the chart's place.
        if (view.rows > 0) {
            draw_chart(chart, false);
        } else {
            out_ += "<p class=\"note\">The segment's rows could not be read again.</p>\n";
        }
        // Said only when a bucket covers more than a second, for then a step shows a range and not
        // a single second's samples.
        if (view.series.width() > 1) {
            appendf(out_, "<p class=\"note\">Each step of the traces spans %lld s: the least and the greatest "
                    "value in it.</p>\n", static_cast<long long>(view.series.width()));
        }
        relaxation(view);
        bool any = false;
        // Goes through the stored findings and takes those whose line lies in the segment, both
        // ends included.
        for (const StoredFinding& f : data_.findings()) {
            if (f.line < s.first_line || f.line > s.last_line) continue;
            // The table is opened at the first hit, and the line after the loop either closes it
            // or writes the note, so the markup balances in both cases.
            if (!any) {
                out_ += "<h4>Findings in this segment</h4>\n<div class=\"table-wrap short\"><table>\n";
                out_ += finding_head();
            }
            any = true;
            finding_row(f);
        }
        out_ += any ? "</table></div>\n" : "<p class=\"note\">No listed finding lies in this segment.</p>\n";
        out_ += "</section>\n";
    }

    // The cell's parameters: Ro against the state of charge and the OCV
    // curve, a point per step with its values on hover.
    void parameter_plots() {
        // A null pointer means that the page was not to show parameters, and nothing is written;
        // an empty list of steps gets a note instead.
        if (facts_.parameters == nullptr) return;
        const std::vector<StepParameters>& steps = facts_.parameters->steps();
        if (steps.empty()) {
            out_ += "<p class=\"note\" id=\"no-parameters\">The file has no R or D steps: no parameters to "
                    "plot.</p>\n";
            return;
        }
        out_ += "<h2 id=\"parameters\">The cell's parameters</h2>\n";
        out_ += "<ul class=\"legend\" id=\"parameter-legend\">"
                "<li><i class=\"swatch round\" style=\"background:#1a5276\"></i>R pulse</li>"
                "<li><i class=\"swatch round\" style=\"background:#196f3d\"></i>D step</li>"
                "<li><i class=\"swatch round hollow\"></i>flagged, hollow (the cause on hover)</li></ul>\n";
        // Ro of every step that has a state of charge.
        std::vector<PlotPoint> ro;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const StepParameters& step = steps[i];
            // Shown in percent and milliohms: a state of charge of 0.5 and 0.025 Ohm become the
            // point (50, 25). The step's position goes along, so that the plot can find its values
            // again.
            if (std::isfinite(step.soc) && std::isfinite(step.ro_ohm)) ro.push_back({step.soc * 100, step.ro_ohm * 1000, i});
        }
        // The OCV points of the D steps, against the state of charge when
        // every one has it, else against the charge.
        bool by_soc = true;
        // A single D step with a voltage but no state of charge moves the whole plot to the
        // charge, since one axis cannot carry both units.
        for (const StepParameters& step : steps) {
            if (step.kind == 'D' && std::isfinite(step.uo_v) && !std::isfinite(step.soc)) by_soc = false;
        }
        std::vector<PlotPoint> ocv;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const StepParameters& step = steps[i];
            if (step.kind != 'D' || !std::isfinite(step.uo_v)) continue;
            const double x = by_soc ? step.soc * 100 : step.charge_mah;
            // A point needs a finite position; a step whose charge is missing is left out of the
            // plot.
            if (std::isfinite(x)) ocv.push_back({x, step.uo_v, i});
        }
        out_ += "<div class=\"param-plots\">\n";
        if (!ro.empty()) {
            point_plot("plot-ro-soc", "Ro [mOhm] against the state of charge", "state of charge [%]", ro, true);
        }
        if (!ocv.empty()) {
            // Title, caption and the fixed 0 to 100 range all follow by_soc, so that they fit the
            // values chosen above.
            point_plot("plot-ocv", by_soc ? "OCV [V] against the state of charge" : "OCV [V] against the charge",
                       by_soc ? "state of charge [%]" : "charge [mAh]", ocv, by_soc);
        }
        out_ += "</div>\n";
        if (ro.empty()) {
            out_ += "<p class=\"note\">No step has a state of charge (it is known once a C segment has charged "
                    "the cell full), so Ro is not plotted against it.</p>\n";
        }
        if (ocv.empty()) out_ += "<p class=\"note\">The file has no D step with an OCV point.</p>\n";
        out_ += "<p class=\"note\">Each point is one R pulse or D step: Ro is ro_ohm, the resistance across the "
                "step at the sample interval; an OCV point is the rested voltage before a D step. The command "
                "cellpost parameters prints every value.</p>\n";
        // The steps have a limit of their own; the note tells how many lie beyond it.
        if (facts_.parameters->not_kept() > 0) {
            appendf(out_, "<p class=\"more\">The plots show the first %lld steps; %lld further steps are not "
                    "drawn.</p>\n", static_cast<long long>(steps.size()),
                    static_cast<long long>(facts_.parameters->not_kept()));
        }
    }

    // A point in the units of the plot, with the position of its step in the list that
    // parameters->steps() returns.
    struct PlotPoint {
        double x = 0;
        double y = 0;
        std::size_t step = 0;
    };

    // A frame of a small plot: its value ranges across and up, and its box
    // in pixels from the top of its SVG.
    struct Frame {
        Extent x;
        Extent y;
        // Leaves room for the title, which frame_axes writes 7 px above the box.
        double top = 22;
        double height = 170;
        // Turns a value into pixels from the top of the SVG, with large values upwards: the high
        // end of the range gives 22, the low end 22 + 170 = 192.
        double y_of(double v) const { return top + (1 - y.fraction(v)) * height; }
    };

    // The frame's grid, tick labels, box, title and caption.
    void frame_axes(const Frame& f, const char* title, const char* x_caption) {
        // The lines and labels are placed from the frame's ranges, so both must be final before
        // this is called. It draws first, and the points or curves go over it.
        const double bottom = f.top + f.height;
        const double y_step = nice_step(f.y.high - f.y.low, 4);
        // The grid of round values that the panels use, including the correction that prints a
        // tiny rest as 0.
        for (double v = std::ceil(f.y.low / y_step) * y_step; v <= f.y.high; v += y_step) {
            const double y = f.y_of(v);
            appendf(out_, "<line class=\"grid\" x1=\"0\" x2=\"100%%\" y1=\"%.1f\" y2=\"%.1f\"/>", y, y);
            appendf(out_, "<text class=\"value-label\" x=\"-6\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", y + 4,
                    std::fabs(v) < y_step * 1e-6 ? 0.0 : v);
        }
        const double x_step = nice_step(f.x.high - f.x.low, 4);
        for (double v = std::ceil(f.x.low / x_step) * x_step; v <= f.x.high; v += x_step) {
            // Positions across are percentages, so the labels follow the plot when its box is
            // stretched or narrowed.
            const std::string x = percent(f.x.fraction(v));
            appendf(out_, "<line class=\"grid\" x1=\"%s\" x2=\"%s\" y1=\"%.1f\" y2=\"%.1f\"/>", x.c_str(), x.c_str(),
                    f.top, bottom + 4);
            appendf(out_, "<text class=\"tick-label\" x=\"%s\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                    x.c_str(), bottom + 16, std::fabs(v) < x_step * 1e-6 ? 0.0 : v);
        }
        appendf(out_, "<rect class=\"frame\" x=\"0\" y=\"%.1f\" width=\"100%%\" height=\"%.0f\"/>\n", f.top, f.height);
        appendf(out_, "<text class=\"panel-title\" x=\"0\" y=\"%.1f\">%s</text>\n", f.top - 7, title);
        appendf(out_, "<text class=\"axis-caption\" x=\"100%%\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                bottom + 32, x_caption);
    }

    // A small plot of one point per step.
    void point_plot(const char* id, const char* title, const char* x_caption, const std::vector<PlotPoint>& points,
                    bool soc_axis) {
        // The frame is fitted to the points, so the list must not be empty; parameter_plots checks
        // that before it calls.
        Frame f;
        for (const PlotPoint& p : points) {
            f.x.add(p.x);
            f.y.add(p.y);
        }
        f.x = f.x.padded(0.06);
        // A state of charge axis shows at least 0 to 100: points from 20 to 80 are padded to 16.4
        // and 83.6 and then widened to the full range, while points from 0 to 100 keep their
        // padding of -6 to 106.
        if (soc_axis) {
            f.x.low = std::min(f.x.low, 0.0);
            f.x.high = std::max(f.x.high, 100.0);
        }
        f.y = f.y.padded(0.1);
        appendf(out_,
                "<div class=\"chart\"><svg class=\"plot small\" id=\"%s\" xmlns=\"http://www.w3.org/2000/svg\" "
                "height=\"%.0f\" role=\"img\" aria-label=\"%s\">\n",
                id, f.top + f.height + 40, title);
        frame_axes(f, title, x_caption);
        out_ += "<g class=\"points\">\n";
        const std::vector<StepParameters>& steps = facts_.parameters->steps();
        for (const PlotPoint& p : points) {
            const StepParameters& step = steps[p.step];
            const bool flagged = step.flag != ParameterFlag::none;
            appendf(out_, "<g class=\"step-point\" data-segment=\"%d\" data-pulse=\"%d\" data-line=\"%lld\"%s>",
                    step.segment, step.pulse, static_cast<long long>(step.first_line), flagged ? " data-flagged=\"1\"" : "");
            // Drawn straight into the SVG with the centre as a percentage and the radius in
            // pixels, so the circle stays round at every width. A flagged step is hollow and
            // slightly larger.
            appendf(out_, "<circle class=\"point point-%c%s\" cx=\"%s\" cy=\"%.1f\" r=\"%s\"/><title>", step.kind,
                    flagged ? " flagged" : "", percent(f.x.fraction(p.x)).c_str(), f.y_of(p.y), flagged ? "4" : "3.5");
            // The hover text is built as plain text and escaped here once, as a whole.
            append_html(out_, step_hover(step));
            out_ += "</title></g>\n";
        }
        out_ += "</g>\n</svg></div>\n";
    }

    // A step's values, as its point's hover says them.
    std::string step_hover(const StepParameters& step) const {
        std::string text;
        // A step names its segment by the place in the file. That segment may not be among those
        // stored, and then the text does without its file number.
        const SegmentSummary* s = segment_at(step.segment);
        if (s != nullptr && s->number > 0) {
            appendf(text, "Segment file no. %d (%c), place %d in the file", s->number, step.kind, step.segment);
        } else {
            appendf(text, "Segment %c at place %d in the file", step.kind, step.segment);
        }
        appendf(text, ", pulse %d, first line %lld\n", step.pulse, static_cast<long long>(step.first_line));
        // Zero pairs mean there was no fit. The fitted values are then replaced by NaN, which
        // parameter_text prints as a dash, so that no stale or zero numbers are shown.
        const bool fitted = step.fit.pairs > 0;
        const double left_out = std::numeric_limits<double>::quiet_NaN();
        text += "uo_v " + parameter_text(step.uo_v, "V");
        text += "\nro_ohm " + parameter_text(step.ro_ohm, "Ohm");
        text += "\nr0_ohm " + parameter_text(fitted ? step.fit.r0_ohm : left_out, "Ohm");
        text += "\nr1_ohm " + parameter_text(fitted ? step.fit.r1_ohm : left_out, "Ohm");
        text += "\ntau1_s " + parameter_text(fitted ? step.fit.tau1_s : left_out, "s");
        // The second resistance and time constant exist only in a fit with two pairs; with one
        // pair the lines are left out.
        if (step.fit.pairs == 2) {
            text += "\nr2_ohm " + parameter_text(step.fit.r2_ohm, "Ohm");
            text += "\ntau2_s " + parameter_text(step.fit.tau2_s, "s");
        }
        if (std::isfinite(step.soc)) text += "\nstate of charge " + parameter_text(step.soc, "%", 100);
        text += "\ncharge " + parameter_text(step.charge_mah, "mAh");
        if (step.flag == ParameterFlag::none) {
            text += "\nflag: none";
        } else {
            appendf(text, "\nflag: %s (lines %lld to %lld)", PageParameters::flag_text(step.flag),
                    static_cast<long long>(step.flag_first_line), static_cast<long long>(step.flag_last_line));
        }
        return text;
    }

    // The kept segment at `index` (its place in the file), or null.
    const SegmentSummary* segment_at(std::int64_t index) const {
        // A binary search, which relies on the segments standing in ascending order of their
        // index. The pointer returned refers to the collector's vector.
        const std::vector<SegmentSummary>& segments = data_.segments();
        const auto at = std::lower_bound(segments.begin(), segments.end(), index,
                                         [](const SegmentSummary& s, std::int64_t i) { return s.index < i; });
        // lower_bound gives the first index that is not smaller, which can be a later segment when
        // the one asked for is absent, so equality is checked.
        return at != segments.end() && at->index == index ? &*at : nullptr;
    }

    // A detail view's fitted relaxation: the measured voltage after the
    // step beside the curve fitted to it.
    void relaxation(const SegmentDetail& view) {
        // The section is part of the parameters and is left out with them.
        if (facts_.parameters == nullptr) return;
        const SegmentSummary& s = data_.segments()[view.segment];
        // A negative step means that no fitted step was chosen for this view. Segments other than
        // R and D are not expected to have one and get no note.
        if (view.step < 0) {
            if (s.type == 'R' || s.type == 'D') {
                out_ += "<p class=\"note\">No step of this segment has a fitted relaxation.</p>\n";
            }
            return;
        }
        // view.step is a position in the same list of steps that the plots use.
        const StepParameters& step = facts_.parameters->steps()[static_cast<std::size_t>(view.step)];
        const RelaxationFit& fit = step.fit;
        appendf(out_,
                "<div class=\"relaxation-figure\" id=\"%s-relaxation\">\n<h4>The relaxation after %s %d, lines %lld "
                "to %lld</h4>\n",
                detail_id(s).c_str(), step.kind == 'R' ? "pulse" : "step", step.pulse,
                static_cast<long long>(step.first_line), static_cast<long long>(step.last_line));
        // The first sample of the window is the last one on the step, and at least one must follow
        // it. Its line must be the origin of the fit, or the measured times and the fitted curve
        // would count from different moments.
        if (view.window.size() < 2 || view.window.front().line != fit.origin_line) {
            out_ += "<p class=\"note\">The step's relaxation could not be read again.</p>\n</div>\n";
            return;
        }
        // Seconds from the last sample on the step, which the fit counts from.
        const WindowSample& origin = view.window.front();
        // Both stamps are converted before the subtraction, so a stamp earlier than the origin
        // gives a negative time instead of wrapping around.
        const auto seconds = [&](const WindowSample& w) {
            return (static_cast<double>(w.stamp_ms) - static_cast<double>(origin.stamp_ms)) / 1000.0;
        };
        // The fitted voltage t seconds after the origin: the final voltage u_v and one decaying
        // term, or two for a fit with two pairs. tau2_s is not touched with one pair.
        const auto fitted = [&](double t) {
            double v = fit.u_v + fit.a1_v * std::exp(-t / fit.tau1_s);
            if (fit.pairs == 2) v += fit.a2_v * std::exp(-t / fit.tau2_s);
            return v;
        };
        // The measured samples after the step: the first ones all, the rest
        // of a long relaxation thinned evenly, so that the page stays small.
        constexpr std::size_t all_first = 150;
        // Together with all_first this limits the dots to about 400, plus the last sample.
        constexpr std::size_t thinned = 250;
        const std::size_t n = view.window.size() - 1;
        // Rounded up, so the rest does not exceed `thinned`: for 1000 samples it is (850 + 249) /
        // 250 = 4. Up to 400 samples the stride is 1 and all are drawn.
        const std::size_t stride = n > all_first + thinned ? (n - all_first + thinned - 1) / thinned : 1;
        std::vector<std::pair<double, double>> measured;
        // Starts at 1 because sample 0 is the origin on the step itself. With 1000 samples it
        // takes 1 to 150, then 151, 155 and so on up to 999.
        for (std::size_t i = 1; i <= n; i += i <= all_first ? 1 : stride) {
            measured.emplace_back(seconds(view.window[i]), view.window[i].voltage);
        }
        // The stride can jump over the last sample, as it does with 999 and 1000 above. It is
        // added then, because the time axis ends at the last entry.
        if (measured.back().first != seconds(view.window.back())) {
            measured.emplace_back(seconds(view.window.back()), view.window.back().voltage);
        }
        // Replaced by 1 when no time has passed, since x_of divides by it.
        const double end = measured.back().first > 0 ? measured.back().first : 1.0;
        constexpr int curve_points = 200;
        std::vector<std::pair<double, double>> curve;
        for (int k = 0; k < curve_points; ++k) {
            // Denser near the step, where the curve bends most.
            const double share = static_cast<double>(k) / (curve_points - 1);
            // Squaring the share puts half of the points into the first quarter of the time.
            const double t = end * share * share;
            curve.emplace_back(t, fitted(t));
        }
        Frame f;
        f.height = 200;
        // The time range runs from 0 to `end` without padding, so that x_of and the frame's ticks
        // agree on where a moment lies.
        f.x.add(0);
        f.x.add(end);
        // Both the samples and the curve widen the value range, so neither leaves the box when the
        // fit misses the samples.
        for (const auto& [t, v] : measured) f.y.add(v);
        for (const auto& [t, v] : curve) f.y.add(v);
        f.y = f.y.padded(0.08);
        appendf(out_,
                "<div class=\"chart\"><svg class=\"plot relaxation\" xmlns=\"http://www.w3.org/2000/svg\" "
                "height=\"%.0f\" role=\"img\" aria-label=\"Measured and fitted voltage after the step\">\n",
                f.top + f.height + 40);
        frame_axes(f, "Voltage [V]", "seconds from the last sample on the step");
        // The traces in a box of trace_units across that stretches to the
        // plot area; the dots stay round as their strokes do not scale.
        appendf(out_,
                "<svg x=\"0\" y=\"%.1f\" width=\"100%%\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                "preserveAspectRatio=\"none\" overflow=\"visible\">",
                f.top, f.height, trace_units, f.height);
        const auto x_of = [&](double t) { return t / end * trace_units; };
        // The curve first, the samples' dots over it.
        std::string path;
        for (const auto& [t, v] : curve) {
            path += path.empty() ? "M" : "L";
            append_fixed(path, x_of(t), 1);
            path += ' ';
            // y_of counts from the top of the whole SVG, while this path lies in the inner box
            // that begins at f.top, so that is taken off.
            append_fixed(path, f.y_of(v) - f.top, 1);
        }
        out_ += "<path class=\"fitted\" vector-effect=\"non-scaling-stroke\" d=\"";
        out_ += path;
        out_ += "\"/>";
        path.clear();
        // Each sample is a subpath of zero length, "Mx yh0". The round line caps of the "measured"
        // class turn it into a dot as wide as the stroke, and one path holds all of them.
        for (const auto& [t, v] : measured) {
            path += 'M';
            append_fixed(path, x_of(t), 1);
            path += ' ';
            append_fixed(path, f.y_of(v) - f.top, 1);
            path += "h0";
        }
        out_ += "<path class=\"measured\" vector-effect=\"non-scaling-stroke\" d=\"";
        out_ += path;
        out_ += "\"/></svg>\n";
        out_ += "</svg></div>\n";
        out_ += "<ul class=\"legend\"><li><i class=\"swatch round\" style=\"background:#1f5fbf\"></i>measured "
                "voltage</li><li><i class=\"swatch\" style=\"background:#d35400;height:3px;vertical-align:3px\">"
                "</i>fitted: ";
        // The formula under the plot follows the number of pairs, as the lambda above does.
        out_ += fit.pairs == 2 ? "U + a1 e^(-t/tau1) + a2 e^(-t/tau2)" : "U + a1 e^(-t/tau1)";
        out_ += "</li></ul>\n<p class=\"note\">";
        std::string values = "r0_ohm " + parameter_text(fit.r0_ohm, "Ohm") + ", r1_ohm " +
                             parameter_text(fit.r1_ohm, "Ohm") + ", tau1_s " + parameter_text(fit.tau1_s, "s");
        if (fit.pairs == 2) {
            values += ", r2_ohm " + parameter_text(fit.r2_ohm, "Ohm") + ", tau2_s " + parameter_text(fit.tau2_s, "s");
        }
        // The rmse is held in volts and shown in millivolts, hence the scale of 1000.
        values += "; ro_ohm " + parameter_text(step.ro_ohm, "Ohm") + ", rmse " + parameter_text(fit.rmse_v, "mV", 1000);
        appendf(values, ", %d samples fitted", fit.samples);
        if (step.flag != ParameterFlag::none) {
            values += "; flag: ";
            values += PageParameters::flag_text(step.flag);
        }
        // The values contain the flag's text, so the line is escaped as a whole before it goes
        // into the page.
        append_html(out_, values);
        out_ += ".</p>\n</div>\n";
    }

    const OverviewCollector& data_;
    const OverviewFacts& facts_;
    // Seconds across the main plot, set by the constructor and not changed after it.
    double total_ = 1;
    // Room above the lanes: two rows of segment numbers when there are any.
    double labels_room_ = 6;
    // The page so far. Sections only append to it, apart from step_hover, which builds a text of
    // its own for its caller to escape.
    std::string out_;
};

}  // namespace

// Takes the message out of the report's column layout, where a label column comes first and a line
// message has a text column of fixed width followed by more.
std::string finding_message(CheckMessage kind) {
    std::string_view text = catalog_text(kind);
    if (text.size() > label_column_width) text.remove_prefix(label_column_width);
    // For a line message nothing past the text column is kept. The size test leaves a shorter text
    // as it is, and what remains is the padding at the end, which the loop below strips.
    if (catalog_entry(kind).kind == MessageKind::line && text.size() >= text_column_width) {
        text = text.substr(0, text_column_width);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Copied into a string, so the caller does not depend on the catalog's text.
    return std::string(text);
}

// The object lives for this one call; the page leaves it by move, so the large text is not copied.
std::string overview_page(const OverviewCollector& data, const OverviewFacts& facts) {
    return Page(data, facts).build();
}

}  // namespace cellpost
