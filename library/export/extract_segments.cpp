#include "export/extract_segments.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "measurement/line_reader.hpp"
#include "support/file_system.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace cellpost {

namespace {

// The row's columns are fields 1, 2, 7, 8, 9, 13 and the number of field
// 16. Fields 1-2 and 7-9 are contiguous in the line, so with their commas a
// row is four slices of the line and the line end.
constexpr int command_type_field = 16;

// Buffer of each segment file's writer.
// A large buffer keeps the number of write calls, and the kernel's work
// per call, low; it is allocated once per segment file.
constexpr std::size_t segment_buffer_size = std::size_t{1} << 20;

constexpr const char* legend =
    "LEGEND:\n"
    "C - segment with measured data from charging\n"
    "R - segment with measured data used for calculating parameters Uo and Ro\n"
    "D - segment with measured data used for calculating all parameters\n";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the leading part of `field` that a base-10 conversion consumes:
// white space, an optional sign and the digits; 0 when there are no digits.
std::size_t number_prefix(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && is_space(field[i])) ++i;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < field.size() && is_digit(field[i])) ++i;
    return i == digits ? 0 : i;
}

// The column of the command type: the part of field 16 that the conversion
// consumes. Nearly always the field is one digit, and all of it.
std::string_view type_column(std::string_view field) {
    if (field.size() == 1 && is_digit(field[0])) return field;
    return field.substr(0, number_prefix(field));
}

// The command type of field 16.
int command_type(std::string_view field) { return parse_int32(field); }

// The parts of a row in the line, each but the last with its comma.
struct RowSlices {
    std::string_view part[4];
};

RowSlices row_slices(std::string_view line, const FieldSplit& split) {
    return {{split.fields_with_commas(line, 1, 2), split.fields_with_commas(line, 7, 9),
             split.fields_with_commas(line, 13, 13), type_column(split.field(line, command_type_field))}};
}

// Suffix of the creation message for the command type that starts a
// segment, or null when the type starts none.
const char* segment_suffix(int type) {
    switch (type) {
        case 2:
            return " (C)";
        case 3:
            return " (D)";
        case 5:
            return " (R)";
        default:
            return nullptr;
    }
}

// An open segment ends at a line that changes into or out of charging, at a
// type-1 line, and where a type-4 stretch gives way to type 3.
bool is_boundary(int previous, int type) {
    return (previous == 2 && type != 2) || (previous != 2 && type == 2) || type == 1 ||
           (previous == 4 && type == 3);
}

enum class Failure { none, write, create };

// State of one extraction run while the file is streamed.
class Extraction {
public:
    Extraction(const Context& context, TextWriter* log, bool full, int sequence_position,
               std::string segment_path, std::size_t placeholder)
        : context_(context),
          log_(log),
          full_(full),
          sequence_position_(sequence_position),
          segment_path_(std::move(segment_path)),
          placeholder_(placeholder) {}

    // Per-line work; false ends the reading with failure() set.
    bool line(std::string_view text) {
        if (!is_data_line(text)) return true;
        // A data line without 25 fields cannot be projected: it is passed
        // over like a line that is not a data line.
        split_fields(text, split_);
        if (split_.count < field_count) return true;
        // Only lines that are written are projected to a row; the others
        // need just their command type.
        line_ = text;
        const int type = command_type(split_.field(text, command_type_field));
        const bool ok = handle(type);
        previous_ = type;
        return ok;
    }

    // Closes the open segment at the end of the file, announced.
    bool finish() { return segment_ == nullptr || close_segment(); }

    // Closes the open segment without a message, after a failure.
    void abandon() {
        if (segment_ != nullptr) segment_->close();
        segment_.reset();
    }

    Failure failure() const { return failure_; }
    const std::string& segment_path() const { return segment_path_; }

private:
    bool handle(int type) {
        if (segment_ != nullptr) {
            if (!is_boundary(previous_, type)) return write_row();
            if (!close_segment()) return false;
        }
        if (segment_suffix(type) != nullptr && type != previous_) return start_segment(type);
        return true;
    }

    bool start_segment(int type) {
        ++counter_;
        const std::int64_t number = counter_ - sequence_position_ + 1;
        if (number < 1 || number > export_window) return true;
        number_ = static_cast<int>(number);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03d", number_);
        segment_path_.replace(placeholder_, 3, digits, 3);
        segment_ = TextWriter::create(context_.fs(), segment_path_.c_str(), segment_buffer_size);
        if (segment_ == nullptr) {
            failure_ = Failure::create;
            return false;
        }
        if (!segment_->write(export_header)) return write_failed();
        if (full_) log_line(context_, log_, "Creating segment no. %d.%s\n", number_, segment_suffix(type));
        return write_row();
    }

    // The row's slices are gathered in one buffer, which grows only for a
    // row longer than any before, and handed to the writer in one piece. No
    // slice holds an LF (the line's only one ends field 25), so storing them
    // unchanged with CR LF as the row's end gives the bytes that writing the
    // row as text gives.
    bool write_row() {
        const RowSlices row = row_slices(line_, split_);
        std::size_t length = 2;
        for (const std::string_view part : row.part) length += part.size();
        if (gather_.size() < length) gather_.resize(length);
        char* out = gather_.data();
        for (const std::string_view part : row.part) {
            std::memcpy(out, part.data(), part.size());
            out += part.size();
        }
        out[0] = '\r';
        out[1] = '\n';
        return segment_->write_raw(std::string_view(gather_.data(), length)) || write_failed();
    }

    bool close_segment() {
        const bool closed = segment_->close();
        segment_.reset();
        if (!closed) {
            failure_ = Failure::write;
            return false;
        }
        if (full_) log_line(context_, log_, "Segment no. %d created.\n", number_);
        return true;
    }

