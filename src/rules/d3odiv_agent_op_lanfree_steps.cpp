// The replay of what LAN-free and dedup backups recorded in their directories.
#include "d3odiv_agent_op_lanfree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "rir_client_ctl.h"

namespace {

// Opens dir as a directory only when the rule reaches it as exactly that path: no link
// on the way, nothing renamed. -1 with errno ENOENT when it is not there (a LUN not
// mounted).
int OpenExactDir(const std::string& dir) {
  D3ODivHeldDir held;
  if (!held.Open(dir)) return -1;
  if (held.path() != dir) {
    errno = EXDEV;
    return -1;
  }
  return fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
}

// The recorded LAN-free directory dir, opened as exactly that path; -1 otherwise, the
// record kept while it is not there (a LUN not mounted), not for a link or a swapped
// directory (never touched) or a pool directory that is not there.
int OpenLanfreeDir(const std::string& dir, D3ODivRecordReplay& replay) {
  const int dir_fd = OpenExactDir(dir);
  // A dedup backup's pool is gone with its mount (start-up unmounts every pool): what it
  // left stays on the server's side, out of the agent's reach for good.
  if (dir_fd < 0 && errno == ENOENT && !D3ODivLanfreeDirInPool(dir)) {
    replay.Later("directory " + dir + " not there");
  }
  return dir_fd;
}

// Removes the regular file name of the directory dir (a LAN-free file of an
// interrupted backup). Later while the directory is not there.
void RemoveFileIn(const std::string& dir, const std::string& name, D3ODivRecordReplay& replay) {
  if (!D3ODivIsSingleComponent(name)) return;
  const int dir_fd = OpenLanfreeDir(dir, replay);
  if (dir_fd < 0) return;
  bool stays = false;
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode) && unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++replay.files;
    } else if (S_ISREG(st.st_mode) && errno != ENOENT) {
      stays = true;  // a LUN remounted read-only: the file stays, and its record
    }
  } else if (errno != ENOENT) {
    stays = true;
  }
  close(dir_fd);
  if (stays) replay.Later("file " + dir + "/" + name + " not removed");
}

// Where a LAN-free file was moved aside: put back by the undo (over the new file of
// that name, should one still be there), removed once the work completed. Nothing to
// do when the aside name is not there (never moved, or done before). Later while the
// directory is not there.
void PutAsideBack(const std::string& dir, const std::string& name, const std::string& aside,
                  bool completed, D3ODivRecordReplay& replay) {
  if (!D3ODivIsSingleComponent(name) || !D3ODivIsSingleComponent(aside)) return;
  const int dir_fd = OpenLanfreeDir(dir, replay);
  if (dir_fd < 0) return;
  struct stat st;
  if (fstatat(dir_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    const bool moved = completed ? unlinkat(dir_fd, aside.c_str(), 0) == 0
                                 : renameat(dir_fd, aside.c_str(), dir_fd, name.c_str()) == 0;
    if (!moved) {
      replay.Later(dir + "/" + aside + (completed ? " not removed" : " not put back"));
    } else if (!completed) {
      ++replay.restored;
    }
  }
  close(dir_fd);
}

// Whether name of parent_fd is the directory identity names (not followed when a link).
bool IsMadeDir(int parent_fd, const std::string& name, const std::string& identity) {
  struct stat st;
  return fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         D3ODivStatIdentity(st) == identity;
}

// Removes the directory a LAN-free or dedup backup or a LUN mount made, once it is
// empty and, with identity, still the directory made: a directory that is not there
// (never made, or its LUN not mounted), holds anything else or is another stays. Any
// other failure (a LUN remounted read-only) keeps the record.
void RemoveMadeDir(const std::string& path, const std::string& identity,
                   D3ODivRecordReplay& replay) {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (!D3ODivIsCleanAbsolutePath(path) || !D3ODivIsSingleComponent(name)) return;
  const int parent_fd = OpenExactDir(D3ODivParentOf(path));
  if (parent_fd < 0) return;
  // A pool whose unmount failed is still mounted on its directory: that stays, and so
  // does its record, until the pool is gone.
  struct statx dir_stx, parent_stx;
  if (statx(parent_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID,
            &dir_stx) == 0 &&
      statx(parent_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &parent_stx) == 0 &&
      ((dir_stx.stx_attributes_mask & dir_stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ||
       ((dir_stx.stx_mask & parent_stx.stx_mask & STATX_MNT_ID) != 0 &&
        dir_stx.stx_mnt_id != parent_stx.stx_mnt_id))) {
    replay.Later("directory " + path + " is still a mount point");
  } else if (!identity.empty() && !IsMadeDir(parent_fd, name, identity)) {
    // Another directory: not the work's to remove.
  } else if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
             errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
    replay.Later("directory " + path + " not removed");
  }
  close(parent_fd);
}

}  // namespace

bool D3ODivLanfreeDirInPool(const std::string& dir) {
  return dir.compare(0, strlen(rir::bfsclientctl::kRirMountBase),
                     rir::bfsclientctl::kRirMountBase) == 0;
}

void D3ODivUndoLanfreeFile(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  RemoveFileIn(step.at(0), step.at(1), replay);
}

void D3ODivUndoMadeDir(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  if (replay.not_made.erase({step.at(0)}) != 0) return;
  const std::string& identity = step.at(1);
  // The directory's identity, once made, is on a later line of its path: that decides.
  if (identity.empty() &&
      std::any_of(replay.lines.begin(), replay.lines.end(), [&](const D3ODivRecordLine& line) {
        return line.kind == step.kind && line.at(0) == step.at(0) && !line.at(1).empty();
      })) {
    return;
  }
  RemoveMadeDir(step.at(0), identity, replay);
}

void D3ODivPutAsideBack(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  PutAsideBack(step.at(0), step.at(1), step.at(2), false, replay);
}

void D3ODivRemoveAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  PutAsideBack(step.at(0), step.at(1), step.at(2), true, replay);
}
