// The progress line of a batch: percent done, throughput and time left,
// fed by the library's read callback from any number of worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "terminal.hpp"

namespace cellpost::cli {

class Progress {
public:
    // `budgets[i]` is the number of bytes that file i is expected to take:
    // its size times the number of times the command reads it.
    Progress(Terminal& terminal, std::vector<std::int64_t> budgets);

    // The library's progress callback; `user` is a Slot.
    static void on_read(void* user, std::int64_t bytes_read, std::int64_t expected_size);

    struct Slot {
        Progress* owner;
        std::size_t index;
    };
    Slot slot(std::size_t index) { return Slot{this, index}; }

    // File `index` is done: its whole budget counts as done.
    void finish(std::size_t index);

private:
    using Clock = std::chrono::steady_clock;
    struct File {
        std::int64_t earlier_passes = 0;
        std::int64_t pass = 0;
        bool finished = false;
    };

    void update(std::size_t index, std::int64_t bytes_read);
    void draw_locked(Clock::time_point now);

    Terminal& terminal_;
    std::vector<std::int64_t> budgets_;
    std::vector<File> files_;
    std::int64_t total_budget_ = 0;
    std::int64_t bytes_read_ = 0;
    std::size_t finished_ = 0;
    Clock::time_point start_;
    Clock::time_point last_draw_;
    std::mutex mutex_;
};

}  // namespace cellpost::cli
