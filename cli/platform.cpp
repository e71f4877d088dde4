/*
 * Asks the operating system whether a stdio stream is a terminal and how wide it is, through
 * console calls on Windows and descriptor calls elsewhere; the width query makes the terminal test
 * first.
 */
#include "platform.hpp"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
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

int terminal_columns(std::FILE* stream) {
    if (!is_terminal(stream)) return 0;
#if defined(_WIN32)
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (handle == INVALID_HANDLE_VALUE || ::GetConsoleScreenBufferInfo(handle, &info) == 0) return 0;
    // Both window edges are inclusive, hence the one added: columns 0 to 119 give 120.
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
#endif
}

}  // namespace cellpost::cli
