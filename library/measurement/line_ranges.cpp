#include "measurement/line_ranges.hpp"

#include <cstring>
#include <memory>

namespace cellpost {

namespace {

constexpr std::size_t search_piece = std::size_t{64} << 10;

// The offset just after the first LF in [from, from + limit) of the first
// `size` bytes, 0 when there is none, -1 on a read error.
std::int64_t after_next_lf(File& file, std::int64_t from, std::int64_t size, std::size_t limit, char* buffer) {
    if (file.seek(from) != from) return -1;
    std::int64_t at = from;
    const std::int64_t end = size - from < static_cast<std::int64_t>(limit) ? size : from + static_cast<std::int64_t>(limit);
    while (at < end) {
        const std::int64_t left = end - at;
        const std::size_t want = left < static_cast<std::int64_t>(search_piece) ? static_cast<std::size_t>(left) : search_piece;
        const std::int64_t n = file.read(buffer, want);
        if (n < 0) return -1;
        if (n == 0) return 0;
        const auto* lf = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        if (lf != nullptr) return at + (lf - buffer) + 1;
        at += n;
    }
    return 0;
}

}  // namespace

bool line_range_bounds(File& file, std::int64_t size, int parts, std::size_t max_line,
                       std::vector<std::int64_t>& bounds) {
    bounds.assign({0, size});
    if (parts <= 1 || size <= 1) return true;
    const std::unique_ptr<char[]> buffer(new char[search_piece]);
    std::vector<std::int64_t> starts{0};
    for (int i = 1; i < parts; ++i) {
        // The line that holds the byte before the share starts in the range
        // before; the next range starts after its LF. A line longer than the
        // reader takes ends the reading wherever it lies, so the search
        // stops there and the share goes to the range before.
        const std::int64_t share = size / parts * i + size % parts * i / parts;
        if (share <= starts.back()) continue;
        const std::int64_t start = after_next_lf(file, share - 1, size, max_line, buffer.get());
        if (start < 0) return false;
        if (start == 0 || start >= size || start <= starts.back()) continue;
        starts.push_back(start);
    }
    starts.push_back(size);
    bounds.swap(starts);
    return true;
}

bool read_look_back(File& file, std::int64_t start, std::string& window, std::size_t& first) {
    const auto back = static_cast<std::int64_t>(look_back_size);
    const std::int64_t from = start > back ? start - back : 0;
    window.resize(static_cast<std::size_t>(start - from));
    if (file.seek(from) != from) return false;
    std::size_t filled = 0;
    while (filled < window.size()) {
        const std::int64_t n = file.read(window.data() + filled, window.size() - filled);
        if (n <= 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    first = 0;
    if (from > 0) {
        // The first bytes may be the end of a line that starts further back.
        first = window.find('\n');
        if (first == std::string::npos) return false;
        ++first;
    }
    return true;
}

}  // namespace cellpost
