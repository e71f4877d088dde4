// Segment extraction: splits a measurement file, from the sequence position
// on, into one CSV file per segment in "Data_exported/<stem>_data_exported"
// beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/data_line.hpp"
#include "measurement/pass_observer.hpp"
#include "segments/segment_model.hpp"
#include "support/context.hpp"
#include "support/failure_cause.hpp"
#include "support/file_system.hpp"
#include "support/opened_file.hpp"
#include "support/output_layout.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

// First line of every segment file (126 characters with its "\n").
inline constexpr std::string_view export_header =
    "Time [s], Time Stamp[ms], Cell Current [A], Cell Voltage [V], Cell Temperature [deg C], "
    "Cell Charge [mAh], Command Type <1;6>\n";

// Projects a data line of at least 25 fields to its export row (fields 1,
// 2, 7, 8, 9, 13 and the number of field 16, joined by ',' and ended by
// "\n") in `row`, and its command type in `command_type`. Fields after the
// 24th comma all count as field 25. -1 when `line` is null or has fewer than
// 25 fields (nothing written).
int make_export_row(std::string_view line, std::string& row, int& command_type);

// The same projection for a line with at least 25 fields. `row` is cleared
// first and keeps its capacity, so a caller that reuses one string
// allocates nothing per line.
void make_export_row(const DataLine& line, std::string& row, int& command_type);

// What ended an extraction that did not write every segment.
enum class ExtractFailure {
    none,
    no_sequence,  // a sequence position below 1
    cannot_open,
    no_size,    // the file is empty or cannot be measured
    no_memory,  // no room to read the file, or to start
    no_name,    // the path has no stem
    make_directory,
    create_segment,
    write,  // a segment file could not be written or closed
    read,   // the file could not be read through
};

struct ExtractResult {
    ExtractFailure failure = ExtractFailure::none;
    // The system's reason or the data limit behind the failure.
    FailureCause cause;
    // Segment files written and moved to their names (numbered 1 to this),
    // also before a failure: each is complete, and the one being written
    // when the failure came was removed.
    int segment_files = 0;
    // Segments that the file holds by the extraction's count, and where
    // among them the standard segment sequence starts (0 when it does not
    // occur). A file split at any other position gets segment files that
    // are not those of the sequence. Once the last segment of the export
    // window is written and the sequence has been found, the extraction
    // reads no further (a line tap, when one listens, gets the rest of the
    // file without the extraction's work): `segments` then counts those up
    // to there. A file of which no segment file was written is always read
    // through.
    std::int64_t segments = 0;
    std::int64_t sequence_at = 0;
    // Segment files of an earlier run, numbered above the last one written,
    // that were removed after a complete extraction that wrote at least one
    // file; a run that wrote none removes nothing.
    int stale_files_removed = 0;

    bool ok() const { return failure == ExtractFailure::none; }
    // extract_segments's result: 0 or -1.
    int status() const { return ok() ? 0 : -1; }
};

// Another gatherer that takes the lines of the file from the extraction's
// own reading of it, so that the file is read once for both. The extraction
// hands it every line, either from one pass in file order, or from its
// first pass over the file in ranges on threads, each range on a thread of
// its own; all of its calls about one range come from one thread.
class ExtractionTap : public PassObserver {
public:

    // Before any line: the sequence position that the extraction numbers
    // the segment files from.
    virtual void numbered_from(int /*sequence_position*/) {}
    // Before the ranges are read: range i is [bounds[i], bounds[i+1]).
    virtual void begin_ranges(const std::vector<std::int64_t>& bounds) = 0;
    // Before the first line of range `index`, with a view of its own of the
    // file that the gatherer may read and move (to look at the lines before
    // the range, say), and read at positions until end_range(index)
    // returns.
    virtual void begin_range(std::size_t index, File& file) = 0;
    // Each line of range `index` with its number within the range (from
    // 1), and for a data line of at least 25 fields the view that the
    // extraction reads it through (picked with at least tap_commas), null
    // otherwise.
    virtual void range_line(std::size_t index, std::string_view line, const DataLine* data,
                            std::int64_t number) = 0;
    // After the last line of range `index`: `complete` when it was read
    // through.
    virtual void end_range(std::size_t index, bool complete) = 0;
    // Once every range has been read and the segment files are written,
    // on the caller's thread. The gatherer may read again what it could not
    // take from a range, from `file`, the file the ranges were read from,
    // through positioned reads (a FileView).
    virtual void end_ranges(File& file) = 0;

