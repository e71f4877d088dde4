#include "repair/repair_file.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "measurement/line_format.hpp"
#include "measurement/line_reader.hpp"
#include "support/file_system.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace cellpost {

namespace {

constexpr const char* message_open = "Error: Could not open file '%s'.\n";
constexpr const char* message_empty = "Error: File '%s' has no content.\n";
constexpr const char* message_no_memory =
    "Error: Could not create repairing algorithm. The file '%s' cannot be processed.\n";
constexpr const char* message_field_count =
    "Error: Could not repairing check algorithm. The file '%s' cannot be processed.\n";
constexpr const char* message_unknown_command =
    "Error: Command is unknown. The file '%s' cannot be processed.\n";
constexpr const char* message_line =
    "Error: Could not repair line %lld. The file '%s' cannot be processed.\n";
constexpr const char* message_repair = "Error: Could not repair file '%s'.\n";
constexpr const char* message_left_as_old =
    "Error: Could not repair file '%s'. Its original content is in '%s'.\n";

// The copy is written through a buffer of its own (the line reader has its
// own window); 1 MiB per write call keeps the kernel's cost per byte low.
constexpr std::size_t copy_buffer_size = std::size_t{1} << 20;

// The temporary file beside the measurement file. Until release() it is
// ours: discard() closes and removes it, and so does the destructor.
class TempFile {
public:
    explicit TempFile(const FileSystem& fs) : fs_(fs) {}
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    enum class Create { created, failed, no_memory };

    // Creates "temp.csv" after `prefix`, or the first free "temp_N.csv"
    // when an entry of that name exists. Never replaces an entry.
    Create create(std::string_view prefix) {
        for (unsigned long n = 0;; ++n) {
            path_.assign(prefix);
            if (n == 0) {
                path_ += "temp.csv";
            } else {
                char name[32];
                std::snprintf(name, sizeof name, "temp_%lu.csv", n);
                path_ += name;
            }
            name_offset_ = prefix.size();
            FilePtr file = fs_.create_new(path_.c_str());
            if (file == nullptr) {
                if (fs_.exists(path_.c_str())) continue;
                return Create::failed;
            }
            owned_ = true;
            writer_ = std::make_unique<TextWriter>(std::move(file), copy_buffer_size);
            return writer_->failed() ? Create::no_memory : Create::created;
        }
    }

    const char* path() const { return path_.c_str(); }
    // The file's own name, without its directory part.
    const char* name() const { return path_.c_str() + name_offset_; }
    TextWriter& writer() { return *writer_; }

    // Flushes, syncs and closes; false when any write, the flush, the sync
    // or the close failed.
    bool finish() {
        const bool synced = writer_->sync();
        const bool closed = writer_->close();
        return synced && closed;
    }

    void discard() {
        if (!owned_) return;
        if (writer_ != nullptr) writer_->close();
        fs_.remove(path_.c_str());
        owned_ = false;
    }

    // The file now carries another name; nothing is left to remove.
    void release() { owned_ = false; }

private:
    const FileSystem& fs_;
    std::string path_;
    std::size_t name_offset_ = 0;
    std::unique_ptr<TextWriter> writer_;
    bool owned_ = false;
};

enum class Failure { none, field_count, unknown_command, line, write };

// The per-line rule: every data line is compared with the first data line
// of the run of its command number. A line whose type or parameters differ
// from that first line is rebuilt with the first line's type (in decimal)
// and parameter text; every other line is copied byte for byte.
class LineRepair {
public:
    LineRepair(TextWriter& out, std::size_t max_line) : out_(out), max_line_(max_line) {
        previous_parameters_.reserve(64);
    }

