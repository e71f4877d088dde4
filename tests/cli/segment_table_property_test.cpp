// The segment table that a split writes is the table of its segment files:
// each numbered row describes exactly the file of that number, parsed back,
// on generated files with faults and odd content, split at several positions
// and on 1, 2, 3 and 8 threads. CELLPOST_TABLE_PROPERTY_FILES=N sets how many
// files are generated (a long run: thousands).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_program.hpp"
#include "common/test_support.hpp"
#include "driver/driver.hpp"
#include "generator.hpp"
#include "measurement/decimal.hpp"
#include "measurement/line_format.hpp"
#include "overview/overview_file.hpp"
#include "overview/segment_table.hpp"
#include "segments/segment_model.hpp"

namespace cellpost {
namespace {

using testing::ScratchDirectory;

// The cells of one CSV line, quotes undone.
std::vector<std::string> csv_cells(std::string_view line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

// The columns of a segment file's row: the file's bytes between commas,
// never quoted.
std::vector<std::string> row_columns(std::string_view row) {
    std::vector<std::string> columns;
    for (std::size_t start = 0;;) {
        const std::size_t comma = row.find(',', start);
        columns.emplace_back(row.substr(start, comma - start));
        if (comma == std::string_view::npos) return columns;
        start = comma + 1;
    }
}

// The lines of a file whose lines end in CR LF, without their line ends.
std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "a line without CR LF";
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

enum Column {
    number,
    type,
    index,
    first_line,
    last_line,
    start_time,
    end_time,
    start_stamp,
    end_stamp,
    duration_s,
    rows,
    charge_start,
    charge_end,
    charge_change,
    voltage_min,
    voltage_max,
    current_min,
    current_max,
    temperature_min,
    temperature_max,
    column_count
};

// The least and greatest decimal of a column of the rows, and its first and
// last; each empty when no row holds one.
struct ColumnValues {
    std::string min, max, first, last;
};

ColumnValues column_values(const std::vector<std::vector<std::string>>& file_rows, std::size_t column) {
    ColumnValues out;
    Decimal low;
    Decimal high;
    for (const auto& row : file_rows) {
        Decimal value;
        if (!parse_decimal(row[column], value)) continue;
        if (out.first.empty()) {
            out.first = row[column];
            low = high = value;
            out.min = out.max = row[column];
        }
        out.last = row[column];
        if (compare(value, low) < 0) {
            low = value;
            out.min = row[column];
        }
        if (compare(value, high) > 0) {
            high = value;
            out.max = row[column];
        }
    }
    return out;
}

// Equal as decimals, or both empty.
void expect_same_value(const std::string& table, const std::string& file, const std::string& what) {
    if (file.empty() || table.empty()) {
        EXPECT_EQ(table.empty(), file.empty()) << what << ": table '" << table << "', file '" << file << "'";
        return;
    }
    Decimal a;
    Decimal b;
    ASSERT_TRUE(parse_decimal(table, a)) << what << ": '" << table << "'";
    ASSERT_TRUE(parse_decimal(file, b)) << what << ": '" << file << "'";
    EXPECT_EQ(compare(a, b), 0) << what << ": table '" << table << "', file '" << file << "'";
}

// A numbered row of the table against its segment file at `path`.
void expect_row_of_file(const std::vector<std::string>& cells, const std::string& path,
                        const std::string& what) {
    ASSERT_TRUE(std::filesystem::exists(testing::utf8_path(path))) << what;
    std::vector<std::string> file_lines = crlf_lines(testing::read_file(path));
    ASSERT_FALSE(file_lines.empty()) << what;
    std::vector<std::vector<std::string>> file_rows;
    for (std::size_t k = 1; k < file_lines.size(); ++k) file_rows.push_back(row_columns(file_lines[k]));
    ASSERT_EQ(cells[rows], std::to_string(file_rows.size())) << what;
    ASSERT_FALSE(file_rows.empty()) << what;
    for (const auto& row : file_rows) ASSERT_EQ(row.size(), 7u) << what;
    EXPECT_EQ(cells[type], std::string(1, segment_letter(parse_int32(file_rows.front()[6])))) << what;
    EXPECT_EQ(cells[start_time], file_rows.front()[0]) << what;
    EXPECT_EQ(cells[end_time], file_rows.back()[0]) << what;
    EXPECT_EQ(cells[start_stamp], file_rows.front()[1]) << what;
    EXPECT_EQ(cells[end_stamp], file_rows.back()[1]) << what;
    const ColumnValues charge = column_values(file_rows, 5);
    expect_same_value(cells[charge_start], charge.first, what + " charge_start");
    expect_same_value(cells[charge_end], charge.last, what + " charge_end");
    const std::pair<Column, std::size_t> ranges[] = {
        {voltage_min, 3}, {current_min, 2}, {temperature_min, 4}};
    for (const auto& [min_column, file_column] : ranges) {
        const ColumnValues values = column_values(file_rows, file_column);
        expect_same_value(cells[min_column], values.min,
                          what + " min of column " + std::to_string(file_column));
        expect_same_value(cells[min_column + 1], values.max,
                          what + " max of column " + std::to_string(file_column));
    }
}

// Compares the table in `layout` with the segment files beside it, and
// returns the table's bytes.
std::string expect_table_of_files(const OutputLayout& layout, int position, const std::string& about) {
    const std::string table_text = testing::read_file(segment_table_path(layout));
    const std::vector<std::string> lines = crlf_lines(table_text);
    EXPECT_FALSE(lines.empty()) << about;
    int numbered = 0;
    std::int64_t expected_index = 1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = csv_cells(lines[i]);
        EXPECT_EQ(cells.size(), static_cast<std::size_t>(column_count)) << about << " row " << i;
        if (cells.size() != static_cast<std::size_t>(column_count)) continue;
        // Every segment that the split counts is a row, in order, numbered
        // inside the export window.
        const std::int64_t row_index = std::stoll(cells[index]);
        EXPECT_EQ(row_index, expected_index++) << about << " row " << i;
        const int file_number = segment_file_number(row_index, position);
        EXPECT_EQ(cells[number], file_number > 0 ? std::to_string(file_number) : std::string()) << about;
        if (cells[number].empty()) continue;
        ++numbered;
        expect_row_of_file(cells, layout.segment_path(file_number), about + " segment " + cells[number]);
    }
    // Every segment file has its row, and no other is there.
    int files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(testing::utf8_path(layout.export_directory))) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, numbered) << about;
    return table_text;
}