    bool write_failed() {
        failure_ = Failure::write;
        return false;
    }

    const Context& context_;
    TextWriter* const log_;
    const bool full_;
    const int sequence_position_;
    std::string segment_path_;
    const std::size_t placeholder_;
    std::string_view line_;
    FieldSplit split_;
    std::string gather_ = std::string(256, '\0');
    std::unique_ptr<TextWriter> segment_;
    std::int64_t counter_ = 0;
    int previous_ = 0;
    int number_ = 0;
    Failure failure_ = Failure::none;
};

int fail(const Context& context, TextWriter* log, const char* message) {
    log_line(context, log, "%s", message);
    return -1;
}

constexpr const char* message_a = "Error was appeared by getting file name. File was not processed.\n";
constexpr const char* message_d = "Mistake was appeared by getting file name. File was not processed.\n";
constexpr const char* message_f =
    "Error during extracting file content.Only some files could be generated.\n";
constexpr const char* message_g =
    "Error during extracting file content. Only some files could be generated.\n";

int make_directory(const Context& context, TextWriter* log, const std::string& path) {
    if (context.fs().make_directory(path.c_str()) != MakeDirectory::failed) return 0;
    log_line(context, log, "Unable to make directory '%s'. File was not processed.\n", path.c_str());
    return -1;
}

int run(TextWriter* log, const char* path, int sequence_position, bool full, const Context& context,
        bool& generating) {
    log_line(context, log,
             "File '%s' is containing standard segment sequence. Trying separating this file.\n", path);

    FilePtr file = context.fs().open_read(path);
    if (file == nullptr) {
        log_line(context, log, "Error: Could not open file '%s'. File was not processed.\n", path);
        return -1;
    }
    const std::int64_t size = file_size(path, context);
    if (size <= 0) {
        log_line(context, log,
                 "Error was appeared by getting size of the file '%s'. File was not processed.\n", path);
        return -1;
    }
    LineReader reader(*file, size, context);
    if (!reader.ready()) return fail(context, log, message_a);

    std::string without_extension;
    std::string stem;
    if (strip_extension(path, without_extension) != 0 || file_stem(path, stem, context) != 0) {
        return fail(context, log, message_d);
    }

    std::string directory = export_root(path, context);
    if (full) log_line(context, log, "Making directory '%s'.\n", directory.c_str());
    if (make_directory(context, log, directory) != 0) return -1;
    if (full) log_line(context, log, "Directory '%s' succesfully created.\n", directory.c_str());
    directory = export_directory(path, stem, context);
    if (full) log_line(context, log, "Making directory '%s'.\n", directory.c_str());
    if (make_directory(context, log, directory) != 0) return -1;

    // The segment path carries "000" in place of the segment number; only
    // those three characters change from one segment to the next.
    std::string segment_path = directory;
    append_component(segment_path, stem, context);
    segment_path += "_segment_";
    const std::size_t placeholder = segment_path.size();
    segment_path += "000.csv";

    log_line(context, log,
             "Directory '%s' succesfully created. All generated files will be saved in this directory.\n",
             directory.c_str());
    log_line(context, log, "Generating files.\n");
    if (full) log_text(context, log, "\n%s\n", legend);

    generating = true;
    Extraction extraction(context, log, full, sequence_position, std::move(segment_path), placeholder);
    const ReadEnd end =
        reader.run([&](std::string_view line, std::int64_t) { return extraction.line(line); });
    if (!read_complete(end)) {
        extraction.abandon();
        switch (extraction.failure()) {
            case Failure::create:
                log_line(context, log, "Unable to create file '%s'. Some files could be generated.\n",
                         extraction.segment_path().c_str());
                return -1;
            case Failure::write:
                return fail(context, log, message_g);
            case Failure::none:
                break;
        }
        return fail(context, log, end == ReadEnd::no_memory ? message_a : message_f);
    }
    file->close();
    if (!extraction.finish()) return fail(context, log, message_g);
    log_line(context, log, "All files were succesfully generated. They are saved in directory '%s'.\n",
             directory.c_str());
    return 0;
}

}  // namespace

void make_export_row(std::string_view line, const FieldSplit& split, std::string& row, int& type) {
    const RowSlices slices = row_slices(line, split);
    type = command_type(split.field(line, command_type_field));
    row.clear();
    for (const std::string_view part : slices.part) row += part;
    row += '\n';
}

int make_export_row(std::string_view line, std::string& row, int& command_type) {
    if (line.data() == nullptr) return -1;
    FieldSplit split;
    if (!split_fields(line, split) && split.count < field_count) return -1;
    make_export_row(line, split, row, command_type);
    return 0;
}

std::string export_root(std::string_view path, const Context& context) {
    std::string root(parent_prefix(path, context));
    root += "Data_exported";
    return root;
}

std::string export_directory(std::string_view path, std::string_view stem, const Context& context) {
    std::string directory = export_root(path, context);
    append_component(directory, std::string(stem) + "_data_exported", context);
    return directory;
}

int extract_segments(TextWriter* log, const char* path, int sequence_position, char diagnostics_type,
                     const Context& context) {
    const bool full = diagnostics_type != 'l' && diagnostics_type != 'L';
    if (path == nullptr) path = "";
    if (sequence_position < 1) {
        log_line(context, log,
                 "File '%s' is not containing standard segment sequence. This file will be not processed.\n",
                 path);
        return -1;
    }
    bool generating = false;
    try {
        return run(log, path, sequence_position, full, context, generating);
    } catch (const std::bad_alloc&) {
        // Every file and writer is closed by now; only the report is left.
        return fail(context, log, generating ? message_f : message_a);
    }
}

}  // namespace cellpost
