// The aside directories of one owner.
#include "d3odiv_agent_op_aside_dirs.h"

#include <utility>

#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"

// Keeps two maps under one lock, one for aside directories and one for pool directories. Lookups
// hand out shared pointers, so a directory a caller has found stays open even if another thread
// erases its entry or clears the maps meanwhile.
std::shared_ptr<D3ODivFd> D3ODivAsideDirs::Find(const std::string& key) const {
  std::lock_guard<std::mutex> guard(_lock);
  const auto found = _dirs.find(key);
  return found != _dirs.end() ? found->second.dir : nullptr;
}

void D3ODivAsideDirs::Hold(const std::string& key, std::shared_ptr<D3ODivFd> dir) {
  std::lock_guard<std::mutex> guard(_lock);
  // An entry already there keeps its directory and its told mark, and the caller gets no sign of
  // it; Find tells which one is held.
  _dirs.emplace(key, Held{std::move(dir)});
}

void D3ODivAsideDirs::Emptied(const std::string& key, bool here) {
  std::lock_guard<std::mutex> guard(_lock);
  const auto found = _dirs.find(key);
  if (found == _dirs.end()) return;
  // With here false twice, the first call only sets told and the second erases; with here true the
  // first call erases.
  if (here || found->second.told) {
    _dirs.erase(found);
  } else {
    found->second.told = true;
  }
}

std::shared_ptr<const D3ODivHeldDir> D3ODivAsideDirs::Place(const std::string& dir) const {
  std::lock_guard<std::mutex> guard(_lock);
  const auto found = _places.find(dir);
  return found != _places.end() ? found->second : nullptr;
}

void D3ODivAsideDirs::HoldPlace(const std::string& dir,
                                std::shared_ptr<const D3ODivHeldDir> held) {
  std::lock_guard<std::mutex> guard(_lock);
  _places.emplace(dir, std::move(held));
}

void D3ODivAsideDirs::Clear() {
  // Closed outside the lock: a close on a network file system may take its time.
  std::map<std::string, Held> dirs;
  std::map<std::string, std::shared_ptr<const D3ODivHeldDir>> places;
  {
    std::lock_guard<std::mutex> guard(_lock);
    // Both maps are left empty but usable; a directory a caller still shares closes only when that
    // caller drops it.
    dirs.swap(_dirs);
    places.swap(_places);
  }
}
