/*
 * Runs an object's Run() on a pthread and offers joining, timed joining, detaching and CPU
 * pinning. The handle _thread is the shared state: zero means that there is nothing to join, and a
 * successful join or detach resets it, so that a later JoinThread(), the destructor's included,
 * returns at once.
 */
#include "bl_thread.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace bl {

BlThread::BlThread() : _retval(0), _joinable(true), _stop_flag(false), _thread(0) {}

BlThread::~BlThread() { JoinThread(); }

bool BlThread::StartThread() {
  // Cleared before the thread exists, so a body that tests the flag at once never
  // sees a request left from an earlier run.
  _stop_flag = false;
  int rc = pthread_create(&_thread, nullptr, StartRoutine, this);
  if (rc != 0) {
    _thread = 0;
    std::printf("errno%d\n", rc);
    return false;
  }
  return true;
}

void* BlThread::StartRoutine(void* param) {
  static_cast<BlThread*>(param)->Run();
  return nullptr;
}

bool BlThread::JoinThread() {
  if (_thread == 0) return true;
  if (!_joinable) return false;
  void* result = nullptr;
  if (pthread_join(_thread, &result) != 0) return false;
  _retval = reinterpret_cast<intptr_t>(result);
  _thread = 0;
  return true;
}

bool BlThread::TimedJoinThread(unsigned int seconds, unsigned int milliseconds) {
  if (_thread == 0) return true;
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  // pthread_timedjoin_np() takes an absolute time with tv_nsec below one second, so the carry is
  // moved over. For 2 s and 1500 ms at tv_nsec 700000000, tv_sec grows by 3, tv_nsec reaches
  // 1200000000, and the carry makes that 4 and 200000000.
  deadline.tv_sec += seconds + milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  deadline.tv_sec += deadline.tv_nsec / 1000000000L;
  deadline.tv_nsec %= 1000000000L;
  if (pthread_timedjoin_np(_thread, nullptr, &deadline) != 0) return false;
  _thread = 0;
  return true;
}

bool BlThread::DetachThread() {
  if (_thread == 0) return false;
  if (pthread_detach(_thread) != 0) return false;
  _thread = 0;
  return true;
}

bool BlThread::CancelThread() { return DetachThread(); }

// Pins the calling thread, not the one behind _thread: a body that wants a CPU calls this itself.
bool BlThread::BindCpu(int cpunum) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpunum < 0 || cpunum >= CPU_SETSIZE) return false;
  CPU_SET(cpunum, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

int64_t BlThread::GetCurrentID() { return static_cast<int64_t>(pthread_self()); }

}  // namespace bl
