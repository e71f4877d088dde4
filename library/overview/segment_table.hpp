// The segment table on its own: gathered in one pass without the check,
// and written as CSV (the file "<stem>_segments.csv" beside the export
// directory), as JSON lines or as an aligned text table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "export/extract_segments.hpp"
#include "overview/overview_data.hpp"
#include "support/context.hpp"
#include "support/failure_cause.hpp"
#include "support/file_system.hpp"
#include "support/output_layout.hpp"

namespace cellpost {

// Reads `path` once and hands every line to `data`, leaving its segments
// unnumbered; false when the file cannot be opened, is empty or cannot be
// read through, or when `stop` (when given) was set meanwhile. A fresh
// table collector gets the file in ranges on up to `context.threads`
// threads (from `context.tasks` when set), with the same table at every
// count. On failure `cause` (when given) gets what the system or the data
// said: no cause for an empty file.
bool gather_segments(const char* path, OverviewCollector& data, const Context& context = default_context(),
                     const std::atomic<bool>* stop = nullptr, FailureCause* cause = nullptr);

// Reads `path` once and gathers its segments, numbered from the sequence
// position that the check would find (the collector's own letters). 0, or
// -1 when the file cannot be opened, is empty or cannot be read through;
// `cause` (when given) then says why, as for gather_segments.
// Gathers what the page shows of the first `size` bytes of `file` into
// `data` in ranges on threads, as one pass would: the lines in ranges whose
// starting times come from a first ranged pass over the times alone, and
// `findings` (the check's, of lines, in file order, already counted and
// kept in `data`) placed at the times of their lines. False, with `data`
// not to be used, when the file cannot be read in ranges or through. Closes
// the file.
bool gather_series_in_ranges(File& file, std::int64_t size, OverviewCollector& data,
                             const std::vector<LoggedFinding>& findings, const Context& context);

int collect_segments(const char* path, OverviewCollector& data, int& sequence_position,
                     const Context& context = default_context(), FailureCause* cause = nullptr);

// The header and one row per segment, each ended by `line_end`. The times
// and time stamps are the file's texts: a cell that holds a quote, a comma
// or a line end is quoted.
std::string segment_table_csv(const OverviewCollector& data, std::string_view line_end = "\n");
// One JSON object per segment, each on its own line.
std::string segment_table_json(const OverviewCollector& data);
// Columns aligned for a terminal.
std::string segment_table_text(const OverviewCollector& data);

// Takes one finished row of the table; false stops the rows.
using SegmentRowSink = std::function<bool(const SegmentSummary&)>;
// Hands every row of a table, in order, to the sink it is given; false
// when the rows could not all be had or the sink stopped them. It may be
// called more than once, with the same rows each time.
using SegmentRows = std::function<bool(const SegmentRowSink&)>;
// Takes the table's text a piece at a time; false stops the writing.
using TableTextSink = std::function<bool(std::string_view)>;

// The forms above, written a row at a time to `out`: the same bytes as one
// string. The text form goes over the rows twice (the widths first).
bool write_table_csv(const SegmentRows& rows, const TableTextSink& out, std::string_view line_end = "\n");
bool write_table_json(const SegmentRows& rows, const TableTextSink& out);
bool write_table_text(const SegmentRows& rows, const TableTextSink& out);

// Joins and numbers pieces handed on in file order (see PieceSink) from a
// sequence position known before they come, and gives each segment to
// `sink` once the piece after it shows that it is complete.
class NumberedRows final : public PieceSink {
public:
    NumberedRows(int sequence_position, SegmentRowSink sink) : join_(sequence_position), sink_(std::move(sink)) {}
    void piece(const SegmentSummary& piece, bool joins) override;
    // Gives the last segment; false when the sink refused a row.
    bool finish();
    bool failed() const { return failed_; }

private:
    void give();

    SegmentJoin join_;
    SegmentRowSink sink_;
    SegmentSummary held_;
    bool holding_ = false;
    bool failed_ = false;
};

// Pieces handed on in file order kept in a scratch file (see
// FileSystem::create_scratch), not in memory, until the sequence position
// that numbers them is known: the table of a file of any number of
// segments in fixed memory.
class PieceSpill final : public PieceSink {
public:
    // The context's file system makes the scratch file; it is used while
    // pieces come in, not by replay().
    explicit PieceSpill(const Context& context = default_context());
    ~PieceSpill() override;
    PieceSpill(const PieceSpill&) = delete;
    PieceSpill& operator=(const PieceSpill&) = delete;

