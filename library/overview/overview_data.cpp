#include "overview/overview_data.hpp"

#include <cstdio>

#include "export/extract_segments.hpp"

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

SeriesBucket& TimeSeries::bucket(std::int64_t elapsed) {
    if (elapsed < 0) elapsed = 0;
    // Most lines fall into the bucket of the line before.
    if (elapsed >= current_begin_ && elapsed < current_begin_ + width_) return buckets_[current_];
    while (elapsed / width_ >= static_cast<std::int64_t>(capacity)) {
        // Twice the width: bucket i takes buckets 2i and 2i + 1.
        for (std::size_t i = 0; i < capacity / 2; ++i) {
            SeriesBucket merged = buckets_[2 * i];
            const SeriesBucket& other = buckets_[2 * i + 1];
            for (int c = 0; c < channel_count; ++c) {
                if (!other.present[c]) continue;
                if (!merged.present[c]) {
                    merged.min[c] = other.min[c];
                    merged.max[c] = other.max[c];
                    merged.present[c] = true;
                    continue;
                }
                if (other.min[c] < merged.min[c]) merged.min[c] = other.min[c];
                if (other.max[c] > merged.max[c]) merged.max[c] = other.max[c];
            }
            for (int k = 0; k < marked_kind_count; ++k) {
                if (other.findings[k] == 0) continue;
                if (merged.findings[k] == 0) merged.first_finding_line[k] = other.first_finding_line[k];
                merged.findings[k] += other.findings[k];
            }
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

// The values of a data line that the series and the segments take.
struct OverviewCollector::Values {
    Decimal value[channel_count];
    bool present[channel_count];
};

void OverviewCollector::on_line(std::string_view text, std::int64_t number, const DataLine* data) {
    ++lines_;
    if (!is_data_line(text)) return;
    if (data == nullptr) return take_split(text, number);
    // A line of more than 25 fields is cut by the split as it reads it, with
    // all fields beyond the 24th comma as field 25; a pick from the masks
    // stops at 25, so it is split again.
    if (!data->has_fields()) return;
    if (!data->well_formed()) return take_split(text, number);
    take(*data, number);
}

void OverviewCollector::take_split(std::string_view text, std::int64_t number) {
    const DataLine line(text);
    if (line.has_fields()) take(line, number);
}

void OverviewCollector::take(const DataLine& line, std::int64_t number) {
    ++data_lines_;
    const std::uint32_t time = line.time_of_day();
    const std::int32_t stamp = line.time_stamp();
    const std::int32_t type = line.command_type();
    if (!timed_) {
        timed_ = true;
        first_time_ = time;
    } else {
        elapsed_ += clock_step(previous_time_, time);
    }
    previous_time_ = time;

    pending_letter_ = 0;
    // Lines of more than 25 fields get no letter, as in the check.
    if (line.well_formed()) letter_rule(type, number);
    if (open_ && is_segment_cut(cut_previous_, type)) {
        segments_.push_back(segment_);
        open_ = false;
    }
    if (pending_letter_ != 0) {
        if (open_) segments_.push_back(segment_);
        open_ = false;
        open_segment(pending_letter_, number);
    }
    cut_previous_ = type;

    Values values{};
    if (series_wanted_) {
        take_values(line, values);
    } else if (open_) {
        // The table alone reads the values of the rows it counts.
        constexpr int fields_of[channel_count] = {voltage_field, current_field, temperature_field};
        for (int c = 0; c < channel_count; ++c) {
            values.present[c] = parse_decimal(line.field(fields_of[c]), values.value[c]);
        }
    }
    if (open_) add_row(line, number, time, stamp, values);
}

// The values of a line, into the series' bucket of the time in hand too.
void OverviewCollector::take_values(const DataLine& line, Values& values) {
    constexpr int fields_of[channel_count] = {voltage_field, current_field, temperature_field};
    SeriesBucket& bucket = series_.bucket(elapsed_);
    for (int c = 0; c < channel_count; ++c) {
        values.present[c] = parse_decimal(line.field(fields_of[c]), values.value[c]);
        if (!values.present[c]) continue;
        const double v = to_double(values.value[c]);
        if (!bucket.present[c]) {
            bucket.min[c] = bucket.max[c] = v;
            bucket.present[c] = true;
        } else {
            if (v < bucket.min[c]) bucket.min[c] = v;
            if (v > bucket.max[c]) bucket.max[c] = v;
        }
    }
}

void OverviewCollector::letter_rule(std::int32_t type, std::int64_t number) {
    if (!first_taken_) {
        first_taken_ = true;
        letter_previous_ = type;
        if (type == 2 || type == 3 || type == 5) record(type == 2 ? 'C' : type == 3 ? 'D' : 'R', type, number);
        return;
    }
    // A line of unknown command type is passed over.
    if (type == 0) return;
    const std::int32_t previous = letter_previous_;
    if (previous == 4 && type == 3) return record('D', type, number);
    if (previous == 4 && type == 5 && !r_latched_) return record('R', type, number);
    if (previous == 2) {
        if (type != 2) r_latched_ = false;
    } else if (type == 2) {
        return record('C', type, number);
    } else if (type == 1) {
        r_latched_ = false;
    }
    letter_previous_ = type;
}

void OverviewCollector::record(char letter, std::int32_t type, std::int64_t /*number*/) {
    ++letter_count_;
    if (letters_.size() < segment_limit) letters_.push_back(letter);
    letter_previous_ = type;
    r_latched_ = true;
    pending_letter_ = letter;
}

void OverviewCollector::open_segment(char letter, std::int64_t /*number*/) {
    const std::int64_t index = letter_count_;
    if (segments_.size() >= segment_limit) {
        ++segments_not_kept_;
        return;
    }
    segment_ = SegmentSummary{};
    segment_.index = index;
    segment_.type = letter;
    charge_seen_ = false;
    open_ = true;
}

void OverviewCollector::add_row(const DataLine& line, std::int64_t number, std::uint32_t time, std::int32_t stamp,
                                const Values& values) {
    SegmentSummary& s = segment_;
    if (s.rows == 0) {
        s.first_line = number;
        s.start_time = time;
        s.start_stamp = stamp;
        s.start_elapsed = elapsed_;
    }
    ++s.rows;
    s.last_line = number;
    s.end_time = time;
    s.end_stamp = stamp;
    s.end_elapsed = elapsed_;
    if (values.present[voltage_channel]) s.voltage.add(values.value[voltage_channel]);
    if (values.present[current_channel]) s.current.add(values.value[current_channel]);
    if (values.present[temperature_channel]) s.temperature.add(values.value[temperature_channel]);
    Decimal value;
    if (parse_decimal(line.field(charge_field), value)) {
        if (!charge_seen_) s.charge_start = value;
        s.charge_end = value;
        charge_seen_ = true;
        s.has_charge = true;
    }
}

void OverviewCollector::on_finding(const Finding& finding) {
    ++finding_count_;
    ++per_kind_[static_cast<std::size_t>(finding.kind)];
    const bool placed = finding.line > 0 && timed_;
    if (finding.line > 0) series_.add_finding(elapsed_, marked_slot(finding.kind), finding.line);
    if (findings_.size() >= finding_limit) return;
    StoredFinding stored;
    stored.kind = finding.kind;
    stored.line = finding.line;
    stored.elapsed = placed ? elapsed_ : -1;
    stored.details = describe_finding(finding);
    findings_.push_back(std::move(stored));
}

void OverviewCollector::finish(int sequence_position) {
    if (open_) {
        segments_.push_back(segment_);
        open_ = false;
    }
    for (SegmentSummary& s : segments_) {
        const std::int64_t n = sequence_position >= 1 ? s.index - sequence_position + 1 : 0;
        s.number = n >= 1 && n <= export_window ? static_cast<int>(n) : 0;
    }
}

}  // namespace cellpost
