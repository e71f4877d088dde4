#include "overview/overview_page.hpp"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <utility>

#include "overview/html_text.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

namespace {

// Geometry of the plot, in SVG user units (pixels at 100 %).
constexpr double plot_width = 1200;
constexpr double left = 70;
constexpr double right = 20;
constexpr double top = 28;  // room for the segment labels and finding marks
constexpr double panel_height = 150;
constexpr double panel_gap = 14;
constexpr double axis_height = 34;
constexpr double inner_width = plot_width - left - right;

struct ChannelStyle {
    const char* id;
    const char* title;
    const char* colour;
};

constexpr ChannelStyle channels[channel_count] = {
    {"voltage", "Voltage [V]", "#1f5fbf"},
    {"current", "Current [A]", "#c0392b"},
    {"temperature", "Temperature [deg C]", "#1e8449"},
};

// One colour per marked kind of finding, in slot order.
constexpr const char* mark_colours[marked_kind_count] = {"#d35400", "#8e44ad", "#c0392b", "#b7950b",
                                                         "#2e86c1", "#17a589", "#566573"};

void appendf(std::string& out, const char* format, ...) CELLPOST_PRINTF(2, 3);
void appendf(std::string& out, const char* format, ...) {
    char text[512];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) out.append(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
}

// `value` with `decimals` digits after the point, as "%.*f" prints it
// (std::to_chars gives the same digits for a fraction of the time, which
// counts for the thousands of numbers of the traces).
void append_fixed(std::string& out, double value, int decimals) {
    char text[64];
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) {
        out.append(text, static_cast<std::size_t>(r.ptr - text));
    } else {
        appendf(out, "%.*f", decimals, value);
    }
}

