// What uses a block device of this host, told by what things are (device numbers,
// device and inode of files), never by how a path is spelled: mounts (by the file
// system's device number, and the device its source names), active swap areas,
// holders (device mapper, md), loop devices (the device or file each one reads, as the
// kernel reports it), and the paths the host's storage names (pools' sources and
// volumes, every path a domain's definitions name, in attributes or element text).
//
// A device is used when anything of these uses it, its partitions or the disk it is a
// partition of, also through loop devices and holders stacked on it (a loop device
// over it counts even while nothing is on the loop: its user set it up). Writing a
// device also writes what it reads: a loop device's backing device or file, a device
// mapper's slaves; a device whose writes reach what someone else uses is used too.
// A swap area or a loop device whose backing cannot be told counts as using every
// device. A loop device whose backing file's file system does not answer (within 2 s
// in the host's view) counts as used itself, with what is stacked on it, but uses no
// other device: its backing is a file on a file system that does not answer, which
// lies on no device whose own answers (a format or mount of a device whose file
// system is active is refused by the exclusive open besides).
#ifndef LANFREE_UNIX_BLOCK_USE_H_
#define LANFREE_UNIX_BLOCK_USE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// Where the kernel's tables are read and how a name or a loop device is resolved: the
// host's own (BlockHostView()), or a fixture tree in tests.
struct BlockView {
  std::string proc;  // <proc>/self/mountinfo, <proc>/swaps
  std::string sys;   // <sys>/dev/block/<major:minor>/..., <sys>/block/loop*/
  // What a path names now (stat, links followed); false when nothing can be told.
  std::function<bool(const std::string& path, struct stat* st)> stat_path;
  // What the bound loop device name (as in <sys>/block) of number loop reads: a block
  // device (S_IFBLK, st_rdev) or a file (S_IFREG, st_dev and st_ino). False when that
  // cannot be told; errno ENXIO when the device is no longer bound, ETIMEDOUT when the
  // backing's file system does not answer.
  std::function<bool(const std::string& name, dev_t loop, struct stat* backing)> loop_backing;
};
BlockView BlockHostView();

class BlockUse {
 public:
  // What a write to a device reaches beneath it. A device formatted or mounted whole (a
  // LUN) shares the devices beneath with no one: every other holder of them is a user.
  // A volume written in place (a logical volume, a partition) has its own extents of
  // what lies beneath, beside other volumes in theirs: the other holders of the devices
  // beneath are those volumes, not users of what it writes.
  enum Reach { kWhole, kOwnExtents };

  // Reads the mounts, swap areas and loop devices now, and resolves storage_paths;
  // holders and slaves are read when asked.
  explicit BlockUse(const std::vector<std::string>& storage_paths,
                    const BlockView& view = BlockHostView());

  // "" when nothing uses device; else the first use found, in words ("the backing
  // device of /dev/loop2, which is mounted on /srv"). The mount of id own_mount (from
  // mountinfo) is not counted: the caller's own.
  std::string UserOf(dev_t device, uint64_t own_mount = 0, Reach reach = kWhole) const;

 private:
  // A block device (S_ISBLK: rdev) or a file (dev, ino); nothing else is tracked.
  struct Thing {
    bool block = false;
    dev_t rdev = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Mount {
    uint64_t id;
    dev_t dev;
    std::string point;
  };
  struct Named {
    Thing what;
    std::string name;
  };
  struct Loop {
    dev_t dev;
    std::string name;
    Thing backing;
  };
  // What is not counted at one step: the user the walk came from.
  struct Skip {
    uint64_t mount = 0;
    dev_t loop = 0;
    dev_t holder = 0;
    bool holders = false;  // no holder counts: the volumes beside the one written
  };

  static bool ThingOf(const struct stat& st, Thing* thing);
  void _ReadMounts();
  void _ReadSwaps();
  void _ReadLoops();
  // The device, its partitions, and the disk it is a partition of.
  std::set<dev_t> _Family(dev_t device) const;
  std::vector<dev_t> _Linked(dev_t device, const char* dir, std::vector<std::string>* names)
      const;
  std::string _Name(dev_t device) const;
  std::string _DeviceUser(dev_t device, const Skip& skip, std::set<dev_t>* seen) const;
  std::string _FileUser(const Thing& file, dev_t skip_loop) const;
  // What the writes to device reach (a loop's backing, slaves) that someone else uses.
  std::string _Beneath(dev_t device, Reach reach, std::set<dev_t>* seen) const;
  // ", which is <use>" for a device stacked on another, "" when nothing uses it.
  std::string _Then(dev_t device, std::set<dev_t>* seen) const;

  BlockView _view;
  std::vector<Mount> _mounts;
  std::vector<Named> _swaps;
  std::vector<Loop> _loops;
  std::vector<Loop> _silent;  // loop devices whose backing does not answer
  std::vector<Named> _storage;
  std::vector<std::string> _unresolved;  // what counts as using every device
};

#endif  // LANFREE_UNIX_BLOCK_USE_H_