    // From here on the file comes in one pass from its first line (also
    // after ranges that did not lead to the segment files): what came
    // before is to be forgotten.
    virtual void restart() = 0;
    // Each line of that pass, numbered from 1, with the view as above.
    void line(std::string_view line, const DataLine* data, std::int64_t number) override = 0;
};

// The extraction of `path` into `layout.export_directory`; `full` selects
// full diagnostics.
// What the failure means, in a few words ("cannot open", "cannot make the
// export directory"); "" for none.
std::string_view failure_description(ExtractFailure failure);

// A complete extraction at `position` that wrote no segment file, the
// position lying beyond the file's segments: the text that says so and how
// many segments there are ("split failed: no segment file written: ..."),
// for front ends that take it for the failure it is; "" otherwise.
std::string nothing_written_text(const ExtractResult& result, int position);

// `tap`, when given, gets every line of the file (see ExtractionTap); the
// extraction then reads the file through.
ExtractResult run_extract_segments(TextWriter* log, const char* path, int sequence_position, bool full,
                                   const OutputLayout& layout, const Context& context = default_context(),
                                   ExtractionTap* tap = nullptr);

// The same extraction of a file already measured and opened (see
// OpenedFile): it seeks back to the file's start and reads the bytes that
// were measured. The file is closed once it has been read through.
ExtractResult run_extract_segments(TextWriter* log, const char* path, int sequence_position, bool full,
                                   OpenedFile& opened, const OutputLayout& layout,
                                   const Context& context = default_context(), ExtractionTap* tap = nullptr);

// The extraction of a file that runs in its check's pass, ahead of the
// check's outcome: the check's pass hands it every line (see line()),
// and it writes the segment files of the position the check's letters give
// as new files ("<name>.part") that go to their names only when the check
// ends clean at that position (finish()). Anything else (findings, a failed
// check, a failure of its own) leaves nothing in place: its new files are
// removed, and so are the export directories it made, when empty.
class ExtractionAhead {
public:
    // An extraction of `path` into `layout`'s export directory, read from
    // the lines of the check's pass over `opened`; null when it cannot run
    // ahead (the extraction after the check then gives the outcome). `tap`,
    // when given, gets every line, as from run_extract_segments().
    static std::unique_ptr<ExtractionAhead> start(TextWriter* log, const char* path, bool full,
                                                  const OpenedFile& opened, const OutputLayout& layout,
                                                  const Context& context, ExtractionTap* tap);
    ~ExtractionAhead();
    ExtractionAhead(const ExtractionAhead&) = delete;
    ExtractionAhead& operator=(const ExtractionAhead&) = delete;

    // Every line the check reads, before the check's work on it, as a
    // PassObserver hears it.
    void line(std::string_view line, const DataLine* data, std::int64_t number);

    // The check was clean at `sequence_position`: the files go to their
    // names and the log and `result` are those of run_extract_segments()
    // after the check. False when the extraction ahead cannot give them
    // (nothing of it then stays); the extraction must run after the check.
    bool finish(int sequence_position, ExtractResult& result);
    // Removes what it wrote and made.
    void abandon();

    class State;

private:
    explicit ExtractionAhead(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// 0 when the whole file was read and every segment of the export window that
// the file holds was written; -1 on every failure, a sequence position below
// 1 included. `diagnostics_type` 'l'/'L' selects lite diagnostics, anything
// else full.
int extract_segments(TextWriter* log, const char* path, int sequence_position, char diagnostics_type,
                     const Context& context = default_context());

}  // namespace cellpost
