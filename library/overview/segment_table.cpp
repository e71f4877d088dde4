#include "overview/segment_table.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include "measurement/line_reader.hpp"
#include "support/file_system.hpp"
#include "support/paths.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

namespace {

constexpr std::string_view standard_sequence = "CRDDDDDDDDDDCRRRDDDDDDDDDD";

// The columns of every form, in order.
constexpr const char* columns[] = {
    "number",        "type",          "index",          "first_line",    "last_line",  "start_time",
    "end_time",      "start_stamp",   "end_stamp",      "duration_s",    "rows",       "charge_start",
    "charge_end",    "charge_change", "voltage_min",    "voltage_max",   "current_min", "current_max",
    "temperature_min", "temperature_max",
};
constexpr std::size_t column_count = sizeof columns / sizeof columns[0];

// The values of a segment as text, in column order; empty for none. The
// quoted flag marks the ones that are strings in JSON.
struct Cell {
    std::string text;
    bool quoted;
};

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
        {clock_text(s.start_time), true},
        {clock_text(s.end_time), true},
        {std::to_string(s.start_stamp), false},
        {std::to_string(s.end_stamp), false},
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

}  // namespace

int find_standard_sequence(std::string_view letters) {
    const std::size_t at = letters.find(standard_sequence);
    return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

bool gather_segments(const char* path, OverviewCollector& data, const Context& context,
                     const std::atomic<bool>* stop) {
    if (path == nullptr) return false;
    const std::int64_t size = file_size(path, context);
    FilePtr file = size > 0 ? context.fs().open_read(path) : nullptr;
    if (file == nullptr) return false;
    LineReader reader(*file, size, context);
    const ReadEnd end = reader.run([&](std::string_view line, const LineCommas& commas, std::int64_t number) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
        if (!is_data_line(line)) {
            data.on_line(line, number);
        } else {
            const DataLine picked(line, commas, tap_commas);
            data.on_line(line, number, &picked);
        }
        return true;
    });
    file->close();
    return read_complete(end);
}

int collect_segments(const char* path, OverviewCollector& data, int& sequence_position, const Context& context) {
    sequence_position = 0;
    if (!gather_segments(path, data, context)) return -1;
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
            out += row[i].text;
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
            } else if (row[i].quoted) {
                out += '"' + row[i].text + '"';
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
    auto out = TextWriter::create(context.fs(), segment_table_path(layout, context).c_str());
    if (out == nullptr) return false;
    out->write(segment_table_csv(data, "\n"));
    return out->close();
}

void SegmentTableTap::attach(Context& context) {
    context.on_read_line = &SegmentTableTap::on_line;
    context.read_line_user = this;
}

void SegmentTableTap::on_line(void* user, std::string_view line, const DataLine* data, std::int64_t number) {
    auto* tap = static_cast<SegmentTableTap*>(user);
    if (tap->first_pass_done_) return;
    if (number <= tap->last_line_) {
        tap->first_pass_done_ = true;
        return;
    }
    tap->last_line_ = number;
    tap->data_->on_line(line, number, data);
}

bool SegmentTableTap::write(const OutputLayout& layout, int sequence_position, const Context& context) {
    data_->finish(sequence_position);
    return write_segment_table(*data_, layout, context);
}

}  // namespace cellpost
