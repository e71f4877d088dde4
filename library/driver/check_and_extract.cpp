#include "driver/check_and_extract.hpp"

#include <cstdint>
#include <cstdio>

#include "check/check_file.hpp"
#include "export/extract_segments.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace cellpost {

namespace {

// Blocks until one character arrives or the stream ends.
void wait_for_key(const Context& context) {
    if (context.keyboard == nullptr) return;
    (void)std::fgetc(context.keyboard);
}

}  // namespace

int check_and_extract(TextWriter* log, const char* path, char diagnostics_type, const Context& context) {
    return check_and_extract(log, path, diagnostics_type, nullptr, context);
}

int check_and_extract(TextWriter* log, const char* path, char diagnostics_type, int* sequence_position,
                      const Context& context) {
    const char type = diagnostics_type == 'l' ? 'l' : 'f';
    int position = 0;
    if (sequence_position != nullptr) *sequence_position = 0;

    if (path == nullptr) {
        log_line(context, log, "Error: No file name was entered.\n");
        return 1;
    }
    log_line(context, log, "FILE: %s\n", path);

    const std::int64_t size = file_size(path, context);
    if (size <= 0) {
        log_line(context, log, "Error: File '%s' was not succesfully opened. Press any key to continue.\n", path);
        wait_for_key(context);
        return -1;
    }
    log_line(context, log, "Processing file '%s'.\n", path);
    if (type == 'f') {
        log_line(context, log, "Opening file '%s'.\n", path);
        log_line(context, log, "File '%s' has size: %llu B \n", path, static_cast<unsigned long long>(size));
    }
    log_line(context, log, "Controlling file '%s'.\n", path);

    const int errors = check_file(log, path, type, &position, context);
    if (sequence_position != nullptr) *sequence_position = position;
    if (errors != 0) {
        log_line(context, log, "File '%s' has %lld error(s).\n", path, static_cast<long long>(errors));
        return errors;
    }
    log_line(context, log, "File '%s' is without errors.\n", path);
    // A failed extraction is a failed run: the caller must not take the file
    // as split.
    return extract_segments(log, path, position, type, context) == 0 ? 0 : -1;
}

}  // namespace cellpost
