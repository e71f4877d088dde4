#include "overview/overview_data.hpp"

#include <cstdio>
#include <cstring>

#include "segments/segment_model.hpp"

namespace cellpost {

namespace {

constexpr int current_field = 7;
constexpr int voltage_field = 8;
constexpr int temperature_field = 9;
constexpr int charge_field = 13;

constexpr CheckMessage slot_kinds[marked_kind_count] = {
    CheckMessage::data_missing,       CheckMessage::command_invalid,    CheckMessage::command_unknown,
    CheckMessage::wrong_field_count,  CheckMessage::time_value_invalid, CheckMessage::time_stamp_invalid,
    CheckMessage::line_not_only_values,  // stands for every other kind
};

}  // namespace

int marked_slot(CheckMessage kind) {
    for (int i = 0; i < marked_kind_count - 1; ++i) {
        if (slot_kinds[i] == kind) return i;
    }
    return marked_kind_count - 1;
}

CheckMessage marked_kind(int slot) { return slot_kinds[slot]; }

std::string clock_text(std::uint32_t seconds) {
    char text[24];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::string describe_finding(const Finding& f) {
    std::string out;
    char text[160];
    switch (f.kind) {
        case CheckMessage::data_missing:
            std::snprintf(text, sizeof text, "gap of %u s (time stamp %+lld ms): %s, stamp %d to %s, stamp %d",
                          clock_step(f.time_before, f.time_after),
                          static_cast<long long>(f.stamp_after) - static_cast<long long>(f.stamp_before),
                          clock_text(f.time_before).c_str(), f.stamp_before, clock_text(f.time_after).c_str(),
                          f.stamp_after);
            out = text;
            break;
        case CheckMessage::command_invalid:
            for (int i = 0; i < f.change_count; ++i) {
                const FieldChange& c = f.changes[i];
                if (!out.empty()) out += "; ";
                out += changed_field_name(c.field);
                out += " (field " + std::to_string(c.field) + ") ";
                out.append(c.before);
                out += " -> ";
                out.append(c.after);
            }
            break;
        case CheckMessage::command_unknown:
            out = "command type '";
            out.append(f.command_type);
            out += "'";
            break;
        case CheckMessage::wrong_field_count:
            out = std::to_string(f.fields) + " fields instead of 25";
            break;
        case CheckMessage::counter_difference_wrong:
        case CheckMessage::counter_difference_too_big:
            std::snprintf(text, sizeof text, "error counter %d at the first data line, %d at the last (difference %d)",
                          f.counter_first, f.counter_last,
                          static_cast<std::int32_t>(static_cast<std::uint32_t>(f.counter_last) -
                                                    static_cast<std::uint32_t>(f.counter_first)));
            out = text;
            break;
        default:
            break;
    }
    return out;
}

namespace {

// The values and findings of `later` added to those of `bucket`, whose
// lines come before them.
void merge_bucket(SeriesBucket& bucket, const SeriesBucket& later) {
    for (int c = 0; c < channel_count; ++c) {
        if (!later.present[c]) continue;
        if (!bucket.present[c]) {
            bucket.min[c] = later.min[c];
            bucket.max[c] = later.max[c];
            bucket.present[c] = true;
            continue;
        }
        if (later.min[c] < bucket.min[c]) bucket.min[c] = later.min[c];
        if (later.max[c] > bucket.max[c]) bucket.max[c] = later.max[c];
    }
    for (int k = 0; k < marked_kind_count; ++k) {
        if (later.findings[k] == 0) continue;
        if (bucket.findings[k] == 0) bucket.first_finding_line[k] = later.first_finding_line[k];
        bucket.findings[k] += later.findings[k];
    }
}

}  // namespace

std::int64_t TimeSeries::width_for(std::int64_t elapsed) {
    std::int64_t width = 1;
    while (elapsed / width >= static_cast<std::int64_t>(capacity)) width *= 2;
    return width;
}

void TimeSeries::merge(const TimeSeries& later) {
    for (std::size_t i = 0; i < later.used_; ++i) merge_bucket(buckets_[i], later.buckets_[i]);
    if (later.used_ > used_) used_ = later.used_;
    current_begin_ = no_bucket;
}

SeriesBucket& TimeSeries::bucket(std::int64_t elapsed) {
    if (elapsed < 0) elapsed = 0;
    // Most lines fall into the bucket of the line before.
    if (elapsed >= current_begin_ && elapsed < current_begin_ + width_) return buckets_[current_];
    while (elapsed / width_ >= static_cast<std::int64_t>(capacity)) {
        // Twice the width: bucket i takes buckets 2i and 2i + 1.
        for (std::size_t i = 0; i < capacity / 2; ++i) {
            SeriesBucket merged = buckets_[2 * i];
            merge_bucket(merged, buckets_[2 * i + 1]);
            buckets_[i] = merged;
        }
        for (std::size_t i = capacity / 2; i < capacity; ++i) buckets_[i] = SeriesBucket{};
        width_ *= 2;
        current_begin_ = no_bucket;
        used_ = (used_ + 1) / 2;
    }
    const auto index = static_cast<std::size_t>(elapsed / width_);
    if (index + 1 > used_) used_ = index + 1;
    current_ = index;
    current_begin_ = static_cast<std::int64_t>(index) * width_;
    return buckets_[index];
}

void TimeSeries::add(std::int64_t elapsed, int channel, double value) {
    SeriesBucket& b = bucket(elapsed);
    if (!b.present[channel]) {
        b.min[channel] = b.max[channel] = value;
        b.present[channel] = true;
        return;
    }
    if (value < b.min[channel]) b.min[channel] = value;
    if (value > b.max[channel]) b.max[channel] = value;
}

void TimeSeries::add_finding(std::int64_t elapsed, int slot, std::int64_t line) {
    SeriesBucket& b = bucket(elapsed);
    if (b.findings[slot]++ == 0) b.first_finding_line[slot] = line;
}

namespace {

// The bytes of a value field in a word as short_text_word() puts them, for
// a field of 1 to 8 bytes. A line that reaches the collector has at least
// 25 fields, so twelve or more commas follow each field read here: the
// eight bytes from its start lie inside the line.
constexpr std::uint64_t low_bytes[9] = {
    0,          0xFF,           0xFFFF,           0xFFFFFF,           0xFFFFFFFF,
    0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF,
};

std::uint64_t field_word(std::string_view field) {
    std::uint64_t word;
    std::memcpy(&word, field.data(), sizeof word);
    return word & low_bytes[field.size()];
}

// The command type: a single digit directly, anything else as the check
// converts it.
std::int32_t command_type(const DataLine& line) {
    const std::string_view text = line.field(fields::command_type);
    if (text.size() == 1) {
        const auto digit = static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) - '0';
        if (digit <= 9) return static_cast<std::int32_t>(digit);
    }
    return parse_int32(text);
}

// A line handed over by the check (picked with checked_tap_commas, well
// formed) with the commas between fields 7 and 9 and around field 13 too.
DataLine with_value_commas(const DataLine& line) {
    DataLine out = line;
    out.find_commas_between(current_field - 1, temperature_field);
    out.find_commas_between(charge_field - 1, charge_field + 1);
    return out;
}

}  // namespace

void OverviewCollector::on_line(std::string_view text, std::int64_t number, const DataLine* data) {
    ++lines_;
    // The usual line: a data line of 25 fields, picked.
    if (data != nullptr && data->well_formed() && is_data_line(text)) {
        if (series_wanted_) return take_series_line(*data, number);
        return take_row(*data, number);
    }
    if (!is_data_line(text)) return;
    if (data == nullptr) return take_split(text, number);
    // A line of more than 25 fields is cut by the split as it reads it, with
    // all fields beyond the 24th comma as field 25; a pick from the masks
    // stops at 25, so it is split again.
    if (!data->has_fields()) return;
    if (!data->well_formed()) return take_split(text, number);
    if (series_wanted_) {
        take<true>(*data, number);
    } else {
        take<false>(*data, number);
    }
}

void OverviewCollector::checked_line(std::string_view line, const CheckedLine& checked, std::int64_t number) {
    // The usual line, taken here without a further call: a data line of 25
    // fields whose time of day and command type the check has read, and
    // that has no finding to be placed after it. (A collector of the table
    // alone has no bucket, so take_quickly() takes none of its lines.)
    if (checked.repeated && pending_count_ == 0) [[likely]] {
        ++lines_;
        if (take_quickly(*checked.data, number, checked.time_of_day, checked.command_type)) return;
        take_checked(*checked.data, number, checked.time_of_day, checked.command_type);
        return;
    }
    on_checked_line(line, number, checked);
}

// A row of the open segment that changes only its end: the time of day and
// time stamp, of at most 16 bytes each, are kept as text.
inline void OverviewCollector::add_quick_row(std::int64_t number, std::uint32_t time, std::int64_t elapsed,
                                             std::string_view clock, std::string_view stamp) {
    SegmentSummary& s = segment_;
    ++s.rows;
    s.last_line = number;
    s.end_time = time;
    s.end_elapsed = elapsed;
    keep_short_end_texts(clock, stamp);
}

// Texts of at most 16 bytes each. Fields 1 and 2 have 23 or more commas
// after them, so sixteen bytes from the start of each lie inside the line.
inline void OverviewCollector::keep_short_end_texts(std::string_view clock, std::string_view stamp) {
    std::memcpy(last_clock_, clock.data(), sizeof last_clock_);
    std::memcpy(last_stamp_, stamp.data(), sizeof last_stamp_);
    last_clock_size_ = static_cast<std::uint32_t>(clock.size());
    last_stamp_size_ = static_cast<std::uint32_t>(stamp.size());
}

// A longer text is copied whole.
void OverviewCollector::keep_end_texts(std::string_view clock, std::string_view stamp) {
    keep_short_end_texts(clock, stamp);
    SegmentSummary& s = segment_;
    if (clock.size() > sizeof last_clock_) {
        s.end_time_text.assign(clock);
        last_clock_size_ = SeenText::none;
    }
    if (stamp.size() > sizeof last_stamp_) {
        s.end_stamp_text.assign(stamp);
        s.end_stamp = parse_int32(stamp);
        last_stamp_size_ = SeenText::none;
    }
}

// The line that changes nothing but the counts and the open segment's end:
// of the type of the line before, inside the bucket in hand, with values
// inside the bucket's ranges (and so inside the segment's, when the bucket
// holds values of the segment only) and the charge text of the row before.
// It is taken without a call, so without saving registers; any other line
// is left as it was (false) for take().
//
// The line is one the check picked (checked_tap_commas): of the commas
// around the values only 6, 9 and 12 are known. A value that the bucket's
// range holds has the size of its layout (one more under a minus sign), so
// its comma is looked for there: when commas stand where current and
// voltage end and before comma 9, they are commas 7 and 8, the only two
// between 6 and 9. A charge that repeats the text of the row before (which
// holds no comma) and is followed by a comma ends at comma 13.
inline bool OverviewCollector::take_quickly(const DataLine& line, std::int64_t number, std::uint32_t time,
                                            std::int32_t type) {
    // A steady type means a line has been taken before; the clock going
    // back (midnight) is left to take().
    if (!detail::word_at_a_time || type != steady_type_ || time < previous_time_) return false;
    const std::int64_t elapsed = elapsed_ + (time - previous_time_);
    if (elapsed >= bucket_end_ || (open_ && !bucket_in_segment_)) return false;
    const char* const bytes = line.text().data();
    const auto word_at = [bytes](std::size_t at) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        return word;
    };
    // Every byte read here lies before comma 24, at least 18 bytes after
    // comma 6, 15 after comma 9 and 12 after comma 12: a held text has at
    // most eight bytes, and comma 8 is looked at only before comma 9.
    const std::size_t comma_6 = line.field_end(current_field - 1);
    const std::size_t comma_9 = line.field_end(temperature_field);
    const std::size_t comma_7 = bucket_values_[current_channel].held_end(word_at(comma_6 + 1), comma_6 + 1);
    if (comma_7 == 0 || bytes[comma_7] != ',') return false;
    const std::size_t comma_8 = bucket_values_[voltage_channel].held_end(word_at(comma_7 + 1), comma_7 + 1);
    if (comma_8 == 0 || comma_8 >= comma_9 || bytes[comma_8] != ',') return false;
    const auto temperature_size = static_cast<unsigned>(comma_9 - comma_8 - 1);
    if (!bucket_values_[temperature_channel].holds_field(word_at(comma_8 + 1), temperature_size)) return false;
    if (open_) {
        const std::size_t comma_12 = line.field_end(charge_field - 1);
        const std::string_view clock = line.field(fields::time_of_day);
        const std::string_view stamp = line.field(fields::time_stamp);
        // Without a text kept, no word matches, and the byte after it is
        // not read.
        if ((word_at(comma_12 + 1) & seen_charge_.bytes) != seen_charge_.word ||
            bytes[comma_12 + 1 + seen_charge_.size] != ',' || stamp.size() > sizeof last_stamp_ ||
            clock.size() > sizeof last_clock_) {
            return false;
        }
        add_quick_row(number, time, elapsed, clock, stamp);
    }
    ++data_lines_;
    elapsed_ = elapsed;
    previous_time_ = time;
    return true;
}

