// Parked threads; see bl_idle_threads.h.
#include "bl_idle_threads.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bl_log_manager.h"

namespace bl {

namespace {

// A task with what it runs under: its label and its caller's signal mask.
struct Task {
  std::string label;
  sigset_t mask;
  std::function<void()> run;
};

struct Parked {
  std::condition_variable wake;
  Task task;
  bool woken = false;
};

// Never destroyed: a parked thread may still wake while the process exits.
std::mutex& idle_lock = *new std::mutex;
// The last parked first: its stack and caches are the warmest.
std::vector<Parked*>& idle = *new std::vector<Parked*>;
std::chrono::milliseconds idle_wait = std::chrono::seconds(kBlIdleThreadSec);

// A failed log line is let go: the thread must go on to park all the same.
void LogEscaped(const std::string& label, const char* what) noexcept {
  try {
    TraceLog(__FILE__, __LINE__, "BlRunOnIdleThread", "%s ended by exception: %s",
             label.c_str(), what);
  } catch (...) {
  }
}

void Serve(Task task) {
  Parked self;
  for (;;) {
    pthread_sigmask(SIG_SETMASK, &task.mask, nullptr);
    try {
      task.run();
    } catch (const std::exception& e) {
      LogEscaped(task.label, e.what());
    } catch (...) {
      LogEscaped(task.label, "unknown exception");
    }
    // What the task holds goes now, not when the next task comes.
    task.run = nullptr;
    std::unique_lock<std::mutex> guard(idle_lock);
    if (idle.size() >= static_cast<size_t>(kBlIdleThreadsMax)) return;
    try {
      idle.push_back(&self);
    } catch (...) {
      return;
    }
    if (!self.wake.wait_for(guard, idle_wait, [&self] { return self.woken; })) {
      idle.erase(std::find(idle.begin(), idle.end(), &self));
      return;
    }
    task = std::move(self.task);
    self.woken = false;
  }
}

}  // namespace

bool BlRunOnIdleThread(const std::string& label, std::function<void()> task) {
  if (!task) return false;
  Task wrapped;
  try {
    wrapped.label = label;
  } catch (const std::exception&) {
    return false;
  }
  pthread_sigmask(SIG_BLOCK, nullptr, &wrapped.mask);
  wrapped.run = std::move(task);
  {
    std::lock_guard<std::mutex> guard(idle_lock);
    if (!idle.empty()) {
      Parked* parked = idle.back();
      idle.pop_back();
      parked->task = std::move(wrapped);
      parked->woken = true;
      // Under the lock: the thread cannot end (nor its Parked go) before it is woken.
      parked->wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(Serve, std::move(wrapped)).detach();
  } catch (const std::exception&) {
    // No thread (std::system_error), or no memory for its start.
    return false;
  }
  return true;
}

int BlIdleThreadCount() {
  std::lock_guard<std::mutex> guard(idle_lock);
  return static_cast<int>(idle.size());
}

void BlSetIdleThreadWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> guard(idle_lock);
  idle_wait = wait;
}

}  // namespace bl
