#include "platform.hpp"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace cellpost::cli {

bool is_terminal(std::FILE* stream) {
#if defined(_WIN32)
    const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
    if (handle == -1 || handle == -2) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
#else
    return ::isatty(::fileno(stream)) == 1;
#endif
}

}  // namespace cellpost::cli
