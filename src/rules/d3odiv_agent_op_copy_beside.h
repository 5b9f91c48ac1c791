// A restored disk whose place another domain names now takes a new name beside it
// (kBeside, written by the replay that completes a swap): where the disk was placed
// there before, as a copy, recorded before it is named, and removed by the identity it
// recorded when a kill cut it short. The copy's descriptors are held by its work alone.
#ifndef SRC_D3ODIV_AGENT_OP_COPY_BESIDE_H_
#define SRC_D3ODIV_AGENT_OP_COPY_BESIDE_H_

#include <string>

class D3ODivRecordReplay;
struct D3ODivRecordLine;

// Whether r is a line of a copy made under its new name that is partial until a line
// of three fields of that name follows (kBeside's fourth field "part").
bool D3ODivIsPartialBeside(const D3ODivRecordLine& r);

// A copy of the restored disk placed at final_path (still the file of identity), whose
// place another domain names now, made under target: filled as a file without a name in
// that directory, recorded (kBeside with its identity), then named, never over a file
// there, so that a kill before the name leaves nothing; where the file system has no
// such files, created under target exclusively and recorded before any data. Bounded
// on its storage as other work there: a pool that stops answering costs this replay
// alone, and the record stays. "" or the reason it was not made.
std::string D3ODivCopyBeside(D3ODivRecordReplay& replay, const std::string& final_path,
                             const std::string& identity, const std::string& target);

// A partial copy beside (D3ODivIsPartialBeside) that no later line of its name says
// whole, removed while its name still holds the file recorded; one whose identity was
// never recorded is not known to be the replay's and stays. False when it stays for a
// retry.
bool D3ODivRemovePartialCopy(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

// The replay's undo step of a copy beside (kBeside): D3ODivRemovePartialCopy.
void D3ODivUndoBeside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

#endif  // SRC_D3ODIV_AGENT_OP_COPY_BESIDE_H_