// A line of the check that take_quickly() left, with the commas it lacks;
// a call of its own, so that the quick way needs no room for the copy.
void OverviewCollector::take_checked(const DataLine& line, std::int64_t number, std::uint32_t time,
                                     std::int32_t type) {
    const DataLine full = with_value_commas(line);
    if (series_wanted_) {
        take<true>(full, number, time, type);
    } else {
        take<false>(full, number, time, type);
    }
}

// take<true>() with the quick way of a checked line (take_quickly), for a
// line picked with at least the commas of the table (commas 6, 9 and 12
// among them).
inline void OverviewCollector::take_series_line(const DataLine& line, std::int64_t number) {
    const std::uint32_t time = time_of_day(line);
    const std::int32_t type = command_type(line);
    if (!take_quickly(line, number, time, type)) take_line<true>(line, number, time, type);
}

// take<false>() of the table alone, with a quick way for the usual row.
inline void OverviewCollector::take_row(const DataLine& line, std::int64_t number) {
    const std::uint32_t time = time_of_day(line);
    const std::int32_t type = command_type(line);
    if (!take_row_quickly(line, number, time, type)) take_line<false>(line, number, time, type);
}

// The row that changes nothing but the counts and the open segment's end,
// for the table alone: of the type of the line before, with values inside
// the segment's ranges and the charge text of the row before. Any other
// line is left as it was (false) for take_line().
inline bool OverviewCollector::take_row_quickly(const DataLine& line, std::int64_t number, std::uint32_t time,
                                                std::int32_t type) {
    // A steady type means a line has been taken before; the clock going
    // back (midnight) is left to take_line().
    if (!detail::word_at_a_time || type != steady_type_ || time < previous_time_ || !open_ ||
        segment_.rows == 0) {
        return false;
    }
    // Fields 7 to 13 have at least eleven fields after them, so eight bytes
    // from the start of each lie inside the line.
    const auto held = [&line](const TextRange<false>& range, int field) {
        const std::string_view text = line.field(field);
        std::uint64_t word;
        std::memcpy(&word, text.data(), sizeof word);
        return range.holds_field(word, static_cast<unsigned>(text.size()));
    };
    if (!held(segment_values_[voltage_channel], voltage_field) ||
        !held(segment_values_[current_channel], current_field) ||
        !held(segment_values_[temperature_channel], temperature_field)) {
        return false;
    }
    const std::string_view charge = line.field(charge_field);
    const std::string_view clock = line.field(fields::time_of_day);
    const std::string_view stamp = line.field(fields::time_stamp);
    if (charge.size() != seen_charge_.size || field_word(charge) != seen_charge_.word ||
        stamp.size() > sizeof last_stamp_ || clock.size() > sizeof last_clock_) {
        return false;
    }
    ++data_lines_;
    elapsed_ += time - previous_time_;
    previous_time_ = time;
    add_quick_row(number, time, elapsed_, clock, stamp);
    return true;
}

