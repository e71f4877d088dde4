// What the overview of a measurement file shows, gathered in one streaming
// pass: the segment table, a time series of fixed size holding each time
// bucket's minimum and maximum of voltage, current and temperature, and the
// findings of the check. Memory does not grow with the file: the series has
// a fixed number of buckets, and the table and the finding list keep at most
// a fixed number of rows (counting the rest).
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check/findings.hpp"
#include "measurement/data_line.hpp"
#include "measurement/decimal.hpp"
#include "measurement/line_format.hpp"
#include "measurement/line_scan.hpp"
#include "segments/segment_model.hpp"
#include "segments/sequence_match.hpp"
#include "support/context.hpp"
#include "overview/text_range.hpp"

namespace cellpost {

// One segment as the split counts and cuts it (see starts_segment and
// is_segment_cut), numbered from the check's sequence position: a numbered
// segment's rows are exactly those of its segment file, whatever the file
// holds. A segment outside the export window ends where the split would cut
// it or where the next segment starts.
struct SegmentSummary {
    std::int64_t index = 0;  // 1-based place among the segments that the split counts
    char type = 'C';    // C, R or D
    int number = 0;     // segment file number 1..27 from the sequence position; 0 outside the window
    std::int64_t first_line = 0;
    std::int64_t last_line = 0;
    std::uint32_t start_time = 0;  // time of day, seconds since midnight
    std::uint32_t end_time = 0;
    std::int32_t start_stamp = 0;  // as the check converts the time stamp
    std::int32_t end_stamp = 0;
    // Fields 1 and 2 of the first and the last row, as the file holds them.
    std::string start_time_text;
    std::string end_time_text;
    std::string start_stamp_text;
    std::string end_stamp_text;
    std::int64_t start_elapsed = 0;  // seconds since the first data line
    std::int64_t end_elapsed = 0;
    std::int64_t rows = 0;
    bool has_charge = false;  // charge_start and charge_end are set
    Decimal charge_start;
    Decimal charge_end;
    ValueRange voltage;
    ValueRange current;
    ValueRange temperature;

    std::int64_t duration() const { return end_elapsed - start_elapsed; }
};

// Who takes the pieces of a collector's table as they close, in file order,
// instead of the collector keeping them (see OverviewCollector::hand_pieces_to):
// `joins` tells whether the piece starts without a cut while the piece
// before was open, so that inside the export window it goes into that
// piece's segment file.
class PieceSink {
public:
    virtual ~PieceSink() = default;
    virtual void piece(const SegmentSummary& piece, bool joins) = 0;
};

// Joins pieces, taken one at a time in file order, into the segments that
// the split writes and numbers these from the sequence position: the split
// counts a segment at every piece but one that it writes into the segment
// file open before it.
class SegmentJoin {
public:
    explicit SegmentJoin(int sequence_position) : sequence_position_(sequence_position) {}
    // Whether the next piece, whose flag is `joins`, goes into the segment
    // before it (see join()); else number() numbers it.
    bool joins(bool joins) const { return written_ && joins; }
    // Numbers `piece` as the next segment.
    void number(SegmentSummary& piece);
    // The rows and ranges of `piece` added to those of `segment`.
    static void join(SegmentSummary& segment, const SegmentSummary& piece);

private:
    int sequence_position_;
    std::int64_t count_ = 0;
    bool written_ = false;
};

// The quantities drawn against time.
inline constexpr int voltage_channel = 0;
inline constexpr int current_channel = 1;
inline constexpr int temperature_channel = 2;
inline constexpr int channel_count = 3;

// Kinds of line findings that the plot marks, each in a slot of its own;
// every other kind of line finding shares the last slot.
inline constexpr int marked_kind_count = 7;
int marked_slot(CheckMessage kind);
CheckMessage marked_kind(int slot);

struct SeriesBucket {
    double min[channel_count];
    double max[channel_count];
    bool present[channel_count] = {false, false, false};
    std::uint32_t findings[marked_kind_count] = {};
    std::int64_t first_finding_line[marked_kind_count] = {};
};

// Buckets of equal width in seconds since the first data line. The width
// starts at one second and doubles, merging neighbours, whenever a time
// falls beyond the last bucket, so the buckets always cover the whole file.
class TimeSeries {
public:
    static constexpr std::size_t capacity = 1024;

    void add(std::int64_t elapsed, int channel, double value);
    void add_finding(std::int64_t elapsed, int slot, std::int64_t line);
    // Extends the covered time to `elapsed` without a value.
    void reach(std::int64_t elapsed) { (void)bucket(elapsed); }

