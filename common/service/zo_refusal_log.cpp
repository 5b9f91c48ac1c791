// ZoRefusalLog; see zo_refusal_log.h.
#include "zo_refusal_log.h"

#include <algorithm>

std::vector<ZoRefusalLog::Line> ZoRefusalLog::Refused(const std::string& address,
                                                      int64_t now_ms) {
  std::vector<Line> lines;
  auto it = _entries.find(address);
  if (it != _entries.end()) {
    _Count(it->second, address, now_ms, false, &lines);
    return lines;
  }
  // Only a new address that meets a full table pays for this walk. The counts held by the dropped
  // entries are returned with this call's lines, so they are not lost.
  if (_entries.size() >= _max_addresses) _DropExpired(now_ms, &lines);
  if (_entries.size() < _max_addresses) {
    _Count(_entries[address], address, now_ms, true, &lines);
  } else {
    _Count(_overflow, std::string(), now_ms, !_overflow_used, &lines);
    _overflow_used = true;
  }
  return lines;
}

bool ZoRefusalLog::Counting(const std::string& address, int64_t now_ms) const {
  auto it = _entries.find(address);
  const Entry* entry = nullptr;
  if (it != _entries.end()) {
    entry = &it->second;
  } else if (_entries.size() >= _max_addresses && _overflow_used) {
    entry = &_overflow;
  }
  return entry != nullptr && !_Over(*entry, now_ms) && entry->lines >= _lines_per_interval;
}

std::vector<ZoRefusalLog::Line> ZoRefusalLog::Due(int64_t now_ms) {
  std::vector<Line> lines;
  if (now_ms < _next_due_ms) return lines;
  // Worked out anew below from what is still held; an entry with nothing unlogged sets no due
  // time.
  _next_due_ms = std::numeric_limits<int64_t>::max();
  _DropExpired(now_ms, &lines);
  if (_overflow_used && _Over(_overflow, now_ms)) {
    if (_overflow.unlogged > 0) lines.push_back(Line{std::string(), _overflow.unlogged});
    _overflow = Entry();
    _overflow_used = false;
  }
  // What stays is due at the end of its stretch.
  for (const auto& entry : _entries) {
    if (entry.second.unlogged > 0) {
      _next_due_ms = std::min(_next_due_ms, entry.second.last_line_ms + _interval_ms);
    }
  }
  if (_overflow.unlogged > 0) {
    _next_due_ms = std::min(_next_due_ms, _overflow.last_line_ms + _interval_ms);
  }
  return lines;
}

// With one line per interval of 60000 ms, an event at 0 returns a line with 1, events at 10000 and
// 20000 are held, and one at 60000 opens a new stretch and returns a line with 3: the two held and
// itself.
void ZoRefusalLog::_Count(Entry& entry, const std::string& address, int64_t now_ms, bool first,
                          std::vector<Line>* lines) {
  ++entry.unlogged;
  // A new entry's last_line_ms of 0 is no real start, so first opens the stretch at now_ms
  // whatever the clock reads.
  if (first || _Over(entry, now_ms)) {
    entry.last_line_ms = now_ms;
    entry.lines = 0;
  }
  if (entry.lines < _lines_per_interval) {
    lines->push_back(Line{address, entry.unlogged});
    entry.unlogged = 0;
    ++entry.lines;
    return;
  }
  _next_due_ms = std::min(_next_due_ms, entry.last_line_ms + _interval_ms);
}

// Erasing goes on from the iterator that erase returns, since the erased one is no longer valid.
void ZoRefusalLog::_DropExpired(int64_t now_ms, std::vector<Line>* lines) {
  for (auto it = _entries.begin(); it != _entries.end();) {
    if (!_Over(it->second, now_ms)) {
      ++it;
      continue;
    }
    if (it->second.unlogged > 0) lines->push_back(Line{it->first, it->second.unlogged});
    it = _entries.erase(it);
  }
}
