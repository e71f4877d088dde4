#include "outcome.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "check/check_file.hpp"
#include "core_budget.hpp"
#include "driver/check_and_extract.hpp"
#include "export/extract_segments.hpp"
#include "findings_json.hpp"
#include "json.hpp"
#include "overview/overview_file.hpp"
#include "overview/segment_table.hpp"
#include "support/failure_cause.hpp"

namespace cellpost::cli {

namespace {

std::string count_of(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// "<step> failed: <what>: <the system's reason>", each part when known.
std::string failure(std::string_view step, std::string_view what, const FailureCause& cause) {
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

std::string sequence_text(int position) {
    return position > 0 ? "standard sequence at segment " + std::to_string(position)
                        : std::string("no standard sequence");
}

// The report part of a result line, when the check made one.
std::string report_part(const Outcome& o) {
    return o.has_report ? "; report " + o.layout.report_path : std::string();
}

std::string removed_part(const ExtractResult& extract) {
    if (extract.stale_files_removed == 0) return {};
    return "; removed " + count_of(extract.stale_files_removed, "segment file", "segment files") +
           " of an earlier run";
}

// A split that ran: its files, and whether they are those of the standard
// sequence. `asked` is the position given; 0 when it was found by the check.
void describe_split(Outcome& o, const ExtractResult& extract, int asked) {
    o.split_ran = true;
    o.segment_files = extract.segment_files;
    if (!extract.ok()) {
        fail(o, split_failure(extract));
        return;
    }
    const std::string nothing = nothing_written_text(extract, o.split_at);
    if (!nothing.empty()) {
        fail(o, nothing);
        o.text += removed_part(extract);
        return;
    }
    o.status = Status::ok;
    o.text = "segment files in " + o.layout.export_directory;
    if (asked == 0) {
        o.text += "; split at segment " + std::to_string(o.split_at) + ", where the standard sequence starts";
    } else if (extract.sequence_at != asked) {
        o.text += "; split at segment " + std::to_string(asked) + " as asked, but " +
                  (extract.sequence_at > 0
                       ? "the standard sequence starts at segment " + std::to_string(extract.sequence_at)
                       : std::string("the file has no standard sequence"));
    }
    o.text += removed_part(extract);
}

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
            if (o.status == Status::findings)
                o.text = count_of(run.check.findings, "finding", "findings") + ", not split" + report_part(o);
            return;
        case RunStop::extract_failed:
        case RunStop::extracted:
            break;
    }
    o.has_report = true;
    o.split_at = run.check.sequence_position;
    Outcome split = o;
    describe_split(split, run.extract, run.check.sequence_position);
    o.split_ran = true;
    o.segment_files = split.segment_files;
    if (run.check.report_incomplete) {
        fail(o, failure("check", "cannot write the report " + o.layout.report_path, run.check.cause));
        return;
    }
    if (split.status == Status::failed) {
        fail(o, split.error);
        o.text = "no findings, but the " + split.text + report_part(o);
        return;
    }
    o.status = Status::ok;
    o.text = "no findings, " + sequence_text(run.check.sequence_position) + "; segment files in " +
             o.layout.export_directory + report_part(o);
    o.text += removed_part(run.extract);
}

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

void json_path(std::string& line, const char* key, bool known, const std::string& path) {
    line += ", \"";
    line += key;
    line += "\": ";
    if (known && !path.empty()) {
        append_json_string(line, path);
    } else {
        line += "null";
    }
}

// A split or run whose segment table beside the export directory could not
// be written has failed, though its segment files are complete.
void table_not_written(Outcome& o) {
    if (o.status != Status::ok) return;
    o.status = Status::failed;
    o.error = "cannot write the segment table " + segment_table_path(o.layout);
    o.text += "; " + o.error;
}

void describe_segments(Outcome& o, int read, const OverviewCollector& data, TableFormat format) {
    o.result = read;
    if (read != 0) {
        fail(o, "segments failed: the file cannot be read");
        return;
    }
    o.status = Status::ok;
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
    if (!o.text.empty()) o.text.pop_back();
}

// The segment table that a split or a run writes beside its segment files.
// With three threads or more the extraction may read the file in ranges on
// threads, and its first pass over them gathers the table too (see
// SegmentTableGather), so that the file is not read once more for it; with
// two, the table is gathered by a pass of its own on a helper thread,
// reading the same file while the extraction runs on one, which then
// carries no table work and may stop where its own work ends; on one
// thread, the extraction's pass feeds it through the line tap.
class SegmentTable {
public:
    // With two threads, takes a core from the tool's budget when there is
    // one, or starts a thread of its own; `context` gets the tap when
    // neither is possible.
    SegmentTable(const char* path, Context& context) : path_(path), context_(context) {
        if (context.threads >= gathered_threads) {
            gather_ = std::make_unique<SegmentTableGather>(context_);
            return;
        }
        if (context.threads > 1 && take_core(context)) {
            try {
                helper_ = std::thread([this] { gather(); });
                return;
            } catch (const std::system_error&) {
                give_core();
            }
        }
        tap_.attach(context);
    }
    // A table not asked for by now is not wanted (the check found
    // something, or the split failed): its pass stops at the next line.
    ~SegmentTable() {
        cancelled_.store(true, std::memory_order_relaxed);
        join();
    }
    SegmentTable(const SegmentTable&) = delete;
    SegmentTable& operator=(const SegmentTable&) = delete;