void OverviewCollector::on_checked_line(std::string_view text, std::int64_t number, const CheckedLine& checked) {
    if (checked.repeated) {
        // A data line of 25 fields whose time of day and command type the
        // check has read.
        ++lines_;
        const DataLine line = with_value_commas(*checked.data);
        if (series_wanted_) {
            take<true>(line, number, checked.time_of_day, checked.command_type);
        } else {
            take<false>(line, number, checked.time_of_day, checked.command_type);
        }
    } else {
        // The time of day of the line before was not kept as a word.
        clock_word_ = false;
        if (checked.data != nullptr && checked.data->well_formed()) {
            // The commas around field 16 and some around the values were
            // not picked.
            DataLine line = with_value_commas(*checked.data);
            line.find_commas_between(fields::command_number - 1, fields::last_parameter);
            on_line(text, number, &line);
        } else {
            on_line(text, number, checked.data);
        }
    }
    if (pending_count_ != 0) place_pending();
}

void OverviewCollector::take_split(std::string_view text, std::int64_t number) {
    const DataLine line(text);
    if (!line.has_fields()) return;
    if (series_wanted_) {
        take<true>(line, number);
    } else {
        take<false>(line, number);
    }
}

// The time of day of field 1. A text of the form hh:mm:ss that repeats the
// line before, or is it one second on within the same ten seconds, is
// counted from it; the others are converted.
inline std::uint32_t OverviewCollector::time_of_day(const DataLine& line) {
    const std::string_view text = line.field(fields::time_of_day);
    if (!detail::word_at_a_time || text.size() < 8) {
        clock_word_ = false;
        return line.time_of_day();
    }
    std::uint64_t word;
    std::memcpy(&word, text.data(), sizeof word);
    if (clock_word_) {
        if (word == time_word_) return previous_time_;
        constexpr std::uint64_t next_second = std::uint64_t{1} << 56;
        if (word == time_word_ + next_second && (word >> 56) <= '9') {
            time_word_ = word;
            return previous_time_ + 1;
        }
    }
    // A word of the form hh:mm:ss alone gives the time (as the conversion
    // reads it).
    time_word_ = word;
    clock_word_ = is_clock_word(word);
    return line.time_of_day();
}

