// ZoRefusalLog: how often refused connections are logged. A peer that is refused may
// connect as often as it likes, so the log gets at most one line per address per
// interval, carrying the number of refusals since that address's previous line, and
// the table of addresses is bounded: beyond the cap, refusals of addresses not in it
// are counted together under one line per interval. Not thread-safe: the accept
// thread alone uses it.
#ifndef COMMON_SERVICE_ZO_REFUSAL_LOG_H_
#define COMMON_SERVICE_ZO_REFUSAL_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class ZoRefusalLog {
 public:
  // One line to write: the address ("" for the addresses beyond the cap) and the
  // refusals it stands for.
  struct Line {
    std::string address;
    uint64_t refusals;
  };

  ZoRefusalLog(size_t max_addresses, int64_t interval_ms)
      : _max_addresses(max_addresses), _interval_ms(interval_ms) {}

  // Counts one refusal of address at now_ms (a monotonic clock) and returns the lines
  // due now: this address's when its last line is an interval old (or it has none),
  // and those of addresses dropped from a full table with refusals not yet logged.
  std::vector<Line> Refused(const std::string& address, int64_t now_ms);

  size_t TrackedAddresses() const { return _entries.size(); }

 private:
  struct Entry {
    int64_t last_line_ms = 0;
    uint64_t unlogged = 0;
  };

  // Counts into entry; appends its line when one is due.
  void _Count(Entry& entry, const std::string& address, int64_t now_ms, bool first,
              std::vector<Line>* lines);
  // Drops the entries whose last line is an interval old, logging what they still hold.
  void _DropExpired(int64_t now_ms, std::vector<Line>* lines);

  const size_t _max_addresses;
  const int64_t _interval_ms;
  std::unordered_map<std::string, Entry> _entries;
  Entry _overflow;
  bool _overflow_used = false;
};

#endif  // COMMON_SERVICE_ZO_REFUSAL_LOG_H_
