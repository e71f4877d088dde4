// Segment extraction: splits a measurement file, from the sequence position
// on, into one CSV file per segment in "Data_exported/<stem>_data_exported"
// beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// Projects a data line of at least 25 fields to its export row (fields 1,
// 2, 7, 8, 9, 13 and the number of field 16) in `row`, and its command type
// in `command_type`. -1 when `line` is null (nothing written).
int make_export_row(std::string_view line, std::string& row, int& command_type);

// 0 when the whole file was read and every segment of the export window that
// the file holds was written; -1 on every failure, a sequence position below
// 1 included. `diagnostics_type` 'l'/'L' selects lite diagnostics, anything
// else full.
int extract_segments(TextWriter* log, const char* path, int sequence_position, char diagnostics_type,
                     const Context& context = default_context());

}  // namespace cellpost