// A generated file of faults and odd content, a few hundred lines, and
// sometimes without its last line end.
std::string generated_file(std::uint64_t seed, std::mt19937_64& random) {
    generator::Options options;
    options.seed = seed;
    options.lines = 300 + static_cast<std::int64_t>(random() % 900);
    options.faults = random() % 2 == 0;
    options.odd = random() % 4 != 0;
    constexpr std::uint32_t intervals[] = {1000, 1, 7, 333, 999};
    options.sample_interval_ms = intervals[random() % std::size(intervals)];
    options.extra_segments = static_cast<int>(random() % 4);
    std::string text = generator::generate(options);
    if (random() % 3 == 0) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    return text;
}

int file_count() {
    const char* text = std::getenv("CELLPOST_TABLE_PROPERTY_FILES");
    const int count = text == nullptr ? 0 : std::atoi(text);
    return count > 0 ? count : 20;
}

// A split or a run of `path` into `directory` (made here).
Outcome perform(Operation operation, const std::string& path, int position, int threads,
                const std::string& directory, std::int64_t min_range_size = 2048) {
    std::filesystem::create_directories(testing::utf8_path(directory));
    Request request;
    request.operation = operation;
    request.path = path;
    request.position = position;
    request.threads = threads;
    request.output_dir = directory;
    Context context = testing::quiet_context();
    context.threads = threads;
    // Ranges of a few kilobytes, so that small files are read in ranges.
    context.min_range_size = min_range_size;
    return perform_file(request, nullptr, context);
}

