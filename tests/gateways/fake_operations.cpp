/*
 * Defines the three library operations so that each stores its arguments in the shared `fake` and
 * returns the result chosen there, with `record` doing the part common to all three.
 */
#include "fake_operations.hpp"

#include "check/check_file.hpp"
#include "export/extract_segments.hpp"
#include "repair/repair_file.hpp"
#include "support/logging.hpp"

namespace cellpost {

namespace {

int record(TextWriter* log, const char* path, const Context& context) {
    // The null stream keeps these lines out of the log file, and "%s" keeps a percent sign in a
    // line from being read as a format.
    for (const std::string& line : testing::fake.console_lines) log_line(context, nullptr, "%s", line.c_str());
    testing::fake.calls += 1;
    testing::fake.threads = context.threads;
    testing::fake.log_given = log != nullptr;
    testing::fake.path = path != nullptr ? path : "";
    if (log != nullptr) log->write(testing::fake_log_line);
    return testing::fake.result;
}

}  // namespace

int check_file(TextWriter* log, const char* path, char diagnostics_type, int* sequence_position,
               const Context& context) {
    // Only the arguments particular to an operation are stored here; `record` handles the rest.
    testing::fake.diagnostics_type = diagnostics_type;
    *sequence_position = testing::fake.position_found;
    return record(log, path, context);
}

int extract_segments(TextWriter* log, const char* path, int sequence_position, char diagnostics_type,
                     const Context& context) {
    testing::fake.diagnostics_type = diagnostics_type;
    testing::fake.sequence_position = sequence_position;
    return record(log, path, context);
}

int repair_file(TextWriter* log, const char* path, const Context& context) { return record(log, path, context); }

}  // namespace cellpost
