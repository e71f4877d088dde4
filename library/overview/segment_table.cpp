#include "overview/segment_table.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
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
// in every range, so that the ranges in hand hold little.
constexpr std::size_t range_segment_room = 256;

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

    void end(Range& range, ReadEnd) { range.data->end_range(); }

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

// Where a range of a ranged pass begins, in lines and in seconds after the
// file's first data line.
struct RangeStart {
    std::int64_t byte = 0;
    std::int64_t lines = 0;  // lines before it
    std::int64_t elapsed = 0;
};

// The commas that the time of day of a line of 25 fields needs: field 1's,
// and the 24th, which a pick of a 25-field line always includes.
constexpr std::uint8_t clock_commas[] = {1, 24};

// The time the collector gives a line: a data line of 25 fields or more
// steps the clock from the line before (across midnight when it goes back).
struct Clock {
    bool timed = false;
    std::uint32_t previous = 0;
    std::int64_t elapsed = 0;

    void take(std::string_view line, const LineCommas& commas) {
        if (!is_data_line(line)) return;
        // A line of other than 25 fields is split whole, as the collector
        // splits it (a pick of it tells only how many fields it has).
        const DataLine picked(line, commas, clock_commas);
        std::uint32_t time = 0;
        if (picked.well_formed()) {
            time = picked.time_of_day();
        } else {
            const DataLine split(line);
            if (!split.has_fields()) return;
            time = split.time_of_day();
        }
        if (timed) elapsed += clock_step(previous, time);
        timed = true;
        previous = time;
    }
};

// The first pass of the overview in ranges: the times alone, merged in file
// order into where each range begins and the file's whole span. A range
// starts where the collector's range starts (see RangedTable::begin), so
// that a range read again here is read again in the second pass too.
class RangedClock {
public:
    struct Range {
        std::string window;
        std::int64_t start = 0;
        Clock clock;
    };

    std::unique_ptr<Range> make_range() { return std::make_unique<Range>(); }

    bool begin(Range& range, File& file, std::int64_t start) {
        std::string_view taken;
        std::string_view lettered;
        if (!data_lines_before(file, start, range.window, taken, lettered)) return false;
        range.start = start;
        range.clock.timed = true;
        range.clock.previous = DataLine(taken).time_of_day();
        return true;
    }

    bool step(Range& range, std::string_view line, const LineCommas& commas, std::int64_t) {
        range.clock.take(line, commas);
        return true;
    }

    void end(Range&, ReadEnd) {}

    bool take(std::string_view line, const LineCommas& commas, std::int64_t) {
        merged_.take(line, commas);
        return true;
    }

    bool whole(const Range&) const { return true; }

    bool merge(Range& range, std::int64_t offset) {
        starts_.push_back(RangeStart{range.start, offset, merged_.elapsed});
        merged_.elapsed += range.clock.elapsed;
        merged_.previous = range.clock.previous;
        merged_.timed = true;
        return true;
    }

    bool stopped() const { return false; }

    const std::vector<RangeStart>& starts() const { return starts_; }
    std::int64_t span() const { return merged_.elapsed; }

private:
    Clock merged_;
    std::vector<RangeStart> starts_;
};

// The second pass: the collector of everything the page shows in ranges,
// each begun at the time the first pass found for it, with the series of
// the file's final width, and the findings of each line placed once it is
// taken. The merge is RangedTable's, with the series and the findings'
// times.
class RangedSeries {
public:
    RangedSeries(OverviewCollector& merged, const std::vector<RangeStart>& starts,
                 const std::vector<LoggedFinding>& findings, std::int64_t width)
        : merged_(merged), starts_(starts), findings_(findings), width_(width) {}

    struct Range {
        std::string window;
        std::unique_ptr<OverviewCollector> data;
        std::int64_t lines_before = 0;
        std::size_t next_finding = 0;
    };

    std::unique_ptr<Range> make_range() { return std::make_unique<Range>(); }

