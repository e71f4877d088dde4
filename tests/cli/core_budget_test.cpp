#include "core_budget.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace cellpost::cli {
namespace {

struct Tally {
    std::vector<std::atomic<int>> runs;
    explicit Tally(int count) : runs(static_cast<std::size_t>(count)) {}
    static void task(void* self, int i) { ++static_cast<Tally*>(self)->runs[static_cast<std::size_t>(i)]; }
};

TEST(CoreBudget, RunsEveryTaskOnceWithAndWithoutIdleCores) {
    for (const int cores : {0, 1, 3, 16}) {
        SCOPED_TRACE(cores);
        CoreBudget budget(cores);
        Tally tally(9);
        CoreBudget::run(&budget, 9, &Tally::task, &tally);
        for (const auto& runs : tally.runs) EXPECT_EQ(runs.load(), 1);
        // Every helper gave its core back.
        EXPECT_EQ(budget.take(100), cores);
    }
}

// What a call could have: the caller, the idle cores and those lent to
// other calls, which come back; not those the batch's workers hold.
TEST(CoreBudget, CapacityCountsIdleAndLentCoresButNotTheWorkers) {
    CoreBudget budget(0);
    EXPECT_EQ(CoreBudget::capacity(&budget), 1);
    budget.add(3);
    EXPECT_EQ(CoreBudget::capacity(&budget), 4);
    EXPECT_EQ(budget.take(2), 2);
    EXPECT_EQ(CoreBudget::capacity(&budget), 4);
    budget.give(2);
    EXPECT_EQ(CoreBudget::capacity(&budget), 4);
    EXPECT_EQ(budget.take(5), 3);
    budget.give(3);
    EXPECT_EQ(budget.take(100), 3);
}

// Cores freed while the tasks run (other files of a batch finishing) are
// hired for the tasks still left.
TEST(CoreBudget, HiresCoresFreedDuringTheRun) {
    struct Shared {
        CoreBudget budget{0};
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        int most_at_once = 0;
    } shared;
    const auto task = [](void* user, int i) {
        auto& s = *static_cast<Shared*>(user);
        // The first task frees two cores, as finished neighbours would.
        if (i == 0) {
            s.budget.add(2);
            return;
        }
        std::unique_lock<std::mutex> lock(s.mutex);
        ++s.running;
        if (s.running > s.most_at_once) s.most_at_once = s.running;
        s.changed.notify_all();
        // Tasks 1 to 3 wait for each other (bounded, so that a fault fails
        // the test instead of hanging it).
        s.changed.wait_for(lock, std::chrono::seconds(20), [&] { return s.most_at_once == 3; });
        --s.running;
    };
    CoreBudget::run(&shared, 4, task, &shared);
    EXPECT_EQ(shared.most_at_once, 3);
    EXPECT_EQ(shared.budget.take(100), 2);
}

}  // namespace
}  // namespace cellpost::cli
