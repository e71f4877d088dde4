#include "parameters/cell_parameters.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "measurement/data_line.hpp"
#include "measurement/decimal.hpp"
#include "measurement/line_format.hpp"
#include "measurement/line_ranges.hpp"
#include "measurement/line_reader.hpp"
#include "measurement/ranged_pass.hpp"
#include "parameters/relaxation_fit.hpp"
#include "segments/segment_model.hpp"
#include "support/json_text.hpp"
#include "support/opened_file.hpp"

namespace cellpost {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Field numbers of the values read here besides those of the segments.
constexpr int set_current_field = 5;
constexpr int current_field = 7;
constexpr int voltage_field = 8;
constexpr int charge_field = 13;
// A step needs this many samples on it and after it to be fitted.
constexpr int min_step_samples = 2;
constexpr int min_relaxation_samples = 8;
constexpr std::size_t fit_dense = 256;
// A relaxation that lasts less than this many of its slowest time constant
// has not settled.
constexpr double settled_time_constants = 3.0;
// The rest before a D step has settled when its voltage moved by no more
// than this over the last settle_window_s seconds.
constexpr double settled_drift_v = 0.0005;
constexpr double settle_window_s = 60.0;
constexpr int settle_samples = 10;
constexpr int rest_history = 128;
// A time stamp step above this many sample intervals is a gap.
constexpr double gap_intervals = 1.5;
// The rest's current noise (standard deviation) must stay below this share
// of the step.
constexpr double noise_share = 0.1;

// The commas around the fields read here: time stamp (2), set current (5),
// current (7), voltage (8), charge (13) and command type (16); 24 makes the
// pick tell a line of 25 fields.
constexpr std::uint8_t parameter_commas[] = {1, 2, 4, 5, 6, 7, 8, 12, 13, 15, 16, 24};

constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// A measured value as a double; NaN when the field is no plain decimal.
double parse_value(std::string_view field) {
    Decimal d;
    if (!parse_decimal(field, d)) return nan;
    return static_cast<double>(d.units) / powers_of_ten[d.scale];
}

// A value kept as its text and converted when first asked for: most lines
// are never asked for their voltage or charge. A text of up to 16 bytes is
// kept with one fixed-size copy where the line runs on for 16 bytes from
// it (a field before the last always has the commas and the line end after
// it); a longer one is converted at once.
class LazyValue {
public:
    void set(std::string_view field, const char* line_end) {
        if (field.size() > sizeof text_) {
            value_ = parse_value(field);
            size_ = 0;
            parsed_ = true;
            return;
        }
        if (line_end - field.data() >= static_cast<std::ptrdiff_t>(sizeof text_)) {
            std::memcpy(text_, field.data(), sizeof text_);
        } else {
            std::memcpy(text_, field.data(), field.size());
        }
        size_ = static_cast<std::uint8_t>(field.size());
        parsed_ = false;
    }
    double get() const {
        if (!parsed_) {
            value_ = parse_value(std::string_view(text_, size_));
            parsed_ = true;
        }
        return value_;
    }

private:
    char text_[16] = {};
    std::uint8_t size_ = 0;
    mutable bool parsed_ = true;
    mutable double value_ = 0;
};

// Milliseconds from stamp `a` to stamp `b`, in double: the stamps of any
// file, the extremes of 64 bits among them, subtract without overflow.
double ms_between(std::int64_t a, std::int64_t b) { return static_cast<double>(b) - static_cast<double>(a); }

struct Sample {
    std::int64_t line = 0;
    std::int64_t stamp_ms = 0;
    double current = 0;
    LazyValue voltage;
    LazyValue charge;
    std::int32_t type = 0;
};

// What the rest history keeps of a sample.
struct RestSample {
    std::int64_t stamp_ms = 0;
    LazyValue voltage;
};

// Mean and spread of a running series (Welford).
struct Running {
    int n = 0;
    double mean = 0;
    double m2 = 0;
    void add(double x) {
        if (!std::isfinite(x)) return;
        ++n;
        const double d = x - mean;
        mean += d / n;
        m2 += d * (x - mean);
    }
    double deviation() const { return n > 1 ? std::sqrt(m2 / (n - 1)) : 0.0; }
    Spread spread() const { return Spread{n, n > 0 ? mean : nan, n > 1 ? deviation() : nan}; }
};

__extension__ typedef __int128 WideSum;

// The spread of the current over a rest, from exact sums of its values in
// microamperes about the first one: no division per value, and the sums of
// two parts of a rest add up to those of the whole, exactly, whichever
// thread summed each part.
struct RestNoise {
    int n = 0;
    std::int64_t first = 0;
    WideSum sum = 0, squares = 0;