    bool begin(Range& range, File& file, std::int64_t start) {
        const auto at = std::lower_bound(starts_.begin(), starts_.end(), start,
                                         [](const RangeStart& s, std::int64_t byte) { return s.byte < byte; });
        if (at == starts_.end() || at->byte != start) return false;
        std::string_view taken;
        std::string_view lettered;
        if (!data_lines_before(file, start, range.window, taken, lettered)) return false;
        range.data = std::make_unique<OverviewCollector>();
        range.data->begin_series_range(DataLine(taken), DataLine(lettered), range_segment_room, at->elapsed,
                                       width_);
        range.lines_before = at->lines;
        range.next_finding = first_finding_after(at->lines);
        return true;
    }

    bool step(Range& range, std::string_view line, const LineCommas& commas, std::int64_t number) {
        hand_on(*range.data, line, commas, number);
        place(*range.data, range.next_finding, range.lines_before + number);
        return !range.data->range_full();
    }

    void end(Range& range, ReadEnd) { range.data->end_range(); }

    bool take(std::string_view line, const LineCommas& commas, std::int64_t number) {
        hand_on(merged_, line, commas, number);
        // Findings of ranges merged before this line have been placed.
        while (next_finding_ < findings_.size() && findings_[next_finding_].line < number) ++next_finding_;
        place(merged_, next_finding_, number);
        return true;
    }

    bool whole(const Range& range) const { return !range.data->range_full(); }

    bool merge(Range& range, std::int64_t) {
        merged_.merge_range(*range.data);
        return true;
    }

    bool stopped() const { return false; }

private:
    std::size_t first_finding_after(std::int64_t line) const {
        const auto at = std::upper_bound(findings_.begin(), findings_.end(), line,
                                         [](std::int64_t l, const LoggedFinding& f) { return l < f.line; });
        return static_cast<std::size_t>(at - findings_.begin());
    }

    // The findings of line `line` (the file's numbering), into `data`.
    void place(OverviewCollector& data, std::size_t& next, std::int64_t line) const {
        while (next < findings_.size() && findings_[next].line == line) {
            const LoggedFinding& f = findings_[next++];
            data.place_finding(f.slot, f.line, f.kept);
        }
    }