    std::int64_t width() const { return width_; }
    // Starts with buckets of `width` (a power of two), so that a series
    // that knows the file's whole span up front never doubles: its buckets
    // are those that the doubling would end with.
    void start_with_width(std::int64_t width) { width_ = width; }
    // The width that a span of `elapsed` seconds ends with.
    static std::int64_t width_for(std::int64_t elapsed);
    // Takes the buckets of `later`, of the same width and filled from later
    // lines, as if their values had been added here.
    void merge(const TimeSeries& later);
    // The bucket of `elapsed`, merging as needed.
    SeriesBucket& bucket(std::int64_t elapsed);
    // Buckets from the first to the last one reached.
    std::size_t size() const { return used_; }
    const SeriesBucket& operator[](std::size_t i) const { return buckets_[i]; }

private:
    std::array<SeriesBucket, capacity> buckets_{};
    // The bucket of the last time asked for, and where it begins.
    static constexpr std::int64_t no_bucket = -(std::int64_t{1} << 60);
    std::size_t current_ = 0;
    std::int64_t current_begin_ = no_bucket;
    std::int64_t width_ = 1;
    std::size_t used_ = 0;
};

// A finding kept for the page: its place and a readable account.
struct StoredFinding {
    CheckMessage kind = CheckMessage::wrong_field_count;
    std::int64_t line = 0;      // 0 for a closing finding
    std::int64_t elapsed = -1;  // seconds since the first data line; -1 when it has no place
    std::string details;
};

// A finding of a line heard apart from the lines (see
// OverviewCollector::log_finding), to be placed once its line is taken.
struct LoggedFinding {
    std::int64_t line = 0;
    int slot = 0;
    std::size_t kept = 0;  // where the collector keeps it, or not_kept
};

// A readable account of a finding's details ("gap of 13 s from 10:00:00
// ..."), empty when there are none.
std::string describe_finding(const Finding& finding);
// "hh:mm:ss" of a time of day (hours beyond 23 are kept).
std::string clock_text(std::uint32_t seconds);

// The overview's listener of the check's pass: it hears every line as the
// check has read it and every finding, in file order. On more than one
// thread it reads the file in ranges of its own instead, after the check,
// with the check's findings logged (see gather_series_in_ranges).
class OverviewCollector final : public CheckObserver {
public:
    static constexpr std::size_t segment_limit = 100000;
    static constexpr std::size_t finding_limit = 1000;

    // What a collector gathers: everything the page shows, or the segment
    // table alone (no time series, and values read only inside segments).
    enum class Gather { overview, table };

    explicit OverviewCollector(Gather gather = Gather::overview) : series_wanted_(gather == Gather::overview) {}

    // Every line of the file, in order, with its physical line number and,
    // for a data line, the view the operation read it through (picked with
    // at least the commas around fields 1, 2, 7, 8, 9, 13 and 16, as
    // tap_commas are) when there is one.
    void on_line(std::string_view line, std::int64_t number, const DataLine* data = nullptr);
    // Every finding of the check, after the line it belongs to.
    void on_finding(const Finding& finding);
    // The same lines as the check hands them on after its work on each
    // (see CheckedLine), and its findings, each before the line it belongs
    // to: a finding is placed in time once its line has been taken.
    void on_checked_line(std::string_view line, std::int64_t number, const CheckedLine& checked);
    void on_checked_finding(const Finding& finding);
    // The check's listener: each line as the check has read it, to
    // on_checked_line() (the usual line taken without a further call), and
    // each finding to on_checked_finding().
    Lines hears() const override { return Lines::checked; }
    void checked_line(std::string_view line, const CheckedLine& checked, std::int64_t number) override;
    void finding(const Finding& finding) override { on_checked_finding(finding); }
    // Numbers the segments from the check's sequence position, and joins
    // the pieces that the split writes into one segment file (see
    // segments()).
    void finish(int sequence_position);

    // The segments once finish() has numbered them. Before, the pieces that
    // they are made of: one from each line where a segment may start (a
    // change into 2, 3 or 5) up to the next such line or cut. Inside the
    // export window, the split writes a piece that starts without a cut into
    // the segment open before it; outside, every piece is a segment.
    const std::vector<SegmentSummary>& segments() const { return segments_; }
    // Segments beyond segment_limit, counted only.
    std::int64_t segments_not_kept() const { return segments_not_kept_; }
    // From now on each piece goes to `sink` as it closes, finish()
    // included, and segments() stays empty: the table is not held, and
    // no piece is left out for room.
    void hand_pieces_to(PieceSink* sink) { piece_sink_ = sink; }
    // The segment-type string as the check builds it, its first
    // segment_limit letters.
    const std::string& letters() const { return letters_; }
    // The 1-based place of the standard segment sequence among all the
    // letters, not only those kept; 0 when it is absent.
    int sequence_position() const {
        const std::int64_t found = sequence_.found();
        return found > INT_MAX ? INT_MAX : static_cast<int>(found);
    }
    const TimeSeries& series() const { return series_; }
    const std::vector<StoredFinding>& findings() const { return findings_; }
    std::int64_t finding_count() const { return finding_count_; }
    std::int64_t findings_of(CheckMessage kind) const { return per_kind_[static_cast<std::size_t>(kind)]; }

