// bs::BsTime reads the wall clock (the one the system time is set by, not a
// monotonic one) in four units and measures the time since the object was
// made; bs::time_helper sleeps and turns seconds since the epoch into text.
#ifndef BS_TIME_H
#define BS_TIME_H

#include <cstdint>
#include <string>

namespace bs {

class BsTime {
 public:
  BsTime();
  static int64_t ToSecond();
  static int64_t ToMilliSecond();
  static int64_t ToMicroSecond();
  static int64_t ToNanoSecond();
  // Negative when the system time was set back after construction.
  int64_t SecondPeriod() const;
  int64_t MilliSecondPeriod() const;
  int64_t MicroSecondPeriod() const;
  int64_t NanoSecondPeriod() const;

 private:
  BsTime& operator=(const BsTime&) = delete;
  int64_t _n;  // nanoseconds since the epoch at construction
};

namespace time_helper {

// num <= 0 returns at once; a sleep cut short by a signal is resumed.
void MSleep(int num);
// "Thu, 01 Jan 1970 00:00:00 GMT"; "" when t has no broken-down UTC form.
std::string HttpTime(int64_t t);
// strftime of t in UTC into at most 255 characters; "" when it does not fit,
// produces nothing or t has no broken-down form.
std::string FormatTime(int64_t t, const char* fmt);
// Declared parsers that the library does not provide: 0 for any text.
int64_t Str2Time(const std::string& time, const char* formart);
int64_t ParseHttpTime(const char* buf);
int64_t CurTimeStamp();
std::string CurTimeStr();

}  // namespace time_helper
}  // namespace bs

#endif  // BS_TIME_H
