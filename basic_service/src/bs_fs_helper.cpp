// File-system helpers over the bs::BsFileSystem interface.
#include "bs_fs_helper.h"

#include <vector>

#include "bs_path_helper.h"
#include "bs_string_helper.h"
#include "bs_time.h"

namespace bs {

namespace {
// Builds larger operations out of single BsFileSystem calls: finding a disk by its id, deleting
// and creating directory chains, and replacing a file through a temporary one. Everything goes
// through the _fs interface, so the same steps work on whatever file system stands behind it. The
// operations are not undone on failure: what earlier steps deleted or created stays so.
// IsPlainEntryName guards paths built from listed names, here in RmDirForce and also in the
// directory copy.
const char DEV_DISK_BY_ID_PATH[] = "/dev/disk/by-id";
// Appended after the file name despite its own name: a.conf is first written as
// a.conf.transaction_temp, in the same directory.
const char rename_prefix[] = ".transaction_temp";
const int kScanSleepMs = 5000;
}  // namespace

bool IsPlainEntryName(const std::string& name, const std::string& sep) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos) return false;
  // "/" is refused whatever sep is; sep adds its first character, so a\b fails only when sep is
  // "\".
  return sep.empty() || name.find(sep[0]) == std::string::npos;
}

BsFsHelper::BsFsHelper(BsFileSystem* fs) : _fs(fs) {}

BsStatus BsFsHelper::FindDevicePathById(const std::string& key, std::string& path) {
  std::vector<DirChild> children;
  BsStatus status = _fs->GetChildren(DEV_DISK_BY_ID_PATH, children);
  if (status.Failure()) return status;
  for (const DirChild& child : children) {
    if (child.ModeIs(BS_MODE_DIR)) continue;
    // The key is matched against the end of the name: 123 finds ata-DISK_123 but not
    // ata-DISK_123-part1. The first match in listing order wins.
    if (string_helper::endWith(child.fname, key)) {
      path = std::string(DEV_DISK_BY_ID_PATH) + "/" + child.fname;
      return BsStatusOk;
    }
  }
  return BsStatus(BS_ERROR_NOENT, "serial(%s) not found device.", key.c_str());
}

BsStatus BsFsHelper::ScanAndFindDeviceById(const std::string& key, const std::string& shell,
                                           int32_t count, std::string& path) {
  std::string output;
  // A count of 0 or less runs nothing and reports not found. Each miss is followed by the 5-second
  // sleep, so three misses take at least 15 seconds.
  for (int32_t left = count < 0 ? 0 : count; left > 0; --left) {
    BsStatus status = _fs->System(shell, output);
    // A failing command ends the scan, whereas a failed lookup only leads to the next round.
    if (status.Failure()) return status;
    if (FindDevicePathById(key, path).Ok()) return BsStatusOk;
    time_helper::MSleep(kScanSleepMs);
  }
  return BsStatus(BS_ERROR_NOENT, "serial(%s) not found device.", key.c_str());
}

BsStatus BsFsHelper::GetSeparator(std::string& sep) {
  FsInfo info;
  BsStatus status = _fs->GetFsInfo(info);
  if (status.Failure()) return status;
  sep = info.os_type == "windows" ? "\\" : "/";
  return BsStatusOk;
}

// Children go before their directory because the final RmDir takes only an empty one. Anything but
// a directory or regular file, a link for instance, stops the deletion, and entries already
// removed stay removed.
BsStatus BsFsHelper::RmDirForce(const std::string& fname) {
  // A link named as the tree itself would make the walk empty its target.
  BsFileAttr attr;
  if (_fs->GetAttr(fname, attr).Ok() && attr.ModeIs(BS_MODE_LNK)) {
    return BsStatus(BS_ERROR_NOT_SUPPORT, "fname(%s) is not support del.", fname.c_str());
  }
  std::vector<DirChild> children;
  BsStatus status = _fs->GetChildren(fname, children);
  if (status.Failure()) return status;
  for (const DirChild& child : children) {
    if (!IsPlainEntryName(child.fname, "/")) {
      return BsStatus(BS_ERROR_PARAM, "bad entry name(%s) in %s", child.fname.c_str(),
                      fname.c_str());
    }
    std::string child_path = path_helper::CombinePath(fname, child.fname, "/");
    if (child.ModeIs(BS_MODE_DIR)) {
      status = RmDirForce(child_path);
    } else if (child.ModeIs(BS_MODE_REG)) {
      status = _fs->DelFile(child_path);
    } else {
      status = BsStatus(BS_ERROR_NOT_SUPPORT, "fname(%s) is not support del.", child.fname.c_str());
    }
    if (status.Failure()) return status;
  }
  return _fs->RmDir(fname, false);
}

// Creates missing parents from the top down: for /a/b/c with only /a present, the recursion makes
// /a/b, then this call makes /a/b/c. The last MkDir also runs when fname exists, so that case gets
// whatever status MkDir gives.
BsStatus BsFsHelper::MkDirWithParent(const std::string& fname) {
  std::string parent = path_helper::BaseDir(fname, "/");
  if (parent.empty()) return BsStatus(BS_ERROR_NOENT, "%s base dir is empty.", fname.c_str());
  // "/" and "." are their own parents: the walk up ends there even when the
  // file system denies that they exist.
  if (parent != fname && !_fs->FileExist(parent)) {
    BsStatus status = MkDirWithParent(parent);
    if (status.Failure()) return status;
  }
  return _fs->MkDir(fname, false);
}

// The full content goes to a temporary name and is then renamed over fname, so a failed write
// leaves fname as it was. A temp_dir must be on the same file system as fname where rename cannot
// cross file systems, as with the local one.
BsStatus BsFsHelper::TransactionWrite(const std::string& fname, const std::string& buf,
                                      const std::string& temp_dir) {
  std::string temp_name = fname + rename_prefix;
  if (!temp_dir.empty()) {
    std::string in_dir =
        path_helper::CombinePath(temp_dir, path_helper::BaseName(fname, "/"), "/");
    // When temp_dir is the directory of fname, the temporary name would be
    // fname itself and a failed write would damage it: use the suffix form.
    BsFileAttr dir_attr, own_attr;
    // The text comparison catches equal spellings; device and inode catch the same directory
    // spelled differently, such as /srv/./conf and /srv/conf. If either GetAttr fails, the
    // directories count as different.
    bool same_dir = in_dir == fname ||
                    (_fs->GetAttr(temp_dir, dir_attr).Ok() &&
                     _fs->GetAttr(path_helper::BaseDir(fname, "/"), own_attr).Ok() &&
                     dir_attr.dev == own_attr.dev && dir_attr.ino == own_attr.ino &&
                     dir_attr.mode == own_attr.mode);
    if (!same_dir) temp_name = in_dir;
  }
  BsStatus status = _fs->WriteAll(temp_name, buf);
  if (status.Failure()) return status;
  return _fs->Rename(temp_name, fname);
}

}  // namespace bs
