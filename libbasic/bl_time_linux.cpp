/*
 * Reads the wall clock for REALTIME and the monotonic clock otherwise, cutting nanoseconds down to
 * whole microseconds: 1999 ns count as 1.
 */
#include "bl_time.h"

#include <sys/time.h>
#include <time.h>

namespace bl {

BlTime BlTime::Now(Clock clock) {
  if (clock == REALTIME) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return BlTime(-1);
    return BlTime(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec);
  }
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return BlTime(-1);
  return BlTime(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

}  // namespace bl