    // The current in whole microamperes, within +-1e7 A so that no sum
    // overflows.
    static std::int64_t units(double amperes) {
        return std::llround(std::clamp(amperes, -1e7, 1e7) * 1e6);
    }
    void add(double amperes) {
        const std::int64_t x = units(amperes);
        if (n == 0) first = x;
        ++n;
        const WideSum d = x - first;
        sum += d;
        squares += d * d;
    }
    // `later`, the sums of the rest's samples after these, taken on.
    void append(const RestNoise& later) {
        if (later.n == 0) return;
        if (n == 0) {
            *this = later;
            return;
        }
        const WideSum shift = later.first - first;
        squares += later.squares + 2 * shift * later.sum + later.n * shift * shift;
        sum += later.sum + later.n * shift;
        n += later.n;
    }
    double deviation() const {
        if (n < 2) return 0.0;
        const double m = static_cast<double>(n);
        const double s = static_cast<double>(sum);
        return std::sqrt(std::max(0.0, (static_cast<double>(squares) - s * s / m) / (m - 1))) / 1e6;
    }
};

// A data line's sample, read from the fields picked in `data`; false for a
// line that gives none (not 25 fields, no current).
bool read_sample(std::string_view text, const DataLine& data, std::int64_t number, Sample& s) {
    if (!data.well_formed()) return false;
    s.current = parse_value(data.field(current_field));
    if (!std::isfinite(s.current)) return false;
    const char* const end = text.data() + text.size();
    s.line = number;
    s.type = parse_int32(data.field(fields::command_type));
    s.stamp_ms = parse_int64(data.field(fields::time_stamp));
    s.voltage.set(data.field(voltage_field), end);
    s.charge.set(data.field(charge_field), end);
    return true;
}

// The parameters' pass over the lines of a file, in file order.
//
// A scan may also start inside the file, at a range bound, after a data
// line and with no segment open (start_inside()): what it cannot know
// there - the segments before, the charge of the last C segment, the
// shortest sample interval, the step threshold, the rest going on - it
// reads as unknown, and it notes what its course assumed of them. Where
// the scan of the lines before confirms those assumptions (continues()),
// the range's steps are those of one pass, and that scan takes on the
// range's end state (take_on()). A range whose steps needed the rest
// before it (its noise, or the history of a D step) says so (needs_prefix()).
class ParameterScan {
public:
    explicit ParameterScan(const ParameterListener& listener) : listener_(&listener) {
        t_.reserve(max_relaxation_samples);
        v_.reserve(max_relaxation_samples);
        td_.reserve(3 * fit_dense);
        vd_.reserve(3 * fit_dense);
    }

    void line(std::string_view text, const LineCommas& commas, std::int64_t number) {
        if (!is_data_line(text)) return;
        // The sample is read into the slot that does not hold the previous
        // one, and becomes the previous one at the end: no copy a line.
        Sample& s = samples_[current_];
        const DataLine data(text, commas, parameter_commas);
        if (!read_sample(text, data, number, s)) return;
        if (have_previous_) {
            const Sample& before = previous();
            const double dt = ms_between(before.stamp_ms, s.stamp_ms);
            if (dt > 0 && (interval_ms_ == 0 || dt < interval_ms_)) interval_ms_ = dt;
            if (open_ && is_segment_cut(before.type, s.type)) close_segment(true);
            if (!open_ && starts_segment(before.type, s.type)) open_segment(segment_letter(s.type));
        } else if (segment_letter(s.type) != 0) {
            open_segment(segment_letter(s.type));
        }
        if (open_ && (letter_ == 'R' || letter_ == 'D')) step_sample(s, data.field(set_current_field));
        track_rest(s);
        current_ ^= 1;
        have_previous_ = true;
    }

    void finish() {
        if (open_) close_segment(false);
    }

    // Where a scan inside the file starts, and what it takes the segments
    // there to be.
    enum class Start : std::uint8_t {
        closed,  // after a pause, which leaves no segment open
        charge,  // inside the C segment that a charging line is always in
        on_cut,  // at a line that cuts whatever segment is open
    };

    // Starts after `before`, the last data line before the range (numbered
    // as the range numbers its lines), as `start` says.
    void start_inside(const Sample& before, Start start) {
        samples_[current_ ^ 1] = before;
        if (start == Start::charge) {
            open_ = true;
            letter_ = 'C';
        }
        start_ = start;
        have_previous_ = true;
        inside_ = true;
        threshold_known_ = false;
        rest_anchored_ = false;
        full_known_ = false;
    }

    // Whether a range scanned from start_inside() runs as this scan, at the
    // range's start, would run: the same segment state here (none open, a
    // C segment, which has no steps, or any before a cut), and every
    // assumption the range made holds.
    bool continues(const ParameterScan& range) const {
        if (!have_previous_) return false;
        if (range.start_ == Start::closed && open_) return false;
        if (range.start_ == Start::charge && (!open_ || letter_ != 'C')) return false;
        if (range.needs_prefix_) return false;
        // Every step decision of the range sees the threshold this scan has.
        if (!(threshold_ > range.threshold_above_ && threshold_ <= range.threshold_at_most_)) return false;
        // Every gap test of the range compared with the interval it would
        // have had here: the range's shortest, this one being no shorter.
        if (interval_ms_ != 0 && interval_ms_ < range.interval_tested_) return false;
        // The range's first rest sample is kept in the history here too.
        if (range.history_first_ && rest_count_ > 0) {
            const RestSample& kept = history_[static_cast<std::size_t>((rest_count_ - 1) % rest_history)];
            if (ms_between(kept.stamp_ms, range.history_first_stamp_) < 1000) return false;
        }
        return true;
    }

    // Takes on the end state of `range`, whose lines follow this scan's
    // (continues() holds): its first line is line `offset` + 1, and the
    // segments before it are this scan's.
    void take_on(const ParameterScan& range, std::int64_t offset) {
        ParameterScan before = *this;
        const ParameterListener* listener = listener_;
        *this = range;
        listener_ = listener;
        inside_ = false;
        count_ += before.count_;
        for (Sample& sample : samples_) sample.line += offset;
        for (Sample* sample : {&before_, &last_on_, &first_relaxed_, &last_relaxed_}) sample->line += offset;
        shift_step(step_, offset, before.count_, before.full_mah_, step_soc_unknown_);
        if (pending_.step && !pending_.reported) before.decide(pending_, offset, false, step_, not_relaxed_);
        pending_ = Pending{};
        segment_.segment += before.count_;
        if (interval_ms_ == 0 || (before.interval_ms_ != 0 && before.interval_ms_ < interval_ms_)) {
            interval_ms_ = before.interval_ms_;
        }
        if (!full_known_) full_mah_ = before.full_mah_;
        full_known_ = true;
        step_soc_unknown_ = false;
        if (!threshold_known_) threshold_ = before.threshold_;
        threshold_known_ = true;
        threshold_above_ = -1;
        threshold_at_most_ = std::numeric_limits<double>::infinity();
        interval_tested_ = 0;
        if (!rest_anchored_) {
            // The rest went on through the whole range: its samples follow
            // those of the rest before.
            RestNoise noise = before.rest_noise_;
            noise.append(rest_noise_);
            rest_noise_ = noise;
            if (rest_count_ < rest_history) {
                std::array<RestSample, rest_history> history = before.history_;
                for (int i = 0; i < rest_count_; ++i) {
                    history[static_cast<std::size_t>((before.rest_count_ + i) % rest_history)] =
                        history_[static_cast<std::size_t>(i)];
                }
                history_ = history;
                rest_count_ += before.rest_count_;
            }
        }
        rest_anchored_ = true;
        history_first_ = false;
    }

