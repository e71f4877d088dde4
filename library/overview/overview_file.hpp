// The overview of a measurement file: one pass that checks the file as the
// check does (writing the same check report) and gathers the segment table,
// the time series and the findings, then the page "<stem>_overview.html".
#pragma once

#include <string>
#include <string_view>

#include "check/check_file.hpp"
#include "overview/overview_data.hpp"
#include "overview/segment_detail.hpp"
#include "support/context.hpp"
#include "support/output_layout.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

struct OverviewResult {
    CheckResult check;
    int check_result = -1;  // check.status(): the error count, or -1 when the check could not be done
    int sequence_position = 0;
    std::string page;  // the page's path, empty when none was written
};

// Checks `path` with its report at `layout.report_path` and gathers its
// overview in `data`. 0 when the file was read (the check may still have
// stopped part of the way, which `result.check` says); -1 when it could
// not be opened, is empty or has no stem (the check logs why).
int gather_overview(TextWriter* log, const char* path, const OutputLayout& layout, OverviewCollector& data,
                    OverviewResult& result, const Context& context = default_context());

// Gathers the overview and writes the page into `output_directory` (made
// when missing), or beside the file when it is empty; the check report goes
// beside the file. 0 when the page was written, -1 when not; a page that
// cannot be written is logged.
int overview_file(TextWriter* log, const char* path, std::string_view output_directory, OverviewResult& result,
                  const Context& context = default_context());

struct OverviewOptions {
    // Where the page goes (made when missing); empty: beside the file.
    std::string_view output_directory;
    // Whether the check report goes there too, into its Log_files/.
    bool report_there = true;
    // The segments that get a detail view; none when null. Their values
    // are read by a second pass over the file, up to the last of them.
    const DetailRequest* detail = nullptr;
    // Whether the page shows the cell's parameters: Ro against the state of
    // charge, the OCV curve, and in each detail view of an R or D segment a
    // fitted relaxation. They come from a read of the file of their own;
    // a build without the parameters leaves them out.
    bool parameters = false;
};

// The same, as `options` say.
int write_overview(TextWriter* log, const char* path, const OverviewOptions& options, OverviewResult& result,
                  const Context& context = default_context());

// Where the page of the file goes.
std::string overview_path(const OutputLayout& layout, std::string_view output_directory,
                          const Context& context = default_context());

}  // namespace cellpost
