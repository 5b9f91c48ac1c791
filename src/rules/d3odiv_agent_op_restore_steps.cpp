// A restore's recorded steps and the staged swap's placement.
#include "d3odiv_agent_op_restore_steps.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

std::mutex filter_lock;
D3ODivDefinitionFilter definition_filter;

// path's directory resolved, for a clean absolute path; "" otherwise.
std::string RealDirOf(const std::string& path) {
  if (!D3ODivIsCleanAbsolutePath(path) || path.back() == '/') return "";
  char real[PATH_MAX];
  return realpath(D3ODivParentOf(path).c_str(), real) != nullptr ? std::string(real) : "";
}

std::string IdentityOfPath(const std::string& path) { return D3ODivIdentityOfPath(path); }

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

// Moves source to target, never over a file there, on every file system a pool lies
// on: a rename that refuses to replace; where the file system has none (a network
// file system refuses a rename with flags), a second name and then the first removed;
// where it has no second names either, a plain rename onto a name found free (target is
// the request's own, held in the registry: nothing else makes it meanwhile). 0 or the
// errno of the step that failed.
int MoveStaged(const std::string& source, const std::string& target) {
  if (syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
              RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (link(source.c_str(), target.c_str()) == 0) {
    // Cut short here, the two names are one file: the next placement removes the staged.
    return unlink(source.c_str()) == 0 ? 0 : errno;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// A staged volume placed by the replay, now or before the interruption.
void Place(R3IDizOreriInterface& intf, const std::string& staged, const std::string& final_path,
           D3ODivRecordReplay& replay) {
  struct stat st;
  if (lstat(staged.c_str(), &st) != 0 && errno == ENOENT &&
      lstat(final_path.c_str(), &st) == 0) {
    // Placed before the interruption, perhaps with libvirt still listing the staged name.
    D3ODivRefreshPoolOfPath(intf, final_path);
    return;
  }
  std::string why;
  if (D3ODivPlaceStagedVolume(intf, staged, final_path, &why)) {
    ++replay.volumes;
    return;
  }
  replay.Later("staged volume " + staged + " not placed: " + why);
}

// What the swap of replay.lines would overwrite or delete that is not what it recorded:
// a disk of the definition it defines that another domain names now (a disk the point
// lacks included), a file at a staged volume's place that is neither the replaced disk
// nor the staged volume, an old chain file made anew. "" when there is none. Records
// written before identities were recorded are checked by the other domains alone.
std::string TakenSinceTheSwap(R3IDizOreriInterface& intf, const D3ODivRecordReplay& replay,
                              const D3ODivSavedDefinition& saved) {
  std::string taken;
  const int other =
      saved.xml.empty() ? 0 : D3ODivDiskOfAnotherDomain(intf, saved.vm_uuid, saved.xml, &taken);
  if (other < 0) return "the other domains' disks cannot be read";
  if (other == 1) return "disk " + taken + " of vm " + saved.vm_uuid + " is another domain's now";
  // An old file's name may lead to a place the swap has filled already (the same name, or
  // another name of it): the staged volume found there is the swap's own.
  std::set<std::string> staged;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged && r.fields.size() >= 5 && !r.at(4).empty()) {
      staged.insert(r.at(4));
    }
  }
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged && r.fields.size() >= 5) {
      const std::string there = IdentityOfPath(r.at(1));
      if (!there.empty() && there != r.at(3) && there != r.at(4)) {
        return "the file at " + r.at(1) + " is not the disk the restore replaces";
      }
    }
    if (r.kind == Journal::kOldFile && r.fields.size() >= 2) {
      const std::string there = IdentityOfPath(r.at(0));
      if (!there.empty() && there != r.at(1) && staged.count(there) == 0) {
        return "old chain file " + r.at(0) + " is not the file the restore recorded";
      }
    }
  }
  return "";
}

}  // namespace

std::string D3ODivIdentityOfPath(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? D3ODivStatIdentity(st) : "";
}