    // Whether the table is gathered by a pass of its own, on a core it took.
    bool on_own_thread() const { return helper_.joinable(); }
    // What the extraction hands the lines to, when it gathers the table.
    ExtractionTap* extraction_tap() const { return gather_.get(); }

    // Numbers the segments from `sequence_position` and writes the table;
    // false when the file could not be read through for it, or the table
    // cannot be written.
    bool write(const OutputLayout& layout, int sequence_position, const Context& context) {
        if (gather_ != nullptr) return gather_->write(layout, sequence_position, context);
        if (!helper_.joinable()) return tap_.write(layout, sequence_position, context);
        join();
        if (!read_) return false;
        data_->finish(sequence_position);
        return write_segment_table(*data_, layout, context);
    }

private:
    // The extraction reads the file in ranges from three threads on.
    static constexpr int gathered_threads = 3;

    bool take_core(const Context& context) {
        if (context.tasks == nullptr) return true;
        if (context.tasks != &CoreBudget::run) return false;
        budget_ = static_cast<CoreBudget*>(context.tasks_user);
        if (budget_->take(1) == 1) return true;
        budget_ = nullptr;
        return false;
    }
    void give_core() {
        if (budget_ != nullptr) budget_->give(1);
        budget_ = nullptr;
    }
    void join() {
        if (!helper_.joinable()) return;
        helper_.join();
        give_core();
    }

    // Every line of the file, with the view a line tap gets, on the helper
    // thread: no console, no progress, nothing else listening. The file is
    // read in ranges on as many threads as the operation's, with the cores
    // of the tool's budget that are idle when each range begins.
    void gather() {
        Context context = context_.without_console();
        context.progress = nullptr;
        context.on_read_line = nullptr;
        context.on_finding = nullptr;
        context.pending = nullptr;
        context.keyboard = nullptr;
        try {
            read_ = gather_segments(path_, *data_, context, &cancelled_);
        } catch (const std::exception&) {
            read_ = false;
        }
    }

    const char* const path_;
    const Context context_;
    SegmentTableTap tap_;
    std::unique_ptr<SegmentTableGather> gather_;
    std::unique_ptr<OverviewCollector> data_ = std::make_unique<OverviewCollector>(OverviewCollector::Gather::table);
    std::thread helper_;
    CoreBudget* budget_ = nullptr;
    bool read_ = false;
    std::atomic<bool> cancelled_{false};
};

// The findings of one file as JSON lines.
struct FindingsTap {
    const std::string* file;
    std::string text;

    static void on_finding(void* user, const Finding& finding) {
        auto* tap = static_cast<FindingsTap*>(user);
        append_finding_json(tap->text, *tap->file, finding);
    }
};

// A line a dry run would mend, kept by its number for the JSON line.
void keep_line_number(void* user, const MendedLine& line) {
    auto& o = *static_cast<Outcome*>(user);
    if (!o.would_mend.empty()) o.would_mend += ", ";
    o.would_mend += std::to_string(line.line);
}

}  // namespace

const char* status_name(Status status) {
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::findings:
            return "findings";
        case Status::failed:
            return "failed";
    }
    return "";
}

void fail(Outcome& o, std::string error) {
    o.status = Status::failed;
    o.error = std::move(error);
    o.text = o.error;
}

