#include "bl_idle_threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bl {

namespace {

struct Parked {
  std::condition_variable wake;
  std::function<void()> task;
};

// Never destroyed: a parked thread may still wake while the process exits.
std::mutex& idle_lock = *new std::mutex;
// The last parked first: its stack and caches are the warmest.
std::vector<Parked*>& idle = *new std::vector<Parked*>;

void Serve(std::function<void()> task) {
  Parked self;
  for (;;) {
    try {
      task();
    } catch (...) {
      // The task's own failure, which it had to handle itself: the thread goes on.
    }
    // What the task holds goes now, not when the next task comes.
    task = nullptr;
    std::unique_lock<std::mutex> guard(idle_lock);
    if (idle.size() >= static_cast<size_t>(kBlIdleThreadsMax)) return;
    try {
      idle.push_back(&self);
    } catch (...) {
      return;
    }
    if (!self.wake.wait_for(guard, std::chrono::seconds(kBlIdleThreadSec),
                            [&self] { return static_cast<bool>(self.task); })) {
      idle.erase(std::find(idle.begin(), idle.end(), &self));
      return;
    }
    task = std::move(self.task);
    self.task = nullptr;
  }
}

}  // namespace

bool BlRunOnIdleThread(std::function<void()> task) {
  if (!task) return false;
  {
    std::lock_guard<std::mutex> guard(idle_lock);
    if (!idle.empty()) {
      Parked* parked = idle.back();
      idle.pop_back();
      parked->task = std::move(task);
      // Under the lock: the thread cannot end (nor its Parked go) before it is woken.
      parked->wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(Serve, std::move(task)).detach();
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

}  // namespace bl