    // A step or segment of a range, numbered as the range numbers them, as
    // this scan numbers them once the range's first line is line `offset`
    // + 1 and `segments` segments came before; `soc_unknown` for a step
    // whose state of charge needs the full capacity known before.
    static void shift_step(StepParameters& step, std::int64_t offset, int segments, double full_mah,
                           bool soc_unknown) {
        step.segment += segments;
        step.first_line += offset;
        step.last_line += offset;
        if (step.flag != ParameterFlag::none) {
            step.flag_first_line += offset;
            step.flag_last_line += offset;
        }
        if (soc_unknown) step.soc = full_mah > 0 ? step.charge_mah / full_mah : nan;
    }

    bool needs_prefix() const { return needs_prefix_; }
    bool starts_on_cut() const { return start_ == Start::on_cut; }
    // Whether the step being reported waits for decisions (pending()).
    bool reporting_pending() const { return pending_reporting_; }
    // Whether the step being reported, or the one going on, is flagged by
    // not having relaxed before: for a pending step, decided at the merge.
    bool not_relaxed() const { return not_relaxed_; }
    // The cut of the line after the last one read, which ends whatever
    // segment is open.
    void cut() {
        if (open_) close_segment(true);
    }
    int segments() const { return count_; }
    double full_mah() const { return full_mah_; }
    // Whether the step being reported took its state of charge from a full
    // capacity the range does not know.
    bool step_soc_unknown() const { return step_soc_unknown_; }

private:
    enum class State { idle, on, relaxing };

    bool is_gap(const Sample& a, const Sample& b) {
        if (inside_) {
            // No interval yet: the file's lines before may have one.
            const double used = interval_ms_ == 0 ? std::numeric_limits<double>::infinity() : interval_ms_;
            interval_tested_ = std::max(interval_tested_, used);
        }
        const double step = ms_between(a.stamp_ms, b.stamp_ms);
        return interval_ms_ > 0 && step > gap_intervals * interval_ms_;
    }

    void open_segment(char letter) {
        open_ = true;
        letter_ = letter;
        ++count_;
        pulses_ = 0;
        state_ = State::idle;
        segment_ = SegmentParameters{};
        segment_.kind = letter;
        segment_.segment = count_;
        uo_ = ro_ = r0_ = r1_ = tau1_ = Running{};
        residual_ = Residual{};
    }

    void close_segment(bool by_command) {
        // A C segment charges the cell to its upper limit: the charge column
        // there, counted from empty, is the full capacity.
        if (letter_ == 'C') {
            const double full = previous().charge.get();
            if (std::isfinite(full) && full > 0) {
                full_mah_ = full;
                full_known_ = true;
            }
        }
        if (state_ == State::on || state_ == State::relaxing) finish_step(by_command ? 'c' : 'e');
        if (open_ && (letter_ == 'R' || letter_ == 'D') && segment_.steps > 0 &&
            listener_->on_segment != nullptr) {
            segment_.uo_v = uo_.spread();
            segment_.ro_ohm = ro_.spread();
            segment_.r0_ohm = r0_.spread();
            segment_.r1_ohm = r1_.spread();
            segment_.tau1_s = tau1_.spread();
            listener_->on_segment(listener_->user, segment_);
        }
        open_ = false;
        state_ = State::idle;
    }

    // Rest samples: their current noise, and the voltage history that tells
    // whether the rest has settled.
    void track_rest(const Sample& s) {
        const double size = std::fabs(s.current);
        const bool rest = size < threshold_;
        if (!threshold_known_) note_threshold(size, rest);
        if (!rest) {
            rest_noise_ = RestNoise{};
            rest_count_ = 0;
            rest_anchored_ = true;
            history_first_ = false;
            return;
        }
        rest_noise_.add(s.current);
        if (!rest_anchored_ && rest_count_ == 0) {
            history_first_ = true;
            history_first_stamp_ = s.stamp_ms;
            history_[0] = RestSample{s.stamp_ms, s.voltage};
            ++rest_count_;
            return;
        }
        // One sample a second at most, so that the history spans the same
        // time at any sample interval.
        if (rest_count_ > 0) {
            const RestSample& kept = history_[static_cast<std::size_t>((rest_count_ - 1) % rest_history)];
            if (ms_between(kept.stamp_ms, s.stamp_ms) < 1000) return;
        }
        history_[static_cast<std::size_t>(rest_count_ % rest_history)] = RestSample{s.stamp_ms, s.voltage};
        ++rest_count_;
    }

    // A rest decision of a range taken before the range set the threshold:
    // the threshold of the lines before must give the same.
    void note_threshold(double size, bool rest) {
        if (threshold_known_) return;
        if (rest) {
            threshold_above_ = std::max(threshold_above_, size);
        } else {
            threshold_at_most_ = std::min(threshold_at_most_, size);
        }
    }

    // Whether the rest that ended with `last` had settled: the mean voltage
    // of its last settle_samples samples (a second apart) against that of as many samples
    // settle_window_s earlier. Means, so that the noise of single samples
    // does not decide.
    bool rest_settled(const Sample& last) const { return rest_settled(history_, rest_count_, last.stamp_ms); }

