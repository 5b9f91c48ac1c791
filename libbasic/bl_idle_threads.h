// Threads kept parked after their task for the next one. Waking a parked thread is one
// wake-up; a thread started anew waits longer for its first turn on a busy host (a
// request's set-up starts two: its worker and its bounded work). A thread parks for a
// while and ends when none took it by then; only a few park at once.
#ifndef LIBBASIC_BL_IDLE_THREADS_H_
#define LIBBASIC_BL_IDLE_THREADS_H_

#include <chrono>
#include <functional>
#include <string>

namespace bl {

// Threads parked at once at most, and how long one waits for a task before it ends.
constexpr int kBlIdleThreadsMax = 4;
constexpr int kBlIdleThreadSec = 10;

// Runs task on a parked thread, or on a new detached one, with the signal mask of the
// calling thread: a parked thread takes the caller's mask before the task. The task is
// destroyed on its thread once it returned. An exception it lets out ends the task
// alone: it is logged with label ("<label> ended by exception: <what>") and the thread
// parks as after any task. False when no thread could be started: task then never runs
// and is destroyed before the return.
bool BlRunOnIdleThread(const std::string& label, std::function<void()> task);

// Threads parked now (for the tests).
int BlIdleThreadCount();
// How long a thread that parks from now on waits for a task (kBlIdleThreadSec until
// set; the tests shorten it).
void BlSetIdleThreadWait(std::chrono::milliseconds wait);

}  // namespace bl

#endif  // LIBBASIC_BL_IDLE_THREADS_H_
