// The overview page of a measurement file: one self-contained HTML file
// (no script, no external resource) with voltage, current and temperature
// against time in stacked SVG panels, the segments shaded by type and
// labelled with their numbers, the findings marked where they occur (line
// and details on hover), the segment table, the finding list and the
// check's summary.
#pragma once

#include <cstdint>
#include <string>

#include "overview/overview_data.hpp"

namespace cellpost {

struct OverviewFacts {
    std::string name;  // the file's name, shown as the title
    std::string path;  // the path as given
    std::int64_t file_size = 0;
    // The check's result: its error count, or -1 when it could not be done.
    int check_result = 0;
    int sequence_position = 0;
};

// The whole page.
std::string overview_page(const OverviewCollector& data, const OverviewFacts& facts);

// The catalog text of a finding without its label column and line part:
// "Some data are missing.".
std::string finding_message(CheckMessage kind);

}  // namespace cellpost
