// Builders for whole measurement files and a runner that checks one file
// and collects its result, report and log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_file.hpp"
#include "common/test_support.hpp"
#include "support/text_writer.hpp"

namespace cellpost::testing {

// A measurement file: a header line, then lines added in order. Data lines
// made by data() follow each other without gaps (time stamps one apart, the
// same time of day), carry a fresh command number each and an error counter
// of 0, so that only what a test sets differs.
class MeasurementFile {
public:
    MeasurementFile() { raw("Time,Stamp,Header of the bench\r\n"); }

    MeasurementFile& raw(std::string text) {
        lines_.push_back(std::move(text));
        return *this;
    }
    MeasurementFile& line(const Line& line) { return raw(line.text()); }
    // The next gap-free data line with command type `type`.
    Line data(std::int64_t type) {
        ++data_lines_;
        return Line().stamp(1000 + data_lines_).number(data_lines_).type(type);
    }
    MeasurementFile& types(std::initializer_list<std::int64_t> types) {
        for (const std::int64_t type : types) line(data(type));
        return *this;
    }
    MeasurementFile& types(const std::vector<std::int64_t>& types) {
        for (const std::int64_t type : types) line(data(type));
        return *this;
    }
    // Data lines whose command types give exactly `letters` when they follow
    // any line: C as 1, 2; R as 1, 4, 5; D as 4, 3.
    MeasurementFile& letters(std::string_view letters) {
        for (const char letter : letters) {
            if (letter == 'C') types({1, 2});
            if (letter == 'R') types({1, 4, 5});
            if (letter == 'D') types({4, 3});
        }
        return *this;
    }
    // Physical number of the line added next.
    std::int64_t next_line_number() const { return static_cast<std::int64_t>(lines_.size()) + 1; }

    std::string text() const {
        std::string out;
        for (const std::string& line : lines_) out += line;
        return out;
    }

private:
    std::vector<std::string> lines_;
    std::int64_t data_lines_ = 0;
};

struct CheckRun {
    int result = 0;
    int position = 0;
    std::string report;  // empty when no report was written
    bool report_exists = false;
    std::string log;
};

// The report path of `name` in `directory`.
inline std::filesystem::path report_path(const std::filesystem::path& directory, std::string_view name) {
    const std::string stem(std::filesystem::path(name).stem().string());
    return directory / "Log_files" / (stem + "_errors.log");
}

// Checks the file `path` with a log file beside it and collects the results;
// with `observer`, through the check that tells it of the lines and findings.
inline CheckRun run_check_path(const ScratchDirectory& scratch, const std::string& path,
                               const Context& context, const std::filesystem::path& report,
                               char diagnostics_type = 'f', CheckObserver* observer = nullptr) {
    CheckRun run;
    const std::string log_path = scratch / "check.log";
    {
        auto log = TextWriter::create(native_file_system(), log_path.c_str());
        run.position = 99;
        if (observer == nullptr) {
            run.result = check_file(log.get(), path.c_str(), diagnostics_type, &run.position, context);
        } else {
            const CheckResult result =
                run_check_file(log.get(), path.c_str(), output_layout(path.c_str(), context), context, observer);
            run.result = result.status();
            run.position = result.sequence_position;
        }
        log->close();
    }
    run.log = read_file(log_path);
    run.report_exists = std::filesystem::exists(report);
    if (run.report_exists) run.report = read_file(report);
    return run;
}

// Writes `content` as `name` into the scratch directory and checks it.
inline CheckRun run_check(const ScratchDirectory& scratch, std::string_view content,
                          const Context& context = quiet_context(), std::string_view name = "cell.csv",
                          char diagnostics_type = 'f') {
    const std::string path = scratch / name;
    write_file(path, content);
    return run_check_path(scratch, path, context, report_path(scratch.path(), name), diagnostics_type);
}

// The same with `observer` listening.
inline CheckRun run_check(const ScratchDirectory& scratch, std::string_view content, const Context& context,
                          CheckObserver& observer) {
    const std::string path = scratch / "cell.csv";
    write_file(path, content);
    return run_check_path(scratch, path, context, report_path(scratch.path(), "cell.csv"), 'f', &observer);
}

// The report of `name`: header, `body` ("\n" line ends) and footer.
inline std::string expected_report(std::string_view body, std::string_view name = "cell.csv") {
    return crlf(std::string("Full control.\n") + std::string(body)) + "File '" + std::string(name) +
           "' was controlled: " + std::string(fixed_stamp);
}

// One log line as the log file holds it.
inline std::string expected_log(std::string_view text) {
    return std::string(log_stamp) + crlf(text);
}

}  // namespace cellpost::testing
