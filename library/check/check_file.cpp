#include "check/check_file.hpp"

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_catalog.hpp"
#include "check/findings.hpp"
#include "measurement/data_line.hpp"
#include "measurement/line_ranges.hpp"
#include "measurement/line_reader.hpp"
#include "measurement/ranged_pass.hpp"
#include "segments/segment_model.hpp"
#include "segments/sequence_match.hpp"
#include "support/file_system.hpp"
#include "support/logging.hpp"
#include "support/output_file.hpp"
#include "support/memory.hpp"
#include "support/paths.hpp"

namespace cellpost {

namespace {

// The report is small; a modest buffer keeps the check's memory down.
constexpr std::size_t report_buffer_size = std::size_t{64} << 10;
// Room for the parameter text of a typical line; it grows if it must.
constexpr std::size_t initial_parameter_room = 64;

constexpr std::uint32_t midnight_last_second = 86399;
constexpr std::int32_t counter_difference_limit = 99;

// The 8 bytes at `p` as a word.
inline std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// a == b for the short texts of the commands, compared in two or four
// overlapping words where they fit, without a library call.
inline bool same_text(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* const p = a.data();
    const char* const q = b.data();
    if (n >= 8 && n <= 16) {
        return ((word_at(p) ^ word_at(q)) | (word_at(p + n - 8) ^ word_at(q + n - 8))) == 0;
    }
    if (n > 16 && n <= 32) {
        return ((word_at(p) ^ word_at(q)) | (word_at(p + 8) ^ word_at(q + 8)) |
                (word_at(p + n - 16) ^ word_at(q + n - 16)) | (word_at(p + n - 8) ^ word_at(q + n - 8))) == 0;
    }
    return a == b;
}

// The text of a short field of a line, kept so that it is converted only if
// its value is asked for: the value of most lines' time stamps and error
// counters is never needed. Copied as one block of `Bytes`, so it is kept
// only when it has at most that many and the line holds them.
template <std::size_t Bytes>
class KeptText {
public:
    bool keep(std::string_view field, const char* line_end) {
        if (line_end - field.data() < static_cast<std::ptrdiff_t>(Bytes)) return false;
        return keep_followed(field);
    }
    // keep() of a field that the line holds at least `Bytes` bytes from.
    bool keep_followed(std::string_view field) {
        if (field.size() > Bytes) return false;
        std::memcpy(bytes_, field.data(), Bytes);
        size_ = static_cast<std::uint8_t>(field.size());
        return true;
    }
    // Whether `field` is the kept text, compared as one block; false where
    // it could not be kept.
    bool same(std::string_view field, const char* line_end) const
        requires(Bytes == 8)
    {
        return field.size() == size_ && line_end - field.data() >= static_cast<std::ptrdiff_t>(Bytes) &&
               word_at(field.data()) == word_at(bytes_);
    }
    std::string_view text() const { return {bytes_, size_}; }

private:
    char bytes_[Bytes] = {};
    std::uint8_t size_ = 0;
};

// The first 8 bytes of field 1 of a line one second after the time read
// from `word`, the first 8 bytes of field 1 of a line in the form
// "hh:mm:ss", found by counting the seconds' digits on; 0 when the minute
// would change, which the first 8 bytes of a data line never are (a data
// line starts with a digit).
inline std::uint64_t second_after(std::uint64_t word) {
    constexpr std::uint64_t last_digit = std::uint64_t{1} << 56;
    constexpr std::uint64_t tens_digit = std::uint64_t{1} << 48;
    if ((word >> 56) < '9') return word + last_digit;
    if ((word >> 48 & 0xFF) < '5') return word + tens_digit - 9 * last_digit;
    return 0;
}

// second_after() for the first 8 bytes of field 1 of a data line in any
// form: 0 unless they read "hh:mm:ss". Byte order decides which byte is the
// last digit, so on other orders there is no such text.
inline std::uint64_t next_second_text(std::uint64_t word) {
    if constexpr (std::endian::native != std::endian::little) {
        return 0;
    } else {
        return is_clock_word(word) ? second_after(word) : 0;
    }
}

// "Total errors: N", the one way the report states a count.
void write_total(TextWriter& report, std::int64_t errors) {
    report.printf("%s%lld\n", total_errors_label.data(), static_cast<long long>(errors));
}

// The commas that bound the fields the check reads on every line: fields 1,
// 2, 15 to 20 (as one text) and 24. Those between 15 and 20 are found when
// the command text changes.
constexpr std::uint8_t check_commas[] = {1, 2, 14, 20, 23, 24};

// Fields 17 to 20 of a parameter text, each without its comma.
int parameter_fields(std::string_view text, std::string_view (&fields)[4]) {
    int n = 0;
    while (n < 4 && !text.empty()) {
        const std::size_t comma = text.find(',');
        fields[n++] = text.substr(0, comma);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return n;
}

// What the check of a range found, kept until the ranges before it have
// been merged, when the line numbers, the running totals and the letters
// before it are known.
struct RangeEvent {
    enum class Kind : std::uint8_t {
        finding,      // `message` on the line
        field_count,  // the field-count finding and the running total
        gap,          // data missing, a finding once a letter has been recorded
        letter,       // `letter` recorded
        open_r,       // an R, recorded when the latch was clear at the range's start
        told,         // the listener is told of kept finding `detail`
    };
    static constexpr std::uint32_t no_detail = UINT32_MAX;
    std::int64_t line;  // within the range, the first line being 1
    Kind kind;
    char letter;
    CheckMessage message;
    // told: the kept finding; gap: the one told when the gap is a finding.
    std::uint32_t detail = no_detail;
};

// A finding that a range's check would tell the listener, with copies of
// the texts it points to, kept until the ranges before it are merged.
class KeptFinding {
public:
    explicit KeptFinding(const Finding& f) : finding_(f), command_type_(f.command_type) {
        for (int i = 0; i < f.change_count; ++i) {
            before_[i] = f.changes[i].before;
            after_[i] = f.changes[i].after;
        }
    }
    // The finding, its texts pointing into this.
    Finding told() const {
        Finding f = finding_;
        f.command_type = command_type_;
        for (int i = 0; i < f.change_count; ++i) {
            f.changes[i].before = before_[i];
            f.changes[i].after = after_[i];
        }
        return f;
    }

private:
    static constexpr int most_changes = static_cast<int>(sizeof(Finding::changes) / sizeof(FieldChange));
    Finding finding_;
    std::string command_type_;
    std::string before_[most_changes];
    std::string after_[most_changes];
};

// The room that the ranges of one check on threads share for what they
// keep for the merge: for each thread, `thread_event_room` events and
// `thread_told_room` findings to tell a listener, which one range may take
// at most. A range takes it in pieces as it finds more and gives it back
// once merged, so that a range dense in findings may keep more while those
// around it keep little, and what the pass keeps stays bounded however
// many ranges a thread reads.
class KeptBudget {
public:
    static constexpr std::int64_t thread_event_room = std::int64_t{1} << 16;
    static constexpr std::int64_t thread_told_room = std::int64_t{1} << 10;
    static constexpr std::int64_t event_piece = 1024;
    static constexpr std::int64_t told_piece = 16;

    explicit KeptBudget(int threads) : events_(threads * thread_event_room), told_(threads * thread_told_room) {}

    // Adds a piece to `room` (events or told findings); false when none is
    // left.
    bool more_events(std::size_t& room) { return take(events_, event_piece, room); }
    bool more_told(std::size_t& room) { return take(told_, told_piece, room); }
    void give_back(std::size_t events, std::size_t told) {
        events_.fetch_add(static_cast<std::int64_t>(events), std::memory_order_relaxed);
        told_.fetch_add(static_cast<std::int64_t>(told), std::memory_order_relaxed);
    }

private:
    static bool take(std::atomic<std::int64_t>& left, std::int64_t piece, std::size_t& room) {
        if (left.fetch_sub(piece, std::memory_order_relaxed) >= piece) {
            room += static_cast<std::size_t>(piece);
            return true;
        }
        left.fetch_add(piece, std::memory_order_relaxed);
        return false;
    }

    std::atomic<std::int64_t> events_;
    std::atomic<std::int64_t> told_;
};
static_assert(KeptBudget::thread_event_room % KeptBudget::event_piece == 0 &&
              KeptBudget::thread_told_room % KeptBudget::told_piece == 0);

// What the check of a range keeps for the merge: its events, and the
// findings to tell a listener, in the room it took from the pass's budget;
// a range with more than it can take is checked again on the merging
// thread once the ranges before it are known.
class RangeKept {
public:
    explicit RangeKept(KeptBudget& budget) : budget_(budget) {}
    ~RangeKept() { budget_.give_back(event_room_, told_room_); }
    RangeKept(const RangeKept&) = delete;
    RangeKept& operator=(const RangeKept&) = delete;

    // Whether there is room for one more event, or told finding.
    bool room_for_event() {
        return events.size() < event_room_ ||
               (event_room_ < KeptBudget::thread_event_room && budget_.more_events(event_room_));
    }
    bool room_for_told() {
        return told.size() < told_room_ ||
               (told_room_ < KeptBudget::thread_told_room && budget_.more_told(told_room_));
    }

    std::vector<RangeEvent> events;
    std::vector<KeptFinding> told;

private:
    KeptBudget& budget_;
    std::size_t event_room_ = 0;
    std::size_t told_room_ = 0;
};


// What the check on its own does with the values read of a line that
// repeats a command: nothing.
struct NothingLearned {
    void operator()(std::uint32_t, std::int32_t) const {}
};

class FileCheck {
public:
    FileCheck(TextWriter& report, CheckObserver* observer) : report_(report), observer_(observer) {}

    // Makes this the check of a range that starts after a data line (the
    // last well-formed data line before the range whose command type is not
    // 0): the previous values are that line's, and what depends on the
    // lines before it (line numbers, running totals, letters, the R latch)
    // is kept in `kept` for the merge, with the findings to tell a listener.
    bool start_range(const DataLine& before, RangeKept& kept) {
        kept_ = &kept;
        first_taken_ = true;
        letters_.start_range(before.command_type());
        previous_number_ = before.command_number();
        set_time_of_day(before.time_of_day(), before);
        set_stamp(before.time_stamp());
        return keep_command(before);
    }

    // The events of a range, in this check of the ranges before it; the
    // range's line numbers follow `line_offset`.
    void replay(const RangeKept& kept, std::int64_t line_offset) {
        for (const RangeEvent& event : kept.events) {
            line_number_ = line_offset + event.line;
            switch (event.kind) {
                case RangeEvent::Kind::finding:
                    finding(event.message);
                    break;
                case RangeEvent::Kind::field_count:
                    field_count_finding();
                    break;
                case RangeEvent::Kind::gap:
                    if (sequence_.letters() == 0) break;
                    finding(CheckMessage::data_missing);
                    if (event.detail != RangeEvent::no_detail) tell_kept(kept.told[event.detail]);
                    break;
                case RangeEvent::Kind::letter:
                    sequence_.push(event.letter);
                    break;
                case RangeEvent::Kind::open_r:
                    if (letters_.latch() == LetterRule::Latch::clear) sequence_.push('R');
                    break;
                case RangeEvent::Kind::told:
                    tell_kept(kept.told[event.detail]);
                    break;
            }
        }
    }

    // Takes on the state at the end of a replayed range.
    bool adopt(const FileCheck& range) {
        first_taken_ = range.first_taken_;
        if (range.counted_) set_counter(range.last_counter());
        previous_number_ = range.previous_number_;
        previous_time_of_day_ = range.previous_time_of_day_;
        time_text_ = range.time_text_;
        next_time_text_ = range.next_time_text_;
        set_stamp(range.previous_stamp());
        letters_.adopt(range.letters_);
        return room_for([&] {
            previous_command_.assign(range.previous_command_);
            parameters_at_ = range.parameters_at_;
        });
    }

    void stop_with(CheckFailure failure) { failure_ = failure; }
    bool overflowed() const { return overflowed_; }

    // Allocates the parameter text; false when it cannot.
    bool prepare() {
        return room_for([&] { previous_command_.reserve(initial_parameter_room); });
    }

    // The per-line work on a data line read with at least check_commas.
    // `learned(time_of_day, command_type)` is told the values read of a
    // line that repeats the kept line's command.
    template <class Learned = NothingLearned>
    bool on_data_line(const DataLine& line, std::int64_t line_number, Learned learned = {}) {
        line_number_ = line_number;
        if (!line.well_formed()) {
            field_count_finding();
            if (listening()) tell_field_count(line.count());
            return !overflowed_;
        }
        return (first_taken_ ? later_line(line, learned) : first_line(with_command_fields(line))) && !overflowed_;
    }

    CheckFailure failure() const { return failure_; }
    std::int64_t errors() const { return errors_; }

    // Counter and sequence rules; the sequence position, 0 when absent.
    int close_findings() {
        const auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(last_counter()) -
                                                          static_cast<std::uint32_t>(base_counter_));
        if (difference < 0) {
            closing_finding(CheckMessage::counter_difference_wrong);
        } else if (difference > counter_difference_limit) {
            closing_finding(CheckMessage::counter_difference_too_big);
        }
        const std::int64_t found = sequence_.found();
        if (found == 0) {
            closing_finding(CheckMessage::no_standard_sequence);
            return 0;
        }
        return found > INT_MAX ? INT_MAX : static_cast<int>(found);
    }

private:
    // An error counter of -1 is taken as a line that could not be read.
    static constexpr std::int32_t unreadable_counter = -1;

    // Off the common path, so that the common one stays small and inline.
    [[gnu::noinline]] bool first_line(const DataLine& line) {
        first_taken_ = true;
        const std::int32_t type = line.command_type();
        base_counter_ = line.error_counter();
        if (base_counter_ == unreadable_counter) return halt(CheckFailure::error_counter);
        previous_number_ = line.command_number();
        const char letter = letters_.first(type);
        if (!keep_command(line)) return halt(CheckFailure::parameters_not_kept);
        if (type == command_types::unknown) {
            finding(CheckMessage::command_unknown);
            if (listening()) tell_unknown(line);
            return true;
        }
        if (letter != 0) record(letter);
        set_time_of_day(line.time_of_day(), line);
        set_stamp(line.time_stamp());
        return true;
    }

    template <class Learned>
    bool later_line(const DataLine& line, Learned& learned) {
        // A counter that starts with a digit and has at most 8 bytes reads
        // as less than 10^8, never as the unreadable -1: it is kept as text.
        // Most lines repeat the counter of the line before, byte for byte.
        const std::string_view counter = line.field(fields::error_counter);
        if (!counter_kept_ || !counter_text_.same(counter, line_end(line))) {
            counted_ = true;
            counter_kept_ = !counter.empty() && counter[0] >= '0' && counter[0] <= '9' &&
                            counter_text_.keep(counter, line_end(line));
            if (!counter_kept_) {
                last_counter_ = error_counter_value(counter);
                if (last_counter_ == unreadable_counter) return halt(CheckFailure::error_counter);
            }
        }
        // Nearly every line repeats the command of the line before: the
        // same text of fields 15 to 20 as the kept line means the same
        // number, type and parameters, so nothing to convert, compare or
        // keep. The type is that of the kept line; as a type that stays the
        // same, it only releases the latch when it is 1.
        if (letters_.previous() != command_types::unknown &&
            same_text(line.command_text(), previous_command_)) {
            // A time of day with the text of the line before, or the text
            // one second on, is no gap and needs no conversion.
            const std::uint64_t time_text = word_at(line.text().data());
            std::uint32_t time_of_day = previous_time_of_day_;
            if (time_text == next_time_text_) {
                ++time_of_day;
                time_text_ = time_text;
                next_time_text_ = second_after(time_text);
            } else if (time_text != time_text_) {
                time_of_day = line.time_of_day();
                continuity(time_of_day, line);
                time_text_ = time_text;
                next_time_text_ = next_second_text(time_text);
            }
            learned(time_of_day, letters_.previous());
            previous_time_of_day_ = time_of_day;
            keep_stamp(line);
            letters_.repeat();
            return true;
        }
        return command_line(with_command_fields(line));
    }

    // The fields of fields 15 to 20, of a line read with check_commas.
    [[gnu::noinline]] static DataLine with_command_fields(const DataLine& line) {
        return line.with_commas_between(fields::command_number - 1, fields::last_parameter);
    }

    // A later line whose command text differs from the kept line's, with
    // its fields 15 to 20.
    [[gnu::noinline]] bool command_line(const DataLine& line) {
        const std::int32_t number = line.command_number();
        const std::int32_t type = line.command_type();
        const std::string_view parameters = line.parameter_text();
        if (type == command_types::unknown) {
            // The next data line is compared with the one before this.
            finding(CheckMessage::command_unknown);
            if (listening()) tell_unknown(line);
            return true;
        }
        if (number == previous_number_) {
            const bool same_parameters = same_text(parameters, previous_parameters());
            if (type != letters_.previous() || !same_parameters) {
                finding(CheckMessage::command_invalid);
                if (listening()) tell_command_change(line, type, parameters);
            }
        }
        const std::uint32_t time_of_day = line.time_of_day();
        continuity(time_of_day, line);
        set_time_of_day(time_of_day, line);
        letter(type);
        keep_stamp(line);
        previous_number_ = number;
        if (!keep_command(line)) return halt(CheckFailure::parameters_not_kept);
        return true;
    }

    // Differences are taken modulo 2^32, so a step backwards is a huge step.
    // A step of the time of day of at most 2 s is no gap whatever the time
    // stamps say, so they are converted only after a longer one.
    void continuity(std::uint32_t time_of_day, const DataLine& line) {
        const std::uint32_t d_time = time_of_day - previous_time_of_day_;
        if (d_time <= 2) return;
        const std::int32_t stamp = line.time_stamp();
        const std::uint32_t d_stamp =
            static_cast<std::uint32_t>(stamp) - static_cast<std::uint32_t>(previous_stamp());
        if (d_stamp <= 3) return;
        if (previous_time_of_day_ == midnight_last_second && time_of_day == 0) return;
        gap(time_of_day, stamp);
    }

    static const char* line_end(const DataLine& line) { return line.text().data() + line.text().size(); }

    // The time of day of `line` becomes the previous one.
    void set_time_of_day(std::uint32_t time_of_day, const DataLine& line) {
        previous_time_of_day_ = time_of_day;
        time_text_ = word_at(line.text().data());
        next_time_text_ = next_second_text(time_text_);
    }

    // The time stamp of the line becomes the previous one, as text where it
    // can be kept so.
    void keep_stamp(const DataLine& line) {
        const std::string_view stamp = line.field(fields::time_stamp);
        // A well-formed line holds 23 commas after field 2, and the text is
        // kept only when it has at most 16 bytes: the 16 bytes are there.
        stamp_kept_ = stamp_text_.keep_followed(stamp);
        if (!stamp_kept_) previous_stamp_ = parse_int32(stamp);
    }
    void set_stamp(std::int32_t stamp) {
        previous_stamp_ = stamp;
        stamp_kept_ = false;
    }
    std::int32_t previous_stamp() const { return stamp_kept_ ? parse_int32(stamp_text_.text()) : previous_stamp_; }

    void set_counter(std::int32_t counter) {
        last_counter_ = counter;
        counter_kept_ = false;
    }
    std::int32_t last_counter() const {
        return counter_kept_ ? error_counter_value(counter_text_.text()) : last_counter_;
    }

    // Gaps before the first segment starts are not reported.
    void gap(std::uint32_t time_of_day, std::int32_t stamp) {
        if (kept_ != nullptr) {
            // Whether it is a finding is known at the merge: a listener's
            // details are kept with it.
            keep(RangeEvent::Kind::gap);
            if (listening() && !overflowed_) tell_gap(time_of_day, stamp);
            return;
        }
        if (sequence_.letters() == 0) return;
        finding(CheckMessage::data_missing);
        if (listening()) tell_gap(time_of_day, stamp);
    }

    // The letter rule at a change of command type: a letter is matched
    // against the standard sequence, an R that depends on the latch where a
    // range began is kept for the merge.
    void letter(std::int32_t type) {
        const char letter = letters_.next(type);
        if (letter == LetterRule::maybe_r) {
            keep(RangeEvent::Kind::open_r);
        } else if (letter != 0) {
            record(letter);
        }
    }

    // The letters are not kept: the standard sequence is matched as they
    // come, so memory stays the same however many segments a file has.
    void record(char letter) {
        if (kept_ != nullptr) {
            keep(RangeEvent::Kind::letter, letter);
        } else {
            sequence_.push(letter);
        }
    }

    // Copies the command text (fields 15 to 20) out of the line; its buffer
    // grows only for a text longer than any before.
    bool keep_command(const DataLine& line) {
        const std::string_view command = line.command_text();
        return room_for([&] {
            previous_command_.assign(command);
            parameters_at_ = static_cast<std::size_t>(line.parameter_text().data() - command.data());
        });
    }

    // The parameter text (fields 17 to 20) of the kept line.
    std::string_view previous_parameters() const {
        return std::string_view(previous_command_).substr(parameters_at_);
    }

    void field_count_finding() {
        if (kept_ != nullptr) {
            ++errors_;
            keep(RangeEvent::Kind::field_count);
            return;
        }
        finding(CheckMessage::wrong_field_count);
        write_total(report_, errors_);
    }

    // Keeps an event of a range; a range with more events than it has room
    // for stops, to be checked again once the ranges before it are known.
    void keep(RangeEvent::Kind kind, char letter = 0, CheckMessage message = CheckMessage{}) {
        if (!kept_->room_for_event()) {
            overflowed_ = true;
            return;
        }
        kept_->events.push_back({line_number_, kind, letter, message});
    }

    void finding(CheckMessage message) {
        ++errors_;
        if (kept_ != nullptr) return keep(RangeEvent::Kind::finding, 0, message);
        report_.write(catalog_text(message));
        report_.printf("%lld%s", static_cast<long long>(line_number_), line_message_end.data());
    }

    void closing_finding(CheckMessage message) {
        ++errors_;
        report_.write(catalog_text(message));
        report_.write("\n");
        if (!listening()) return;
        Finding f;
        f.kind = message;
        f.counter_first = base_counter_;
        f.counter_last = last_counter();
        observer_->finding(f);
    }

    // The details of a finding are taken for a listener only, out of the
    // line work's way.
    bool listening() const { return observer_ != nullptr; }

    // Tells the listener of a finding of this line; a range keeps it for
    // the merge, as the event after the finding's (in the gap's event).
    void tell(Finding& f) {
        f.line = line_number_;
        if (kept_ == nullptr) return observer_->finding(f);
        if (!kept_->room_for_told()) {
            overflowed_ = true;
            return;
        }
        const auto detail = static_cast<std::uint32_t>(kept_->told.size());
        kept_->told.emplace_back(f);
        if (f.kind == CheckMessage::data_missing) {
            kept_->events.back().detail = detail;
        } else {
            keep(RangeEvent::Kind::told);
            if (!overflowed_) kept_->events.back().detail = detail;
        }
    }

    // A finding a range kept, told at the merge on this line.
    void tell_kept(const KeptFinding& kept) {
        Finding f = kept.told();
        f.line = line_number_;
        observer_->finding(f);
    }

    [[gnu::noinline, gnu::cold]] void tell_field_count(std::uint32_t count) {
        Finding f;
        f.kind = CheckMessage::wrong_field_count;
        f.fields = static_cast<int>(count);
        tell(f);
    }

    [[gnu::noinline, gnu::cold]] void tell_unknown(const DataLine& line) {
        Finding f;
        f.kind = CheckMessage::command_unknown;
        f.command_type = line.field(fields::command_type);
        tell(f);
    }

    [[gnu::noinline, gnu::cold]] void tell_command_change(const DataLine& line, std::int32_t type,
                                                          std::string_view parameters) {
        Finding f;
        f.kind = CheckMessage::command_invalid;
        char previous_type[16];
        if (type != letters_.previous()) {
            const int n = std::snprintf(previous_type, sizeof previous_type, "%d", letters_.previous());
            f.changes[f.change_count++] = {fields::command_type,
                                           std::string_view(previous_type, static_cast<std::size_t>(n)),
                                           line.field(fields::command_type)};
        }
        std::string_view before[4];
        std::string_view after[4];
        const int n_before = parameter_fields(previous_parameters(), before);
        const int n_after = parameter_fields(parameters, after);
        for (int i = 0; i < 4; ++i) {
            const std::string_view b = i < n_before ? before[i] : std::string_view();
            const std::string_view a = i < n_after ? after[i] : std::string_view();
            if (a != b) f.changes[f.change_count++] = {fields::first_parameter + i, b, a};
        }
        tell(f);
    }

    [[gnu::noinline, gnu::cold]] void tell_gap(std::uint32_t time_of_day, std::int32_t stamp) {
        Finding f;
        f.kind = CheckMessage::data_missing;
        f.time_before = previous_time_of_day_;
        f.time_after = time_of_day;
        f.stamp_before = previous_stamp();
        f.stamp_after = stamp;
        tell(f);
    }

    bool halt(CheckFailure failure) {
        failure_ = failure;
        return false;
    }

    TextWriter& report_;
    CheckObserver* const observer_;
    std::int64_t errors_ = 0;
    std::int64_t line_number_ = 0;
    bool first_taken_ = false;
    std::int32_t base_counter_ = -2;
    std::int32_t last_counter_ = 0;
    std::int32_t previous_number_ = 0;
    // The letter rule, which holds the previous command type.
    LetterRule letters_;
    // Fields 15 to 20 of the kept line, the parameters from parameters_at_.
    std::string previous_command_;
    std::size_t parameters_at_ = 0;
    std::uint32_t previous_time_of_day_ = 0;
    // The first 8 bytes of field 1 of the line that set the previous time
    // of day, which give that time whatever bytes follow them, and those of
    // the second after it (see next_second_text); 0 when unknown.
    std::uint64_t time_text_ = 0;
    std::uint64_t next_time_text_ = 0;
    // The previous time stamp: its text when stamp_kept_, else its value.
    std::int32_t previous_stamp_ = 0;
    KeptText<16> stamp_text_;
    bool stamp_kept_ = false;
    // The last error counter: its text when counter_kept_.
    KeptText<8> counter_text_;
    bool counter_kept_ = false;
    SequenceMatch<standard_segment_sequence.size()> sequence_{standard_segment_sequence};
    CheckFailure failure_ = CheckFailure::none;
    // Range checks only.
    RangeKept* kept_ = nullptr;
    bool counted_ = false;  // a later data line set the last counter
    bool overflowed_ = false;
};

// Who hears of the lines of a check's pass besides the check, and the
// commas the pass picks of a data line for both: nobody (the check's own
// commas), a listener of the lines as read (before the check's work), or
// of the lines as checked (after it, with what the check read of the line).
struct CheckAlone {
    static constexpr const auto& commas = check_commas;
    void other_line(std::string_view, std::int64_t) const {}
    bool data_line(FileCheck& check, std::string_view, const DataLine& data, std::int64_t number) const {
        return check.on_data_line(data, number);
    }
};

struct ReadLineTap {
    static constexpr const auto& commas = tap_commas;
    PassObserver* observer;
    void other_line(std::string_view line, std::int64_t number) const { observer->line(line, nullptr, number); }
    bool data_line(FileCheck& check, std::string_view line, const DataLine& data, std::int64_t number) const {
        observer->line(line, &data, number);
        return check.on_data_line(data, number);
    }
};

struct CheckedLineTap {
    static constexpr const auto& commas = checked_tap_commas;
    PassObserver* observer;
    void other_line(std::string_view line, std::int64_t number) const {
        observer->checked_line(line, CheckedLine{}, number);
    }
    bool data_line(FileCheck& check, std::string_view line, const DataLine& data, std::int64_t number) const {
        CheckedLine checked;
        checked.data = &data;
        const bool go_on = check.on_data_line(data, number, [&](std::uint32_t time_of_day, std::int32_t type) {
            checked.repeated = true;
            checked.time_of_day = time_of_day;
            checked.command_type = type;
        });
        observer->checked_line(line, checked, number);
        return go_on;
    }
};

// Runs `run` with the listener that `observer` asks for.
template <class Run>
ReadEnd with_listener(CheckObserver* observer, Run run) {
    const PassObserver::Lines lines = observer != nullptr ? observer->hears() : PassObserver::Lines::none;
    if (lines == PassObserver::Lines::checked) return run(CheckedLineTap{observer});
    if (lines == PassObserver::Lines::read) return run(ReadLineTap{observer});
    return run(CheckAlone{});
}

// The per-line work of a check's pass: the check's and its listener's, on
// the commas picked by `Pick`; false stops the reading.
template <class Pick, class Listener>
struct CheckStep {
    FileCheck& check;
    Listener listener;
    bool operator()(std::string_view line, const LineCommas& commas, std::int64_t number) const {
        if (!is_data_line(line)) {
            listener.other_line(line, number);
            return true;
        }
        return listener.data_line(check, line, DataLine(line, commas, Listener::commas, Pick{}), number);
    }
};

// The check's pass over a file on one thread with `listener`.
template <class Pick, class Listener>
ReadEnd check_pass(LineReader& reader, FileCheck& check, Listener listener) {
    return reader.run(CheckStep<Pick, Listener>{check, listener});
}

}  // namespace

}  // namespace cellpost

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CELLPOST_CHECK_DEPOSIT_LOOP 1
#include <immintrin.h>
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("bmi,bmi2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("bmi,bmi2,popcnt")
#endif
#define CELLPOST_KERNEL_NAMESPACE check_pick
#define CELLPOST_KERNEL_FAST 1
#define CELLPOST_KERNEL_AVX2 0
#define CELLPOST_KERNEL_PICK_ONLY
#include "measurement/line_scan_kernel.hpp"
#undef CELLPOST_KERNEL_NAMESPACE
#undef CELLPOST_KERNEL_FAST
#undef CELLPOST_KERNEL_AVX2
#undef CELLPOST_KERNEL_PICK_ONLY

namespace cellpost {

namespace {

// The PDEP kernel's pick, as an inline call.
struct DepositPick {
    bool operator()(const LineCommas& commas, std::uint64_t wanted, std::uint32_t count,
                    std::uint32_t* offsets) const {
        return detail::check_pick::pick_mask_with<detail::check_pick::DepositSelect>(commas, wanted, count,
                                                                                     offsets);
    }
};

// check_pass() with the pick of the kernels that select with PDEP inline:
// everything it calls is compiled into it, so that the pick and the
// check's work share one function, and the call to the kernel and the
// copies of the line's place in and out of it, a fair part of the work of a
// line, are saved.
template <class Listener>
[[gnu::flatten]] ReadEnd check_pass_deposit(LineReader& reader, FileCheck& check, Listener listener) {
    return check_pass<DepositPick>(reader, check, listener);
}

// The lines of one range of the check's ranged pass (see read_range())
// with the same inline pick, for the range's own check.
[[gnu::flatten]] ReadEnd check_range_deposit(File& file, std::int64_t size, std::int64_t start, std::int64_t end,
                                             const Context& context, std::int64_t& lines, FileCheck& check,
                                             ReadWindow* window) {
    return read_range(file, size, start, end, context, lines, CheckStep<DepositPick, CheckAlone>{check, {}},
                      window);
}

}  // namespace

}  // namespace cellpost

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
#define CELLPOST_CHECK_DEPOSIT_LOOP 0
#endif

namespace cellpost {

namespace {

// The check's pass over a file on one thread with `listener`, in the loop
// of the reader's kernel.
template <class Listener>
ReadEnd check_lines(LineReader& reader, FileCheck& check, Listener listener) {
#if CELLPOST_CHECK_DEPOSIT_LOOP
    if (reader.kernel().deposit) return check_pass_deposit(reader, check, listener);
#endif
    return check_pass<KernelPick>(reader, check, listener);
}

// The last well-formed data line with a command type other than 0 among the
// lines that end in the look-back window before `start` (a line start),
// read into `window`; false when there is none.
bool line_before(File& file, std::int64_t start, std::string& window, std::string_view& found) {
    found = {};
    const bool read = lines_before(file, start, window, [&](std::string_view text) {
        if (!is_data_line(text)) return;
        const DataLine line(text);
        if (line.well_formed() && line.command_type() != command_types::unknown) found = text;
    });
    return read && found.data() != nullptr;
}

// The check of one file as a ranged pass. The first range is checked by
// the file's own check, which writes the report; every later range starts
// after the data line before it and keeps what it finds as events. The
// merge replays the events of each range in file order, with the line
// numbers, totals, letters and latch of the ranges before it, so the report
// and the results are those of one pass. A range whose line before cannot
// be found, or which finds more than it has room to keep, is checked again
// on the merging thread. `Loop`, when given, reads the lines of a range
// into a check in a loop of its own, compiled with the pick inline.
using CheckRangeLoop = ReadEnd (*)(File&, std::int64_t, std::int64_t, std::int64_t, const Context&, std::int64_t&,
                                   FileCheck&, ReadWindow*);
template <class Pick, CheckRangeLoop Loop = nullptr>
class RangedCheck {
public:
    RangedCheck(FileCheck& merged, TextWriter& report, CheckObserver* observer, int threads)
        : merged_(merged), report_(report), observer_(observer), budget_(threads) {}

    struct Range {
        Range(TextWriter& report, CheckObserver* observer, KeptBudget& budget)
            : check(report, observer), kept(budget) {}
        FileCheck check;
        RangeKept kept;
    };

    std::unique_ptr<Range> make_range() { return std::make_unique<Range>(report_, observer_, budget_); }

    bool begin(Range& range, File& file, std::int64_t start) {
        std::string window;
        std::string_view before;
        if (!line_before(file, start, window, before)) return false;
        return range.check.prepare() && range.check.start_range(DataLine(before), range.kept);
    }

    bool step(Range& range, std::string_view text, const LineCommas& commas, std::int64_t number) {
        return CheckStep<Pick, CheckAlone>{range.check, {}}(text, commas, number);
    }

    void end(Range&, ReadEnd) {}

    ReadEnd read_lines(Range* range, File& file, std::int64_t size, std::int64_t start, std::int64_t end,
                       const Context& context, std::int64_t& lines, ReadWindow* window)
        requires(Loop != nullptr)
    {
        return Loop(file, size, start, end, context, lines, range == nullptr ? merged_ : range->check, window);
    }

    bool take(std::string_view text, const LineCommas& commas, std::int64_t number) {
        return CheckStep<Pick, CheckAlone>{merged_, {}}(text, commas, number);
    }

    bool whole(const Range& range) const { return !range.check.overflowed(); }

    bool merge(Range& range, std::int64_t offset) {
        merged_.replay(range.kept, offset);
        if (range.check.failure() != CheckFailure::none) {
            merged_.stop_with(range.check.failure());
            return false;
        }
        if (!merged_.adopt(range.check)) {
            merged_.stop_with(CheckFailure::parameters_not_kept);
            return false;
        }
        return true;
    }

    bool stopped() const { return merged_.failure() != CheckFailure::none; }

private:
    FileCheck& merged_;
    TextWriter& report_;
    CheckObserver* const observer_;
    KeptBudget budget_;
};

// The check of a file in the ranges of `bounds` on threads, with the pick
// of the pass's kernel in every range.
ReadEnd check_ranges(File& file, std::int64_t size, const std::vector<std::int64_t>& bounds,
                     const Context& context, FileCheck& check, TextWriter& report, CheckObserver* observer,
                     int& system_error) {
#if CELLPOST_CHECK_DEPOSIT_LOOP
    if (pass_kernel(context).deposit) {
        RangedCheck<DepositPick, &check_range_deposit> ranged(check, report, observer, pass_threads(context));
        return run_ranged_pass(file, size, bounds, context, ranged, system_error);
    }
#endif
    RangedCheck<KernelPick> ranged(check, report, observer, pass_threads(context));
    return run_ranged_pass(file, size, bounds, context, ranged, system_error);
}

// Whether the check of a file has ranges: a listener of the lines gets
// them in file order from one pass on one thread, since reading a range's
// lines again for it at the merge costs the merging thread about as much as
// checking them. A listener of the findings alone is told them in file
// order at the merge.
bool check_in_ranges(const CheckObserver* observer) {
    return observer == nullptr || observer->hears() == PassObserver::Lines::none;
}

// How the report counts the errors of a failed check.
enum class FailureTotal {
    one,              // "Total errors: 1", whatever was found before
    findings_and_it,  // the findings so far and the failure
};

struct CheckFailureText {
    CheckFailure failure;
    // The report's text of the failure (none when there is no report) and
    // the log message; "%s" is the measurement file's path.
    std::string_view report;
    FailureTotal total;
    std::string_view log;
    // The failure in a few words, for front ends.
    std::string_view what;
};

// clang-format off
constexpr CheckFailureText check_failure_texts[] = {
    {CheckFailure::none, "", FailureTotal::one, "", ""},
    {CheckFailure::report_not_created, "", FailureTotal::one,
     "Error: Log file to the file '%s' could not be created. The file cannot be processed.\n",
     "cannot create the report"},
    {CheckFailure::cannot_open, "Error: Could not open file '%s'.", FailureTotal::one,
     "Error: Could not open file '%s'.\n", "cannot open"},
    {CheckFailure::no_content, catalog_text(CheckMessage::no_content_loaded), FailureTotal::one,
     "Error: File '%s' has no content.\n", "the file is empty or cannot be measured"},
    {CheckFailure::no_memory, "Error: File cannot be controlled. Check algorithm failed.", FailureTotal::one,
     "Error: Could not create check algorithm. The file '%s' cannot be processed.\n",
     "cannot read the file through"},
    {CheckFailure::parameters_not_kept, "Error: File cannot be controlled. Check algorithm failed.",
     FailureTotal::findings_and_it,
     "Error: Could not create check algorithm. The file '%s' cannot be processed.\n", "out of memory"},
    {CheckFailure::error_counter, "Error: Reading lines was not succesfull.", FailureTotal::findings_and_it,
     "Error: Reading lines was not succesfull.\n", "a data line's error counter cannot be read"},
};
// clang-format on

constexpr bool failure_texts_ok() {
    for (const CheckFailureText& entry : check_failure_texts) {
        if (argument_count(entry.report) > 1 || argument_count(entry.log) > 1) return false;
    }
    return in_enum_order(check_failure_texts);
}
static_assert(failure_texts_ok(), "one entry per CheckFailure, in order, each with at most the path");

constexpr const CheckFailureText& failure_text(CheckFailure failure) {
    return entry_for(check_failure_texts, failure);
}

void write_footer(TextWriter& report, const std::string& base, const Context& context) {
    report.printf("File '%s' was controlled: ", base.c_str());
    print_file_timestamp(&report, 0, context);
}

// A file that takes every byte and keeps none.
class DiscardedFile final : public File {
public:
    std::int64_t read(void*, std::size_t) override { return -1; }
    bool write(const void*, std::size_t) override { return true; }
    std::int64_t seek(std::int64_t) override { return -1; }
    bool sync() override { return true; }
    bool close() override { return true; }
};

// One check; the report, once created, is completed and closed on every
// path, and the measurement file is closed before the result is logged.
class CheckRun {
public:
    CheckRun(TextWriter* log, const char* shown, const OutputLayout& layout, const Context& context,
             CheckObserver* observer = nullptr)
        : log_(log), shown_(shown), layout_(layout), context_(context), observer_(observer) {}

    // `opened`, when given, is the file already measured and opened: it is
    // read from where it stands (its start) and left open for the next
    // reader, unless the check fails.
    CheckResult run(const char* path, OpenedFile* opened = nullptr) {
        const FileSystem& fs = context_.fs();
        // A directory, a FIFO or a device is no measurement file: it is
        // refused before the report is touched, and never opened, also when
        // its name has no extension.
        if (const EntryKind kind = fs.kind(path); kind == EntryKind::directory || kind == EntryKind::other) {
            cause_.system_error = kind == EntryKind::directory ? EISDIR : not_a_regular_file;
            return fail(CheckFailure::cannot_open);
        }
        if (report_ == nullptr && !layout_.has_stem) {
            log_name_failure(context_);
            cause_.no_extension = true;
            return fail(CheckFailure::report_not_created);
        }
        if (report_ == nullptr) {
            // A directory that could not be made is the report's cause
            // (EACCES in a folder the caller may not write), not the
            // missing directory that the report's creation then finds.
            errno = 0;
            const int directory_error =
                fs.make_directory(layout_.report_directory.c_str()) == MakeDirectory::failed ? errno : 0;
            errno = 0;
            // The report is written as a new file and moved into place
            // when complete: a link or another file at its name is
            // replaced, never written through.
            report_file_ = std::make_unique<OutputFile>(context_, layout_.report_path);
            report_ = report_file_->create(report_buffer_size);
            if (report_ == nullptr) {
                cause_.system_error = directory_error != 0 ? directory_error : errno;
                return fail(CheckFailure::report_not_created);
            }
        }
        report_->printf("%s%s", full_control_header.data(), "\n");

        std::int64_t size = 0;
        int size_error = 0;
        if (opened == nullptr) {
            errno = 0;
            size = file_size(path, context_);
            size_error = errno;
            errno = 0;
            owned_file_ = fs.open_read(path);
            file_ = owned_file_.get();
            if (file_ == nullptr) {
                cause_.system_error = errno;
                return fail(CheckFailure::cannot_open);
            }
        } else {
            size = opened->size;
            if (opened->no_memory) return fail(CheckFailure::no_memory);
            file_ = opened->file.get();
            if (file_ == nullptr) {
                cause_.system_error = opened->open_error;
                return fail(CheckFailure::cannot_open);
            }
        }
        if (size <= 0) {
            cause_.system_error = size < 0 ? size_error : 0;
            return fail(CheckFailure::no_content);
        }

        FileCheck check(*report_, observer_);
        ReadEnd end = ReadEnd::no_memory;
        std::vector<std::int64_t> bounds;
        // Finding the range bounds moves the file's position.
        const bool bounded = check_in_ranges(observer_) && pass_ranges(size, context_, check_ranges_per_thread) > 1;
        if (bounded && pass_bounds(*file_, size, context_, bounds, check_ranges_per_thread)) {
            if (check.prepare()) {
                errno = 0;
                int system_error = 0;
                end = check_ranges(*file_, size, bounds, context_, check, *report_, observer_, system_error);
                if (end == ReadEnd::read_error) cause_.system_error = system_error;
                if (end == ReadEnd::line_too_long) cause_.line_limit = context_.max_line;
            }
        } else if (!bounded || file_->seek(0) == 0) {
            LineReader reader(*file_, size, context_);
            if (check.prepare() && reader.ready()) {
                errno = 0;
                // A caller that gathers more from the pass gets a loop of
                // its own, so that the check's loop stays as it is without.
                end = with_listener(observer_, [&](auto listener) { return check_lines(reader, check, listener); });
                if (end == ReadEnd::read_error) cause_.system_error = errno;
                if (end == ReadEnd::line_too_long) cause_.line_limit = context_.max_line;
            }
        }
        findings_ = check.errors();
        if (check.failure() != CheckFailure::none) return fail(check.failure());
        // A line longer than the longest line, a read error or a window that
        // could not be allocated: the file could not be read through.
        if (!read_complete(end)) return fail(CheckFailure::no_memory);
        if (owned_file_ != nullptr) owned_file_->close();
        owned_file_.reset();
        file_ = nullptr;

        CheckResult result;
        result.sequence_position = check.close_findings();
        result.findings = check.errors();
        if (result.findings > 0) {
            write_total(*report_, result.findings);
        } else {
            report_->printf("No errors found.%s", "\n");
        }
        write_footer(*report_, layout_.base_name, context_);
        if (!close_report()) {
            result.report_incomplete = true;
            result.cause.system_error = report_error_;
        }
        return result;
    }

    // Ends the check with `failure`: its report text, the total and the
    // footer when the report exists, then its log message.
    CheckResult fail(CheckFailure failure) {
        const CheckFailureText& text = failure_text(failure);
        if (report_ != nullptr) {
            write_message(*report_, text.report, shown_);
            report_->write("\n");
            write_total(*report_, text.total == FailureTotal::one ? 1 : findings_ + 1);
            write_footer(*report_, layout_.base_name, context_);
            close_report();
        }
        // A file handed in is closed too: the run it belongs to ends here.
        if (file_ != nullptr) file_->close();
        owned_file_.reset();
        file_ = nullptr;
        log_message(context_, log_, text.log, shown_);
        CheckResult result;
        result.failure = failure;
        result.findings = findings_;
        result.cause = cause_;
        return result;
    }

    bool has_report() const { return report_ != nullptr; }

    // The findings go nowhere: a check that only looks for the sequence.
    void discard_report() {
        discarded_ = std::make_unique<TextWriter>(std::make_unique<DiscardedFile>(), std::size_t{1} << 12);
        report_ = discarded_.get();
    }

private:
    TextWriter* const log_;
    const char* const shown_;
    const OutputLayout& layout_;
    const Context& context_;
    CheckObserver* const observer_;
    // Closes the report and, when it is a file, moves it into place; false
    // when it could not be written in full.
    bool close_report() {
        if (report_file_ == nullptr) return report_->close() || (report_error_ = report_->error(), false);
        const bool committed = report_file_->commit();
        if (!committed) report_error_ = report_file_->error();
        report_ = nullptr;
        report_file_.reset();
        return committed;
    }

    TextWriter* report_ = nullptr;
    std::unique_ptr<OutputFile> report_file_;
    std::unique_ptr<TextWriter> discarded_;
    int report_error_ = 0;
    // The measurement file: opened here (`owned_file_`) or handed in.
    File* file_ = nullptr;
    FilePtr owned_file_;
    std::int64_t findings_ = 0;
    FailureCause cause_;
};

}  // namespace

std::string_view failure_description(CheckFailure failure) { return failure_text(failure).what; }

namespace {

CheckResult checked_without_report(const char* path, OpenedFile* opened, const Context& context) {
    const Context silent = context.without_console();
    const OutputLayout layout = output_layout(path, silent);
    CheckRun check(nullptr, path != nullptr ? path : "", layout, silent);
    try {
        check.discard_report();
        return check.run(path, opened);
    } catch (const std::bad_alloc&) {
        return check.fail(CheckFailure::no_memory);
    }
}

}  // namespace

CheckResult run_check_without_report(const char* path, const Context& context) {
    return checked_without_report(path, nullptr, context);
}

CheckResult run_check_without_report(const char* path, OpenedFile& opened, const Context& context) {
    return checked_without_report(path, &opened, context);
}

int CheckResult::status() const {
    if (!ok()) return -1;
    return findings > INT_MAX ? INT_MAX : static_cast<int>(findings);
}

namespace {

CheckResult checked(TextWriter* log, const char* path, OpenedFile* opened, const OutputLayout& layout,
                    const Context& context, CheckObserver* observer) {
    const char* const shown = path != nullptr ? path : "";
    CheckRun check(log, shown, layout, context, observer);
    try {
        return check.run(path, opened);
    } catch (const std::bad_alloc&) {
        return check.fail(check.has_report() ? CheckFailure::no_memory : CheckFailure::report_not_created);
    }
}

}  // namespace

CheckResult run_check_file(TextWriter* log, const char* path, const OutputLayout& layout, const Context& context,
                           CheckObserver* observer) {
    return checked(log, path, nullptr, layout, context, observer);
}

CheckResult run_check_file(TextWriter* log, const char* path, OpenedFile& opened, const OutputLayout& layout,
                           const Context& context, CheckObserver* observer) {
    return checked(log, path, &opened, layout, context, observer);
}

int check_file(TextWriter* log, const char* path, char /*diagnostics_type*/, int* sequence_position,
               const Context& context) {
    if (sequence_position != nullptr) *sequence_position = 0;
    CheckResult result;
    try {
        result = run_check_file(log, path, output_layout(path, context), context);
    } catch (const std::bad_alloc&) {
        // No room for the layout: no report can be made.
        log_message(context, log, failure_text(CheckFailure::report_not_created).log,
                    path != nullptr ? path : "");
        return -1;
    }
    if (sequence_position != nullptr) *sequence_position = result.sequence_position;
    return result.status();
}

}  // namespace cellpost
