#include "overview/segment_table.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "measurement/line_ranges.hpp"
#include "measurement/line_reader.hpp"
#include "measurement/ranged_pass.hpp"
#include "support/file_system.hpp"
#include "support/json_text.hpp"
#include "support/output_file.hpp"
#include "support/paths.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

namespace {

// The columns of every form, in order.
constexpr const char* columns[] = {
    "number",        "type",          "index",          "first_line",    "last_line",  "start_time",
    "end_time",      "start_stamp",   "end_stamp",      "duration_s",    "rows",       "charge_start",
    "charge_end",    "charge_change", "voltage_min",    "voltage_max",   "current_min", "current_max",
    "temperature_min", "temperature_max",
};
constexpr std::size_t column_count = sizeof columns / sizeof columns[0];

// The values of a segment as text, in column order; empty for none. The
// quoted flag marks the ones that are strings in JSON; a cell that is not
// `quoted` but not a number either (a time stamp as the file holds it) is a
// string all the same.
struct Cell {
    std::string text;
    bool quoted;
};

// A JSON number as the table writes numbers: an optional minus sign, digits
// without a leading zero, and digits after one point.
bool json_number(std::string_view text) {
    constexpr std::string_view digit_set = "0123456789";
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const std::size_t whole = text.find_first_not_of(digit_set);
    const std::string_view digits = text.substr(0, whole);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    if (whole == std::string_view::npos) return true;
    const std::string_view rest = text.substr(whole);
    return rest.size() > 1 && rest[0] == '.' &&
           rest.find_first_not_of(digit_set, 1) == std::string_view::npos;
}

// A cell of the CSV form: quoted, with its quotes doubled, when it holds a
// quote, a comma or a line end.
void append_csv(std::string& out, std::string_view text) {
    if (text.find_first_of("\",\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::vector<Cell> cells(const SegmentSummary& s) {
    const auto range = [](const ValueRange& r, bool low) {
        return r.present ? to_string(low ? r.min : r.max) : std::string();
    };
    Decimal change;
    const bool has_change = s.has_charge && subtract(s.charge_end, s.charge_start, change);
    return {
        {s.number > 0 ? std::to_string(s.number) : std::string(), false},
        {std::string(1, s.type), true},
        {std::to_string(s.index), false},
        {std::to_string(s.first_line), false},
        {std::to_string(s.last_line), false},
        {s.start_time_text, true},
        {s.end_time_text, true},
        {s.start_stamp_text, false},
        {s.end_stamp_text, false},
        {std::to_string(s.duration()), false},
        {std::to_string(s.rows), false},
        {s.has_charge ? to_string(s.charge_start) : std::string(), false},
        {s.has_charge ? to_string(s.charge_end) : std::string(), false},
        {has_change ? to_string(change) : std::string(), false},
        {range(s.voltage, true), false},
        {range(s.voltage, false), false},
        {range(s.current, true), false},
        {range(s.current, false), false},
        {range(s.temperature, true), false},
        {range(s.temperature, false), false},
    };
}

// The commas around the fields that the table reads (1, 2, 7, 8, 9, 13 and
// 16), and the 24th, which a pick of a 25-field line always includes.
constexpr std::uint8_t table_commas[] = {1, 2, 6, 7, 8, 9, 12, 13, 15, 16, 24};

// Hands a line to the collector, picked for the fields the table reads.
inline void hand_on(OverviewCollector& data, std::string_view line, const LineCommas& commas, std::int64_t number) {
    if (!is_data_line(line)) {
        data.on_line(line, number);
    } else {
        const DataLine picked(line, commas, table_commas);
        data.on_line(line, number, &picked);
    }
}

// Segments a range keeps before it leaves itself to the merge: a file of
// very short segments is read on the merging thread rather than kept whole
// in every range.
constexpr std::size_t range_segment_room = 1024;

// The last data line of 25 fields or more (`taken`), and the last of 25
// fields with a command type other than 0 (`lettered`), among the lines
// that end in the look-back window before `start` (a line start), read
// into `window`; false when either is missing.
bool data_lines_before(File& file, std::int64_t start, std::string& window, std::string_view& taken,
                       std::string_view& lettered) {
    taken = lettered = {};
    const bool read = lines_before(file, start, window, [&](std::string_view text) {
        if (!is_data_line(text)) return;
        const DataLine line(text);
        if (line.has_fields()) taken = text;
        if (line.well_formed() && line.command_type() != command_types::unknown) lettered = text;
    });
    return read && taken.data() != nullptr && lettered.data() != nullptr;
}

// The segment table of one file gathered as a ranged pass. The first range
// is read into the caller's collector; every later one into a collector of
// its own that starts after the data lines before it and keeps, besides its
// whole segments, the rows it cannot place alone (see
// OverviewCollector::begin_range). The merge then takes the ranges in file
// order, so the table is that of one pass. A range whose lines before
// cannot be found, or which holds more segments than it keeps, is read
// again on the merging thread.
class RangedTable {
public:
    RangedTable(OverviewCollector& merged, const std::atomic<bool>* stop) : merged_(merged), stop_(stop) {}

    struct Range {
        std::string window;
        std::unique_ptr<OverviewCollector> data;
    };

    std::unique_ptr<Range> make_range() { return std::make_unique<Range>(); }

    bool begin(Range& range, File& file, std::int64_t start) {
        std::string_view taken;
        std::string_view lettered;
        if (!data_lines_before(file, start, range.window, taken, lettered)) return false;
        range.data = std::make_unique<OverviewCollector>(OverviewCollector::Gather::table);
        range.data->begin_range(DataLine(taken), DataLine(lettered), range_segment_room);
        return true;
    }

    bool step(Range& range, std::string_view line, const LineCommas& commas, std::int64_t number) {
        if (stopped()) return false;
        hand_on(*range.data, line, commas, number);
        return !range.data->range_full();
    }

    void end(Range& range) { range.data->end_range(); }

    bool take(std::string_view line, const LineCommas& commas, std::int64_t number) {
        if (stopped()) return false;
        hand_on(merged_, line, commas, number);
        return true;
    }

    bool whole(const Range& range) const { return !range.data->range_full(); }

    bool merge(Range& range, std::int64_t) {
        merged_.merge_range(*range.data);
        return true;
    }

    bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

private:
    OverviewCollector& merged_;
    const std::atomic<bool>* const stop_;
};

}  // namespace

bool gather_segments(const char* path, OverviewCollector& data, const Context& context,
                     const std::atomic<bool>* stop, FailureCause* cause) {
    FailureCause ignored;
    FailureCause& why = cause != nullptr ? *cause : ignored;
    why = FailureCause();
    if (path == nullptr) return false;
    // As the check: a file that cannot be opened says why it cannot; one
    // that opens but cannot be measured, why it cannot be measured.
    errno = 0;
    const std::int64_t size = file_size(path, context);
    const int size_error = errno;
    errno = 0;
    FilePtr file = context.fs().open_read(path);
    if (file == nullptr) {
        why.system_error = errno;
        return false;
    }
    if (size <= 0) {
        why.system_error = size < 0 ? size_error : 0;
        return false;
    }
    // A fresh table collector may take the file in ranges on threads.
    if (!data.gathers_series() && data.lines() == 0 && pass_ranges(size, context) > 1) {
        std::vector<std::int64_t> bounds;
        if (pass_bounds(*file, size, context, bounds)) {
            RangedTable ranged(data, stop);
            int system_error = 0;
            const ReadEnd end = run_ranged_pass(*file, size, bounds, context, ranged, system_error);
            file->close();
            return read_complete(end);
        }
        // Finding the bounds moved the file's position.
        if (file->seek(0) != 0) return false;
    }
    LineReader reader(*file, size, context);
    const ReadEnd end = reader.run([&](std::string_view line, const LineCommas& commas, std::int64_t number) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
        hand_on(data, line, commas, number);
        return true;
    });
    if (end == ReadEnd::read_error) why.system_error = errno;
    if (end == ReadEnd::line_too_long) why.line_limit = context.max_line;
    file->close();
    return read_complete(end);
}

int collect_segments(const char* path, OverviewCollector& data, int& sequence_position, const Context& context,
                     FailureCause* cause) {
    sequence_position = 0;
    if (!gather_segments(path, data, context, nullptr, cause)) return -1;
    sequence_position = find_standard_sequence(data.letters());
    data.finish(sequence_position);
    return 0;
}

std::string segment_table_csv(const OverviewCollector& data, std::string_view line_end) {
    std::string out;
    for (std::size_t i = 0; i < column_count; ++i) {
        if (i > 0) out += ',';
        out += columns[i];
    }
    out += line_end;
    for (const SegmentSummary& s : data.segments()) {
        const std::vector<Cell> row = cells(s);
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += ',';
            append_csv(out, row[i].text);
        }
        out += line_end;
    }
    return out;
}