// The overview's segments (gathered from the check's pass) and the table
// alone (from a pass of its own, in ranges) are those of a split at the
// position the check finds.
void expect_overview_and_table_alone_agree(const ScratchDirectory& scratch, const std::string& path, int n) {
    const std::string about = "file " + std::to_string(n);
    const std::string directory = scratch / "overview";
    std::filesystem::create_directories(testing::utf8_path(directory));
    OverviewCollector overview;
    OverviewResult result;
    ASSERT_EQ(gather_overview(nullptr, path.c_str(), output_layout_in(path.c_str(), directory), overview, result,
                              testing::quiet_context()),
              0)
        << about;
    Context context = testing::quiet_context();
    context.threads = 3;
    context.min_range_size = 2048;
    OverviewCollector alone(OverviewCollector::Gather::table);
    int position = 0;
    ASSERT_EQ(collect_segments(path.c_str(), alone, position, context), 0) << about;
    // A check stopped part of the way (an error counter of -1) has seen only
    // part of the file.
    if (!result.check.ok()) return;
    EXPECT_EQ(position, result.sequence_position) << about;
    const std::string table = segment_table_csv(alone, "\r\n");
    EXPECT_EQ(segment_table_csv(overview, "\r\n"), table) << about;
    if (position < 1) return;
    const Outcome o = perform(Operation::split, path, position, 1, scratch / "at_position");
    ASSERT_GT(o.segment_files, 0) << about << ": " << o.text;
    EXPECT_EQ(testing::read_file(segment_table_path(o.layout)), table) << about;
}

TEST(SegmentTableProperty, EveryNumberedRowIsItsSegmentFile) {
    ScratchDirectory scratch;
    std::mt19937_64 random(20270101);
    const int count = file_count();
    int compared = 0;
    for (int n = 0; n < count; ++n) {
        const std::uint64_t seed = 1000 + static_cast<std::uint64_t>(n);
        const std::string path = scratch / ("f" + std::to_string(n) + ".csv");
        testing::write_file(path, generated_file(seed, random));
        const int positions[] = {1, 2 + static_cast<int>(random() % 12)};
        for (const int position : positions) {
            std::string first_table;
            for (const int threads : {1, 2, 3, 8}) {
                const Outcome o = perform(Operation::split, path, position, threads,
                                               scratch / ("out" + std::to_string(threads)));
                const std::string about = "file " + std::to_string(n) + " (seed " + std::to_string(seed) +
                                          ") at " + std::to_string(position) + " on " +
                                          std::to_string(threads);
                // A split at a position beyond the file's segments writes
                // nothing, and no table.
                if (o.segment_files == 0 && o.error.find("no segment file written") != std::string::npos)
                    continue;
                ASSERT_GT(o.segment_files, 0) << about << ": " << o.text;
                ++compared;
                const std::string table = expect_table_of_files(o.layout, position, about);
                if (first_table.empty()) first_table = table;
                EXPECT_EQ(table, first_table) << about << ": the table differs from that of one thread";
                if (::testing::Test::HasFailure()) return;
            }
        }
        expect_overview_and_table_alone_agree(scratch, path, n);
        // The run splits where the check finds the standard sequence: on one
        // thread in the check's pass, the position found as it goes.
        for (const int threads : {3, 1}) {
            const Outcome o = perform(Operation::run, path, 0, threads, scratch / "run");
            if (o.segment_files > 0) {
                ++compared;
                expect_table_of_files(o.layout, o.sequence_position,
                                      "run of file " + std::to_string(n) + " on " + std::to_string(threads) +
                                          " threads");
            }
        }
        std::filesystem::remove(testing::utf8_path(path));
        if (::testing::Test::HasFailure()) return;
    }
    // Most splits write files; a position beyond a file's segments writes none.
    EXPECT_GT(compared, count * 4) << "tables compared";
    std::printf("%d tables compared with their segment files, from %d files\n", compared, count);
}