template <bool series>
void OverviewCollector::take(const DataLine& line, std::int64_t number) {
    take_line<series>(line, number, time_of_day(line), command_type(line));
}

template <bool series>
void OverviewCollector::take(const DataLine& line, std::int64_t number, std::uint32_t time, std::int32_t type) {
    take_line<series>(line, number, time, type);
}

// A data line of at least 25 fields with its time of day and command type;
// in each of the two take() above, so that neither calls the other.
template <bool series>
[[gnu::always_inline]] inline void OverviewCollector::take_line(const DataLine& line, std::int64_t number,
                                                                std::uint32_t time, std::int32_t type) {
    ++data_lines_;
    if (!timed_) {
        timed_ = true;
        first_time_ = time;
    } else {
        elapsed_ += clock_step(previous_time_, time);
    }
    previous_time_ = time;

    // A line of the type of the line before changes neither the letters nor
    // the cut, unless it is of type 1 (see steady_type_).
    if (type != steady_type_) {
        // Lines of more than 25 fields get no letter, as in the check.
        if (line.well_formed()) letter_rule(type);
        const bool cut = is_segment_cut(cut_previous_, type);
        const bool starts = starts_segment(cut_previous_, type);
        if (cut || starts) {
            const bool was_open = open_;
            if (open_) close_segment();
            if (starts) open_segment(segment_letter(type), was_open && !cut);
        }
        cut_previous_ = type;
        // Type 1 cuts, but only an open segment, and opens none: a run of
        // type-1 lines is steady from the line that closed it on.
        const bool steady =
            first_taken_ && letters_rule_.previous() == type && (type != command_types::pause || !open_);
        steady_type_ = steady ? type : no_steady_type;
    }

    if (series && elapsed_ >= bucket_end_) enter_bucket();
    if (open_) {
        add_row<series>(line, number, time);
    } else if (series) {
        // The table alone reads the values of the rows it counts.
        take_values<series, false>(line);
    }
}

