// The request's steps of defining a restored VM: the stored definition rebuilt on the
// restored volumes, then the allow-list filter run before libvirt defines it.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "bl_function.h"
#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_kept_checkpoints.h"
#include "d3odiv_agent_op_kept_snapshots.h"
#include "d3odiv_image_header.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_common_error_codes.h"
#include "zo_log.h"

// Only builds text: the stored definition and the chains alone decide the result, and neither
// libvirt nor the request's state is touched here.
std::string R3IDizOreriOP::RebuildVmConfigForOrignalFullRecovery(
    const std::string& backup_vm_config, const D3ODivDiskChainList& chains) {
  return D3ODivRebuildOriginalDomainXml(backup_vm_config, chains);
}

// Unlike the rebuild over the original VM, the result also depends on args, because a new VM
// cannot share the stored one's identity and places.
std::string R3IDizOreriOP::RebuildVmConfigForFullRecovery(const std::string& backup_vm_config,
                                                          const D3ODivDiskChainList& chains,
                                                          const D3ODivNewVmXmlArgs& args) {
  return D3ODivRebuildNewDomainXml(backup_vm_config, chains, args);
}

// An empty string is the one sign of refusal, so a caller tests for it before using the text. The
// inventory is dropped first because the host facts below answer from that same object; in the
// other order the filter would judge by listings made before the data came.
std::string R3IDizOreriOP::_FilterDefinition(const std::string& xml,
                                             const D3ODivDefineArgs& args) {
  // Against the host as it is now: a restore's data stream came since its checks.
  _inventory.Forget();
  D3ODivLibvirtHostFacts host(*zod_intf, &_inventory);
  const std::string filtered = D3ODivFilterDomainXml(xml, args, host, nullptr);
  if (filtered.empty()) {
    ZO_LOG(Error,
           "the restored definition is refused: not a domain with a name and its own "
           "uuid, or a disk it cannot have");
  }
  return filtered;
}

// The order is filter, token, mark, define. Token and mark go onto the filtered text, so the
// filter never sees them and cannot drop them, and what they add is not checked by it.
bool R3IDizOreriOP::_DefineRestoredVm(const std::string& xml, const D3ODivDefineArgs& args,
                                      const std::string& token,
                                      const std::function<bool(std::string&)>& mark) {
  // The filter's look-ups of files run under the request's deadline; its libvirt calls
  // and the define are libvirt's time (the interface says so).
  std::string filtered = _FilterDefinition(xml, args);
  // An empty token or an empty mark skips its step. When the token cannot be written, mark is not
  // called at all. Either failure empties the text, which then stands for a refusal just as the
  // filter's own does, and nothing reaches libvirt.
  if (!filtered.empty() && ((!token.empty() && !D3ODivMarkRestoreToken(filtered, token)) ||
                            (mark && !mark(filtered)))) {
    filtered.clear();
  }
  return !filtered.empty() && _CommitDefine(filtered);
}

// Ends in one of three ways: defined with the names still holding (true), not defined (false), or
// defined and then taken back because a name had moved (false). The volume names are looked at
// both before and after the define, since a name can change while libvirt works.
bool R3IDizOreriOP::_CommitDefine(const std::string& filtered, bool decides) {
  // Defined only on the volumes made, and kept only while their names still lead to
  // them once libvirt took the definition (it reads none of them now).
  if (!_HeldNamesHold()) return false;
  // Kept outside the step so that the two failures can be told apart afterwards: still false when
  // CreateVm failed, true when the define went through but the second look at the names did not.
  bool defined = false;
  // The second look is part of the step: a define it undoes decided nothing.
  if (D3ODivCommitStep([&] {
        defined = zod_intf->CreateVm(filtered);
        return defined && _HeldNamesHold();
      }, decides)) {
    // Takes the caller's value, not simply true: a define made with decides false leaves the
    // restore undecided even though it succeeded.
    _restore_decided = decides;
    return true;
  }
  if (!defined) {
    // Sent on a connection that is gone, the define may still land in libvirtd.
    if (zod_intf->ConnectionLost()) _journal.WatchLateDefine();
    return false;
  }
  // The uuid comes from the very text libvirt was given. Without one DeleteVm is not called, as
  // there is nothing to name the domain by. The result is false even when the undefine succeeds.
  const std::string uuid = D3ODivDomainElement(filtered, "uuid");
  if (uuid.empty() || !zod_intf->DeleteVm(uuid, nullptr)) {
    ZO_LOG(Error, "[task_id = %d]vm %s defined on a swapped volume name not undefined: its "
           "record undoes it", _task_id, uuid.c_str());
  }
  return false;
}

