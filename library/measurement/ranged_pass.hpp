// One pass over a file in byte ranges on threads, whose result is that of
// one pass over the whole file on one thread.
//
// The ranges begin at line starts (line_range_bounds). Every range reads
// the one file opened at the start, through a view of its own (FileView),
// never a file opened again by its name. The first range is read straight
// into the consumer's result; every later range starts from a state of its
// own, made from the lines before it, and its state is merged into the
// result in file order once the ranges before it are. A range that could
// not start, or whose state could not hold what it read, is read again on
// the merging thread into the result itself. The merge runs as soon as the
// ranges before are merged, on the thread that read the last of them, so
// that a result that wants no more lines (stopped()) leaves the ranges not
// yet taken unread. One thread is one range; a pass of more ranges than
// threads hands them out as threads free up, and the readers of the ranges
// use the windows of those done before them (see ReadWindow).
//
// The consumer gives the three hooks of the pass, as a parallel reduction
// has them, and the way the result takes a line:
//
//   struct Consumer {
//       struct Range { ... };                    // a range's own state
//       std::unique_ptr<Range> make_range();
//       // The state a range starts from, read from the lines before
//       // `start` in `file`; false leaves the range to the merging thread.
//       bool begin(Range&, File& file, std::int64_t start);
//       // The step of a range's state for each of its lines, numbered
//       // from 1 within the range; false stops the range.
//       bool step(Range&, std::string_view, const LineCommas&, std::int64_t number);
//       // After the last line a range read, on its thread, with how its
//       // reading ended.
//       void end(Range&, ReadEnd);
//       // The step of the result itself, the number counted from the
//       // file's first line; false stops the pass.
//       bool take(std::string_view, const LineCommas&, std::int64_t number);
//       // Whether the range's state holds every line it read.
//       bool whole(const Range&) const;
//       // Merges the state of a whole range, whose first line is line
//       // `offset` + 1 of the file, into the result; false stops the pass.
//       bool merge(Range&, std::int64_t offset);
//       // Whether the result wants no more lines (a failure, a stop).
//       bool stopped() const;
//       // Optional: after the last line the first range read, on its
//       // thread, with how its reading ended.
//       void end_first(ReadEnd);
//       // Optional: where a range's state begins to hold its lines, for a
//       // state that begins after a lead of lines that only the result can
//       // take (a line start; the range's start when there is none), with
//       // the lead's lines in `lines`. The result takes the lead before
//       // whole() and merge() are asked.
//       std::int64_t lead_end(const Range&, std::int64_t& lines) const;
//       // Optional: reads the lines of [start, end) of `file` as
//       // read_range() does, its reader's window `window`'s, into the
//       // result (`range` null) as take() takes them or into a range's
//       // state as step() does: a loop of the consumer's own, compiled with
//       // its per-line work inline.
//       ReadEnd read_lines(Range* range, File& file, std::int64_t size, std::int64_t start,
//                          std::int64_t end, const Context&, std::int64_t& lines, ReadWindow* window);
//   };
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "measurement/line_ranges.hpp"
#include "measurement/line_reader.hpp"
#include "measurement/range_progress.hpp"
#include "support/context.hpp"
#include "support/file_system.hpp"
#include "support/tasks.hpp"

