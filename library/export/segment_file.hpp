// Reading a segment file back: its rows as typed columns.
#pragma once

#include <cstdint>
#include <vector>

#include "segments/segment_model.hpp"
#include "support/context.hpp"

namespace cellpost {

// The columns of a segment file, one entry per row, in file order.
struct SegmentColumns {
    // "Time [s]" as seconds since midnight (hh:mm:ss read as the check reads
    // it), and as seconds since the first row: each time the clock goes
    // backwards it has passed midnight, and a day is added.
    std::vector<std::int32_t> time_of_day;
    std::vector<std::int64_t> elapsed;
    std::vector<std::int64_t> stamp;  // "Time Stamp[ms]"
    // Current (A), voltage (V), temperature (deg C), charge (mAh); NaN where
    // the column is not a decimal number.
    std::vector<double> current;
    std::vector<double> voltage;
    std::vector<double> temperature;
    std::vector<double> charge;
    std::vector<std::int32_t> command_type;

    std::size_t rows() const { return stamp.size(); }
};

enum class SegmentReadFailure {
    none,
    cannot_open,          // missing, a directory, or not readable
    not_a_segment_file,   // the first line is not the segment file header
    bad_row,              // a row without exactly seven columns
    line_too_long,        // a line over the longest line of the Context
    read_error,
    no_memory,
};

struct SegmentRead {
    SegmentReadFailure failure = SegmentReadFailure::none;
    // The physical line (1 = the header) at which reading failed, else 0.
    std::int64_t line = 0;
};

// Reads the segment file at `path` into `out` (cleared first). Line ends may
// be CR LF or LF. On failure `out` holds the rows before the failing line.
SegmentRead read_segment_file(const char* path, SegmentColumns& out, const Context& context = default_context());

// A short English text for a failure ("not a segment file", ...).
const char* segment_read_failure_text(SegmentReadFailure failure);

// The command type of the first row of a segment file, -1 when the file
// cannot be read, is not a segment file or has no row.
int first_command_type(const char* segment_path, const Context& context = default_context());

}  // namespace cellpost
