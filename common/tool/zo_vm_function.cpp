/*
 * Wraps pthread creation and joining, a statfs free-space query and the collection of a command's
 * output lines, each reporting failure through a reserved return value.
 */
#include "zo_vm_function.h"

#include <pthread.h>
#include <sys/statfs.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "bl_function.h"

ZoThreadHandle ZoVmFunction::ZoCreateThread(ZoThreadFunc start_func, void* thread_param) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, start_func, thread_param) != 0) return kZoNoThread;
  return thread;
}

int ZoVmFunction::ZoWaitForObject(ZoThreadHandle wait_object, int milli_seconds, long seconds) {
  if (milli_seconds == -1) return pthread_join(wait_object, nullptr) == 0 ? 0 : -1;

  const long kNanoPerSecond = 1000000000L;
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds + milli_seconds / 1000;
  // With the clock at 0.9 s past a second and 1500 ms to wait, one second is added above and 500
  // ms here, giving 1.4 s, which the lines below carry into one more second and 0.4 s.
  deadline.tv_nsec += static_cast<long>(milli_seconds % 1000) * 1000000L;
  // Keep the nanosecond part within [0, 1 s) so the deadline is valid.
  deadline.tv_sec += deadline.tv_nsec / kNanoPerSecond;
  deadline.tv_nsec %= kNanoPerSecond;
  // A negative milli_seconds other than -1 can leave a negative remainder, so one second is
  // borrowed.
  if (deadline.tv_nsec < 0) {
    deadline.tv_nsec += kNanoPerSecond;
    deadline.tv_sec -= 1;
  }
  return pthread_timedjoin_np(wait_object, nullptr, &deadline) == 0 ? 0 : -1;
}

uint64_t ZoVmFunction::ZoGetVolumeRemainSize(char* dev_path) {
  struct statfs info;
  if (dev_path == nullptr || statfs(dev_path, &info) != 0) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(info.f_bsize) * static_cast<uint64_t>(info.f_bfree);
}

int32_t DoShellExec(const char* cmd, std::vector<std::string>& resvec) {
  resvec.clear();
  if (cmd == nullptr) return -1;
  // Lines that were collected count as a result even when the call reports -1.
  if (bl::BlFunction::ExeSystem2(cmd, resvec) == -1 && resvec.empty()) return -1;
  return static_cast<int32_t>(resvec.size());
}