    void piece(const SegmentSummary& piece, bool joins) override;
    // False once a piece could not be kept (no scratch file, a full disk);
    // error() is then the system's reason (errno).
    bool ok() const { return !failed_; }
    int error() const { return error_; }
    // The pieces joined and numbered from `sequence_position`, each segment
    // to `sink` (see NumberedRows); false when they cannot be read back or
    // the sink refused a row. May be called again.
    bool replay(int sequence_position, const SegmentRowSink& sink);

private:
    bool flush();

    const FileSystem& fs_;
    FilePtr file_;
    std::string buffer_;
    std::int64_t pieces_ = 0;
    bool failed_ = false;
    int error_ = 0;
};

// Reads `path` once, as collect_segments() does, with the pieces kept in
// `spill` as they close; `sequence_position` is then the position that
// numbers them. 0, or -1 as for collect_segments() (or when the spill
// failed).
int spill_segments(const char* path, PieceSpill& spill, int& sequence_position,
                   const Context& context = default_context(), FailureCause* cause = nullptr);

// "<export root>/<stem>_segments.csv": beside the export directory, so that
// the directory holds only segment files.
std::string segment_table_path(const OutputLayout& layout, const Context& context = default_context());

// Writes the CSV form (CR LF line ends) to segment_table_path() as a new
// file moved to that name once complete, never through an entry that is
// there (a link, a FIFO); false when it cannot be written, and the table
// that was there stays.
bool write_segment_table(const OverviewCollector& data, const OutputLayout& layout,
                         const Context& context = default_context());

// The segment table gathered from the extraction's reading of the file (see
// ExtractionTap): from its one pass, or from the ranges of its first pass
// on threads, each range into a collector of its own that is merged in file
// order as soon as the ranges before it are (as gather_segments does in its
// own ranges), so that the table is that of one pass. A range that could
// not be taken alone is read again when it is merged.
class SegmentTableGather final : public ExtractionTap {
public:
    // The table held until write() numbers it.
    explicit SegmentTableGather(const Context& context);
    // The table of `layout`, never held: once the extraction names the
    // position it numbers the segments from (numbered_from), each row goes
    // into the new table file (see OutputFile) as its segment closes; an
    // extraction that names none (one that finds the position as it goes)
    // leaves the pieces in a scratch file (see PieceSpill) until write()
    // numbers them. The file is moved to its name by write() alone; a
    // gatherer destroyed before, or a write() that fails, leaves no table
    // of its own and the earlier one in place.
    SegmentTableGather(const Context& context, const OutputLayout& layout);
    ~SegmentTableGather() override;
    SegmentTableGather(const SegmentTableGather&) = delete;
    SegmentTableGather& operator=(const SegmentTableGather&) = delete;

    // Whether every line of the file went into the table.
    bool complete() const { return complete_; }
    // Numbers the segments from `sequence_position` and writes the table
    // (write_segment_table); false when it is not complete or cannot be
    // written. A gatherer made with its layout writes into that layout;
    // when its extraction named the position, `sequence_position` must be
    // that one.
    bool write(const OutputLayout& layout, int sequence_position, const Context& context = default_context());
    // The table held (empty for a gatherer that writes its rows as they
    // close).
    const OverviewCollector& data() const { return *data_; }

    void numbered_from(int sequence_position) override;
    void begin_ranges(const std::vector<std::int64_t>& bounds) override;
    void begin_range(std::size_t index, File& file) override;
    void range_line(std::size_t index, std::string_view line, const DataLine* data, std::int64_t number) override;
    void end_range(std::size_t index, bool complete) override;
    void end_ranges(File& file) override;
    void restart() override;
    void line(std::string_view line, const DataLine* data, std::int64_t number) override;

private:
    struct Range;
    class Streamed;
    // A new collector for the table, its rows, if written as they close,
    // started again.
    void fresh_table();
    // Merges range `k` into the table, reading again through `file` what
    // it could not take; false when it cannot be read through.
    bool merge_range(std::size_t k, File& file);
    // Merges the ranges that are over, in file order, up to the first that
    // is not, unless another thread is at it.
    void merge_ready(File& file);

    const Context context_;
    std::unique_ptr<Streamed> streamed_;
    std::unique_ptr<OverviewCollector> data_;
    std::vector<std::unique_ptr<Range>> ranges_;
    std::mutex merge_mutex_;
    std::size_t merged_ = 0;  // ranges merged (under merge_mutex_)
    bool merging_ = false;    // a thread merges (under merge_mutex_)
    bool merge_failed_ = false;
    bool complete_ = false;
};

}  // namespace cellpost