    // The same of the history `history` of `count` samples.
    static bool rest_settled(const std::array<RestSample, rest_history>& history, int count,
                             std::int64_t last_stamp_ms) {
        const int kept = std::min(count, rest_history);
        const auto at = [&](int k) -> const RestSample& {
            return history[static_cast<std::size_t>((count - k) % rest_history)];
        };
        if (kept < settle_samples) return false;
        double recent = 0;
        for (int k = 1; k <= settle_samples; ++k) recent += at(k).voltage.get();
        for (int k = settle_samples; k + settle_samples - 1 <= kept; ++k) {
            if (ms_between(at(k).stamp_ms, last_stamp_ms) < settle_window_s * 1000.0) continue;
            double earlier = 0;
            for (int j = k; j < k + settle_samples; ++j) earlier += at(j).voltage.get();
            return std::fabs(recent - earlier) / settle_samples <= settled_drift_v;
        }
        return false;  // too short a rest to tell
    }

    void flag(ParameterFlag f, std::int64_t first, std::int64_t last) {
        if (step_.flag != ParameterFlag::none) return;
        step_.flag = f;
        step_.flag_first_line = first;
        step_.flag_last_line = last;
    }

    // `set_current` is the text of the set current (mA), read only where
    // the threshold of a step is set.
    void step_sample(const Sample& s, std::string_view set_current) {
        if (state_ == State::idle || state_ == State::relaxing) {
            threshold_ = std::max(0.02, 0.5 * std::fabs(parse_int32(set_current) / 1000.0));
            threshold_known_ = true;
        }
        const bool on = std::fabs(s.current) >= threshold_;
        switch (state_) {
            case State::relaxing:
                if (on) {
                    finish_step('p');
                } else {
                    relax_sample(s);
                    return;
                }
                [[fallthrough]];
            case State::idle:
                if (on && have_previous_ && (letter_ == 'R' || pulses_ == 0)) begin_step(s);
                return;
            case State::on:
                if (on) {
                    on_current_.add(s.current);
                    if (is_gap(last_on_, s)) flag(ParameterFlag::gap, last_on_.line, s.line);
                    last_on_ = s;
                    ++on_samples_;
                } else {
                    state_ = State::relaxing;
                    t_.clear();
                    v_.clear();
                    first_relaxed_ = s;
                    relax_sample(s);
                }
                return;
        }
    }

    void begin_step(const Sample& s) {
        ++pulses_;
        state_ = State::on;
        step_ = StepParameters{};
        step_.kind = letter_;
        step_.segment = count_;
        step_.pulse = pulses_;
        step_.first_line = s.line;
        step_.uo_v = previous().voltage.get();
        step_.charge_mah = previous().charge.get();
        step_.soc = full_mah_ > 0 ? step_.charge_mah / full_mah_ : nan;
        step_soc_unknown_ = !full_known_;
        step_.sample_interval_s = ms_between(previous().stamp_ms, s.stamp_ms) / 1000.0;
        const double di = s.current - previous().current;
        step_.ro_ohm = di != 0 ? (s.voltage.get() - previous().voltage.get()) / di : nan;
        before_ = previous();
        last_on_ = s;
        on_current_ = Running{};
        on_current_.add(s.current);
        on_samples_ = 1;
        if (is_gap(previous(), s)) flag(ParameterFlag::gap, previous().line, s.line);
        if (!rest_anchored_) {
            // A range whose rest began before it cannot tell the rest's
            // noise, nor, with less history than a whole one, whether it
            // settled: the decisions wait for the rest before (pending_).
            if (pending_.step) {
                needs_prefix_ = true;
                return;
            }
            pending_.step = true;
            pending_.segment = count_;
            pending_.noise = rest_noise_;
            pending_.noise_limit = noise_share * std::fabs(di);
            pending_.flag_free = step_.flag == ParameterFlag::none;
            pending_.last_line = previous().line;
            pending_.last_stamp_ms = previous().stamp_ms;
            pending_.settle = letter_ == 'D' && rest_count_ < rest_history;
            pending_.history = history_;
            pending_.history_count = rest_count_;
            not_relaxed_ = letter_ == 'D' && !pending_.settle && !rest_settled(previous());
            return;
        }
        if (rest_noise_.n > 1 && rest_noise_.deviation() > noise_share * std::fabs(di)) {
            flag(ParameterFlag::current_noise, previous().line - rest_noise_.n + 1, previous().line);
        }
        if (letter_ == 'D' && !rest_settled(previous())) {
            not_relaxed_ = true;
        } else {
            not_relaxed_ = false;
        }
    }

public:
    // The decisions of a range's first step that waited for the rest
    // before the range (see begin_step()).
    struct Pending {
        bool step = false;     // a step waits
        bool reported = false;  // and was handed to the listener
        int segment = 0;
        RestNoise noise;  // the rest's noise within the range
        double noise_limit = 0;
        bool flag_free = false;  // no flag before the noise's
        std::int64_t last_line = 0;
        std::int64_t last_stamp_ms = 0;
        bool settle = false;  // whether the rest settled waits too
        std::array<RestSample, rest_history> history{};
        int history_count = 0;
    };

    // The waiting decisions of a range's step, taken with this scan's rest
    // (the rest before the range) on `step`, already numbered as this scan
    // numbers it (the range's first line is line `offset` + 1). A finished
    // step gets its flags; for one going on, `not_relaxed` is set. Whether
    // the step became flagged.
    bool decide(const Pending& pending, std::int64_t offset, bool finished, StepParameters& step,
                bool& not_relaxed) const {
        const bool flagged = step.flag != ParameterFlag::none;
        const std::int64_t last_line = pending.last_line + offset;
        RestNoise noise = rest_noise_;
        noise.append(pending.noise);
        if (pending.flag_free && noise.n > 1 && noise.deviation() > pending.noise_limit) {
            step.flag = ParameterFlag::current_noise;
            step.flag_first_line = last_line - noise.n + 1;
            step.flag_last_line = last_line;
        }
        if (pending.settle) {
            std::array<RestSample, rest_history> history = history_;
            int count = rest_count_;
            for (int i = 0; i < pending.history_count; ++i) {
                history[static_cast<std::size_t>((count + i) % rest_history)] =
                    pending.history[static_cast<std::size_t>(i)];
            }
            count += pending.history_count;
            not_relaxed = !rest_settled(history, count, pending.last_stamp_ms);
            if (finished && not_relaxed && step.flag == ParameterFlag::none) {
                step.flag = ParameterFlag::not_relaxed;
                step.flag_first_line = last_line;
                step.flag_last_line = last_line;
            }
        }
        return !flagged && step.flag != ParameterFlag::none;
    }