std::string segment_table_json(const OverviewCollector& data) {
    std::string out;
    for (const SegmentSummary& s : data.segments()) {
        const std::vector<Cell> row = cells(s);
        out += '{';
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += ", ";
            out += '"';
            out += columns[i];
            out += "\": ";
            if (row[i].text.empty()) {
                out += "null";
            } else if (row[i].quoted || !json_number(row[i].text)) {
                append_json_string(out, row[i].text);
            } else {
                out += row[i].text;
            }
        }
        out += "}\n";
    }
    return out;
}

std::string segment_table_text(const OverviewCollector& data) {
    std::vector<std::vector<std::string>> table;
    table.emplace_back(std::begin(columns), std::end(columns));
    for (const SegmentSummary& s : data.segments()) {
        std::vector<std::string> row;
        for (Cell& cell : cells(s)) row.push_back(cell.text.empty() ? "-" : std::move(cell.text));
        table.push_back(std::move(row));
    }
    std::vector<std::size_t> width(column_count, 0);
    for (const auto& row : table) {
        for (std::size_t i = 0; i < column_count; ++i) width[i] = std::max(width[i], row[i].size());
    }
    std::string out;
    for (const auto& row : table) {
        for (std::size_t i = 0; i < column_count; ++i) {
            if (i > 0) out += "  ";
            // Numbers to the right, the header and letters to the left.
            const std::string pad(width[i] - row[i].size(), ' ');
            if (&row == &table.front() || i == 1) {
                out += row[i] + (i + 1 < column_count ? pad : std::string());
            } else {
                out += pad + row[i];
            }
        }
        out += '\n';
    }
    return out;
}

