// The overview page of a measurement file: one self-contained HTML file
// (no script, no external resource) with voltage, current and temperature
// against time in stacked SVG panels, the segments shaded by type and
// labelled with their segment file numbers, the findings marked where they
// occur in a lane of their kind with a legend, the segment table, the
// finding list, the check's summary and, for the segments asked for, a
// detail view of each. The page fits any width from a phone's to a wide
// screen's: positions across a chart are fractions of its width, text keeps
// its size, and the time axis carries one set of labels for narrow and one
// for wide layouts.
#pragma once

#include <cstdint>
#include <string>

#include "overview/overview_data.hpp"
#include "overview/page_parameters.hpp"
#include "overview/segment_detail.hpp"

namespace cellpost {

struct OverviewFacts {
    std::string name;  // the file's name, shown as the title
    std::string path;  // the path as given
    std::int64_t file_size = 0;
    // The check's result: its error count, or -1 when it could not be done.
    int check_result = 0;
    int sequence_position = 0;
    const SegmentDetails* details = nullptr;  // the detail views, or none
    const PageParameters* parameters = nullptr;  // the cell's parameters, or none
};

// The whole page.
std::string overview_page(const OverviewCollector& data, const OverviewFacts& facts);

// The catalog text of a finding without its label column and line part:
// "Some data are missing.".
std::string finding_message(CheckMessage kind);

// Segment rows the page lists at most; further segments outside the export
// window are counted in a note (the numbered ones are always listed).
inline constexpr std::size_t page_segment_rows = 500;

}  // namespace cellpost
