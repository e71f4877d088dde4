// Segment extraction: splits a measurement file, from the sequence position
// on, into one CSV file per segment in "Data_exported/<stem>_data_exported"
// beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "measurement/line_format.hpp"
#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// First line of every segment file (126 characters with its "\n").
inline constexpr std::string_view export_header =
    "Time [s], Time Stamp[ms], Cell Current [A], Cell Voltage [V], Cell Temperature [deg C], "
    "Cell Charge [mAh], Command Type <1;6>\n";

// Segment numbers run from 1 to this: the export window.
inline constexpr int export_window = 27;

// Projects a data line of at least 25 fields to its export row (fields 1,
// 2, 7, 8, 9, 13 and the number of field 16, joined by ',' and ended by
// "\n") in `row`, and its command type in `command_type`. Fields after the
// 24th comma all count as field 25. -1 when `line` is null or has fewer than
// 25 fields (nothing written).
int make_export_row(std::string_view line, std::string& row, int& command_type);

// The same projection for a line already split by split_fields (count of at
// least 25). `row` is cleared first and keeps its capacity, so a caller that
// reuses one string allocates nothing per line.
void make_export_row(std::string_view line, const FieldSplit& split, std::string& row, int& command_type);

// 0 when the whole file was read and every segment of the export window that
// the file holds was written; -1 on every failure, a sequence position below
// 1 included. `diagnostics_type` 'l'/'L' selects lite diagnostics, anything
// else full.
int extract_segments(TextWriter* log, const char* path, int sequence_position, char diagnostics_type,
                     const Context& context = default_context());

// Where the extraction puts its segment files: the export root
// "Data_exported" beside the measurement file (in the current directory for
// a path without a directory part), and the export directory
// "<stem>_data_exported" in it.
std::string export_root(std::string_view path, const Context& context = default_context());
std::string export_directory(std::string_view path, std::string_view stem,
                             const Context& context = default_context());

}  // namespace cellpost
