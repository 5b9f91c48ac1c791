// The users of block devices; see block_use.h.
#include "block_use.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "bl_directory.h"

namespace {

// A small kernel-made text file (proc, sysfs) whole; "" when it cannot be read.
std::string ReadSmall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string();
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (text.size() < (1u << 20) && (got = read(fd, buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  bl::BlDirectory::BlDirForEach(path, [&](const char* name, unsigned char) {
    names.push_back(name);
    return true;
  });
  return names;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string DevText(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// A "major:minor" text as mountinfo and sysfs write it; 0 when it is none.
dev_t ParseDev(const std::string& text) {
  unsigned int maj = 0, min = 0;
  char extra = 0;
  if (sscanf(text.c_str(), "%u:%u%c", &maj, &min, &extra) < 2 || (extra != 0 && extra != '\n')) {
    return 0;
  }
  return makedev(maj, min);
}

// The kernel writes blanks, tabs, newlines and backslashes in names as octal escapes.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool StatPath(const std::string& path, struct stat* st) { return stat(path.c_str(), st) == 0; }

// The kernel answers LOOP_GET_STATUS64 after a look-up of the backing file on its
// file system, which waits as long as that file system does (a file on a network mount
// whose server is gone). So the question is asked from a thread of its own and given up
// after kLoopStatusWait (errno ETIMEDOUT: its backing does not answer). A device whose
// question has not come back is not asked again until it has, so that the threads
// left waiting are one per loop device at most.
const std::chrono::seconds kLoopStatusWait(2);

struct LoopStatusAsk {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  bool ok = false;
  int err = 0;
  struct loop_info64 info = {};
};

std::mutex& AskingLock() {
  static std::mutex* lock = new std::mutex;  // outlives exit: a waiting thread may use it
  return *lock;
}
std::set<dev_t>& Asking() {
  static std::set<dev_t>* asking = new std::set<dev_t>;
  return *asking;
}

// Takes fd over.
bool LoopStatusWithin(int fd, dev_t loop, struct loop_info64* info) {
  {
    std::lock_guard<std::mutex> guard(AskingLock());
    if (!Asking().insert(loop).second) {
      close(fd);
      errno = ETIMEDOUT;
      return false;
    }
  }
  std::shared_ptr<LoopStatusAsk> ask;
  try {
    ask = std::make_shared<LoopStatusAsk>();
    std::thread([fd, loop, ask]() noexcept {
      struct loop_info64 got = {};
      const bool ok = ioctl(fd, LOOP_GET_STATUS64, &got) == 0;
      const int err = errno;
      close(fd);
      try {
        {
          std::lock_guard<std::mutex> guard(AskingLock());
          Asking().erase(loop);
        }
        std::lock_guard<std::mutex> guard(ask->lock);
        ask->done = true;
        ask->ok = ok;
        ask->err = err;
        ask->info = got;
        ask->answered.notify_all();
      } catch (...) {
        // A lock that failed: the asker's wait ends at its bound.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread (std::system_error) or no memory for it (std::bad_alloc).
    close(fd);
    std::lock_guard<std::mutex> guard(AskingLock());
    Asking().erase(loop);
    errno = EAGAIN;
    return false;
  }
  std::unique_lock<std::mutex> wait(ask->lock);
  if (!ask->answered.wait_for(wait, kLoopStatusWait, [&ask] { return ask->done; })) {
    errno = ETIMEDOUT;
    return false;
  }
  *info = ask->info;
  errno = ask->err;
  return ask->ok;
}

// The kernel's own account of what the loop device reads: device and inode of the
// backing file, and its device number when it is a block device. Asked through the
// device node, which must be that very device.
bool LoopBacking(const std::string& name, dev_t loop, struct stat* backing) {
  const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat node;
  if (fstat(fd, &node) != 0 || !S_ISBLK(node.st_mode) || node.st_rdev != loop) {
    const int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  struct loop_info64 info = {};
  if (!LoopStatusWithin(fd, loop, &info)) return false;
  *backing = {};
  backing->st_dev = static_cast<dev_t>(info.lo_device);
  backing->st_ino = static_cast<ino_t>(info.lo_inode);
  backing->st_rdev = static_cast<dev_t>(info.lo_rdevice);
  backing->st_mode = info.lo_rdevice != 0 ? S_IFBLK : S_IFREG;
  return true;
}

}  // namespace

BlockView BlockHostView() { return BlockView{"/proc", "/sys", StatPath, LoopBacking}; }

BlockUse::BlockUse(const std::vector<std::string>& storage_paths, const BlockView& view)
    : _view(view) {
  _ReadMounts();
  _ReadSwaps();
  _ReadLoops();
  for (const std::string& path : storage_paths) {
    struct stat st;
    Named named;
    named.name = path;
    // A path that names nothing now uses nothing.
    if (!path.empty() && path[0] == '/' && _view.stat_path(path, &st) && ThingOf(st, &named.what)) {
      _storage.push_back(named);
    }
  }
}

bool BlockUse::ThingOf(const struct stat& st, Thing* thing) {
  *thing = Thing();
  if (S_ISBLK(st.st_mode)) {
    thing->block = true;
    thing->rdev = st.st_rdev;
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  thing->dev = st.st_dev;
  thing->ino = st.st_ino;
  return true;
}

void BlockUse::_ReadMounts() {
  std::istringstream lines(ReadSmall(_view.proc + "/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string id, parent, device, root, point, field;
    if (!(in >> id >> parent >> device >> root >> point)) continue;
    while (in >> field && field != "-") {
    }
    std::string fs_type, source;
    in >> fs_type >> source;
    const uint64_t mount_id = std::strtoull(id.c_str(), nullptr, 10);
    point = Unescape(point);
    // File systems with anonymous numbers (btrfs among them) are found by their source.
    const dev_t dev = ParseDev(device);
    if (major(dev) != 0) _mounts.push_back({mount_id, dev, point});
    source = Unescape(source);
    struct stat st;
    if (!source.empty() && source[0] == '/' && _view.stat_path(source, &st) &&
        S_ISBLK(st.st_mode) && st.st_rdev != dev) {
      _mounts.push_back({mount_id, st.st_rdev, point});
    }
  }
}

void BlockUse::_ReadSwaps() {
  std::istringstream lines(ReadSmall(_view.proc + "/swaps"));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // Names hold no blank (escaped); the type and figures follow.
    std::istringstream fields(line);
    std::string name;
    if (!(fields >> name)) continue;
    Named swap;
    swap.name = Unescape(name);
    struct stat st;
    if (_view.stat_path(swap.name, &st) && ThingOf(st, &swap.what)) {
      _swaps.push_back(swap);
    } else {
      _unresolved.push_back("the swap area " + swap.name + ", which cannot be resolved");
    }
  }
}

void BlockUse::_ReadLoops() {
  const std::string block = _view.sys + "/block";
  for (const std::string& name : Entries(block)) {
    // Only a bound loop device has its loop/ directory.
    if (name.compare(0, 4, "loop") != 0 || !Exists(block + "/" + name + "/loop")) continue;
    Loop loop;
    loop.dev = ParseDev(ReadSmall(block + "/" + name + "/dev"));
    loop.name = name;
    struct stat backing;
    errno = 0;
    if (loop.dev != 0 && _view.loop_backing(name, loop.dev, &backing) &&
        ThingOf(backing, &loop.backing)) {
      _loops.push_back(loop);
    } else if (errno == ETIMEDOUT) {
      _silent.push_back(loop);
    } else if (errno != ENXIO) {  // ENXIO: detached since it was listed
      _unresolved.push_back("the loop device /dev/" + name + ", whose backing cannot be told");
    }
  }
}

std::vector<dev_t> BlockUse::_Linked(dev_t device, const char* dir,
                                     std::vector<std::string>* names) const {
  const std::string path = _view.sys + "/dev/block/" + DevText(device) + "/" + dir;
  std::vector<dev_t> devs;
  names->clear();
  for (const std::string& name : Entries(path)) {
    names->push_back(name);
    devs.push_back(ParseDev(ReadSmall(path + "/" + name + "/dev")));
  }
  return devs;
}

std::set<dev_t> BlockUse::_Family(dev_t device) const {
  std::set<dev_t> family{device};
  const std::string sys = _view.sys + "/dev/block/" + DevText(device);
  for (const std::string& name : Entries(sys)) {
    const dev_t part = ParseDev(ReadSmall(sys + "/" + name + "/dev"));
    if (part != 0 && Exists(sys + "/" + name + "/partition")) family.insert(part);
  }
  const dev_t disk = ParseDev(ReadSmall(sys + "/../dev"));
  if (disk != 0 && Exists(sys + "/partition")) family.insert(disk);
  return family;
}

std::string BlockUse::_Name(dev_t device) const {
  std::istringstream lines(ReadSmall(_view.sys + "/dev/block/" + DevText(device) + "/uevent"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 8, "DEVNAME=") == 0 && line.size() > 8) return "/dev/" + line.substr(8);
  }
  return "device " + DevText(device);
}

std::string BlockUse::_Then(dev_t device, std::set<dev_t>* seen) const {
  if (!seen->insert(device).second) return "";
  for (dev_t member : _Family(device)) {
    const std::string user = _DeviceUser(member, Skip(), seen);
    if (!user.empty()) return ", which is " + user;
  }
  return "";
}

std::string BlockUse::_DeviceUser(dev_t device, const Skip& skip, std::set<dev_t>* seen) const {
  for (const Loop& loop : _silent) {
    if (loop.dev == device) return "a loop device whose backing file does not answer";
  }
  for (const Mount& mount : _mounts) {
    if (mount.dev == device && mount.id != skip.mount) return "mounted on " + mount.point;
  }
  for (const Named& swap : _swaps) {
    if (swap.what.block && swap.what.rdev == device)
      return "an active swap area (" + swap.name + ")";
  }
  std::vector<std::string> names;
  const std::vector<dev_t> holders = _Linked(device, "holders", &names);
  for (size_t i = 0; i < holders.size(); ++i) {
    if (skip.holders || (holders[i] != 0 && holders[i] == skip.holder)) continue;
    return "held by " + names[i] + (holders[i] != 0 ? _Then(holders[i], seen) : "");
  }
  for (const Loop& loop : _loops) {
    if (loop.backing.block && loop.backing.rdev == device && loop.dev != skip.loop) {
      return "the backing device of /dev/" + loop.name + _Then(loop.dev, seen);
    }
  }
  for (const Named& named : _storage) {
    if (named.what.block && named.what.rdev == device) {
      return "named by the host's storage as " + named.name;
    }
  }
  // Files on it that are in use, where its file system is mounted nowhere in sight.
  for (const Loop& loop : _loops) {
    if (!loop.backing.block && loop.backing.dev == device && loop.dev != skip.loop) {
      return "the device of the backing file of /dev/" + loop.name + _Then(loop.dev, seen);
    }
  }
  for (const Named& swap : _swaps) {
    if (!swap.what.block && swap.what.dev == device) return "the device of swap file " + swap.name;
  }
  for (const Named& named : _storage) {
    if (!named.what.block && named.what.dev == device) {
      return "the device of " + named.name + ", which the host's storage names";
    }
  }
  return "";
}

std::string BlockUse::_FileUser(const Thing& file, dev_t skip_loop) const {
  const auto same = [&file](const Thing& other) {
    return !other.block && other.dev == file.dev && other.ino == file.ino;
  };
  for (const Loop& loop : _loops) {
    if (same(loop.backing) && loop.dev != skip_loop) return "the backing file of /dev/" + loop.name;
  }
  for (const Named& swap : _swaps) {
    if (same(swap.what)) return "an active swap file (" + swap.name + ")";
  }
  for (const Named& named : _storage) {
    if (same(named.what)) return "named by the host's storage as " + named.name;
  }
  return "";
}

std::string BlockUse::_Beneath(dev_t device, Reach reach, std::set<dev_t>* seen) const {
  const auto reached = [this, reach, seen](dev_t below, const Skip& skip) -> std::string {
    if (!seen->insert(below).second) return "";
    for (dev_t member : _Family(below)) {
      const std::string user = _DeviceUser(member, skip, seen);
      if (!user.empty()) return _Name(member) + ", which is " + user;
    }
    return _Beneath(below, reach, seen);
  };
  for (const Loop& loop : _loops) {
    if (loop.dev != device) continue;
    if (!loop.backing.block) {
      const std::string user = _FileUser(loop.backing, device);
      if (!user.empty()) return "a file that is " + user;
      continue;
    }
    Skip skip;
    skip.loop = device;
    const std::string user = reached(loop.backing.rdev, skip);
    if (!user.empty()) return user;
  }
  std::vector<std::string> names;
  for (dev_t slave : _Linked(device, "slaves", &names)) {
    if (slave == 0) continue;
    Skip skip;
    skip.holder = device;
    skip.holders = reach == kOwnExtents;
    const std::string user = reached(slave, skip);
    if (!user.empty()) return user;
  }
  return "";
}

std::string BlockUse::UserOf(dev_t device, uint64_t own_mount, Reach reach) const {
  std::set<dev_t> seen{device};
  Skip own;
  own.mount = own_mount;
  for (dev_t member : _Family(device)) {
    const std::string user = _DeviceUser(member, own, &seen);
    if (!user.empty()) return _Name(member) + " is " + user;
  }
  const std::string beneath = _Beneath(device, reach, &seen);
  if (!beneath.empty()) return _Name(device) + " writes into " + beneath;
  if (!_unresolved.empty()) return _unresolved.front() + ", counts as using every device";
  return "";
}
