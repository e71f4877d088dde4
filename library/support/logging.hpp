// Timestamped logging to the console and to a log stream.
//
// A log line goes to the console (Context::console, stdout by default, or
// Context::console_sink when set) behind
// the console timestamp "[YYYY/MM/DD hh:mm:ss AM]: " and to the log stream,
// when there is one, behind the same bracketed file timestamp. The clock is
// read once per timestamp. Each destination receives one write per call, so
// lines of calls running on several threads never interleave mid-line.
// Logging never fails its caller.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string_view>

#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// Longest timestamp text, bracketed form with its terminator.
inline constexpr std::size_t timestamp_capacity = 32;

// Formats `time` as "YYYY/MM/DD hh:mm:ss AM", or bracketed as
// "[YYYY/MM/DD hh:mm:ss AM]: "; returns the length written into `out`.
std::size_t format_timestamp(const std::tm& time, bool bracketed, char (&out)[timestamp_capacity]);

void print_console_timestamp(const ConsoleAndClock& context = default_context());

// Writes the file timestamp to `log`: bracketed only when `bracketed` is
// exactly 1. Nothing when `log` is null.
void print_file_timestamp(TextWriter* log, unsigned char bracketed,
                          const ConsoleAndClock& context = default_context());

// Formats the text to the console and then to `log` when it is not null,
// without timestamp or line end. The result is the character count of the
// last write (the log's when there is one), negative on a write error.
int log_text(const ConsoleAndClock& context, TextWriter* log, const char* format, ...) CELLPOST_PRINTF(3, 4);
int vlog_text(const ConsoleAndClock& context, TextWriter* log, const char* format, std::va_list args)
    CELLPOST_PRINTF(3, 0);

// The library's log call: console timestamp and text to the console, file
// timestamp and text to `log`. Format strings carry their own "\n".
int log_line(const ConsoleAndClock& context, TextWriter* log, const char* format, ...) CELLPOST_PRINTF(3, 4);
int vlog_line(const ConsoleAndClock& context, TextWriter* log, const char* format, std::va_list args)
    CELLPOST_PRINTF(3, 0);

// Message texts of the operations' tables: fixed text in which each "%s"
// stands for one argument, in order, and nothing else is special.
constexpr int argument_count(std::string_view text) {
    int n = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && text[i + 1] == 's') ++n;
    }
    return n;
}

// Failure tables list one entry per value of their enum, in enum order, so
// that the entry of a failure is found by its value.
template <class Entry, std::size_t N>
constexpr bool in_enum_order(const Entry (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(table[i].failure) != i) return false;
    }
    return true;
}

template <class Entry, std::size_t N, class Failure>
constexpr const Entry& entry_for(const Entry (&table)[N], Failure failure) {
    return table[static_cast<std::size_t>(failure)];
}

// log_line of a message text with its arguments (at most two) in place.
int log_message(const ConsoleAndClock& context, TextWriter* log, std::string_view text, std::string_view first = {},
                std::string_view second = {});
// The message text with its arguments in place, written to `out` as
// TextWriter::write() writes text.
bool write_message(TextWriter& out, std::string_view text, std::string_view first = {},
                   std::string_view second = {});

}  // namespace cellpost
