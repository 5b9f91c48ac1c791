// Staged volumes moved to their places, and the moves they take.
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_staged_place.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_log.h"

namespace {

// path's directory resolved, for a clean absolute path; "" otherwise.
std::string RealDirOf(const std::string& path) {
  if (!D3ODivIsCleanAbsolutePath(path) || path.back() == '/') return "";
  char real[PATH_MAX];
  return realpath(D3ODivParentOf(path).c_str(), real) != nullptr ? std::string(real) : "";
}

// The checks a placement makes before it moves anything: the staged volume is a regular
// file beside its place, under its place's name with the staging suffix.
bool StagedBesideItsPlace(const std::string& staged, const std::string& final_path,
                          std::string* dir) {
  *dir = RealDirOf(staged);
  struct stat st;
  return !dir->empty() && RealDirOf(final_path) == *dir &&
         D3ODivPathLastComponent(staged) ==
             D3ODivPathLastComponent(final_path) + D3ODIV_STAGED_SUFFIX &&
         lstat(staged.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int D3ODivMoveAt(int source_dir, const std::string& source, int target_dir,
                 const std::string& target) {
  if (syscall(SYS_renameat2, source_dir, source.c_str(), target_dir, target.c_str(),
              RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (linkat(source_dir, source.c_str(), target_dir, target.c_str(), 0) == 0) {
    // Cut short here, the two names are one file: the next placement removes the staged.
    return unlinkat(source_dir, source.c_str(), 0) == 0 ? 0 : errno;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  struct stat st;
  if (fstatat(target_dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return renameat(source_dir, source.c_str(), target_dir, target.c_str()) == 0 ? 0 : errno;
}

int D3ODivMoveInPoolDirs(const std::string& source, const std::string& target) {
  const std::string from_dir = D3ODivParentOf(source);
  const std::string to_dir = D3ODivParentOf(target);
  D3ODivHeldDir from, to;
  if (!D3ODivHoldPoolTarget(from_dir, &from) ||
      (to_dir != from_dir && !D3ODivHoldPoolTarget(to_dir, &to))) {
    return errno != 0 ? errno : EPERM;
  }
  return D3ODivMoveAt(from.fd(), D3ODivPathLastComponent(source),
                      to_dir == from_dir ? from.fd() : to.fd(), D3ODivPathLastComponent(target));
}

std::string D3ODivIdentityOfPath(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? D3ODivStatIdentity(st) : "";
}

bool D3ODivStagedVolumePlaceable(const std::string& staged, const std::string& final_path) {
  std::string dir;
  return StagedBesideItsPlace(staged, final_path, &dir) && access(dir.c_str(), W_OK) == 0;
}

bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path, std::string* why, bool keep_there) {
  std::string dir;
  const auto failed = [&](const std::string& reason) {
    if (why != nullptr) {
      *why = reason;
    } else {
      ZO_LOG(Error, "%s", reason.c_str());
    }
    return false;
  };
  if (!StagedBesideItsPlace(staged, final_path, &dir)) {
    return failed("place staged volume " + staged + " refused: not a file beside " +
                  final_path);
  }
  const std::string source = dir + "/" + D3ODivPathLastComponent(staged);
  const std::string target = dir + "/" + D3ODivPathLastComponent(final_path);
  // Every look and move below goes through the directory held.
  D3ODivHeldDir held;
  if (!D3ODivHoldPoolTarget(dir, &held)) {
    return failed("place staged volume " + staged + " refused: its directory " + dir +
                  " is not reached safely");
  }
  const std::string source_name = D3ODivPathLastComponent(staged);
  const std::string target_name = D3ODivPathLastComponent(final_path);
  struct stat staged_st, final_st;
  const bool final_exists =
      fstatat(held.fd(), target_name.c_str(), &final_st, AT_SYMLINK_NOFOLLOW) == 0;
  if (final_exists &&
      fstatat(held.fd(), source_name.c_str(), &staged_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      staged_st.st_dev == final_st.st_dev && staged_st.st_ino == final_st.st_ino) {
    // A placement cut short between its two names: the volume is in its place already.
    if (unlinkat(held.fd(), source_name.c_str(), 0) != 0 && errno != ENOENT) {
      return failed("remove staged name " + source + " failed, err:" + std::to_string(errno));
    }
  } else {
    // The old disk whose deletion an interruption cut short goes now.
    if (final_exists && !keep_there && intf.IsStorageVolume(final_path)) {
      intf.DeleteVolume(final_path);
    }
    const int err = D3ODivMoveAt(held.fd(), source_name, held.fd(), target_name);
    if (err != 0) {
      return failed("move staged volume " + source + " to " + target +
                    " failed, err:" + std::to_string(err));
    }
  }
  // libvirt still lists the staged name until its pool is refreshed.
  D3ODivRefreshPoolOfPath(intf, target);
  return true;
}

bool D3ODivMoveBackMisplaced(const std::string& final_path, const std::string& staged,
                             std::string* why) {
  const int err = D3ODivMoveInPoolDirs(final_path, staged);
  if (err == 0) return true;
  *why = "another's file moved to " + final_path + " not moved back, err:" + std::to_string(err);
  return false;
}

void D3ODivRefreshPoolOfPath(R3IDizOreriInterface& intf, const std::string& path) {
  std::vector<D3ODivStoragePool> pools;
  intf.GetAllActiveStoragePoolInfo(pools);
  const D3ODivStoragePool* pool = D3ODivPoolOfVolume(intf, pools, path);
  if (pool != nullptr) intf.RefreshPool(pool->_pool_uuid);
}
