// Streams a file line by line through one fixed window.
//
// The window is a carry area (the longest line) followed by a page-aligned
// read area. Each read goes straight into the read area; the unfinished line
// of the previous read sits just before it, so lines that cross a read are
// handed on whole without a second buffer. Memory is fixed by the sizes in
// the Context, whatever the size of the file.
//
// Reading ends when the bytes read reach the size the file had when it was
// measured, or at end of file. A complete line longer than the longest line
// (LF included) ends the reading as a failure; text after the last LF never
// fails and is handed to the tail callback, in pieces when it is long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "measurement/line_scan.hpp"
#include "support/context.hpp"
#include "support/file_system.hpp"

namespace cellpost {

enum class ReadEnd {
    reached_size,   // the measured size was read
    end_of_file,    // the file ended before the measured size
    line_too_long,  // a complete line exceeded the longest line
    read_error,     // the file reported a read error
    stopped,        // the per-line work asked to stop
    no_memory,      // the window could not be allocated
};

// True for the ends after which every line of the file was handed on.
inline bool read_complete(ReadEnd end) {
    return end == ReadEnd::reached_size || end == ReadEnd::end_of_file;
}

// The scan kernel of a pass with `context`: the context's, or the one
// chosen for this processor.
inline const ScanKernel& pass_kernel(const Context& context) {
    return context.scan_kernel != nullptr ? *context.scan_kernel : scan_kernel();
}

// The memory of a reader's window, kept for the readers that use it one
// after the other (the ranges that one thread of a ranged pass reads), so
// that it is allocated, and its pages brought in, once for them all rather
// than once for each: a fresh window a reader costs page faults, which the
// threads of a pass take in turn.
class ReadWindow {
public:
    ReadWindow();
    ~ReadWindow();
    ReadWindow(const ReadWindow&) = delete;
    ReadWindow& operator=(const ReadWindow&) = delete;

    // At least `size` page-aligned bytes: those held when there are enough,
    // else new ones; null when they cannot be allocated.
    char* take(std::size_t size);

private:
    std::unique_ptr<char[], void (*)(char*)> memory_;
    std::size_t size_ = 0;
};

class LineReader {
public:
    // `expected_size` is the measured size; reading never goes beyond it.
    // The reader's window is its own, or `window`'s when given, which must
    // outlive the reader and serve no other reader meanwhile.
    LineReader(File& file, std::int64_t expected_size, const Context& context = default_context(),
               ReadWindow* window = nullptr);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // False when the window could not be allocated.
    bool ready() const { return window_ != nullptr; }

    // Hands every complete line, LF included, with its physical line number
    // (the first line is 1) to `per_line(std::string_view, std::int64_t)`,
    // or with its comma masks to `per_line(std::string_view, const
    // LineCommas&, std::int64_t)`, which returns false to stop. Then hands
    // the text after the last LF to `per_tail(std::string_view)` (not called
    // when there is none). Line ends and commas are found in one pass.
    template <class PerLine, class PerTail>
    ReadEnd run(PerLine&& per_line, PerTail&& per_tail);

    template <class PerLine>
    ReadEnd run(PerLine&& per_line) {
        return run(per_line, [](std::string_view) {});
    }

    // The scan kernel of the reading (see pass_kernel).
    const ScanKernel& kernel() const { return kernel_; }

    std::int64_t bytes_read() const { return bytes_read_; }
    std::int64_t lines() const { return line_number_; }

private:
    // Reads the next piece into the read area: its byte count, 0 at the end
    // (measured size reached or end of file), -1 on a read error.
    std::int64_t fill();
    // The tail is longer than the carry area: scans on for an LF and, when
    // the file ends without one, re-reads the tail from `tail_offset`.
    template <class PerTail>
    ReadEnd overlong(std::int64_t tail_offset, PerTail& per_tail);

    File& file_;
    const Context& context_;
    const ScanKernel& kernel_;
    std::int64_t expected_size_;
    std::size_t carry_capacity_ = 0;
    std::size_t read_size_ = 0;
    std::size_t max_line_ = 0;
    std::unique_ptr<char[], void (*)(char*)> window_;
    std::int64_t bytes_read_ = 0;
    std::int64_t line_number_ = 0;
    bool at_end_ = false;
};

template <class PerLine, class PerTail>
ReadEnd LineReader::run(PerLine&& per_line, PerTail&& per_tail) {
    if (!ready()) return ReadEnd::no_memory;
    char* const area = window_.get() + carry_capacity_;
    std::size_t carry = 0;  // unfinished line, just before `area`
    for (;;) {
        const std::int64_t n = fill();
        if (n < 0) return ReadEnd::read_error;
        if (n == 0) break;
        const char* const start = area - carry;
        const char* const end = area + n;
        bool too_long = false;
        // The count and the limit as locals of the scan, which the per-line
        // work cannot change: they stay in registers rather than being
        // loaded and stored through the reader on every line.
        std::int64_t number = line_number_;
        const std::size_t max_line = max_line_;
        const ScanEnd scanned = scan_lines(kernel_, start, end, [&](std::string_view line, const LineCommas& commas) {
            if (line.size() > max_line) {
                too_long = true;
                return false;
            }
            ++number;
            if constexpr (std::is_invocable_v<PerLine&, std::string_view, const LineCommas&, std::int64_t>) {
                return static_cast<bool>(per_line(line, commas, number));
            } else {
                return static_cast<bool>(per_line(line, number));
            }
        });
        line_number_ = number;
        if (too_long) return ReadEnd::line_too_long;
        if (scanned.stopped) return ReadEnd::stopped;
        const char* const pos = scanned.rest;
        carry = static_cast<std::size_t>(end - pos);
        if (carry >= max_line_ || carry > carry_capacity_) {
            // No LF can end this line within the limit; find out whether it
            // is a line (failure) or the file's tail (handed on).
            std::int64_t offset = bytes_read_ - static_cast<std::int64_t>(carry);
            return overlong(offset, per_tail);
        }
        std::memmove(area - carry, pos, carry);
    }
    if (carry > 0) per_tail(std::string_view(area - carry, carry));
    return at_end_ && bytes_read_ < expected_size_ ? ReadEnd::end_of_file : ReadEnd::reached_size;
}

template <class PerTail>
ReadEnd LineReader::overlong(std::int64_t tail_offset, PerTail& per_tail) {
    char* const area = window_.get() + carry_capacity_;
    for (;;) {
        const std::int64_t n = fill();
        if (n < 0) return ReadEnd::read_error;
        if (n == 0) break;
        if (std::memchr(area, '\n', static_cast<std::size_t>(n)) != nullptr) return ReadEnd::line_too_long;
    }
    const bool short_file = bytes_read_ < expected_size_;
    std::int64_t remaining = bytes_read_ - tail_offset;
    if (file_.seek(tail_offset) != tail_offset) return ReadEnd::read_error;
    while (remaining > 0) {
        const std::size_t want = remaining < static_cast<std::int64_t>(read_size_)
                                     ? static_cast<std::size_t>(remaining)
                                     : read_size_;
        const std::int64_t n = file_.read(area, want);
        if (n <= 0) return ReadEnd::read_error;
        per_tail(std::string_view(area, static_cast<std::size_t>(n)));
        remaining -= n;
    }
    return short_file ? ReadEnd::end_of_file : ReadEnd::reached_size;
}

}  // namespace cellpost
