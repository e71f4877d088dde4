#include "export/extract_segments.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "measurement/line_ranges.hpp"
#include "measurement/range_progress.hpp"
#include "measurement/line_reader.hpp"
#include "measurement/ranged_pass.hpp"
#include "segments/sequence_match.hpp"
#include "support/file_system.hpp"
#include "support/logging.hpp"
#include "support/output_file.hpp"
#include "support/paths.hpp"
#include "support/tasks.hpp"

namespace cellpost {

namespace {

// Buffer of each segment file's writer.
// A large buffer keeps the number of write calls, and the kernel's work
// per call, low; it is allocated once per segment file.
constexpr std::size_t segment_buffer_size = std::size_t{1} << 20;

constexpr const char* legend =
    "LEGEND:\n"
    "C - segment with measured data from charging\n"
    "R - segment with measured data used for calculating parameters Uo and Ro\n"
    "D - segment with measured data used for calculating all parameters\n";

// The row's columns are fields 1, 2, 7, 8, 9, 13 and the number of field
// 16. Fields 1-2 and 7-9 are contiguous in the line, so with their commas a
// row is four slices of the line and the line end; each but the last slice
// has its comma.
struct RowSlices {
    std::string_view part[4];
};

RowSlices row_slices(const DataLine& line) {
    return {{line.fields_with_commas(1, 2), line.fields_with_commas(7, 9), line.fields_with_commas(13, 13),
             line.command_type_text()}};
}

// A data line of 25 fields as the extraction reads it: the line and the
// offsets of the commas that bound what it takes (fields 1-2, 7-9, 13 and
// 16), the same fields that a DataLine of the line gives.
struct ExportLine {
    // The commas numbered 2, 6, 9, 12, 13, 15 and 16 (1-based), in this order.
    static constexpr std::uint8_t kept[] = {2, 6, 9, 12, 13, 15, 16};
    std::string_view text;
    std::uint32_t comma[7];

    std::string_view span(std::uint32_t begin, std::uint32_t end) const { return {text.data() + begin, end - begin}; }
    std::string_view command_type_field() const { return span(comma[5] + 1, comma[6]); }
    // A field 16 of one digit, as command types are written, is its own
    // number; any other goes through the conversion.
    int command_type() const {
        const std::string_view field = command_type_field();
        if (field.size() == 1 && is_digit(field[0])) return field[0] - '0';
        return parse_int32(field);
    }
    std::string_view command_type_text() const {
        const std::string_view field = command_type_field();
        if (field.size() == 1 && is_digit(field[0])) return field;
        return number_text(field);
    }
    RowSlices slices() const {
        return {{span(0, comma[0] + 1), span(comma[1] + 1, comma[2] + 1), span(comma[3] + 1, comma[4] + 1),
                 command_type_text()}};
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
};

// The line of a DataLine with at least 25 fields.
ExportLine export_line(const DataLine& line) {
    ExportLine out{line.text(), {}};
    // Only the comma after each field: a picked line need not hold the one
    // before it.
    for (std::size_t i = 0; i < std::size(ExportLine::kept); ++i) {
        out.comma[i] = static_cast<std::uint32_t>(line.field_end(ExportLine::kept[i]));
    }
    return out;
}

// The commas of ExportLine::kept and the 24th, which a line of 25 fields
// has last.
constexpr std::uint8_t export_commas[] = {2, 6, 9, 12, 13, 15, 16, 24};
constexpr std::uint64_t export_mask = LineCommas::comma_mask(export_commas, std::size(export_commas));

// Hands the line as the extraction reads it to `use(const ExportLine&)`,
// whose answer it returns, when it is a data line of at least 25 fields;
// true for any other line, which the extraction passes over.
template <class Use>
inline bool with_export_line(std::string_view text, const LineCommas& commas, Use&& use) {
    if (!is_data_line(text)) return true;
    if (commas.held()) {
        std::uint32_t at[8];
        if (commas.pick_mask(export_mask, field_count - 1, at)) {
            return use(ExportLine{text, {at[0], at[1], at[2], at[3], at[4], at[5], at[6]}});
        }
        // A data line without 25 fields cannot be projected: it is passed
        // over like a line that is not a data line. One of more than 25
        // counts everything after its 24th comma as field 25.
        if (commas.fields() < field_count) return true;
    }
    // A line that the masks do not hold is split in full.
    const DataLine full(text);
    if (!full.has_fields()) return true;
    return use(export_line(full));
}

// The same line in `out`; false for a line the extraction passes over.
inline bool read_export_line(std::string_view text, const LineCommas& commas, ExportLine& out) {
    bool found = false;
    with_export_line(text, commas, [&](const ExportLine& line) {
        out = line;
        found = true;
        return true;
    });
    return found;
}

// The bytes of a row in its segment file, CR LF included.
inline std::size_t row_size(const RowSlices& row) {
    return row.part[0].size() + row.part[1].size() + row.part[2].size() + row.part[3].size() + 2;
}

// Copies `n` bytes with a few fixed-size moves for the short fields of a
// row, a library copy for longer ones.
inline char* put_bytes(char* out, std::string_view part) {
    const char* from = part.data();
    const std::size_t n = part.size();
    if (n > 16 && n <= 32) {
        char a[16];
        char b[16];
        std::memcpy(a, from, 16);
        std::memcpy(b, from + n - 16, 16);
        std::memcpy(out, a, 16);
        std::memcpy(out + n - 16, b, 16);
    } else if (n >= 8 && n <= 16) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        std::memcpy(out, &a, 8);
        std::memcpy(out + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a;
        std::uint32_t b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(out, &a, 4);
        std::memcpy(out + n - 4, &b, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) out[i] = from[i];
    } else {
        std::memcpy(out, from, n);
    }
    return out + n;
}

struct ExtractFailureText {
    ExtractFailure failure;
    // "%s" is the path, directory or segment file that the failure concerns.
    std::string_view log;
    // The failure in a few words, for front ends.
    std::string_view what;
};

// clang-format off
constexpr ExtractFailureText extract_failure_texts[] = {
    {ExtractFailure::none, "", ""},
    {ExtractFailure::no_sequence,
     "File '%s' is not containing standard segment sequence. This file will be not processed.\n",
     "no standard segment sequence to split at"},
    {ExtractFailure::cannot_open, "Error: Could not open file '%s'. File was not processed.\n", "cannot open"},
    {ExtractFailure::no_size, "Error was appeared by getting size of the file '%s'. File was not processed.\n",
     "the file is empty or cannot be measured"},
    {ExtractFailure::no_memory, "Error was appeared by getting file name. File was not processed.\n",
     "out of memory"},
    {ExtractFailure::no_name, "Mistake was appeared by getting file name. File was not processed.\n",
     "the file name has no extension"},
    {ExtractFailure::make_directory, "Unable to make directory '%s'. File was not processed.\n",
     "cannot make the export directory"},
    {ExtractFailure::create_segment, "Unable to create file '%s'. Some files could be generated.\n",
     "cannot create a segment file"},
    {ExtractFailure::write, "Error during extracting file content. Only some files could be generated.\n",
     "cannot write a segment file"},
    {ExtractFailure::read, "Error during extracting file content.Only some files could be generated.\n",
     "cannot read the file through"},
};
// clang-format on

constexpr bool failure_texts_ok() {
    for (const ExtractFailureText& entry : extract_failure_texts) {
        if (argument_count(entry.log) > 1) return false;
    }
    return in_enum_order(extract_failure_texts);
}
static_assert(failure_texts_ok(), "one entry per ExtractFailure, in order, each with at most one argument");

ExtractResult fail(const Context& context, TextWriter* log, ExtractFailure failure, std::string_view about = {},
                   FailureCause cause = {}) {
    log_message(context, log, entry_for(extract_failure_texts, failure).log, about);
    ExtractResult result;
    result.failure = failure;
    result.cause = cause;
    return result;
}

FailureCause system_cause() { return FailureCause{errno, 0}; }

// A segment file name of `stem`: "<stem>_segment_NNN.csv"; its number, or 0.
int segment_number(std::string_view name, std::string_view stem) {
    constexpr std::string_view middle = "_segment_";
    constexpr std::string_view end = ".csv";
    if (name.size() != stem.size() + middle.size() + 3 + end.size()) return 0;
    if (name.substr(0, stem.size()) != stem || name.substr(stem.size(), middle.size()) != middle) return 0;
    if (name.substr(name.size() - end.size()) != end) return 0;
    int number = 0;
    for (const char c : name.substr(stem.size() + middle.size(), 3)) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + (c - '0');
    }
    return number;
}

// Removes the segment files of `layout`'s stem numbered above `last`, left
// by an earlier run that wrote more of them: beside this run's files they
// would pass for its output. Only regular files of exactly a segment file's
// name go, from the export directory opened for the run. The log says how
// many went.
int remove_stale_segments(const Context& context, TextWriter* log, const OutputLayout& layout,
                          const Directory& directory, int last) {
    std::vector<int> stale;
    directory.list([&](const DirectoryEntry& entry) {
        const int number = entry.is_directory ? 0 : segment_number(entry.name, layout.stem);
        if (number > last) stale.push_back(number);
        return true;
    });
    int removed = 0;
    for (const int number : stale) {
        if (directory.remove_regular_file(layout.segment_name(number).c_str())) ++removed;
    }
    if (removed > 0) {
        log_line(context, log, "Removed %d segment file(s) of an earlier run, numbered above %d, from '%s'.\n",
                 removed, last, layout.export_directory.c_str());
    }
    return removed;
}

// The log of a segment file written apart from its log: as one pass logs
// it when it creates the file and when it closes it.
void log_segment_written(const Context& context, TextWriter* log, int number, int type) {
    log_line(context, log, "Creating segment no. %d. (%c)\n", number, segment_letter(type));
    log_line(context, log, "Segment no. %d created.\n", number);
}

// State of one extraction run while the file is streamed.
class Extraction {
public:
    // `observer`, when given, hears every line (see PassObserver::line).
    // `ahead`: the extraction of a run ahead of its check (see
    // ahead_line()), which learns the sequence position as it goes.
    Extraction(const Context& context, TextWriter* log, bool full, int sequence_position,
               const OutputLayout& layout, const Directory& directory, PassObserver* observer = nullptr,
               bool ahead = false)
        : context_(context), log_(log), full_(full), sequence_position_(ahead ? no_window : sequence_position),
          layout_(layout), directory_(directory), observer_(observer), ahead_(ahead) {}

