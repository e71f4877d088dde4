#include "export/segment_file.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>

#include "export/extract_segments.hpp"
#include "measurement/line_format.hpp"
#include "measurement/line_reader.hpp"
#include "support/file_system.hpp"

namespace cellpost {

namespace {

constexpr int columns_per_row = 7;
constexpr std::int64_t seconds_per_day = 86400;

// Drops at most one "\n" and then one "\r", in that order, so "a\r\n" and "a\n" both become "a".
// The header is compared in this form too, which makes either line ending match.
std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A column holding one decimal number, blanks around it and a leading '+'
// allowed; NaN for anything else.
double parse_decimal(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // std::from_chars takes a leading '-' but no '+', so the plus sign has to go first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const char* const end = text.data() + text.size();
    // Parsing must stop exactly at the end of the text: "3.7" is taken, while "3.7V" leaves a rest
    // and gives NaN.
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (text.empty() || error != std::errc() || stop != end) return std::numeric_limits<double>::quiet_NaN();
    return value;
}

// Carries the time of day from row to row, so one instance serves one segment and takes its rows
// in file order. It holds a reference to the columns, which must outlive it.
class RowReader {
public:
    explicit RowReader(SegmentColumns& out) : out_(out) {}

    // False for a row without seven columns.
    bool add(std::string_view row) {
        std::string_view column[columns_per_row];
        int n = 0;
        std::size_t begin = 0;
        // The row is split completely before anything is appended, so a rejected row leaves the
        // columns as they were. The count is tested before the store, which keeps an eighth column
        // from being written past the array. An empty row gives one column and is rejected.
        for (;;) {
            const std::size_t comma = row.find(',', begin);
            if (n == columns_per_row) return false;
            column[n++] = row.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
            if (comma == std::string_view::npos) break;
            begin = comma + 1;
        }
        if (n != columns_per_row) return false;

        const auto time = static_cast<std::int32_t>(parse_time_of_day(column[0]));
        if (out_.rows() == 0) {
            // The first row sets the zero of the elapsed time.
            first_ = time;
        } else if (time < previous_) {
            // A time below the previous row's counts as one midnight passed; an equal time does
            // not.
            ++days_;
        }
        previous_ = time;
        out_.time_of_day.push_back(time);
        // With rows at 86390, 86399 and 5, the last has days_ = 1 and gets 86400 + 5 - 86390 = 15
        // seconds.
        out_.elapsed.push_back(days_ * seconds_per_day + time - first_);
        out_.stamp.push_back(parse_int64(column[1]));
        out_.current.push_back(parse_decimal(column[2]));
        out_.voltage.push_back(parse_decimal(column[3]));
        out_.temperature.push_back(parse_decimal(column[4]));
        out_.charge.push_back(parse_decimal(column[5]));
        out_.command_type.push_back(parse_int32(column[6]));
        return true;
    }

private:
    SegmentColumns& out_;
    std::int32_t first_ = 0;
    std::int32_t previous_ = 0;
    std::int64_t days_ = 0;
};

SegmentRead failed(SegmentReadFailure failure, std::int64_t line = 0) { return {failure, line}; }

}  // namespace

// Empties `out` first, whatever the outcome. Rows taken before a failure stay in it, so the result
// has to be checked before the columns are used. A file with only the header succeeds with no
// rows.
SegmentRead read_segment_file(const char* path, SegmentColumns& out, const Context& context) {
    out = SegmentColumns{};
    if (path == nullptr) return failed(SegmentReadFailure::cannot_open);
    const FileSystem& fs = context.fs();
    const std::int64_t size = fs.file_size(path);
    FilePtr file = size < 0 ? nullptr : fs.open_read(path);
    if (file == nullptr) return failed(SegmentReadFailure::cannot_open);

    const std::string_view header = without_line_end(export_header);
    SegmentRead result;
    try {
        // Rows are about 50 bytes; reserving from the size saves the copies
        // of growing seven columns of a large segment.
        const auto estimate = static_cast<std::size_t>(size / 48 + 1);
        for (auto* column : {&out.current, &out.voltage, &out.temperature, &out.charge}) column->reserve(estimate);
        out.time_of_day.reserve(estimate);
        out.elapsed.reserve(estimate);
        out.stamp.reserve(estimate);
        out.command_type.reserve(estimate);

        LineReader reader(*file, size, context);
        RowReader rows(out);
        const auto per_line = [&](std::string_view line, std::int64_t number) {
            const std::string_view text = without_line_end(line);
            if (number == 1) {
                if (text != header) result = failed(SegmentReadFailure::not_a_segment_file, 1);
            } else if (!rows.add(text)) {
                result = failed(SegmentReadFailure::bad_row, number);
            }
            return result.failure == SegmentReadFailure::none;
        };
        // A last row without its line end is still a row.
        const auto per_tail = [&](std::string_view tail) {
            if (result.failure != SegmentReadFailure::none) return;
            // The tail follows the last counted line, hence the + 1. It is number 1 when the file
            // has no line end at all, and is then checked as the header.
            const std::int64_t number = reader.lines() + 1;
            if (number == 1) {
                if (without_line_end(tail) != header) result = failed(SegmentReadFailure::not_a_segment_file, 1);
            } else if (!rows.add(without_line_end(tail))) {
                result = failed(SegmentReadFailure::bad_row, number);
            }
        };
        const ReadEnd end = reader.run(per_line, per_tail);
        // A failure found in the content goes before the way the reading ended, since it names the
        // line at fault.
        if (result.failure != SegmentReadFailure::none) return result;
        switch (end) {
        case ReadEnd::reached_size:
        case ReadEnd::end_of_file:
        case ReadEnd::stopped: break;
        case ReadEnd::line_too_long: return failed(SegmentReadFailure::line_too_long, reader.lines() + 1);
        case ReadEnd::read_error: return failed(SegmentReadFailure::read_error, reader.lines() + 1);
        case ReadEnd::no_memory: return failed(SegmentReadFailure::no_memory);
        }
        // An empty file has no line to compare with the header, so it is turned down here.
        if (reader.lines() == 0 && reader.bytes_read() == 0) return failed(SegmentReadFailure::not_a_segment_file, 1);
    } catch (const std::bad_alloc&) {
        return failed(SegmentReadFailure::no_memory);
    }
    return result;
}

const char* segment_read_failure_text(SegmentReadFailure failure) {
    switch (failure) {
    case SegmentReadFailure::none: return "no failure";
    case SegmentReadFailure::cannot_open: return "cannot open the file";
    case SegmentReadFailure::not_a_segment_file: return "not a segment file (the first line is not its header)";
    case SegmentReadFailure::bad_row: return "a row without seven columns";
    case SegmentReadFailure::line_too_long: return "a line over the longest line";
    case SegmentReadFailure::read_error: return "read error";
    case SegmentReadFailure::no_memory: return "out of memory";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new one is not handled.
    return "unknown failure";
}

// Gives -1 when the path is null, the file cannot be opened, the header differs or the first row
// lacks seven columns.
int first_command_type(const char* segment_path, const Context& context) {
    if (segment_path == nullptr) return -1;
    const FileSystem& fs = context.fs();
    const std::int64_t size = fs.file_size(segment_path);
    FilePtr file = size < 0 ? nullptr : fs.open_read(segment_path);
    if (file == nullptr) return -1;
    // Only two short lines are wanted, so a copy of the context limits reads and lines to 4096
    // bytes; the caller's context keeps its own limits.
    Context small = context;
    small.read_size = std::size_t{1} << 12;
    small.max_line = std::size_t{1} << 12;
    const std::string_view header = without_line_end(export_header);
    int type = -1;
    try {
        LineReader reader(*file, size, small);
        reader.run([&](std::string_view line, std::int64_t number) {
            const std::string_view text = without_line_end(line);
            if (number == 1) return text == header;
            SegmentColumns one;
            RowReader row(one);
            if (row.add(text)) type = one.command_type.front();
            return false;
        });
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return type;
}

}  // namespace cellpost