// Fills args.secret_copies, keyed by the new volume's path, with the saved secret and the one that
// replaces it. Nothing is returned: a disk whose secret could not be copied is logged and simply
// has no entry, and the loop goes on to the next.
void R3IDizOreriOP::_CopyOwnSecrets(const std::string& saved_xml, const std::string& new_xml,
                                    D3ODivDefineArgs& args) {
  const std::vector<D3ODivDiskSecret> restored = D3ODivDiskSecrets(new_xml);
  for (const D3ODivDiskSecret& saved : D3ODivDiskSecrets(saved_xml)) {
    std::string usage;
    // A secret is the disk's own when its usage is the disk's saved path. Named by uuid, the usage
    // is asked of libvirt; otherwise the saved field is itself the usage. So a disk on /a/vm1.img
    // with usage /a/vm1.img is copied, while one with usage /a/other.img is passed over.
    const bool own = saved.by_uuid ? zod_intf->GetSecretUsageVolume(saved.secret, usage) &&
                                         usage == saved.path
                                   : saved.secret == saved.path;
    if (!own || saved.path.empty()) continue;
    for (const D3ODivDiskSecret& now : restored) {
      // Device and secret must both match for the two entries to be the same disk. An unchanged
      // path needs no copy, as the secret is already that volume's. A path that has an entry is
      // skipped, so one volume never gets two secrets.
      if (now.dev != saved.dev || now.secret != saved.secret || now.path == saved.path ||
          args.secret_copies.count(now.path) != 0) {
        continue;
      }
      // A secret the operator defined for the new volume (as the refusal says to): the
      // disk opens with it, and it stays the operator's.
      std::string defined;
      if (zod_intf->GetVolumeSecret(now.path, defined)) {
        ZO_LOG(Info, "[task_id = %d]disk %s: the new volume %s opens with secret %s, the one "
               "defined for it, in place of secret %s of %s", _task_id, now.dev.c_str(),
               now.path.c_str(), defined.c_str(), saved.secret.c_str(), saved.path.c_str());
        // No secret record is written on this path, so the journal does not name the operator's
        // secret as one this restore made.
        args.secret_copies[now.path] = {saved.secret, defined};
        continue;
      }
      // The uuid is chosen here rather than left to libvirt so that the journal can name the
      // secret before it exists. Copying first would let an interruption leave a secret that no
      // record mentions.
      const std::string uuid = bl::BlFunction::BlGenerateUUID();
      std::string why;
      if (!_journal.Record(D3ODivRestoreJournal::kSecret, uuid)) {
        why = "its record could not be written";
      } else if (zod_intf->CopySecretForVolume(saved.secret, saved.by_uuid, uuid, now.path,
                                               &why)) {
        ZO_LOG(Info, "[task_id = %d]disk %s: the new volume %s gets secret %s of its own, "
               "with the value of secret %s of %s", _task_id, now.dev.c_str(), now.path.c_str(),
               uuid.c_str(), saved.secret.c_str(), saved.path.c_str());
        args.secret_copies[now.path] = {saved.secret, uuid};
        continue;
      }
      ZO_LOG(Error, "[task_id = %d]disk %s: secret %s of %s cannot be copied for the new volume "
             "%s (%s): define a secret whose usage is %s with the same value, then restore "
             "again", _task_id, now.dev.c_str(), saved.secret.c_str(), saved.path.c_str(),
             now.path.c_str(), why.c_str(), now.path.c_str());
    }
  }
}

