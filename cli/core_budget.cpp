#include "core_budget.hpp"

#include <exception>
#include <thread>
#include <vector>

namespace cellpost::cli {

int CoreBudget::take(int wanted) {
    int free = free_.load();
    for (;;) {
        const int taken = wanted < free ? wanted : free;
        if (taken <= 0) return 0;
        if (free_.compare_exchange_weak(free, free - taken)) return taken;
    }
}

void CoreBudget::run(void* user, int count, TaskFunction task, void* argument) {
    auto& budget = *static_cast<CoreBudget*>(user);
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(argument, i);
    };
    const int helpers = budget.take(count - 1);
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(helpers));
        for (int i = 0; i < helpers; ++i) threads.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer helpers: the caller and those running take the tasks.
    }
    work();
    for (std::thread& thread : threads) thread.join();
    budget.give(helpers);
}

}  // namespace cellpost::cli
