// The whole public interface of the cellpost library in one include:
//
//   #include <cellpost/cellpost.hpp>
//
// The operations (check_file, extract_segments, repair_file and the
// check_and_extract driver, the overview) with their result values, the
// driver that processes one file as the front ends ask (perform_file), the
// findings as data, the output layout,
// the segment model, the Context that each of them takes, the log stream and the file-system
// seam, the line format they share, and the reading of segment files.
#pragma once

#include "support/context.hpp"
#include "support/failure_cause.hpp"
#include "support/file_system.hpp"
#include "support/json_text.hpp"
#include "support/text_writer.hpp"
#include "support/string_file.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/output_layout.hpp"
#include "support/opened_file.hpp"
#include "measurement/line_format.hpp"
#include "measurement/data_line.hpp"
#include "measurement/decimal.hpp"
#include "measurement/line_reader.hpp"
#include "measurement/line_scan.hpp"
#include "measurement/pass_observer.hpp"
#include "segments/segment_model.hpp"
#include "segments/sequence_match.hpp"
#include "check/check_catalog.hpp"
#include "check/check_file.hpp"
#include "check/findings.hpp"
#include "export/extract_segments.hpp"
#include "export/segment_file.hpp"
#include "repair/repair_file.hpp"
#include "driver/check_and_extract.hpp"
#include "driver/driver.hpp"
#include "overview/overview_data.hpp"
#include "overview/overview_file.hpp"
#include "overview/overview_page.hpp"
#include "overview/page_parameters.hpp"
#include "overview/segment_detail.hpp"
#include "overview/segment_table.hpp"
#include "overview/text_range.hpp"
#include "parameters/cell_parameters.hpp"