    // Per-line work; false ends the reading with failure() set. The
    // observer, when there is one, hears of the line first.
    bool line(std::string_view text, const LineCommas& commas, std::int64_t number) {
        if (tapped_) return tapped_line(text, commas, number);
        return with_export_line(text, commas, [this](const ExportLine& line) { return export_line(line); });
    }

    // Whether the reading stopped because nothing after this line could
    // change the outcome (see work_done()).
    bool stopped_done() const { return done_; }

    // A line of the check's pass, for the extraction ahead of the check:
    // `data` is the check's view of a data line (picked with at least
    // tap_commas), null for any other line. The check's letters give the
    // position that the standard sequence will have if the letters to come
    // complete it; the extraction writes the segment files of that
    // position, and when the position moves on it drops them and takes up
    // again from the state of one with no segment in its window, which it
    // keeps beside its own until the check has found the sequence. A
    // failure, or a position whose first segment has started already, ends
    // its part in the pass (given_up()).
    void ahead_line(std::string_view text, const DataLine* data, std::int64_t number) {
        if (given_up_) return;
        if (data == nullptr) {
            if (tapped_) observer_->line(text, nullptr, number);
            return;
        }
        // The masks pick a line of exactly 25 fields only; a longer one is
        // split in full.
        if (data->has_fields() && !data->well_formed()) return ahead_data_line(DataLine(text), number);
        ahead_data_line(*data, number);
    }

    void ahead_data_line(const DataLine& line, std::int64_t number) {
        if (tapped_) observer_->line(line.text(), &line, number);
        if (!line.has_fields()) return;
        const ExportLine exported = cellpost::export_line(line);
        const int type = exported.command_type();
        const bool open_position = check_sequence_.found() == 0;
        if (open_position && line.well_formed()) read_letter(type);
        if (given_up_) return;
        if (!done_ && !export_line(exported, type) && !done_) give_up();
        if (open_position) untaken_.take(type);
    }

    bool given_up() const { return given_up_; }
    // The position the extraction ahead wrote its files for: that of the
    // standard sequence among the check's letters, 0 while not found.
    std::int64_t ahead_position() const { return check_sequence_.found(); }

    // The segment files held by the extraction ahead, closed, in number
    // order: each goes to its name; false when one cannot, the rest then
    // being dropped.
    bool commit_held() {
        for (Held& held : held_) {
            if (!held.file->commit()) {
                held_.clear();
                return false;
            }
        }
        return true;
    }

    // The log of the held files as one pass writes it.
    void log_held() const {
        if (!full_) return;
        for (const Held& held : held_) log_segment_written(context_, log_, held.number, held.type);
    }

    // Drops every file of the extraction ahead.
    void give_up() {
        given_up_ = true;
        abandon();
        held_.clear();
    }

    // Closes the open segment at the end of the file, announced.
    bool finish() { return segment_ == nullptr || close_segment(); }

    // Drops the open segment without a message, after a failure: a segment
    // file is complete or absent, so what was written of it goes, and the
    // name keeps what it had. The segments closed before stay, as the
    // failure's message says ("Only some files could be generated").
    void abandon() {
        segment_file_.reset();
        segment_ = nullptr;
    }