namespace {

Outcome perform_unguarded(const Invocation& invocation, const std::string& file, TextWriter* log,
                          const Context& given, const MendListener& listener) {
    Context context = given;
    const char* path = file.c_str();
    // The split and the run write the segment table; see SegmentTable.
    std::unique_ptr<SegmentTable> table;
    if (invocation.command == Command::split || invocation.command == Command::run) {
        table = std::make_unique<SegmentTable>(path, context);
        // The table's pass has one of the threads; the check and the
        // extraction, which reads the file twice when it has threads, get
        // the others.
        if (table->on_own_thread()) --context.threads;
    }
    FindingsTap findings{&file, {}};
    if (invocation.command == Command::audit && !invocation.findings_path.empty()) {
        context.on_finding = &FindingsTap::on_finding;
        context.finding_user = &findings;
    }
    const bool lite = invocation.lite;
    Outcome o;
    o.layout = invocation.output_dir.empty() ? output_layout(path, context)
                                             : output_layout_in(path, invocation.output_dir, context);
    switch (invocation.command) {
        case Command::audit:
            describe_audit(o, run_check_file(log, path, o.layout, context));
            o.findings = std::move(findings.text);
            break;
        case Command::split: {
            int position = invocation.position;
            if (invocation.auto_position) {
                // The check runs without the table's tap and may use threads.
                const CheckResult check = run_check_without_report(path, given);
                if (!check.ok()) {
                    fail(o, check_failure(check));
                    break;
                }
                if (check.sequence_position == 0) {
                    fail(o,
                         "split failed: the file has no standard segment sequence (audit lists why); give "
                         "--position N to split it anyway");
                    break;
                }
                position = check.sequence_position;
            }
            o.split_at = position;
            const ExtractResult extract =
                run_extract_segments(log, path, position, !lite, o.layout, context, table->extraction_tap());
            o.result = extract.status();
            o.sequence_position = invocation.auto_position ? position : static_cast<int>(extract.sequence_at);
            describe_split(o, extract, invocation.auto_position ? 0 : position);
            if (o.status == Status::ok && !table->write(o.layout, position, context)) table_not_written(o);
            break;
        }
        case Command::mend: {
            RepairOptions options;
            options.dry_run = invocation.dry_run;
            if (options.dry_run) {
                options.on_mended = listener.on_mended != nullptr ? listener.on_mended : &keep_line_number;
                options.user = listener.on_mended != nullptr ? listener.user : &o;
            }
            describe_mend(o, run_repair_file(log, path, o.layout, context, options), invocation.dry_run);
            break;
        }
        case Command::run: {
            const RunResult run = run_check_and_extract(log, path, lite, o.layout, context, table->extraction_tap());
            describe_run(o, run);
            if (o.status == Status::ok && !table->write(o.layout, run.check.sequence_position, context)) {
                table_not_written(o);
            }
            break;
        }
        case Command::overview: {
            OverviewResult overview;
            const int written = overview_file(log, path, invocation.overview_dir, overview, context);
            describe_overview(o, written, overview);
            break;
        }
        case Command::segments: {
            const auto data = std::make_unique<OverviewCollector>(OverviewCollector::Gather::table);
            int position = 0;
            const int read = collect_segments(path, *data, position, context);
            describe_segments(o, read, *data, invocation.table_format);
            break;
        }
    }
    return o;
}

}  // namespace

Outcome perform_file(const Invocation& invocation, const std::string& file, TextWriter* log,
                     const Context& context, const MendListener& listener) {
    try {
        return perform_unguarded(invocation, file, log, context, listener);
    } catch (const std::exception&) {
        // The library lets no exception out; what is left is the result's
        // own text running out of room.
        Outcome o;
        fail(o, std::string(command_name(invocation.command)) + " failed: out of memory");
        return o;
    }
}

std::string describe(const std::string& file, const Outcome& o) {
    return o.bare ? o.text : file + ": " + o.text;
}

std::string json_line(const Invocation& invocation, const std::string& file, const Outcome& o) {
    const Command command = invocation.command;
    std::string line = "{\"file\": ";
    append_json_string(line, file);
    line += ", \"command\": \"";
    line += command_name(command);
    line += "\", \"result\": " + std::to_string(o.result);
    if (command == Command::audit || command == Command::run || command == Command::overview) {
        line += ", \"sequence_position\": " + std::to_string(o.sequence_position);
    }
    line += ", \"status\": \"";
    line += status_name(o.status);
    line += "\", \"error\": ";
    if (o.status == Status::failed) {
        append_json_string(line, o.error);
    } else {
        line += "null";
    }
    if (command == Command::split) line += ", \"sequence_position\": " + std::to_string(o.split_at);
    if (command == Command::audit || command == Command::run)
        json_path(line, "report", o.has_report, o.layout.report_path);
    if (command == Command::split || command == Command::run) {
        json_path(line, "segments_dir", o.status == Status::ok && o.split_ran, o.layout.export_directory);
        line += ", \"segment_files\": ";
        line += o.split_ran ? std::to_string(o.segment_files) : std::string("null");
    }
    if (command == Command::mend) {
        line += ", \"mended_lines\": ";
        line += o.status == Status::ok ? std::to_string(o.mended_lines) : std::string("null");
        if (invocation.dry_run) line += ", \"dry_run\": true, \"would_mend\": [" + o.would_mend + "]";
    }
    if (command == Command::overview) {
        line += ", \"overview\": ";
        if (o.page.empty()) {
            line += "null";
        } else {
            append_json_string(line, o.page);
        }
    }
    line += '}';
    return line;
}

}  // namespace cellpost::cli
