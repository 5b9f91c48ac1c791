// The process's one registry of held names.
#include "d3odiv_agent_op_name_hold.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "bl_log_manager.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Guards held, the set shared by the holders of the process. Take and Release lock it for their
// whole body, so a check and the inserts after it are one step. Holds reads only its own object's
// _names and takes no lock, so Take can call it with this non-recursive mutex locked.
std::mutex held_lock;
std::set<std::string> held;

}  // namespace

bool D3ODivNameHold::Take(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(held_lock);
  // Checked in full before the first insert, so a refusal has nothing to roll back.
  for (const std::string& name : names) {
    if (held.count(name) != 0 && !Holds(name)) {
      ZO_LOG(Error, "%s is held by another request", name.c_str());
      return false;
    }
  }
  for (const std::string& name : names) {
    // insert reports false for a name repeated in names or held already, so _names lists each
    // once.
    if (held.insert(name).second) _names.push_back(name);
  }
  return true;
}

void D3ODivNameHold::Release() {
  std::lock_guard<std::mutex> guard(held_lock);
  for (const std::string& name : _names) held.erase(name);
  _names.clear();
}

bool D3ODivNameHold::Holds(const std::string& name) const {
  return std::find(_names.begin(), _names.end(), name) != _names.end();
}

std::string D3ODivVolumeHoldName(const std::string& path) { return "volume " + path; }
std::string D3ODivCanonicalUuid(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at == text.size()) return "";
  std::string hex;
  // Stops at 32 digits: a '-' after the last one falls to the blanks-only loop and is refused.
  while (hex.size() < 32 && at < text.size()) {
    const char c = text[at];
    // Separators only between the pairs of digits of a byte.
    if ((c == '-' || c == ' ') && hex.size() % 2 == 0) {
      ++at;
      continue;
    }
    // A separator inside a pair ends here too: "1-2" gives "".
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ++at;
  }
  if (hex.size() != 32) return "";
  for (; at < text.size(); ++at) {
    if (!std::isspace(static_cast<unsigned char>(text[at]))) return "";
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string D3ODivUuidHoldKey(const std::string& uuid) {
  const std::string canonical = D3ODivCanonicalUuid(uuid);
  // The fallback below cannot equal another UUID's key, since text in canonical form parses to
  // itself.
  if (!canonical.empty()) return canonical;
  std::string lower = uuid;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string D3ODivVmUuidHoldName(const std::string& uuid) {
  return "vm uuid " + D3ODivUuidHoldKey(uuid);
}
std::string D3ODivVmNameHoldName(const std::string& name) { return "vm name " + name; }
std::string D3ODivDirHoldName(const std::string& path) { return "directory " + path; }
std::string D3ODivPoolDirHoldName(const std::string& pool_uuid, const std::string& rel) {
  return "pool directory " + D3ODivUuidHoldKey(pool_uuid) + " " + rel;
}
