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

    // Takes up to `wanted` cores, lent until given back; how many it took.
    int take(int wanted);
    void give(int cores) {
        lent_.fetch_sub(cores);
        free_.fetch_add(cores);
    }
    // Cores that a batch's worker leaves for good, or that were never its.
    void add(int cores) { free_.fetch_add(cores); }

    // A Context::tasks runner: the caller and as many helper threads as there
    // are idle cores (at most count - 1) take the tasks in turn.
    static void run(void* user, int count, TaskFunction task, void* argument);
    // A Context::tasks_capacity: the caller, the cores idle now and those
    // lent to other calls (their tasks give them back soon); not the cores
    // that the batch's workers hold for their files.
    static int capacity(void* user);

private:
    std::atomic<int> free_;
    std::atomic<int> lent_{0};
};

}  // namespace cellpost::cli