    const Pending& pending() const { return pending_; }

    // One more flagged step in segment `segment`, when it is the one open.
    void count_flagged(int segment) {
        if (open_ && segment_.segment == segment) ++segment_.flagged;
    }

private:

    void relax_sample(const Sample& s) {
        const Sample& before = t_.empty() ? last_on_ : last_relaxed_;
        if (is_gap(before, s)) flag(ParameterFlag::gap, before.line, s.line);
        last_relaxed_ = s;
        t_.push_back(ms_between(last_on_.stamp_ms, s.stamp_ms) / 1000.0);
        v_.push_back(s.voltage.get());
        if (static_cast<int>(t_.size()) >= max_relaxation_samples) finish_step('f');
    }

    // The step ends: `why` is 'p' (the next pulse), 'c' (a command that
    // cuts the segment), 'e' (the end of the file) or 'f' (the window is
    // full).
    void finish_step(char why) {
        const bool relaxed = state_ == State::relaxing;
        state_ = State::idle;
        step_.current_a = on_current_.mean;
        step_.duration_s = ms_between(before_.stamp_ms, last_on_.stamp_ms) / 1000.0;
        step_.last_line = relaxed ? last_relaxed_.line : last_on_.line;
        const std::size_t n = relaxed ? t_.size() : 0;
        if (on_samples_ < min_step_samples || n < static_cast<std::size_t>(min_relaxation_samples)) {
            flag(ParameterFlag::pulse_too_short, step_.first_line, step_.last_line);
        } else {
            fit_relaxation(n, why);
        }
        if (not_relaxed_) flag(ParameterFlag::not_relaxed, before_.line, before_.line);
        report();
    }

    void fit_relaxation(std::size_t n, char why) {
        // The first fit_dense samples all count, the rest of a long window
        // evenly thinned to as many again: the fast part of the relaxation
        // is where the samples tell most, and the fit's cost stays bounded.
        const double* t = t_.data();
        const double* v = v_.data();
        std::size_t m = n;
        if (n > 2 * fit_dense) {
            const std::size_t stride = (n - fit_dense + fit_dense - 1) / fit_dense;
            td_.assign(t_.begin(), t_.begin() + fit_dense);
            vd_.assign(v_.begin(), v_.begin() + fit_dense);
            for (std::size_t i = fit_dense; i < n; i += stride) {
                td_.push_back(t_[i]);
                vd_.push_back(v_[i]);
            }
            if (td_.back() != t_[n - 1]) {
                td_.push_back(t_[n - 1]);
                vd_.push_back(v_[n - 1]);
            }
            t = td_.data();
            v = vd_.data();
            m = td_.size();
        }
        ExponentialFit fit = fit_exponentials(t, v, m, 1);
        if (letter_ == 'D' && fit.converged) {
            const ExponentialFit two = fit_exponentials(t, v, m, 2, &fit);
            if (two.converged && two.tau1 > 0 && two.tau2 > two.tau1 &&
                information_criterion(two.rss, m, 5) < information_criterion(fit.rss, m, 3)) {
                fit = two;
            }
        }
        if (!fit.converged) {
            flag(ParameterFlag::fit_failed, step_.first_line, step_.last_line);
            return;
        }
        RelaxationFit& out = step_.fit;
        out.pairs = fit.tau2 > 0 ? 2 : 1;
        out.samples = static_cast<int>(n);
        out.rmse_v = std::sqrt(fit.rss / static_cast<double>(m));
        out.tau1_s = fit.tau1;
        out.tau2_s = fit.tau2;
        out.u_v = fit.u;
        out.a1_v = fit.a1;
        out.a2_v = fit.a2;
        out.origin_line = last_on_.line;
        // The step's current change; the RC voltages built up over the time
        // on the step, less what was left of the pair from the step before.
        const double di = first_relaxed_.current - on_current_.mean;
        const double on_s = step_.duration_s;
        const double at_step = fit.u + fit.a1 + fit.a2;
        out.r0_ohm = (at_step - last_on_.voltage.get()) / (first_relaxed_.current - last_on_.current);
        const auto resistance = [&](double a, double tau, double left) {
            const double built = 1.0 - std::exp(-on_s / tau);
            return -(a - left * std::exp(-on_s / tau)) / (di * built);
        };
        double left = 0;
        if (residual_.known) {
            left = residual_.a1 *
                   std::exp(-ms_between(residual_.stamp_ms, before_.stamp_ms) / 1000.0 / residual_.tau1);
        }
        out.r1_ohm = resistance(fit.a1, fit.tau1, left);
        out.r2_ohm = fit.tau2 > 0 ? resistance(fit.a2, fit.tau2, 0.0) : 0.0;
        residual_ = Residual{true, fit.a1, fit.tau1, last_on_.stamp_ms};
        const double slowest = fit.tau2 > 0 ? fit.tau2 : fit.tau1;
        if (t_[n - 1] < settled_time_constants * slowest && why != 'f') {
            flag(why == 'p' ? ParameterFlag::relaxation_cut_by_pulse : ParameterFlag::relaxation_cut,
                 step_.first_line, step_.last_line);
        }
    }

