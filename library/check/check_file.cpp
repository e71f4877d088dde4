#include "check/check_file.hpp"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "check/check_catalog.hpp"
#include "check/sequence_match.hpp"
#include "measurement/line_format.hpp"
#include "measurement/line_reader.hpp"
#include "support/file_system.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace cellpost {

namespace {

// The report is small; a modest buffer keeps the check's memory down.
constexpr std::size_t report_buffer_size = std::size_t{64} << 10;
// Room for the parameter text of a typical line; it grows if it must.
constexpr std::size_t initial_parameter_room = 64;

constexpr std::uint32_t midnight_last_second = 86399;
constexpr std::int32_t counter_difference_limit = 99;

// Why the per-line work stopped the reading.
enum class Stop { none, command_fields, error_counter };

// a == b for the short texts of the parameters, compared in at most two
// overlapping words where they fit, without a library call.
inline bool same_text(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) {
        std::uint64_t a1, a2, b1, b2;
        std::memcpy(&a1, a.data(), 8);
        std::memcpy(&b1, b.data(), 8);
        std::memcpy(&a2, a.data() + n - 8, 8);
        std::memcpy(&b2, b.data() + n - 8, 8);
        return ((a1 ^ b1) | (a2 ^ b2)) == 0;
    }
    return a == b;
}

// Values of a data line taken from its field split. Each taker fails only
// where the corresponding field getter fails: on a line without 25 fields.
inline bool take_command_fields(std::string_view line, const FieldSplit& split, std::int32_t& number,
                                std::int32_t& type, std::string_view& parameters) {
    if (!split.well_formed()) return false;
    number = parse_int32(split.field(line, 15));
    type = parse_int32(split.field(line, 16));
    parameters = split.fields_with_commas(line, 17, 20);
    return true;
}

inline bool take_time_of_day(std::string_view line, const FieldSplit& split, std::uint32_t& seconds) {
    if (!split.well_formed()) return false;
    seconds = parse_time_of_day(split.field(line, 1));
    return true;
}

inline bool take_time_stamp(std::string_view line, const FieldSplit& split, std::int32_t& stamp) {
    if (!split.well_formed()) return false;
    stamp = parse_int32(split.field(line, 2));
    return true;
}

// Field 24 converted as 64-bit, its low 32 bits as the value; -1 on a line
// without 25 fields, which a counter of -1 cannot be told apart from.
inline std::int32_t take_error_counter(std::string_view line, const FieldSplit& split) {
    if (!split.well_formed()) return -1;
    return error_counter_value(split.field(line, 24));
}

class FileCheck {
public:
    explicit FileCheck(TextWriter& report) : report_(report) {}

