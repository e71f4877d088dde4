// Runs a few tasks of one operation side by side, on the caller's runner
// (Context::tasks) or on threads started for the call.
#pragma once

#include "support/context.hpp"

namespace cellpost {

// Runs task(argument, i) for i in [0, count) and returns when all have
// returned. Without a runner in the context, count - 1 threads are started
// and the caller runs the last task itself; a thread that cannot be started
// leaves its task to the caller, so every task runs whatever happens.
void run_tasks(const ThreadsAndTasks& context, int count, TaskFunction task, void* argument);

// How many threads a call of run_tasks could have now, the caller's
// included, at most `context.threads` and at least 1.
int task_capacity(const ThreadsAndTasks& context);

}  // namespace cellpost
