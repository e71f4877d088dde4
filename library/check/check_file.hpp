// File check: applies the line rules to a measurement file, writes the check
// report "Log_files/<stem>_errors.log" beside it and finds where the
// standard segment sequence begins.
#pragma once

#include <cstdint>
#include <string_view>

#include "check/findings.hpp"
#include "support/context.hpp"
#include "support/failure_cause.hpp"
#include "support/opened_file.hpp"
#include "support/output_layout.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// Ranges a thread of a check on threads (see Context::threads): a thread
// that is done early, on a core less loaded than the others, takes up the
// ranges left, so that one slow core does not hold up the check.
inline constexpr int check_ranges_per_thread = 8;

// What ended a check that could not be completed.
enum class CheckFailure {
    none,
    report_not_created,  // no stem, or the report could not be created
    cannot_open,
    no_content,
    no_memory,            // the file could not be read through, or no room to start
    parameters_not_kept,  // no room for a line's parameter text
    error_counter,        // a data line's error counter reads as -1
};

struct CheckResult {
    CheckFailure failure = CheckFailure::none;
    // The system's reason or the data limit behind the failure.
    FailureCause cause;
    // A completed check whose report could not be written in full (a full
    // disk, say): the findings stand, the report does not. The system's
    // reason is in `cause`.
    bool report_incomplete = false;
    // Findings written to the report (those before the failure, if any).
    std::int64_t findings = 0;
    // 1-based position of the standard segment sequence in the segment-type
    // string; 0 when absent or when the check failed.
    int sequence_position = 0;

    bool ok() const { return failure == CheckFailure::none; }
    // check_file's result: the findings (at most INT_MAX), or -1.
    int status() const;
};

// The check of `path` with its report at `layout.report_path`. `log` may be
// null (console only). `observer`, when given, hears of the check's lines
// and findings (see CheckObserver) as from one pass on one thread, at every
// thread count.
CheckResult run_check_file(TextWriter* log, const char* path, const OutputLayout& layout,
                           const Context& context = default_context(), CheckObserver* observer = nullptr);

// The same check of a file already measured and opened (see OpenedFile),
// read from its start. The file is left open when the check completes, and
// closed when it fails.
CheckResult run_check_file(TextWriter* log, const char* path, OpenedFile& opened, const OutputLayout& layout,
                           const Context& context = default_context(), CheckObserver* observer = nullptr);

// The same check without a report, nor log lines: the findings and where
// the standard segment sequence starts, as run_check_file finds them.
CheckResult run_check_without_report(const char* path, const Context& context = default_context());

// The same of a file already measured and opened, left open for the next
// reader unless the check fails (see run_check_file).
CheckResult run_check_without_report(const char* path, OpenedFile& opened, const Context& context = default_context());

// What the failure means, in a few words ("cannot open", "cannot create the
// report"); "" for none.
std::string_view failure_description(CheckFailure failure);

// The error count of a completed check (0 when nothing was found), or -1
// when the check could not be done. `sequence_position` is set to 0 first
// and receives the 1-based position of the standard segment sequence in the
// segment-type string (0 when absent). `diagnostics_type` is accepted and
// ignored. `log` may be null (console only).
int check_file(TextWriter* log, const char* path, char diagnostics_type, int* sequence_position,
               const Context& context = default_context());

}  // namespace cellpost