std::string segment_table_path(const OutputLayout& layout, const Context& context) {
    std::string path = layout.export_root;
    append_component(path, layout.stem + "_segments.csv", context);
    return path;
}

bool write_segment_table(const OverviewCollector& data, const OutputLayout& layout, const Context& context) {
    if (!layout.has_stem) return false;
    context.fs().make_directory(layout.export_root.c_str());
    return write_output(context, segment_table_path(layout, context), segment_table_csv(data, "\n"));
}

struct SegmentTableGather::Range {
    std::int64_t start = 0;
    std::int64_t end = 0;
    // Where the range's lines go: the table itself for the first range, a
    // collector of the range's own for a later one; null when the range is
    // left to be read again.
    OverviewCollector* into = nullptr;
    std::unique_ptr<OverviewCollector> own;
    // The look-back window that the range's collector starts after.
    std::string window;
    bool taken = false;  // every line of the range went into `into`
};

SegmentTableGather::SegmentTableGather(const Context& context)
    : context_(context), data_(std::make_unique<OverviewCollector>(OverviewCollector::Gather::table)) {}

SegmentTableGather::~SegmentTableGather() = default;

void SegmentTableGather::begin_ranges(const std::vector<std::int64_t>& bounds) {
    restart();
    complete_ = false;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        ranges_.push_back(std::make_unique<Range>());
        ranges_.back()->start = bounds[i];
        ranges_.back()->end = bounds[i + 1];
    }
}

void SegmentTableGather::begin_range(std::size_t index, File& file) {
    Range& range = *ranges_[index];
    if (index == 0) {
        range.into = data_.get();
        return;
    }
    std::string_view taken;
    std::string_view lettered;
    if (!data_lines_before(file, range.start, range.window, taken, lettered)) return;
    range.own = std::make_unique<OverviewCollector>(OverviewCollector::Gather::table);
    range.own->begin_range(DataLine(taken), DataLine(lettered), range_segment_room);
    range.into = range.own.get();
}

void SegmentTableGather::range_line(std::size_t index, std::string_view line, const DataLine* data,
                                    std::int64_t number) {
    Range& range = *ranges_[index];
    if (range.into == nullptr) return;
    range.into->on_line(line, number, data);
    // A range of more segments than it keeps is read again at the merge.
    if (range.into->range_full()) range.into = nullptr;
}

void SegmentTableGather::end_range(std::size_t index, bool complete) {
    Range& range = *ranges_[index];
    if (range.into == nullptr) {
        range.own.reset();
        return;
    }
    if (range.own != nullptr) range.own->end_range();
    range.taken = complete;
}

void SegmentTableGather::end_ranges(File& file) {
    // The segment files are written by now: a table that cannot be had,
    // for want of memory too, fails the table alone.
    try {
        complete_ = merge_ranges(file);
    } catch (const std::bad_alloc&) {
        complete_ = false;
    }
    ranges_.clear();
}

bool SegmentTableGather::merge_ranges(File& file) {
    if (ranges_.empty()) return false;
    const std::int64_t size = ranges_.back()->end;
    for (std::size_t k = 0; k < ranges_.size(); ++k) {
        Range& range = *ranges_[k];
        if (range.taken) {
            if (k > 0) data_->merge_range(*range.own);
            range.own.reset();
            continue;
        }
        // The first range went into the table itself: it starts again.
        if (k == 0) data_ = std::make_unique<OverviewCollector>(OverviewCollector::Gather::table);
        Context context = context_;
        context.progress = nullptr;
        FileView view(file);
        const std::int64_t offset = data_->lines();
        std::int64_t lines = 0;
        const ReadEnd end = read_range(view, size, range.start, range.end, context, lines,
                                       [&](std::string_view line, const LineCommas& commas, std::int64_t number) {
                                           hand_on(*data_, line, commas, offset + number);
                                           return true;
                                       });
        if (!read_complete(end)) return false;
    }
    return true;
}

void SegmentTableGather::restart() {
    data_ = std::make_unique<OverviewCollector>(OverviewCollector::Gather::table);
    ranges_.clear();
    complete_ = true;
}

void SegmentTableGather::line(std::string_view line, const DataLine* data, std::int64_t number) {
    data_->on_line(line, number, data);
}

bool SegmentTableGather::write(const OutputLayout& layout, int sequence_position, const Context& context) {
    if (!complete_) return false;
    data_->finish(sequence_position);
    return write_segment_table(*data_, layout, context);
}

}  // namespace cellpost
