/*
 * Hands the whole index range to the context's runner when it has one, else splits it between new
 * threads and the caller, which joins them before returning.
 */
#include "support/tasks.hpp"

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace cellpost {

void run_tasks(const ThreadsAndTasks& context, int count, TaskFunction task, void* argument) {
    if (count <= 0) return;
    if (context.tasks != nullptr) {
        context.tasks(context.tasks_user, count, task, argument);
        return;
    }
    std::vector<std::thread> threads;
    int started = 0;
    try {
        threads.reserve(static_cast<std::size_t>(count - 1));
        for (; started < count - 1; ++started) threads.emplace_back(task, argument, started);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // If count is 4 and the second thread cannot start, started stays 1 and the caller runs tasks
    // 1, 2 and 3 in turn.
    for (int i = started; i < count; ++i) task(argument, i);
    for (std::thread& thread : threads) thread.join();
}

int task_capacity(const ThreadsAndTasks& context) {
    const int threads = context.threads < 1 ? 1 : context.threads;
    if (context.tasks == nullptr || context.tasks_capacity == nullptr) return threads;
    const int capacity = context.tasks_capacity(context.tasks_user);
    // With 8 threads, a runner's 12 becomes 8 and its 0 becomes 1.
    return capacity < 1 ? 1 : capacity > threads ? threads : capacity;
}

}  // namespace cellpost
