// A VM set aside before its old disks go, and defined again by the undo.
#include "d3odiv_agent_op_vm_set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_log.h"

namespace {

// The directory of path as dirs holds it, else reached now; null (logged) when the rule
// refuses it.
std::shared_ptr<const D3ODivHeldDir> DirOf(const D3ODivAsideDirs& dirs, const std::string& path) {
  const std::string dir = D3ODivParentOf(path);
  std::shared_ptr<const D3ODivHeldDir> held = dirs.Place(dir);
  if (held != nullptr) return held;
  auto reached = std::make_shared<D3ODivHeldDir>();
  if (!D3ODivHoldPoolTarget(dir, reached.get())) return nullptr;
  return reached;
}

}  // namespace

std::vector<std::string> D3ODivSetAsideFields(const std::string& vm_uuid, const std::string& xml,
                                              const std::vector<std::string>& old_files) {
  std::vector<std::string> fields{vm_uuid, xml};
  for (const std::string& path : old_files) {
    fields.push_back(path);
    fields.push_back(D3ODivIdentityOfPath(path));
  }
  return fields;
}

bool D3ODivSetAsideFilesKept(const std::vector<std::string>& fields) {
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    if (D3ODivIdentityOfPath(fields[i]) != fields[i + 1]) return false;
  }
  return true;
}

std::string D3ODivOldFileIdentity(const D3ODivAsideDirs& dirs, const std::string& path) {
  const std::shared_ptr<const D3ODivHeldDir> dir = DirOf(dirs, path);
  struct stat st;
  return dir != nullptr && fstatat(dir->fd(), D3ODivPathLastComponent(path).c_str(), &st,
                                   AT_SYMLINK_NOFOLLOW) == 0
             ? D3ODivStatIdentity(st)
             : "";
}

bool D3ODivDeleteOldFiles(R3IDizOreriInterface& intf, const std::vector<std::string>& files,
                          const std::vector<std::string>& identities, const D3ODivAsideDirs& dirs,
                          std::string* why) {
  std::set<std::string> pools;
  bool deleted = true;
  for (size_t i = 0; i < files.size() && deleted; ++i) {
    const std::string& path = files[i];
    const std::string identity = i < identities.size() ? identities[i] : "";
    if (identity.empty()) continue;  // missing when the VM went
    if (!D3ODivWorkGoesOn()) {
      *why = "the work was given up before " + path;
      return false;
    }
    const std::string name = D3ODivPathLastComponent(path);
    const std::shared_ptr<const D3ODivHeldDir> dir = DirOf(dirs, path);
    struct stat st;
    if (dir == nullptr) {
      *why = "the directory of " + path + " is not reached safely";
      deleted = false;
    } else if (fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        *why = "cannot stat " + path + ": " + strerror(errno);
        deleted = false;
      }
    } else if (D3ODivStatIdentity(st) != identity) {
      *why = path + " is not the file the vm used: another file has its name now, left";
      deleted = false;
    } else {
      const std::string pool = intf.PoolUuidOfVolume(path);
      if (!pool.empty()) pools.insert(pool);
      if (S_ISBLK(st.st_mode)) {
        deleted = intf.DeleteVolume(path);
        if (!deleted) *why = "volume " + path + " not deleted";
      } else if (unlinkat(dir->fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
        *why = "cannot delete " + path + ": " + strerror(errno);
        deleted = false;
      } else {
        ZO_LOG(Info, "old chain file %s deleted", path.c_str());
      }
    }
  }
  // libvirt lists what is left, and not what went.
  for (const std::string& pool : pools) intf.RefreshPool(pool);
  return deleted;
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
  const D3ODivAsideAgain again =
      there == 0 ? D3ODivDefineAsideAgain(*intf, vm_uuid, set_aside.at(1), &taken)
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
