// Where LUN mounts may go, and the checks that keep them there: the mount roots of
// the "LunMountRoots" setting, LunMountDir (a mount directory reached from its root
// without links, with the descriptors that pin it), and the test that a device about
// to be formatted is used by nothing on the host.
//
// A peer names the mount directory and, through the target and LUN number, the
// device; neither may reach beyond a directory below a root, or data the host uses.
#ifndef LANFREE_UNIX_LUN_MOUNT_DIR_H_
#define LANFREE_UNIX_LUN_MOUNT_DIR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where backup servers' LUNs go when the setting is absent or empty.
extern const char kLunMountRootsDefault[];

// Parses the comma-separated roots (blanks around an entry ignored). Each entry must
// be an absolute path other than "/" without "." or ".." component or control
// character; repeated and trailing "/" are dropped. False with *bad_entry naming the
// first entry that is not one. Only blanks: the default.
bool ParseLunMountRoots(const std::string& text, std::vector<std::string>* roots,
                        std::string* bad_entry);
// The comma-separated directories as ParseLunMountRoots takes them, without a default:
// blanks alone are an empty entry.
bool ParseDirectoryList(const std::string& text, std::vector<std::string>* dirs,
                        std::string* bad_entry);
// The start-up line for the roots text parsed into: "LUNs are mounted only below
// <roots>", led by "LunMountRoots is not set: " when the text is blank (absent or empty
// value), so an operator sees that the default is in force.
std::string LunMountRootsLine(const std::string& text, const std::vector<std::string>& roots);
// The roots in force; set once at start-up, before requests are served.
void SetLunMountRoots(const std::vector<std::string>& roots);
std::vector<std::string> GetLunMountRoots();

// The number of components of the first root that path lies strictly below, judged
// on the text alone; 0 when it lies below none (or is no clean absolute path).
size_t LunMountRootDepth(const std::vector<std::string>& roots, const std::string& path);

// Whether the name path (a last component that is a link is not followed) is where a
// mount sits: 1 it is, 0 it is not or nothing is there, -1 it cannot be told.
int IsMountRootPath(const std::string& path);

// What a caller that bounds a LUN request's work learns of it, and how it stops the
// work (all optional): device_found is told the device about to be formatted or
// mounted, and goes_on answers false once the request was given up: nothing more is
// then formatted, mounted or unmounted, and a mount that ended after it is undone.
// device_hangs answers true for a device on which work given up still waits: it is
// not touched again, nor waited for. on_device runs a program that writes the device
// (mkfs) so that it is killed once the request was given up.
//
// The directories a mount makes below its root are the caller's to record and undo:
// making_dir is told each path before it is made (false: it is not, and the mount
// fails), dir_made the same path once made, with the new directory's status, or with
// null when someone else made it first (then it is not the mount's); ended is told
// whether the mount succeeded, while no other request works on the directory.
struct LunStepHooks {
  std::function<void(dev_t device)> device_found;
  std::function<bool()> goes_on;
  std::function<bool(dev_t device)> device_hangs;
  std::function<bool(const std::function<bool()>& run)> on_device;
  std::function<bool(const std::string& path)> making_dir;
  std::function<bool(const std::string& path, const struct stat* made)> dir_made;
  std::function<void(bool mounted)> ended;

  void DeviceFound(dev_t device) const {
    if (device_found) device_found(device);
  }
  bool GoesOn() const { return !goes_on || goes_on(); }
  bool DeviceHangs(dev_t device) const { return device_hangs && device_hangs(device); }
  bool OnDevice(const std::function<bool()>& run) const {
    return on_device ? on_device(run) : run();
  }
  bool MakingDir(const std::string& path) const { return !making_dir || making_dir(path); }
  bool DirMade(const std::string& path, const struct stat* made) const {
    return !dir_made || dir_made(path, made);
  }
  void Ended(bool mounted) const {
    if (ended) ended(mounted);
  }
};

// Lists every path the host's storage uses (sources and volumes of storage pools,
// every path a domain's definitions name); false when it cannot be listed.
typedef std::function<bool(std::vector<std::string>* paths)> LunStorageLister;

// A mount directory strictly below one of the roots, opened component by component
// from the root with O_NOFOLLOW: no link is followed, and nothing is resolved twice.
// Owns the descriptor of the directory holding it, which pins the way there, and
// closes it in its destructor; the directory itself is opened below it for each use.
class LunMountDir {
 public:
  LunMountDir() = default;
  ~LunMountDir();

  // 0, or the errno that stopped the walk: ENOENT (missing, create false), ELOOP or
  // ENOTDIR (a link or something else than a directory on the way), EPERM (not below
  // a root). With create, missing directories are made (0755), each told to hooks
  // (making_dir, dir_made; ECANCELED when making_dir refuses or dir_made fails).
  int Open(const std::vector<std::string>& roots, const std::string& path, bool create,
           const LunStepHooks& hooks = LunStepHooks());

  // Whether something is mounted on the directory now.
  bool IsMountPoint() const;
  // Whether what is mounted on it is a whole ext4 file system of a block device: the
  // only kind of mount a LUN request answers for or removes. When it is, *device and
  // *mount_id (when given) receive the device's number and the mount's id.
  bool HoldsLunMount(dev_t* device = nullptr, uint64_t* mount_id = nullptr) const;
  // True when the directory holds no entry.
  bool IsEmpty() const;
  // Mounts the ext4 device on the directory with nosuid, nodev and noexec.
  bool Mount(const std::string& device) const;
  // Unmounts what is mounted on the directory; true when it is no mount point after.
  bool Unmount() const;
  // Creates "test_dir_available" on the mount (no link followed); true when it can.
  bool CreateTestFile() const;

  const std::string& path() const { return _path; }

 private:
  LunMountDir(const LunMountDir&);
  LunMountDir& operator=(const LunMountDir&);

  // The directory as it is seen now: the root of what is mounted on it, if anything.
  int _OpenTop() const;
  // The directory by its name in its parent pinned by descriptor (bl::BlFile::BlFdPath).
  std::string _PinnedPath() const;

  std::string _path;
  std::string _name;
  int _parent_fd = -1;
};

// True when device (a block device) is used by nothing on the host (BlockUse: mounts,
// swap, holders, loop devices, the paths that list_storage lists; followed through
// loop devices and holders, its partitions and the disk it is a partition of
// included), and nobody holds it open exclusively. False with *why saying what uses it
// (or that the host's storage could not be listed).
bool LunDeviceIsUnused(const std::string& device, const LunStorageLister& list_storage,
                       std::string* why);

// The same for a LUN that is mounted: true when nothing but the mount of id mount_id
// uses device.
bool LunDeviceIsOnlyMountedAt(dev_t device, uint64_t mount_id,
                              const LunStorageLister& list_storage, std::string* why);

#endif  // LANFREE_UNIX_LUN_MOUNT_DIR_H_