template <bool series>
inline void OverviewCollector::add_row(const DataLine& line, std::int64_t number, std::uint32_t time) {
    SegmentSummary& s = segment_;
    const std::string_view clock = line.field(fields::time_of_day);
    const std::string_view stamp = line.field(fields::time_stamp);
    if (s.rows == 0) {
        s.first_line = number;
        s.start_time = time;
        s.start_stamp = line.time_stamp();
        s.start_elapsed = elapsed_;
        s.start_time_text.assign(clock);
        s.start_stamp_text.assign(stamp);
    }
    ++s.rows;
    s.last_line = number;
    s.end_time = time;
    s.end_elapsed = elapsed_;
    // The texts of the last row are read when the segment closes.
    if (clock.size() <= sizeof last_clock_ && stamp.size() <= sizeof last_stamp_) [[likely]] {
        keep_short_end_texts(clock, stamp);
    } else {
        keep_end_texts(clock, stamp);
    }
    take_values<series, true>(line);
    take_charge(line);
}

// The voltage, current and temperature of a line into the bucket in hand
// and, for a row, into its segment.
template <bool series, bool row>
inline void OverviewCollector::take_values(const DataLine& line) {
    take_value<series, row>(line.field(voltage_field), voltage_channel);
    take_value<series, row>(line.field(current_field), current_channel);
    take_value<series, row>(line.field(temperature_field), temperature_channel);
}

