// The access of a restored disk's place over the original VM (kAccess): read from the
// file the VM used there before anything changes and recorded at once, then given to the
// restored disk by the request, or by the replay that completes its swap. A road that
// deleted the old disk first and was cut short leaves nothing there for the retry to
// read it from: the undo keeps it for that VM in a directory beside the records, only the
// agent's, until a restore of the VM completes. Holds nothing beyond a call.
#ifndef SRC_D3ODIV_AGENT_OP_KEPT_ACCESS_H_
#define SRC_D3ODIV_AGENT_OP_KEPT_ACCESS_H_

#include <string>
#include <vector>

#include "d3odiv_agent_op_file_access.h"

class D3ODivRecordReplay;
struct D3ODivRecordLine;

// The fields of a kAccess line: the VM's UUID, the place, "<uid>:<gid>", the mode in
// octal, and the ACL as the kernel keeps it, a fifth field only where the file has one.
std::vector<std::string> D3ODivAccessFields(const std::string& vm_uuid, const std::string& place,
                                            const D3ODivFileAccess& access);
// The place and access of a kAccess line; false when its fields are not such.
bool D3ODivAccessOfLine(const D3ODivRecordLine& line, std::string* place,
                        D3ODivFileAccess* access);

// The directory of the access kept for retries, beside the record directory.
std::string D3ODivKeptAccessDir(const std::string& record_dir);
// The access kept in dir for place, a disk of vm_uuid; false when none is.
bool D3ODivKeptAccess(const std::string& dir, const std::string& vm_uuid,
                      const std::string& place, D3ODivFileAccess* access);
// A restore of vm_uuid completed: what was kept for it goes.
void D3ODivForgetKeptAccess(const std::string& dir, const std::string& vm_uuid);
// The most VMs whose access is kept at once: past it, the oldest go.
constexpr size_t kD3ODivMaxKeptAccess = 4096;

// The access lines hold for place (the last kAccess line of it); false when none.
bool D3ODivRecordedAccess(const std::vector<D3ODivRecordLine>& lines, const std::string& place,
                          D3ODivFileAccess* access);
// Gives the file at target (a restored disk at place, or under a new name beside it)
// the access lines hold for place, while it is the file of identity; "" when given or
// none is recorded, else why not.
std::string D3ODivGiveRecordedAccess(const std::vector<D3ODivRecordLine>& lines,
                                     const std::string& place, const std::string& target,
                                     const std::string& identity);

// The replay's undo of kAccess: where no file is at the place now (the old disk went
// before the restore was cut short), its access is kept for the VM's retry, which finds
// none to read. Needs the record's directory (replay.record_dir).
void D3ODivUndoAccess(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

#endif  // SRC_D3ODIV_AGENT_OP_KEPT_ACCESS_H_
