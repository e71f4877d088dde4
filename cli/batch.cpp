#include "batch.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check/check_file.hpp"
#include "driver/check_and_extract.hpp"
#include "export/extract_segments.hpp"
#include "overview/overview_file.hpp"
#include "json.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "repair/repair_file.hpp"
#include "support/file_system.hpp"
#include "support/output_layout.hpp"
#include "support/paths.hpp"
#include "support/string_file.hpp"
#include "support/text_writer.hpp"
#include "terminal.hpp"

namespace cellpost::cli {

const char* command_name(Command command) {
    switch (command) {
    case Command::audit: return "audit";
    case Command::split: return "split";
    case Command::mend: return "mend";
    case Command::run: return "run";
    case Command::overview: return "overview";
    }
    return "";
}

namespace {

enum class Status { ok, findings, failed };

const char* status_name(Status status) {
    switch (status) {
    case Status::ok: return "ok";
    case Status::findings: return "findings";
    case Status::failed: return "failed";
    }
    return "";
}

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
    bool has_report = false;
    bool split_ran = false;
    int segment_files = 0;
    std::int64_t mended_lines = 0;
    std::string would_mend;  // mend --dry-run, JSON: the line numbers
    OutputLayout layout;
    std::string page;  // overview only: the page written, empty when none
};

// Files whose outputs (report, export directory) would be the same: the
// same stem in the same output directory, however the directory is written.
std::string output_key(const std::string& file, const std::string& output_dir) {
    const std::string directory =
        output_dir.empty() ? canonical_directory(file) : canonical_directory((std::filesystem::path(output_dir) / "x").string());
    const OutputLayout layout = output_layout(file.c_str());
    const std::string stem = layout.has_stem ? layout.stem : std::filesystem::path(file).filename().string();
    return directory + '\n' + stem;
}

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

void fail(Outcome& o, std::string error) {
    o.status = Status::failed;
    o.error = std::move(error);
    o.text = o.error;
}

// The report part of a result line, when the check made one.
std::string report_part(const Outcome& o) { return o.has_report ? "; report " + o.layout.report_path : std::string(); }

std::string removed_part(const ExtractResult& extract) {
    if (extract.stale_files_removed == 0) return {};
    return "; removed " + count_of(extract.stale_files_removed, "segment file", "segment files") + " of an earlier run";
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
    o.text = (check.findings == 0 ? std::string("no findings") : count_of(check.findings, "finding", "findings")) +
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
        fail(o, failure("check", failure_description(run.cause.known() ? CheckFailure::cannot_open : CheckFailure::no_content),
                        run.cause));
        return;
    case RunStop::check_failed:
    case RunStop::findings:
        describe_audit(o, run.check);
        if (o.status == Status::findings) o.text = count_of(run.check.findings, "finding", "findings") + ", not split" + report_part(o);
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
        if (repair.failure == RepairFailure::line_too_long) what += " (line " + std::to_string(repair.failed_line) + ")";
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
        fail(o, overview.check.ok() ? std::string("overview failed: no page written") : check_failure(overview.check));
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

std::string describe(const std::string& file, const Outcome& o) { return file + ": " + o.text; }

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
    if (command == Command::audit || command == Command::run) json_path(line, "report", o.has_report, o.layout.report_path);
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

class Batch {
public:
    Batch(const Invocation& invocation, TextWriter* log)
        : invocation_(invocation), log_(log), outcomes_(invocation.files.size()),
          terminal_(!invocation.quiet && !invocation.json && is_terminal(stderr)) {
        // Log lines go to stderr, so that stdout carries the results alone.
        std::FILE* console = invocation.quiet ? nullptr : stderr;
        console_ = terminal_.console_for(console);
        // Waiting for a key makes sense only when someone can press one.
        keyboard_ = is_terminal(stdin) ? stdin : nullptr;
        if (terminal_.progress_line()) {
            std::vector<std::int64_t> budgets;
            Context context;
            context.console = nullptr;
            const bool twice =
                invocation.command == Command::run || (invocation.command == Command::split && invocation.auto_position);
            const std::int64_t passes = twice ? 2 : 1;
            for (const auto& file : invocation.files) budgets.push_back(file_size(file.c_str(), context) * passes);
            progress_ = std::make_unique<Progress>(terminal_, std::move(budgets));
            for (std::size_t i = 0; i < invocation.files.size(); ++i) slots_.push_back(progress_->slot(i));
        }
    }

    void run() {
        const std::size_t jobs = static_cast<std::size_t>(invocation_.jobs > 1 ? invocation_.jobs : 1);
        if (jobs == 1 || invocation_.files.size() < 2) {
            for (std::size_t i = 0; i < invocation_.files.size(); ++i) process(i, log_);
        } else {
            group_files();
            std::vector<std::thread> workers;
            const std::size_t count = jobs < groups_.size() ? jobs : groups_.size();
            try {
                for (std::size_t w = 0; w < count; ++w) workers.emplace_back([this] { work_guarded(); });
            } catch (const std::exception&) {
                // Fewer threads than asked for: the ones running take all
                // the work; with none, this thread does it.
                if (workers.empty()) work_guarded();
            }
            for (auto& worker : workers) worker.join();
        }
        terminal_.clear_progress();
        // A file that a failing worker left undone still gets its line.
        const std::lock_guard<std::mutex> lock(publish_mutex_);
        for (Outcome& o : outcomes_) {
            if (!o.done) fail(o, "not processed: out of memory");
            o.done = true;
        }
        print_ready();
    }

    int exit_status() const {
        int status = exit_clean;
        for (const Outcome& o : outcomes_) {
            if (o.status == Status::failed) return exit_failed;
            if (o.status == Status::findings) status = exit_findings;
        }
        return status;
    }

    bool log_failed() const { return log_failed_; }

private:
    // Files that share their outputs run one after another in one group, so
    // that no two workers write the same report or segment files.
    void group_files() {
        std::map<std::string, std::size_t> group_of;
        for (std::size_t i = 0; i < invocation_.files.size(); ++i) {
            const auto [it, added] =
                group_of.emplace(output_key(invocation_.files[i], invocation_.output_dir), groups_.size());
            if (added) groups_.emplace_back();
            groups_[it->second].push_back(i);
        }
    }

    void work_guarded() {
        try {
            work();
        } catch (const std::exception&) {
            // Out of memory outside an operation: the file in hand stays
            // undone and counts as failed.
        }
    }

    void work() {
        for (;;) {
            const std::size_t g = next_group_.fetch_add(1);
            if (g >= groups_.size()) return;
            for (const std::size_t i : groups_[g]) {
                if (log_ == nullptr) {
                    process(i, nullptr);
                    continue;
                }
                // The file's log lines are kept together and appended to
                // the shared log when it is done.
                std::string lines;
                {
                    TextWriter own(std::make_unique<StringFile>(lines), std::size_t{1} << 14);
                    process(i, &own);
                    own.close();
                }
                const std::lock_guard<std::mutex> lock(log_mutex_);
                if (!log_->write_raw(lines)) log_failed_ = true;
            }
        }
    }

    void process(std::size_t index, TextWriter* log) {
        Outcome outcome;
        try {
            outcome = perform(index, log);
        } catch (const std::exception&) {
            outcome = Outcome();
            fail(outcome, std::string(command_name(invocation_.command)) + " failed: out of memory");
        }
        outcome.done = true;
        if (progress_) progress_->finish(index);
        publish(index, outcome);
    }

    Outcome perform(std::size_t index, TextWriter* log) {
        Context context;
        context.console = console_;
        context.keyboard = keyboard_;
        context.pending = &pending_files();
        if (progress_) {
            context.progress = &Progress::on_read;
            context.progress_user = &slots_[index];
        }
        const std::string& file = invocation_.files[index];
        const char* path = file.c_str();
        const bool lite = invocation_.lite;
        Outcome o;
        o.layout = invocation_.output_dir.empty() ? output_layout(path, context)
                                                  : output_layout_in(path, invocation_.output_dir, context);
        switch (invocation_.command) {
        case Command::audit: describe_audit(o, run_check_file(log, path, o.layout, context)); break;
        case Command::split: {
            int position = invocation_.position;
            if (invocation_.auto_position) {
                const CheckResult check = run_check_without_report(path, context);
                if (!check.ok()) {
                    fail(o, check_failure(check));
                    break;
                }
                if (check.sequence_position == 0) {
                    fail(o, "split failed: the file has no standard segment sequence (audit lists why); give "
                            "--position N to split it anyway");
                    break;
                }
                position = check.sequence_position;
            }
            o.split_at = position;
            const ExtractResult extract = run_extract_segments(log, path, position, !lite, o.layout, context);
            o.result = extract.status();
            o.sequence_position = invocation_.auto_position ? position : static_cast<int>(extract.sequence_at);
            describe_split(o, extract, invocation_.auto_position ? 0 : position);
            break;
        }
        case Command::mend: {
            Listing listing{this, &file, &o};
            RepairOptions options;
            options.dry_run = invocation_.dry_run;
            if (options.dry_run) {
                options.on_mended = &Listing::add;
                options.user = &listing;
            }
            describe_mend(o, run_repair_file(log, path, o.layout, context, options), invocation_.dry_run);
            break;
        }
        case Command::run: describe_run(o, run_check_and_extract(log, path, lite, o.layout, context)); break;
        case Command::overview: {
            OverviewResult overview;
            const int written = overview_file(log, path, invocation_.overview_dir, overview, context);
            describe_overview(o, written, overview);
            break;
        }
        }
        return o;
    }

    // The lines a dry run would mend: each on its own line in text, as a
    // list of line numbers in JSON.
    struct Listing {
        Batch* batch;
        const std::string* file;
        Outcome* outcome;

        static void add(void* user, const MendedLine& line) {
            auto& self = *static_cast<Listing*>(user);
            if (self.batch->invocation_.json) {
                if (!self.outcome->would_mend.empty()) self.outcome->would_mend += ", ";
                self.outcome->would_mend += std::to_string(line.line);
                return;
            }
            std::string text = *self.file + ":" + std::to_string(line.line) + ": would be mended:";
            if (line.type_was != line.type_now) {
                text += " command type " + std::to_string(line.type_was) + " -> " + std::to_string(line.type_now);
                if (line.parameters_was != line.parameters_now) text += ",";
            }
            if (line.parameters_was != line.parameters_now) {
                text += " parameters " + std::string(line.parameters_was) + " -> " + std::string(line.parameters_now);
            }
            text += '\n';
            self.batch->terminal_.print(stdout, text);
        }
    };

    // Result lines go out in the order the files were given, each as soon
    // as it and all files before it are done.
    void publish(std::size_t index, const Outcome& outcome) {
        const std::lock_guard<std::mutex> lock(publish_mutex_);
        outcomes_[index] = outcome;
        print_ready();
    }

    void print_ready() {
        while (next_to_print_ < outcomes_.size() && outcomes_[next_to_print_].done) {
            const std::string& file = invocation_.files[next_to_print_];
            const Outcome& o = outcomes_[next_to_print_];
            std::string line = invocation_.json ? json_line(invocation_, file, o) : describe(file, o);
            line += '\n';
            terminal_.print(stdout, line);
            ++next_to_print_;
        }
    }

    const Invocation& invocation_;
    TextWriter* log_;
    std::vector<Outcome> outcomes_;
    Terminal terminal_;
    std::FILE* console_ = nullptr;
    std::FILE* keyboard_ = nullptr;
    std::unique_ptr<Progress> progress_;
    std::vector<Progress::Slot> slots_;
    std::vector<std::vector<std::size_t>> groups_;
    std::atomic<std::size_t> next_group_{0};
    std::mutex log_mutex_;
    std::mutex publish_mutex_;
    std::size_t next_to_print_ = 0;
    bool log_failed_ = false;
};

}  // namespace

namespace {

// With one output directory for all files, two files of the same stem from
// different directories would write the same report and segment files:
// refused before any work, naming both.
bool outputs_collide(const Invocation& invocation) {
    if (invocation.output_dir.empty()) return false;
    std::map<std::string, const std::string*> first_of_stem;
    std::map<std::string, std::string> directory_of_stem;
    for (const auto& file : invocation.files) {
        const OutputLayout layout = output_layout(file.c_str());
        if (!layout.has_stem) continue;
        const std::string directory = canonical_directory(file);
        const auto [it, added] = directory_of_stem.emplace(layout.stem, directory);
        if (added) {
            first_of_stem[layout.stem] = &file;
        } else if (it->second != directory) {
            const OutputLayout shared = output_layout_in(file.c_str(), invocation.output_dir);
            std::fprintf(stderr,
                         "cellpost: '%s' and '%s' would both write %s and %s; give them different --output-dir "
                         "values\n",
                         first_of_stem[layout.stem]->c_str(), file.c_str(), shared.report_path.c_str(),
                         shared.export_directory.c_str());
            return true;
        }
    }
    return false;
}

}  // namespace

int run_batch(const Invocation& invocation) {
    if (outputs_collide(invocation)) return exit_usage;
    if (!invocation.output_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(invocation.output_dir, error);
        if (error || !std::filesystem::is_directory(invocation.output_dir)) {
            std::fprintf(stderr, "cellpost: cannot make the output directory '%s': %s\n",
                         invocation.output_dir.c_str(),
                         error ? error.message().c_str() : "a file of that name is in the way");
            return exit_failed;
        }
    }
    std::unique_ptr<TextWriter> log;
    if (!invocation.log_path.empty()) {
        // Opening the log empties it: never let that hit a measurement file.
        for (const auto& file : invocation.files) {
            if (native_file_system().same_file(invocation.log_path.c_str(), file.c_str())) {
                std::fprintf(stderr, "cellpost: the log file '%s' is one of the measurement files\n",
                             invocation.log_path.c_str());
                return exit_usage;
            }
        }
        log = TextWriter::create(native_file_system(), invocation.log_path.c_str());
        if (log == nullptr) {
            std::fprintf(stderr, "cellpost: cannot open the log file '%s' for writing\n", invocation.log_path.c_str());
            return exit_failed;
        }
    }
    int status = exit_failed;
    bool log_failed = false;
    {
        Batch batch(invocation, log.get());
        batch.run();
        status = batch.exit_status();
        log_failed = batch.log_failed();
    }
    if (log != nullptr && (!log->close() || log_failed)) {
        std::fprintf(stderr, "cellpost: could not write the log file '%s'\n", invocation.log_path.c_str());
        return exit_failed;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace cellpost::cli