    ExtractFailure failure() const { return failure_; }
    FailureCause cause() const { return cause_; }
    const std::string& segment_path() const { return segment_path_; }
    int files_written() const { return files_; }
    std::int64_t segments() const { return counter_; }
    std::int64_t sequence_at() const { return sequence_.found(); }

private:
    // The sequence position of an extraction ahead that has none yet: no
    // segment falls into its window.
    static constexpr int no_window = INT_MAX;

    // The check's letter rule on the type of a well-formed data line: the
    // check takes the first such line on its own and every later one as a
    // change or a repeat of the type before.
    void read_letter(int type) {
        const char letter = check_letters_started_ ? check_letters_.next(type) : check_letters_.first(type);
        check_letters_started_ = true;
        if (letter == 0) return;
        check_sequence_.push(letter);
        const std::int64_t candidate = check_sequence_.candidate();
        const int position = candidate == 0 ? no_window : candidate > INT_MAX ? INT_MAX : static_cast<int>(candidate);
        if (position != sequence_position_) take_position(position);
    }

    // The files of the position before go, and the extraction goes on from
    // the state with no segment in any window, which is that of the new
    // position as long as its first segment has not started.
    void take_position(int position) {
        // Each window dropped with files in it was written for nothing; a
        // file whose letters keep moving the position (many segments, no
        // sequence) would write and drop files for most of its segments,
        // so after a few the files are left to the extraction after the
        // check, which writes only those of the position found.
        if ((files_ > 0 || segment_ != nullptr) && ++dropped_windows_ > max_dropped_windows) return give_up();
        abandon();
        held_.clear();
        previous_ = untaken_.previous;
        counter_ = untaken_.counter;
        sequence_ = untaken_.sequence;
        number_ = 0;
        files_ = 0;
        done_ = false;
        sequence_position_ = position;
        if (position != no_window && counter_ >= position) give_up();
    }

    // After the last segment of the window has been closed nothing more is
    // written, and once the standard sequence has been found where it
    // starts is known too: the rest of the file is not read, unless a line
    // tap wants every line. The count of segments is then that up to here;
    // it is reported only for a file of which no segment was written,
    // which is read through.
    bool work_done() {
        if (tapped_ || number_ < export_window || sequence_.found() == 0) return false;
        done_ = true;
        return true;
    }

    // The line with the tap's view of it.
    bool tapped_line(std::string_view text, const LineCommas& commas, std::int64_t number) {
        if (!is_data_line(text)) {
            observer_->line(text, nullptr, number);
            return true;
        }
        const DataLine picked(text, commas, tap_commas);
        // The masks pick a line of exactly 25 fields only; a longer one is
        // split in full.
        if (picked.has_fields() && !picked.well_formed()) return tapped_data_line(DataLine(text), number);
        return tapped_data_line(picked, number);
    }

    bool tapped_data_line(const DataLine& line, std::int64_t number) {
        observer_->line(line.text(), &line, number);
        if (!line.has_fields()) return true;
        return export_line(cellpost::export_line(line));
    }

    // A line inside an open segment that does not cut it is one row more;
    // every other line goes the longer way.
    bool export_line(const ExportLine& line) { return export_line(line, line.command_type()); }

    bool export_line(const ExportLine& line, int type) {
        if (segment_ != nullptr && !is_segment_cut(previous_, type)) {
            previous_ = type;
            return write_row(line);
        }
        const bool ok = boundary(type, line);
        previous_ = type;
        return ok;
    }

    // Only lines that are written are projected to a row; the others need
    // just their command type.
    bool boundary(int type, const ExportLine& line) {
        if (segment_ != nullptr) {
            if (!close_segment()) return false;
            if (work_done()) return false;
        }
        if (starts_segment(previous_, type)) return start_segment(type, line);
        return true;
    }

    bool start_segment(int type, const ExportLine& line) {
        ++counter_;
        sequence_.push(segment_letter(type));
        const std::int64_t number = window_place(counter_, sequence_position_);
        // Past the window the segments are only counted, until the
        // standard sequence is found.
        if (number > export_window) return !work_done();
        if (number < 1) return true;
        number_ = static_cast<int>(number);
        segment_path_ = layout_.segment_path(number_);
        errno = 0;
        // Each segment file is written as a new file and moved to its name
        // when complete, replacing whatever entry was there without writing
        // through it.
        segment_file_ =
            std::make_unique<OutputFile>(context_, directory_, layout_.segment_name(number_), segment_path_);
        segment_ = segment_file_->create(segment_buffer_size);
        if (segment_ == nullptr) {
            segment_file_.reset();
            failure_ = ExtractFailure::create_segment;
            cause_ = system_cause();
            return false;
        }
        if (!segment_->write(export_header)) return write_failed();
        if (full_ && !ahead_) log_line(context_, log_, "Creating segment no. %d. (%c)\n", number_, segment_letter(type));
        open_type_ = type;
        return write_row(line);
    }

    // The row's slices go straight into the writer's buffer. No slice holds
    // an LF (the line's only one ends field 25), so storing them unchanged
    // with CR LF as the row's end gives the bytes that writing the row as
    // text gives.
    bool write_row(const ExportLine& line) {
        const RowSlices row = line.slices();
        const std::size_t length = row_size(row);
        char* out = segment_->reserve(length);
        if (out == nullptr) return write_row_slowly(row);
        for (const std::string_view part : row.part) out = put_bytes(out, part);
        out[0] = '\r';
        out[1] = '\n';
        segment_->commit(length);
        return true;
    }

    // A row longer than the writer's buffer, or a writer that failed.
    [[gnu::noinline]] bool write_row_slowly(const RowSlices& row) {
        for (const std::string_view part : row.part) {
            if (!segment_->write_raw(part)) return write_failed();
        }
        return segment_->write_raw("\r\n") || write_failed();
    }

    // The file goes to its name only when every write and the close
    // succeeded; otherwise it is removed (a full disk leaves no truncated
    // segment under its name).
    bool close_segment() {
        errno = 0;
        if (ahead_) return hold_segment();
        const bool closed = segment_file_->commit();
        const int error = segment_file_->error();
        segment_file_.reset();
        segment_ = nullptr;
        if (!closed) {
            failure_ = ExtractFailure::write;
            cause_.system_error = error;
            return false;
        }
        files_ = number_;
        if (full_) log_line(context_, log_, "Segment no. %d created.\n", number_);
        return true;
    }

    // Ahead of the check a closed segment file waits under its new name for
    // the check to end.
    bool hold_segment() {
        const bool closed = segment_file_->close_unmoved();
        segment_ = nullptr;
        if (!closed) {
            segment_file_.reset();
            failure_ = ExtractFailure::write;
            return false;
        }
        held_.push_back({number_, open_type_, std::move(segment_file_)});
        files_ = number_;
        return true;
    }

    bool write_failed() {
        failure_ = ExtractFailure::write;
        cause_.system_error = segment_->error();
        return false;
    }

