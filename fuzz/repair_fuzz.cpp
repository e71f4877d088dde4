// Fuzz target of the repair on arbitrary file contents.
//
// The first two bytes choose the reader's sizes, the rest is the file.
// Properties: a failed repair leaves the file as it was and nothing beside
// it, and fails only for a reason the file gives; a repair changes nothing
// but fields 16 to 20 of data lines; a file with nothing to mend comes out
// byte-identical, one with something to mend does not; repairing twice
// equals repairing once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "operation_fuzz.hpp"
#include "repair/repair_file.hpp"

namespace {

using namespace cellpost::fuzzing;

std::string parameters_of(const std::vector<std::string_view>& fields) {
    std::string text;
    for (std::size_t i = 16; i < 20; ++i) {
        text += fields[i];
        text += ',';
    }
    return text;
}

// What the file holds, read plainly: whether some line needs mending, and
// whether the repair has a reason to refuse it.
struct Reading {
    bool needs_mending = false;
    bool refusable = false;
};

Reading read_input(std::string_view text, std::size_t max_line) {
    Reading reading;
    reading.refusable = text.empty();
    bool have_first = false;
    std::int32_t number = 0;
    std::int32_t type = 0;
    std::string parameters;
    for (const std::string_view line : complete_lines(text)) {
        if (line.size() > max_line) reading.refusable = true;
        const std::string_view content = content_of(line);
        if (!starts_with_digit(content)) continue;
        const std::vector<std::string_view> fields = fields_of(content);
        if (fields.size() != 25) {
            reading.refusable = true;
            continue;
        }
        const std::int32_t line_number = reference_int32(fields[14]);
        const std::int32_t line_type = reference_int32(fields[15]);
        if (line_type == 0) reading.refusable = true;
        const std::string line_parameters = parameters_of(fields);
        if (!have_first || line_number != number) {
            have_first = true;
            number = line_number;
            type = line_type;
            parameters = line_parameters;
        } else if (line_type != type || line_parameters != parameters) {
            // A mended line takes another line's parameters and can grow
            // beyond the longest line.
            reading.needs_mending = true;
            reading.refusable = true;
        }
    }
    return reading;
}

// `after` differs from `before` at most in fields 16 to 20 of data lines.
void require_only_commands_changed(std::string_view before, std::string_view after) {
    const std::vector<std::string_view> old_lines = complete_lines(before);
    const std::vector<std::string_view> new_lines = complete_lines(after);
    require(old_lines.size() == new_lines.size());
    require(tail_of(before) == tail_of(after));
    for (std::size_t i = 0; i < old_lines.size(); ++i) {
        const std::string_view old_content = content_of(old_lines[i]);
        const std::string_view new_content = content_of(new_lines[i]);
        require(old_lines[i].substr(old_content.size()) == new_lines[i].substr(new_content.size()));
        if (!starts_with_digit(old_content)) {
            require(old_content == new_content);
            continue;
        }
        const std::vector<std::string_view> old_fields = fields_of(old_content);
        const std::vector<std::string_view> new_fields = fields_of(new_content);
        require(old_fields.size() == 25 && new_fields.size() == 25);
        for (std::size_t f = 0; f < 25; ++f) {
            if (f >= 15 && f < 20) continue;
            require(old_fields[f] == new_fields[f]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const cellpost::Context context = small_context(data[0], data[1]);
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    Scratch& directory = scratch();
    const std::string path = directory.start(input);
    const Reading reading = read_input(input, context.max_line);

    const int result = cellpost::repair_file(nullptr, path.c_str(), context);
    require(directory.names() == std::vector<std::string>{"cell.csv"});
    const std::string once = read_file(path);
    if (result != 0) {
        require(result == -1 && reading.refusable);
        require(once == input);
        return 0;
    }
    require_only_commands_changed(input, once);
    require((once == input) == !reading.needs_mending);

    require(cellpost::repair_file(nullptr, path.c_str(), context) == 0);
    require(directory.names() == std::vector<std::string>{"cell.csv"});
    require(read_file(path) == once);
    return 0;
}
