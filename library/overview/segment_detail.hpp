// Detail views of single segments for the overview page: which segments a
// user asks for, and their voltage, current and temperature against the
// seconds from each segment's start, in a time series of its own (the same
// bounded buckets as the whole file's, so a 90-second pulse keeps every
// second). The values come from a second read of the file that ends after
// the last segment asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "overview/overview_data.hpp"
#include "support/context.hpp"

namespace cellpost {

// The segments asked for: by type letter, by segment file number, or all
// numbered ones.
struct DetailRequest {
    bool numbered = false;  // every segment with a segment file number
    bool types[3] = {false, false, false};  // C, R, D: every segment of the type
    std::vector<std::pair<int, int>> numbers;  // ranges of segment file numbers, both ends included

    bool empty() const { return !numbered && !types[0] && !types[1] && !types[2] && numbers.empty(); }
    bool wants(const SegmentSummary& segment) const;
};

// Reads a comma-separated list of "C", "R", "D", "numbered", segment file
// numbers N and ranges N-M ("R", "2,14-16", "numbered,R"). 0 when it is
// one; -1 otherwise, with what is wrong in `error`.
int parse_detail_request(std::string_view text, DetailRequest& request, std::string& error);

// A sample kept as it is, for a window of lines drawn sample by sample.
struct WindowSample {
    std::int64_t line = 0;
    std::int64_t stamp_ms = 0;
    double voltage = 0;
};

struct SegmentDetail {
    std::size_t segment = 0;  // its place in the collector's segments()
    std::int64_t rows = 0;    // data lines read into the series
    TimeSeries series;        // seconds from the segment's first row
    // Lines of the segment whose samples are kept in `window` as they are
    // (a step's relaxation), window_limit at most; none when 0.
    std::int64_t window_first = 0;
    std::int64_t window_last = 0;
    std::ptrdiff_t step = -1;  // the page's step whose relaxation it is
    std::vector<WindowSample> window;

    static constexpr std::size_t window_limit = 4096;
};

class SegmentDetails {
public:
    // Detail views at most: each holds a time series.
    static constexpr std::size_t limit = 32;

    // Picks the segments of `data` that `request` asks for, in file order,
    // the first `limit` of them.
    void select(const OverviewCollector& data, const DetailRequest& request);
    // Reads the values of the picked segments from `path`, the file `data`
    // was gathered from. False when the file could not be read to the end
    // of the last picked segment.
    bool gather(const char* path, const OverviewCollector& data, const Context& context = default_context());

    bool empty() const { return views_.empty(); }
    const std::vector<std::unique_ptr<SegmentDetail>>& views() const { return views_; }
    std::vector<std::unique_ptr<SegmentDetail>>& views() { return views_; }
    // The view of the segment at `segment` in segments(), or null.
    const SegmentDetail* of(std::size_t segment) const;
    // Segments asked for beyond `limit`, counted only.
    std::int64_t not_shown() const { return not_shown_; }

private:
    std::vector<std::unique_ptr<SegmentDetail>> views_;
    std::int64_t not_shown_ = 0;
};

}  // namespace cellpost