    const Context& context_;
    TextWriter* const log_;
    const bool full_;
    int sequence_position_;
    const OutputLayout& layout_;
    const Directory& directory_;
    PassObserver* const observer_;
    const bool tapped_ = observer_ != nullptr;
    bool done_ = false;
    std::string segment_path_;
    std::unique_ptr<OutputFile> segment_file_;
    TextWriter* segment_ = nullptr;
    std::int64_t counter_ = 0;
    int previous_ = 0;
    int number_ = 0;
    int files_ = 0;
    SequenceMatch<standard_segment_sequence.size()> sequence_{standard_segment_sequence};
    ExtractFailure failure_ = ExtractFailure::none;
    FailureCause cause_;

    // Ahead of the check only.
    const bool ahead_;
    bool given_up_ = false;
    // The windows dropped with files in them, and how many are worth it.
    static constexpr int max_dropped_windows = 4;
    int dropped_windows_ = 0;
    int open_type_ = 0;
    // The check's letters.
    LetterRule check_letters_;
    bool check_letters_started_ = false;
    SequenceMatch<standard_segment_sequence.size()> check_sequence_{standard_segment_sequence};
    // The state of the extraction with no segment in its window: before
    // its window every change into a type that starts a segment starts one.
    struct Untaken {
        int previous = 0;
        std::int64_t counter = 0;
        SequenceMatch<standard_segment_sequence.size()> sequence{standard_segment_sequence};
        void take(int type) {
            if (starts_segment(previous, type)) {
                ++counter;
                sequence.push(segment_letter(type));
            }
            previous = type;
        }
    } untaken_;
    // The closed segment files, in number order.
    struct Held {
        int number;
        int type;
        std::unique_ptr<OutputFile> file;
    };
    std::vector<Held> held_;
};

// The extraction of one file in ranges on threads, with the same segment
// files, numbers and messages as one pass.
//
// Whether a line closes or starts a segment depends only on its command
// type and that of the data line before it, except that a line which
// neither cuts nor follows a change of type into 2, 3 or 5 does nothing but
// add its row to an open segment. So a first pass reads each range on its
// own thread and keeps, for its first data line and for every later line
// that may close or start a segment, the line's offset, type and the bytes
// of its row and of the rows up to the next such line. The merge then walks
// these marks in file order with the state of one pass (the type before,
// the open segment, the segment count and the sequence match), numbers the
// segments, and gives each piece of a segment that a range holds its place
// in the segment file. A second pass writes every piece at its place.
//
// Nothing is logged and no file is moved to its name before everything has
// been written: any failure, a range that cannot be read through, or one
// with more marks than it has room for, leaves the files not yet moved to
// be removed and the extraction to the one pass, which then gives the
// messages and files of a failure exactly.
class RangedExtraction {
public:
    // `tap`, when given, gets every line of every range from the first
    // pass, which then reads every range through and counts every segment.
    // Every range reads `file`, the file opened at the start, through a
    // view of its own.
    RangedExtraction(File& file, std::int64_t size, const Context& context, int sequence_position,
                     const OutputLayout& layout, const Directory& directory, ExtractionTap* tap)
        : file_(file), size_(size), context_(context), sequence_position_(sequence_position), layout_(layout),
          directory_(directory), tap_(tap) {}

    // A segment file written, in number order.
    struct Written {
        int number;
        int type;
    };

    // True when every segment file was written and moved to its name.
    bool run(const std::vector<std::int64_t>& bounds) {
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            ranges_.push_back(std::make_unique<RangeRecord>());
            ranges_.back()->index = i;
            ranges_.back()->start = bounds[i];
            ranges_.back()->end = bounds[i + 1];
        }
        // The first range's view lasts until the range ends.
        FileView first_view(file_);
        if (tap_ != nullptr) {
            tap_->begin_ranges(bounds);
            tap_->begin_range(0, first_view);
        }
        int system_error = 0;
        run_ranged_pass(file_, size_, bounds, context_, *this, system_error);
        // A range left unread by a failure elsewhere leaves the merge short.
        if (merge_state_ != MergeState::done || !create_files()) return false;
        // Under a runner of the caller every range is a task of its own (as
        // in RangedPass); else the threads each take ranges until none is
        // left.
        const int count = static_cast<int>(ranges_.size());
        const int threads = pass_threads(context_);
        const bool per_range = context_.tasks != nullptr;
        ranges_per_task_ = per_range ? 1 : ranges_.size();
        next_range_.store(0);
        run_tasks(context_, per_range ? count : threads < count ? threads : count, &RangedExtraction::write_worker,
                  this);
        return finish_files();
    }

    // The marking, a consumer of RangedPass: each range keeps its marks in
    // its record, and the merge walks them in file order. The records
    // outlive the pass, for the writing.
    struct Range {
        std::size_t index = 0;  // in ranges_
    };
    std::unique_ptr<Range> make_range() { return std::make_unique<Range>(); }
    bool begin(Range& range, File& file, std::int64_t start) {
        // The later range that starts at `start`.
        std::size_t i = 1;
        while (i + 1 < ranges_.size() && ranges_[i]->start != start) ++i;
        range.index = i;
        ranges_[i]->at = start;
        if (tap_ != nullptr) tap_->begin_range(i, file);
        return true;
    }
    bool step(Range& range, std::string_view text, const LineCommas& commas, std::int64_t number) {
        return mark_line(*ranges_[range.index], text, commas, number);
    }
    void end(Range& range, ReadEnd end) { end_marks(*ranges_[range.index], end); }
    bool take(std::string_view text, const LineCommas& commas, std::int64_t number) {
        return mark_line(*ranges_[0], text, commas, number);
    }
    // The first range is merged as soon as it is read: no range after it
    // is merged before it.
    void end_first(ReadEnd end) {
        end_marks(*ranges_[0], end);
        merge_marks(*ranges_[0]);
    }
    // A range not read through fails the merge, which leaves the
    // extraction to the one pass: no range is read again.
    bool whole(const Range&) const { return true; }
    bool merge(Range& range, std::int64_t) {
        merge_marks(*ranges_[range.index]);
        return merge_state_ != MergeState::failed;
    }
    bool stopped() const {
        return merge_state_ != MergeState::running || abandoned_.load(std::memory_order_relaxed);
    }

    const std::vector<Written>& written() const { return written_; }
    int files_written() const { return written_.empty() ? 0 : written_.back().number; }
    std::int64_t segments() const { return counter_; }
    std::int64_t sequence_at() const { return sequence_.found(); }

private:
    // A line of a range where the extraction may close or start a segment.
    struct Mark {
        std::int64_t offset;     // of the line in the file
        std::int64_t row_bytes;  // rows of the line and of those up to the next mark
        std::int8_t type;
        bool first;   // the range's first data line, read against the line before it
        bool cut;     // is_segment_cut after the data line before
        bool starts;  // a type that starts a segment, other than the one before
    };

    // What one segment file gets from one range: the rows of the lines in
    // [begin, end) of the file, at `at` in the segment file.
    struct Piece {
        std::size_t segment;
        std::int64_t begin;
        std::int64_t end;
        std::int64_t at;
        std::int64_t bytes;
    };

