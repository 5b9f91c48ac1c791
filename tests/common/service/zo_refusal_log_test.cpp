// How refused connections are thinned out in the log: one line per address and
// interval with the refusals it stands for (or the first few of each interval, then the
// count at its end), and a bounded table of addresses.
#include "zo_refusal_log.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

typedef std::vector<std::pair<std::string, uint64_t>> Lines;

Lines Refused(ZoRefusalLog& log, const std::string& address, int64_t now_ms) {
  Lines lines;
  for (const ZoRefusalLog::Line& line : log.Refused(address, now_ms)) {
    lines.emplace_back(line.address, line.refusals);
  }
  return lines;
}

TEST(RefusalLogTest, OneLinePerAddressAndIntervalWithTheCountSinceTheLast) {
  ZoRefusalLog log(8, 60000);
  const struct {
    const char* address;
    int64_t now_ms;
    Lines lines;
  } steps[] = {
      {"192.0.2.1", 1000, {{"192.0.2.1", 1}}},       // first refusal: logged at once
      {"192.0.2.1", 1001, {}},
      {"192.0.2.1", 30000, {}},
      {"2001:db8::1", 30000, {{"2001:db8::1", 1}}},  // each address on its own
      {"192.0.2.1", 60999, {}},                      // not yet a minute since its line
      {"192.0.2.1", 61000, {{"192.0.2.1", 4}}},      // the three unlogged and this one
      {"192.0.2.1", 121000, {{"192.0.2.1", 1}}},
      {"2001:db8::1", 500000, {{"2001:db8::1", 1}}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Refused(log, step.address, step.now_ms), step.lines)
        << step.address << " at " << step.now_ms;
  }
}

TEST(RefusalLogTest, TheTableOfAddressesIsBounded) {
  ZoRefusalLog log(2, 60000);
  EXPECT_EQ(Refused(log, "a", 0), (Lines{{"a", 1}}));
  EXPECT_EQ(Refused(log, "b", 10), (Lines{{"b", 1}}));
  EXPECT_EQ(Refused(log, "b", 20), Lines{});
  // Full: further addresses are counted together, one line an interval.
  EXPECT_EQ(Refused(log, "c", 30), (Lines{{"", 1}}));
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(Refused(log, "d" + std::to_string(i), 40 + i), Lines{});
  }
  EXPECT_EQ(log.TrackedAddresses(), 2u);
  EXPECT_EQ(Refused(log, "a", 50000), Lines{});  // a tracked address still counts apart
  // Once the entries' minute is over they make room, logging what they still hold.
  Lines made_room = Refused(log, "e", 60010);
  std::sort(made_room.begin(), made_room.end());
  EXPECT_EQ(made_room, (Lines{{"a", 1}, {"b", 1}, {"e", 1}}));
  EXPECT_EQ(log.TrackedAddresses(), 1u);
  EXPECT_EQ(Refused(log, "f", 60020), (Lines{{"f", 1}}));
  EXPECT_EQ(Refused(log, "g", 60031), (Lines{{"", 1001}}));
}

Lines Due(ZoRefusalLog& log, int64_t now_ms) {
  Lines lines;
  for (const ZoRefusalLog::Line& line : log.Due(now_ms)) {
    lines.emplace_back(line.address, line.refusals);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(RefusalLogTest, AFewLinesAStretchThenTheCountWhenItIsOver) {
  ZoRefusalLog log(8, 60000, 3);
  EXPECT_EQ(log.NextDueMs(), INT64_MAX) << "nothing held";
  const struct {
    const char* address;
    int64_t now_ms;
    Lines lines;
    bool counting_after;
  } steps[] = {
      {"192.0.2.1", 1000, {{"192.0.2.1", 1}}, false},  // the stretch begins
      {"192.0.2.1", 2000, {{"192.0.2.1", 1}}, false},
      {"192.0.2.1", 3000, {{"192.0.2.1", 1}}, true},   // its third line: the rest counted
      {"192.0.2.1", 4000, {}, true},
      {"192.0.2.1", 5000, {}, true},
      {"2001:db8::1", 5000, {{"2001:db8::1", 1}}, false},  // each address on its own
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Refused(log, step.address, step.now_ms), step.lines)
        << step.address << " at " << step.now_ms;
    EXPECT_EQ(log.Counting(step.address, step.now_ms), step.counting_after)
        << step.address << " at " << step.now_ms;
  }
  // The count falls due when the stretch is over, not before; the address starts afresh.
  EXPECT_EQ(log.NextDueMs(), 61000);
  EXPECT_EQ(Due(log, 60999), Lines{});
  EXPECT_EQ(Due(log, 61000), (Lines{{"192.0.2.1", 2}}));
  EXPECT_FALSE(log.Counting("192.0.2.1", 61000));
  EXPECT_EQ(log.NextDueMs(), INT64_MAX);
  EXPECT_EQ(Due(log, 200000), Lines{}) << "logged once";
  EXPECT_EQ(Refused(log, "192.0.2.1", 61001), (Lines{{"192.0.2.1", 1}}));
  // Without a sweep, the next event after the stretch carries the count.
  for (int64_t at : {61002, 61003, 61004, 61005}) Refused(log, "192.0.2.1", at);
  EXPECT_EQ(Refused(log, "192.0.2.1", 130000), (Lines{{"192.0.2.1", 3}}));
}

TEST(RefusalLogTest, AddressesBeyondTheCapAreCountedAndSweptTogether) {
  ZoRefusalLog log(1, 60000, 2);
  EXPECT_EQ(Refused(log, "a", 0), (Lines{{"a", 1}}));
  EXPECT_EQ(Refused(log, "b", 10), (Lines{{"", 1}}));
  EXPECT_EQ(Refused(log, "c", 20), (Lines{{"", 1}}));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Refused(log, "d" + std::to_string(i), 30 + i), Lines{});
  EXPECT_TRUE(log.Counting("e", 200));
  EXPECT_FALSE(log.Counting("a", 200)) << "a has a line left";
  EXPECT_EQ(Due(log, 60010), (Lines{{"", 100}}));
  EXPECT_EQ(log.TrackedAddresses(), 0u);
  EXPECT_FALSE(log.Counting("e", 60010));
}

}  // namespace
