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

#include "core_budget.hpp"
#include "driver/driver.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "repair/repair_file.hpp"
#include "support/file_system.hpp"
#include "support/json_text.hpp"
#include "support/output_file.hpp"
#include "support/paths.hpp"
#include "support/string_file.hpp"
#include "support/text_writer.hpp"
#include "terminal.hpp"

namespace cellpost::cli {

namespace {

// What the driver is asked to do with one file of the invocation, with
// `threads` for it.
Request request_for(const Invocation& invocation, const std::string& file, int threads) {
    Request request;
    request.operation = invocation.command;
    request.path = file;
    request.lite = invocation.lite;
    request.position = invocation.position;
    request.auto_position = invocation.auto_position;
    request.dry_run = invocation.dry_run;
    request.output_dir = invocation.output_dir;
    request.detail = invocation.detail;
    request.parameters = invocation.parameters;
    request.keep_findings = !invocation.findings_path.empty();
    request.table_format = invocation.table_format;
    request.parameter_table = invocation.parameter_table;
    request.threads = threads;
    // The table is printed as it is read back, never held whole.
    request.stream_table = true;
    return request;
}

// Threads for one file: as asked, or the driver's default.
int threads_for(int asked) { return asked > 0 ? asked : default_threads(); }

class Batch {
public:
    Batch(const Invocation& invocation, TextWriter* log, TextWriter* findings)
        : invocation_(invocation), log_(log), findings_(findings), outcomes_(invocation.files.size()),
          terminal_(!invocation.quiet && !invocation.json && is_terminal(stderr)) {
        // Log lines go to stderr, so that stdout carries the results alone.
        std::FILE* console = invocation.quiet ? nullptr : stderr;
        console_ = terminal_.console_for(console);
        // Waiting for a key makes sense only when someone can press one and
        // sees why: never under --quiet or --json, nor when the console
        // lines go anywhere but to a terminal.
        keyboard_ = !invocation.quiet && !invocation.json && is_terminal(stderr) && is_terminal(stdin) ? stdin : nullptr;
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
        // The cores of the invocation: each worker holds one, and a check
        // borrows the idle ones for the ranges of its file.
        const int cores = static_cast<int>(jobs) > threads_ ? static_cast<int>(jobs) : threads_;
        if (jobs == 1 || invocation_.files.size() < 2) {
            budget_.add(cores - 1);
            for (std::size_t i = 0; i < invocation_.files.size(); ++i) process(i, log_);
        } else {
            group_files();
            std::vector<std::thread> workers;
            const std::size_t count = jobs < groups_.size() ? jobs : groups_.size();
            budget_.add(cores - static_cast<int>(count));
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

    // A dry run that finds lines to mend exits as a check with findings
    // does, so that a pipeline can gate on it.
    int exit_status() const {
        int status = exit_clean;
        for (const Outcome& o : outcomes_) {
            if (o.status == Status::failed) return exit_failed;
            if (o.status == Status::findings) status = exit_findings;
            if (invocation_.dry_run && o.mended_lines > 0) status = exit_findings;
        }
        return status;
    }

    bool log_failed() const { return log_failed_; }
    bool findings_failed() const { return findings_failed_; }

private:
    // Files that share their outputs run one after another in one group, so
    // that no two workers write the same report or segment files.
    void group_files() {
        std::map<std::string, std::size_t> group_of;
        for (std::size_t i = 0; i < invocation_.files.size(); ++i) {
            const auto [it, added] = group_of.emplace(output_group(request(i)), groups_.size());
            if (added) groups_.emplace_back();
            groups_[it->second].push_back(i);
        }
    }

    // A worker's core goes back to the budget when it finds no file left,
    // for the checks of the files still running.
    void work_guarded() {
        try {
            work();
        } catch (const std::exception&) {
            // Out of memory outside an operation: the file in hand stays
            // undone and counts as failed.
        }
        budget_.add(1);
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
            fail(outcome, std::string(operation_name(invocation_.command)) + " failed: out of memory");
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
        context.threads = threads_;
        context.tasks = &CoreBudget::run;
        context.tasks_user = &budget_;
        context.tasks_capacity = &CoreBudget::capacity;
        if (progress_) {
            context.progress = &Progress::on_read;
            context.progress_user = &slots_[index];
        }
        const std::string& file = invocation_.files[index];
        Listing listing{this, &file};
        MendListener listener;
        if (invocation_.command == Command::mend && invocation_.dry_run && !invocation_.json) {
            listener.on_mended = &Listing::add;
            listener.user = &listing;
        }
        return perform_file(request(index), log, context, listener);
    }

    Request request(std::size_t index) const { return request_for(invocation_, invocation_.files[index], threads_); }

    // The lines a dry run would mend, each on its own line of the text
    // output (the JSON line lists their numbers).
    struct Listing {
        Batch* batch;
        const std::string* file;

        static void add(void* user, const MendedLine& line) {
            auto& self = *static_cast<Listing*>(user);
            std::string text;
            append_controls_escaped(text, *self.file);
            text += ":" + std::to_string(line.line) + ": would be mended:";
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
            const Request request = this->request(next_to_print_);
            Outcome& o = outcomes_[next_to_print_];
            if (o.write_table) {
                print_table(request, o);
                ++next_to_print_;
                continue;
            }
            // A file's findings come before its result line.
            if (!o.findings.empty()) {
                if (findings_ != nullptr) {
                    if (!findings_->write_raw(o.findings)) findings_failed_ = true;
                } else {
                    terminal_.print(stdout, o.findings);
                }
            }
            std::string line = invocation_.json ? json_line(request, o) : describe(request, o);
            line += '\n';
            terminal_.print(result_stream(o), line);
            ++next_to_print_;
        }
    }

    // A table written out a few rows at a time; a table that cannot be read
    // back fails its file, on standard error after the rows printed.
    void print_table(const Request& request, Outcome& o) {
        const bool written = o.write_table([this](std::string_view text) {
            terminal_.print(stdout, text);
            return true;
        });
        // The scratch file goes now, not with the batch.
        o.write_table = nullptr;
        if (written) return;
        fail(o, "segments failed: cannot read the table back from its scratch file");
        o.bare = false;
        terminal_.print(stderr, describe(request, o) + '\n');
    }

    // Standard output holds the data alone where it is data: the segment
    // table (a failure goes to standard error) and the findings' JSON lines
    // of --findings - (the plain result lines go to standard error).
    std::FILE* result_stream(const Outcome& o) const {
        if ((invocation_.command == Command::segments || invocation_.command == Command::parameters) &&
            o.status == Status::failed) {
            return stderr;
        }
        if (invocation_.findings_path == "-" && !invocation_.json) return stderr;
        return stdout;
    }

    const Invocation& invocation_;
    TextWriter* log_;
    TextWriter* findings_;  // null: the findings, if asked for, go to stdout
    bool findings_failed_ = false;
    const int threads_ = threads_for(invocation_.threads);
    CoreBudget budget_{0};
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

// Two files whose outputs (reports, export folders, tables, pages) would
// coincide: refused before any work, naming both and what they share.
bool outputs_collide(const Invocation& invocation) {
    std::vector<Request> requests;
    requests.reserve(invocation.files.size());
    for (const auto& file : invocation.files) requests.push_back(request_for(invocation, file, 1));
    const std::string clash = output_clash(requests);
    if (clash.empty()) return false;
    std::string line = "cellpost: ";
    append_controls_escaped(line, clash);
    if (!invocation.output_dir.empty()) {
        line += "; give them different --output-dir values\n";
    } else {
        line += "; rename one of them\n";
    }
    std::fputs(line.c_str(), stderr);
    return true;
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
    // The log and the findings file are registered while they are written,
    // as the operations' outputs are.
    Context outputs;
    outputs.pending = &pending_files();
    NamedOutput log_output(outputs, invocation.log_path, true);
    TextWriter* log = nullptr;
    if (!invocation.log_path.empty()) {
        // Opening the log empties it: never let that hit a measurement file.
        for (const auto& file : invocation.files) {
            if (native_file_system().same_file(invocation.log_path.c_str(), file.c_str())) {
                std::fprintf(stderr, "cellpost: the log file '%s' is one of the measurement files\n",
                             invocation.log_path.c_str());
                return exit_usage;
            }
        }
        log = log_output.open();
        if (log == nullptr) {
            std::fprintf(stderr, "cellpost: cannot open the log file '%s' for writing\n", invocation.log_path.c_str());
            return exit_failed;
        }
    }
    const std::string& findings_path = invocation.findings_path;
    NamedOutput findings_output(outputs, findings_path, false);
    TextWriter* findings = nullptr;
    if (!findings_path.empty() && findings_path != "-") {
        for (const auto& file : invocation.files) {
            if (native_file_system().same_file(findings_path.c_str(), file.c_str())) {
                std::fprintf(stderr, "cellpost: the findings file '%s' is one of the measurement files\n",
                             findings_path.c_str());
                return exit_usage;
            }
        }
        findings = findings_output.open();
        if (findings == nullptr) {
            std::fprintf(stderr, "cellpost: cannot open the findings file '%s' for writing\n", findings_path.c_str());
            return exit_failed;
        }
    }
    int status = exit_failed;
    bool log_failed = false;
    bool findings_failed = false;
    {
        Batch batch(invocation, log, findings);
        batch.run();
        status = batch.exit_status();
        log_failed = batch.log_failed();
        findings_failed = batch.findings_failed();
    }
    if (findings != nullptr && (!findings_output.close() || findings_failed)) {
        std::fprintf(stderr, "cellpost: could not write the findings file '%s'\n", findings_path.c_str());
        status = exit_failed;
    }
    if (log != nullptr && (!log_output.close() || log_failed)) {
        std::fprintf(stderr, "cellpost: could not write the log file '%s'\n", invocation.log_path.c_str());
        return exit_failed;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace cellpost::cli