    bool line(std::string_view line, std::int64_t number) {
        // The content is the line without its line end (CR LF or a bare LF).
        std::string_view content = line.substr(0, line.size() - 1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        const std::string_view line_end = line.substr(content.size());

        if (!is_data_line(content)) return copy(line);
        if (!split_fields(content, split_)) return fail(Failure::field_count, number);
        const std::int32_t command = parse_int32(split_.field(content, 15));
        const std::int32_t type = parse_int32(split_.field(content, 16));
        if (type == 0) return fail(Failure::unknown_command, number);
        const std::string_view parameters = split_.fields_with_commas(content, 17, 20);

        if (!have_previous_ || command != previous_command_) {
            have_previous_ = true;
            previous_command_ = command;
            previous_type_ = type;
            previous_parameters_.assign(parameters);
            return copy(line);
        }
        if (type == previous_type_ && parameters == previous_parameters_) return copy(line);
        return rebuild(content, line_end, number);
    }

    bool tail(std::string_view text) { return copy(text); }

    Failure failure() const { return failure_; }
    std::int64_t failed_line() const { return failed_line_; }

private:
    bool copy(std::string_view bytes) {
        if (out_.write_raw(bytes)) return true;
        return fail(Failure::write, 0);
    }

    bool rebuild(std::string_view content, std::string_view line_end, std::int64_t number) {
        char type_text[16];
        const int type_length = std::snprintf(type_text, sizeof type_text, "%d,", previous_type_);
        const std::string_view leading = split_.fields_with_commas(content, 1, 15);
        const std::string_view trailing = split_.fields_with_commas(content, 21, field_count);
        // A rebuilt line takes another line's parameters and can grow; it
        // must stay a line that the reader accepts.
        const std::size_t length = leading.size() + static_cast<std::size_t>(type_length) +
                                   previous_parameters_.size() + trailing.size() + line_end.size();
        if (length > max_line_) return fail(Failure::line, number);
        if (out_.write_raw(leading) &&
            out_.write_raw(std::string_view(type_text, static_cast<std::size_t>(type_length))) &&
            out_.write_raw(previous_parameters_) && out_.write_raw(trailing) && out_.write_raw(line_end)) {
            return true;
        }
        return fail(Failure::write, 0);
    }

    bool fail(Failure failure, std::int64_t number) {
        if (failure_ == Failure::none) {
            failure_ = failure;
            failed_line_ = number;
        }
        return false;
    }

    TextWriter& out_;
    std::size_t max_line_;
    FieldSplit split_;
    bool have_previous_ = false;
    std::int32_t previous_command_ = 0;
    std::int32_t previous_type_ = 0;
    std::string previous_parameters_;
    Failure failure_ = Failure::none;
    std::int64_t failed_line_ = 0;
};

// Every failure after the temporary file was created closes both files and
// removes the temporary file before its message is logged.
int abandon(File& input, TempFile& temp, const Context& context, TextWriter* log, const char* format, ...)
    CELLPOST_PRINTF(5, 6);

int abandon(File& input, TempFile& temp, const Context& context, TextWriter* log, const char* format, ...) {
    input.close();
    temp.discard();
    std::va_list args;
    va_start(args, format);
    vlog_line(context, log, format, args);
    va_end(args);
    return -1;
}

}  // namespace

int repair_file(TextWriter* log, const char* path, const Context& context) {
    if (path == nullptr) path = "";
    const FileSystem& fs = context.fs();

    const std::int64_t size = fs.file_size(path);
    FilePtr input = fs.open_read(path);
    if (input == nullptr) {
        log_line(context, log, message_open, path);
        return -1;
    }

    TempFile temp(fs);
    switch (temp.create(parent_prefix(path, context))) {
        case TempFile::Create::created:
            break;
        case TempFile::Create::failed:
            log_line(context, log, message_open, temp.name());
            return -1;
        case TempFile::Create::no_memory:
            return abandon(*input, temp, context, log, message_no_memory, path);
    }

    if (size <= 0) return abandon(*input, temp, context, log, message_empty, path);

    LineReader reader(*input, size, context);
    if (!reader.ready()) return abandon(*input, temp, context, log, message_no_memory, path);
    LineRepair repair(temp.writer(), context.max_line > 0 ? context.max_line : 1);
    const ReadEnd end =
        reader.run([&](std::string_view line, std::int64_t number) { return repair.line(line, number); },
                   [&](std::string_view text) { repair.tail(text); });

    switch (repair.failure()) {
        case Failure::none:
            break;
        case Failure::field_count:
            return abandon(*input, temp, context, log, message_field_count, path);
        case Failure::unknown_command:
            return abandon(*input, temp, context, log, message_unknown_command, path);
        case Failure::line:
            return abandon(*input, temp, context, log, message_line,
                           static_cast<long long>(repair.failed_line()), path);
        case Failure::write:
            return abandon(*input, temp, context, log, message_repair, path);
    }
    // A line beyond the longest line or a read error leaves the copy
    // unfinished.
    if (!read_complete(end)) return abandon(*input, temp, context, log, message_no_memory, path);
    // A file that ended before its measured size, or whose size changed
    // while it was copied, is still being written: swapping the copy in
    // would lose data, so the file stays as it is.
    if (end != ReadEnd::reached_size) return abandon(*input, temp, context, log, message_repair, path);
    if (!temp.finish()) return abandon(*input, temp, context, log, message_repair, path);
    input->close();
    if (fs.file_size(path) != size) return abandon(*input, temp, context, log, message_repair, path);

    std::string old_path;
    if (strip_extension(path, old_path) != 0)
        return abandon(*input, temp, context, log, message_repair, path);
    old_path += "_old.csv";
    if (!fs.rename_no_replace(path, old_path.c_str()))
        return abandon(*input, temp, context, log, message_repair, path);
    if (!fs.rename_no_replace(temp.path(), path)) {
        temp.discard();
        if (fs.rename_no_replace(old_path.c_str(), path)) {
            log_line(context, log, message_repair, path);
        } else {
            log_line(context, log, message_left_as_old, path, old_path.c_str());
        }
        return -1;
    }
    temp.release();
    fs.remove(old_path.c_str());
    return 0;
}

}  // namespace cellpost
