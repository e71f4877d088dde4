// The segment table on its own: gathered in one pass without the check,
// and written as CSV (the file "<stem>_segments.csv" beside the export
// directory), as JSON lines or as an aligned text table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "export/extract_segments.hpp"
#include "overview/overview_data.hpp"
#include "support/context.hpp"
#include "support/failure_cause.hpp"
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
// order once every range has been read (as gather_segments does in its own
// ranges), so that the table is that of one pass. A range that could not
// be taken alone is read again when the ranges are merged.
class SegmentTableGather final : public ExtractionTap {
public:
    explicit SegmentTableGather(const Context& context);
    ~SegmentTableGather() override;
    SegmentTableGather(const SegmentTableGather&) = delete;
    SegmentTableGather& operator=(const SegmentTableGather&) = delete;

    // Whether every line of the file went into the table.
    bool complete() const { return complete_; }
    // Numbers the segments from `sequence_position` and writes the table
    // (write_segment_table); false when it is not complete or cannot be
    // written.
    bool write(const OutputLayout& layout, int sequence_position, const Context& context = default_context());
    const OverviewCollector& data() const { return *data_; }

    void begin_ranges(const std::vector<std::int64_t>& bounds) override;
    void begin_range(std::size_t index, File& file) override;
    void range_line(std::size_t index, std::string_view line, const DataLine* data, std::int64_t number) override;
    void end_range(std::size_t index, bool complete) override;
    void end_ranges(File& file) override;
    void restart() override;
    void line(std::string_view line, const DataLine* data, std::int64_t number) override;

private:
    struct Range;
    // Merges the ranges' collectors in file order, reading again what a
    // range could not take; false when a range cannot be read through.
    bool merge_ranges(File& file);

    const Context context_;
    std::unique_ptr<OverviewCollector> data_;
    std::vector<std::unique_ptr<Range>> ranges_;
    bool complete_ = false;
};

}  // namespace cellpost
