// Runs one library operation over the files of an invocation and reports
// the outcome of each file.
#pragma once

#include <string>
#include <vector>

#include "driver/driver.hpp"

namespace cellpost::cli {

// The subcommands are the driver's operations.
using Command = Operation;
using cellpost::ParameterTable;
using cellpost::TableFormat;

struct Invocation {
    Command command = Command::audit;
    bool lite = false;
    std::string log_path;  // empty: console only
    bool json = false;
    bool quiet = false;
    int jobs = 1;
    // audit, split, run, segments: threads for one file; 0 takes
    // default_threads(). The threads of -j and these share the same cores.
    int threads = 0;
    // split: the segment to split at, or (auto_position) where the check
    // finds the standard segment sequence.
    int position = 0;
    bool auto_position = false;
    // audit, split, run: where Log_files/ and Data_exported/ go; overview:
    // where Log_files/ and the pages go; empty: beside each file.
    std::string output_dir;
    // mend: list the lines that would be mended and write nothing.
    bool dry_run = false;
    // overview only: the segments that get a detail view (see
    // parse_detail_request); empty for none.
    std::string detail;
    // overview only: show the cell's parameters on the page.
    bool parameters = false;
    // audit only: where the findings go as JSON lines ("-" for stdout); empty for nowhere
    std::string findings_path;
    TableFormat table_format = TableFormat::text;  // segments, parameters
    ParameterTable parameter_table = ParameterTable::steps;  // parameters only
    std::vector<std::string> files;
};

// Exit statuses of the tool.
inline constexpr int exit_clean = 0;
inline constexpr int exit_findings = 1;
inline constexpr int exit_failed = 2;
inline constexpr int exit_usage = 64;

// Processes every file and returns the exit status: exit_failed when an
// operation failed (a split that wrote no segment file included, or the log
// file could not be opened or written), otherwise exit_findings when a check
// found something, otherwise exit_clean; exit_usage when the files cannot
// be processed together as asked (their outputs would collide, see
// output_clash). Result
// lines (or JSON lines) go to standard output, log lines to standard error.
int run_batch(const Invocation& invocation);

}  // namespace cellpost::cli