    OverviewCollector& merged_;
    const std::vector<RangeStart>& starts_;
    const std::vector<LoggedFinding>& findings_;
    const std::int64_t width_;
    std::size_t next_finding_ = 0;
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

bool gather_series_in_ranges(File& file, std::int64_t size, OverviewCollector& data,
                             const std::vector<LoggedFinding>& findings, const Context& context) {
    std::vector<std::int64_t> bounds;
    int system_error = 0;
    RangedClock clock;
    bool read = pass_bounds(file, size, context, bounds) &&
                read_complete(run_ranged_pass(file, size, bounds, context, clock, system_error));
    if (read) {
        const std::int64_t width = TimeSeries::width_for(clock.span());
        data.start_series_with_width(width);
        RangedSeries series(data, clock.starts(), findings, width);
        read = read_complete(run_ranged_pass(file, size, bounds, context, series, system_error));
    }
    file.close();
    return read;
}

int collect_segments(const char* path, OverviewCollector& data, int& sequence_position, const Context& context,
                     FailureCause* cause) {
    sequence_position = 0;
    if (!gather_segments(path, data, context, nullptr, cause)) return -1;
    sequence_position = data.sequence_position();
    data.finish(sequence_position);
    return 0;
}

namespace {

// The rows of a collector's table.
SegmentRows rows_of(const OverviewCollector& data) {
    return [&data](const SegmentRowSink& sink) {
        for (const SegmentSummary& s : data.segments()) {
            if (!sink(s)) return false;
        }
        return true;
    };
}

// A sink that appends to a string.
TableTextSink into(std::string& out) {
    return [&out](std::string_view text) {
        out += text;
        return true;
    };
}

// Text gathered for `out` and handed on in pieces of about this size.
constexpr std::size_t table_chunk = 32 * 1024;

class Chunks {
public:
    explicit Chunks(const TableTextSink& out) : out_(out) {}
    std::string& text() { return text_; }
    // Hands on what is gathered once there is enough of it (or `all`).
    bool pass(bool all = false) {
        if (text_.empty() || (!all && text_.size() < table_chunk)) return true;
        const bool ok = out_(text_);
        text_.clear();
        return ok;
    }

private:
    const TableTextSink& out_;
    std::string text_;
};

void append_csv_header(std::string& out, std::string_view line_end) {
    for (std::size_t i = 0; i < column_count; ++i) {
        if (i > 0) out += ',';
        out += columns[i];
    }
    out += line_end;
}

void append_csv_row(std::string& out, const SegmentSummary& s, std::string_view line_end) {
    const std::vector<Cell> row = cells(s);
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += ',';
        append_csv(out, row[i].text);
    }
    out += line_end;
}

void append_json_row(std::string& out, const SegmentSummary& s) {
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

// The cells of the text form: "-" for none.
std::vector<std::string> text_cells(const SegmentSummary& s) {
    std::vector<std::string> row;
    for (Cell& cell : cells(s)) row.push_back(cell.text.empty() ? "-" : std::move(cell.text));
    return row;
}

void append_text_row(std::string& out, const std::vector<std::string>& row, const std::vector<std::size_t>& width,
                     bool header) {
    for (std::size_t i = 0; i < column_count; ++i) {
        if (i > 0) out += "  ";
        // Numbers to the right, the header and letters to the left.
        const std::string pad(width[i] - row[i].size(), ' ');
        if (header || i == 1) {
            out += row[i] + (i + 1 < column_count ? pad : std::string());
        } else {
            out += pad + row[i];
        }
    }
    out += '\n';
}

}  // namespace

bool write_table_csv(const SegmentRows& rows, const TableTextSink& out, std::string_view line_end) {
    Chunks chunks(out);
    append_csv_header(chunks.text(), line_end);
    const bool all = rows([&](const SegmentSummary& s) {
        append_csv_row(chunks.text(), s, line_end);
        return chunks.pass();
    });
    return chunks.pass(true) && all;
}

bool write_table_json(const SegmentRows& rows, const TableTextSink& out) {
    Chunks chunks(out);
    const bool all = rows([&](const SegmentSummary& s) {
        append_json_row(chunks.text(), s);
        return chunks.pass();
    });
    return chunks.pass(true) && all;
}

bool write_table_text(const SegmentRows& rows, const TableTextSink& out) {
    const std::vector<std::string> header(std::begin(columns), std::end(columns));
    std::vector<std::size_t> width(column_count, 0);
    const auto widen = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < column_count; ++i) width[i] = std::max(width[i], row[i].size());
    };
    widen(header);
    if (!rows([&](const SegmentSummary& s) {
            widen(text_cells(s));
            return true;
        })) {
        return false;
    }
    Chunks chunks(out);
    append_text_row(chunks.text(), header, width, true);
    const bool all = rows([&](const SegmentSummary& s) {
        append_text_row(chunks.text(), text_cells(s), width, false);
        return chunks.pass();
    });
    return chunks.pass(true) && all;
}

std::string segment_table_csv(const OverviewCollector& data, std::string_view line_end) {
    std::string out;
    write_table_csv(rows_of(data), into(out), line_end);
    return out;
}

std::string segment_table_json(const OverviewCollector& data) {
    std::string out;
    write_table_json(rows_of(data), into(out));
    return out;
}

