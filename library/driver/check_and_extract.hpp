// Check-and-extract driver: checks a file and, when the check finds nothing,
// extracts its segments.
#pragma once

#include "check/check_file.hpp"
#include "export/extract_segments.hpp"
#include "support/context.hpp"
#include "support/output_layout.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// How far a check-and-extract went.
enum class RunStop {
    extracted,       // checked without findings and split
    no_path,         // a null path: nothing done
    not_opened,      // the file is empty or cannot be measured
    check_failed,    // see `check.failure`
    findings,        // the check found something: not split
    extract_failed,  // checked without findings, but see `extract.failure`
};

struct RunResult {
    RunStop stop = RunStop::no_path;
    CheckResult check;
    ExtractResult extract;
    // Why the file could not be opened (not_opened): the system's reason,
    // none for an empty file.
    FailureCause cause;

    bool ok() const { return stop == RunStop::extracted; }
    // check_and_extract's result: 1 for no path, the findings, 0, or -1.
    int status() const;
};

// The check and extraction of `path` with the outputs of `layout`; `lite`
// selects lite diagnostics for both. `tap`, when given, gets the lines of
// the extraction's reading of the file (see ExtractionTap).
RunResult run_check_and_extract(TextWriter* log, const char* path, bool lite, const OutputLayout& layout,
                                const Context& context = default_context(), ExtractionTap* tap = nullptr);

// 1 when `path` is null; -1 when the file is empty or unmeasurable, the
// check fails, or the extraction fails; n > 0 when the check found n errors
// (nothing extracted); 0 when the check found nothing and the extraction
// succeeded. Only 'l' selects lite diagnostics. For an empty or unmeasurable
// file the driver waits for one character from `context.keyboard` (no wait
// when it is null; an ended stream ends the wait).
int check_and_extract(TextWriter* log, const char* path, char diagnostics_type,
                      const Context& context = default_context());

// As above; `sequence_position` (when not null) is set to 0 first and then
// receives the position that the check found.
int check_and_extract(TextWriter* log, const char* path, char diagnostics_type, int* sequence_position,
                      const Context& context = default_context());

}  // namespace cellpost
