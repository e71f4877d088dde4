#include "fake_operations.hpp"

#include "check/check_file.hpp"
#include "export/extract_segments.hpp"
#include "repair/repair_file.hpp"

namespace cellpost {

namespace {

int record(TextWriter* log, const char* path) {
    testing::fake.calls += 1;
    testing::fake.log_given = log != nullptr;
    testing::fake.path = path != nullptr ? path : "";
    if (log != nullptr) log->write(testing::fake_log_line);
    return testing::fake.result;
}

}  // namespace

int check_file(TextWriter* log, const char* path, char diagnostics_type, int* sequence_position,
               const Context&) {
    testing::fake.diagnostics_type = diagnostics_type;
    *sequence_position = testing::fake.position_found;
    return record(log, path);
}

int extract_segments(TextWriter* log, const char* path, int sequence_position, char diagnostics_type,
                     const Context&) {
    testing::fake.diagnostics_type = diagnostics_type;
    testing::fake.sequence_position = sequence_position;
    return record(log, path);
}

int repair_file(TextWriter* log, const char* path, const Context&) { return record(log, path); }

}  // namespace cellpost