    // A range of a file read on a thread of its own (see gather_segments),
    // in table mode. The range begins after `last_taken`, the last data line
    // of 25 fields or more before it, and `last_lettered`, the last one of 25
    // fields with a command type other than 0. Whether a piece is open where
    // the range begins is not known: the rows up to the range's first cut or
    // start go to a first piece of type lead_piece. Whether the R latch is
    // set is not known either until the range sets or clears it; a change
    // from 4 to 5 before that records an R only when the latch is clear. At
    // most `room` pieces are kept; range_full() tells when there were more.
    static constexpr char lead_piece = 'l';
    void begin_range(const DataLine& last_taken, const DataLine& last_lettered, std::size_t room);
    // begin_range() for a collector of everything the page shows: the range
    // begins `elapsed` seconds after the file's first data line, and its
    // series has the buckets of `width` (see TimeSeries::start_with_width).
    // Its findings are placed with place_finding().
    void begin_series_range(const DataLine& last_taken, const DataLine& last_lettered, std::size_t room,
                            std::int64_t elapsed, std::int64_t width);
    // A collector of the whole file whose series knows its final width.
    void start_series_with_width(std::int64_t width) { series_.start_with_width(width); }
    // Closes the piece open at the end of the range.
    void end_range();
    bool range_full() const { return range_full_; }
    // Takes the lines of `range`, read as above from where this collector's
    // lines end, as if this collector had read them itself.
    void merge_range(const OverviewCollector& range);
    bool gathers_series() const { return series_wanted_; }

    // Findings heard apart from the lines (when the check reads its ranges
    // on threads): log_finding() counts and keeps one as on_finding() does,
    // and returns where it is kept (or not_kept); place_finding(), after the
    // line `line` has been taken, puts it into the series at that line's
    // time, as on_finding() would have placed it.
    static constexpr std::size_t not_kept = ~std::size_t{0};
    std::size_t log_finding(const Finding& finding) { return store_finding(finding); }
    void place_finding(int slot, std::int64_t line, std::size_t kept);

    std::int64_t lines() const { return lines_; }
    std::int64_t data_lines() const { return data_lines_; }
    bool has_time() const { return timed_; }
    std::uint32_t first_time() const { return first_time_; }
    std::int64_t elapsed() const { return elapsed_; }

private:
    void letter_rule(std::int32_t type);
    void record(char letter);
    void open_segment(char letter, bool joins);
    void take_split(std::string_view text, std::int64_t number);
    void take_row(const DataLine& line, std::int64_t number);
    void take_series_line(const DataLine& line, std::int64_t number);
    bool take_row_quickly(const DataLine& line, std::int64_t number, std::uint32_t time, std::int32_t type);
    void add_quick_row(std::int64_t number, std::uint32_t time, std::int64_t elapsed, std::string_view clock,
                       std::string_view stamp);
    [[gnu::always_inline]] void keep_short_end_texts(std::string_view clock, std::string_view stamp);
    [[gnu::noinline]] void keep_end_texts(std::string_view clock, std::string_view stamp);
    bool take_quickly(const DataLine& line, std::int64_t number, std::uint32_t time, std::int32_t type);
    [[gnu::noinline]] void take_checked(const DataLine& line, std::int64_t number, std::uint32_t time,
                                        std::int32_t type);
    template <bool series>
    void take(const DataLine& line, std::int64_t number);
    template <bool series>
    void take(const DataLine& line, std::int64_t number, std::uint32_t time, std::int32_t type);
    template <bool series>
    void take_line(const DataLine& line, std::int64_t number, std::uint32_t time, std::int32_t type);
    [[gnu::always_inline]] std::uint32_t time_of_day(const DataLine& line);
    template <bool series>
    void add_row(const DataLine& line, std::int64_t number, std::uint32_t time);
    template <bool series, bool row>
    void take_values(const DataLine& line);
    template <bool series, bool row>
    void take_value(std::string_view text, int channel);
    [[gnu::noinline]] void take_long_value(std::string_view text, int channel, bool row);
    void take_charge(const DataLine& line);
    [[gnu::noinline]] void take_new_charge(std::string_view text);
    void close_segment();
    void extend_segment(const SegmentSummary& piece, std::int64_t line_offset, std::int64_t time_offset);
    void start_segment(const SegmentSummary& piece, bool joins, bool open, std::int64_t line_offset,
                       std::int64_t time_offset);
    void enter_bucket();
    void flush_bucket();
    // Counts and keeps a finding; returns where it is kept in findings_, or
    // not_stored.
    std::size_t store_finding(const Finding& finding);
    [[gnu::noinline]] void place_pending();