    struct Segment {
        int number;
        int type;
        std::int64_t size;
        std::unique_ptr<OutputFile> file;
        File* out = nullptr;
    };

    struct RangeRecord {
        std::size_t index = 0;
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::vector<Mark> marks;
        int last_type = 0;    // of the last data line read
        std::int64_t at = 0;  // offset of the next line
        // After a cut that starts nothing no segment is open, and lines up
        // to the next start change nothing.
        bool closed = false;
        bool room = true;
        bool read = false;  // read through with room for every mark
        std::vector<Piece> pieces;
        bool wrote = true;
    };

    // Marks a range keeps; one with more goes the one-pass way.
    static constexpr std::size_t mark_room = 8192;
    // Buffer of each range's writing: large enough that the positioned
    // writes cost little, small enough to stay in the core's cache.
    static constexpr std::size_t piece_buffer_size = std::size_t{256} << 10;
    // Bytes of the header line in each segment file (its LF is written as
    // CR LF).
    static constexpr std::int64_t header_bytes = static_cast<std::int64_t>(export_header.size()) + 1;

    // The next range not yet taken, in file order, while a task may take
    // more (see run()); `taken` counts the task's ranges so far.
    bool next_range(std::size_t& i, std::size_t& taken) {
        if (taken == ranges_per_task_) return false;
        ++taken;
        i = static_cast<std::size_t>(next_range_.fetch_add(1));
        return i < ranges_.size();
    }

    static void write_worker(void* argument, int) {
        auto& self = *static_cast<RangedExtraction*>(argument);
        std::size_t i = 0;
        for (std::size_t taken = 0; self.next_range(i, taken);) {
            RangeRecord& range = *self.ranges_[i];
            try {
                if (!range.pieces.empty()) range.wrote = self.write_range(range);
            } catch (...) {
                range.wrote = false;
            }
        }
    }


    // Reads the lines of [begin, end) of the file, each with its offset.
    template <class PerLine>
    bool read_lines(std::int64_t begin, std::int64_t end, const Context& context, PerLine&& per_line) const {
        FileView view(file_);
        if (view.seek(begin) != begin) return false;
        const Context sized = range_reader_context(context);
        LineReader reader(view, end - begin, sized);
        std::int64_t at = begin;
        const ReadEnd read = reader.run([&](std::string_view text, const LineCommas& commas, std::int64_t) {
            const std::int64_t offset = at;
            at += static_cast<std::int64_t>(text.size());
            return static_cast<bool>(per_line(text, commas, offset));
        });
        return read == ReadEnd::reached_size;
    }

    // The marks of one data line of a range at `offset`; false ends the
    // reading.
    bool mark(RangeRecord& range, const ExportLine& line, std::int64_t offset) {
        const int type = line.command_type();
        const auto bytes = static_cast<std::int64_t>(row_size(line.slices()));
        if (range.marks.empty()) {
            range.marks.push_back({offset, bytes, static_cast<std::int8_t>(type), true, false, false});
            range.last_type = type;
            return true;
        }
        const bool cut = is_segment_cut(range.last_type, type);
        const bool starts = starts_segment(range.last_type, type);
        range.last_type = type;
        if (!starts && (!cut || range.closed)) {
            range.marks.back().row_bytes += bytes;
            return true;
        }
        if (range.marks.size() == mark_room) {
            range.room = false;
            abandoned_.store(true, std::memory_order_relaxed);
            return false;
        }
        range.marks.push_back({offset, bytes, static_cast<std::int8_t>(type), false, cut, starts});
        range.closed = !starts;
        return true;
    }

    // One line of a range, numbered from 1 within it; false ends the
    // reading.
    bool mark_line(RangeRecord& range, std::string_view text, const LineCommas& commas, std::int64_t number) {
        const std::int64_t offset = range.at;
        range.at += static_cast<std::int64_t>(text.size());
        if (tap_ == nullptr) {
            if (abandoned_.load(std::memory_order_relaxed) || marks_done_.load(std::memory_order_relaxed)) {
                return false;
            }
            ExportLine line;
            if (!read_export_line(text, commas, line)) return true;
            return mark(range, line, offset);
        }
        // The marks are read from the tap's view of each line, so that a
        // line is picked once for both. They go on after the window, for
        // the count of segments (see stop_merging()).
        if (abandoned_.load(std::memory_order_relaxed)) return false;
        if (!is_data_line(text)) {
            tap_->range_line(range.index, text, nullptr, number);
            return true;
        }
        const auto marked = [&](const DataLine& data) {
            tap_->range_line(range.index, data.text(), &data, number);
            if (!data.has_fields()) return true;
            return mark(range, cellpost::export_line(data), offset);
        };
        const DataLine picked(text, commas, tap_commas);
        // The masks pick a line of exactly 25 fields only; a longer one is
        // split in full.
        if (picked.has_fields() && !picked.well_formed()) return marked(DataLine(text));
        return marked(picked);
    }

    // After the last line a range read.
    void end_marks(RangeRecord& range, ReadEnd end) {
        const bool read = end == ReadEnd::reached_size;
        if (tap_ != nullptr) tap_->end_range(range.index, read);
        range.read = read && range.room;
    }

    // After the last segment of the window has been closed, with the
    // standard sequence found, nothing more changes the outcome.
    bool work_done() const { return number_ >= export_window && sequence_.found() != 0; }

    // Whether the merge ends once the work is done: with a tap, which reads
    // every range anyway, it counts the segments of the rest as one pass
    // with a tap does.
    bool stop_merging() {
        if (tap_ == nullptr) return true;
        counting_ = true;
        return false;
    }

    void count_segment(int type) {
        ++counter_;
        sequence_.push(segment_letter(type));
    }

    void close_piece(std::int64_t end) {
        if (piece_ == nullptr) return;
        piece_->end = end;
        if (piece_->bytes == 0) piece_range_->pieces.pop_back();
        piece_ = nullptr;
    }

    void open_piece(RangeRecord& range, std::int64_t begin) {
        Segment& segment = segments_.back();
        range.pieces.push_back({segments_.size() - 1, begin, range.end, segment.size, 0});
        piece_ = &range.pieces.back();
        piece_range_ = &range;
    }

    void add_rows(std::int64_t bytes) {
        piece_->bytes += bytes;
        segments_.back().size += bytes;
    }

    // Merges the next range in file order (under the pass's merge lock
    // while workers run). Once the outcome is known, or cannot be had, the
    // ranges still being read stop.
    void merge_marks(RangeRecord& range) {
        if (merge_state_ != MergeState::running) return;
        merge_state_ = merge_range(range);
        ++merged_;
        if (merged_ == ranges_.size() && merge_state_ == MergeState::running) merge_state_ = MergeState::done;
        if (merge_state_ == MergeState::failed) abandoned_.store(true, std::memory_order_relaxed);
        if (merge_state_ == MergeState::done) marks_done_.store(true, std::memory_order_relaxed);
    }