// Asks ahead of the data what _CopyOwnSecrets will need later. The new volumes have no definition
// yet, so their paths are worked out from the chains and the prefix. The first disk that would
// fail ends the check.
bool R3IDizOreriOP::_CheckSecretsCopyable(const std::string& saved_xml,
                                          const D3ODivDiskChainList& chains,
                                          const std::string& prefix,
                                          const std::string& new_vm_name) {
  for (const D3ODivDiskSecret& saved : D3ODivDiskSecrets(saved_xml)) {
    // The volume the disk is restored to: the base of the chain its file tops.
    std::string restored;
    for (const std::vector<D3ODivDisk>& chain : chains) {
      // With a chain of /p/vm1.snap over /p/vm1.img and the prefix /q/new_, a disk saved on
      // /p/vm1.snap is restored to /q/new_vm1.img. A disk whose file tops no chain stays without a
      // path and is skipped below.
      if (!saved.path.empty() && !chain.empty() && chain.front()._path == saved.path) {
        restored = prefix + D3ODivPathLastComponent(chain.back()._path);
      }
    }
    if (restored.empty()) continue;
    std::string usage;
    const bool has_usage = saved.by_uuid && zod_intf->GetSecretUsageVolume(saved.secret, usage);
    // The volume the secret belongs to. Only a secret of the saved path itself needs copying; one
    // that already belongs to the restored path can be used as it is.
    const std::string& of = saved.by_uuid ? usage : saved.secret;
    // Another volume's secret is the definition filter's to refuse, as before.
    if ((saved.by_uuid && !has_usage) || of == restored || of != saved.path) continue;
    std::string why, defined;
    // Either is enough: a readable value can be copied later, and a secret already defined for the
    // restored volume is taken by _CopyOwnSecrets before it tries a copy.
    if (zod_intf->SecretValueReadable(saved.secret, saved.by_uuid, &why) ||
        zod_intf->GetVolumeSecret(restored, defined)) {
      continue;
    }
    ZO_LOG(Error, "[task_id = %d]disk %s: secret %s of %s cannot be copied for the new volume "
           "%s (%s): define a secret whose usage is %s with the same value, then restore "
           "again", _task_id, saved.dev.c_str(), saved.secret.c_str(), saved.path.c_str(),
           restored.c_str(), why.c_str(), restored.c_str());
    ZO_LOG(Error, "[task_id = %d]vm %s: refused before its data: disk %s on %s would be "
           "encrypted with a secret not its own; nothing was changed", _task_id,
           new_vm_name.c_str(), saved.dev.c_str(), restored.c_str());
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    return false;
  }
  return true;
}

// A volume this request holds open is read through its descriptor, so the answer is about that
// volume even if its name leads elsewhere by now. The match is on the exact path text; any other
// path is read by name.
bool R3IDizOreriOP::_ReadImage(const std::string& path, const std::function<bool(int)>& held_fd,
                               const std::function<bool()>& by_name) {
  for (const D3ODivHeldVolume& held : _held_volumes) {
    if (held.name == path && held.fd.ok()) {
      return _OnPools([&] { return held_fd(held.fd.get()); });
    }
  }
  return _OnPools(by_name);
}

bool R3IDizOreriOP::_ImageSnapshots(const std::string& path, std::vector<std::string>* names,
                                    std::string* why) {
  return _ReadImage(
      path, [&](int fd) { return D3ODivImageSnapshotNames(fd, names, why); },
      [&] { return D3ODivImageSnapshotsAt(path, names, why); });
}

