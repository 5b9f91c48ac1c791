// How a staged volume takes its place: filled beside the volume it replaces under a
// staging name, then moved to that place, never over a file that is not the replaced
// disk. The moves here are the request's and the replay's alike; they hold the
// directories they move in only for the call.
#ifndef SRC_D3ODIV_AGENT_OP_STAGED_PLACE_H_
#define SRC_D3ODIV_AGENT_OP_STAGED_PLACE_H_

#include <string>

class R3IDizOreriInterface;

// Appended to a volume's name while it is filled beside the one it replaces.
#define D3ODIV_STAGED_SUFFIX ".zo-rcv"

// "<device>:<inode>" of the file at path itself (a link is not followed), as records
// name files; "" when none is there.
std::string D3ODivIdentityOfPath(const std::string& path);

// Moves source to target (each relative to its directory descriptor, or AT_FDCWD),
// never over a file there, on every file system a pool lies on: a rename that refuses
// to replace; where the file system has none (a network file system refuses a rename
// with flags), a second name and then the first removed; where it has no second names
// either, a plain rename onto a name found free (target is the request's own, held in
// the registry or in a directory of its own: nothing else makes it meanwhile). 0 or the
// errno of the step that failed.
int D3ODivMoveAt(int source_dir, const std::string& source, int target_dir,
                 const std::string& target);
// D3ODivMoveAt between the directories of source and target, each reached by
// D3ODivHoldPoolTarget: a directory swapped for a link on the way leads the move
// nowhere. 0 or an errno (EPERM: a directory not reached so, logged).
int D3ODivMoveInPoolDirs(const std::string& source, const std::string& target);

// Moves the staged volume to final (the same directory, the same name without the
// staging suffix), never over an existing file unless that is still a pool volume (the
// replaced VM's old disk), and refreshes the pool. Takes every file system a pool lies
// on (one without flagged renames or without hard links too), and finishes a placement
// cut short between its two names. A failure's reason (with its errno) goes to why, or
// into the log when why is null.
// With keep_there, a file found at final is never deleted: the placement fails.
bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path, std::string* why = nullptr,
                             bool keep_there = false);
// Moves what a placement put at final_path back to staged, never over a file there: the
// staging name led to another's file when it moved, and the place must be free for the
// old disk again. False, with the reason in why, when it stays.
bool D3ODivMoveBackMisplaced(const std::string& final_path, const std::string& staged,
                             std::string* why);
// What D3ODivPlaceStagedVolume needs that the pool's state decides before anything goes:
// the staged volume a regular file beside its place, the directory writable.
bool D3ODivStagedVolumePlaceable(const std::string& staged, const std::string& final_path);

// Refreshes the active pool that holds path (D3ODivPoolOfVolume), so that libvirt lists
// the volume under the name it has now.
void D3ODivRefreshPoolOfPath(R3IDizOreriInterface& intf, const std::string& path);

#endif  // SRC_D3ODIV_AGENT_OP_STAGED_PLACE_H_