    void report() {
        if (pending_.step && !pending_.reported) {
            pending_.reported = true;
            pending_reporting_ = true;
        }
        ++segment_.steps;
        if (step_.flag != ParameterFlag::none) ++segment_.flagged;
        uo_.add(step_.uo_v);
        ro_.add(step_.ro_ohm);
        if (step_.fit.pairs > 0) {
            r0_.add(step_.fit.r0_ohm);
            r1_.add(step_.fit.r1_ohm);
            tau1_.add(step_.fit.tau1_s);
        }
        if (listener_->on_step != nullptr) listener_->on_step(listener_->user, step_);
        pending_reporting_ = false;
    }

    struct Residual {
        bool known = false;
        double a1 = 0, tau1 = 1;
        std::int64_t stamp_ms = 0;
    };

    const ParameterListener* listener_;
    const Sample& previous() const { return samples_[current_ ^ 1]; }

    Sample samples_[2];
    int current_ = 0;  // the slot of the line being read; the other holds the previous line
    bool have_previous_ = false;
    double interval_ms_ = 0;
    double full_mah_ = 0;  // the charge at the end of the last C segment; 0: none yet
    bool open_ = false;
    char letter_ = 0;
    int count_ = 0;
    int pulses_ = 0;
    State state_ = State::idle;
    double threshold_ = 0.02;
    StepParameters step_;
    SegmentParameters segment_;
    Running uo_, ro_, r0_, r1_, tau1_;
    Residual residual_;
    Sample before_, last_on_, first_relaxed_, last_relaxed_;
    Running on_current_;
    int on_samples_ = 0;
    bool not_relaxed_ = false;
    RestNoise rest_noise_;
    std::array<RestSample, rest_history> history_{};
    int rest_count_ = 0;
    std::vector<double> t_, v_, td_, vd_;

    // What a scan started inside the file does not know, and what it
    // assumed of it (see start_inside()).
    bool inside_ = false;
    Start start_ = Start::closed;
    bool threshold_known_ = true;
    double threshold_above_ = -1;  // the threshold before must be above this
    double threshold_at_most_ = std::numeric_limits<double>::infinity();  // and at most this
    double interval_tested_ = 0;   // the longest interval a gap test used
    bool full_known_ = true;
    bool step_soc_unknown_ = false;
    bool rest_anchored_ = true;   // the rest's noise and history start within the scan
    bool history_first_ = false;  // the range's first rest sample was kept unasked
    std::int64_t history_first_stamp_ = 0;
    bool needs_prefix_ = false;
    Pending pending_;
    bool pending_reporting_ = false;  // the step being reported is pending_'s
};

// The parameters as a ranged pass: the first range is read by the file's
// own scan; every later one by a scan of its own, started after the data
// line before it, whose steps and segments wait in the range until it is
// merged. A range is merged where the scan of the lines before confirms
// what the range's scan assumed (ParameterScan::continues()); any other is
// read again by the file's own scan, so that the steps are those of one
// pass at every thread count. The fits of a merged range ran on its thread.
class RangedParameters {
public:
    // A range keeps at most this many steps and segments (about 1.4 MiB);
    // one with more is read again on the merging thread.
    static constexpr std::size_t max_kept = std::size_t{1} << 12;

    explicit RangedParameters(ParameterScan& merged, const ParameterListener& listener)
        : merged_(merged), listener_(listener) {}

    struct Kept {
        bool is_step = true;
        bool soc_unknown = false;
        bool pending = false;  // the step whose decisions wait (ParameterScan::pending())
        StepParameters step;
        SegmentParameters segment;
    };

    struct Range {
        Range() : scan(listener) {
            listener.user = this;
            listener.on_step = [](void* user, const StepParameters& step) {
                auto& range = *static_cast<Range*>(user);
                if (!range.room()) return;
                range.kept.push_back(
                    Kept{true, range.scan.step_soc_unknown(), range.scan.reporting_pending(), step, {}});
            };
            listener.on_segment = [](void* user, const SegmentParameters& segment) {
                auto& range = *static_cast<Range*>(user);
                if (!range.room()) return;
                range.kept.push_back(Kept{false, false, false, {}, segment});
            };
        }
        Range(const Range&) = delete;
        Range& operator=(const Range&) = delete;
        bool room() {
            if (kept.size() < max_kept) return true;
            overflowed = true;
            return false;
        }
        ParameterListener listener;
        ParameterScan scan;
        std::vector<Kept> kept;
        bool overflowed = false;
        // A range that starts inside a segment whose state it cannot know
        // leads with the lines up to the first that cuts it; the scan
        // starts there.
        bool synced = false;
        Sample before;              // the last sample of the lead
        std::int64_t at = 0;        // the byte after the lead
        std::int64_t lead_lines = 0;
    };

    std::unique_ptr<Range> make_range() { return std::make_unique<Range>(); }

    // The range starts after the last data line that gives a sample among
    // those before it, numbered 0 for the line just before the range.
    bool begin(Range& range, File& file, std::int64_t start) {
        std::string window;
        Sample before;
        bool found = false;
        std::int64_t after = 0;  // lines between it and the range
        const bool read = lines_before(file, start, window, [&](std::string_view text) {
            ++after;
            if (!is_data_line(text)) return;
            Sample s;
            if (read_sample(text, DataLine(text), 0, s)) {
                before = s;
                found = true;
                after = 0;
            }
        });
        if (!read || !found) return false;
        before.line = -after;
        range.at = start;
        if (before.type == command_types::pause || before.type == command_types::charge) {
            using Start = ParameterScan::Start;
            range.scan.start_inside(before, before.type == command_types::pause ? Start::closed : Start::charge);
            range.synced = true;
        } else {
            range.before = before;
        }
        return true;
    }