// The list handed back is the one cut to the bound, the same that is recorded. On a failed record
// the ones written before it stay in the journal.
bool R3IDizOreriOP::_RecordOldSnapshots(const std::string& vm_uuid,
                                        std::vector<D3ODivVmSnapshot>* listed) {
  const std::string prefix = "[task_id = " + std::to_string(_task_id) + "]";
  // Snapshots that cannot be read now would be lost with the definition they hang on:
  // the VM is not replaced without them.
  if (!zod_intf->ListSnapshots(vm_uuid, listed)) {
    ZO_LOG(Error, "%svm %s: its snapshots cannot be read now: it is not replaced, nothing of "
           "it changes; restore again once libvirt lists them", prefix.c_str(),
           vm_uuid.c_str());
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  *listed = D3ODivSnapshotsWithinBound(vm_uuid, *listed, prefix);
  for (const D3ODivVmSnapshot& snapshot : *listed) {
    if (!_journal.Record(D3ODivRestoreJournal::kOldSnapshot,
                         D3ODivSnapshotFields(vm_uuid, snapshot))) {
      _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
      return false;
    }
  }
  return true;
}

// Works as _RecordOldSnapshots does, but leaves its list in _old_checkpoints, which
// _KeepCheckpoints reads; it must therefore run first.
bool R3IDizOreriOP::_RecordOldCheckpoints(const std::string& vm_uuid) {
  const std::string prefix = "[task_id = " + std::to_string(_task_id) + "]";
  if (!zod_intf->ListCheckpoints(vm_uuid, &_old_checkpoints)) {
    ZO_LOG(Error, "%svm %s: its checkpoints cannot be read now: it is not replaced, nothing "
           "of it changes; restore again once libvirt lists them", prefix.c_str(),
           vm_uuid.c_str());
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  _old_checkpoints = D3ODivCheckpointsWithinBound(vm_uuid, _old_checkpoints, prefix);
  for (const D3ODivVmCheckpoint& checkpoint : _old_checkpoints) {
    if (!_journal.Record(D3ODivRestoreJournal::kOldCheckpoint,
                         D3ODivCheckpointFields(vm_uuid, checkpoint))) {
      _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
      return false;
    }
  }
  return true;
}

void R3IDizOreriOP::_KeepCheckpoints(const std::string& vm_uuid) {
  if (_old_checkpoints.empty()) return;
  // The restored images read as the snapshots' are: held, on outside storage bounded.
  D3ODivKeepCheckpoints(*zod_intf, vm_uuid, _old_checkpoints,
                        "[task_id = " + std::to_string(_task_id) + "]",
                        [this](const std::string& path, std::vector<std::string>* names,
                               std::string* why) {
                          // A checkpoint rests on a bitmap inside the disk image, so the bitmap
                          // names are what is read here.
                          return _ReadImage(
                              path, [&](int fd) { return D3ODivImageBitmapNames(fd, names, why); },
                              [&] { return D3ODivImageBitmapsAt(path, names, why); });
                        });
  // Tried once: a replay of the record defines none of them again.
  _journal.Record(D3ODivRestoreJournal::kOldCheckpoint, {vm_uuid});
}

// Narrows the old snapshots to those that fit the new definition, the host and the snapshots found
// in the images, then records them. With nothing to narrow, kept is left as it was passed in.
bool R3IDizOreriOP::_RecordKeptSnapshots(const std::string& vm_uuid,
                                         const std::vector<D3ODivVmSnapshot>& snapshots,
                                         const D3ODivDefineArgs& define,
                                         std::vector<D3ODivVmSnapshot>* kept) {
  if (snapshots.empty()) return true;
  D3ODivLibvirtHostFacts host(*zod_intf, &_inventory);
  const std::string prefix = "[task_id = " + std::to_string(_task_id) + "]";
  *kept = D3ODivSnapshotsWithinBound(
      vm_uuid,
      D3ODivSnapshotsKept(vm_uuid, snapshots, define, host,
                          [this](const std::string& path, std::vector<std::string>* names,
                                 std::string* why) { return _ImageSnapshots(path, names, why); },
                          prefix),
      prefix);
  for (const D3ODivVmSnapshot& snapshot : *kept) {
    if (!_journal.Record(D3ODivRestoreJournal::kSnapshot,
                         D3ODivSnapshotFields(vm_uuid, snapshot))) {
      return false;
    }
  }
  return true;
}

// listed is the count before any were dropped. With 5 listed, 3 in kept and 1 of those refused,
// the log says 2 of 5. When kept is empty but listed is not, the closing record and the log line
// are still written.
void R3IDizOreriOP::_KeepSnapshots(const std::string& vm_uuid,
                                   const std::vector<D3ODivVmSnapshot>& kept, size_t listed) {
  if (listed == 0) return;
  int kept_count = 0;
  for (const D3ODivVmSnapshot& snapshot : kept) {
    std::string why;
    // Goes in the list's order, which matters: libvirt refuses a snapshot whose parent it does not
    // know yet. A refusal costs that snapshot only and does not fail the restore.
    if (zod_intf->RedefineSnapshot(vm_uuid, snapshot.xml, snapshot.current, &why)) {
      ++kept_count;
      continue;
    }
    ZO_LOG(Warn, "[task_id = %d]vm %s: snapshot %s not kept: libvirt refused it: %s", _task_id,
           vm_uuid.c_str(), snapshot.name.c_str(), why.c_str());
  }
  // Tried once: a replay of the record defines none of them again.
  _journal.Record(D3ODivRestoreJournal::kSnapshot, vm_uuid);
  ZO_LOG(Info, "[task_id = %d]vm %s: %d of its %zu snapshots kept", _task_id, vm_uuid.c_str(),
         kept_count, listed);
}
