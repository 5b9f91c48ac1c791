// What mount recovery and OS-mount recovery share: both define a VM that runs straight
// on a backup point's files, which the backup server exports into a directory on the
// host (the mount root). The files are moved from the backup point directory
// {root}/{uuid}/{ts} up into the root under the new VM's name; a later failure moves
// them back, so the backup point stays as it was and the server can ask again.
//
// One recovery of either kind runs at a time in the process (D3ODivMountRecoveryLock):
// two requests could otherwise take the same free name or move the same files.
#ifndef SRC_D3ODIV_AGENT_OP_MOUNT_RECOVERY_H_
#define SRC_D3ODIV_AGENT_OP_MOUNT_RECOVERY_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"

// The request's parts as the recovery uses them. Valid() checks them before anything
// is touched: uuid, timestamp and name are single path components without control
// characters, and the root is an absolute path without "." or ".." components (taken
// with its symbolic links resolved when it exists).
struct D3ODivMountRequest {
  std::string root;
  std::string uuid;
  std::string timestamp;
  std::string name;
  std::string vswitch;

  bool Valid();
  // {root}/{uuid}/{ts}
  std::string PointDir() const { return root + "/" + uuid + "/" + timestamp; }
};

std::mutex& D3ODivMountRecoveryLock();

// The name the new VM gets: `requested`, or when a domain of that name exists,
// requested + "_" + local date + "_" + local time ("%Y-%m-%d", "%H:%M:%S").
std::string D3ODivMountFinalName(R3IDizOreriInterface& intf, const std::string& requested);

// The files one recovery moved, to be moved back when a later step fails. Moves are
// rename(2) of regular files only, never over an existing name.
class D3ODivRestoreJournal;

// Starts journal in a scratch directory of its own below the recovery temp path, with
// the request's root as the root of every move; false when it cannot.
bool BeginMountJournal(D3ODivRestoreJournal& journal, const D3ODivMountRequest& request);

class D3ODivMountMoves {
 public:
  // Each move is recorded in journal (when given) before it is made.
  explicit D3ODivMountMoves(D3ODivRestoreJournal* journal = nullptr) : _journal(journal) {}
  // Moves from to to; true at once when this object already moved from to to.
  bool Move(const std::string& from, const std::string& to);
  // Moves every moved file back, newest first, and forgets them.
  void MoveBack();
  // Forgets the moves: they are kept.
  void Keep() { _moved.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> _moved;
  D3ODivRestoreJournal* _journal;
};

// The os/nvram of a new VM's domain XML: a copy of the source VM's variables file when
// the XML names one of source_files (the source's own, d3odiv_access::VmNvramFiles) and
// it is a regular file in libvirt's NVRAM directory (the copy is named after
// new_vm_uuid beside it and handed out in created_file); otherwise the element goes,
// and libvirt gives the new VM fresh variables named after it. A new VM never shares
// the source's file. False when the copy cannot be made.
bool D3ODivOwnNvram(std::string& domain_xml, const std::string& new_vm_uuid,
                    const std::vector<std::string>& source_files, std::string& created_file);


#endif  // SRC_D3ODIV_AGENT_OP_MOUNT_RECOVERY_H_
