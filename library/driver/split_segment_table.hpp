// The segment table that a split or a run writes beside its segment files,
// gathered while the file is split, so that the file is read once more for
// it at most on a thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "overview/segment_table.hpp"
#include "support/context.hpp"
#include "support/output_layout.hpp"

namespace cellpost {

// With three threads or more the extraction may read the file in ranges on
// threads, and its first pass over them gathers the table too (see
// SegmentTableGather), so that the file is not read once more for it; with
// two, the table is gathered by a pass of its own on a helper thread,
// reading the same file while the extraction runs on one, which then
// carries no table work and may stop where its own work ends; on one
// thread, the extraction's pass feeds it through the line tap.
class SplitSegmentTable {
public:
    // With two threads, borrows a thread from the context's runner when it
    // lends one, or starts a thread of its own without a runner; `context`
    // gets the tap when neither is possible.
    SplitSegmentTable(const char* path, Context& context);
    // A table not asked for by now is not wanted (the check found
    // something, or the split failed): its pass stops at the next line.
    ~SplitSegmentTable();
    SplitSegmentTable(const SplitSegmentTable&) = delete;
    SplitSegmentTable& operator=(const SplitSegmentTable&) = delete;

    // Whether the table is gathered by a pass of its own, on a thread of
    // its own.
    bool on_own_thread() const { return helper_.joinable(); }
    // What the extraction hands the lines to, when it gathers the table.
    ExtractionTap* extraction_tap() const { return gather_.get(); }

    // Numbers the segments from `sequence_position` and writes the table;
    // false when the file could not be read through for it, or the table
    // cannot be written.
    bool write(const OutputLayout& layout, int sequence_position, const Context& context);

private:
    bool take_thread();
    void give_thread();
    void join();
    void gather();

    const char* const path_;
    const Context context_;
    SegmentTableTap tap_;
    std::unique_ptr<SegmentTableGather> gather_;
    std::unique_ptr<OverviewCollector> data_ = std::make_unique<OverviewCollector>(OverviewCollector::Gather::table);
    std::thread helper_;
    bool lent_ = false;
    bool read_ = false;
    std::atomic<bool> cancelled_{false};
};

}  // namespace cellpost