template <bool series, bool row>
inline void OverviewCollector::take_value(std::string_view text, int channel) {
    const std::size_t n = text.size();
    if (detail::word_at_a_time && n - 1 < 8) {
        const std::uint64_t word = field_word(text);
        // A text inside the bucket's range is inside the segment's when the
        // bucket holds values of the segment only.
        const bool held = series && bucket_values_[channel].add_short(word, static_cast<unsigned>(n));
        if (row && !(held && bucket_in_segment_)) segment_values_[channel].add_short(word, static_cast<unsigned>(n));
    } else {
        take_long_value(text, channel, row);
    }
}

void OverviewCollector::take_long_value(std::string_view text, int channel, bool row) {
    if (series_wanted_) bucket_values_[channel].add_text(text);
    if (row) segment_values_[channel].add_text(text);
}

// The charge of a row: the first that has one starts the segment's, the
// last ends it.
inline void OverviewCollector::take_charge(const DataLine& line) {
    const std::string_view text = line.field(charge_field);
    const std::size_t n = text.size();
    if (detail::word_at_a_time && n - 1 < 8) {
        const std::uint64_t word = field_word(text);
        if (word == seen_charge_.word && n == seen_charge_.size) return;
        seen_charge_.word = word;
        seen_charge_.bytes = low_bytes[n];
        seen_charge_.size = static_cast<std::uint32_t>(n);
    } else {
        seen_charge_.forget();
    }
    take_new_charge(text);
}

void OverviewCollector::take_new_charge(std::string_view text) {
    Decimal value;
    if (!parse_decimal(text, value)) return;
    SegmentSummary& s = segment_;
    if (!charge_seen_) s.charge_start = value;
    s.charge_end = value;
    charge_seen_ = true;
    s.has_charge = true;
}

void OverviewCollector::enter_bucket() {
    flush_bucket();
    series_.reach(elapsed_);
    const std::int64_t width = series_.width();
    bucket_at_ = elapsed_;
    bucket_end_ = (elapsed_ / width + 1) * width;
    bucket_in_segment_ = open_;
}

void OverviewCollector::flush_bucket() {
    for (int c = 0; c < channel_count; ++c) {
        const ValueRange range = bucket_values_[c].range();
        if (!range.present) continue;
        series_.add(bucket_at_, c, to_double(range.min));
        series_.add(bucket_at_, c, to_double(range.max));
        bucket_values_[c].clear();
    }
}

inline void OverviewCollector::letter_rule(std::int32_t type) {
    char letter;
    if (!first_taken_) {
        first_taken_ = true;
        letter = letters_rule_.first(type);
    } else {
        letter = letters_rule_.next(type);
    }
    // Before any letter of the range: whether it is an R is known when the
    // range is merged.
    if (letter == LetterRule::maybe_r) maybe_r_ = true;
    if (letter == 'C' || letter == 'R' || letter == 'D') record(letter);
}

void OverviewCollector::record(char letter) {
    ++letter_count_;
    sequence_.push(letter);
    if (letters_.size() < segment_limit) letters_.push_back(letter);
}

void OverviewCollector::open_segment(char letter, bool joins) {
    // Pieces handed on as they close take no room here, so none is left out.
    if (piece_sink_ == nullptr && pieces_ >= segment_room_) {
        ++segments_not_kept_;
        range_full_ = segment_room_ < segment_limit;
        return;
    }
    segment_ = SegmentSummary{};
    segment_.type = letter;
    joins_open_ = joins;
    charge_seen_ = false;
    open_ = true;
    for (TextRange<false>& values : segment_values_) values.clear();
    bucket_in_segment_ = false;
    seen_charge_.forget();
    last_clock_size_ = last_stamp_size_ = SeenText::none;
}

void OverviewCollector::close_segment() {
    segment_.voltage = segment_values_[voltage_channel].range();
    segment_.current = segment_values_[current_channel].range();
    segment_.temperature = segment_values_[temperature_channel].range();
    if (last_clock_size_ != SeenText::none) segment_.end_time_text.assign(last_clock_, last_clock_size_);
    if (last_stamp_size_ != SeenText::none) {
        const std::string_view stamp(last_stamp_, last_stamp_size_);
        segment_.end_stamp_text.assign(stamp);
        segment_.end_stamp = parse_int32(stamp);
    }
    ++pieces_;
    open_ = false;
    if (piece_sink_ != nullptr) return piece_sink_->piece(segment_, joins_open_);
    segments_.push_back(segment_);
    joins_.push_back(joins_open_ ? 1 : 0);
}

