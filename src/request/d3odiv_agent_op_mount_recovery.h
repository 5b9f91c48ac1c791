// What mount recovery and OS-mount recovery share: both define a VM that runs straight
// on a backup point's files, which the backup server exports into a directory on the
// host (the mount root). The server can change that tree while the agent works in it:
// every name below the root is reached through descriptors (d3odiv_agent_op_export_tree.h)
// and every image is read by the agent before anything opens it. The files are moved
// from the backup point directory {root}/{uuid}/{ts} up into the root under the new
// VM's name and their chain rebased onto the moved names; a later failure puts back
// names and headers, so the backup point stays as it was and the server can ask again.
//
// Recoveries run side by side: a request holds its point and its VM's name
// (D3ODivRestoreJournal::Hold), so no two move the same files or take the same name, and
// none waits for another's export. Each runs its work on the export in a thread of its
// own with a deadline (d3odiv_agent_op_bounded_work.h).
#ifndef SRC_D3ODIV_AGENT_OP_MOUNT_RECOVERY_H_
#define SRC_D3ODIV_AGENT_OP_MOUNT_RECOVERY_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_image_header.h"

// The request's parts as the recovery uses them. Valid() checks them before anything
// is touched: uuid, timestamp and name are single path components without control
// characters, and the root is an absolute path without "." or ".." components (taken
// as D3ODivHeldDir reaches it, its links resolved, when it can be).
struct D3ODivMountRequest {
  std::string root;
  std::string uuid;
  std::string timestamp;
  std::string name;
  std::string vswitch;
  bool power_on = false;  // code 7: the VM is started once defined

  bool Valid();
  // {root}/{uuid}/{ts}
  std::string PointDir() const { return root + "/" + uuid + "/" + timestamp; }
};

// The name the new VM gets: `requested`, or when a domain of that name exists,
// requested + "_" + local date + "_" + local time ("%Y-%m-%d", "%H:%M:%S").
std::string D3ODivMountFinalName(R3IDizOreriInterface& intf, const std::string& requested);

// The backup point of one recovery, opened through its export root: the root and the
// point directory {uuid}/{ts} below it, both held as descriptors for the whole request.
struct D3ODivMountPoint {
  D3ODivExportTree tree;
  D3ODivFd dir;
  std::string rel;  // "{uuid}/{ts}"

  // False (logged) when the root cannot be opened or the point directory is not a
  // directory beneath it reached without links and mounts.
  bool Open(const D3ODivMountRequest& request);
  // The point directory is still what {uuid}/{ts} names below the root.
  bool StillInPlace() const;
};

class D3ODivRestoreJournal;
enum class D3ODivStepReplay;

// Starts the request's record with the request's root as the root of every move;
// false when it cannot.
bool BeginMountJournal(D3ODivRestoreJournal& journal, const D3ODivMountRequest& request);

// Why an image of a point is refused for a recovery on the export; "" when it is not.
// The image at fd is declared of format; is_base: it ends its chain, so it may not
// name a backing file; above the base only qcow2 can name the file below it.
std::string D3ODivRefuseExportImage(int fd, const std::string& format, bool is_base,
                                    D3ODivImageHeader* header);

// Writes backing (of backing_format) as the backing file name into the header of the
// qcow2 image open at fd; backing "" removes the name. qemu-img gets the descriptor's
// path, so it rewrites the very file the agent checked, and -u with -F, so it opens no
// backing file. shown names the image in log lines.
bool D3ODivRebaseOpenImage(int fd, const std::string& shown, const std::string& backing,
                           const std::string& backing_format);

// The steps one recovery took on the export: files moved into the root and image
// headers rewritten, each recorded in the journal (when given) before it is taken, so
// that a failure in the request or at the next start puts back every name and header.
// Owns the descriptors of the moved files and of the directories they came from: while
// it lives, the journal's undo puts its steps back through them.
class D3ODivMountMoves {
 public:
  explicit D3ODivMountMoves(const D3ODivExportTree& tree, D3ODivRestoreJournal* journal = nullptr);
  ~D3ODivMountMoves();
  D3ODivMountMoves(const D3ODivMountMoves&) = delete;
  D3ODivMountMoves& operator=(const D3ODivMountMoves&) = delete;
  // Moves the file open at file (the one the caller checked), name from_name in the
  // directory from_dir (at from_rel below the root), to to_name in the root, never over
  // an existing name. True at once when this object already moved it there.
  bool Move(const D3ODivFd& from_dir, const std::string& from_rel, const std::string& from_name,
            const std::string& to_name, D3ODivFd file);
  // The moved image to_name, whose header was `old`, names backing (of backing_format)
  // as its backing file; its old name and format are recorded first. Where the old
  // header names no format, the chain's format of backing stands in for it.
  bool Rebase(const std::string& to_name, const D3ODivImageHeader& old,
              const std::string& backing, const std::string& backing_format);
  // The descriptor of the file this object moved to to_name; -1 when none.
  int FileOf(const std::string& to_name) const;
  // Why the domain definition text is not defined on the moved files alone; "" when it
  // is: each file its disks name (backing files too) is one this object moved, its name
  // in the root still leads to it (no link, the same device and inode, one name), and
  // the root's path, reached again, to the root held.
  std::string WhyNotOnMoves(const std::string& text) const;
  // What every file moved so far is now (D3ODivFileState of its descriptor), joined by
  // ","; "" when one cannot be told.
  std::string States() const;
  // Gives every file moved so far to qemu's user and group through the descriptor held,
  // so that libvirt, told not to relabel them, never changes the owner of a file the
  // export swaps in; false (logged) when one cannot be. The old owner and mode of each
  // are recorded first: the undo puts them back before it moves the file back.
  bool GiveToQemu(uid_t uid, gid_t gid);

