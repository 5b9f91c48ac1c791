// A VM undefined before its old disks go (kSetAside): its definition as libvirt held it
// is recorded first, and defined again by the undo, never on a disk another domain names
// now. Holds nothing beyond a call.
#ifndef SRC_D3ODIV_AGENT_OP_VM_SET_ASIDE_H_
#define SRC_D3ODIV_AGENT_OP_VM_SET_ASIDE_H_

#include <string>
#include <vector>

class D3ODivAsideDirs;
class D3ODivRecordReplay;
struct D3ODivRecordLine;
class R3IDizOreriInterface;

// The fields of a kSetAside record: the VM's UUID, its definition, and each old file
// with its identity read now.
std::vector<std::string> D3ODivSetAsideFields(const std::string& vm_uuid, const std::string& xml,
                                              const std::vector<std::string>& old_files);
// True when every old file a kSetAside record names is still the very file it was (or
// still missing): none of them was deleted yet.
bool D3ODivSetAsideFilesKept(const std::vector<std::string>& fields);

// What the old file at path is now ("<device>:<inode>", "" when nothing is there), looked
// at in its directory as dirs holds it (reached now, by the rule, where none is held):
// the identity the deletion below goes by.
std::string D3ODivOldFileIdentity(const D3ODivAsideDirs& dirs, const std::string& path);
// Deletes the old files of a VM undefined before they go, in their order (each chain's
// base first), never through libvirt's delete by path: each regular file by its name in
// its directory as dirs holds it (reached now where none is held), and only while that
// name is still the file identities gives for it ("" none: passed over); a block device
// (a volume of a pool of volumes, whose directory only root changes) through libvirt.
// The pools of the files deleted are refreshed. Work given up stops before the next
// file. False with *why at the first file that does not go: one whose name leads to
// another file now is not removed.
bool D3ODivDeleteOldFiles(R3IDizOreriInterface& intf, const std::vector<std::string>& files,
                          const std::vector<std::string>& identities, const D3ODivAsideDirs& dirs,
                          std::string* why);

// What defining a VM again from its set-aside definition came to.
enum class D3ODivAsideAgain {
  kDefined,
  kDiskTaken,  // a disk of it is another domain's now: not defined
  kUnknown,    // the other domains' disks cannot be read: not defined
  kFailed,     // libvirt refused the define
};
// Defines vm_uuid again from xml, the definition set aside before its undefine, never on
// a disk another domain names now (*taken: which).
D3ODivAsideAgain D3ODivDefineAsideAgain(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                                        const std::string& xml, std::string* taken);

// The replay's step of a VM undefined before its old disks went (kSetAside): defined
// again.
void D3ODivUndoSetAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

#endif  // SRC_D3ODIV_AGENT_OP_VM_SET_ASIDE_H_
