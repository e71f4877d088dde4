#include "help_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

namespace cellpost::cli {

namespace {

constexpr int narrowest = 40;

// Where the text of `line` starts for its continuation lines.
std::size_t continuation_indent(std::string_view line, std::size_t width) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || indent == 0) return 0;
    // An entry: a name, two spaces or more, then its description.
    const std::size_t gap = line.find("  ", indent);
    if (gap != std::string_view::npos) {
        const std::size_t text = line.find_first_not_of(' ', gap);
        if (text != std::string_view::npos && text + narrowest / 2 <= width) return text;
    }
    return indent;
}

void wrap_line(std::string& out, std::string_view line, std::size_t width) {
    if (line.size() <= width) {
        out.append(line);
        return;
    }
    const std::size_t indent = continuation_indent(line, width);
    // The first piece keeps the line's own start (name and column included).
    std::size_t start = 0;
    std::size_t room = width;
    for (bool first = true;; first = false) {
        std::string_view rest = line.substr(start);
        if (!first) {
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
            out.append(indent, ' ');
            room = width - indent;
        }
        if (rest.size() <= room) {
            out.append(rest);
            return;
        }
        // The last space within the room, past the line's own indent and
        // entry name on the first piece; else the first space after it.
        const std::size_t floor = first ? indent : 0;
        std::size_t cut = rest.rfind(' ', room);
        if (cut == std::string_view::npos || cut <= floor) cut = rest.find(' ', room);
        if (cut == std::string_view::npos) {
            out.append(rest);
            return;
        }
        std::size_t end = cut;
        while (end > 0 && rest[end - 1] == ' ') --end;
        out.append(rest.substr(0, end));
        out += '\n';
        start = static_cast<std::size_t>(rest.data() - line.data()) + cut;
    }
}

}  // namespace

int help_width() {
    int width = terminal_columns(stdout);
    if (width <= 0) {
        const char* columns = std::getenv("COLUMNS");
        if (columns != nullptr) {
            const char* end = columns + std::strlen(columns);
            int value = 0;
            const auto [stop, error] = std::from_chars(columns, end, value);
            if (error == std::errc() && stop == end) width = value;
        }
    }
    if (width <= 0) width = 80;
    return width < narrowest ? narrowest : width;
}

std::string wrap_help(std::string_view text, int width) {
    const std::size_t limit = width < narrowest ? narrowest : static_cast<std::size_t>(width);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        wrap_line(out, text.substr(0, end), limit);
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace cellpost::cli
