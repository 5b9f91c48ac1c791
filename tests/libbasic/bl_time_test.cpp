// Time values; the local-time cases run with the zone fixed to UTC+8.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "bl_time.h"

namespace {

class BlTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Remembered apart from the text, so that an unset TZ is unset again and not restored as an
    // empty one.
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    // POSIX zone strings count westward, so -8 means eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    // Makes the C library take up the new zone; setting the variable alone need not do so.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(BlTimeTest, ConversionsOfOneMoment) {
  // Microseconds since the epoch. The moment is 22:13:20 on the 14th in UTC, so eight hours more
  // carry it past midnight and GetDay gives the local 15.
  bl::BlTime t(1700000000000000LL);
  EXPECT_EQ(t.ToDateTime(), "2023-11-15 06:13:20");
  EXPECT_EQ(t.ToMilliDateTime(), "2023-11-15 06:13:20");
  EXPECT_EQ(t.GetDay(), 15);
  EXPECT_EQ(t.ToSeconds(), 1700000000LL);
  EXPECT_EQ(t.ToMilliSeconds(), 1700000000000LL);
  EXPECT_EQ(t.ToMicroSeconds(), 1700000000000000LL);
}

TEST_F(BlTimeTest, DivisionTruncatesTowardZero) {
  // -1.5 s becomes -1; rounding down would give -2.
  EXPECT_EQ(bl::BlTime(-1500000).ToSeconds(), -1);
  EXPECT_EQ(bl::BlTime(-1500).ToMilliSeconds(), -1);
}

TEST_F(BlTimeTest, Factories) {
  EXPECT_EQ(bl::BlTime::Seconds(3).ToMicroSeconds(), 3000000);
  EXPECT_EQ(bl::BlTime::MilliSeconds(3).ToMicroSeconds(), 3000);
  EXPECT_EQ(bl::BlTime::MicroSeconds(3).ToMicroSeconds(), 3);
}

TEST_F(BlTimeTest, Operators) {
  bl::BlTime a(1000), b(250);
  EXPECT_EQ((a + b).ToMicroSeconds(), 1250);
  EXPECT_EQ((a - b).ToMicroSeconds(), 750);
  EXPECT_EQ((-a).ToMicroSeconds(), -1000);
  EXPECT_DOUBLE_EQ(a / b, 4.0);
  EXPECT_EQ((a * 3).ToMicroSeconds(), 3000);
  EXPECT_EQ((bl::BlTime(3) * 0.5).ToMicroSeconds(), 2);  // 1.5 rounds to 2
  EXPECT_EQ((a / 3).ToMicroSeconds(), 333);
  EXPECT_EQ((a / 4.0).ToMicroSeconds(), 250);
  bl::BlTime c = a;
  c += b;
  c -= bl::BlTime(50);
  c *= 2;
  c /= 4;
  // Traced: 1000 + 250 = 1250, less 50 is 1200, doubled 2400, divided by four 600.
  EXPECT_EQ(c.ToMicroSeconds(), 600);
  EXPECT_TRUE(b < a);
  EXPECT_TRUE(a >= a);
  EXPECT_TRUE(a != b);
}

TEST_F(BlTimeTest, MonotonicClockNeverGoesBack) {
  bl::BlTime first = bl::BlTime::Now(bl::BlTime::MONOTONIC);
  bl::BlTime second = bl::BlTime::Now(bl::BlTime::MONOTONIC);
  // Equal is allowed, as both readings may fall in the same microsecond.
  EXPECT_GE(second.ToMicroSeconds(), first.ToMicroSeconds());
  EXPECT_GT(first.ToMicroSeconds(), 0);
}

TEST_F(BlTimeTest, RealtimeClockFollowsTheSystemClock) {
  int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t ours = bl::BlTime::Now(bl::BlTime::REALTIME).ToSeconds();
  EXPECT_LE(std::llabs(ours - now), 1);
  // The divisor treats this value as a count of 10 ns units, while GetLocalTime below is checked
  // in units of 100 ns.
  EXPECT_LE(std::llabs(static_cast<long long>(bl::BlTime::GetUtcTime() / 100000000ULL) - now), 1);
}

TEST_F(BlTimeTest, TimeStringIsLocalDateTime) {
  std::string text = bl::BlTime::GetTimeString();
  ASSERT_EQ(text.size(), 19u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
}

TEST_F(BlTimeTest, GetLocalTimeDropsTheSubSecondPart) {
  uint64_t local = bl::BlTime::GetLocalTime();
  EXPECT_EQ(local % 10000000ULL, 0u);
  // Compared with plain epoch seconds, so no eight-hour zone offset may be included.
  EXPECT_LE(std::llabs(static_cast<long long>(local / 10000000ULL) - time(nullptr)), 1);
}

TEST_F(BlTimeTest, TextConversions) {
  // The input is read as local time: 08:00 at UTC+8 is midnight UTC.
  EXPECT_EQ(bl::BlTime::ToUtcTime("2024-03-05 08:00:00"), "2024-03-05 00:00:00");
  EXPECT_EQ(bl::BlTime::FormatTime(0, "%Y"), "1970");
  EXPECT_EQ(bl::BlTime::FormatTime(1700000000, "%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20");
  EXPECT_EQ(bl::BlTime::Str2Time("", "%Y"), 0u);
  // Str2Time reads local time whereas FormatTime writes UTC, so in this zone the same 1700000000
  // has two texts eight hours apart.
  EXPECT_EQ(bl::BlTime::Str2Time("2023-11-15 06:13:20", "%Y-%m-%d %H:%M:%S"), 1700000000u);
}

}  // namespace
