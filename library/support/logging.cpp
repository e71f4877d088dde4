/*
 * Writes a message to the console, if there is one, and to a log when one is given, with or
 * without a timestamp. The variadic functions forward to their va_list forms, which write the
 * console first and the log second. Console text is gathered in one buffer and goes to the
 * context's sink, or to its stream when no sink is set. Message texts with "%s" marks are cut into
 * pieces beforehand, so the text itself is not used as a format.
 */
#include "support/logging.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace cellpost {

namespace {

// Console text of one call: timestamp and message built in one buffer so
// that the console receives a single write.
class ConsoleLine {
public:
    void append(const char* text, std::size_t n) {
        // One byte of the local buffer stays free for the terminator.
        if (n < sizeof local_ - used_ && heap_.empty()) {
            std::memcpy(local_ + used_, text, n);
            used_ += n;
            return;
        }
        // The first text that does not fit moves everything gathered so far to the heap string.
        // From then on heap_ is not empty, which sends every later append there too, however
        // short, and so keeps the order.
        if (heap_.empty()) heap_.assign(local_, used_);
        heap_.append(text, n);
    }
    void vappend(const char* format, std::va_list args) CELLPOST_PRINTF(2, 0) {
        char text[1024];
        // Formatting uses up an argument list. The first try works on a copy so that args is still
        // fresh for the second pass over a long text.
        std::va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        if (length < 0) return;
        if (static_cast<std::size_t>(length) < sizeof text) {
            append(text, static_cast<std::size_t>(length));
            return;
        }
        // The extra byte is for the terminator that vsnprintf writes; it is not appended to the
        // line.
        std::string big(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, args);
        append(big.data(), static_cast<std::size_t>(length));
    }
    // The character count written, -1 on a write error.
    int emit(const ConsoleAndClock& context) {
        // The terminator lies behind the counted characters, so the data is both terminated and
        // given with its length. A heap string brings its own.
        if (heap_.empty()) local_[used_] = '\0';
        const char* data = heap_.empty() ? local_ : heap_.data();
        const std::size_t n = heap_.empty() ? used_ : heap_.size();
        if (context.console_sink != nullptr) {
            context.console_sink(context.console_user, data, n);
            return static_cast<int>(n);
        }
        // With neither a sink nor a stream the text counts as written, so that a missing console
        // is not reported as an error.
        if (context.console == nullptr) return static_cast<int>(n);
        return std::fwrite(data, 1, n, context.console) == n ? static_cast<int>(n) : -1;
    }

private:
    char local_[1200];
    std::size_t used_ = 0;
    std::string heap_;
};

std::size_t stamp(const ConsoleAndClock& context, bool bracketed, char (&out)[timestamp_capacity]) {
    std::tm time{};
    if (!context.local_time(time)) {
        // No local time to be had: an all-zero stamp keeps the layout.
        time = std::tm{};
        // Offsets what format_timestamp adds to year and month. The stamp then reads 0000/00/00
        // 12:00:00 AM, since hour 0 is shown as 12.
        time.tm_year = -1900;
        time.tm_mon = -1;
    }
    return format_timestamp(time, bracketed, out);
}

int write_console(const ConsoleAndClock& context, bool timestamp, const char* format, std::va_list args)
    CELLPOST_PRINTF(3, 0);

int write_console(const ConsoleAndClock& context, bool timestamp, const char* format, std::va_list args) {
    ConsoleLine line;
    std::size_t stamp_length = 0;
    if (timestamp && context.has_console()) {
        char text[timestamp_capacity];
        stamp_length = stamp(context, true, text);
        line.append(text, stamp_length);
    }
    line.vappend(format, args);
    // The result counts the text, as a write of the text alone would.
    const int written = line.emit(context);
    // A 26-character stamp before a 5-character text makes emit return 31 and this function 5. A
    // write error stays -1.
    return written < 0 ? written : written - static_cast<int>(stamp_length);
}

// A message text cut at its "%s" marks: up to three pieces with the
// arguments between them.
struct MessagePieces {
    std::string_view piece[3];
    std::string_view argument[2];

    MessagePieces(std::string_view text, std::string_view first, std::string_view second)
        : argument{present(first), present(second)} {
        int n = 0;
        // "Read %s of %s." gives the pieces "Read ", " of " and ".". The search stops after two
        // marks, so a third "%s" stays in the last piece and is printed as it stands.
        for (std::size_t mark = text.find("%s"); n < 2 && mark != std::string_view::npos;
             mark = text.find("%s")) {
            piece[n++] = present(text.substr(0, mark));
            text.remove_prefix(mark + 2);
        }
        piece[n] = present(text);
        // Arguments without a mark are left out.
        for (int k = n; k < 2; ++k) argument[k] = "";
        for (++n; n < 3; ++n) piece[n] = "";
    }

