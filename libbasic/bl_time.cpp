/*
 * Converts microsecond times and epoch seconds to calendar text and back through the C library.
 * The zone depends on the method: FormatTime() writes UTC, ToUtcTime() reads local time and writes
 * UTC, while ToDateTime(), GetDay() and Str2Time() work in local time. A failed parse or breakdown
 * gives an empty text or 0.
 */
#include "bl_time.h"

#include <time.h>

#include <cmath>
#include <cstring>

namespace bl {

namespace {

const char kDateTimeFormat[] = "%Y-%m-%d %H:%M:%S";

std::string LocalText(time_t sec) {
  struct tm tm_local;
  char buf[32] = {0};
  if (localtime_r(&sec, &tm_local) == nullptr) return std::string();
  strftime(buf, sizeof(buf), kDateTimeFormat, &tm_local);
  return std::string(buf);
}

}  // namespace

std::string BlTime::GetTimeString() { return Now(REALTIME).ToDateTime(); }

uint64_t BlTime::GetUtcTime() {
  return static_cast<uint64_t>(Now(REALTIME).ToMicroSeconds()) * 100;
}

uint64_t BlTime::GetLocalTime() {
  time_t sec = static_cast<time_t>(Now(REALTIME).ToMicroSeconds() / 1000000);
  struct tm tm_local;
  if (localtime_r(&sec, &tm_local) == nullptr) return 0;
  return static_cast<uint64_t>(mktime(&tm_local)) * 10000000ULL;
}

std::string BlTime::ToUtcTime(const std::string& local_time) {
  char in[128] = {0};
  // Input beyond 127 bytes is cut; the last byte of the zeroed buffer still ends the text.
  std::strncpy(in, local_time.c_str(), sizeof(in) - 1);
  struct tm tm_local;
  std::memset(&tm_local, 0, sizeof(tm_local));
  if (strptime(in, kDateTimeFormat, &tm_local) == nullptr) return std::string();
  // With -1, mktime() works out whether daylight saving holds on that date. The 0 left by memset
  // would declare standard time and shift summer times.
  tm_local.tm_isdst = -1;
  time_t sec = mktime(&tm_local);
  struct tm tm_utc;
  if (gmtime_r(&sec, &tm_utc) == nullptr) return std::string();
  char out[64] = {0};
  strftime(out, sizeof(out), kDateTimeFormat, &tm_utc);
  return std::string(out);
}

std::string BlTime::FormatTime(uint64_t time, const char* format) {
  time_t sec = static_cast<time_t>(time);
  struct tm tm_utc;
  if (format == nullptr || gmtime_r(&sec, &tm_utc) == nullptr) return std::string();
  char buf[128] = {0};
  // On 0 the buffer's contents are unspecified, as when text and NUL exceed 128 bytes.
  if (strftime(buf, sizeof(buf), format, &tm_utc) == 0) return std::string();
  return std::string(buf);
}

uint64_t BlTime::Str2Time(const std::string& time, const char* format) {
  if (time.empty() || format == nullptr) return 0;
  struct tm tm_local;
  // strptime() sets just the fields its format names; with "%Y-%m-%d" the zeroed rest means local
  // midnight.
  std::memset(&tm_local, 0, sizeof(tm_local));
  if (strptime(time.c_str(), format, &tm_local) == nullptr) return 0;
  tm_local.tm_isdst = -1;
  return static_cast<uint64_t>(mktime(&tm_local));
}

std::string BlTime::ToDateTime() const {
  return LocalText(static_cast<time_t>(_usec / 1000000));
}

std::string BlTime::ToMilliDateTime() const { return ToDateTime(); }

int BlTime::GetDay() const {
  time_t sec = static_cast<time_t>(_usec / 1000000);
  struct tm tm_local;
  if (localtime_r(&sec, &tm_local) == nullptr) return 0;
  return tm_local.tm_mday;
}

BlTime BlTime::operator*(double d) const {
  // Halves round away from zero: 3 microseconds times 0.5 give 2, and -3 give -2.
  return BlTime(static_cast<int64_t>(std::llround(static_cast<double>(_usec) * d)));
}

BlTime BlTime::operator/(double d) const {
  return BlTime(static_cast<int64_t>(std::llround(static_cast<double>(_usec) / d)));
}

}  // namespace bl
