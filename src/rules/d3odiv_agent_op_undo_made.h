// The replay's undo of what a restore made (d3odiv_agent_op_record_replay.h): its
// volumes, the new domain's NVRAM copy and its secrets. Each removes only what its
// request made, by the identity recorded where there is one; nothing is held beyond a
// step.
#ifndef SRC_D3ODIV_AGENT_OP_UNDO_MADE_H_
#define SRC_D3ODIV_AGENT_OP_UNDO_MADE_H_

class D3ODivRecordReplay;
struct D3ODivRecordLine;

// A volume made (kVolume). In a pool of files it is removed through the pool's
// directory reached by D3ODivHoldPoolTarget (a pool not reached so keeps the record),
// and only while its name (or the random name it was made under first) is the file of
// the identity its kHeld recorded; a volume of block storage only while libvirt's
// volume of that name has the key its kPoolVolume recorded. A volume whose identity is
// not recorded is left, with a line: nothing is removed on a guess. A newer step saying
// the name was taken (kNotMade) leaves the name alone.
void D3ODivUndoVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A volume's identity (kHeld, kPoolVolume), for its kVolume met after it.
void D3ODivNoteHeldVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// The new domain's own NVRAM copy (kCreatedFile).
void D3ODivUndoCreatedFile(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A secret copied for a new volume (kSecret), undefined.
void D3ODivUndoSecret(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

#endif  // SRC_D3ODIV_AGENT_OP_UNDO_MADE_H_
