#include "core_budget.hpp"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace cellpost::cli {

int CoreBudget::take(int wanted) {
    int free = free_.load();
    for (;;) {
        const int taken = wanted < free ? wanted : free;
        if (taken <= 0) return 0;
        if (free_.compare_exchange_weak(free, free - taken)) {
            lent_.fetch_add(taken);
            return taken;
        }
    }
}

namespace {

// One call's tasks, taken in turn by the caller and by helpers hired while
// tasks are left: before each task a worker hires as many idle cores as
// there are tasks nobody has taken, so cores that other files free while a
// large file is being checked join it. Each helper gives its core back when
// it finds no task left.
class Crew {
public:
    Crew(CoreBudget& budget, int count, TaskFunction task, void* argument)
        : budget_(budget), count_(count), task_(task), argument_(argument) {}

    void work() {
        for (int i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
            hire();
            task_(argument_, i);
        }
    }

    // Joins every helper, also those hired by helpers.
    void join() {
        for (;;) {
            std::thread helper;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (joined_ == helpers_.size()) return;
                helper = std::move(helpers_[joined_++]);
            }
            helper.join();
        }
    }

private:
    void hire() {
        const int left = count_ - next_.load();
        if (left <= 0) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        // Helpers hired but not yet at their first task take tasks too.
        const int wanted = left - starting_;
        if (wanted <= 0) return;
        const int cores = budget_.take(wanted);
        for (int k = 0; k < cores; ++k) {
            try {
                ++starting_;
                helpers_.emplace_back([this] { help(); });
            } catch (const std::exception&) {
                // Fewer helpers: the workers running take the tasks.
                --starting_;
                budget_.give(cores - k);
                return;
            }
        }
    }

    void help() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --starting_;
        }
        work();
        budget_.give(1);
    }

    CoreBudget& budget_;
    const int count_;
    const TaskFunction task_;
    void* const argument_;
    std::atomic<int> next_{0};
    std::mutex mutex_;
    std::vector<std::thread> helpers_;
    std::size_t joined_ = 0;
    int starting_ = 0;
};

}  // namespace

void CoreBudget::run(void* user, int count, TaskFunction task, void* argument) {
    Crew crew(*static_cast<CoreBudget*>(user), count, task, argument);
    crew.work();
    crew.join();
}

int CoreBudget::capacity(void* user) {
    const auto& budget = *static_cast<CoreBudget*>(user);
    const int free = budget.free_.load();
    const int lent = budget.lent_.load();
    const int others = (free > 0 ? free : 0) + (lent > 0 ? lent : 0);
    return others + 1;
}

}  // namespace cellpost::cli