std::string segment_table_text(const OverviewCollector& data) {
    std::string out;
    write_table_text(rows_of(data), into(out));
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

void NumberedRows::piece(const SegmentSummary& piece, bool joins) {
    if (join_.joins(joins)) {
        SegmentJoin::join(held_, piece);
        return;
    }
    give();
    held_ = piece;
    join_.number(held_);
    holding_ = true;
}

void NumberedRows::give() {
    if (holding_ && !failed_ && !sink_(held_)) failed_ = true;
    holding_ = false;
}

bool NumberedRows::finish() {
    give();
    return !failed_;
}

namespace {

// A piece in the scratch file: these bytes, then its four texts.
// (Read back by the process that wrote it: the bytes of the struct as
// they are in memory.)
struct SpilledPiece {
    std::int64_t first_line;
    std::int64_t last_line;
    std::int64_t start_elapsed;
    std::int64_t end_elapsed;
    std::int64_t rows;
    std::uint32_t start_time;
    std::uint32_t end_time;
    std::int32_t start_stamp;
    std::int32_t end_stamp;
    Decimal charge_start;
    Decimal charge_end;
    ValueRange voltage;
    ValueRange current;
    ValueRange temperature;
    std::uint32_t text_sizes[4];
    char type;
    bool has_charge;
    bool joins;
};

static_assert(std::is_trivially_copyable_v<SpilledPiece>);

// Writes gathered before they go to the scratch file.
constexpr std::size_t spill_buffer = 64 * 1024;

// Reads a scratch file back from its start in pieces of spill_buffer, or
// the pieces that never left memory.
class SpillReader {
public:
    explicit SpillReader(File& file) : file_(&file), buffer_(spill_buffer, '\0') {}
    explicit SpillReader(std::string_view kept) : bytes_(kept.data()), held_(kept.size()) {}
    bool get(void* out, std::size_t n) {
        auto* to = static_cast<char*>(out);
        while (n > 0) {
            if (at_ == held_) {
                if (file_ == nullptr) return false;
                const std::int64_t got = file_->read(buffer_.data(), buffer_.size());
                if (got <= 0) return false;
                bytes_ = buffer_.data();
                held_ = static_cast<std::size_t>(got);
                at_ = 0;
            }
            const std::size_t take = std::min(n, held_ - at_);
            std::memcpy(to, bytes_ + at_, take);
            at_ += take;
            to += take;
            n -= take;
        }
        return true;
    }
    bool get(std::string& text, std::uint32_t size) {
        text.resize(size);
        return get(text.data(), size);
    }

private:
    File* file_ = nullptr;
    std::string buffer_;
    const char* bytes_ = nullptr;
    std::size_t at_ = 0;
    std::size_t held_ = 0;
};

}  // namespace

PieceSpill::PieceSpill(const Context& context) : fs_(context.fs()) {}

PieceSpill::~PieceSpill() = default;

void PieceSpill::piece(const SegmentSummary& s, bool joins) {
    if (failed_) return;
    SpilledPiece p;
    std::memset(static_cast<void*>(&p), 0, sizeof p);  // the padding too: the bytes go to a file
    p.first_line = s.first_line;
    p.last_line = s.last_line;
    p.start_elapsed = s.start_elapsed;
    p.end_elapsed = s.end_elapsed;
    p.rows = s.rows;
    p.start_time = s.start_time;
    p.end_time = s.end_time;
    p.start_stamp = s.start_stamp;
    p.end_stamp = s.end_stamp;
    p.charge_start = s.charge_start;
    p.charge_end = s.charge_end;
    p.voltage = s.voltage;
    p.current = s.current;
    p.temperature = s.temperature;
    const std::string* const texts[4] = {&s.start_time_text, &s.end_time_text, &s.start_stamp_text,
                                         &s.end_stamp_text};
    for (int i = 0; i < 4; ++i) p.text_sizes[i] = static_cast<std::uint32_t>(texts[i]->size());
    p.type = s.type;
    p.has_charge = s.has_charge;
    p.joins = joins;
    buffer_.append(reinterpret_cast<const char*>(&p), sizeof p);
    for (const std::string* text : texts) buffer_ += *text;
    ++pieces_;
    if (buffer_.size() >= spill_buffer) flush();
}

bool PieceSpill::flush() {
    if (failed_) return false;
    if (buffer_.empty()) return true;
    errno = 0;
    if (file_ == nullptr) file_ = fs_.create_scratch();
    if (file_ == nullptr || !file_->write(buffer_.data(), buffer_.size())) {
        failed_ = true;
        error_ = errno;
    }
    buffer_.clear();
    return !failed_;
}

bool PieceSpill::replay(int sequence_position, const SegmentRowSink& sink) {
    NumberedRows rows(sequence_position, sink);
    if (failed_) return false;
    // Pieces that never filled the buffer are read where they are; else
    // the rest joins them in the scratch file (no file is made now).
    if (file_ != nullptr && (!flush() || file_->seek(0) != 0)) return false;
    if (pieces_ > 0) {
        SpillReader reader = file_ != nullptr ? SpillReader(*file_) : SpillReader(buffer_);
        SegmentSummary s;
        for (std::int64_t i = 0; i < pieces_ && !rows.failed(); ++i) {
            SpilledPiece p;
            if (!reader.get(&p, sizeof p)) return false;
            s.first_line = p.first_line;
            s.last_line = p.last_line;
            s.start_elapsed = p.start_elapsed;
            s.end_elapsed = p.end_elapsed;
            s.rows = p.rows;
            s.start_time = p.start_time;
            s.end_time = p.end_time;
            s.start_stamp = p.start_stamp;
            s.end_stamp = p.end_stamp;
            s.charge_start = p.charge_start;
            s.charge_end = p.charge_end;
            s.voltage = p.voltage;
            s.current = p.current;
            s.temperature = p.temperature;
            s.type = p.type;
            s.has_charge = p.has_charge;
            if (!reader.get(s.start_time_text, p.text_sizes[0]) || !reader.get(s.end_time_text, p.text_sizes[1]) ||
                !reader.get(s.start_stamp_text, p.text_sizes[2]) || !reader.get(s.end_stamp_text, p.text_sizes[3])) {
                return false;
            }
            rows.piece(s, p.joins);
        }
    }
    return rows.finish();
}

int spill_segments(const char* path, PieceSpill& spill, int& sequence_position, const Context& context,
                   FailureCause* cause) {
    sequence_position = 0;
    OverviewCollector data(OverviewCollector::Gather::table);
    data.hand_pieces_to(&spill);
    if (!gather_segments(path, data, context, nullptr, cause)) return -1;
    sequence_position = data.sequence_position();
    data.finish(sequence_position);
    return spill.ok() ? 0 : -1;
}

// The rows of a gatherer that writes them as its segments close: into the
// new table file, created with the first of them (the export directories
// are there by then), numbered from the position the extraction named.
// Before a position is named (an extraction that finds it as it goes), the
// pieces wait in a scratch file and are numbered when the table is
// written.
class SegmentTableGather::Streamed {
public:
    Streamed(const Context& context, const OutputLayout& layout) : context_(context), layout_(layout) {}

    void numbered_from(int sequence_position) {
        sequence_position_ = sequence_position;
        named_ = true;
    }

    // Rows from the start, none written; the sink of the table's pieces.
    PieceSink& start() {
        discard();
        rows_.reset();
        spill_.reset();
        if (!named_) {
            spill_ = std::make_unique<PieceSpill>(context_);
            return *spill_;
        }
        rows_ = std::make_unique<NumberedRows>(sequence_position_,
                                               [this](const SegmentSummary& s) { return row(s); });
        return *rows_;
    }

    // Ends the rows numbered from `sequence_position` (the one named, if
    // one was) and moves the file to its name.
    bool commit(int sequence_position) {
        bool rows = false;
        if (rows_ != nullptr) {
            rows = sequence_position == sequence_position_ && rows_->finish();
        } else if (spill_ != nullptr) {
            rows = spill_->replay(sequence_position, [this](const SegmentSummary& s) { return row(s); });
        }
        if (!rows || !open()) {
            discard();
            return false;
        }
        const bool moved = output_->commit();
        discard();
        return moved;
    }

    void discard() {
        output_.reset();
        writer_ = nullptr;
        failed_ = false;
    }

private:
    bool open() {
        if (writer_ != nullptr) return true;
        if (failed_) return false;
        context_.fs().make_directory(layout_.export_root.c_str());
        output_ = std::make_unique<OutputFile>(context_, segment_table_path(layout_, context_));
        writer_ = output_->create();
        if (writer_ == nullptr) {
            failed_ = true;
            return false;
        }
        text_.clear();
        append_csv_header(text_, "\n");
        return writer_->write(text_);
    }

    bool row(const SegmentSummary& s) {
        if (!open()) return false;
        text_.clear();
        append_csv_row(text_, s, "\n");
        return writer_->write(text_);
    }

    const Context& context_;
    const OutputLayout layout_;
    int sequence_position_ = 0;
    bool named_ = false;
    std::unique_ptr<NumberedRows> rows_;
    std::unique_ptr<PieceSpill> spill_;
    std::unique_ptr<OutputFile> output_;
    TextWriter* writer_ = nullptr;
    bool failed_ = false;
    std::string text_;
};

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
    // The range's view of the file, until its end_range() returns.
    File* view = nullptr;
    bool taken = false;  // every line of the range went into `into`
    bool over = false;   // its thread is done with it (under merge_mutex_)
};

