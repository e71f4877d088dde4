/*
 * Runs one request on one file and turns what happened into an outcome that can be shown as a text
 * line or as JSON. perform_file passes the request through perform_unguarded, which works out the
 * output layout, calls the check, extraction, repair, overview or table code, and hands the raw
 * result to a describe function that fills the Outcome. describe and json_line then render that
 * Outcome without touching the file again. output_clash and output_group work from requests alone,
 * using the same layout_for as the run itself, so the paths they compare are the paths a run would
 * use.
 */
#include "driver/driver.hpp"

#include <exception>
#include <map>
#include <string_view>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

#include "check/check_file.hpp"
#include "driver/check_and_extract.hpp"
#include "driver/findings_json.hpp"
#include "export/extract_segments.hpp"
#include "parameters/cell_parameters.hpp"
#include "overview/overview_file.hpp"
#include "overview/segment_table.hpp"
#include "support/failure_cause.hpp"
#include "support/file_system.hpp"
#include "support/json_text.hpp"
#include "support/opened_file.hpp"
#include "support/paths.hpp"

// A build that names no setting (the Octave package's) has no parameters.
#ifndef CELLPOST_HAS_PARAMETERS
#define CELLPOST_HAS_PARAMETERS 0
#endif

namespace cellpost {

bool parameters_available() { return CELLPOST_HAS_PARAMETERS != 0; }

const char* operation_name(Operation operation) {
    switch (operation) {
    case Operation::audit: return "audit";
    case Operation::split: return "split";
    case Operation::mend: return "mend";
    case Operation::run: return "run";
    case Operation::overview: return "overview";
    case Operation::segments: return "segments";
    case Operation::parameters: return "parameters";
    }
    // Reached only by a value that is no enumerator. The switch has no default label, so a
    // compiler can warn when a new operation is added without a name.
    return "";
}

const char* status_name(Status status) {
    switch (status) {
    case Status::ok: return "ok";
    case Status::findings: return "findings";
    case Status::failed: return "failed";
    }
    return "";
}

// Counts the CPUs the calling thread may run on, which a container or taskset can make fewer than
// the machine has. When the affinity call fails, for example because the machine has more CPUs
// than a cpu_set_t holds, or off Linux, the standard library's count is used.
int usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 for "unknown"; one core is assumed then, so the result is
    // at least 1 on each path.
    return cores == 0 ? 1 : static_cast<int>(cores);
}

// Caps the default at 8: 4 usable cores give 4 threads, 32 give 8. A thread count above 0 in the
// request bypasses this cap.
int default_threads() {
    const int cores = usable_cores();
    return cores > 8 ? 8 : cores;
}

// Puts the same words in `error` and `text`. Callers that want to say more append to `text`
// afterwards, so `error` keeps the bare reason for the JSON line. Any text set before this call is
// lost, and so the callers add their extras after it.
void fail(Outcome& o, std::string error) {
    o.status = Status::failed;
    o.error = std::move(error);
    o.text = o.error;
}