void OverviewCollector::begin_range(const DataLine& last_taken, const DataLine& last_lettered, std::size_t room) {
    series_wanted_ = false;
    segment_room_ = room < segment_limit ? room : segment_limit;
    timed_ = true;
    previous_time_ = last_taken.time_of_day();
    clock_word_ = false;
    cut_previous_ = command_type(last_taken);
    first_taken_ = true;
    letters_rule_.start_range(command_type(last_lettered));
    open_segment(lead_piece, false);
}

void OverviewCollector::begin_series_range(const DataLine& last_taken, const DataLine& last_lettered,
                                           std::size_t room, std::int64_t elapsed, std::int64_t width) {
    begin_range(last_taken, last_lettered, room);
    series_wanted_ = true;
    series_range_ = true;
    elapsed_ = elapsed_base_ = elapsed;
    series_.start_with_width(width);
}

void OverviewCollector::place_finding(int slot, std::int64_t line, std::size_t kept) {
    series_.add_finding(elapsed_, slot, line);
    if (kept == not_kept || !timed_) return;
    if (series_range_) {
        placed_.emplace_back(kept, elapsed_);
    } else {
        findings_[kept].elapsed = elapsed_;
    }
}

void OverviewCollector::end_range() {
    if (series_wanted_) flush_bucket();
    if (!open_) return;
    close_segment();
    open_at_end_ = true;
}

namespace {

// The rows of `piece` after those of `s`, lines and times counted as in `s`.
void append_rows(SegmentSummary& s, const SegmentSummary& piece, std::int64_t line_offset,
                 std::int64_t time_offset) {
    if (piece.rows == 0) return;
    if (s.rows == 0) {
        s.first_line = piece.first_line + line_offset;
        s.start_time = piece.start_time;
        s.start_stamp = piece.start_stamp;
        s.start_elapsed = piece.start_elapsed + time_offset;
        s.start_time_text = piece.start_time_text;
        s.start_stamp_text = piece.start_stamp_text;
    }
    s.rows += piece.rows;
    s.last_line = piece.last_line + line_offset;
    s.end_time = piece.end_time;
    s.end_elapsed = piece.end_elapsed + time_offset;
    s.end_stamp = piece.end_stamp;
    s.end_time_text = piece.end_time_text;
    s.end_stamp_text = piece.end_stamp_text;
    if (piece.has_charge) {
        if (!s.has_charge) s.charge_start = piece.charge_start;
        s.charge_end = piece.charge_end;
        s.has_charge = true;
    }
}

void add_range(ValueRange& to, const ValueRange& from) {
    if (!from.present) return;
    to.add(from.min);
    to.add(from.max);
}

}  // namespace

// Rows of `piece` (times and lines counted within its range) at the end of
// the open segment.
void OverviewCollector::extend_segment(const SegmentSummary& piece, std::int64_t line_offset,
                                       std::int64_t time_offset) {
    if (piece.rows == 0) return;
    append_rows(segment_, piece, line_offset, time_offset);
    charge_seen_ = segment_.has_charge;
    last_clock_size_ = last_stamp_size_ = SeenText::none;
    segment_values_[voltage_channel].add_range(piece.voltage);
    segment_values_[current_channel].add_range(piece.current);
    segment_values_[temperature_channel].add_range(piece.temperature);
    seen_charge_.forget();
}

// A piece of a range that follows the pieces before: kept whole, or left
// open when it was open at the end of its range.
void OverviewCollector::start_segment(const SegmentSummary& piece, bool joins, bool open,
                                      std::int64_t line_offset, std::int64_t time_offset) {
    if (piece_sink_ == nullptr && pieces_ >= segment_limit) {
        ++segments_not_kept_;
        return;
    }
    segment_ = SegmentSummary{};
    segment_.type = piece.type;
    joins_open_ = joins;
    charge_seen_ = false;
    for (TextRange<false>& values : segment_values_) values.clear();
    open_ = true;
    extend_segment(piece, line_offset, time_offset);
    if (!open) close_segment();
}