    // Walks the marks of the next range as one pass walks its lines:
    // `failed` when the range was not read through.
    enum class MergeState { running, done, failed };
    MergeState merge_range(RangeRecord& range) {
        if (!range.read) return MergeState::failed;
        // Room for every piece: pieces never move once placed.
        range.pieces.reserve(range.marks.size() + 1);
        if (open_) open_piece(range, range.start);
        for (const Mark& mark : range.marks) {
            const int type = mark.type;
            const bool cut = mark.first ? is_segment_cut(previous_, type) : mark.cut;
            const bool starts = mark.first ? starts_segment(previous_, type) : mark.starts;
            if (counting_) {
                if (starts) count_segment(type);
                continue;
            }
            if (open_ && !cut) {
                add_rows(mark.row_bytes);
                continue;
            }
            if (open_) {
                close_piece(mark.offset);
                open_ = false;
                if (work_done() && stop_merging()) return MergeState::done;
            }
            if (!starts) continue;
            count_segment(type);
            const std::int64_t number = window_place(counter_, sequence_position_);
            if (number > export_window) {
                if (work_done() && stop_merging()) return MergeState::done;
                continue;
            }
            if (number < 1) continue;
            number_ = static_cast<int>(number);
            segments_.push_back({number_, type, header_bytes, nullptr});
            open_ = true;
            open_piece(range, mark.offset);
            add_rows(mark.row_bytes);
        }
        if (!range.marks.empty()) previous_ = range.last_type;
        close_piece(range.end);
        // The marks are not needed any more.
        std::vector<Mark>().swap(range.marks);
        return MergeState::running;
    }

    bool create_files() {
        for (Segment& segment : segments_) {
            segment.file =
                std::make_unique<OutputFile>(context_, directory_, layout_.segment_name(segment.number),
                                             layout_.segment_path(segment.number));
            // The writer only writes the header; the rows go in at their
            // offsets.
            TextWriter* const writer = segment.file->create(4096);
            if (writer == nullptr || !writer->write(export_header) || !writer->flush()) return false;
            segment.out = writer->file();
        }
        return true;
    }

    // Writes the pieces of a range: each row of the lines of a piece, as
    // one pass writes it, into a buffer that goes to the piece's place.
    bool write_range(RangeRecord& range) {
        Context context = context_;
        context.progress = nullptr;
        const std::unique_ptr<char[]> buffer(new char[piece_buffer_size]);
        for (const Piece& piece : range.pieces) {
            File& out = *segments_[piece.segment].out;
            std::int64_t at = piece.at;
            std::size_t used = 0;
            const auto drain = [&] {
                if (used == 0) return true;
                if (!out.write_at(buffer.get(), used, at)) return false;
                at += static_cast<std::int64_t>(used);
                used = 0;
                return true;
            };
            const auto put = [&](std::string_view part) {
                if (part.size() > piece_buffer_size - used && !drain()) return false;
                if (part.size() > piece_buffer_size) {
                    if (!out.write_at(part.data(), part.size(), at)) return false;
                    at += static_cast<std::int64_t>(part.size());
                    return true;
                }
                std::memcpy(buffer.get() + used, part.data(), part.size());
                used += part.size();
                return true;
            };
            bool written = true;
            const bool read = read_lines(piece.begin, piece.end, context,
                                         [&](std::string_view text, const LineCommas& commas, std::int64_t) {
                ExportLine line;
                if (!read_export_line(text, commas, line)) return true;
                const RowSlices row = line.slices();
                const std::size_t length = row_size(row);
                if (length <= piece_buffer_size - used) {
                    char* end = buffer.get() + used;
                    for (const std::string_view part : row.part) end = put_bytes(end, part);
                    end[0] = '\r';
                    end[1] = '\n';
                    used += length;
                    return true;
                }
                for (const std::string_view part : row.part) written = written && put(part);
                written = written && put("\r\n");
                return written;
            });
            if (!read || !written || !drain() || at != piece.at + piece.bytes) return false;
        }
        return true;
    }

    // Closes every segment file and moves it to its name, in number order.
    bool finish_files() {
        for (const auto& range : ranges_) {
            if (!range->wrote) return false;
        }
        for (Segment& segment : segments_) {
            if (!segment.file->commit()) return false;
            written_.push_back({segment.number, segment.type});
        }
        return true;
    }