void D3ODivSetDefinitionFilter(D3ODivDefinitionFilter filter) {
  std::lock_guard<std::mutex> guard(filter_lock);
  definition_filter = std::move(filter);
}

bool D3ODivStagedVolumePlaceable(const std::string& staged, const std::string& final_path) {
  std::string dir;
  return StagedBesideItsPlace(staged, final_path, &dir) && access(dir.c_str(), W_OK) == 0;
}

bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path, std::string* why) {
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
  struct stat staged_st, final_st;
  const bool final_exists = lstat(target.c_str(), &final_st) == 0;
  if (final_exists && lstat(source.c_str(), &staged_st) == 0 &&
      staged_st.st_dev == final_st.st_dev && staged_st.st_ino == final_st.st_ino) {
    // A placement cut short between its two names: the volume is in its place already.
    if (unlink(source.c_str()) != 0 && errno != ENOENT) {
      return failed("remove staged name " + source + " failed, err:" + std::to_string(errno));
    }
  } else {
    // The old disk whose deletion an interruption cut short goes now.
    if (final_exists && intf.IsStorageVolume(final_path)) intf.DeleteVolume(final_path);
    const int err = MoveStaged(source, target);
    if (err != 0) {
      return failed("move staged volume " + source + " to " + target +
                    " failed, err:" + std::to_string(err));
    }
  }
  // libvirt still lists the staged name until its pool is refreshed.
  D3ODivRefreshPoolOfPath(intf, target);
  return true;
}

void D3ODivRefreshPoolOfPath(R3IDizOreriInterface& intf, const std::string& path) {
  std::vector<D3ODivStoragePool> pools;
  intf.GetAllActiveStoragePoolInfo(pools);
  const D3ODivStoragePool* pool = D3ODivPoolOfVolume(intf, pools, path);
  if (pool != nullptr) intf.RefreshPool(pool->_pool_uuid);
}

std::vector<std::string> D3ODivSetAsideFields(const std::string& vm_uuid, const std::string& xml,
                                              const std::vector<std::string>& old_files) {
  std::vector<std::string> fields{vm_uuid, xml};
  for (const std::string& path : old_files) {
    fields.push_back(path);
    fields.push_back(IdentityOfPath(path));
  }
  return fields;
}

bool D3ODivSetAsideFilesKept(const std::vector<std::string>& fields) {
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    if (IdentityOfPath(fields[i]) != fields[i + 1]) return false;
  }
  return true;
}

void D3ODivUndoVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  R3IDizOreriInterface* intf = replay.intf;
  if (replay.not_made.erase({step.at(0), step.at(1)}) != 0) {
    return;
  } else if (intf == nullptr) {
    replay.Later("no libvirt connection");
  } else if (intf->RemovePoolVolume(step.at(0), step.at(1), step.at(2),
                                    std::strtoll(step.at(3).c_str(), nullptr, 10))) {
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

D3ODivAsideAgain D3ODivDefineAsideAgain(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                                        const std::string& xml, std::string* taken) {
  const int other = D3ODivDiskOfAnotherDomain(intf, vm_uuid, xml, taken);
  if (other < 0) return D3ODivAsideAgain::kUnknown;
  if (other == 1) return D3ODivAsideAgain::kDiskTaken;
  return intf.CreateVm(xml) ? D3ODivAsideAgain::kDefined : D3ODivAsideAgain::kFailed;
}

// A VM undefined on the road that deletes its old chain first: defined again from its
// own definition, set aside before the undefine, on whatever is left of its old disks
// (the new volumes made at their paths are undone before: steps go newest first), so
// that no interruption leaves it undefined and a retry finds it to restore. Never on a
// disk another domain names now: the record, the only copy of the definition, then stays
// and says why.
void D3ODivUndoSetAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& set_aside) {
  R3IDizOreriInterface* intf = replay.intf;
  const std::string& vm_uuid = set_aside.at(0);
  const int there = intf == nullptr ? -1 : intf->HasDomain(vm_uuid);
  std::string taken;
  const D3ODivAsideAgain again = there == 0
                                     ? D3ODivDefineAsideAgain(*intf, vm_uuid, set_aside.at(1), &taken)
                                     : D3ODivAsideAgain::kDefined;
  if (there < 0) {
    replay.Later("libvirt cannot tell whether vm " + vm_uuid + " is defined");
  } else if (there == 1) {
    return;  // never undefined, or defined again before
  } else if (again == D3ODivAsideAgain::kUnknown) {
    replay.Later("vm " + vm_uuid + " is undefined and the other domains' disks cannot be read");
  } else if (again == D3ODivAsideAgain::kDiskTaken) {
    replay.Later("vm " + vm_uuid + " is undefined and its disk " + taken +
                 " is another domain's now");
  } else if (again == D3ODivAsideAgain::kFailed) {
    replay.Later("vm " + vm_uuid + " undefined and not defined again");
  } else if (D3ODivSetAsideFilesKept(set_aside.fields)) {
    ZO_LOG(Warn, "vm %s defined again as it was: its old disks were not deleted",
           vm_uuid.c_str());
  } else {
    ZO_LOG(Warn,
           "vm %s defined again as it was, on what is left of its old disks: a retry of the "
           "restore completes it",
           vm_uuid.c_str());
  }
}