namespace cellpost {

// The threads a pass of the context may use: its `threads`, from 1 to 64.
inline int pass_threads(const Context& context) {
    constexpr int most = 64;
    return context.threads < 1 ? 1 : context.threads > most ? most : context.threads;
}

// How many ranges a pass of a file of `size` bytes reads: one on one
// thread; else `per_thread` for each thread, each of at least the context's
// smallest range size, and at least one. A range costs a look back before
// it (its reader takes the window of a range read before), and several a
// thread let threads that are done early, on less loaded cores, take up
// those left, and a pass that stops once it knows its outcome (the
// extraction) leave those after it unread.
inline int pass_ranges(std::int64_t size, const Context& context, int per_thread = 1) {
    const int threads = pass_threads(context);
    if (threads == 1) return 1;
    const int wanted = threads * per_thread;
    const std::int64_t smallest = context.min_range_size < 1 ? 1 : context.min_range_size;
    const std::int64_t fit = size / smallest;
    return fit < wanted ? (fit < 1 ? 1 : static_cast<int>(fit)) : wanted;
}

// The bounds of the ranges of one pass over the first `size` bytes of
// `file` (see line_range_bounds and pass_ranges), in `bounds`; false when
// the pass is to be one range: one thread, a file too small or of one line,
// a file that cannot be read at positions or whose bounds cannot be found.
// Moves the file's position.
inline bool pass_bounds(File& file, std::int64_t size, const Context& context, std::vector<std::int64_t>& bounds,
                        int per_thread = 1) {
    const int parts = pass_ranges(size, context, per_thread);
    if (parts <= 1 || !reads_at_positions(file)) return false;
    return line_range_bounds(file, size, parts, context.max_line, bounds) && bounds.size() > 2;
}

template <class Consumer>
class RangedPass {
public:
    // `file` is the file opened at the start, of which the first `size`
    // bytes are read; it must read at positions.
    RangedPass(File& file, std::int64_t size, const Context& context, Consumer& consumer)
        : file_(file), size_(size), context_(with_kernel(context)), consumer_(consumer) {}
    RangedPass(const RangedPass&) = delete;
    RangedPass& operator=(const RangedPass&) = delete;

    // Reads the ranges [bounds[i], bounds[i+1]) and merges them; how the
    // reading of the file ended, as one pass would have ended it.
    ReadEnd run(const std::vector<std::int64_t>& bounds) {
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            ranges_.push_back(std::make_unique<Range>());
            Range& range = *ranges_.back();
            range.start = bounds[i];
            range.end = bounds[i + 1];
            if (i > 0) range.state = consumer_.make_range();
        }
        const int count = static_cast<int>(ranges_.size());
        const int threads = pass_threads(context_);
        windows_.reserve(ranges_.size());
        // A runner of the caller takes on idle cores before each task, so
        // there every range is a task of its own: cores that another pass
        // frees while this one runs join it. Threads started for the pass
        // each take ranges until none is left.
        const bool per_range = context_.tasks != nullptr;
        ranges_per_task_ = per_range ? 1 : ranges_.size();
        run_tasks(context_, per_range ? count : threads < count ? threads : count, &RangedPass::worker, this);
        for (const auto& range : ranges_) {
            if (range->exception) std::rethrow_exception(range->exception);
        }
        return merged_ == ranges_.size() ? ReadEnd::reached_size : end_;
    }

    // errno of the read error that ended the pass, if one did.
    int system_error() const { return system_error_; }

private:
    // `context` with the kernel of the pass named, so that every range runs
    // the one the pass started with.
    static Context with_kernel(const Context& context) {
        Context chosen = context;
        chosen.scan_kernel = &pass_kernel(context);
        return chosen;
    }

    struct Range {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::unique_ptr<typename Consumer::Range> state;  // null for the first range
        bool done = false;                                // read on its thread from its own start
        ReadEnd end_state = ReadEnd::reached_size;
        std::int64_t lines = 0;
        bool over = false;              // its thread is done with it (under merge_mutex_)
        int system_error = 0;           // errno of a read error
        RangeProgress::Share progress;  // bytes counted in the shared progress
        std::exception_ptr exception;
    };

    // Takes the next range not yet taken, in file order, until none is left
    // or the result wants no more; merges each range read as soon as those
    // before it are.
    static void worker(void* argument, int) {
        auto& self = *static_cast<RangedPass*>(argument);
        for (std::size_t taken = 0; taken < self.ranges_per_task_; ++taken) {
            if (self.halted_.load(std::memory_order_relaxed)) return;
            const auto i = static_cast<std::size_t>(self.next_.fetch_add(1, std::memory_order_relaxed));
            if (i >= self.ranges_.size()) return;
            Range& range = *self.ranges_[i];
            try {
                const WindowLease window(self);
                self.read(range, i == 0, window.get());
            } catch (...) {
                range.exception = std::current_exception();
            }
            const std::lock_guard<std::mutex> lock(self.merge_mutex_);
            range.over = true;
            self.merge_ready();
        }
    }

