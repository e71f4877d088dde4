// Fuzz target of the segment extraction on arbitrary file contents.
//
// The first bytes choose the reader's sizes, the sequence position and the
// diagnostics type; the rest is the file. Properties: the extraction fails
// only for a reason the file gives; after a success the segment files are
// numbered from 001 without a gap, each starts with the header, and their
// rows are exactly the projections of the input's data lines, in order:
// each file holds a run of consecutive data lines, and the files follow one
// another through the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "export/extract_segments.hpp"
#include "operation_fuzz.hpp"

namespace {

using namespace cellpost::fuzzing;

// The part of a field that a base-10 conversion reads.
std::string_view number_prefix(std::string_view field) {
    if (field.size() == 1 && field[0] >= '0' && field[0] <= '9') return field;
    const std::string text(field);
    char* end = nullptr;
    std::strtol(text.c_str(), &end, 10);
    return field.substr(0, static_cast<std::size_t>(end - text.c_str()));
}

// The row of every data line with at least 25 fields, in file order.
std::vector<std::string> projections(std::string_view text) {
    std::vector<std::string> rows;
    for (const std::string_view line : complete_lines(text)) {
        if (!starts_with_digit(line)) continue;
        const std::vector<std::string_view> f = fields_of(line);
        if (f.size() < 25) continue;
        std::string row;
        for (const std::size_t i : {0, 1, 6, 7, 8, 12}) {
            row += f[i];
            row += ',';
        }
        row += number_prefix(f[15]);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool refusable(std::string_view text, std::size_t max_line) {
    if (text.empty()) return true;
    for (const std::string_view line : complete_lines(text)) {
        if (line.size() > max_line) return true;
    }
    return false;
}

// The rows of a segment file, after its header; each must end in CR LF.
std::vector<std::string> rows_of(const std::string& file) {
    const std::string header = "Time [s], Time Stamp[ms], Cell Current [A], Cell Voltage [V], Cell "
                               "Temperature [deg C], Cell Charge [mAh], Command Type <1;6>\r\n";
    require(file.compare(0, header.size(), header) == 0);
    const std::string_view body = std::string_view(file).substr(header.size());
    require(tail_of(body).empty());
    std::vector<std::string> rows;
    for (std::string_view line : complete_lines(body)) {
        require(line.size() >= 2 && line[line.size() - 2] == '\r');
        line.remove_suffix(2);
        rows.emplace_back(line);
    }
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const cellpost::Context context = small_context(data[0], data[1]);
    const int position = 1 + data[2] % 6;
    const char type = (data[3] & 1) != 0 ? 'f' : 'l';
    const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);
    Scratch& directory = scratch();
    const std::string path = directory.start(input);

    const int result = cellpost::extract_segments(nullptr, path.c_str(), position, type, context);
    require(read_file(path) == input);
    if (result != 0) {
        require(result == -1 && refusable(input, context.max_line));
        return 0;
    }

    const auto export_directory = directory.path() / "Data_exported" / "cell_data_exported";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(export_directory)) {
        (void)entry;
        ++files;
    }
    require(files <= 27);
    const std::vector<std::string> expected = projections(input);
    std::size_t next = 0;  // index in `expected` after the last row seen
    for (std::size_t n = 1; n <= files; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "cell_segment_%03zu.csv", n);
        require(entry_exists(export_directory / name));
        const std::vector<std::string> rows = rows_of(read_file(export_directory / name));
        require(!rows.empty());
        // The file's rows are a run of consecutive data lines after the
        // last row of the file before. Lines can repeat: the earliest run
        // that matches leaves the most room for the files after it.
        std::size_t start = next;
        while (start + rows.size() <= expected.size() &&
               !std::equal(rows.begin(), rows.end(), expected.begin() + static_cast<std::ptrdiff_t>(start))) {
            ++start;
        }
        require(start + rows.size() <= expected.size());
        next = start + rows.size();
    }
    return 0;
}
