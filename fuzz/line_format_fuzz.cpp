// Fuzz target of the line format and the line reader.
//
// The input is taken as one line and as a file. As a line, the field split
// and the comma masks must agree with a byte-by-byte walk, and the
// conversions with strtoll and sscanf; scanned as a text, it must give the
// lines that a search for LF gives. As a file, it is streamed through a LineReader with read and line
// sizes taken from its first bytes: the lines and the tail handed on must
// put the input together again, and a reading that stops on a long line
// must have met one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/reference_conversions.hpp"
#include "measurement/data_line.hpp"
#include "measurement/line_format.hpp"
#include "measurement/line_reader.hpp"
#include "measurement/line_scan.hpp"
#include "support/context.hpp"
#include "support/file_system.hpp"

namespace {

using namespace cellpost;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

class InputFile final : public File {
public:
    explicit InputFile(std::string_view bytes) : bytes_(bytes) {}
    std::int64_t read(void* buffer, std::size_t n) override {
        const std::size_t left = bytes_.size() - offset_;
        const std::size_t take = n < left ? n : left;
        std::memcpy(buffer, bytes_.data() + offset_, take);
        offset_ += take;
        return static_cast<std::int64_t>(take);
    }
    bool write(const void*, std::size_t) override { return false; }
    std::int64_t seek(std::int64_t offset) override {
        if (offset < 0 || static_cast<std::size_t>(offset) > bytes_.size()) return -1;
        offset_ = static_cast<std::size_t>(offset);
        return offset;
    }
    bool sync() override { return true; }
    bool close() override { return true; }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

using cellpost::testing::reference_int64;
using cellpost::testing::reference_time_of_day;

void check_line(std::string_view line) {
    FieldSplit split;
    const bool well_formed = split_fields(line, split);
    require(static_cast<int>(split.count) == count_fields(line));
    require(well_formed == (split.count == field_count));
    LineCommas commas;
    line_commas(line, commas);
    require(commas.fields() == split.count);
    require(commas.held() == (line.size() <= LineCommas::max_length));
    std::uint8_t numbers[field_count - 1];
    std::uint32_t offsets[field_count - 1];
    for (std::uint8_t k = 0; k < field_count - 1; ++k) numbers[k] = static_cast<std::uint8_t>(k + 1);
    const std::uint32_t to_pick = split.count - 1 < field_count - 1 ? split.count - 1 : field_count - 1;
    // Every kernel this processor runs picks the same commas, by number and
    // by mask.
    std::size_t kernel_count = 0;
    const ScanKernel* const kernels = scan_kernels(kernel_count);
    bool picked = false;
    for (std::size_t i = 0; i < kernel_count; ++i) {
        line_commas(line, commas, kernels[i]);
        std::uint32_t by_mask[field_count - 1];
        picked = commas.held() && to_pick > 0 && commas.pick(numbers, to_pick, offsets);
        require(picked == (commas.held() && to_pick > 0 && split.count - 1 == to_pick));
        const bool masked = commas.held() && to_pick > 0 &&
                            commas.pick_mask((std::uint64_t{1} << to_pick) - 1, to_pick, by_mask);
        require(masked == picked);
        for (std::uint32_t k = 0; masked && k < to_pick; ++k) require(by_mask[k] == offsets[k]);
    }
    if (well_formed && commas.held()) {
        // The commas a pick leaves out, found again between two it holds.
        static constexpr std::uint8_t ends[] = {1, 14, 20, 24};
        const DataLine ends_only(line, commas, ends);
        const DataLine between = ends_only.with_commas_between(14, 20);
        for (int k = 15; k <= 20; ++k) require(between.field(k) == split.field(line, k));
    }
    std::size_t begin = 0;
    std::uint32_t k = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] != ',') continue;
        const std::string_view field = line.substr(begin, i - begin);
        if (i < line.size() && k < field_count - 1) require(split.comma[k] == i);
        if (i < line.size() && picked && k < field_count - 1) require(offsets[k] == i);
        require(parse_int64(field) == reference_int64(field));
        require(parse_int32(field) == cellpost::testing::reference_int32(field));
        if (k == 0) require(parse_time_of_day(field) == reference_time_of_day(field));
        ++k;
        begin = i + 1;
    }
    if (well_formed) {
        std::uint32_t seconds = 0;
        require(get_time_of_day(line, seconds) == 0);
        require(seconds == reference_time_of_day(split.field(line, 1)));
        std::int32_t number = 0;
        std::int32_t type = 0;
        std::string parameters;
        require(parse_command_fields(line, number, type, parameters) == 0);
        require(parameters == split.fields_with_commas(line, 17, 20));
    }
}

void check_scan(std::string_view text) {
    std::size_t at = 0;
    const ScanEnd end = scan_lines(text.data(), text.data() + text.size(), [&](std::string_view line, const LineCommas& c) {
        const std::size_t lf = text.find('\n', at);
        require(lf != std::string_view::npos && line.data() == text.data() + at && line.size() == lf - at + 1);
        require(static_cast<int>(c.fields()) == count_fields(line));
        at = lf + 1;
        return true;
    });
    require(!end.stopped && end.rest == text.data() + at && text.find('\n', at) == std::string_view::npos);
}

void check_reader(std::string_view text, std::size_t read_size, std::size_t max_line) {
    InputFile file(text);
    Context context;
    context.console = nullptr;
    context.read_size = read_size;
    context.max_line = max_line;
    LineReader reader(file, static_cast<std::int64_t>(text.size()), context);
    std::string joined;
    bool long_line = false;
    const ReadEnd end = reader.run(
        [&](std::string_view line, std::int64_t) {
            require(!line.empty() && line.back() == '\n' && line.size() <= max_line);
            require(line.find('\n') == line.size() - 1);
            joined += line;
            return true;
        },
        [&](std::string_view tail) { joined += tail; });
    if (read_complete(end)) {
        require(joined == text);
    } else {
        require(end == ReadEnd::line_too_long);
        // The next line after what was handed on is too long.
        const std::size_t lf = text.find('\n', joined.size());
        long_line = lf != std::string_view::npos && lf - joined.size() + 1 > max_line;
        require(text.substr(0, joined.size()) == joined && long_line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_line(text);
    check_scan(text);
    if (size >= 2) {
        const std::size_t read_size = 1 + data[0] % 64;
        const std::size_t max_line = 1 + data[1] % 160;
        check_reader(text.substr(2), read_size, max_line);
    }
    return 0;
}