    bool step(Range& range, std::string_view text, const LineCommas& commas, std::int64_t number) {
        if (!range.synced) {
            const std::int64_t here = range.at;
            range.at += static_cast<std::int64_t>(text.size());
            if (!is_data_line(text)) return true;
            Sample s;
            if (!read_sample(text, DataLine(text, commas, parameter_commas), number, s)) return true;
            if (!is_segment_cut(range.before.type, s.type)) {
                range.before = s;
                return true;
            }
            range.synced = true;
            range.at = here;
            range.lead_lines = number - 1;
            range.scan.start_inside(range.before, ParameterScan::Start::on_cut);
        }
        range.scan.line(text, commas, number);
        return !range.overflowed && !range.scan.needs_prefix();
    }

    // The lead ends at the range's first cut; a range that found none has
    // no state of its own, and is read again.
    std::int64_t lead_end(const Range& range, std::int64_t& lines) const {
        lines = range.synced ? range.lead_lines : 0;
        return range.synced ? range.at : -1;
    }

    void end(Range&, ReadEnd) {}

    bool take(std::string_view text, const LineCommas& commas, std::int64_t number) {
        merged_.line(text, commas, number);
        return true;
    }

    bool whole(const Range& range) const {
        return range.synced && !range.overflowed && merged_.continues(range.scan);
    }

    bool merge(Range& range, std::int64_t offset) {
        if (range.scan.starts_on_cut()) merged_.cut();
        const int segments = merged_.segments();
        const double full_mah = merged_.full_mah();
        int flagged_segment = 0;  // the segment whose step the decisions flagged
        for (Kept& kept : range.kept) {
            if (kept.is_step) {
                ParameterScan::shift_step(kept.step, offset, segments, full_mah, kept.soc_unknown);
                bool not_relaxed = false;
                if (kept.pending &&
                    merged_.decide(range.scan.pending(), offset, true, kept.step, not_relaxed)) {
                    flagged_segment = kept.step.segment;
                }
                if (listener_.on_step != nullptr) listener_.on_step(listener_.user, kept.step);
            } else {
                kept.segment.segment += segments;
                if (kept.segment.segment == flagged_segment) {
                    ++kept.segment.flagged;
                    flagged_segment = 0;
                }
                if (listener_.on_segment != nullptr) listener_.on_segment(listener_.user, kept.segment);
            }
        }
        merged_.take_on(range.scan, offset);
        if (flagged_segment != 0) merged_.count_flagged(flagged_segment);
        return true;
    }

    bool stopped() const { return false; }

private:
    ParameterScan& merged_;
    const ParameterListener& listener_;
};

// A pass of the parameters has a few ranges a thread: a range read again
// on the merging thread then holds up the others less.
constexpr int ranges_per_thread = 4;

}  // namespace

const char* parameter_flag_text(ParameterFlag flag) {
    switch (flag) {
        case ParameterFlag::none:
            return "";
        case ParameterFlag::pulse_too_short:
            return "pulse too short for a fit";
        case ParameterFlag::relaxation_cut:
            return "relaxation cut by the next command";
        case ParameterFlag::relaxation_cut_by_pulse:
            return "relaxation cut by the next pulse";
        case ParameterFlag::current_noise:
            return "current noise above the step";
        case ParameterFlag::gap:
            return "gap inside the window";
        case ParameterFlag::not_relaxed:
            return "rest before the step not settled";
        case ParameterFlag::fit_failed:
            return "fit did not converge";
    }
    return "";
}

