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

std::mutex held_lock;
std::set<std::string> held;

}  // namespace

bool D3ODivNameHold::Take(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(held_lock);
  for (const std::string& name : names) {
    if (held.count(name) != 0 && !Holds(name)) {
      ZO_LOG(Error, "%s is held by another request", name.c_str());
      return false;
    }
  }
  for (const std::string& name : names) {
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
std::string D3ODivVmUuidHoldName(const std::string& uuid) {
  // libvirt takes a UUID in either case.
  std::string lower = uuid;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "vm uuid " + lower;
}
std::string D3ODivVmNameHoldName(const std::string& name) { return "vm name " + name; }
std::string D3ODivDirHoldName(const std::string& path) { return "directory " + path; }
std::string D3ODivPoolDirHoldName(const std::string& pool_uuid, const std::string& rel) {
  return "pool directory " + pool_uuid + " " + rel;
}