std::string duration_text(std::int64_t seconds) {
    char text[48];
    const std::int64_t h = seconds / 3600;
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(h),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string range_text(const ValueRange& range, bool low) {
    if (!range.present) return "";
    return to_string(low ? range.min : range.max);
}

// Steps of 1, 2 or 5 times a power of ten, about `count` of them over the
// range.
double nice_step(double span, int count) {
    const double raw = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double m = raw / power;
    return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * power;
}

class Page {
public:
    Page(const OverviewCollector& data, const OverviewFacts& facts) : data_(data), facts_(facts) {
        total_ = data.elapsed() > 0 ? static_cast<double>(data.elapsed()) : 1.0;
    }

    std::string build() {
        head();
        summary();
        plot();
        segment_table();
        finding_table();
        out_ += "</main>\n</body>\n</html>\n";
        return std::move(out_);
    }

private:
    double x_of(double elapsed) const { return left + elapsed / total_ * inner_width; }
    double panel_top(int channel) const { return top + channel * (panel_height + panel_gap); }
    double plot_height() const { return top + channel_count * (panel_height + panel_gap) - panel_gap + axis_height; }

    std::string clock_at(std::int64_t elapsed) const {
        return clock_text(static_cast<std::uint32_t>((data_.first_time() + elapsed) % 86400));
    }

    void head() {
        out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
        out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Overview of ";
        append_html(out_, facts_.name);
        out_ +=
            "</title>\n<style>\n"
            "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;margin:0;"
            "background:#fff;color:#1c2833}\n"
            "main{max-width:1240px;margin:0 auto;padding:16px 20px 40px}\n"
            "h1{font-size:22px;margin:8px 0 4px;word-break:break-all}\nh2{font-size:17px;margin:28px 0 8px}\n"
            "table{border-collapse:collapse;font-size:13px}\n"
            "th,td{border-bottom:1px solid #d5d8dc;padding:3px 8px;text-align:right;white-space:nowrap}\n"
            "th{background:#f2f3f4;position:sticky;top:0}\n"
            "td.text,th.text{text-align:left;white-space:normal}\n"
            "table.facts td,table.facts th{text-align:left}\n"
            ".verdict-clean{color:#1e8449;font-weight:600}.verdict-findings{color:#c0392b;font-weight:600}\n"
            "svg.plot{display:block;width:100%;height:auto;margin-top:12px}\n"
            "svg text{font-size:11px;fill:#34495e}\n"
            ".frame{fill:none;stroke:#aab7b8}\n.grid{stroke:#e5e8e8}\n"
            ".seg-C{fill:#f5b041;fill-opacity:.22}.seg-R{fill:#5dade2;fill-opacity:.22}"
            ".seg-D{fill:#58d68d;fill-opacity:.22}.seg-outside{fill:#95a5a6;fill-opacity:.16}\n"
            ".seg-label{font-weight:600}\n"
            ".panel-title{font-weight:600;stroke:#fff;stroke-width:3px;paint-order:stroke}\n"
            ".legend span{display:inline-block;margin-right:14px;font-size:13px}\n"
            ".swatch{display:inline-block;width:12px;height:12px;margin-right:4px;vertical-align:-1px}\n"
            "tr.outside td{color:#7f8c8d}\n"
            ".more{color:#7f8c8d;font-size:13px}\n"
            "</style>\n</head>\n<body>\n<main>\n<h1>";
        append_html(out_, facts_.name);
        out_ += "</h1>\n";
    }

    void summary() {
        out_ += "<table class=\"facts\" id=\"summary\">\n";
        out_ += "<tr><th>File</th><td>";
        append_html(out_, facts_.path);
        out_ += "</td></tr>\n<tr><th>Check</th><td>";
        if (facts_.check_result < 0) {
            out_ += "<span class=\"verdict-findings\">the check could not be done</span>";
        } else if (facts_.check_result == 0) {
            out_ += "<span class=\"verdict-clean\">no findings</span>";
        } else {
            appendf(out_, "<span class=\"verdict-findings\">%d finding%s</span>", facts_.check_result,
                    facts_.check_result == 1 ? "" : "s");
        }
        out_ += "</td></tr>\n<tr><th>Standard segment sequence</th><td>";
        if (facts_.sequence_position > 0) {
            appendf(out_, "at segment %d", facts_.sequence_position);
        } else {
            out_ += "not found";
        }
        appendf(out_, "</td></tr>\n<tr><th>File size</th><td>%lld bytes</td></tr>\n",
                static_cast<long long>(facts_.file_size));
        appendf(out_, "<tr><th>Lines</th><td>%lld, of which %lld data lines</td></tr>\n",
                static_cast<long long>(data_.lines()), static_cast<long long>(data_.data_lines()));
        if (data_.has_time()) {
            appendf(out_, "<tr><th>Time</th><td>%s to %s, %s</td></tr>\n", clock_at(0).c_str(),
                    clock_at(data_.elapsed()).c_str(), duration_text(data_.elapsed()).c_str());
        }
        appendf(out_, "<tr><th>Segments</th><td>%lld</td></tr>\n",
                static_cast<long long>(data_.segments().size()) + static_cast<long long>(data_.segments_not_kept()));
        out_ += "</table>\n";
    }

    // Value ranges of the panels over the whole series.
    void ranges(double (&low)[channel_count], double (&high)[channel_count], bool (&present)[channel_count]) const {
        const TimeSeries& s = data_.series();
        for (int c = 0; c < channel_count; ++c) {
            present[c] = false;
            for (std::size_t i = 0; i < s.size(); ++i) {
                const SeriesBucket& b = s[i];
                if (!b.present[c]) continue;
                if (!present[c] || b.min[c] < low[c]) low[c] = b.min[c];
                if (!present[c] || b.max[c] > high[c]) high[c] = b.max[c];
                present[c] = true;
            }
            if (!present[c]) {
                low[c] = 0;
                high[c] = 1;
            }
            if (high[c] - low[c] < 1e-9) {
                low[c] -= 0.5;
                high[c] += 0.5;
            }
            const double pad = (high[c] - low[c]) * 0.06;
            low[c] -= pad;
            high[c] += pad;
        }
    }

    void plot() {
        out_ += "<div class=\"legend\">";
        for (const auto& [colour, name] :
             {std::pair{"#f5b041", "C: charging"}, std::pair{"#5dade2", "R: for Uo and Ro"},
              std::pair{"#58d68d", "D: for all parameters"}, std::pair{"#95a5a6", "outside the export window"}}) {
            appendf(out_, "<span><i class=\"swatch\" style=\"background:%s;opacity:.5\"></i>", colour);
            out_ += name;
            out_ += "</span>";
        }
        out_ += "</div>\n";
        appendf(out_,
                "<svg class=\"plot\" id=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %.0f %.0f\" "
                "width=\"%.0f\" height=\"%.0f\" role=\"img\" aria-label=\"Voltage, current and temperature "
                "against time\">\n",
                plot_width, plot_height(), plot_width, plot_height());
        segments_layer();
        double low[channel_count];
        double high[channel_count];
        bool present[channel_count];
        ranges(low, high, present);
        for (int c = 0; c < channel_count; ++c) panel(c, low[c], high[c]);
        time_axis();
        marks();
        out_ += "</svg>\n";
    }

    void segments_layer() {
        const double y0 = top;
        const double height = channel_count * (panel_height + panel_gap) - panel_gap;
        out_ += "<g id=\"segments\">\n";
        for (const SegmentSummary& s : data_.segments()) {
            const double x0 = x_of(static_cast<double>(s.start_elapsed));
            double x1 = x_of(static_cast<double>(s.end_elapsed));
            if (x1 - x0 < 1) x1 = x0 + 1;
            const bool numbered = s.number > 0;
            appendf(out_, "<g class=\"segment\" data-index=\"%lld\" data-type=\"%c\"", static_cast<long long>(s.index),
                    s.type);
            if (numbered) appendf(out_, " data-number=\"%d\"", s.number);
            appendf(out_, "><rect class=\"seg-%s\" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>",
                    numbered ? std::string(1, s.type).c_str() : "outside", x0, y0, x1 - x0, height);
            out_ += "<title>";
            if (numbered) {
                appendf(out_, "Segment %d (%c)", s.number, s.type);
            } else {
                appendf(out_, "Segment %c, outside the export window", s.type);
            }
            appendf(out_, ": lines %lld to %lld, %s to %s, %lld rows</title>", static_cast<long long>(s.first_line),
                    static_cast<long long>(s.last_line), clock_text(s.start_time).c_str(),
                    clock_text(s.end_time).c_str(), static_cast<long long>(s.rows));
            if (numbered) {
                appendf(out_, "<text class=\"seg-label\" x=\"%.2f\" y=\"%.1f\" text-anchor=\"middle\">%d</text>",
                        (x0 + x1) / 2, top - 16, s.number);
            }
            out_ += "</g>\n";
        }
        out_ += "</g>\n";
    }

    void panel(int c, double low, double high) {
        const ChannelStyle& style = channels[c];
        const double y_top = panel_top(c);
        const auto y_of = [&](double v) { return y_top + (high - v) / (high - low) * panel_height; };
        appendf(out_, "<g class=\"panel\" id=\"panel-%s\">\n", style.id);
        const double step = nice_step(high - low, 4);
        for (double v = std::ceil(low / step) * step; v <= high; v += step) {
            const double y = y_of(v);
            appendf(out_, "<line class=\"grid\" x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\"/>", left,
                    left + inner_width, y, y);
            appendf(out_, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", left - 6, y + 4,
                    std::fabs(v) < step * 1e-6 ? 0.0 : v);
        }
        appendf(out_, "<rect class=\"frame\" x=\"%.0f\" y=\"%.1f\" width=\"%.0f\" height=\"%.0f\"/>\n", left, y_top,
                inner_width, panel_height);
        appendf(out_,
                "<text class=\"panel-title\" x=\"%.0f\" y=\"%.1f\" style=\"fill:%s\">%s</text>\n",
                left + 6, y_top + 14, style.colour, style.title);
        // The band between each bucket's minimum and maximum, one closed
        // path for every run of buckets that hold values.
        const TimeSeries& s = data_.series();
        const double width = static_cast<double>(s.width());
        std::string path;
        std::size_t i = 0;
        while (i < s.size()) {
            if (!s[i].present[c]) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < s.size() && s[end].present[c]) ++end;
            const auto bucket_x = [&](std::size_t k, bool right_edge) {
                double e = (static_cast<double>(k) + (right_edge ? 1 : 0)) * width;
                if (e > total_) e = total_;
                return x_of(e);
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
            for (std::size_t k = i; k < end; ++k) {
                trace_step(k == i ? "M" : "L", bucket_x(k, false), y_of(s[k].max[c]), bucket_x(k, true));
            }
            for (std::size_t k = end; k-- > i;) {
                trace_step("L", bucket_x(k, true), y_of(s[k].min[c]), bucket_x(k, false));
            }
            path += "Z";
            i = end;
        }
        appendf(out_, "<path class=\"trace\" d=\"%s", "");
        out_ += path;
        appendf(out_, "\" fill=\"%s\" stroke=\"%s\" stroke-width=\"1\" stroke-linejoin=\"round\"/>\n", style.colour,
                style.colour);
        out_ += "</g>\n";
    }

    void time_axis() {
        const double y = panel_top(channel_count - 1) + panel_height;
        out_ += "<g id=\"time-axis\">\n";
        // Ticks at whole minutes, hours or days, about eight of them.
        static constexpr std::int64_t steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800,
                                                 3600, 7200, 10800, 21600, 43200, 86400};
        std::int64_t step = steps[sizeof steps / sizeof steps[0] - 1];
        for (const std::int64_t s : steps) {
            if (total_ / static_cast<double>(s) <= 9) {
                step = s;
                break;
            }
        }
        const std::int64_t first = data_.first_time();
        for (std::int64_t t = (step - first % step) % step; static_cast<double>(t) <= total_; t += step) {
            const double x = x_of(static_cast<double>(t));
            appendf(out_, "<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"/>", x, x, top, y);
            appendf(out_, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n", x, y + 15,
                    clock_at(t).c_str());
        }
        appendf(out_, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">time of day</text>\n", left + inner_width,
                y + 30);
        out_ += "</g>\n";
    }

    void marks() {
        const TimeSeries& s = data_.series();
        // The kept findings by bucket and slot, for the details on hover.
        std::map<std::pair<std::size_t, int>, std::vector<const StoredFinding*>> kept;
        for (const StoredFinding& f : data_.findings()) {
            if (f.elapsed < 0) continue;
            kept[{static_cast<std::size_t>(f.elapsed / s.width()), marked_slot(f.kind)}].push_back(&f);
        }
        const double bottom = top + channel_count * (panel_height + panel_gap) - panel_gap;
        out_ += "<g id=\"findings-marks\">\n";
        const double width = static_cast<double>(s.width());
        for (std::size_t i = 0; i < s.size(); ++i) {
            for (int k = 0; k < marked_kind_count; ++k) {
                const std::uint32_t count = s[i].findings[k];
                if (count == 0) continue;
                double e = (static_cast<double>(i) + 0.5) * width;
                if (e > total_) e = total_;
                const double x = x_of(e);
                const CheckMessage kind = marked_kind(k);
                const std::string name(finding_kind_name(kind));
                appendf(out_, "<g class=\"mark\" data-kind=\"%s\" data-line=\"%lld\">", name.c_str(),
                        static_cast<long long>(s[i].first_finding_line[k]));
                appendf(out_,
                        "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"%s\" stroke-width=\"1.2\" "
                        "stroke-dasharray=\"3 2\"/>",
                        x, x, top - 4, bottom, mark_colours[k]);
                appendf(out_, "<path d=\"M%.1f %.0f l-5 -9 h10 z\" fill=\"%s\"/>", x, top - 1, mark_colours[k]);
                out_ += "<title>";
                const auto found = kept.find({i, k});
                const bool all_kept = found != kept.end() && found->second.size() == count;
                if (count > 1 || !all_kept) {
                    appendf(out_, "%u findings: ", count);
                    append_html(out_, finding_message(kind));
                    appendf(out_, " (from line %lld)", static_cast<long long>(s[i].first_finding_line[k]));
                }
                if (found != kept.end()) {
                    std::size_t shown = 0;
                    for (const StoredFinding* f : found->second) {
                        if (++shown > 5) break;
                        if (count > 1 || !all_kept) out_ += "\n";
                        appendf(out_, "Line %lld: ", static_cast<long long>(f->line));
                        append_html(out_, finding_message(kind));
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

    void segment_table() {
        out_ += "<h2>Segments</h2>\n<table id=\"segment-table\">\n<tr><th>No.</th><th>Type</th><th>Letter</th>"
                "<th>First line</th><th>Last line</th><th>Start</th><th>End</th><th>Start stamp</th>"
                "<th>End stamp</th><th>Duration</th><th>Rows</th><th>Charge start [mAh]</th>"
                "<th>Charge end [mAh]</th><th>Charge change [mAh]</th><th>V min</th><th>V max</th>"
                "<th>I min</th><th>I max</th><th>T min</th><th>T max</th></tr>\n";
        for (const SegmentSummary& s : data_.segments()) {
            out_ += s.number > 0 ? "<tr>" : "<tr class=\"outside\">";
            if (s.number > 0) {
                appendf(out_, "<td>%d</td>", s.number);
            } else {
                out_ += "<td>-</td>";
            }
            appendf(out_, "<td class=\"text\">%c</td><td>%lld</td><td>%lld</td><td>%lld</td><td>%s</td><td>%s</td>",
                    s.type, static_cast<long long>(s.index), static_cast<long long>(s.first_line), static_cast<long long>(s.last_line),
                    html(s.start_time_text).c_str(), html(s.end_time_text).c_str());
            // The times and stamps as the file holds them.
            appendf(out_, "<td>%s</td><td>%s</td><td>%s</td><td>%lld</td>", html(s.start_stamp_text).c_str(),
                    html(s.end_stamp_text).c_str(), duration_text(s.duration()).c_str(),
                    static_cast<long long>(s.rows));
            Decimal change;
            const bool has_change = s.has_charge && subtract(s.charge_end, s.charge_start, change);
            appendf(out_, "<td>%s</td><td>%s</td><td>%s</td>",
                    s.has_charge ? to_string(s.charge_start).c_str() : "",
                    s.has_charge ? to_string(s.charge_end).c_str() : "", has_change ? to_string(change).c_str() : "");
            for (const ValueRange* r : {&s.voltage, &s.current, &s.temperature}) {
                appendf(out_, "<td>%s</td><td>%s</td>", range_text(*r, true).c_str(), range_text(*r, false).c_str());
            }
            out_ += "</tr>\n";
        }
        out_ += "</table>\n";
        if (data_.segments_not_kept() > 0) {
            appendf(out_, "<p class=\"more\">%lld further segments are not listed.</p>\n",
                    static_cast<long long>(data_.segments_not_kept()));
        }
    }

    void finding_table() {
        out_ += "<h2>Findings</h2>\n";
        if (data_.findings().empty()) {
            out_ += "<p id=\"no-findings\">The check found nothing.</p>\n";
            return;
        }
        out_ += "<table id=\"finding-table\">\n<tr><th>Line</th><th>Time</th><th class=\"text\">Kind</th>"
                "<th class=\"text\">Finding</th><th class=\"text\">Details</th></tr>\n";
        for (const StoredFinding& f : data_.findings()) {
            const std::string name(finding_kind_name(f.kind));
            appendf(out_, "<tr data-kind=\"%s\">", name.c_str());
            if (f.line > 0) {
                appendf(out_, "<td>%lld</td>", static_cast<long long>(f.line));
            } else {
                out_ += "<td>-</td>";
            }
            appendf(out_, "<td>%s</td><td class=\"text\">%s</td><td class=\"text\">",
                    f.elapsed >= 0 ? clock_at(f.elapsed).c_str() : "", name.c_str());
            append_html(out_, finding_message(f.kind));
            out_ += "</td><td class=\"text\">";
            append_html(out_, f.details);
            out_ += "</td></tr>\n";
        }
        out_ += "</table>\n";
        const std::int64_t more = data_.finding_count() - static_cast<std::int64_t>(data_.findings().size());
        if (more > 0) {
            appendf(out_, "<p class=\"more\">%lld further findings are not listed; the check report has them all.</p>\n",
                    static_cast<long long>(more));
        }
    }

    const OverviewCollector& data_;
    const OverviewFacts& facts_;
    double total_ = 1;
    std::string out_;
};

}  // namespace

std::string finding_message(CheckMessage kind) {
    std::string_view text = catalog_text(kind);
    if (text.size() > label_column_width) text.remove_prefix(label_column_width);
    if (catalog_entry(kind).kind == MessageKind::line && text.size() >= text_column_width) {
        text = text.substr(0, text_column_width);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

std::string overview_page(const OverviewCollector& data, const OverviewFacts& facts) {
    return Page(data, facts).build();
}

}  // namespace cellpost
