// A measurement file measured once and opened once, for a run whose
// operations read it one after another: the check reads it from the start,
// the extraction seeks back to the start and reads the same bytes.
#pragma once

#include <cerrno>
#include <cstdint>
#include <new>

#include "support/context.hpp"
#include "support/file_system.hpp"

namespace cellpost {

struct OpenedFile {
    // Null when the file could not be opened.
    FilePtr file;
    // The size measured before the file was opened; the operations read
    // this many bytes, whatever the file holds by the time they read it.
    std::int64_t size = -1;
    // Why the file could not be opened: the system's reason, or no room.
    int open_error = 0;
    bool no_memory = false;
};

// Opens `path`, whose size the caller measured as `size`. Never throws: an
// open that runs out of memory leaves `no_memory` set.
inline OpenedFile open_measured(const char* path, std::int64_t size, const Context& context) {
    OpenedFile opened;
    opened.size = size;
    errno = 0;
    try {
        opened.file = context.fs().open_read(path);
    } catch (const std::bad_alloc&) {
        opened.no_memory = true;
    }
    if (opened.file == nullptr) opened.open_error = errno;
    return opened;
}

}  // namespace cellpost
