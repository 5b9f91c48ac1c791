// The files of a replaced VM's old chain set aside before the VM goes (kOldAside): each
// goes into a directory of the agent's own beside it, is put back when the swap fails,
// and is removed once the restored VM is defined. The directories a request or replay
// takes are held by its D3ODivAsideDirs (d3odiv_agent_op_aside_dirs.h), passed to every
// call here; the other descriptors are held for the call only.
#ifndef SRC_D3ODIV_AGENT_OP_OLD_ASIDE_H_
#define SRC_D3ODIV_AGENT_OP_OLD_ASIDE_H_

#include <functional>
#include <string>
#include <vector>

class D3ODivAsideDirs;
class D3ODivHostInventory;
class D3ODivRecordReplay;
struct D3ODivRecordLine;
class R3IDizOreriInterface;

// A file of the replaced VM's old chain set aside before the VM goes (kOldAside): put
// back when the swap fails, removed once the restored VM is defined. It goes into a
// directory of the agent's own beside it (root's alone, made for it, reached by
// descriptor), so that no one else can put a file under the name the agent later
// removes; records of earlier versions set it aside under a hidden name in its own
// directory instead. After a restart that directory is found by what it is (its
// identity, recorded once made): under its name, or under any other in its pool
// directory (someone who may write there renamed it); one found nowhere is not emptied.
struct D3ODivOldAside {
  std::string path;      // its name in the old chain
  std::string aside;     // its name meanwhile: "<dir>/.zo-old-<random>/<name>"
  std::string identity;  // D3ODivIdentityOfPath(path) before the move
  bool own_dir = false;  // aside lies in a directory of the agent's own
  std::string dir_identity;  // that directory's once made; "" not yet (or an older record)
};
// The fields of old's kOldAside line, written before the step, and of the second line
// written once its directory is made, before the file moves into it: the same fields
// and the directory's identity.
std::vector<std::string> D3ODivOldAsideFields(const D3ODivOldAside& old);
std::vector<std::string> D3ODivAsideDirFields(const D3ODivOldAside& old);
// Whether step is such a second line.
bool D3ODivIsAsideDirLine(const D3ODivRecordLine& step);
// old from its first line step, with the directory identity the last second line of
// its name in lines holds.
D3ODivOldAside D3ODivOldAsideOf(const D3ODivRecordLine& step,
                                const std::vector<D3ODivRecordLine>& lines);
// Every old file lines set aside, in the order of their first lines.
std::vector<D3ODivOldAside> D3ODivOldAsidesOf(const std::vector<D3ODivRecordLine>& lines);
// old with a fresh directory of its own beside path to be set aside into.
D3ODivOldAside D3ODivNewOldAside(const std::string& path);
// Takes old's directory again (the one dirs holds, else the one of old.dir_identity,
// when known, wherever it is in its pool directory) or, where none is, makes it and
// hands its identity to made before anything moves into it (made false: the directory
// goes again, ECANCELED); then moves old.path into it, never over a file there. The
// directory stays held by dirs. 0 or the errno of the step.
using D3ODivAsideDirMade = std::function<bool(const std::string& dir_identity)>;
int D3ODivSetOldFileAside(const D3ODivOldAside& old, D3ODivAsideDirs& dirs,
                          const D3ODivAsideDirMade& made);
// What old.aside holds now ("<device>:<inode>"), looked at through its directory while
// that is still the agent's own (held by dirs, or the recorded one, wherever it is in
// its pool directory); "" when nothing is there or the directory is another's.
std::string D3ODivAsideIdentity(const D3ODivOldAside& old, D3ODivAsideDirs& dirs);
// Puts the file back under its name, only while it is still the file set aside, the
// name is free and no domain but vm_uuid names that place (intf null: not known, it
// stays); true when it is there (now or before). A reason goes to why.
bool D3ODivPutOldFileBack(R3IDizOreriInterface* intf, const std::string& vm_uuid,
                          const D3ODivOldAside& old, D3ODivAsideDirs& dirs, std::string* why);
// What became of an old chain file set aside, once the restored VM is defined.
enum class D3ODivAsideEnd {
  kRemoved,  // gone, now or before
  kLeft,     // not the restore's to remove: another file has the hidden name, another
             // domain than vm_uuid uses it now (it is that domain's), an earlier
             // version set it aside where others may rename files over it, or its
             // directory is found nowhere in its pool directory while another directory
             // has its name (why says the set-aside files were not found there)
  kKept,     // still the restore's and there: its record stays until it goes
};
// Removes the file set aside, in its directory reached by descriptor, while it is still
// that file and no other domain uses it (asked of others, or of an inventory read now
// when null; intf null: not known, kept), then that directory, and refreshes its pool.
// The reason for kLeft and kKept goes to why.
D3ODivAsideEnd D3ODivRemoveOldAside(R3IDizOreriInterface* intf, const std::string& vm_uuid,
                                    const D3ODivOldAside& old, D3ODivAsideDirs& dirs,
                                    std::string* why, D3ODivHostInventory* others = nullptr);

// The replay's steps of an old chain file set aside (kOldAside), through the directories
// the replay holds: put back by the undo, removed by the finish.
void D3ODivUndoOldAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
void D3ODivFinishOldAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

#endif  // SRC_D3ODIV_AGENT_OP_OLD_ASIDE_H_