int compute_parameters(const char* path, const ParameterListener& listener, const Context& context,
                       FailureCause* cause) {
    FailureCause ignored;
    FailureCause& why = cause != nullptr ? *cause : ignored;
    const std::int64_t size = context.fs().file_size(path);
    if (size < 0) {
        why.system_error = errno;
        return -1;
    }
    OpenedFile opened = open_measured(path, size, context);
    if (opened.file == nullptr) {
        why.system_error = opened.open_error;
        return -1;
    }
    try {
        auto scan = std::make_unique<ParameterScan>(listener);
        ReadEnd end = ReadEnd::no_memory;
        std::vector<std::int64_t> bounds;
        File& file = *opened.file;
        const bool ranged = pass_ranges(size, context, ranges_per_thread) > 1;
        if (ranged && pass_bounds(file, size, context, bounds, ranges_per_thread)) {
            RangedParameters parameters(*scan, listener);
            int system_error = 0;
            end = run_ranged_pass(file, size, bounds, context, parameters, system_error);
            if (end == ReadEnd::read_error) errno = system_error;
        } else if (!ranged || file.seek(0) == 0) {
            // Looking for bounds moved the file's position.
            LineReader reader(file, size, context);
            end = reader.run([&](std::string_view line, const LineCommas& commas, std::int64_t number) {
                scan->line(line, commas, number);
                return true;
            });
        } else {
            end = ReadEnd::read_error;
        }
        if (end == ReadEnd::read_error) why.system_error = errno;
        if (end == ReadEnd::line_too_long) why.line_limit = context.max_line;
        opened.file->close();
        if (!read_complete(end)) return -1;
        scan->finish();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

namespace {

constexpr const char* columns[] = {"segment",
                                   "kind",
                                   "pulse",
                                   "first_line",
                                   "last_line",
                                   "current_a",
                                   "duration_s",
                                   "sample_interval_s",
                                   "uo_v",
                                   "charge_mah",
                                   "ro_ohm",
                                   "pairs",
                                   "r0_ohm",
                                   "r1_ohm",
                                   "tau1_s",
                                   "r2_ohm",
                                   "tau2_s",
                                   "rmse_v",
                                   "fit_samples",
                                   "flag",
                                   "flag_first_line",
                                   "flag_last_line"};

// Seven significant digits: enough for the bench's resolution, and the
// same text on every platform for values that agree to that many.
void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) return;
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", value);
    out += text;
}

// Hands a row's cells to `emit(cell, is_text)` one by one.
template <class Emit>
struct CellWriter {
    Emit& emit;
    std::string cell;
    void number(double v) {
        cell.clear();
        append_number(cell, v);
        emit(cell, false);
    }
    void integer(std::int64_t v) {
        cell = std::to_string(v);
        emit(cell, false);
    }
    void text(std::string_view v) {
        cell.assign(v);
        emit(cell, true);
    }
    void empty() {
        cell.clear();
        emit(cell, false);
    }
};

template <class Emit>
void step_cells(const StepParameters& s, Emit&& emit) {
    CellWriter<Emit> w{emit, {}};
    const bool fitted = s.fit.pairs > 0;
    w.integer(s.segment);
    w.text(std::string_view(&s.kind, 1));
    w.integer(s.pulse);
    w.integer(s.first_line);
    w.integer(s.last_line);
    w.number(s.current_a);
    w.number(s.duration_s);
    w.number(s.sample_interval_s);
    w.number(s.uo_v);
    w.number(s.charge_mah);
    w.number(s.ro_ohm);
    w.integer(s.fit.pairs);
    w.number(fitted ? s.fit.r0_ohm : nan);
    w.number(fitted ? s.fit.r1_ohm : nan);
    w.number(fitted ? s.fit.tau1_s : nan);
    w.number(s.fit.pairs == 2 ? s.fit.r2_ohm : nan);
    w.number(s.fit.pairs == 2 ? s.fit.tau2_s : nan);
    w.number(fitted ? s.fit.rmse_v : nan);
    w.integer(s.fit.samples);
    w.text(parameter_flag_text(s.flag));
    if (s.flag == ParameterFlag::none) {
        w.empty();
        w.empty();
    } else {
        w.integer(s.flag_first_line);
        w.integer(s.flag_last_line);
    }
}

// A table's rows as CSV and as JSON lines: `cells` hands each cell of a
// row to `emit(cell, is_text)` in the order of `names`.
template <std::size_t N>
void append_header(std::string& out, const char* const (&names)[N], std::string_view line_end) {
    bool first = true;
    for (const char* name : names) {
        if (!first) out += ',';
        out += name;
        first = false;
    }
    out += line_end;
}

template <class Cells>
void append_csv_row(std::string& out, Cells&& cells, std::string_view line_end) {
    bool first = true;
    cells([&](const std::string& cell, bool) {
        if (!first) out += ',';
        out += cell;
        first = false;
    });
    out += line_end;
}

template <std::size_t N, class Cells>
void append_json_row(std::string& out, const char* const (&names)[N], Cells&& cells) {
    std::size_t i = 0;
    out += '{';
    cells([&](const std::string& cell, bool text) {
        if (i > 0) out += ", ";
        out += '"';
        out += names[i++];
        out += "\": ";
        if (cell.empty()) {
            out += "null";
        } else if (text) {
            append_json_string(out, cell);
        } else {
            out += cell;
        }
    });
    out += "}\n";
}

constexpr const char* summary_columns[] = {"segment", "kind",  "pulse",  "first_line", "charge_mah",
                                           "soc",     "ocv_v", "ro_ohm", "flag"};

template <class Emit>
void summary_cells(const StepParameters& s, Emit&& emit) {
    CellWriter<Emit> w{emit, {}};
    w.integer(s.segment);
    w.text(std::string_view(&s.kind, 1));
    w.integer(s.pulse);
    w.integer(s.first_line);
    w.number(s.charge_mah);
    w.number(s.soc);
    w.number(s.kind == 'D' ? s.uo_v : nan);
    w.number(s.ro_ohm);
    w.text(parameter_flag_text(s.flag));
}

constexpr const char* segment_columns[] = {
    "segment",      "kind",          "steps",       "flagged",   "uo_v_mean",   "uo_v_spread",
    "ro_ohm_mean",  "ro_ohm_spread", "r0_ohm_mean", "r0_ohm_spread", "r1_ohm_mean", "r1_ohm_spread",
    "tau1_s_mean",  "tau1_s_spread"};

template <class Emit>
void segment_cells(const SegmentParameters& s, Emit&& emit) {
    CellWriter<Emit> w{emit, {}};
    const auto spread = [&](const Spread& v) {
        w.number(v.count > 0 ? v.mean : nan);
        w.number(v.count > 1 ? v.spread : nan);
    };
    w.integer(s.segment);
    w.text(std::string_view(&s.kind, 1));
    w.integer(s.steps);
    w.integer(s.flagged);
    spread(s.uo_v);
    spread(s.ro_ohm);
    spread(s.r0_ohm);
    spread(s.r1_ohm);
    spread(s.tau1_s);
}

}  // namespace

void append_parameters_csv_header(std::string& out, std::string_view line_end) {
    append_header(out, columns, line_end);
}

void append_parameters_csv(std::string& out, const StepParameters& step, std::string_view line_end) {
    append_csv_row(out, [&](auto&& emit) { step_cells(step, emit); }, line_end);
}

void append_parameters_json(std::string& out, const StepParameters& step) {
    append_json_row(out, columns, [&](auto&& emit) { step_cells(step, emit); });
}

void append_summary_csv_header(std::string& out, std::string_view line_end) {
    append_header(out, summary_columns, line_end);
}

void append_summary_csv(std::string& out, const StepParameters& step, std::string_view line_end) {
    append_csv_row(out, [&](auto&& emit) { summary_cells(step, emit); }, line_end);
}

void append_summary_json(std::string& out, const StepParameters& step) {
    append_json_row(out, summary_columns, [&](auto&& emit) { summary_cells(step, emit); });
}

void append_segment_parameters_csv_header(std::string& out, std::string_view line_end) {
    append_header(out, segment_columns, line_end);
}

void append_segment_parameters_csv(std::string& out, const SegmentParameters& segment, std::string_view line_end) {
    append_csv_row(out, [&](auto&& emit) { segment_cells(segment, emit); }, line_end);
}

void append_segment_parameters_json(std::string& out, const SegmentParameters& segment) {
    append_json_row(out, segment_columns, [&](auto&& emit) { segment_cells(segment, emit); });
}

}  // namespace cellpost
