/*
 * Turns a user's list of segments into detail views, then fills those views from the measurement
 * file. A parsed request is tested against the collector's segments, and each match becomes a view
 * that holds the segment's index. One pass over the lines then walks the views in file order,
 * adding values to the current view's series. Because views hold indexes, selecting and gathering
 * need the same collector contents. Window bounds must be set on the views between the two steps
 * for raw samples to be kept.
 */
#include "overview/segment_detail.hpp"

#include <charconv>

#include "measurement/data_line.hpp"
#include "measurement/line_format.hpp"
#include "measurement/line_reader.hpp"
#include "support/file_system.hpp"

namespace cellpost {

namespace {

constexpr int current_field = 7;
constexpr int voltage_field = 8;
constexpr int temperature_field = 9;

// The slot indexes DetailRequest::types; -1 must be ruled out before indexing.
int type_slot(char type) { return type == 'C' ? 0 : type == 'R' ? 1 : type == 'D' ? 2 : -1; }

// Six characters at most keep the value within int. The whole text must be used and the result be
// positive, so "0", "-3" and "12x" all fail.
bool read_number(std::string_view text, int& out) {
    if (text.empty() || text.size() > 6) return false;
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && out > 0;
}

// A value of the file as a double; false for a text that is not a plain
// decimal number.
bool read_value(std::string_view text, double& out) {
    if (text.empty()) return false;
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

// A type match is enough even for a segment without a file number; "numbered" and the ranges apply
// only to numbers above 0.
bool DetailRequest::wants(const SegmentSummary& segment) const {
    const int slot = type_slot(segment.type);
    if (slot >= 0 && types[slot]) return true;
    if (segment.number <= 0) return false;
    if (numbered) return true;
    for (const auto& [first, last] : numbers) {
        if (segment.number >= first && segment.number <= last) return true;
    }
    return false;
}

// On -1 the request may already hold the items before the bad one.
int parse_detail_request(std::string_view text, DetailRequest& request, std::string& error) {
    request = DetailRequest{};
    if (text.empty()) {
        error = "an empty list of segments";
        return -1;
    }
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (item.size() == 1 && type_slot(item[0]) >= 0) {
            request.types[type_slot(item[0])] = true;
        } else if (item == "numbered") {
            request.numbered = true;
        } else {
            const std::size_t dash = item.find('-');
            int first = 0;
            int last = 0;
            // A single number is read twice, so "2" becomes the range 2-2. The split is at the
            // first dash, so "1-2-3" fails on "2-3".
            const bool ok = dash == std::string_view::npos
                                ? read_number(item, first) && read_number(item, last)
                                : read_number(item.substr(0, dash), first) && read_number(item.substr(dash + 1), last);
            if (!ok || last < first) {
                error = "'" + std::string(item) +
                        "' is none of C, R, D, numbered, a segment file number N or a range N-M";
                return -1;
            }
            request.numbers.emplace_back(first, last);
        }
        if (comma == std::string_view::npos) break;
        // After a trailing comma the text is empty, and the next pass refuses that empty item.
        text.remove_prefix(comma + 1);
    }
    return 0;
}

void SegmentDetails::select(const OverviewCollector& data, const DetailRequest& request) {
    views_.clear();
    not_shown_ = 0;
    const std::vector<SegmentSummary>& segments = data.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!request.wants(segments[i])) continue;
        // Counting goes on past the limit: 40 matches give 32 views and 8 not shown.
        if (views_.size() == limit) {
            ++not_shown_;
            continue;
        }
        auto view = std::make_unique<SegmentDetail>();
        view->segment = i;
        views_.push_back(std::move(view));
    }
}

const SegmentDetail* SegmentDetails::of(std::size_t segment) const {
    for (const auto& view : views_) {
        if (view->segment == segment) return view.get();
    }
    return nullptr;
}

bool SegmentDetails::gather(const char* path, const OverviewCollector& data, const Context& context) {
    if (views_.empty()) return true;
    const std::int64_t size = context.fs().file_size(path);
    FilePtr file = size > 0 ? context.fs().open_read(path) : nullptr;
    if (file == nullptr) return false;
    const std::vector<SegmentSummary>& segments = data.segments();
    std::size_t at = 0;  // the view whose lines come next
    // Seconds from the segment's first row: its time of day counts on
    // across midnight.
    std::uint32_t previous = 0;
    std::int64_t days = 0;
    LineReader reader(*file, size, context);
    const ReadEnd end = reader.run([&](std::string_view line, std::int64_t number) {
        // Moves past every view that ends before this line and restarts the clock for the next
        // one; once none is left, the read stops.
        while (number > segments[views_[at]->segment].last_line) {
            if (++at == views_.size()) return false;
            previous = 0;
            days = 0;
        }
        const SegmentSummary& segment = segments[views_[at]->segment];
        if (number < segment.first_line || !is_data_line(line)) return true;
        const DataLine fields(line);
        if (!fields.has_fields()) return true;
        const std::uint32_t time = fields.time_of_day();
        if (time >= 86400) return true;
        SegmentDetail& view = *views_[at];
        // With a start at 86390, a row at 5 following one at 86395 makes days 1, so elapsed is
        // 86400 + 5 - 86390 = 15.
        if (view.rows > 0 && time < previous) ++days;
        previous = time;
        ++view.rows;
        std::int64_t elapsed = days * 86400 + static_cast<std::int64_t>(time) - segment.start_time;
        if (elapsed < 0) elapsed = 0;
        view.series.reach(elapsed);
        for (const auto& [field, channel] : {std::pair{voltage_field, voltage_channel},
                                             std::pair{current_field, current_channel},
                                             std::pair{temperature_field, temperature_channel}}) {
            double value = 0;
            // An unreadable field leaves out that channel alone; the row still counts.
            if (read_value(fields.field(field), value)) view.series.add(elapsed, channel, value);
        }
        double voltage = 0;
        // The test for window_first above 0 keeps the default bounds from selecting lines. Once
        // the window is full, later samples are dropped.
        if (number >= view.window_first && number <= view.window_last && view.window_first > 0 &&
            view.window.size() < SegmentDetail::window_limit && read_value(fields.field(voltage_field), voltage)) {
            view.window.push_back(WindowSample{number, parse_int64(fields.field(fields::time_stamp)), voltage});
        }
        return true;
    });
    file->close();
    // A stopped read succeeds only if it stopped because the views ran out.
    return read_complete(end) || (end == ReadEnd::stopped && at == views_.size());
}

}  // namespace cellpost
