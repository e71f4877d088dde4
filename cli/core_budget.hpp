// The cores the tool uses at once, shared by the files it processes side by
// side (-j) and by the ranges of one file's check (--threads): a check asks
// for helpers only while cores are idle, so that one large file among many
// small ones still keeps every core busy once the small ones are done.
#pragma once

#include <atomic>

#include "support/context.hpp"

namespace cellpost::cli {

class CoreBudget {
public:
    explicit CoreBudget(int cores) : free_(cores) {}

    // Takes up to `wanted` cores; how many it took.
    int take(int wanted);
    void give(int cores) { free_.fetch_add(cores); }

    // A Context::tasks runner: the caller and as many helper threads as there
    // are idle cores (at most count - 1) take the tasks in turn.
    static void run(void* user, int count, TaskFunction task, void* argument);
    // A Context::tasks_capacity: the caller and the cores idle now.
    static int capacity(void* user);

private:
    std::atomic<int> free_;
};

}  // namespace cellpost::cli