    // A reader's window from those the pass keeps, or a new one, given back
    // to the pass when the range is read; at most one a thread is made.
    class WindowLease {
    public:
        explicit WindowLease(RangedPass& pass) : pass_(pass) {
            {
                const std::lock_guard<std::mutex> lock(pass.window_mutex_);
                if (!pass.windows_.empty()) {
                    window_ = std::move(pass.windows_.back());
                    pass.windows_.pop_back();
                }
            }
            if (window_ == nullptr) window_ = std::make_unique<ReadWindow>();
        }
        ~WindowLease() {
            const std::lock_guard<std::mutex> lock(pass_.window_mutex_);
            // Room for every window was reserved: this cannot throw.
            pass_.windows_.push_back(std::move(window_));
        }
        WindowLease(const WindowLease&) = delete;
        WindowLease& operator=(const WindowLease&) = delete;
        ReadWindow& get() const { return *window_; }

    private:
        RangedPass& pass_;
        std::unique_ptr<ReadWindow> window_;
    };

    // Whether the consumer reads a range's lines in a loop of its own.
    static constexpr bool own_loop = requires(Consumer& consumer, typename Consumer::Range* state, File& file,
                                              const Context& context, std::int64_t& lines, ReadWindow* window) {
        consumer.read_lines(state, file, std::int64_t{}, std::int64_t{}, std::int64_t{}, context, lines, window);
    };

    void read(Range& range, bool first, ReadWindow& window) {
        const Context context = range_reader_context(progress_.attach(context_, range.progress));
        FileView view(file_);
        if (first) {
            if constexpr (own_loop) {
                range.end_state = consumer_.read_lines(nullptr, view, size_, range.start, range.end, context,
                                                       range.lines, &window);
            } else {
                range.end_state = read_range(
                    view, size_, range.start, range.end, context, range.lines,
                    [&](std::string_view text, const LineCommas& commas, std::int64_t number) {
                        return consumer_.take(text, commas, number);
                    },
                    &window);
            }
            if constexpr (requires { consumer_.end_first(range.end_state); }) consumer_.end_first(range.end_state);
        } else {
            typename Consumer::Range& state = *range.state;
            if (!consumer_.begin(state, view, range.start)) return;
            if constexpr (own_loop) {
                range.end_state = consumer_.read_lines(&state, view, size_, range.start, range.end, context,
                                                       range.lines, &window);
            } else {
                range.end_state = read_range(
                    view, size_, range.start, range.end, context, range.lines,
                    [&](std::string_view text, const LineCommas& commas, std::int64_t number) {
                        return consumer_.step(state, text, commas, number);
                    },
                    &window);
            }
            consumer_.end(state, range.end_state);
        }
        if (range.end_state == ReadEnd::read_error) range.system_error = errno;
        range.done = true;
    }

    // Merges the ranges read, in file order, up to the first not yet read
    // (under merge_mutex_); once the merge is over, the workers take no more
    // ranges.
    void merge_ready() {
        while (!halted_.load(std::memory_order_relaxed) && merged_ < ranges_.size() && ranges_[merged_]->over) {
            Range& range = *ranges_[merged_];
            bool more = false;
            if (range.exception) {
                end_ = ReadEnd::stopped;
            } else {
                try {
                    more = merge(range, merged_);
                } catch (...) {
                    range.exception = std::current_exception();
                    end_ = ReadEnd::stopped;
                }
            }
            range.state.reset();
            if (!more) {
                halted_.store(true, std::memory_order_relaxed);
                return;
            }
            ++merged_;
        }
    }

