// Time functions: readers in four units, periods, sleeps and the time texts.
#include "bs_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ctime>

namespace {

// The units are read from finest to coarsest. Each reading is taken later than the one before, so
// the finer value, divided down, cannot exceed the coarser one unless the clock is set back in
// between.
TEST(BsTime, UnitsAgreeWithEachOtherAndTheClock) {
  int64_t ns = bs::BsTime::ToNanoSecond();
  int64_t us = bs::BsTime::ToMicroSecond();
  int64_t ms = bs::BsTime::ToMilliSecond();
  int64_t s = bs::BsTime::ToSecond();
  EXPECT_LE(ns / 1000, us);
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms / 1000, s);
  // A second may turn over between the first and the last reading, so a difference of 1 is
  // allowed.
  EXPECT_LE(s - ns / 1000000000, 1);
  EXPECT_LE(std::abs(s - static_cast<int64_t>(time(nullptr))), 1);
}

TEST(BsTime, PeriodsCountFromConstruction) {
  bs::BsTime start;
  EXPECT_EQ(start.SecondPeriod(), 0);
  EXPECT_LT(start.MilliSecondPeriod(), 100);
  // The sleep itself is measured on the steady clock and must last the full 30 ms. The BsTime
  // periods below get 1 ms of slack, in matching units: 29 ms, 29000 us and 29000000 ns.
  auto steady = std::chrono::steady_clock::now();
  bs::time_helper::MSleep(30);
  auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - steady).count();
  EXPECT_GE(slept, 30);
  EXPECT_GE(start.MilliSecondPeriod(), 29);
  EXPECT_GE(start.MicroSecondPeriod(), 29000);
  EXPECT_GE(start.NanoSecondPeriod(), 29000000);
}

TEST(BsTime, NonPositiveSleepReturnsAtOnce) {
  // A negative duration must not turn into a huge unsigned wait; it returns as quickly as 0 does.
  for (int ms : {0, -5}) {
    auto steady = std::chrono::steady_clock::now();
    bs::time_helper::MSleep(ms);
    EXPECT_LT(std::chrono::steady_clock::now() - steady, std::chrono::milliseconds(5)) << ms;
  }
}

TEST(BsTimeHelper, Texts) {
  struct Case { std::string got; std::string expect; };
  // The texts are in UTC: 86399 is the last second of the first day, and 951782400 is midnight on
  // a leap day. FormatTime returns 255 characters in full but gives an empty string for 300, so a
  // text that is too long is lost, not cut. INT64_MAX leads to a year that does not fit the
  // calendar fields, which also gives an empty text.
  const Case cases[] = {
      {bs::time_helper::HttpTime(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {bs::time_helper::HttpTime(86399), "Thu, 01 Jan 1970 23:59:59 GMT"},
      {bs::time_helper::HttpTime(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT"},
      {bs::time_helper::HttpTime(-86400), "Wed, 31 Dec 1969 00:00:00 GMT"},
      {bs::time_helper::HttpTime(INT64_MAX), ""},  // no broken-down form
      {bs::time_helper::FormatTime(0, "%Y"), "1970"},
      {bs::time_helper::FormatTime(951782400, "%Y-%m-%d %H:%M"), "2000-02-29 00:00"},
      {bs::time_helper::FormatTime(0, ""), ""},
      {bs::time_helper::FormatTime(0, std::string(300, 'x').c_str()), ""},
      {bs::time_helper::FormatTime(0, std::string(255, 'x').c_str()), std::string(255, 'x')},
      {bs::time_helper::FormatTime(INT64_MAX, "%Y"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expect);
  EXPECT_EQ(bs::time_helper::Str2Time("2020-01-01", "%Y-%m-%d"), 0);
  EXPECT_EQ(bs::time_helper::ParseHttpTime("Thu, 01 Jan 1970 00:00:01 GMT"), 0);
}

TEST(BsTimeHelper, CurrentTimeTextIsTheStampInDecimal) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t before = bs::time_helper::CurTimeStamp();
    std::string text = bs::time_helper::CurTimeStr();
    // The text is made between two stamp readings. If they agree, it belongs to that same second
    // and can be compared exactly; otherwise the attempt says nothing and is repeated, up to three
    // times.
    if (bs::time_helper::CurTimeStamp() != before) continue;  // crossed a second
    EXPECT_EQ(text, std::to_string(before));
    return;
  }
  FAIL() << "the second changed on every attempt";
}

}  // namespace