 private:
  struct Step {
    bool rebase = false;
    D3ODivFd from_dir;  // moves: the directory the file came from
    std::string from_name;
    std::string to_name;
    D3ODivFd file;  // moves: the moved file
    std::string old_backing;
    std::string old_format;
    bool owner_given = false;  // moves: GiveToQemu changed the owner from these
    uid_t old_uid = 0;
    gid_t old_gid = 0;
    mode_t old_mode = 0;
  };

  // The journal's undo of the newest step of that kind on path, through the descriptors
  // held: a step never taken (recorded before it failed) is passed.
  D3ODivStepReplay UndoStep(bool rebase, const std::string& path);
  D3ODivStepReplay UndoOwner(const std::string& path);

  const D3ODivExportTree& _tree;
  D3ODivRestoreJournal* _journal;
  std::vector<Step> _steps;
};

// What the replay of one record of the export did.
enum class D3ODivExportUndo {
  kDone,       // undone now
  kNotNeeded,  // nothing to undo: never done, or undone before
  kRefused,    // not to be acted on: outside the root, a link or a mount on the way, a
               // taken name, an image the agent refuses (logged)
  kLater,      // cannot be done now (the export not there): keep the record
};

// Start-up undo of journal records, everything resolved beneath root again: the file
// at `to` goes back to `from`; the image at `file` gets back backing name old_backing
// of old_format ("" and "": no backing file). Each acts only on the file of that
// identity (D3ODivFileIdentity) while it has one name: a file the export put there
// since is refused.
D3ODivExportUndo D3ODivExportMoveBack(const std::string& root, const std::string& from,
                                      const std::string& to, const std::string& identity);
D3ODivExportUndo D3ODivExportRebaseBack(const std::string& root, const std::string& file,
                                        const std::string& old_format,
                                        const std::string& old_backing,
                                        const std::string& identity);

// Start-up undo of a file given to qemu's user: the file at `file` below root, while it
// is the file of that identity with one name, gets back owner ("uid:gid") and mode (in
// octal), through a descriptor.
D3ODivExportUndo D3ODivExportOwnerBack(const std::string& root, const std::string& file,
                                       const std::string& owner, const std::string& mode,
                                       const std::string& identity);

// Start-up end of a recovery whose domain is defined: the backup point directory rel
// below root, while it is the directory of that identity, is deleted.
D3ODivExportUndo D3ODivExportDeletePoint(const std::string& root, const std::string& rel,
                                         const std::string& identity);

// Installs the replay of the export steps above (moves, rebases, owners, the point's
// delete) with the record module; before any record is replayed.
void D3ODivInstallMountRecordSteps();

// The definition libvirt holds of the new VM vm_uuid is on the files moves moved
// (WhyNotOnMoves); false, logged, when it is not or cannot be read: a name swapped since
// the move would have the VM run on whatever it leads to.
bool D3ODivDefinedOnMoves(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                          const D3ODivMountMoves& moves);

// A name of the new VM vm_uuid swapped after its backup point was deleted: the VM is
// undefined, the moved files (prefix* in the root) stay where they are, named in a line,
// and the record ends (their point is gone, nothing is left to put back). Returns the
// request's outcome: false; the record stays for its undo when the VM cannot be
// undefined; true when the work was given up first (the point's delete decided a 0).
bool D3ODivDropVmOfSwappedName(R3IDizOreriInterface& intf, D3ODivRestoreJournal& journal,
                               const std::string& vm_uuid, const D3ODivExportTree& tree,
                               const std::string& prefix);

// Undefines the new VM of a failed recovery; false when it cannot.
bool D3ODivDeleteNewVm(R3IDizOreriInterface& intf, const std::string& vm_uuid);

// The moved files handed to the user and group libvirt runs qemu as for the domain
// domain_xml (its virt type); false (logged) when libvirt names none or a file's owner
// cannot be changed.
bool D3ODivGiveMovedFilesToQemu(R3IDizOreriInterface& intf, const std::string& domain_xml,
                                D3ODivMountMoves& moves);

// Records the point directory, for a start-up to delete once the domain is defined.
bool RecordMountPoint(D3ODivRestoreJournal& journal, const D3ODivMountPoint& point);

// The point directory {root}/{uuid}/{ts} is not there: the root is missing, or reached
// (D3ODivHeldDir) and holds no such name.
bool D3ODivMountPointGone(const D3ODivMountRequest& request);
// The status of the point directory, reached beneath the root as the recovery reaches
// it; false when it cannot be.
bool D3ODivMountPointStatus(const D3ODivMountRequest& request, struct stat* st);

// The os/nvram of a new VM's domain XML: a copy of the source VM's variables file when
// the XML names one of source_files (the source's own, d3odiv_access::VmNvramFiles) and
// it is a regular file in libvirt's NVRAM directory (the copy is named after
// new_vm_uuid beside it and handed out in created_file); otherwise the element goes,
// and libvirt gives the new VM fresh variables named after it. A new VM never shares
// the source's file. False when the copy cannot be made.
bool D3ODivOwnNvram(std::string& domain_xml, const std::string& new_vm_uuid,
                    const std::vector<std::string>& source_files, std::string& created_file);


#endif  // SRC_D3ODIV_AGENT_OP_MOUNT_RECOVERY_H_
