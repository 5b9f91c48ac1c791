// The Fibre Channel calls of the agent's LUN requests; see vm_fc_manage.h.
#include "vm_fc_manage.h"

#include <errno.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "bl_directory.h"
#include "bl_log_manager.h"

#define FC_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

// One mount, unmount or check of a directory at a time in this process: two requests
// on one directory would interleave mount, test file and unmount. Directories are told
// apart by their resolved path, so that two spellings of one directory share a turn.
// An entry lives while a request holds or waits for it. A request whose turn is held
// by work stuck on the directory's LUN device does not wait for it (Held() false):
// before that work's mount ended, the directory's own storage does not show the hang.
class DirTurn {
 public:
  DirTurn(const std::string& dir, const LunStepHooks& hooks) : _key(Key(dir)) {
    std::unique_lock<std::mutex> lock(Table());
    Entry& entry = Entries()[_key];
    ++entry.users;
    while (entry.busy && !(entry.device != 0 && hooks.DeviceHangs(entry.device))) {
      // Work is given up by its waiter, which tells no one here: looked at now and then.
      Changed().wait_for(lock, std::chrono::milliseconds(kHangLookMs));
    }
    _held = !entry.busy;
    if (_held) entry.busy = true;
  }
  ~DirTurn() {
    std::lock_guard<std::mutex> lock(Table());
    auto it = Entries().find(_key);
    if (_held) {
      it->second.busy = false;
      it->second.device = 0;
    }
    if (--it->second.users == 0) Entries().erase(it);
    Changed().notify_all();
  }

  bool Held() const { return _held; }
  // The holder's work is on device from now.
  void Holds(dev_t device) {
    std::lock_guard<std::mutex> lock(Table());
    Entries()[_key].device = device;
  }

 private:
  DirTurn(const DirTurn&);
  DirTurn& operator=(const DirTurn&);

  static constexpr int kHangLookMs = 100;

  struct Entry {
    int users = 0;
    bool busy = false;
    dev_t device = 0;  // the LUN device the holder formats or mounts, 0 before
  };
  static std::string Key(const std::string& dir) {
    char* resolved = realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) return bl::BlDirectory::BlRemoveBackSlash(dir);
    std::string key(resolved);
    free(resolved);
    return key;
  }
  static std::mutex& Table() {
    static std::mutex table;
    return table;
  }
  static std::condition_variable& Changed() {
    static std::condition_variable changed;
    return changed;
  }
  static std::map<std::string, Entry>& Entries() {
    static std::map<std::string, Entry> entries;
    return entries;
  }

  std::string _key;
  bool _held = false;
};

// False, with a line, when the directory's turn is held by work stuck on its LUN.
bool TurnTaken(const DirTurn& turn, const std::string& dir) {
  if (turn.Held()) return true;
  FC_TRACE("dir[%s]: an earlier request on it still waits for its LUN device", dir.c_str());
  return false;
}

}  // namespace

bool LunPathIsAcceptable(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  bool has_name = false;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (part == "." || part == "..") return false;
    if (!part.empty()) has_name = true;
    begin = end + 1;
  }
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return has_name;
}

bool GetAgentavailableTarget(std::vector<AdapterInfo>& avaliable_adapters_info) {
  FC_TRACE("get agent avaliable target wwn is begin");
  FC_Handler handler;
  const bool found = handler.Getonlineadapterwwn(avaliable_adapters_info);
  if (found) {
    FC_TRACE("get agent avaliable target wwn is done");
  } else {
    FC_TRACE("get agent avaliable target wwn failed");
  }
  return found;
}

bool MountFcLunToDir(const MountArgs& args, const LunStorageLister& list_storage,
                     const LunStepHooks& hooks) {
  if (!LunPathIsAcceptable(args.mount_dir)) {
    FC_TRACE("mount dir[%s] refused: not an absolute path below /", args.mount_dir.c_str());
    return false;
  }
  DirTurn turn(args.mount_dir, hooks);
  if (!TurnTaken(turn, args.mount_dir)) return false;
  LunMountDir dir;
  const int err = dir.Open(GetLunMountRoots(), args.mount_dir, true, hooks);
  if (err != 0) {
    FC_TRACE("mount dir[%s] refused: %s", args.mount_dir.c_str(),
             err == EPERM       ? "not below a LunMountRoots directory"
             : err == ECANCELED ? "its directories could not be recorded"
                                : "no directory reached without links");
    hooks.Ended(false);
    return false;
  }
  FC_TRACE("mount agent lun[%d] adapter[%s] dir[%s] is begin", args.lun_num, args.target.c_str(),
           args.mount_dir.c_str());
  LunStepHooks steps = hooks;
  steps.device_found = [&turn, &hooks](dev_t device) {
    turn.Holds(device);
    hooks.DeviceFound(device);
  };
  FC_Handler handler(steps);
  const bool mounted = handler.AddScsi(args, dir, list_storage);
  if (mounted) {
    FC_TRACE("mount agent lun[%d] adapter[%s] dir[%s] is done", args.lun_num, args.target.c_str(),
             args.mount_dir.c_str());
  } else {
    FC_TRACE("mount agent lun[%d] adapter[%s] dir[%s] failed\n", args.lun_num,
             args.target.c_str(), args.mount_dir.c_str());
  }
  hooks.Ended(mounted);
  return mounted;
}

bool UmountFcLunDir(const std::string& dir, const LunStorageLister& list_storage,
                    const LunStepHooks& hooks) {
  if (!LunPathIsAcceptable(dir)) {
    FC_TRACE("unmount dir[%s] refused: not an absolute path below /", dir.c_str());
    return false;
  }
  DirTurn turn(dir, hooks);
  if (!TurnTaken(turn, dir)) return false;
  LunMountDir mount_dir;
  const int err = mount_dir.Open(GetLunMountRoots(), dir, false);
  if (err == ENOENT) return true;  // nothing there, nothing mounted
  if (err != 0) {
    // No directory a LUN is mounted on: with nothing mounted there is nothing to do.
    if (IsMountRootPath(dir) == 0) {
      FC_TRACE("dir[%s] is no mount point, nothing to unmount", dir.c_str());
      return true;
    }
    FC_TRACE("unmount dir[%s] refused: %s", dir.c_str(),
             err == EPERM ? "not below a LunMountRoots directory"
                          : "no directory reached without links");
    return false;
  }
  FC_Handler handler(hooks);
  return handler.RemoveScsi(mount_dir, list_storage);
}

bool CheckFcLunMounted(const std::string& dir, const LunStorageLister& list_storage,
                       const LunStepHooks& hooks) {
  if (!LunPathIsAcceptable(dir)) {
    FC_TRACE("check dir[%s] refused: not an absolute path below /", dir.c_str());
    return false;
  }
  DirTurn turn(dir, hooks);
  if (!TurnTaken(turn, dir)) return false;
  LunMountDir mount_dir;
  // Only a LUN below the roots is checked: the test file is written there and nowhere else.
  if (mount_dir.Open(GetLunMountRoots(), dir, false) != 0) return false;
  FC_Handler handler(hooks);
  return handler.CheckScsiMounted(mount_dir, list_storage);
}