void D3ODivCompleteSwap(D3ODivRecordReplay& replay) {
  R3IDizOreriInterface& intf = *replay.intf;
  D3ODivSavedDefinition saved;
  std::vector<std::string>& finals = saved.paths;
  std::vector<std::string> staged;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged) {
      staged.push_back(r.at(0));
      finals.push_back(r.at(1));
      saved.formats.push_back(r.at(2));
    }
    if (r.kind == Journal::kDefinition) saved.xml = r.at(0);
    if (r.kind == Journal::kReplacedXml) saved.replaced_xml = r.at(0);
    if (r.kind == Journal::kReplacing) saved.vm_uuid = r.at(0);
  }
  // Checked before anything moves: what another domain took or someone made meanwhile
  // is kept, and so is the record, until an operator settles it.
  const std::string taken = TakenSinceTheSwap(intf, replay, saved);
  if (!taken.empty()) {
    ZO_LOG(Error, "the swap of vm %s is not completed: %s", saved.vm_uuid.c_str(), taken.c_str());
    replay.Later(taken + ": nothing of the swap done");
    return;
  }
  for (size_t i = 0; i < staged.size(); ++i) Place(intf, staged[i], finals[i], replay);
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind != Journal::kOldFile) continue;
    const std::string& old = r.at(0);
    struct stat st;
    // What is there now is the recorded old file or not touched: the definition may name
    // a place by another name (a link to the pool's directory), and the volume just
    // placed there is then found under the old file's name.
    if (std::find(finals.begin(), finals.end(), old) != finals.end() ||
        std::find(staged.begin(), staged.end(), old) != staged.end() ||
        !D3ODivIsCleanAbsolutePath(old) || lstat(old.c_str(), &st) != 0 ||
        (r.fields.size() >= 2 && D3ODivStatIdentity(st) != r.at(1))) {
      continue;
    }
    if (!intf.IsStorageVolume(old)) {
      ZO_LOG(Warn, "old chain file %s is no pool volume: left", old.c_str());
    } else if (!intf.DeleteVolume(old)) {
      replay.Later("old chain file " + old + " not deleted");
    }
  }
  if (!replay.later.empty()) return;
  D3ODivDefinitionFilter filter;
  {
    std::lock_guard<std::mutex> guard(filter_lock);
    filter = definition_filter;
  }
  if (!filter) {
    replay.Later("no filter for the saved definition");
    return;
  }
  // The one gate for definitions, at start-up too: the record was written by the agent,
  // but what it holds came from a backup point.
  const std::string filtered = saved.xml.empty() ? "" : filter(intf, saved);
  if (filtered.empty() || !intf.CreateVm(filtered)) {
    ZO_LOG(Error, "define the restored vm failed");
    replay.Later("the restored vm is not defined");
    return;
  }
  replay.completed = true;
}
