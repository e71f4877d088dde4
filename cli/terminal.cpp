#include "terminal.hpp"

#include <cerrno>

#include "process.hpp"

#if defined(__GLIBC__)
#include <sys/types.h>
#endif

namespace cellpost::cli {

Terminal::Terminal(bool progress_line) : progress_line_(progress_line) {
#if !defined(__GLIBC__)
    // Without a way to route console writes through the terminal, a
    // progress line could be torn by them: draw none.
    progress_line_ = false;
#endif
}

Terminal::~Terminal() {
    clear_progress();
    if (wrapped_ != nullptr) std::fclose(wrapped_);
}

void Terminal::erase_locked() {
    if (!visible_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    visible_ = false;
}

void Terminal::write_through(std::FILE* target, const char* data, std::size_t n) {
    const std::lock_guard<std::mutex> lock(mutex_);
    erase_locked();
    std::fwrite(data, 1, n, target);
    std::fflush(target);
    // A reader of the results that went away (`| head -1`): the tool ends
    // as it does on SIGPIPE, also where that signal is ignored.
    if (target == stdout && std::ferror(stdout) && errno == EPIPE) end_on_broken_pipe();
}

void Terminal::cookie_write(void* self, const char* data, std::size_t n) {
    auto* terminal = static_cast<Terminal*>(self);
    terminal->write_through(terminal->wrapped_target_, data, n);
}

std::FILE* Terminal::console_for(std::FILE* target) {
    if (target == nullptr || !progress_line_) return target;
#if defined(__GLIBC__)
    if (wrapped_ == nullptr) {
        cookie_io_functions_t functions{};
        functions.write = [](void* self, const char* data, std::size_t n) -> ssize_t {
            cookie_write(self, data, n);
            return static_cast<ssize_t>(n);
        };
        wrapped_ = fopencookie(this, "w", functions);
        if (wrapped_ == nullptr) {
            progress_line_ = false;
            return target;
        }
        // Unbuffered: every write of the library reaches the target at once
        // and in one piece.
        std::setvbuf(wrapped_, nullptr, _IONBF, 0);
        wrapped_target_ = target;
    }
    return wrapped_target_ == target ? wrapped_ : target;
#else
    return target;
#endif
}

void Terminal::print(std::FILE* to, std::string_view text) { write_through(to, text.data(), text.size()); }

void Terminal::show_progress(std::string_view status) {
    if (!progress_line_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    std::fputc('\r', stderr);
    std::fwrite(status.data(), 1, status.size(), stderr);
    std::fputs("\x1b[K", stderr);
    std::fflush(stderr);
    visible_ = true;
}

void Terminal::clear_progress() {
    const std::lock_guard<std::mutex> lock(mutex_);
    erase_locked();
}

}  // namespace cellpost::cli
