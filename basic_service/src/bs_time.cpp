// bs::BsTime on the system wall clock.
#include "bs_time.h"

#include <chrono>

namespace bs {

namespace {
// Reads the settable wall clock, not a steady one, so a later call can return a smaller number
// than an earlier one.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

BsTime::BsTime() : _n(NowNs()) {}

int64_t BsTime::ToSecond() { return NowNs() / 1000000000; }
int64_t BsTime::ToMilliSecond() { return NowNs() / 1000000; }
int64_t BsTime::ToMicroSecond() { return NowNs() / 1000; }
int64_t BsTime::ToNanoSecond() { return NowNs(); }

// Division cuts toward zero: 1999999999 ns after construction this gives 1, while
// MilliSecondPeriod gives 1999.
int64_t BsTime::SecondPeriod() const { return (NowNs() - _n) / 1000000000; }
int64_t BsTime::MilliSecondPeriod() const { return (NowNs() - _n) / 1000000; }
int64_t BsTime::MicroSecondPeriod() const { return (NowNs() - _n) / 1000; }
int64_t BsTime::NanoSecondPeriod() const { return NowNs() - _n; }

}  // namespace bs