    // printf is handed no null pointer, even for an empty piece.
    static std::string_view present(std::string_view text) { return text.data() != nullptr ? text : ""; }
};

int size_of(std::string_view text) { return static_cast<int>(text.size()); }

}  // namespace

int log_message(const ConsoleAndClock& context, TextWriter* log, std::string_view text, std::string_view first,
                std::string_view second) {
    const MessagePieces m(text, first, second);
    // The pieces are views into a longer text and need not be terminated, so each one is printed
    // with its length as the precision. A percent sign within a piece is plain data here.
    return log_line(context, log, "%.*s%.*s%.*s%.*s%.*s", size_of(m.piece[0]), m.piece[0].data(),
                    size_of(m.argument[0]), m.argument[0].data(), size_of(m.piece[1]), m.piece[1].data(),
                    size_of(m.argument[1]), m.argument[1].data(), size_of(m.piece[2]), m.piece[2].data());
}

bool write_message(TextWriter& out, std::string_view text, std::string_view first, std::string_view second) {
    const MessagePieces m(text, first, second);
    bool ok = out.write(m.piece[0]);
    // The write stands before "&& ok" so that it is still made after an earlier one has failed;
    // the result is true only if all five succeed.
    ok = out.write(m.argument[0]) && ok;
    ok = out.write(m.piece[1]) && ok;
    ok = out.write(m.argument[1]) && ok;
    return out.write(m.piece[2]) && ok;
}

std::size_t format_timestamp(const std::tm& time, bool bracketed, char (&out)[timestamp_capacity]) {
    int hour = time.tm_hour;
    // The suffix is chosen from the 24-hour value, before the hour is reduced: 0 becomes 12 AM, 12
    // stays 12 PM and 13 becomes 1 PM.
    const char* suffix = hour > 11 ? "PM" : "AM";
    if (hour > 12) hour -= 12;
    if (hour == 0) hour = 12;
    const int n = std::snprintf(
        out, sizeof out,
        bracketed ? "[%04d/%02d/%02d %02d:%02d:%02d %s]: " : "%04d/%02d/%02d %02d:%02d:%02d %s",
        time.tm_year + 1900, time.tm_mon + 1, time.tm_mday, hour, time.tm_min, time.tm_sec, suffix);
    if (n < 0) return 0;
    // When the text was cut, snprintf returns the length it would have had, so the count is held
    // to the characters that are really in the buffer.
    return static_cast<std::size_t>(n) < sizeof out ? static_cast<std::size_t>(n) : sizeof out - 1;
}

void print_console_timestamp(const ConsoleAndClock& context) {
    if (!context.has_console()) return;
    char text[timestamp_capacity];
    const std::size_t n = stamp(context, true, text);
    if (context.console_sink != nullptr) {
        context.console_sink(context.console_user, text, n);
        return;
    }
    std::fwrite(text, 1, n, context.console);
}

void print_file_timestamp(TextWriter* log, unsigned char bracketed, const ConsoleAndClock& context) {
    char text[timestamp_capacity];
    // Only the value 1 asks for brackets; any other value gives the bare stamp.
    const std::size_t n = stamp(context, bracketed == 1, text);
    if (log == nullptr) return;
    log->write(std::string_view(text, n));
}

int vlog_text(const ConsoleAndClock& context, TextWriter* log, const char* format, std::va_list args) {
    std::va_list copy;
    va_copy(copy, args);
    int result = write_console(context, false, format, copy);
    va_end(copy);
    // With a log, its result replaces that of the console, so a failed console write is then not
    // reported.
    if (log != nullptr) result = log->vprintf(format, args);
    return result;
}

int log_text(const ConsoleAndClock& context, TextWriter* log, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int result = vlog_text(context, log, format, args);
    va_end(args);
    return result;
}

int vlog_line(const ConsoleAndClock& context, TextWriter* log, const char* format, std::va_list args) {
    std::va_list copy;
    va_copy(copy, args);
    int result = write_console(context, true, format, copy);
    va_end(copy);
    if (log != nullptr) {
        // The clock is read again for the log, so the two stamps of one message can differ. The
        // stamp is written apart from the text and is not part of the result.
        print_file_timestamp(log, 1, context);
        result = log->vprintf(format, args);
    }
    return result;
}

int log_line(const ConsoleAndClock& context, TextWriter* log, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int result = vlog_line(context, log, format, args);
    va_end(args);
    return result;
}

}  // namespace cellpost
