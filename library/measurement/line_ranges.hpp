// Splits a file into byte ranges that begin at line starts, so that the
// ranges can be read on threads and their lines, taken in range order, are
// the file's lines in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/line_reader.hpp"
#include "support/context.hpp"
#include "support/file_system.hpp"

namespace cellpost {

// Fills `bounds` with the starts of at most `parts` ranges of the first
// `size` bytes of `file`, followed by `size`: range i is [bounds[i],
// bounds[i+1]). The first range starts at 0; each later one at the byte
// after the first LF at or after its share of the size. A line of more than
// `max_line` bytes (LF included) is never split from the range before it,
// nor is the text after the last LF. False when the file cannot be read
// (`bounds` then holds the one range of the whole size). Moves the file's
// position.
bool line_range_bounds(File& file, std::int64_t size, int parts, std::size_t max_line,
                       std::vector<std::int64_t>& bounds);

// The most that the reader of one range reads at a time. The readers of a
// thread's ranges share a window (see ReadWindow), whose read area is fresh
// memory when first used: a small one costs fewer new pages, and what a
// read brought in is still in the core's cache when its lines are scanned.
inline constexpr std::size_t range_read_size = std::size_t{256} << 10;

// A context for the reader of one range: `context` with its read size at
// most range_read_size. A reader keeps a reference to its context: the
// copy must outlive it.
inline Context range_reader_context(const Context& context) {
    Context sized = context;
    if (sized.read_size > range_read_size) sized.read_size = range_read_size;
    return sized;
}

// How far back a range looks for the lines before it.
inline constexpr std::size_t look_back_size = std::size_t{64} << 10;

// Reads the `look_back_size` bytes before `start` (a line start), or all
// before it when there are fewer, into `window`; `first` is where the first
// whole line among them starts. False when they cannot be read, or hold no
// line start.
bool read_look_back(File& file, std::int64_t start, std::string& window, std::size_t& first);

// Hands each whole line that ends in the look-back window before `start`
// to `per_line`, in file order, as a view into `window`; false when the
// window cannot be read.
template <class PerLine>
bool lines_before(File& file, std::int64_t start, std::string& window, PerLine&& per_line) {
    std::size_t pos = 0;
    if (!read_look_back(file, start, window, pos)) return false;
    while (pos < window.size()) {
        const std::size_t lf = window.find('\n', pos);
        if (lf == std::string::npos) break;
        per_line(std::string_view(window.data() + pos, lf - pos + 1));
        pos = lf + 1;
    }
    return true;
}

// Reads the lines of `file` that start in [start, end) and hands each with
// its comma masks and its number within the range (from 1) to `per_line`;
// `lines` counts them. The range was read through when the result is one of
// read_complete(). The reader's window is `window`'s when given (see
// ReadWindow).
template <class PerLine>
ReadEnd read_range(File& file, std::int64_t size, std::int64_t start, std::int64_t end, const Context& context,
                   std::int64_t& lines, PerLine&& per_line, ReadWindow* window = nullptr) {
    lines = 0;
    if (file.seek(start) != start) return ReadEnd::read_error;
    LineReader reader(file, size - start, context, window);
    if (!reader.ready()) return ReadEnd::no_memory;
    std::int64_t at = start;
    bool at_end = false;
    const ReadEnd result = reader.run([&](std::string_view line, const LineCommas& commas, std::int64_t) {
        if (at >= end) {
            at_end = true;
            return false;
        }
        at += static_cast<std::int64_t>(line.size());
        return static_cast<bool>(per_line(line, commas, ++lines));
    });
    return at_end ? ReadEnd::reached_size : result;
}

}  // namespace cellpost