SegmentTableGather::SegmentTableGather(const Context& context)
    : context_(context), data_(std::make_unique<OverviewCollector>(OverviewCollector::Gather::table)) {}

SegmentTableGather::SegmentTableGather(const Context& context, const OutputLayout& layout)
    : context_(context),
      streamed_(std::make_unique<Streamed>(context_, layout)),
      data_(std::make_unique<OverviewCollector>(OverviewCollector::Gather::table)) {}

SegmentTableGather::~SegmentTableGather() = default;

void SegmentTableGather::fresh_table() {
    data_ = std::make_unique<OverviewCollector>(OverviewCollector::Gather::table);
    if (streamed_ != nullptr) data_->hand_pieces_to(&streamed_->start());
}

void SegmentTableGather::numbered_from(int sequence_position) {
    if (streamed_ != nullptr) streamed_->numbered_from(sequence_position);
    restart();
}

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
    range.view = &file;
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
    if (range.into->range_full()) {
        range.into = nullptr;
        range.own.reset();
    }
}

void SegmentTableGather::end_range(std::size_t index, bool complete) {
    Range& range = *ranges_[index];
    if (range.into != nullptr) {
        if (range.own != nullptr) range.own->end_range();
        range.taken = complete;
    }
    {
        const std::lock_guard<std::mutex> lock(merge_mutex_);
        range.over = true;
        if (merging_) return;
        merging_ = true;
    }
    // The range's view reads at positions while this call lasts.
    merge_ready(*range.view);
}