    File& file_;
    const std::int64_t size_;
    const Context& context_;
    const int sequence_position_;
    const OutputLayout& layout_;
    const Directory& directory_;
    ExtractionTap* const tap_;
    std::vector<std::unique_ptr<RangeRecord>> ranges_;
    // A failure: every range stops.
    std::atomic<bool> abandoned_{false};
    // The outcome is known: the marks of the ranges not yet read are not
    // needed.
    std::atomic<bool> marks_done_{false};
    std::atomic<int> next_range_{0};
    std::size_t ranges_per_task_ = 1;
    // The merge's state.
    MergeState merge_state_ = MergeState::running;
    std::size_t merged_ = 0;
    bool open_ = false;
    bool counting_ = false;  // the work is done; segments are only counted
    int previous_ = 0;
    std::vector<Segment> segments_;
    Piece* piece_ = nullptr;
    RangeRecord* piece_range_ = nullptr;
    std::int64_t counter_ = 0;
    int number_ = 0;
    SequenceMatch<standard_segment_sequence.size()> sequence_{standard_segment_sequence};
    std::vector<Written> written_;
};

// The extraction in ranges reads the file twice, about 1.6 times the work
// of one pass: on fewer threads or ranges than this it would not be faster.
constexpr int fewest_ranged_threads = 3;

// Ranges a thread: threads that finish early take more, and the ranges
// after the one where the outcome is known are never read.
constexpr int ranges_per_thread = 4;

// The extraction on threads, when the context gives at least three, the
// runner can have three now and the file is large enough; false when it did
// not write the files, and the one pass is to do it. On a runner whose
// cores are all busy (a batch of many files) the ranges would all be read
// on the caller's thread, twice over, for nothing. Every range reads
// `file`, the file opened at the start, which is left at its start.
bool extract_in_ranges(File& file, std::int64_t size, const Context& context, int sequence_position,
                       const OutputLayout& layout, const Directory& directory, ExtractionTap* tap,
                       std::unique_ptr<RangedExtraction>& done) {
    if (pass_threads(context) < fewest_ranged_threads || task_capacity(context) < fewest_ranged_threads) {
        return false;
    }
    try {
        std::vector<std::int64_t> bounds;
        // Finding the bounds moves the file's position.
        const bool bounded = pass_bounds(file, size, context, bounds, ranges_per_thread);
        if (file.seek(0) != 0 || !bounded || bounds.size() < static_cast<std::size_t>(fewest_ranged_threads) + 1) {
            return false;
        }
        auto ranged =
            std::make_unique<RangedExtraction>(file, size, context, sequence_position, layout, directory, tap);
        if (!ranged->run(bounds)) {
            // The one pass reads the file from its start; a positioned read
            // may have moved it (on Windows).
            file.seek(0);
            return false;
        }
        done = std::move(ranged);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The extraction's first words.
void log_separating(const Context& context, TextWriter* log, const char* path) {
    log_line(context, log,
             "File '%s' is containing standard segment sequence. Trying separating this file.\n", path);
}

// Makes `path` unless it is there; `made` (when given) tells whether it
// was made here.
bool make_directory(const Context& context, const std::string& path, bool* made = nullptr) {
    const MakeDirectory result = context.fs().make_directory(path.c_str());
    if (made != nullptr) *made = result == MakeDirectory::created;
    return result != MakeDirectory::failed;
}

// The export directories that the making of the export directory made.
struct MadeDirectories {
    bool root = false;
    bool directory = false;
};

// Makes the export root and directory, opens the directory in `opened` and
// says so in the log, up to the legend; a failure as extracted() gives it.
ExtractResult open_export_directory(TextWriter* log, bool full, const OutputLayout& layout, const Context& context,
                                    DirectoryPtr& opened, MadeDirectories* made = nullptr) {
    const std::string& root = layout.export_root;
    if (full) log_line(context, log, "Making directory '%s'.\n", root.c_str());
    errno = 0;
    if (!make_directory(context, root, made != nullptr ? &made->root : nullptr)) {
        return fail(context, log, ExtractFailure::make_directory, root, system_cause());
    }
    if (full) log_line(context, log, "Directory '%s' succesfully created.\n", root.c_str());
    const std::string& directory = layout.export_directory;
    if (full) log_line(context, log, "Making directory '%s'.\n", directory.c_str());
    errno = 0;
    if (!make_directory(context, directory, made != nullptr ? &made->directory : nullptr)) {
        return fail(context, log, ExtractFailure::make_directory, directory, system_cause());
    }
    // Opened once: the segment files are created, moved and removed in the
    // directory opened here (a link at its name that was there now is
    // followed), whatever its name comes to name during the run.
    errno = 0;
    opened = context.fs().open_directory(directory.c_str());
    if (opened == nullptr) {
        return fail(context, log, ExtractFailure::make_directory, directory, system_cause());
    }

    log_line(context, log,
             "Directory '%s' succesfully created. All generated files will be saved in this directory.\n",
             directory.c_str());
    log_line(context, log, "Generating files.\n");
    if (full) log_text(context, log, "\n%s\n", legend);
    return {};
}

// The end of an extraction that wrote its files: segment files of an
// earlier run numbered above the last one written go, and the log says
// where the files are. A run that wrote none (a position beyond the file's
// segments) is a failure to its callers, and leaves the earlier run's files
// as they were.
ExtractResult completed(TextWriter* log, const OutputLayout& layout, const Context& context,
                        const Directory& directory, ExtractResult result) {
    if (result.segment_files > 0) {
        result.stale_files_removed = remove_stale_segments(context, log, layout, directory, result.segment_files);
    }
    log_line(context, log, "All files were succesfully generated. They are saved in directory '%s'.\n",
             layout.export_directory.c_str());
    return result;
}

// `opened`, when given, is the file already measured and opened; it is read
// again from its start, as many bytes as were measured.
ExtractResult run(TextWriter* log, const char* path, int sequence_position, bool full,
                  const OutputLayout& layout, const Context& context, OpenedFile* opened, ExtractionTap* tap,
                  bool& generating) {
    log_separating(context, log, path);

    FilePtr owned;
    File* file = nullptr;
    std::int64_t size = 0;
    if (opened == nullptr) {
        errno = 0;
        owned = context.fs().open_read(path);
        file = owned.get();
        if (file == nullptr) return fail(context, log, ExtractFailure::cannot_open, path, system_cause());
        errno = 0;
        size = file_size(path, context);
    } else {
        if (opened->no_memory) return fail(context, log, ExtractFailure::no_memory);
        file = opened->file.get();
        errno = opened->open_error;
        if (file == nullptr) return fail(context, log, ExtractFailure::cannot_open, path, system_cause());
        errno = 0;
        if (file->seek(0) != 0) return fail(context, log, ExtractFailure::cannot_open, path, system_cause());
        size = opened->size;
    }
    if (size <= 0) return fail(context, log, ExtractFailure::no_size, path, system_cause());
    LineReader reader(*file, size, context);
    if (!reader.ready()) return fail(context, log, ExtractFailure::no_memory);

    if (!layout.has_stem) {
        // A path without any '.' is refused before its stem is looked for.
        if (layout.has_extension) log_name_failure(context);
        return fail(context, log, ExtractFailure::no_name);
    }

    DirectoryPtr export_directory;
    if (ExtractResult opening = open_export_directory(log, full, layout, context, export_directory);
        !opening.ok()) {
        return opening;
    }

    generating = true;
    const auto complete = [&](const ExtractResult& result) {
        return completed(log, layout, context, *export_directory, result);
    };
    std::unique_ptr<RangedExtraction> ranged;
    if (tap != nullptr) tap->numbered_from(sequence_position);
    if (extract_in_ranges(*file, size, context, sequence_position, layout, *export_directory, tap, ranged)) {
        if (tap != nullptr) tap->end_ranges(*file);
        file->close();
        if (full) {
            for (const RangedExtraction::Written& written : ranged->written()) {
                log_segment_written(context, log, written.number, written.type);
            }
        }
        ExtractResult result;
        result.segment_files = ranged->files_written();
        result.segments = ranged->segments();
        result.sequence_at = ranged->sequence_at();
        return complete(result);
    }
    ranged.reset();
    // The one pass hands the tap every line.
    if (tap != nullptr) tap->restart();
    Extraction extraction(context, log, full, sequence_position, layout, *export_directory, tap);
    errno = 0;
    const ReadEnd end =
        reader.run([&](std::string_view line, const LineCommas& commas, std::int64_t number) {
            return extraction.line(line, commas, number);
        });
    const auto ended = [&](ExtractResult result) {
        result.segment_files = extraction.files_written();
        return result;
    };
    if (!read_complete(end) && !(end == ReadEnd::stopped && extraction.stopped_done())) {
        FailureCause cause;
        if (end == ReadEnd::read_error) cause = system_cause();
        if (end == ReadEnd::line_too_long) cause.line_limit = context.max_line;
        extraction.abandon();
        switch (extraction.failure()) {
            case ExtractFailure::create_segment:
                return ended(fail(context, log, ExtractFailure::create_segment, extraction.segment_path(),
                                  extraction.cause()));
            case ExtractFailure::none:
                break;
            default:
                return ended(fail(context, log, extraction.failure(), {}, extraction.cause()));
        }
        return ended(fail(context, log, end == ReadEnd::no_memory ? ExtractFailure::no_memory : ExtractFailure::read,
                          {}, cause));
    }
    file->close();
    if (!extraction.finish()) return ended(fail(context, log, ExtractFailure::write, {}, extraction.cause()));
    ExtractResult result = ended({});
    result.segments = extraction.segments();
    result.sequence_at = extraction.sequence_at();
    return complete(result);
}

}  // namespace


class ExtractionAhead::State {
public:
    State(TextWriter* log, const char* path, bool full, const OutputLayout& layout, const Context& context,
          ExtractionTap* tap)
        : log_(log), path_(path), full_(full), layout_(layout), context_(context), tap_(tap) {}

    // Makes and opens the export directory without a word (the log tells of
    // it once the check is clean); false when it cannot.
    bool open() {
        if (!open_export_directory(nullptr, false, layout_, context_.without_console(), directory_, &made_).ok()) {
            remove_made();
            return false;
        }
        // Made for the held files alone until the check is clean: they go
        // with them on a signal too.
        if (made_.root) pending_root_ = PendingFile(context_.pending, layout_.export_root);
        if (made_.directory) pending_directory_ = PendingFile(context_.pending, layout_.export_directory);
        extraction_ = std::make_unique<Extraction>(context_, log_, full_, 0, layout_, *directory_, tap_, true);
        return true;
    }

    Extraction& extraction() { return *extraction_; }

    bool finish(int sequence_position, ExtractResult& result) {
        if (extraction_ == nullptr) return false;
        Extraction& x = *extraction_;
        if (x.given_up() || x.ahead_position() != sequence_position || !x.finish() || !x.commit_held()) {
            abandon();
            return false;
        }
        kept_made();
        log_separating(context_, log_, path_);
        DirectoryPtr directory;
        result = open_export_directory(log_, full_, layout_, context_, directory);
        if (!result.ok()) return true;
        x.log_held();
        result.segment_files = x.files_written();
        result.segments = x.segments();
        result.sequence_at = x.sequence_at();
        result = completed(log_, layout_, context_, *directory, result);
        return true;
    }

    void abandon() {
        if (extraction_ != nullptr) extraction_->give_up();
        // Closed first: an open directory cannot be removed everywhere.
        extraction_.reset();
        directory_.reset();
        remove_made();
    }

private:
    // The export directories made here go when empty, the directory first.
    void remove_made() {
        if (made_.directory) context_.fs().remove_directory(layout_.export_directory.c_str());
        if (made_.root) context_.fs().remove_directory(layout_.export_root.c_str());
        kept_made();
    }

    void kept_made() {
        made_ = {};
        pending_root_.release();
        pending_directory_.release();
    }

    TextWriter* const log_;
    const char* const path_;
    const bool full_;
    const OutputLayout& layout_;
    const Context& context_;
    ExtractionTap* const tap_;
    DirectoryPtr directory_;
    MadeDirectories made_;
    PendingFile pending_root_;
    PendingFile pending_directory_;
    std::unique_ptr<Extraction> extraction_;
};


ExtractionAhead::ExtractionAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}

ExtractionAhead::~ExtractionAhead() {
    if (state_ != nullptr) state_->abandon();
}

std::unique_ptr<ExtractionAhead> ExtractionAhead::start(TextWriter* log, const char* path, bool full,
                                                        const OpenedFile& opened, const OutputLayout& layout,
                                                        const Context& context, ExtractionTap* tap) {
    if (path == nullptr || opened.no_memory || opened.file == nullptr || opened.size <= 0 || !layout.has_stem) {
        return nullptr;
    }
    try {
        auto state = std::make_unique<State>(log, path, full, layout, context, tap);
        if (!state->open()) return nullptr;
        if (tap != nullptr) tap->restart();
        return std::unique_ptr<ExtractionAhead>(new ExtractionAhead(std::move(state)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ExtractionAhead::line(std::string_view line, const DataLine* data, std::int64_t number) {
    state_->extraction().ahead_line(line, data, number);
}

bool ExtractionAhead::finish(int sequence_position, ExtractResult& result) {
    try {
        const bool finished = state_->finish(sequence_position, result);
        if (finished) state_.reset();
        return finished;
    } catch (const std::bad_alloc&) {
        state_->abandon();
        return false;
    }
}

void ExtractionAhead::abandon() {
    if (state_ != nullptr) state_->abandon();
    state_.reset();
}

void make_export_row(const DataLine& line, std::string& row, int& type) {
    const RowSlices slices = row_slices(line);
    type = line.command_type();
    row.clear();
    for (const std::string_view part : slices.part) row += part;
    row += '\n';
}

int make_export_row(std::string_view line, std::string& row, int& command_type) {
    const DataLine data(line);
    if (!data.has_fields()) return -1;
    make_export_row(data, row, command_type);
    return 0;
}

namespace {

ExtractResult extracted(TextWriter* log, const char* path, int sequence_position, bool full,
                        const OutputLayout& layout, const Context& context, OpenedFile* opened, ExtractionTap* tap) {
    if (path == nullptr) path = "";
    if (sequence_position < 1) return fail(context, log, ExtractFailure::no_sequence, path);
    bool generating = false;
    try {
        return run(log, path, sequence_position, full, layout, context, opened, tap, generating);
    } catch (const std::bad_alloc&) {
        // Every file and writer is closed by now; only the report is left.
        return fail(context, log, generating ? ExtractFailure::read : ExtractFailure::no_memory);
    }
}

}  // namespace

ExtractResult run_extract_segments(TextWriter* log, const char* path, int sequence_position, bool full,
                                   const OutputLayout& layout, const Context& context, ExtractionTap* tap) {
    return extracted(log, path, sequence_position, full, layout, context, nullptr, tap);
}

ExtractResult run_extract_segments(TextWriter* log, const char* path, int sequence_position, bool full,
                                   OpenedFile& opened, const OutputLayout& layout, const Context& context,
                                   ExtractionTap* tap) {
    return extracted(log, path, sequence_position, full, layout, context, &opened, tap);
}

std::string_view failure_description(ExtractFailure failure) {
    return entry_for(extract_failure_texts, failure).what;
}

std::string nothing_written_text(const ExtractResult& result, int position) {
    if (!result.ok() || result.segment_files > 0) return {};
    std::string text = "split failed: no segment file written: the file has " + std::to_string(result.segments) +
                       (result.segments == 1 ? " segment" : " segments") + ", and position " +
                       std::to_string(position) + " is beyond them";
    if (result.sequence_at > 0) {
        text += "; the standard sequence starts at segment " + std::to_string(result.sequence_at);
    }
    return text;
}

int extract_segments(TextWriter* log, const char* path, int sequence_position, char diagnostics_type,
                     const Context& context) {
    const bool full = diagnostics_type != 'l' && diagnostics_type != 'L';
    try {
        return run_extract_segments(log, path, sequence_position, full, output_layout(path, context), context)
            .status();
    } catch (const std::bad_alloc&) {
        return fail(context, log, ExtractFailure::no_memory).status();
    }
}

}  // namespace cellpost
