// A VM undefined before its old disks go (kSetAside): its definition as libvirt held it
// is recorded first, and defined again by the undo, never on a disk another domain names
// now. Holds nothing beyond a call.
#ifndef SRC_D3ODIV_AGENT_OP_VM_SET_ASIDE_H_
#define SRC_D3ODIV_AGENT_OP_VM_SET_ASIDE_H_

#include <string>
#include <vector>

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