void SegmentTableGather::merge_ready(File& file) {
    for (;;) {
        std::size_t k = 0;
        {
            const std::lock_guard<std::mutex> lock(merge_mutex_);
            if (merged_ == ranges_.size() || !ranges_[merged_]->over) {
                merging_ = false;
                return;
            }
            k = merged_;
        }
        // A table that cannot be had, for want of memory too, fails the
        // table alone: the segment files are the extraction's.
        if (!merge_failed_) {
            try {
                if (!merge_range(k, file)) merge_failed_ = true;
            } catch (const std::bad_alloc&) {
                merge_failed_ = true;
            }
        }
        ranges_[k]->own.reset();
        const std::lock_guard<std::mutex> lock(merge_mutex_);
        ++merged_;
    }
}

void SegmentTableGather::end_ranges(File& file) {
    // Every range is over now; one that never began is read again.
    {
        const std::lock_guard<std::mutex> lock(merge_mutex_);
        for (const auto& range : ranges_) range->over = true;
        merging_ = true;
    }
    merge_ready(file);
    complete_ = !ranges_.empty() && !merge_failed_ && merged_ == ranges_.size();
    ranges_.clear();
}

bool SegmentTableGather::merge_range(std::size_t k, File& file) {
    Range& range = *ranges_[k];
    if (range.taken) {
        if (k > 0) data_->merge_range(*range.own);
        return true;
    }
    // The first range went into the table itself: it starts again.
    if (k == 0) fresh_table();
    const std::int64_t size = ranges_.back()->end;
    Context context = range_reader_context(context_);
    context.progress = nullptr;
    FileView view(file);
    const std::int64_t offset = data_->lines();
    std::int64_t lines = 0;
    const ReadEnd end = read_range(view, size, range.start, range.end, context, lines,
                                   [&](std::string_view line, const LineCommas& commas, std::int64_t number) {
                                       hand_on(*data_, line, commas, offset + number);
                                       return true;
                                   });
    return read_complete(end);
}

void SegmentTableGather::restart() {
    fresh_table();
    ranges_.clear();
    merged_ = 0;
    merging_ = false;
    merge_failed_ = false;
    complete_ = true;
}

void SegmentTableGather::line(std::string_view line, const DataLine* data, std::int64_t number) {
    data_->on_line(line, number, data);
}

bool SegmentTableGather::write(const OutputLayout& layout, int sequence_position, const Context& context) {
    if (!complete_) {
        if (streamed_ != nullptr) streamed_->discard();
        return false;
    }
    data_->finish(sequence_position);
    if (streamed_ != nullptr) return streamed_->commit(sequence_position);
    return write_segment_table(*data_, layout, context);
}

}  // namespace cellpost
