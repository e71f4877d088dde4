#include "driver/check_and_extract.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "measurement/ranged_pass.hpp"
#include "support/logging.hpp"
#include "support/opened_file.hpp"
#include "support/paths.hpp"

namespace cellpost {

namespace {

// Blocks until one character arrives or the stream ends.
void wait_for_key(const Context& context) {
    if (context.keyboard == nullptr) return;
    (void)std::fgetc(context.keyboard);
}

// The check's listener that hands every line to the extraction ahead.
class AheadLines final : public CheckObserver {
public:
    explicit AheadLines(ExtractionAhead* ahead) : ahead_(ahead) {}
    Lines hears() const override { return Lines::read; }
    void line(std::string_view text, const DataLine* data, std::int64_t number) override {
        ahead_->line(text, data, number);
    }

private:
    ExtractionAhead* const ahead_;
};

RunResult stopped(RunStop stop, const CheckResult& check = {}) {
    RunResult result;
    result.stop = stop;
    result.check = check;
    return result;
}

}  // namespace

int RunResult::status() const {
    switch (stop) {
        case RunStop::extracted:
            return 0;
        case RunStop::no_path:
            return 1;
        case RunStop::findings:
            return check.status();
        case RunStop::not_opened:
        case RunStop::check_failed:
        case RunStop::extract_failed:
            break;
    }
    return -1;
}

RunResult run_check_and_extract(TextWriter* log, const char* path, bool lite, const OutputLayout& layout,
                                const Context& context, ExtractionTap* tap) {
    if (path == nullptr) {
        log_line(context, log, "Error: No file name was entered.\n");
        return stopped(RunStop::no_path);
    }
    log_line(context, log, "FILE: %s\n", path);

    errno = 0;
    const std::int64_t size = file_size(path, context);
    if (size <= 0) {
        const int error = size < 0 ? errno : 0;
        // Only a caller that waits for a key asks for one.
        if (context.keyboard != nullptr) {
            log_line(context, log, "Error: File '%s' was not succesfully opened. Press any key to continue.\n",
                     path);
            wait_for_key(context);
        } else {
            log_line(context, log, "Error: File '%s' was not succesfully opened.\n", path);
        }
        RunResult result = stopped(RunStop::not_opened);
        result.cause.system_error = error;
        return result;
    }
    log_line(context, log, "Processing file '%s'.\n", path);
    if (!lite) {
        log_line(context, log, "Opening file '%s'.\n", path);
        log_line(context, log, "File '%s' has size: %llu B \n", path, static_cast<unsigned long long>(size));
    }
    log_line(context, log, "Controlling file '%s'.\n", path);

    // The check and the extraction read the one file opened here, of the
    // size measured above. The extraction reads every line the check reads,
    // so a caller that taps the lines gets them from the extraction's pass;
    // the check runs without the tap.
    OpenedFile opened = open_measured(path, size, context);
    // A check on one thread takes the extraction into its pass, ahead of
    // its outcome: the file is read once.
    std::unique_ptr<ExtractionAhead> ahead;
    if (pass_ranges(size, context) == 1) {
        ahead = ExtractionAhead::start(log, path, !lite, opened, layout, context, tap);
    }
    AheadLines lines(ahead.get());
    const CheckResult check =
        run_check_file(log, path, opened, layout, context, ahead != nullptr ? &lines : nullptr);
    if (ahead != nullptr && (!check.ok() || check.findings > 0)) ahead->abandon();
    if (!check.ok()) {
        log_line(context, log, "File '%s' has %lld error(s).\n", path,
                 static_cast<long long>(check.status()));
        return stopped(RunStop::check_failed, check);
    }
    if (check.findings > 0) {
        log_line(context, log, "File '%s' has %lld error(s).\n", path,
                 static_cast<long long>(check.status()));
        return stopped(RunStop::findings, check);
    }
    log_line(context, log, "File '%s' is without errors.\n", path);
    RunResult result = stopped(RunStop::extracted, check);
    if (ahead == nullptr || !ahead->finish(check.sequence_position, result.extract)) {
        ahead.reset();
        result.extract =
            run_extract_segments(log, path, check.sequence_position, !lite, opened, layout, context, tap);
    }
    // A failed extraction is a failed run: the caller must not take the file
    // as split.
    if (!result.extract.ok()) result.stop = RunStop::extract_failed;
    return result;
}

int check_and_extract(TextWriter* log, const char* path, char diagnostics_type, const Context& context) {
    return check_and_extract(log, path, diagnostics_type, nullptr, context);
}

int check_and_extract(TextWriter* log, const char* path, char diagnostics_type, int* sequence_position,
                      const Context& context) {
    if (sequence_position != nullptr) *sequence_position = 0;
    RunResult result;
    try {
        result =
            run_check_and_extract(log, path, diagnostics_type == 'l', output_layout(path, context), context);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (sequence_position != nullptr) *sequence_position = result.check.sequence_position;
    return result.status();
}

}  // namespace cellpost
