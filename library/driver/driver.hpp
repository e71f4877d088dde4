// One file processed as a front end asks for it: a Request names the
// operation, the file and the options; perform_file runs it and gives an
// Outcome, from which the result line and the JSON line are made. The
// command-line tool, the Python module and the tests all go through here,
// so that they process a file alike and say the same of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "overview/overview_data.hpp"
#include "overview/segment_table.hpp"
#include "repair/repair_file.hpp"
#include "support/context.hpp"
#include "support/output_layout.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

enum class Operation { audit, split, mend, run, overview, segments, parameters };

// The operation's name as the tool's subcommand and the JSON line give it.
const char* operation_name(Operation operation);

// How the segments and parameters operations write their table.
enum class TableFormat { text, csv, json };

// Which table the parameters operation writes: a row per step, the
// file-level summary (each step's state of charge, OCV point and Ro), or a
// row per segment with the mean and spread of each value.
enum class ParameterTable { steps, summary, segments };

struct Request {
    Operation operation = Operation::audit;
    std::string path;
    // audit, split, run: lite diagnostics (log only the frame of a split).
    bool lite = false;
    // split: the segment to split at, or (auto_position) where the check
    // finds the standard segment sequence.
    int position = 0;
    bool auto_position = false;
    // mend: count the lines that would be mended and write nothing.
    bool dry_run = false;
    // audit, split, run: where Log_files/ and Data_exported/ go; overview:
    // where Log_files/ and the page go; empty: beside the file.
    std::string output_dir;
    // overview without output_dir: where the page alone goes; empty:
    // beside the file.
    std::string overview_dir;
    // overview: the segments that get a detail view (see
    // parse_detail_request); empty for none.
    std::string detail;
    // overview: show the cell's parameters on the page (a read of the
    // file of their own).
    bool parameters = false;
    // audit: keep the findings as JSON lines in Outcome::findings.
    bool keep_findings = false;
    TableFormat table_format = TableFormat::text;  // segments, parameters
    ParameterTable parameter_table = ParameterTable::steps;  // parameters
    // Threads for the file; 0 takes default_threads().
    int threads = 1;
    // segments: the table goes to Outcome::write_table, to be written a
    // piece at a time, instead of into Outcome::text: it is never held
    // whole.
    bool stream_table = false;
};

// The cores this process may run on: those of its CPU affinity where the
// system tells (a run pinned with taskset gets only those), else all of
// the machine's; at least 1.
int usable_cores();

// The threads a file gets when the caller names no count: the usable
// cores, at most 8.
int default_threads();

enum class Status { ok, findings, failed };

const char* status_name(Status status);

// What one file's operation gave: the operation's own result (the int that
// its library function returns, kept for the JSON), how it ended, the text
// of its result line, and where its outputs went.
struct Outcome {
    bool done = false;
    int result = -1;
    Status status = Status::failed;
    // The result line after "<file>: ": what was found or done, or for a
    // failure which step failed, what went wrong and the system's reason.
    std::string text;
    std::string error;  // the failure's text, empty unless failed
    // audit, run: where the standard sequence starts (0: absent); split:
    // where it starts among the segments the split counted.
    int sequence_position = 0;
    int split_at = 0;  // split: the position it split at
    // The check's report is on disk, complete.
    bool has_report = false;
    bool split_ran = false;
    // Segment files written (numbered 1 to this) in the export directory.
    int segment_files = 0;
    // split, run: the segment table written (see segment_table_path),
    // empty when none was.
    std::string table_file;
    std::int64_t mended_lines = 0;
    // mend --dry-run without a listener: the numbers of the lines it would
    // mend.
    std::vector<std::int64_t> would_mend;
    OutputLayout layout;
    std::string page;      // overview only: the page written, empty when none
    std::string findings;  // audit with keep_findings: the file's findings as JSON lines
    // segments without Request::stream_table: the table (also as `text`,
    // in the format asked for), and the result line is that text alone.
    std::shared_ptr<const OverviewCollector> segment_table;
    // segments with Request::stream_table: writes the table in the format
    // asked for to the sink, a few rows at a time; the bytes are those of
    // the result line (`text` as it would be) and its line end. False when
    // the table cannot be read back or the sink refused a piece. Null
    // otherwise.
    std::function<bool(const TableTextSink&)> write_table;
    bool bare = false;
};

// Whether this build computes the cell's parameters (it needs Eigen).
bool parameters_available();

// Marks the outcome failed with `error` as its cause and result line.
void fail(Outcome& o, std::string error);

// Who hears of each line that a dry-run mend would mend. Without one, the
// line numbers are kept in Outcome::would_mend.
struct MendListener {
    void (*on_mended)(void* user, const MendedLine& line) = nullptr;
    void* user = nullptr;
};

// Runs the request (log lines to `log` and the context's console, with the
// request's threads) and describes how it went; throws nothing.
Outcome perform_file(const Request& request, TextWriter* log, const Context& context,
                     const MendListener& listener = {});

// The result line: "<file>: " and the outcome's text, with the control
// characters of both escaped as in a JSON string, so that every result is
// one line; the table alone for the segments operation.
std::string describe(const Request& request, const Outcome& o);

// One key of a JSON line, and its value: null, a number, true or false, a
// text, or a list of numbers. Texts and lists are views into the request
// and outcome the field was made from.
struct JsonField {
    enum class Kind { null, number, boolean, text, numbers };
    const char* key = "";
    Kind kind = Kind::null;
    std::int64_t number = 0;  // number; boolean: 0 or 1
    std::string_view text;
    const std::vector<std::int64_t>* numbers = nullptr;
};

// The keys of the outcome's JSON line, in order: file, command, result,
// status, error and those of the operation. A key that names a file or
// folder is null unless that output is on disk.
std::vector<JsonField> outcome_fields(const Request& request, const Outcome& o);

// The JSON object of outcome_fields(), on one line.
std::string json_line(const Request& request, const Outcome& o);

// Empty when no two of the requests would write the same report, export
// folder, segment table or page; else "'<file>' and '<file>' would both
// write <output>[, <output>] and <output>" for the first such pair.
// Outputs are compared as the file system tells names apart (see
// FileSystem::comparable_path). One file named twice is no clash.
std::string output_clash(const std::vector<Request>& requests, const Context& context = default_context());

// Requests with equal keys touch the same outputs (or are the same file),
// and must not run at the same time.
std::string output_group(const Request& request, const Context& context = default_context());

}  // namespace cellpost
