/*
 * Fills in what a context leaves null, at each call: the native file system and the system clock.
 */
#include "support/context.hpp"

#include "support/file_system.hpp"

namespace cellpost {

const FileSystem& FileAccess::fs() const { return files != nullptr ? *files : native_file_system(); }

bool ConsoleAndClock::local_time(std::tm& out) const {
    if (clock != nullptr) return clock(out);
    const std::time_t now = std::time(nullptr);
#if defined(_WIN32)
    // The Windows call takes the output first and returns 0 on success.
    return localtime_s(&out, &now) == 0;
#else
    return localtime_r(&now, &out) != nullptr;
#endif
}

const Context& default_context() {
    static const Context context{};
    return context;
}

}  // namespace cellpost