    // Allocates the parameter text; false when it cannot.
    bool prepare() {
        try {
            previous_parameters_.reserve(initial_parameter_room);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // The per-line work; false stops the reading (see stop()).
    bool on_line(std::string_view line, std::int64_t line_number) {
        if (!is_data_line(line)) return true;
        line_number_ = line_number;
        FieldSplit split;
        if (!split_fields(line, split)) {
            finding(CheckMessage::wrong_field_count);
            report_.printf("%s%lld\n", total_errors_label.data(), static_cast<long long>(errors_));
            return true;
        }
        std::int32_t number = 0;
        std::int32_t type = 0;
        std::string_view parameters;
        if (!take_command_fields(line, split, number, type, parameters)) return halt(Stop::command_fields);
        return first_taken_ ? later_line(line, split, number, type, parameters)
                            : first_line(line, split, number, type, parameters);
    }

    Stop stop() const { return stop_; }
    std::int64_t errors() const { return errors_; }

    // Counter and sequence rules; the sequence position, 0 when absent.
    int close_findings() {
        const auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(last_counter_) -
                                                          static_cast<std::uint32_t>(base_counter_));
        if (difference < 0) {
            closing_finding(CheckMessage::counter_difference_wrong);
        } else if (difference > counter_difference_limit) {
            closing_finding(CheckMessage::counter_difference_too_big);
        }
        const std::int64_t found = sequence_.found();
        if (found == 0) {
            closing_finding(CheckMessage::no_standard_sequence);
            return 0;
        }
        return found > INT_MAX ? INT_MAX : static_cast<int>(found);
    }

private:
    bool first_line(std::string_view line, const FieldSplit& split, std::int32_t number, std::int32_t type,
                    std::string_view parameters) {
        first_taken_ = true;
        base_counter_ = take_error_counter(line, split);
        if (base_counter_ == -1) return halt(Stop::error_counter);
        previous_number_ = number;
        previous_type_ = type;
        if (!keep_parameters(parameters)) return halt(Stop::command_fields);
        if (type == 0) {
            finding(CheckMessage::command_unknown);
            return true;
        }
        if (type == 2 || type == 3 || type == 5) record(type == 2 ? 'C' : type == 3 ? 'D' : 'R', type);
        std::uint32_t time_of_day = previous_time_of_day_;
        std::int32_t stamp = previous_stamp_;
        if (!take_time_of_day(line, split, time_of_day)) finding(CheckMessage::time_value_invalid);
        if (!take_time_stamp(line, split, stamp)) finding(CheckMessage::time_stamp_invalid);
        previous_time_of_day_ = time_of_day;
        previous_stamp_ = stamp;
        return true;
    }

    bool later_line(std::string_view line, const FieldSplit& split, std::int32_t number, std::int32_t type,
                    std::string_view parameters) {
        last_counter_ = take_error_counter(line, split);
        if (last_counter_ == -1) return halt(Stop::error_counter);
        if (type == 0) {
            // The next data line is compared with the one before this.
            finding(CheckMessage::command_unknown);
            return true;
        }
        // Within one command the parameter text rarely changes: when it is
        // the one kept, it need not be copied again.
        bool same_parameters = false;
        if (number == previous_number_) {
            same_parameters = same_text(parameters, previous_parameters_);
            if (type != previous_type_ || !same_parameters) finding(CheckMessage::command_invalid);
        }
        std::uint32_t time_of_day = previous_time_of_day_;
        std::int32_t stamp = previous_stamp_;
        if (!take_time_of_day(line, split, time_of_day)) finding(CheckMessage::time_value_invalid);
        if (!take_time_stamp(line, split, stamp)) finding(CheckMessage::time_stamp_invalid);
        continuity(time_of_day, stamp);
        previous_time_of_day_ = time_of_day;
        letter(type);
        previous_stamp_ = stamp;
        previous_number_ = number;
        if (!same_parameters && !keep_parameters(parameters)) return halt(Stop::command_fields);
        return true;
    }

    // Differences are taken modulo 2^32, so a step backwards is a huge step.
    void continuity(std::uint32_t time_of_day, std::int32_t stamp) {
        const std::uint32_t d_stamp =
            static_cast<std::uint32_t>(stamp) - static_cast<std::uint32_t>(previous_stamp_);
        const std::uint32_t d_time = time_of_day - previous_time_of_day_;
        if (d_stamp <= 3 || d_time <= 2) return;
        if (previous_time_of_day_ == midnight_last_second && time_of_day == 0) return;
        // Gaps before the first segment starts are not reported.
        if (sequence_.letters() > 0) finding(CheckMessage::data_missing);
    }

    // Turns the change of command type into a segment-type letter: C when
    // the type becomes 2, D for 4 then 3, R for 4 then 5 unless an R is
    // still latched. A type-1 line, or the first line after a run of type-2
    // lines, releases the latch.
    void letter(std::int32_t type) {
        const std::int32_t previous = previous_type_;
        if (previous == 4 && type == 3) return record('D', type);
        if (previous == 4 && type == 5 && !r_latched_) return record('R', type);
        if (previous == 2) {
            if (type != 2) r_latched_ = false;
        } else if (type == 2) {
            return record('C', type);
        } else if (type == 1) {
            r_latched_ = false;
        }
        previous_type_ = type;
    }

    // The letters are not kept: the standard sequence is matched as they
    // come, so memory stays the same however many segments a file has.
    void record(char letter, std::int32_t type) {
        sequence_.push(letter);
        previous_type_ = type;
        r_latched_ = true;
    }

    // Copies the parameter text out of the line; its buffer grows only for
    // a text longer than any before.
    bool keep_parameters(std::string_view parameters) {
        try {
            previous_parameters_.assign(parameters);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    void finding(CheckMessage message) {
        ++errors_;
        report_.write(catalog_text(message));
        report_.printf("%lld%s", static_cast<long long>(line_number_), line_message_end.data());
    }

    void closing_finding(CheckMessage message) {
        ++errors_;
        report_.write(catalog_text(message));
        report_.write("\n");
    }

    bool halt(Stop reason) {
        stop_ = reason;
        return false;
    }

    TextWriter& report_;
    std::int64_t errors_ = 0;
    std::int64_t line_number_ = 0;
    bool first_taken_ = false;
    std::int32_t base_counter_ = -2;
    std::int32_t last_counter_ = 0;
    std::int32_t previous_number_ = 0;
    std::int32_t previous_type_ = 0;
    std::string previous_parameters_;
    std::uint32_t previous_time_of_day_ = 0;
    std::int32_t previous_stamp_ = 0;
    SequenceMatch<standard_segment_sequence.size()> sequence_{standard_segment_sequence};
    bool r_latched_ = false;
    Stop stop_ = Stop::none;
};

// The failures after the report exists; each has its report text and log
// message.
enum class Failure { cannot_open, no_content, no_memory, command_fields, error_counter };

void write_failure_text(TextWriter& report, Failure failure, const char* path, std::int64_t errors) {
    const auto total = static_cast<long long>(errors + 1);
    switch (failure) {
        case Failure::cannot_open:
            report.printf("Error: Could not open file '%s'.%s%s%d%s", path, "\n", total_errors_label.data(),
                          1, "\n");
            break;
        case Failure::no_content:
            report.printf("%s%s%s%d%s", catalog_text(CheckMessage::no_content_loaded).data(), "\n",
                          total_errors_label.data(), 1, "\n");
            break;
        case Failure::no_memory:
            report.printf("Error: File cannot be controlled. Check algorithm failed.%s%s%d%s", "\n",
                          total_errors_label.data(), 1, "\n");
            break;
        case Failure::command_fields:
            report.printf("Error: File cannot be controlled. Check algorithm failed.%s%s%lld%s", "\n",
                          total_errors_label.data(), total, "\n");
            break;
        case Failure::error_counter:
            report.printf("Error: Reading lines was not succesfull.%s%s%lld%s", "\n",
                          total_errors_label.data(), total, "\n");
            break;
    }
}

void log_failure(const Context& context, TextWriter* log, Failure failure, const char* path) {
    switch (failure) {
        case Failure::cannot_open:
            log_line(context, log, "Error: Could not open file '%s'.\n", path);
            break;
        case Failure::no_content:
            log_line(context, log, "Error: File '%s' has no content.\n", path);
            break;
        case Failure::no_memory:
        case Failure::command_fields:
            log_line(context, log,
                     "Error: Could not create check algorithm. The file '%s' cannot be processed.\n", path);
            break;
        case Failure::error_counter:
            log_line(context, log, "Error: Reading lines was not succesfull.\n");
            break;
    }
}

void write_footer(TextWriter& report, const std::string& base, const Context& context) {
    report.printf("File '%s' was controlled: ", base.c_str());
    print_file_timestamp(&report, 0, context);
}

int report_not_created(const Context& context, TextWriter* log, const char* path) {
    log_line(context, log,
             "Error: Log file to the file '%s' could not be created. The file cannot be processed.\n", path);
    return -1;
}

}  // namespace

std::string report_directory(std::string_view path, const Context& context) {
    std::string directory(parent_prefix(path, context));
    directory += "Log_files";
    return directory;
}

std::string report_path(std::string_view path, std::string_view stem, const Context& context) {
    std::string report = report_directory(path, context);
    append_component(report, std::string(stem) + "_errors.log", context);
    return report;
}

int check_file(TextWriter* log, const char* path, char /*diagnostics_type*/, int* sequence_position,
               const Context& context) {
    if (sequence_position != nullptr) *sequence_position = 0;
    const char* const shown = path != nullptr ? path : "";
    const FileSystem& fs = context.fs();

    std::string stem;
    std::string base;
    std::unique_ptr<TextWriter> report;
    try {
        if (file_stem(path, stem, context) != 0 || base_name(path, base, context) != 0) {
            return report_not_created(context, log, shown);
        }
        // Whether the directory could be made shows when the report is
        // created.
        fs.make_directory(report_directory(path, context).c_str());
        report = TextWriter::create(fs, report_path(path, stem, context).c_str(), report_buffer_size);
    } catch (const std::bad_alloc&) {
        report.reset();
    }
    if (report == nullptr) return report_not_created(context, log, shown);
    report->printf("%s%s", full_control_header.data(), "\n");

    FilePtr file;
    const auto fail = [&](Failure failure, std::int64_t errors) {
        write_failure_text(*report, failure, shown, errors);
        write_footer(*report, base, context);
        report->close();
        if (file != nullptr) file->close();
        file.reset();
        log_failure(context, log, failure, shown);
        return -1;
    };

    const std::int64_t size = file_size(path, context);
    file = fs.open_read(path);
    if (file == nullptr) return fail(Failure::cannot_open, 0);
    if (size <= 0) return fail(Failure::no_content, 0);

    FileCheck check(*report);
    ReadEnd end = ReadEnd::no_memory;
    {
        LineReader reader(*file, size, context);
        if (check.prepare() && reader.ready()) {
            end = reader.run(
                [&](std::string_view line, std::int64_t number) { return check.on_line(line, number); });
        }
    }
    switch (check.stop()) {
        case Stop::command_fields:
            return fail(Failure::command_fields, check.errors());
        case Stop::error_counter:
            return fail(Failure::error_counter, check.errors());
        case Stop::none:
            break;
    }
    // A line longer than the longest line, a read error or a window that
    // could not be allocated: the file could not be read through.
    if (!read_complete(end)) return fail(Failure::no_memory, check.errors());
    file->close();
    file.reset();

    const int position = check.close_findings();
    const std::int64_t errors = check.errors();
    if (errors > 0) {
        report->printf("%s%lld%s", total_errors_label.data(), static_cast<long long>(errors), "\n");
    } else {
        report->printf("No errors found.%s", "\n");
    }
    write_footer(*report, base, context);
    report->close();
    if (sequence_position != nullptr) *sequence_position = position;
    return errors > INT_MAX ? INT_MAX : static_cast<int>(errors);
}

}  // namespace cellpost
