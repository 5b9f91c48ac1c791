// ZoRefusalLog; see zo_refusal_log.h.
#include "zo_refusal_log.h"

std::vector<ZoRefusalLog::Line> ZoRefusalLog::Refused(const std::string& address,
                                                      int64_t now_ms) {
  std::vector<Line> lines;
  auto it = _entries.find(address);
  if (it != _entries.end()) {
    _Count(it->second, address, now_ms, false, &lines);
    return lines;
  }
  if (_entries.size() >= _max_addresses) _DropExpired(now_ms, &lines);
  if (_entries.size() < _max_addresses) {
    _Count(_entries[address], address, now_ms, true, &lines);
  } else {
    _Count(_overflow, std::string(), now_ms, !_overflow_used, &lines);
    _overflow_used = true;
  }
  return lines;
}

void ZoRefusalLog::_Count(Entry& entry, const std::string& address, int64_t now_ms, bool first,
                          std::vector<Line>* lines) {
  ++entry.unlogged;
  if (first || now_ms - entry.last_line_ms >= _interval_ms) {
    lines->push_back(Line{address, entry.unlogged});
    entry.unlogged = 0;
    entry.last_line_ms = now_ms;
  }
}

void ZoRefusalLog::_DropExpired(int64_t now_ms, std::vector<Line>* lines) {
  for (auto it = _entries.begin(); it != _entries.end();) {
    if (now_ms - it->second.last_line_ms < _interval_ms) {
      ++it;
      continue;
    }
    if (it->second.unlogged > 0) lines->push_back(Line{it->first, it->second.unlogged});
    it = _entries.erase(it);
  }
}
