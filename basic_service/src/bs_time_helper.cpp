// Free time functions of bs::time_helper. The broken-down time comes from the
// reentrant gmtime_r, so concurrent callers do not share a buffer.
#include <cerrno>
#include <ctime>

#include "bs_string_helper.h"
#include "bs_time.h"

namespace bs {
namespace time_helper {

namespace {
const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// False when the year does not fit the int in struct tm. The callers leave their tm uninitialised,
// so it must not be read then.
bool BrokenDownUtc(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return gmtime_r(&tt, out) != nullptr;
}
}  // namespace

void MSleep(int num) {
  if (num <= 0) return;
  // 1500 ms becomes 1 s and 500 * 1000000 = 500000000 ns; the remainder keeps the second field
  // below the 1000000000 that nanosleep refuses.
  struct timespec left = {num / 1000, static_cast<long>(num % 1000) * 1000000L};
  // A signal leaves the unslept time in left, so the next turn sleeps just the rest; another error
  // ends the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string HttpTime(int64_t t) {
  struct tm tm;
  if (!BrokenDownUtc(t, &tm)) return std::string();
  // Fixed English names, since strftime would follow the locale. For t = 0 this gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  return string_helper::sprintf("%s, %2.2d %s %4.4d %2.2d:%2.2d:%2.2d GMT", days[tm.tm_wday],
                                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
}

std::string FormatTime(int64_t t, const char* fmt) {
  struct tm tm;
  if (!BrokenDownUtc(t, &tm)) return std::string();
  char buf[256] = {0};
  // Text that does not fit in 256 bytes with its terminator makes n 0, hence an empty string.
  size_t n = strftime(buf, sizeof(buf), fmt, &tm);
  return std::string(buf, n);
}

int64_t Str2Time(const std::string&, const char*) { return 0; }

int64_t ParseHttpTime(const char*) { return 0; }

int64_t CurTimeStamp() { return static_cast<int64_t>(time(nullptr)); }

std::string CurTimeStr() { return string_helper::sprintf("%ld", static_cast<long>(CurTimeStamp())); }

}  // namespace time_helper
}  // namespace bs
