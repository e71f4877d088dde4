// The tool's side of the terminal: result lines, the console stream that
// the library writes its log lines to, and the progress line on stderr.
// While a progress line is shown, every console or result write first
// erases it, so that no text ever lands in the middle of it.
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace cellpost::cli {

class Terminal {
public:
    explicit Terminal(bool progress_line);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // True when a progress line may be drawn.
    bool progress_line() const { return progress_line_; }

    // The stream to hand to the library for its console lines: `target`
    // itself, or (while progress lines are drawn) a stream that writes
    // through to `target` after erasing the progress line. Null stays null.
    std::FILE* console_for(std::FILE* target);

    // Writes `text` to `to` in one piece.
    void print(std::FILE* to, std::string_view text);

    // Draws `status` as the progress line on stderr, replacing the last one.
    void show_progress(std::string_view status);
    // Erases the progress line if one is shown.
    void clear_progress();

private:
    void erase_locked();
    void write_through(std::FILE* target, const char* data, std::size_t n);
    static void cookie_write(void* self, const char* data, std::size_t n);

    bool progress_line_;
    bool visible_ = false;
    std::mutex mutex_;
    std::FILE* wrapped_ = nullptr;
    std::FILE* wrapped_target_ = nullptr;
};

}  // namespace cellpost::cli
