// How the Windows file system hands a UTF-8 path to Windows.
#pragma once

#if defined(_WIN32)
#include <string>

namespace cellpost {

// `path` in UTF-16 (read in the ANSI code page when it is not valid UTF-8).
// A path whose full form reaches the length limits of the classic calls
// (MAX_PATH, less 12 for a directory) is given the "\\?\" form of its full
// path ("\\?\UNC\" for a network path), a relative one resolved against
// the current directory first, so that it opens on every Windows whether
// or not long paths are enabled there. Any other path is returned as given.
std::wstring windows_path(const char* path);

}  // namespace cellpost
#endif