void OverviewCollector::merge_range(const OverviewCollector& range) {
    const std::int64_t line_offset = lines_;
    const std::int64_t time_offset = elapsed_ - range.elapsed_base_;
    if (range.series_range_) {
        // The bucket in hand goes into the series before the range's; the
        // next line taken here enters its bucket afresh.
        flush_bucket();
        bucket_end_ = 0;
        series_.merge(range.series_);
        for (const auto& [kept, elapsed] : range.placed_) findings_[kept].elapsed = elapsed;
    }
    const std::vector<SegmentSummary>& pieces = range.segments_;
    const auto open_at_end = [&](std::size_t i) { return range.open_at_end_ && i + 1 == pieces.size(); };
    // The lead piece continues the piece open here, if one is; the range's
    // first cut or start ends it. The piece that starts there without a cut
    // joins the one before only when that one was open here.
    const bool open_here = open_;
    if (open_) extend_segment(pieces[0], line_offset, time_offset);
    if (!open_at_end(0) && open_) close_segment();
    for (std::size_t next = 1; next < pieces.size(); ++next) {
        const bool joins = range.joins_[next] != 0 && (next > 1 || open_here);
        start_segment(pieces[next], joins, open_at_end(next), line_offset, time_offset);
    }
    // An R that the range could not decide comes before its letters.
    if (range.maybe_r_ && letters_rule_.latch() == LetterRule::Latch::clear) record('R');
    letter_count_ += range.letter_count_;
    for (const char letter : range.letters_) {
        sequence_.push(letter);
        if (letters_.size() < segment_limit) letters_.push_back(letter);
    }

    lines_ += range.lines_;
    data_lines_ += range.data_lines_;
    elapsed_ += range.elapsed_ - range.elapsed_base_;
    previous_time_ = range.previous_time_;
    clock_word_ = false;
    cut_previous_ = range.cut_previous_;
    letters_rule_.adopt(range.letters_rule_);
    first_taken_ = timed_ = true;
    steady_type_ = no_steady_type;
}

void OverviewCollector::on_finding(const Finding& finding) {
    const bool placed = finding.line > 0 && timed_;
    if (finding.line > 0) series_.add_finding(elapsed_, marked_slot(finding.kind), finding.line);
    const std::size_t at = store_finding(finding);
    if (at != not_stored && placed) findings_[at].elapsed = elapsed_;
}

void OverviewCollector::on_checked_finding(const Finding& finding) {
    // A closing finding has no place; so has none, for want of room, one of
    // more than a line can have (it is placed at the line before).
    if (finding.line <= 0 || pending_count_ == pending_.size()) return on_finding(finding);
    PendingFinding& pending = pending_[pending_count_++];
    pending.slot = marked_slot(finding.kind);
    pending.line = finding.line;
    pending.stored = store_finding(finding);
}

std::size_t OverviewCollector::store_finding(const Finding& finding) {
    ++finding_count_;
    ++per_kind_[static_cast<std::size_t>(finding.kind)];
    if (findings_.size() >= finding_limit) return not_stored;
    StoredFinding stored;
    stored.kind = finding.kind;
    stored.line = finding.line;
    stored.elapsed = -1;
    stored.details = describe_finding(finding);
    findings_.push_back(std::move(stored));
    return findings_.size() - 1;
}

// The findings of the line just taken, placed as on_finding() places them.
void OverviewCollector::place_pending() {
    for (std::size_t i = 0; i < pending_count_; ++i) {
        const PendingFinding& pending = pending_[i];
        series_.add_finding(elapsed_, pending.slot, pending.line);
        if (pending.stored != not_stored && timed_) findings_[pending.stored].elapsed = elapsed_;
    }
    pending_count_ = 0;
}

void OverviewCollector::finish(int sequence_position) {
    if (pending_count_ != 0) place_pending();
    if (series_wanted_) flush_bucket();
    if (open_) close_segment();
    if (finished_) return;
    finished_ = true;
    std::size_t kept = 0;
    SegmentJoin join(sequence_position);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        SegmentSummary& piece = segments_[i];
        if (join.joins(joins_[i] != 0)) {
            SegmentJoin::join(segments_[kept - 1], piece);
            continue;
        }
        join.number(piece);
        if (kept != i) segments_[kept] = std::move(piece);
        ++kept;
    }
    segments_.resize(kept);
    std::vector<std::uint8_t>().swap(joins_);
}

void SegmentJoin::number(SegmentSummary& piece) {
    ++count_;
    piece.index = count_;
    piece.number = segment_file_number(count_, sequence_position_);
    written_ = piece.number > 0;
}

void SegmentJoin::join(SegmentSummary& segment, const SegmentSummary& piece) {
    append_rows(segment, piece, 0, 0);
    add_range(segment.voltage, piece.voltage);
    add_range(segment.current, piece.current);
    add_range(segment.temperature, piece.temperature);
}

}  // namespace cellpost
