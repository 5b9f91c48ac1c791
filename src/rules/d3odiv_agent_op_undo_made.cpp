// Volumes, NVRAM copies and secrets a restore made, undone by the replay of its record.
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_undo_made.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_log.h"

void D3ODivNoteHeldVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  // Its identity decides its undo (D3ODivUndoVolume), which looks through the pool's
  // held directory. Missing (placed, or never filled) or unreadable here: that undo
  // decides; another file at the path already says it is not the request's.
  replay.held[{step.at(0), step.at(1)}] = step.at(3);
  struct stat st;
  if (lstat(step.at(2).c_str(), &st) == 0 &&
      (!S_ISREG(st.st_mode) || D3ODivStatIdentity(st) != step.at(3))) {
    replay.not_made.insert({step.at(0), step.at(1)});
  }
}

namespace {

// Removes the file volume name of the pool directory dir (as libvirt names it) through
// that directory held by D3ODivHoldPoolTarget, only while the name is the file made:
// of that identity, or, where none was recorded (an interruption before), a regular
// file born since made_since (seconds; a second's slack for coarse clocks). True when
// nothing made is left there (removed, never made, or another file now, logged);
// false with *why when that cannot be done now.
bool RemoveMadeFile(const std::string& dir_path, const std::string& name,
                    const std::string& identity, int64_t made_since, std::string* why) {
  // A volume's name is one component of its pool's directory: anything else is none
  // the agent made.
  if (!D3ODivIsSingleComponent(name)) {
    ZO_LOG(Warn, "volume %s of %s is no name the restore makes: left", name.c_str(),
           dir_path.c_str());
    return true;
  }
  D3ODivHeldDir dir;
  if (!D3ODivHoldPoolTarget(dir_path, &dir)) {
    *why = "its pool directory " + dir_path + " is not reached safely";
    return false;
  }
  struct stat st;
  if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *why = "volume " + name + " in " + dir_path + " cannot be read, err:" + std::to_string(errno);
    return false;
  }
  bool made = S_ISREG(st.st_mode);
  if (made && !identity.empty()) {
    made = D3ODivStatIdentity(st) == identity;
  } else if (made && made_since > 0) {
    struct statx stx;
    made = statx(dir.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 ||
           (stx.stx_mask & STATX_BTIME) == 0 || stx.stx_btime.tv_sec + 1 >= made_since;
  }
  if (!made) {
    ZO_LOG(Warn, "volume %s in %s is not the file the restore made: left", name.c_str(),
           dir.path().c_str());
    return true;
  }
  if (unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    *why = "volume " + name + " in " + dir_path + " not removed, err:" + std::to_string(errno);
    return false;
  }
  ZO_LOG(Info, "volume %s made by the restore removed from %s", name.c_str(),
         dir.path().c_str());
  return true;
}

}  // namespace

void D3ODivUndoVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  R3IDizOreriInterface* intf = replay.intf;
  if (replay.not_made.erase({step.at(0), step.at(1)}) != 0) return;
  if (intf == nullptr) {
    replay.Later("no libvirt connection");
    return;
  }
  const auto held = replay.held.find({step.at(0), step.at(1)});
  const std::string identity = held != replay.held.end() ? held->second : "";
  const std::string& path = step.at(2);
  const int64_t made_since = std::strtoll(step.at(3).c_str(), nullptr, 10);
  // A volume in a pool of files goes through the pool's directory held, never by its
  // path: a directory swapped on the way would turn the delete elsewhere. A pool
  // defined again (a new UUID) still has the recorded path's directory, when the file
  // was held (a file volume).
  D3ODivStoragePool pool;
  const int active = intf->ActivePoolOfUuid(step.at(0), &pool);
  std::string dir;
  if (active == 1 && D3ODivPoolTypeIsFiles(pool._pool_type)) {
    dir = pool._path;
  } else if (active == 0 && !identity.empty() && D3ODivIsCleanAbsolutePath(path)) {
    dir = D3ODivParentOf(path);
  }
  std::string why;
  if (!dir.empty()) {
    const std::string name = active == 1 ? step.at(1) : D3ODivPathLastComponent(path);
    if (!RemoveMadeFile(dir, name, identity, made_since, &why)) {
      replay.Later(why);
      return;
    }
    ++replay.volumes;
    if (active == 1) {
      intf->RefreshPool(step.at(0));
    } else {
      D3ODivRefreshPoolOfPath(*intf, path);
    }
  } else if (active >= 0 && intf->RemovePoolVolume(step.at(0), step.at(1), path, made_since)) {
    ++replay.volumes;
  } else {
    replay.Later("volume " + step.at(1) + " of pool " + intf->PoolLabel(step.at(0)) +
                 " not removed");
  }
}

void D3ODivUndoCreatedFile(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  // Only the new domain's own variables file: in libvirt's NVRAM directory, named after
  // its UUID, not a link.
  struct stat st;
  const std::string& domain = replay.domain;
  const std::string own = d3odiv_access::OwnNvramFile(domain);
  if (D3ODivIsPlainComponent(domain) && step.at(0) == own && lstat(own.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && unlink(own.c_str()) != 0 && errno != ENOENT) {
    replay.Later("NVRAM file " + own + " not removed");
  }
}

void D3ODivUndoSecret(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  // The record names only a uuid this request made: whatever has it is its copy.
  if (replay.intf == nullptr) {
    replay.Later("no libvirt connection");
  } else if (!replay.intf->RemoveSecret(step.at(0))) {
    replay.Later("secret " + step.at(0) + " not undefined");
  }
}
