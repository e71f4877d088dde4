// The parts of the native file system that read the same on every platform.
// The platform calls live in file_system_posix.cpp and file_system_windows.cpp;
// the build compiles exactly one of them.
#include "support/file_system.hpp"

namespace cellpost {

const FileSystem& native_file_system() {
    static const FileSystem files;
    return files;
}

}  // namespace cellpost
