// Fuzz target of the check on arbitrary file contents.
//
// The first two bytes choose the reader's sizes, the rest is the file.
// Properties: the check leaves the file as it was; a completed check counts
// exactly the finding lines of its report, and the report ends with the
// total and the footer; a failed check still leaves a report with its
// failure and the total.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_file.hpp"
#include "operation_fuzz.hpp"

namespace {

using namespace cellpost::fuzzing;

bool is_finding(std::string_view line) {
    for (const std::string_view label : {"Info:      ", "Warning:   ", "Error:     "}) {
        if (line.substr(0, label.size()) == label) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const cellpost::Context context = small_context(data[0], data[1]);
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    Scratch& directory = scratch();
    const std::string path = directory.start(input);

    int position = -1;
    const int result = cellpost::check_file(nullptr, path.c_str(), 'f', &position, context);
    require(read_file(path) == input);
    const std::string report = read_file(directory.path() / "Log_files" / "cell_errors.log");
    require(report.compare(0, 15, "Full control.\r\n") == 0);
    // The footer is the report's last text, without a line end.
    require(tail_of(report).substr(0, 30) == "File 'cell.csv' was controlled");

    std::vector<std::string_view> lines;
    for (const std::string_view line : complete_lines(report)) {
        require(line.size() >= 2 && line[line.size() - 2] == '\r');
        lines.push_back(line.substr(0, line.size() - 2));
    }
    require(lines.size() >= 2);
    const std::string_view total = lines.back();
    if (result < 0) {
        require(result == -1 && position == 0);
        require(total.substr(0, 14) == "Total errors: ");
        return 0;
    }
    long long findings = 0;
    for (const std::string_view line : lines) findings += is_finding(line) ? 1 : 0;
    require(findings == result);
    require(result == 0 ? total == "No errors found." : total == "Total errors: " + std::to_string(result));
    require(position >= 0);
    return 0;
}
