// bl::BlTime: a point in time or a duration in signed 64-bit microseconds, read from
// the real-time or the monotonic clock, with local date-time texts "%Y-%m-%d %H:%M:%S".
#ifndef LIBBASIC_BL_TIME_H_
#define LIBBASIC_BL_TIME_H_

#include <cstdint>
#include <string>

namespace bl {

class BlTime {
 public:
  enum Clock : int32_t { REALTIME = 0, MONOTONIC = 1 };

  BlTime() : _usec(0) {}
  explicit BlTime(int64_t usec) : _usec(usec) {}

  // -1 microseconds when the clock cannot be read.
  static BlTime Now(Clock clock);
  static BlTime Seconds(int64_t t) { return BlTime(t * 1000000); }
  static BlTime MilliSeconds(int64_t t) { return BlTime(t * 1000); }
  static BlTime MicroSeconds(int64_t t) { return BlTime(t); }

  // Local "YYYY-MM-DD HH:MM:SS" of the real-time clock now.
  static std::string GetTimeString();
  // Real-time microseconds times 100.
  static uint64_t GetUtcTime();
  // The current epoch second through local broken-down time and back, times 10000000.
  static uint64_t GetLocalTime();
  // A local date-time text as the same moment in UTC.
  static std::string ToUtcTime(const std::string& local_time);
  // Epoch second `time` as UTC, formatted with strftime (at most 127 characters).
  static std::string FormatTime(uint64_t time, const char* format);
  // A local time text parsed with strptime; 0 for an empty text.
  static uint64_t Str2Time(const std::string& time, const char* format);

  int64_t ToSeconds() const { return _usec / 1000000; }
  int64_t ToMilliSeconds() const { return _usec / 1000; }
  int64_t ToMicroSeconds() const { return _usec; }
  std::string ToDateTime() const;
  // Same text as ToDateTime(): there is no millisecond field.
  std::string ToMilliDateTime() const;
  // Local day of the month, 1 to 31.
  int GetDay() const;

  BlTime operator-() const { return BlTime(-_usec); }
  BlTime operator+(const BlTime& o) const { return BlTime(_usec + o._usec); }
  BlTime operator-(const BlTime& o) const { return BlTime(_usec - o._usec); }
  BlTime& operator+=(const BlTime& o) { _usec += o._usec; return *this; }
  BlTime& operator-=(const BlTime& o) { _usec -= o._usec; return *this; }
  bool operator==(const BlTime& o) const { return _usec == o._usec; }
  bool operator!=(const BlTime& o) const { return _usec != o._usec; }
  bool operator<(const BlTime& o) const { return _usec < o._usec; }
  bool operator<=(const BlTime& o) const { return _usec <= o._usec; }
  bool operator>(const BlTime& o) const { return _usec > o._usec; }
  bool operator>=(const BlTime& o) const { return _usec >= o._usec; }
  double operator/(const BlTime& o) const {
    return static_cast<double>(_usec) / static_cast<double>(o._usec);
  }
  BlTime operator*(int n) const { return BlTime(_usec * n); }
  BlTime operator*(int64_t n) const { return BlTime(_usec * n); }
  // Products and quotients with a double are rounded to the nearest microsecond.
  BlTime operator*(double d) const;
  BlTime operator/(int n) const { return BlTime(_usec / n); }
  BlTime operator/(int64_t n) const { return BlTime(_usec / n); }
  BlTime operator/(double d) const;
  BlTime& operator*=(int n) { _usec *= n; return *this; }
  BlTime& operator*=(int64_t n) { _usec *= n; return *this; }
  BlTime& operator*=(double d) { *this = *this * d; return *this; }
  BlTime& operator/=(int n) { _usec /= n; return *this; }
  BlTime& operator/=(int64_t n) { _usec /= n; return *this; }
  BlTime& operator/=(double d) { *this = *this / d; return *this; }

 private:
  int64_t _usec;
};

}  // namespace bl

#endif  // LIBBASIC_BL_TIME_H_