    // The last charge text of the open segment, as its bytes in a word and
    // its length (a text of more than eight bytes is not kept): a row that
    // repeats it changes nothing.
    struct SeenText {
        static constexpr std::uint32_t none = ~std::uint32_t{0};
        // No text: no word masked with `bytes` equals `word`.
        std::uint64_t word = 1;
        std::uint64_t bytes = 0;  // those of `word` that hold the text
        std::uint32_t size = none;
        void forget() { *this = SeenText{}; }
    };

    bool series_wanted_ = true;

    // Lines and time.
    std::int64_t lines_ = 0;
    std::int64_t data_lines_ = 0;
    bool timed_ = false;
    std::uint32_t first_time_ = 0;
    std::uint32_t previous_time_ = 0;
    // The first eight bytes of the last time of day, and whether they are
    // of the form hh:mm:ss.
    std::uint64_t time_word_ = 0;
    bool clock_word_ = false;
    std::int64_t elapsed_ = 0;
    TimeSeries series_;
    // The values of the series' bucket in hand, converted to doubles once,
    // when a later time leaves it.
    TextRange<true> bucket_values_[channel_count];
    std::int64_t bucket_at_ = 0;   // a time inside the bucket in hand
    std::int64_t bucket_end_ = 0;  // the first time beyond it
    // Whether every value in the bucket in hand is also in the open
    // segment: it was begun while the segment was open.
    bool bucket_in_segment_ = false;

    // The check's letter rule.
    bool first_taken_ = false;
    LetterRule letters_rule_;
    std::string letters_;
    SequenceMatch<standard_segment_sequence.size()> sequence_{standard_segment_sequence};
    std::int64_t letter_count_ = 0;
    // A change from 4 to 5 in a range before the range knew the latch: an R
    // when the latch is clear where the range begins.
    bool maybe_r_ = false;
    // The command type of the line before when a line of the same type can
    // change nothing of the letters and the cut: the letter rule has begun,
    // the type is its previous one and the cut's, and it is not type 1
    // while a segment is open (it cuts it). no_steady_type otherwise.
    static constexpr std::int64_t no_steady_type = std::int64_t{1} << 40;
    std::int64_t steady_type_ = no_steady_type;

    // The split's pieces: the command type before, whether a piece is open,
    // and for each piece kept whether it starts without a cut while the piece
    // before is open (one byte per piece of segments_).
    std::int32_t cut_previous_ = 0;
    bool open_ = false;
    std::vector<std::uint8_t> joins_;
    bool joins_open_ = false;  // the open piece's
    bool finished_ = false;
    SegmentSummary segment_;
    TextRange<false> segment_values_[channel_count];
    bool charge_seen_ = false;
    SeenText seen_charge_;
    // The time of day and time stamp texts of the segment's last row, when
    // each has at most 16 bytes (else the segment's end texts hold them, and
    // end_stamp the stamp's value).
    char last_clock_[16] = {};
    std::uint32_t last_clock_size_ = SeenText::none;
    char last_stamp_[16] = {};
    std::uint32_t last_stamp_size_ = SeenText::none;
    std::vector<SegmentSummary> segments_;
    PieceSink* piece_sink_ = nullptr;
    std::size_t pieces_ = 0;  // closed pieces kept in segments_ or handed on
    std::int64_t segments_not_kept_ = 0;
    std::size_t segment_room_ = segment_limit;

    // A range read on a thread of its own (begin_range).
    bool open_at_end_ = false;  // the last piece was open at the end of the range
    std::int64_t elapsed_base_ = 0;  // elapsed_ where the range begins
    bool series_range_ = false;      // a range of begin_series_range()
    // The kept findings that the range placed: where each is kept in the
    // merged collector's list, and its time.
    std::vector<std::pair<std::size_t, std::int64_t>> placed_;
    bool range_full_ = false;

    // Findings.
    static constexpr std::size_t not_stored = not_kept;
    // Findings of the line in hand that came before it (a line has at most
    // two), to be placed at its time.
    struct PendingFinding {
        int slot = 0;
        std::int64_t line = 0;
        std::size_t stored = not_stored;
    };
    std::array<PendingFinding, 4> pending_{};
    std::size_t pending_count_ = 0;
    std::int64_t finding_count_ = 0;
    std::array<std::int64_t, check_catalog_size> per_kind_{};
    std::vector<StoredFinding> findings_;
};

}  // namespace cellpost
