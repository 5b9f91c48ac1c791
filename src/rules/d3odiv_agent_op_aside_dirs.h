// The aside directories one owner holds by descriptor (d3odiv_agent_op_old_aside.h):
// those a request's record made or took (D3ODivRestoreJournal), or those one replay of
// a record took; and the pool directories an ORIGIN reached before its first change,
// which every later step on its old files goes through. The owner holds them for its
// life and lets them go when it ends, so no descriptor outlives the request or replay
// that took it, whatever a directory's name became meanwhile.
#ifndef SRC_D3ODIV_AGENT_OP_ASIDE_DIRS_H_
#define SRC_D3ODIV_AGENT_OP_ASIDE_DIRS_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

class D3ODivFd;
class D3ODivHeldDir;

// Keyed by the path a directory was made at: the file set aside is found, and removed,
// through it whatever the directory's name has become. Safe for the threads of its owner.
class D3ODivAsideDirs {
 public:
  D3ODivAsideDirs() = default;
  D3ODivAsideDirs(const D3ODivAsideDirs&) = delete;
  D3ODivAsideDirs& operator=(const D3ODivAsideDirs&) = delete;

  // The directory held for key; null when none is.
  std::shared_ptr<D3ODivFd> Find(const std::string& key) const;
  // Holds dir for key, unless one is held there already.
  void Hold(const std::string& key, std::shared_ptr<D3ODivFd> dir);
  // The directory of key was emptied. Its entry goes when its name still led to it
  // (here) and it was removed; one renamed stays held for the owner's next pass (its
  // record's end), which would otherwise take what now has its name for it, and goes
  // at that pass.
  void Emptied(const std::string& key, bool here);
  // The pool directory held for dir (a directory as the paths of the files in it name
  // it); null when none is.
  std::shared_ptr<const D3ODivHeldDir> Place(const std::string& dir) const;
  // Holds held for dir, unless one is held there already.
  void HoldPlace(const std::string& dir, std::shared_ptr<const D3ODivHeldDir> held);
  // Every directory let go (the owner's end).
  void Clear();

 private:
  struct Held {
    std::shared_ptr<D3ODivFd> dir;
    bool told = false;  // found renamed once, and said so
  };
  mutable std::mutex _lock;
  std::map<std::string, Held> _dirs;
  std::map<std::string, std::shared_ptr<const D3ODivHeldDir>> _places;
};

#endif  // SRC_D3ODIV_AGENT_OP_ASIDE_DIRS_H_
