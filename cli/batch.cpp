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

// What one file's operation gave: the operation's own result (the int that
// its library function returns, kept for the result lines and JSON), what
// ended it, and where its outputs went.
struct Outcome {
    int result = -1;
    int position = 0;
    bool done = false;
    // The operation failed (a run also when its extraction failed).
    bool failed = true;
    // A run whose check found nothing but whose extraction failed.
    bool split_failed = false;
    OutputLayout layout;
    std::string page;  // overview only: the page written, empty when none
};

// Files whose outputs (report, export directory) would be the same: the
// same stem in the same directory, however the directory is written.
std::string output_key(const std::string& file) {
    const OutputLayout layout = output_layout(file.c_str());
    const std::string stem = layout.has_stem ? layout.stem : std::filesystem::path(file).filename().string();
    return canonical_directory(file) + '\n' + stem;
}

std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// The human-readable result line of one file.
std::string describe(Command command, const std::string& file, const Outcome& o) {
    std::string line = file + ": ";
    const std::string& report = o.layout.report_path;
    const std::string report_part = report.empty() ? std::string() : "; report " + report;
    const std::string sequence = o.position > 0 ? "standard sequence at segment " + std::to_string(o.position)
                                                : std::string("no standard sequence");
    switch (command) {
    case Command::audit:
        if (o.result < 0) return line + "check failed";
        return line + (o.result == 0 ? std::string("no findings") : plural(o.result, "finding", "findings")) +
               ", " + sequence + report_part;
    case Command::split:
        if (o.result != 0) return line + "split failed";
        return line + "segment files in " + o.layout.export_directory;
    case Command::mend:
        return line + (o.result == 0 ? "repaired in place" : "repair failed");
    case Command::run:
        if (o.result == 0) {
            return line + "no findings, " + sequence + "; segment files in " + o.layout.export_directory +
                   report_part;
        }
        if (o.result > 0) return line + plural(o.result, "finding", "findings") + ", not split" + report_part;
        if (o.split_failed) return line + "no findings, but the split failed" + report_part;
        return line + "failed";
    case Command::overview:
        if (o.page.empty()) return line + "no overview";
        if (o.result < 0) return line + "check failed; overview " + o.page;
        return line + (o.result == 0 ? std::string("no findings") : plural(o.result, "finding", "findings")) +
               ", " + sequence + "; overview " + o.page;
    }
    return line;
}

std::string json_line(Command command, const std::string& file, const Outcome& o) {
    std::string line = "{\"file\": ";
    append_json_string(line, file);
    line += ", \"command\": \"";
    line += command_name(command);
    line += "\", \"result\": " + std::to_string(o.result);
    if (command == Command::audit || command == Command::run || command == Command::overview) {
        line += ", \"sequence_position\": " + std::to_string(o.position);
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
        std::FILE* console = invocation.quiet ? nullptr : invocation.json ? stderr : stdout;
        console_ = terminal_.console_for(console);
        // Waiting for a key makes sense only when someone can press one.
        keyboard_ = is_terminal(stdin) ? stdin : nullptr;
        if (terminal_.progress_line()) {
            std::vector<std::int64_t> budgets;
            Context context;
            context.console = nullptr;
            const std::int64_t passes = invocation.command == Command::run ? 2 : 1;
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
        for (Outcome& o : outcomes_) o.done = true;
        print_ready();
    }

    int exit_status() const {
        int status = exit_clean;
        for (const Outcome& o : outcomes_) {
            if (o.result < 0) return exit_failed;
            if (o.result > 0) status = exit_findings;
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
            const auto [it, added] = group_of.emplace(output_key(invocation_.files[i]), groups_.size());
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
            outcome.result = -1;
        }
        outcome.done = true;
        if (progress_) progress_->finish(index);
        publish(index, outcome);
    }

    Outcome perform(std::size_t index, TextWriter* log) {
        Context context;
        context.console = console_;
        context.keyboard = keyboard_;
        if (progress_) {
            context.progress = &Progress::on_read;
            context.progress_user = &slots_[index];
        }
        const char* path = invocation_.files[index].c_str();
        const bool lite = invocation_.lite;
        Outcome o;
        o.layout = output_layout(path, context);
        switch (invocation_.command) {
        case Command::audit: {
            const CheckResult check = run_check_file(log, path, o.layout, context);
            o.result = check.status();
            o.position = check.sequence_position;
            o.failed = !check.ok();
            break;
        }
        case Command::split: {
            const ExtractResult extract =
                run_extract_segments(log, path, invocation_.position, !lite, o.layout, context);
            o.result = extract.status();
            o.position = invocation_.position;
            o.failed = !extract.ok();
            break;
        }
        case Command::mend: {
            const RepairResult repair = run_repair_file(log, path, o.layout, context);
            o.result = repair.status();
            o.failed = !repair.ok();
            break;
        }
        case Command::run: {
            const RunResult run = run_check_and_extract(log, path, lite, o.layout, context);
            o.result = run.status();
            o.position = run.check.sequence_position;
            o.failed = run.stop != RunStop::extracted && run.stop != RunStop::findings;
            o.split_failed = run.stop == RunStop::extract_failed;
            break;
        }
        case Command::overview: {
            OverviewResult overview;
            const int written = overview_file(log, path, invocation_.overview_dir, overview, context);
            o.result = written != 0 ? -1 : overview.check_result;
            o.position = overview.sequence_position;
            o.failed = written != 0 || overview.check_result < 0;
            o.page = overview.page;
            break;
        }
        }
        return o;
    }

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
            std::string line = invocation_.json ? json_line(invocation_.command, file, o)
                                                : describe(invocation_.command, file, o);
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

int run_batch(const Invocation& invocation) {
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