// The file of the split's four segments, whose last run of data lines (type
// 5 after type 6, the last line without its end) starts a segment that the
// letter rule does not see, with line ends CR LF, CR CR LF and LF: the table
// lists the four files, with their stamps above 2^31.
TEST(SegmentTableProperty, MixedLineEndsAndALastSegmentTheLetterRuleDoesNotSee) {
    ScratchDirectory scratch;
    const int types[] = {2, 2, 1, 4, 3, 3, 4, 2, 2, 6, 6, 5, 5};
    const char* const ends[] = {"\r\n", "\r\r\n", "\n"};
    std::string text = "Time,Stamp,a,b,c,d,I,U,T,e,f,g,Q,h,N,Type,p1,p2,p3,p4,i,j,k,E,F\r\n";
    int command = 0;
    int previous = 0;
    for (int i = 0; i < static_cast<int>(std::size(types)); ++i) {
        if (types[i] != previous) ++command;
        previous = types[i];
        char line[256];
        std::snprintf(line, sizeof line,
                      "10:00:%02d,%lld,0,0,0,0,%.3f,3.%d,24.%d,0,0,0,%d.5,0,%d,%d,1,2,3,4,0,0,0,5,0x0001%s",
                      i, 3037957880LL + i, 0.1 * (i % 4) - 0.15, 700 + i, i, 800 + i, command, types[i],
                      i + 1 < static_cast<int>(std::size(types)) ? ends[i % 3] : "");
        text += line;
    }
    const std::string path = scratch / "mixed.csv";
    testing::write_file(path, text);
    for (const int threads : {1, 2, 3, 8}) {
        const Outcome o =
            perform(Operation::split, path, 1, threads, scratch / ("out" + std::to_string(threads)), 64);
        ASSERT_EQ(o.segment_files, 4) << threads << ": " << o.text;
        expect_table_of_files(o.layout, 1, "mixed on " + std::to_string(threads));
        const std::vector<std::string> lines = crlf_lines(testing::read_file(segment_table_path(o.layout)));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(csv_cells(lines[4])[type], "R");
        EXPECT_EQ(csv_cells(lines[4])[end_stamp], "3037957891");
        EXPECT_EQ(csv_cells(lines[4])[rows], "1") << "the last line, without its end, is in no segment";
    }
}

// The tool writes the same tables: a few files, split at the first segment
// and on 1 and 3 threads.
// A file whose standard sequence lies beyond its first 100,000 segments:
// the table streamed beside the split and the run, and the table alone,
// keep every segment and number the window's rows by its segment files.
TEST(SegmentTableProperty, AFileOfMoreSegmentsThanTheOverviewShows) {
    ScratchDirectory scratch;
    generator::Options options;
    options.seed = 5;
    options.extra_segments = 100050;
    const std::string path = scratch / "many.csv";
    testing::write_file(path, generator::generate(options));
    std::string table;
    for (const Operation operation : {Operation::split, Operation::run}) {
        for (const int threads : {1, 8}) {
            SCOPED_TRACE(threads);
            const Outcome o = perform(operation, path, 100051, threads, scratch / "out");
            ASSERT_EQ(o.segment_files, 27) << o.text;
            ASSERT_EQ(o.sequence_position, 100051);
            const std::string text = expect_table_of_files(o.layout, o.sequence_position, "many segments");
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100078);
            if (table.empty()) table = text;
            EXPECT_EQ(text, table);
        }
    }
    for (const int threads : {1, 8}) {
        Context context = testing::quiet_context();
        context.threads = threads;
        OverviewCollector alone(OverviewCollector::Gather::table);
        int position = 0;
        ASSERT_EQ(collect_segments(path.c_str(), alone, position, context), 0);
        EXPECT_EQ(position, 100051);
    }
}

TEST(SegmentTableProperty, TheToolWritesTheTableOfItsFiles) {
    ScratchDirectory scratch;
    std::mt19937_64 random(7);
    for (int n = 0; n < 4; ++n) {
        const std::string path = scratch / ("t" + std::to_string(n) + ".csv");
        testing::write_file(path, generated_file(500 + static_cast<std::uint64_t>(n), random));
        for (const char* threads : {"1", "3"}) {
            const std::string out = scratch / (std::string("tool") + threads);
            const testing::ProgramOutcome run = testing::run_program(
                CELLPOST_TOOL, {"split", "-p", "1", "--threads", threads, "--output-dir", out, path},
                scratch.path());
            if (run.status != 0 && run.out.find("no segment file written") != std::string::npos) continue;
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            expect_table_of_files(output_layout_in(path.c_str(), out), 1,
                                  path + " with the tool on " + threads);
        }
    }
}

}  // namespace
}  // namespace cellpost
