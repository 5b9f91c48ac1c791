// How refused connections are thinned out in the log: one line per address and
// interval with the refusals it stands for, and a bounded table of addresses.
#include "zo_refusal_log.h"

#include <algorithm>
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

}  // namespace