    // Whether the consumer's range states may begin after a lead.
    static constexpr bool has_lead = requires(const Consumer& consumer, const typename Consumer::Range& state,
                                              std::int64_t& lines) { consumer.lead_end(state, lines); };

    // Reads the lines of [start, end) on the merging thread into the result,
    // numbered after the `before` lines of the file before them.
    ReadEnd take_lines(std::int64_t start, std::int64_t end, std::int64_t before, std::int64_t& lines) {
        Context context = range_reader_context(context_);
        context.progress = nullptr;
        FileView view(file_);
        const ReadEnd read = read_range(
            view, size_, start, end, context, lines,
            [&](std::string_view text, const LineCommas& commas, std::int64_t number) {
                return consumer_.take(text, commas, before + number);
            },
            &again_window_);
        system_error_ = read == ReadEnd::read_error ? errno : 0;
        return read;
    }

    // Merges range `k` into the result, or reads it again into the result;
    // false, with end_ set, when the pass ends there.
    bool merge(Range& range, std::size_t k) {
        end_ = ReadEnd::stopped;
        if (consumer_.stopped()) return false;
        ReadEnd end = range.end_state;
        std::int64_t lines = range.lines;
        system_error_ = range.system_error;
        std::int64_t from = range.start;  // where the result reads the range from, if it does
        std::int64_t taken = 0;           // the range's lines the result took before `from`
        if constexpr (has_lead) {
            if (k > 0 && range.done) {
                std::int64_t lead_lines = 0;
                const std::int64_t lead = consumer_.lead_end(*range.state, lead_lines);
                if (lead > range.start) {
                    const int range_error = system_error_;
                    const ReadEnd read = take_lines(range.start, lead, offset_, taken);
                    if (consumer_.stopped()) return false;
                    if (!read_complete(read) || taken != lead_lines) {
                        end_ = read_complete(read) ? ReadEnd::stopped : read;
                        return false;
                    }
                    system_error_ = range_error;
                    from = lead;
                }
            }
        }
        if (range.done && (k == 0 || consumer_.whole(*range.state))) {
            if (k > 0 && !consumer_.merge(*range.state, offset_)) return false;
        } else {
            std::int64_t rest = 0;
            end = take_lines(from, range.end, offset_ + taken, rest);
            lines = taken + rest;
        }
        if (consumer_.stopped()) return false;
        end_ = end;
        if (!read_complete(end)) return false;
        offset_ += lines;
        return true;
    }

    File& file_;
    const std::int64_t size_;
    const Context context_;
    Consumer& consumer_;
    std::vector<std::unique_ptr<Range>> ranges_;
    std::atomic<int> next_{0};
    std::size_t ranges_per_task_ = 1;
    RangeProgress progress_{context_, size_};
    // The windows of the readers of ranges read, for the ranges after them.
    std::mutex window_mutex_;
    std::vector<std::unique_ptr<ReadWindow>> windows_;
    // The window of the ranges read again, one after the other under
    // merge_mutex_.
    ReadWindow again_window_;
    // The merge's state, under merge_mutex_ while workers run.
    std::mutex merge_mutex_;
    std::atomic<bool> halted_{false};  // the merge is over: no more ranges are read
    std::size_t merged_ = 0;
    std::int64_t offset_ = 0;  // lines of the ranges merged
    ReadEnd end_ = ReadEnd::reached_size;
    int system_error_ = 0;
};

// Reads the first `size` bytes of `file` in one pass of `consumer`, in the
// ranges of `bounds` on threads (see RangedPass).
template <class Consumer>
ReadEnd run_ranged_pass(File& file, std::int64_t size, const std::vector<std::int64_t>& bounds,
                        const Context& context, Consumer& consumer, int& system_error) {
    RangedPass<Consumer> pass(file, size, context, consumer);
    const ReadEnd end = pass.run(bounds);
    system_error = pass.system_error();
    return end;
}

}  // namespace cellpost
