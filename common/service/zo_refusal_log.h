// ZoRefusalLog: how often connections a peer can make the agent close are logged
// (connections refused at accept, connections closed without a whole request frame). A
// peer may connect as often as it likes, so each address gets a stretch of one interval
// from its first line: the first lines_per_interval events of a stretch get a line each,
// the rest are counted, and their count is logged when the stretch is over (Due) or at the
// address's next event after it. The table of addresses is bounded: beyond the cap,
// events of addresses not in it are counted together, as one address. Not thread-safe:
// the accept thread alone uses it.
#ifndef COMMON_SERVICE_ZO_REFUSAL_LOG_H_
#define COMMON_SERVICE_ZO_REFUSAL_LOG_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

class ZoRefusalLog {
 public:
  // One line to write: the address ("" for the addresses beyond the cap) and the
  // refusals it stands for, this one included when it is the line of an event.
  struct Line {
    std::string address;
    uint64_t refusals;
  };

  ZoRefusalLog(size_t max_addresses, int64_t interval_ms, uint64_t lines_per_interval = 1)
      : _max_addresses(max_addresses),
        _interval_ms(interval_ms),
        _lines_per_interval(lines_per_interval < 1 ? 1 : lines_per_interval) {}

  // Counts one refusal of address at now_ms (a monotonic clock) and returns the lines
  // due now: this address's when its stretch has lines left (or it has none, or its
  // stretch is over), and those of addresses dropped from a full table with refusals not
  // yet logged.
  std::vector<Line> Refused(const std::string& address, int64_t now_ms);
  // Whether a refusal of address at now_ms would be counted without a line of its own.
  bool Counting(const std::string& address, int64_t now_ms) const;
  // The counts of the stretches that are over at now_ms; those addresses are forgotten.
  std::vector<Line> Due(int64_t now_ms);
  // When the next count falls due (for Due), or the largest value when none is held.
  int64_t NextDueMs() const { return _next_due_ms; }

  size_t TrackedAddresses() const { return _entries.size(); }

 private:
  struct Entry {
    int64_t last_line_ms = 0;
    // Lines of the stretch that began at last_line_ms.
    uint64_t lines = 0;
    uint64_t unlogged = 0;
  };

  // Counts into entry; appends its line when one is due.
  void _Count(Entry& entry, const std::string& address, int64_t now_ms, bool first,
              std::vector<Line>* lines);
  bool _Over(const Entry& entry, int64_t now_ms) const {
    return now_ms - entry.last_line_ms >= _interval_ms;
  }
  // Drops the entries whose stretch is over, logging what they still hold.
  void _DropExpired(int64_t now_ms, std::vector<Line>* lines);

  const size_t _max_addresses;
  const int64_t _interval_ms;
  const uint64_t _lines_per_interval;
  std::unordered_map<std::string, Entry> _entries;
  Entry _overflow;
  bool _overflow_used = false;
  int64_t _next_due_ms = std::numeric_limits<int64_t>::max();
};

#endif  // COMMON_SERVICE_ZO_REFUSAL_LOG_H_
