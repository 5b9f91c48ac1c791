// Volumes, NVRAM copies and secrets a restore made, undone by the replay of its record.
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_undo_made.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_log.h"

void D3ODivNoteHeldVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  // Met newest first: the line with the identity comes before the one that only named
  // the random name the file was about to be made under.
  D3ODivRecordReplay::MadeVolume& made = replay.held[{step.at(0), step.at(1)}];
  if (made.identity.empty()) made.identity = step.at(3);
  if (made.temp_name.empty()) made.temp_name = step.at(4);
}

namespace {

// Removes name of the held directory dir when it is a regular file of identity; says
// what is left otherwise (why_left: the line's reason, "" none when nothing is there).
// False with *why when it cannot be read or removed now.
bool RemoveIfMade(const D3ODivHeldDir& dir, const std::string& name, const std::string& identity,
                  const char* why_left, std::string* why) {
  struct stat st;
  if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *why = "volume " + name + " in " + dir.path() + " cannot be read, err:" +
           std::to_string(errno);
    return false;
  }
  if (identity.empty() || !S_ISREG(st.st_mode) || D3ODivStatIdentity(st) != identity) {
    ZO_LOG(Warn, "volume %s in %s %s: left", name.c_str(), dir.path().c_str(), why_left);
    return true;
  }
  if (unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    *why = "volume " + name + " in " + dir.path() + " not removed, err:" + std::to_string(errno);
    return false;
  }
  ZO_LOG(Info, "volume %s made by the restore removed from %s", name.c_str(), dir.path().c_str());
  return true;
}

// Removes the file volume name of the pool directory dir_path (as libvirt names it)
// through that directory held by D3ODivHoldPoolTarget, and the random name it was made
// under first, each only while it is the file of the identity recorded: a name is
// never taken for a file. Named (kVolume of this agent): the volume had its name only
// once its identity was recorded, so a file there without that identity is another's;
// an older record holds no identity for a volume made under its name: that file is
// left, and said so. With at_name false (the name was taken), only the random name is
// looked at. True when nothing made is left there; false with *why when that cannot be
// done now.
bool RemoveMadeFile(const std::string& dir_path, const std::string& name,
                    const D3ODivRecordReplay::MadeVolume& made, bool named, bool at_name,
                    std::string* why) {
  // A volume's name is one component of its pool's directory: anything else is none
  // the agent made.
  if (!D3ODivIsSingleComponent(name) ||
      (!made.temp_name.empty() && !D3ODivIsSingleComponent(made.temp_name))) {
    ZO_LOG(Warn, "volume %s of %s is no name the restore makes: left", name.c_str(),
           dir_path.c_str());
    return true;
  }
  D3ODivHeldDir dir;
  if (!D3ODivHoldPoolTarget(dir_path, &dir)) {
    *why = "its pool directory " + dir_path + " is not reached safely";
    return false;
  }
  if (!made.temp_name.empty() &&
      !RemoveIfMade(dir, made.temp_name, made.identity,
                    made.identity.empty() ? "(the name a volume of the restore was about to be "
                                            "made under) holds a file of no identity recorded"
                                          : "is not the file the restore made",
                    why)) {
    return false;
  }
  if (!at_name) return true;
  return RemoveIfMade(dir, name, made.identity,
                      named || !made.identity.empty()
                          ? "is not the file the restore made"
                          : "may be another's: the interrupted restore's record (of an older "
                            "agent) holds no identity for it; remove it if it is the "
                            "restore's",
                      why);
}

}  // namespace

void D3ODivUndoVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  R3IDizOreriInterface* intf = replay.intf;
  const std::vector<std::string> key{step.at(0), step.at(1)};
  const bool at_name = replay.not_made.erase(key) == 0;
  const auto held = replay.held.find(key);
  const D3ODivRecordReplay::MadeVolume made =
      held != replay.held.end() ? held->second : D3ODivRecordReplay::MadeVolume{};
  // A create refused on a taken name that made nothing under a name of its own: what
  // is there is someone else's.
  if (!at_name && made.temp_name.empty()) return;
  if (intf == nullptr) {
    replay.Later("no libvirt connection");
    return;
  }
  const std::string& path = step.at(2);
  const bool named = step.at(3) == D3ODIV_VOLUME_NAMED_LATER;
  // A volume in a pool of files goes through the pool's directory held, never by its
  // path: a directory swapped on the way would turn the delete elsewhere. A pool
  // defined again (a new UUID) still has the recorded path's directory, when the file
  // was held (a file volume).
  D3ODivStoragePool pool;
  const int active = intf->ActivePoolOfUuid(step.at(0), &pool);
  std::string dir;
  if (active == 1 && D3ODivPoolTypeIsFiles(pool._pool_type)) {
    dir = pool._path;
  } else if (active == 0 && (!made.identity.empty() || !made.temp_name.empty()) &&
             D3ODivIsCleanAbsolutePath(path)) {
    dir = D3ODivParentOf(path);
  }
  std::string why;
  if (!dir.empty()) {
    const std::string name = active == 1 ? step.at(1) : D3ODivPathLastComponent(path);
    if (!RemoveMadeFile(dir, name, made, named, at_name, &why)) {
      replay.Later(why);
      return;
    }
    ++replay.volumes;
    if (active == 1) {
      intf->RefreshPool(step.at(0));
    } else {
      D3ODivRefreshPoolOfPath(*intf, path);
    }
  } else if (!at_name) {
    return;
  } else if (active >= 0 && intf->RemovePoolVolume(step.at(0), step.at(1), path, made.identity)) {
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
