/*
 * Turns the byte counts that readers report into one progress line for a whole batch. Each report
 * comes in through a Slot and updates the shared totals under the mutex, and the same call redraws
 * when enough time has passed. Marking a file finished draws nothing; it shows at the next redraw.
 */
#include "progress.hpp"

#include <algorithm>
#include <cstdio>

namespace cellpost::cli {

namespace {

// Work shorter than this shows no progress line at all.
constexpr auto quiet_start = std::chrono::milliseconds(800);
constexpr auto redraw_interval = std::chrono::milliseconds(200);

}  // namespace

Progress::Progress(Terminal& terminal, std::vector<std::int64_t> budgets)
    : terminal_(terminal), budgets_(std::move(budgets)), files_(budgets_.size()), start_(Clock::now()),
      last_draw_(start_) {
    for (const std::int64_t b : budgets_) total_budget_ += std::max<std::int64_t>(b, 0);
}

void Progress::on_read(void* user, std::int64_t bytes_read, std::int64_t) {
    const auto* slot = static_cast<const Slot*>(user);
    slot->owner->update(slot->index, bytes_read);
}

void Progress::update(std::size_t index, std::int64_t bytes_read) {
    const std::lock_guard<std::mutex> lock(mutex_);
    File& file = files_[index];
    // A count that starts again belongs to the next pass over the file.
    if (bytes_read < file.pass) {
        // After a pass of 100 bytes, a count of 10 moves the 100 here, and the total below grows
        // by 10 instead of falling by 90.
        file.earlier_passes += file.pass;
        file.pass = 0;
    }
    bytes_read_ += bytes_read - file.pass;
    file.pass = bytes_read;
    const auto now = Clock::now();
    if (now - start_ >= quiet_start && now - last_draw_ >= redraw_interval) draw_locked(now);
}

void Progress::finish(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!files_[index].finished) ++finished_;
    files_[index].finished = true;
}

void Progress::draw_locked(Clock::time_point now) {
    last_draw_ = now;
    std::int64_t done = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const File& f = files_[i];
        // A finished file counts its full budget even if it read less; an unfinished one is
        // capped, so extra passes cannot use up another file's share.
        done += f.finished ? budgets_[i] : std::min(f.earlier_passes + f.pass, budgets_[i]);
    }
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes_read_) / seconds : 0.0;
    const double percent =
        total_budget_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_budget_) : 0.0;
    char left[32] = "--:--";
    if (rate > 0) {
        // Rounded to the nearest second: 300 MB left at 4 MB/s is 75, shown as 1:15.
        const auto remaining = static_cast<long long>(static_cast<double>(total_budget_ - done) / rate + 0.5);
        if (remaining >= 3600) {
            std::snprintf(left, sizeof left, "%lld:%02lld:%02lld", remaining / 3600, remaining / 60 % 60,
                          remaining % 60);
        } else {
            std::snprintf(left, sizeof left, "%lld:%02lld", remaining / 60, remaining % 60);
        }
    }
    char status[128];
    const int n = std::snprintf(status, sizeof status, "%5.1f%%  %.1f MB/s  %s left  (%zu of %zu files done)",
                                std::min(percent, 100.0), rate / 1e6, left, finished_, files_.size());
    // snprintf returns the length it wanted, which may exceed the buffer, so the view is cut to
    // the 127 characters stored.
    if (n > 0) terminal_.show_progress(std::string_view(status, std::min(static_cast<std::size_t>(n), sizeof status - 1)));
}

}  // namespace cellpost::cli