namespace {

std::string count_of(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// "<step> failed: <what>: <the system's reason>", each part when known.
std::string failure(std::string_view step, std::string_view what, const FailureCause& cause) {
    // With step "check", what "cannot write the report r.txt" and a cause whose text is "No space
    // left on device", the result is "check failed: cannot write the report r.txt: No space left
    // on device". An empty part drops out together with its colon.
    std::string text = std::string(step) + " failed";
    if (!what.empty()) text += ": " + std::string(what);
    const std::string why = cause.text();
    if (!why.empty()) text += ": " + why;
    return text;
}

std::string check_failure(const CheckResult& check) {
    return failure("check", failure_description(check.failure), check.cause);
}

std::string split_failure(const ExtractResult& extract) {
    return failure("split", failure_description(extract.failure), extract.cause);
}

// Segment numbers start at 1, so 0 can stand for "not found".
std::string sequence_text(int position) {
    return position > 0 ? "standard sequence at segment " + std::to_string(position)
                        : std::string("no standard sequence");
}

// The report part of a result line, when the check made one.
std::string report_part(const Outcome& o) {
    return o.has_report ? "; report " + o.layout.report_path : std::string();
}

// Empty when nothing was removed, so callers can append the result without a test of their own.
std::string removed_part(const ExtractResult& extract) {
    if (extract.stale_files_removed == 0) return {};
    return "; removed " + count_of(extract.stale_files_removed, "segment file", "segment files") +
           " of an earlier run";
}

// A split that ran: its files, and whether they are those of the standard
// sequence. `asked` is the position given; 0 when it was found by the check.
void describe_split(Outcome& o, const ExtractResult& extract, int asked) {
    // Set before the failure tests, so that a split that failed partway still reports how many
    // segment files it wrote.
    o.split_ran = true;
    o.segment_files = extract.segment_files;
    if (!extract.ok()) {
        fail(o, split_failure(extract));
        return;
    }
    // The extraction can succeed and yet leave nothing to show for the position. This reads
    // o.split_at, which the caller must have set before calling describe_split.
    const std::string nothing = nothing_written_text(extract, o.split_at);
    if (!nothing.empty()) {
        fail(o, nothing);
        // The removal is told here too: files of an earlier run may be gone even though this split
        // wrote none. It goes into the text alone, not into `error`.
        o.text += removed_part(extract);
        return;
    }
    o.status = Status::ok;
    o.text = "segment files in " + o.layout.export_directory;
    if (asked == 0) {
        o.text += "; split at segment " + std::to_string(o.split_at) + ", where the standard sequence starts";
    } else if (extract.sequence_at != asked) {
        // A position that was asked for is mentioned only when it differs from where the sequence
        // starts. Asked 7 with the sequence at 5 gives "split at segment 7 as asked, but the
        // standard sequence starts at segment 5"; asked 5 adds nothing.
        o.text += "; split at segment " + std::to_string(asked) + " as asked, but " +
                  (extract.sequence_at > 0
                       ? "the standard sequence starts at segment " + std::to_string(extract.sequence_at)
                       : std::string("the file has no standard sequence"));
    }
    o.text += removed_part(extract);
}

// Serves the audit and also a run that stopped at its check. The order of the tests matters: a
// failed check comes first, then a report that could not be written, and findings are counted
// last. An audit with findings but an incomplete report is therefore failed, not findings, while
// o.result keeps the check's own status.
void describe_audit(Outcome& o, const CheckResult& check) {
    o.result = check.status();
    o.sequence_position = check.sequence_position;
    o.has_report = check.ok() && !check.report_incomplete;
    if (!check.ok()) {
        fail(o, check_failure(check));
        return;
    }
    if (check.report_incomplete) {
        fail(o, failure("check", "cannot write the report " + o.layout.report_path, check.cause));
        return;
    }
    o.status = check.findings > 0 ? Status::findings : Status::ok;
    // Two findings and a sequence at segment 5 give "2 findings, standard sequence at segment 5;
    // report r.txt".
    o.text =
        (check.findings == 0 ? std::string("no findings") : count_of(check.findings, "finding", "findings")) +
        ", " + sequence_text(check.sequence_position) + report_part(o);
}

void describe_run(Outcome& o, const RunResult& run) {
    o.result = run.status();
    o.sequence_position = run.check.sequence_position;
    switch (run.stop) {
        case RunStop::no_path:
        case RunStop::not_opened:
            // The driver measures the file before the check: an empty file
            // has no system reason.
            fail(o, failure("check",
                            failure_description(run.cause.known() ? CheckFailure::cannot_open
                                                                  : CheckFailure::no_content),
                            run.cause));
            return;
        case RunStop::check_failed:
        case RunStop::findings:
            describe_audit(o, run.check);
            // Replaces the audit's text to say that the split was skipped. When describe_audit
            // turned the outcome into a failure, its failure text stays.
            if (o.status == Status::findings)
                o.text = count_of(run.check.findings, "finding", "findings") + ", not split" + report_part(o);
            return;
        case RunStop::extract_failed:
        case RunStop::extracted:
            break;
    }
    o.has_report = !run.check.report_incomplete;
    o.split_at = run.check.sequence_position;
    // The split is described on a copy, because describe_split overwrites status, error and text,
    // and the run words its own. From the copy are taken the file count and, on failure, the error
    // and text. It starts from o after split_at is set, since describe_split reads that.
    Outcome split = o;
    describe_split(split, run.extract, run.check.sequence_position);
    o.split_ran = true;
    o.segment_files = split.segment_files;
    // A lost report outranks a failed split, so its error is the one reported. split_ran and
    // segment_files are already stored above, so the JSON line can still name the segment files
    // that were written.
    if (run.check.report_incomplete) {
        fail(o, failure("check", "cannot write the report " + o.layout.report_path, run.check.cause));
        return;
    }
    if (split.status == Status::failed) {
        fail(o, split.error);
        // The split's text begins with its own step name, so the line reads "no findings, but the
        // split failed: ...". `error` keeps the split's reason without this lead-in.
        o.text = "no findings, but the " + split.text + report_part(o);
        return;
    }
    o.status = Status::ok;
    o.text = "no findings, " + sequence_text(run.check.sequence_position) + "; segment files in " +
             o.layout.export_directory + report_part(o);
    o.text += removed_part(run.extract);
}

// The mended count is stored even when the repair failed, but outcome_fields gives it as null
// unless the status is ok. A dry run differs only in wording: 3 lines give "3 lines would be
// mended; nothing written" instead of "3 lines mended in place".
void describe_mend(Outcome& o, const RepairResult& repair, bool dry_run) {
    o.result = repair.status();
    o.mended_lines = repair.mended_lines;
    if (!repair.ok()) {
        std::string what(failure_description(repair.failure));
        if (repair.failure == RepairFailure::line_too_long)
            what += " (line " + std::to_string(repair.failed_line) + ")";
        fail(o, failure("repair", what, repair.cause));
        return;
    }
    o.status = Status::ok;
    if (repair.mended_lines == 0) {
        o.text = dry_run ? "nothing to mend" : "nothing to mend, left as it was";
    } else if (dry_run) {
        o.text = count_of(repair.mended_lines, "line", "lines") + " would be mended; nothing written";
    } else {
        o.text = count_of(repair.mended_lines, "line", "lines") + " mended in place";
    }
}

// Page and check can fail separately, which gives three endings: no page is a failure; a page with
// a failed check is a failure whose text still names the page; otherwise the findings decide
// between ok and findings. o.result is -1 when writing the overview failed, whatever the check
// returned.
void describe_overview(Outcome& o, int written, const OverviewResult& overview) {
    o.result = written != 0 ? -1 : overview.check_result;
    o.sequence_position = overview.sequence_position;
    o.page = overview.page;
    if (o.page.empty()) {
        fail(o, overview.check.ok() ? std::string("overview failed: no page written")
                                    : check_failure(overview.check));
        return;
    }
    if (!overview.check.ok()) {
        fail(o, check_failure(overview.check));
        o.text += "; overview " + o.page;
        return;
    }
    o.status = overview.check.findings > 0 ? Status::findings : Status::ok;
    o.text = (overview.check.findings == 0 ? std::string("no findings")
                                           : count_of(overview.check.findings, "finding", "findings")) +
             ", " + sequence_text(overview.sequence_position) + "; overview " + o.page;
}

// A split or run whose segment table beside the export directory could not
// be written has failed, though its segment files are complete.
void table_not_written(Outcome& o) {
    // An outcome that already failed keeps its first error.
    if (o.status != Status::ok) return;
    o.status = Status::failed;
    o.error = "cannot write the segment table " + segment_table_path(o.layout);
    // Does not go through fail(), which would replace the text. The line still says where the
    // complete segment files are and then names the table that is missing.
    o.text += "; " + o.error;
}

// Writes the segment table of a split or run that went well, and names it
// in the outcome; the outcome fails when it cannot be written.
void write_table(Outcome& o, SegmentTableGather& table, int sequence_position, const Context& context) {
    if (table.write(o.layout, sequence_position, context)) {
        o.table_file = segment_table_path(o.layout, context);
    } else {
        table_not_written(o);
    }
}

void describe_segments(Outcome& o, int read, const FailureCause& cause, const OverviewCollector& data,
                       TableFormat format) {
    o.result = read;
    if (read != 0) {
        fail(o, failure("segments", "the file cannot be read", cause));
        return;
    }
    o.status = Status::ok;
    // Marks the text as a table: describe returns it as it stands, without the file name in front
    // and without escaping, which would break its line ends.
    o.bare = true;
    switch (format) {
        case TableFormat::text:
            o.text = segment_table_text(data);
            break;
        case TableFormat::csv:
            o.text = segment_table_csv(data);
            break;
        case TableFormat::json:
            o.text = segment_table_json(data);
            break;
    }
    // Drops the final line end, as a result line carries none of its own. JSON lines of a file
    // without segments are empty text, and pop_back on an empty string is undefined, hence the
    // test.
    if (!o.text.empty()) o.text.pop_back();
}

// The segment table of the segments operation for a caller that writes it
// out a piece at a time: the pieces wait in a scratch file for the position
// that numbers them, and are read back, numbered and formatted as they are
// written out.
void describe_streamed_segments(Outcome& o, const char* path, TableFormat format, const Context& context) {
    // Shared ownership, because o.write_table below keeps a copy of this pointer. The scratch data
    // must outlive this function and last as long as a copy of that callback does.
    auto spill = std::make_shared<PieceSpill>(context);
    int position = 0;
    FailureCause cause;
    o.result = spill_segments(path, *spill, position, context, &cause);
    if (o.result != 0) {
        // A failed pass has two possible sources. If the spill itself is still good, reading the
        // input failed and `cause` tells why; otherwise the scratch file failed and its own error
        // number is reported.
        if (spill->ok()) {
            fail(o, failure("segments", "the file cannot be read", cause));
        } else {
            FailureCause spilled;
            spilled.system_error = spill->error();
            fail(o, failure("segments", "cannot keep the table in a scratch file", spilled));
        }
        return;
    }
    o.status = Status::ok;
    o.bare = true;
    // Captures by value, since the call comes after this function has returned. The lambdas inside
    // capture by reference, which is sound because they are used only while this one runs.
    o.write_table = [spill, position, format](const TableTextSink& out) {
        const SegmentRows rows = [&](const SegmentRowSink& row) { return spill->replay(position, row); };
        // A table of no text (JSON lines of no segment) is an empty line,
        // as its result line is.
        bool written = false;
        // Passes the pieces on unchanged and notes whether any held text. A piece of length 0 does
        // not count as output.
        const TableTextSink counted = [&](std::string_view text) {
            written = written || !text.empty();
            return out(text);
        };
        bool ok = false;
        switch (format) {
            case TableFormat::text: ok = write_table_text(rows, counted); break;
            case TableFormat::csv: ok = write_table_csv(rows, counted); break;
            case TableFormat::json: ok = write_table_json(rows, counted); break;
        }
        // A formatter that failed ends the write with false, and no line end is added after a
        // partial table. The extra line end is sent only for a complete table that produced no
        // text.
        return ok && (written || out("\n"));
    };
}

#if CELLPOST_HAS_PARAMETERS
// The parameters as CSV (for text too) or JSON lines, in the table asked
// for; the result line is that text alone.
void describe_parameters(Outcome& o, const char* path, TableFormat format, ParameterTable table,
                         const Context& context) {
    // Carries the output text and the choice of table through the `user` pointer of the plain
    // function callbacks. Both callbacks are registered for any table; rows that do not belong to
    // the chosen one are dropped here.
    struct Sink {
        std::string text;
        bool json;
        ParameterTable table;
        static void on_step(void* user, const StepParameters& step) {
            auto* sink = static_cast<Sink*>(user);
            if (sink->table == ParameterTable::steps) {
                sink->json ? append_parameters_json(sink->text, step) : append_parameters_csv(sink->text, step);
            } else if (sink->table == ParameterTable::summary) {
                sink->json ? append_summary_json(sink->text, step) : append_summary_csv(sink->text, step);
            }
        }
        static void on_segment(void* user, const SegmentParameters& segment) {
            auto* sink = static_cast<Sink*>(user);
            if (sink->table != ParameterTable::segments) return;
            sink->json ? append_segment_parameters_json(sink->text, segment)
                       : append_segment_parameters_csv(sink->text, segment);
        }
    } sink{{}, format == TableFormat::json, table};
    // The header must go in before the computation starts to append rows. JSON lines name their
    // values themselves and have no header.
    if (!sink.json) {
        switch (table) {
            case ParameterTable::steps:
                append_parameters_csv_header(sink.text);
                break;
            case ParameterTable::summary:
                append_summary_csv_header(sink.text);
                break;
            case ParameterTable::segments:
                append_segment_parameters_csv_header(sink.text);
                break;
        }
    }
    FailureCause cause;
    o.result = compute_parameters(path, ParameterListener{&Sink::on_step, &Sink::on_segment, &sink}, context,
                                  &cause);
    // Rows gathered before a read failure stay in the sink and are discarded, so a failed outcome
    // never carries part of a table.
    if (o.result != 0) {
        fail(o, failure("parameters", "the file cannot be read", cause));
        return;
    }
    o.status = Status::ok;
    o.bare = true;
    o.text = std::move(sink.text);
    if (!o.text.empty()) o.text.pop_back();
}
#else
void describe_parameters(Outcome& o, const char*, TableFormat, ParameterTable, const Context&) {
    fail(o, "parameters failed: this build of cellpost was made without Eigen, which the parameters need");
}
#endif

// A split asked for a position below 1 has nothing to do with the file's
// segments: its result says so instead of the extraction's "no standard
// sequence".
void position_out_of_range(Outcome& o, int position) {
    fail(o, "split failed: position " + std::to_string(position) + " is out of range: segment numbers start at 1");
}

// The findings of one file as JSON lines.
class FindingsTap final : public CheckObserver {
public:
    // Keeps a reference to the file name, not a copy, so the string must outlive the tap.
    // perform_unguarded passes the request's own path, which lasts for the whole call.
    explicit FindingsTap(const std::string& file) : file_(file) {}
    void finding(const Finding& finding) override { append_finding_json(text, file_, finding); }
    std::string text;

private:
    const std::string& file_;
};

// A line a dry run would mend, kept by its number for the JSON line.
void keep_line_number(void* user, const MendedLine& line) {
    // `user` must be the Outcome itself. perform_unguarded sets it so exactly when it installs
    // this function.
    static_cast<Outcome*>(user)->would_mend.push_back(line.line);
}

// An empty output_dir selects the layout derived from the input path alone. Running, clash
// detection and grouping all call this function; a rule added elsewhere would make them disagree
// about where outputs go.
OutputLayout layout_for(const Request& request, const Context& context) {
    const char* path = request.path.c_str();
    const bool elsewhere = !request.output_dir.empty();
    return elsewhere ? output_layout_in(path, request.output_dir, context) : output_layout(path, context);
}

Outcome perform_unguarded(const Request& request, TextWriter* log, const Context& given,
                          const MendListener& listener) {
    // A copy, so that the thread count can be set for this request without changing the caller's
    // context. A request for 0 or fewer threads gets the default.
    Context context = given;
    context.threads = request.threads > 0 ? request.threads : default_threads();
    const char* path = request.path.c_str();
    FindingsTap findings(request.path);
    // Null unless an audit was asked to keep its findings, so other operations do not build JSON
    // text that nobody reads.
    CheckObserver* const observer = request.operation == Operation::audit && request.keep_findings ? &findings : nullptr;
    const bool lite = request.lite;
    Outcome o;
    o.layout = layout_for(request, context);
    // The split and the run write the segment table, gathered from every
    // line that the extraction reads, in ranges on threads or in one pass
    // (see SegmentTableGather): the file is read once for both, and the
    // table is that of the file the extraction opened. Its rows go into the
    // table's new file as the segments close; it is moved to its name once
    // the split went well.
    std::unique_ptr<SegmentTableGather> table;
    if (request.operation == Operation::split || request.operation == Operation::run) {
        table = std::make_unique<SegmentTableGather>(context, o.layout);
    }
    switch (request.operation) {
        case Operation::audit:
            describe_audit(o, run_check_file(log, path, o.layout, context, observer));
            // Moved out even if the check failed, so findings seen before the failure are kept.
            o.findings = std::move(findings.text);
            break;
        case Operation::split: {
            int position = request.position;
            // A split that looks for its position checks the file it then
            // splits: both read the one file opened here.
            std::unique_ptr<OpenedFile> opened;
            if (request.auto_position) {
                opened = std::make_unique<OpenedFile>(open_measured(path, file_size(path, context), context));
                // The check runs without the table's tap and may use threads.
                const CheckResult check = run_check_without_report(path, *opened, context);
                if (!check.ok()) {
                    fail(o, check_failure(check));
                    break;
                }
                // Position 0 means that the check found no sequence. Stopping here keeps an
                // automatic split from running at a guessed position; nothing has been extracted
                // yet.
                if (check.sequence_position == 0) {
                    fail(o,
                         "split failed: the file has no standard segment sequence (audit lists why); give "
                         "--position N to split it anyway");
                    break;
                }
                position = check.sequence_position;
            }
            o.split_at = position;
            // `opened` is set only for an automatic position. A position given by the caller needs
            // no check first, so the extraction opens the file itself. The diagnostics flag is
            // inverted here: this call takes "full", while the request says "lite".
            const ExtractResult extract =
                opened != nullptr
                    ? run_extract_segments(log, path, position, !lite, *opened, o.layout, context, table.get())
                    : run_extract_segments(log, path, position, !lite, o.layout, context, table.get());
            o.result = extract.status();
            o.sequence_position = request.auto_position ? position : static_cast<int>(extract.sequence_at);
            // 0 tells describe_split that the position came from the check, so the text explains
            // where the split was made instead of comparing it with a request.
            describe_split(o, extract, request.auto_position ? 0 : position);
            // Must follow describe_split, whose error and text it replaces. Position 0 or -3 then
            // yields "position -3 is out of range" and the like, not a remark about a sequence.
            if (position < 1 && extract.failure == ExtractFailure::no_sequence) position_out_of_range(o, position);
            // The table is written last and only for a split that went well, so a failed split
            // does not put a new table in place.
            if (o.status == Status::ok) write_table(o, *table, position, context);
            break;
        }
        case Operation::mend: {
            RepairOptions options;
            options.dry_run = request.dry_run;
            if (options.dry_run) {
                // Callback and user pointer are chosen together, since each callback expects its
                // own kind of pointer. With a listener from the caller, the lines go there and
                // o.would_mend stays empty.
                options.on_mended = listener.on_mended != nullptr ? listener.on_mended : &keep_line_number;
                options.user = listener.on_mended != nullptr ? listener.user : &o;
            }
            describe_mend(o, run_repair_file(log, path, o.layout, context, options), request.dry_run);
            break;
        }
        case Operation::run: {
            const RunResult run = run_check_and_extract(log, path, lite, o.layout, context, table.get());
            describe_run(o, run);
            if (o.status == Status::ok) write_table(o, *table, run.check.sequence_position, context);
            break;
        }
        case Operation::overview: {
            OverviewResult overview;
            // Declared outside the test below because options.detail points to it, and it must
            // still exist when write_overview runs.
            DetailRequest detail;
            std::string error;
            OverviewOptions options;
            // With an output directory, the report and the page go there;
            // a page directory alone takes the page only.
            options.report_there = !request.output_dir.empty();
            options.output_directory = options.report_there ? request.output_dir : request.overview_dir;
            if (!request.detail.empty()) {
                if (parse_detail_request(request.detail, detail, error) != 0) {
                    fail(o, "overview failed: --detail " + error);
                    break;
                }
                options.detail = &detail;
            }
            options.parameters = request.parameters;
            const int written = write_overview(log, path, options, overview, context);
            describe_overview(o, written, overview);
            break;
        }
        case Operation::segments: {
            if (request.stream_table) {
                describe_streamed_segments(o, path, request.table_format, context);
                break;
            }
            auto data = std::make_shared<OverviewCollector>(OverviewCollector::Gather::table);
            int position = 0;
            FailureCause cause;
            const int read = collect_segments(path, *data, position, context, &cause);
            describe_segments(o, read, cause, *data, request.table_format);
            // Handed over only after a complete read, and after describe_segments has used the
            // data to build the text.
            if (read == 0) o.segment_table = std::move(data);
            break;
        }
        case Operation::parameters:
            describe_parameters(o, path, request.table_format, request.parameter_table, context);
            break;
    }
    return o;
}

JsonField number_field(const char* key, std::int64_t value) {
    JsonField field;
    field.key = key;
    field.kind = JsonField::Kind::number;
    field.number = value;
    return field;
}

// A text, or null when `known` is false or the text is empty.
JsonField text_field(const char* key, std::string_view text, bool known = true) {
    JsonField field;
    field.key = key;
    if (known && !text.empty()) {
        field.kind = JsonField::Kind::text;
        field.text = text;
    }
    return field;
}

JsonField null_field(const char* key) {
    JsonField field;
    field.key = key;
    return field;
}

// A boolean is kept in `number`, where any value but 0 is true. A field of kind `numbers` must
// have its pointer set; an empty list is written as "[]".
void append_json_value(std::string& line, const JsonField& field) {
    switch (field.kind) {
    case JsonField::Kind::null: line += "null"; break;
    case JsonField::Kind::number: line += std::to_string(field.number); break;
    case JsonField::Kind::boolean: line += field.number != 0 ? "true" : "false"; break;
    case JsonField::Kind::text: append_json_string(line, field.text); break;
    case JsonField::Kind::numbers:
        line += '[';
        for (std::size_t i = 0; i < field.numbers->size(); ++i) {
            if (i > 0) line += ", ";
            line += std::to_string((*field.numbers)[i]);
        }
        line += ']';
        break;
    }
}

// The report, export folder, segment table and page that the request
// writes, as far as its operation writes them.
std::vector<std::string> outputs_of(const Request& request, const Context& context) {
    const OutputLayout layout = layout_for(request, context);
    if (!layout.has_stem) return {};
    switch (request.operation) {
    case Operation::audit: return {layout.report_path};
    case Operation::split: return {layout.export_directory, segment_table_path(layout, context)};
    case Operation::run: return {layout.report_path, layout.export_directory, segment_table_path(layout, context)};
    case Operation::overview:
        return {overview_path(layout, request.output_dir.empty() ? request.overview_dir : request.output_dir, context),
                layout.report_path};
    case Operation::mend:
    case Operation::segments:
    case Operation::parameters: break;
    }
    return {};
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

// The partly filled outcome is gone when an exception arrives, so the replacement names no report,
// table or segment files, even if some were already written.
Outcome perform_file(const Request& request, TextWriter* log, const Context& context, const MendListener& listener) {
    try {
        return perform_unguarded(request, log, context, listener);
    } catch (const std::exception&) {
        // The library lets no exception out; what is left is the result's
        // own text running out of room.
        Outcome o;
        fail(o, std::string(operation_name(request.operation)) + " failed: out of memory");
        return o;
    }
}

// Escapes control characters in both path and text, so a line end inside a file name cannot split
// the result over two lines. Bare tables skip this and may span many lines.
std::string describe(const Request& request, const Outcome& o) {
    if (o.bare) return o.text;
    std::string line;
    append_controls_escaped(line, request.path);
    line += ": ";
    append_controls_escaped(line, o.text);
    return line;
}

// The set of fields depends on the operation alone, apart from the two dry-run fields, so a
// failure shows as null values and not as missing keys. Segments and parameters get just the five
// common fields.
std::vector<JsonField> outcome_fields(const Request& request, const Outcome& o) {
    const Operation operation = request.operation;
    const bool checks = operation == Operation::audit || operation == Operation::run;
    const bool splits = operation == Operation::split || operation == Operation::run;
    std::vector<JsonField> fields;
    fields.push_back(text_field("file", request.path));
    fields.push_back(text_field("command", operation_name(operation)));
    fields.push_back(number_field("result", o.result));
    if (checks || operation == Operation::overview) fields.push_back(number_field("sequence_position", o.sequence_position));
    fields.push_back(text_field("status", status_name(o.status)));
    fields.push_back(text_field("error", o.error, o.status == Status::failed));
    // A split reports the position it used, not where the sequence was found, and places the field
    // after the error. The other operations that have this key put it before the status.
    if (operation == Operation::split) fields.push_back(number_field("sequence_position", o.split_at));
    if (checks) fields.push_back(text_field("report", o.layout.report_path, o.has_report));
    if (splits) {
        // The folder is named when it holds the segment files written,
        // whether or not the operation then failed on a later step.
        fields.push_back(text_field("segments_dir", o.layout.export_directory, o.split_ran && o.segment_files > 0));
        fields.push_back(o.split_ran ? number_field("segment_files", o.segment_files) : null_field("segment_files"));
        fields.push_back(text_field("segment_table", o.table_file));
    }
    if (operation == Operation::mend) {
        fields.push_back(o.status == Status::ok ? number_field("mended_lines", o.mended_lines)
                                                : null_field("mended_lines"));
        if (request.dry_run) {
            JsonField dry = number_field("dry_run", 1);
            dry.kind = JsonField::Kind::boolean;
            fields.push_back(dry);
            JsonField lines = null_field("would_mend");
            lines.kind = JsonField::Kind::numbers;
            // Points into the outcome, so the returned fields must not be used after `o` is gone.
            lines.numbers = &o.would_mend;
            fields.push_back(lines);
        }
    }
    if (operation == Operation::overview) fields.push_back(text_field("overview", o.page));
    return fields;
}

std::string json_line(const Request& request, const Outcome& o) {
    std::string line = "{";
    for (const JsonField& field : outcome_fields(request, o)) {
        // The line holds just the opening brace before the first field, so a length above 1 means
        // that a separator is needed.
        if (line.size() > 1) line += ", ";
        append_json_string(line, field.key);
        line += ": ";
        append_json_value(line, field);
    }
    line += '}';
    return line;
}

// Returns a message about the first request whose outputs meet those of an earlier one, or an
// empty string when none do. Nothing is written or run. Names are compared in the file system's
// comparable form, so different spellings of one path can meet.
std::string output_clash(const std::vector<Request>& requests, const Context& context) {
    const FileSystem& fs = context.fs();
    // Each output by the request that writes it first.
    std::map<std::string, std::size_t> writer_of;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::vector<std::string> outputs = outputs_of(requests[i], context);
        // The request's own index stands for "no clash found yet", as a request cannot clash with
        // itself.
        std::size_t other = i;
        std::vector<std::string> shared;
        for (const std::string& output : outputs) {
            // emplace leaves an existing entry alone, so an output stays with the request that
            // claimed it first.
            const auto [it, added] = writer_of.emplace(fs.comparable_path(output.c_str()), i);
            if (added || it->second == i) continue;
            const Request& first = requests[it->second];
            // One file named twice writes the same outputs once more.
            if (fs.comparable_path(first.path.c_str()) == fs.comparable_path(requests[i].path.c_str()) ||
                fs.same_file(first.path.c_str(), requests[i].path.c_str())) {
                continue;
            }
            if (other == i) other = it->second;
            // Lists only outputs shared with the first request that clashed, since the message
            // names two files. If request 2 shares its report with request 0 and its table with
            // request 1, the message tells of 0 and the report.
            if (it->second == other) shared.push_back(output);
        }
        if (!shared.empty()) {
            return "'" + requests[other].path + "' and '" + requests[i].path + "' would both write " + listed(shared);
        }
    }
    return {};
}

// Gives requests that would touch the same place the same key. A mend with an extension uses the
// layout's old_path; the others use their first output, so an audit and a run of one file both get
// the report path. Requests with no outputs fall back to the input path, which keeps the key from
// being empty for a named file.
std::string output_group(const Request& request, const Context& context) {
    const FileSystem& fs = context.fs();
    const OutputLayout layout = layout_for(request, context);
    if (request.operation == Operation::mend && layout.has_extension) return fs.comparable_path(layout.old_path.c_str());
    const std::vector<std::string> outputs = outputs_of(request, context);
    return fs.comparable_path(outputs.empty() ? request.path.c_str() : outputs.front().c_str());
}

}  // namespace cellpost
