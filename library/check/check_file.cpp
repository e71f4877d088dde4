#include "check/check_file.hpp"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "check/check_catalog.hpp"
#include "check/findings.hpp"
#include "check/sequence_match.hpp"
#include "measurement/data_line.hpp"
#include "measurement/line_reader.hpp"
#include "support/file_system.hpp"
#include "support/logging.hpp"
#include "support/output_file.hpp"
#include "support/memory.hpp"
#include "support/paths.hpp"

namespace cellpost {

namespace {

// The report is small; a modest buffer keeps the check's memory down.
constexpr std::size_t report_buffer_size = std::size_t{64} << 10;
// Room for the parameter text of a typical line; it grows if it must.
constexpr std::size_t initial_parameter_room = 64;

constexpr std::uint32_t midnight_last_second = 86399;
constexpr std::int32_t counter_difference_limit = 99;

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

// "Total errors: N", the one way the report states a count.
void write_total(TextWriter& report, std::int64_t errors) {
    report.printf("%s%lld\n", total_errors_label.data(), static_cast<long long>(errors));
}

// The commas that bound the fields the check reads: fields 1, 2, 15, 16,
// 17 to 20 and 24.
constexpr std::uint8_t check_commas[] = {1, 2, 14, 15, 16, 20, 23, 24};

// Fields 17 to 20 of a parameter text, each without its comma.
int parameter_fields(std::string_view text, std::string_view (&fields)[4]) {
    int n = 0;
    while (n < 4 && !text.empty()) {
        const std::size_t comma = text.find(',');
        fields[n++] = text.substr(0, comma);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return n;
}

class FileCheck {
public:
    FileCheck(TextWriter& report, const Context& context) : report_(report), context_(context) {}

    // Allocates the parameter text; false when it cannot.
    bool prepare() {
        return room_for([&] { previous_parameters_.reserve(initial_parameter_room); });
    }

    // The per-line work; false stops the reading (see failure()).
    bool on_line(std::string_view text, const LineCommas& commas, std::int64_t line_number) {
        if (!is_data_line(text)) return true;
        line_number_ = line_number;
        const DataLine line(text, commas, check_commas);
        if (!line.well_formed()) {
            finding(CheckMessage::wrong_field_count);
            write_total(report_, errors_);
            if (listening()) tell_field_count(line.count());
            return true;
        }
        return first_taken_ ? later_line(line) : first_line(line);
    }

    CheckFailure failure() const { return failure_; }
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
    // An error counter of -1 is taken as a line that could not be read.
    static constexpr std::int32_t unreadable_counter = -1;

    bool first_line(const DataLine& line) {
        first_taken_ = true;
        const std::int32_t type = line.command_type();
        base_counter_ = line.error_counter();
        if (base_counter_ == unreadable_counter) return halt(CheckFailure::error_counter);
        previous_number_ = line.command_number();
        previous_type_ = type;
        if (!keep_parameters(line.parameter_text())) return halt(CheckFailure::parameters_not_kept);
        if (type == 0) {
            finding(CheckMessage::command_unknown);
            if (listening()) tell_unknown(line);
            return true;
        }
        if (type == 2 || type == 3 || type == 5) record(type == 2 ? 'C' : type == 3 ? 'D' : 'R', type);
        previous_time_of_day_ = line.time_of_day();
        previous_stamp_ = line.time_stamp();
        return true;
    }

    bool later_line(const DataLine& line) {
        const std::int32_t number = line.command_number();
        const std::int32_t type = line.command_type();
        const std::string_view parameters = line.parameter_text();
        last_counter_ = line.error_counter();
        if (last_counter_ == unreadable_counter) return halt(CheckFailure::error_counter);
        if (type == 0) {
            // The next data line is compared with the one before this.
            finding(CheckMessage::command_unknown);
            if (listening()) tell_unknown(line);
            return true;
        }
        // Within one command the parameter text rarely changes: when it is
        // the one kept, it need not be copied again.
        bool same_parameters = false;
        if (number == previous_number_) {
            same_parameters = same_text(parameters, previous_parameters_);
            if (type != previous_type_ || !same_parameters) {
                finding(CheckMessage::command_invalid);
                if (listening()) tell_command_change(line, type, parameters);
            }
        }
        const std::uint32_t time_of_day = line.time_of_day();
        const std::int32_t stamp = line.time_stamp();
        continuity(time_of_day, stamp);
        previous_time_of_day_ = time_of_day;
        letter(type);
        previous_stamp_ = stamp;
        previous_number_ = number;
        if (!same_parameters && !keep_parameters(parameters)) return halt(CheckFailure::parameters_not_kept);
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
        if (sequence_.letters() == 0) return;
        finding(CheckMessage::data_missing);
        if (listening()) tell_gap(time_of_day, stamp);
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
        return room_for([&] { previous_parameters_.assign(parameters); });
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
        if (!listening()) return;
        Finding f;
        f.kind = message;
        f.counter_first = base_counter_;
        f.counter_last = last_counter_;
        context_.on_finding(context_.finding_user, f);
    }

    // The details of a finding are taken for a listener only, out of the
    // line work's way.
    bool listening() const { return context_.on_finding != nullptr; }

    void tell(Finding& f) {
        f.line = line_number_;
        context_.on_finding(context_.finding_user, f);
    }

    [[gnu::noinline, gnu::cold]] void tell_field_count(std::uint32_t count) {
        Finding f;
        f.kind = CheckMessage::wrong_field_count;
        f.fields = static_cast<int>(count);
        tell(f);
    }

    [[gnu::noinline, gnu::cold]] void tell_unknown(const DataLine& line) {
        Finding f;
        f.kind = CheckMessage::command_unknown;
        f.command_type = line.field(fields::command_type);
        tell(f);
    }

    [[gnu::noinline, gnu::cold]] void tell_command_change(const DataLine& line, std::int32_t type,
                                                          std::string_view parameters) {
        Finding f;
        f.kind = CheckMessage::command_invalid;
        char previous_type[16];
        if (type != previous_type_) {
            const int n = std::snprintf(previous_type, sizeof previous_type, "%d", previous_type_);
            f.changes[f.change_count++] = {fields::command_type,
                                           std::string_view(previous_type, static_cast<std::size_t>(n)),
                                           line.field(fields::command_type)};
        }
        std::string_view before[4];
        std::string_view after[4];
        const int n_before = parameter_fields(previous_parameters_, before);
        const int n_after = parameter_fields(parameters, after);
        for (int i = 0; i < 4; ++i) {
            const std::string_view b = i < n_before ? before[i] : std::string_view();
            const std::string_view a = i < n_after ? after[i] : std::string_view();
            if (a != b) f.changes[f.change_count++] = {fields::first_parameter + i, b, a};
        }
        tell(f);
    }

    [[gnu::noinline, gnu::cold]] void tell_gap(std::uint32_t time_of_day, std::int32_t stamp) {
        Finding f;
        f.kind = CheckMessage::data_missing;
        f.time_before = previous_time_of_day_;
        f.time_after = time_of_day;
        f.stamp_before = previous_stamp_;
        f.stamp_after = stamp;
        tell(f);
    }

    bool halt(CheckFailure failure) {
        failure_ = failure;
        return false;
    }

    TextWriter& report_;
    const Context& context_;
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
    CheckFailure failure_ = CheckFailure::none;
};

// How the report counts the errors of a failed check.
enum class FailureTotal {
    one,              // "Total errors: 1", whatever was found before
    findings_and_it,  // the findings so far and the failure
};

struct CheckFailureText {
    CheckFailure failure;
    // The report's text of the failure (none when there is no report) and
    // the log message; "%s" is the measurement file's path.
    std::string_view report;
    FailureTotal total;
    std::string_view log;
    // The failure in a few words, for front ends.
    std::string_view what;
};

// clang-format off
constexpr CheckFailureText check_failure_texts[] = {
    {CheckFailure::none, "", FailureTotal::one, "", ""},
    {CheckFailure::report_not_created, "", FailureTotal::one,
     "Error: Log file to the file '%s' could not be created. The file cannot be processed.\n",
     "cannot create the report"},
    {CheckFailure::cannot_open, "Error: Could not open file '%s'.", FailureTotal::one,
     "Error: Could not open file '%s'.\n", "cannot open"},
    {CheckFailure::no_content, catalog_text(CheckMessage::no_content_loaded), FailureTotal::one,
     "Error: File '%s' has no content.\n", "the file is empty or cannot be measured"},
    {CheckFailure::no_memory, "Error: File cannot be controlled. Check algorithm failed.", FailureTotal::one,
     "Error: Could not create check algorithm. The file '%s' cannot be processed.\n",
     "cannot read the file through"},
    {CheckFailure::parameters_not_kept, "Error: File cannot be controlled. Check algorithm failed.",
     FailureTotal::findings_and_it,
     "Error: Could not create check algorithm. The file '%s' cannot be processed.\n", "out of memory"},
    {CheckFailure::error_counter, "Error: Reading lines was not succesfull.", FailureTotal::findings_and_it,
     "Error: Reading lines was not succesfull.\n", "a data line's error counter cannot be read"},
};
// clang-format on

constexpr bool failure_texts_ok() {
    for (const CheckFailureText& entry : check_failure_texts) {
        if (argument_count(entry.report) > 1 || argument_count(entry.log) > 1) return false;
    }
    return in_enum_order(check_failure_texts);
}
static_assert(failure_texts_ok(), "one entry per CheckFailure, in order, each with at most the path");

constexpr const CheckFailureText& failure_text(CheckFailure failure) {
    return entry_for(check_failure_texts, failure);
}

void write_footer(TextWriter& report, const std::string& base, const Context& context) {
    report.printf("File '%s' was controlled: ", base.c_str());
    print_file_timestamp(&report, 0, context);
}

// A file that takes every byte and keeps none.
class DiscardedFile final : public File {
public:
    std::int64_t read(void*, std::size_t) override { return -1; }
    bool write(const void*, std::size_t) override { return true; }
    std::int64_t seek(std::int64_t) override { return -1; }
    bool sync() override { return true; }
    bool close() override { return true; }
};

// One check; the report, once created, is completed and closed on every
// path, and the measurement file is closed before the result is logged.
class CheckRun {
public:
    CheckRun(TextWriter* log, const char* shown, const OutputLayout& layout, const Context& context)
        : log_(log), shown_(shown), layout_(layout), context_(context) {}

    CheckResult run(const char* path) {
        const FileSystem& fs = context_.fs();
        if (report_ == nullptr && !layout_.has_stem) {
            log_name_failure(context_);
            cause_.no_extension = true;
            return fail(CheckFailure::report_not_created);
        }
        // A directory, a FIFO or a device is no measurement file: it is
        // refused before the report is touched, and never opened.
        if (const EntryKind kind = fs.kind(path); kind == EntryKind::directory || kind == EntryKind::other) {
            cause_.system_error = kind == EntryKind::directory ? EISDIR : EINVAL;
            return fail(CheckFailure::cannot_open);
        }
        if (report_ == nullptr) {
            // Whether the directory could be made shows when the report is
            // created.
            errno = 0;
            fs.make_directory(layout_.report_directory.c_str());
            const int directory_error = errno;
            errno = 0;
            // The report is written as a new file and moved into place
            // when complete: a link or another file at its name is
            // replaced, never written through.
            report_file_ = std::make_unique<OutputFile>(context_, layout_.report_path);
            report_ = report_file_->create(report_buffer_size);
            if (report_ == nullptr) {
                cause_.system_error = errno != 0 ? errno : directory_error;
                return fail(CheckFailure::report_not_created);
            }
        }
        report_->printf("%s%s", full_control_header.data(), "\n");

        errno = 0;
        const std::int64_t size = file_size(path, context_);
        const int size_error = errno;
        errno = 0;
        file_ = fs.open_read(path);
        if (file_ == nullptr) {
            cause_.system_error = errno;
            return fail(CheckFailure::cannot_open);
        }
        if (size <= 0) {
            cause_.system_error = size < 0 ? size_error : 0;
            return fail(CheckFailure::no_content);
        }

        FileCheck check(*report_, context_);
        ReadEnd end = ReadEnd::no_memory;
        {
            LineReader reader(*file_, size, context_);
            if (check.prepare() && reader.ready()) {
                errno = 0;
                end = reader.run([&](std::string_view line, const LineCommas& commas, std::int64_t number) {
                    if (context_.on_read_line != nullptr) {
                        context_.on_read_line(context_.read_line_user, line, number);
                    }
                    return check.on_line(line, commas, number);
                });
                if (end == ReadEnd::read_error) cause_.system_error = errno;
                if (end == ReadEnd::line_too_long) cause_.line_limit = context_.max_line;
            }
        }
        findings_ = check.errors();
        if (check.failure() != CheckFailure::none) return fail(check.failure());
        // A line longer than the longest line, a read error or a window that
        // could not be allocated: the file could not be read through.
        if (!read_complete(end)) return fail(CheckFailure::no_memory);
        file_->close();
        file_.reset();

        CheckResult result;
        result.sequence_position = check.close_findings();
        result.findings = check.errors();
        if (result.findings > 0) {
            write_total(*report_, result.findings);
        } else {
            report_->printf("No errors found.%s", "\n");
        }
        write_footer(*report_, layout_.base_name, context_);
        if (!close_report()) {
            result.report_incomplete = true;
            result.cause.system_error = report_error_;
        }
        return result;
    }

    // Ends the check with `failure`: its report text, the total and the
    // footer when the report exists, then its log message.
    CheckResult fail(CheckFailure failure) {
        const CheckFailureText& text = failure_text(failure);
        if (report_ != nullptr) {
            write_message(*report_, text.report, shown_);
            report_->write("\n");
            write_total(*report_, text.total == FailureTotal::one ? 1 : findings_ + 1);
            write_footer(*report_, layout_.base_name, context_);
            close_report();
        }
        if (file_ != nullptr) file_->close();
        file_.reset();
        log_message(context_, log_, text.log, shown_);
        CheckResult result;
        result.failure = failure;
        result.findings = findings_;
        result.cause = cause_;
        return result;
    }

    bool has_report() const { return report_ != nullptr; }

    // The findings go nowhere: a check that only looks for the sequence.
    void discard_report() {
        discarded_ = std::make_unique<TextWriter>(std::make_unique<DiscardedFile>(), std::size_t{1} << 12);
        report_ = discarded_.get();
    }

private:
    TextWriter* const log_;
    const char* const shown_;
    const OutputLayout& layout_;
    const Context& context_;
    // Closes the report and, when it is a file, moves it into place; false
    // when it could not be written in full.
    bool close_report() {
        if (report_file_ == nullptr) return report_->close() || (report_error_ = report_->error(), false);
        const bool committed = report_file_->commit();
        if (!committed) report_error_ = report_file_->error();
        report_ = nullptr;
        report_file_.reset();
        return committed;
    }

    TextWriter* report_ = nullptr;
    std::unique_ptr<OutputFile> report_file_;
    std::unique_ptr<TextWriter> discarded_;
    int report_error_ = 0;
    FilePtr file_;
    std::int64_t findings_ = 0;
    FailureCause cause_;
};

}  // namespace

std::string_view failure_description(CheckFailure failure) { return failure_text(failure).what; }

CheckResult run_check_without_report(const char* path, const Context& context) {
    Context silent = context;
    silent.console = nullptr;
    const OutputLayout layout = output_layout(path, silent);
    CheckRun check(nullptr, path != nullptr ? path : "", layout, silent);
    try {
        check.discard_report();
        return check.run(path);
    } catch (const std::bad_alloc&) {
        return check.fail(CheckFailure::no_memory);
    }
}

int CheckResult::status() const {
    if (!ok()) return -1;
    return findings > INT_MAX ? INT_MAX : static_cast<int>(findings);
}

CheckResult run_check_file(TextWriter* log, const char* path, const OutputLayout& layout,
                           const Context& context) {
    const char* const shown = path != nullptr ? path : "";
    CheckRun check(log, shown, layout, context);
    try {
        return check.run(path);
    } catch (const std::bad_alloc&) {
        return check.fail(check.has_report() ? CheckFailure::no_memory : CheckFailure::report_not_created);
    }
}

int check_file(TextWriter* log, const char* path, char /*diagnostics_type*/, int* sequence_position,
               const Context& context) {
    if (sequence_position != nullptr) *sequence_position = 0;
    CheckResult result;
    try {
        result = run_check_file(log, path, output_layout(path, context), context);
    } catch (const std::bad_alloc&) {
        // No room for the layout: no report can be made.
        log_message(context, log, failure_text(CheckFailure::report_not_created).log,
                    path != nullptr ? path : "");
        return -1;
    }
    if (sequence_position != nullptr) *sequence_position = result.sequence_position;
    return result.status();
}

}  // namespace cellpost
