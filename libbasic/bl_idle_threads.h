// Threads kept parked after their task for the next one. Waking a parked thread is one
// wake-up; a thread started anew waits longer for its first turn on a busy host (a
// request's set-up starts two: its worker and its bounded work). A thread parks for a
// while and ends when none took it by then; only a few park at once.
#ifndef LIBBASIC_BL_IDLE_THREADS_H_
#define LIBBASIC_BL_IDLE_THREADS_H_

#include <functional>

namespace bl {

// Threads parked at once at most, and how long one waits for a task before it ends.
constexpr int kBlIdleThreadsMax = 4;
constexpr int kBlIdleThreadSec = 10;

// Runs task on a parked thread, or on a new detached one, with the signal mask of the
// thread that started it (a parked one serves only tasks of threads of the same mask, as
// the agent's all are). The task is destroyed on its thread once it returned; an
// exception it lets out ends it alone. False when no thread could be started (task then
// never runs).
bool BlRunOnIdleThread(std::function<void()> task);

// Threads parked now (for the tests).
int BlIdleThreadCount();

}  // namespace bl

#endif  // LIBBASIC_BL_IDLE_THREADS_H_
