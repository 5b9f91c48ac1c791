// The export root of codes 7 and 9: a directory the backup server fills (an NFS mount)
// and can change while the agent works in it. Below the root the agent uses no path
// string twice: every name is resolved beneath the root's descriptor without following
// links and without crossing mounts, files move by renameat2/linkat between directory
// descriptors and never replace a name, a child program gets the descriptor path of
// the very file the agent checked, and the final delete walks from a descriptor.
//
// D3ODivExportTree owns the root's descriptor; every D3ODivFd it hands out belongs to
// the caller.
#ifndef SRC_D3ODIV_AGENT_OP_EXPORT_TREE_H_
#define SRC_D3ODIV_AGENT_OP_EXPORT_TREE_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "d3odiv_agent_op_place.h"

class D3ODivExportTree {
 public:
  // Opens root, an absolute path, as the top of every lookup: reached once from "/"
  // through directories only root can change (D3ODivHeldDir), else refused (logged,
  // MetForeign() when root is there but its way is another's). root() is then the path
  // reached, every link resolved.
  bool Open(const std::string& root);
  const std::string& root() const { return _root; }
  int fd() const { return _fd.get(); }

  // rel: single components joined by "/" ("" or "." is the root itself). Resolved
  // beneath the root; not ok (errno set, ELOOP for a link, EXDEV for another mount)
  // when the way leaves the root, meets a link or a mount, or the entry is missing. A
  // mount met is logged by its path.
  D3ODivFd OpenDir(const std::string& rel) const;
  // A regular file at rel, opened with access (O_RDONLY or O_RDWR) and without blocking
  // (a FIFO is never waited on), then checked on the descriptor: anything but a regular
  // file is refused (errno EINVAL), and so is a file of more than one name (errno
  // EMLINK): its other name may be a host file or another VM's disk.
  D3ODivFd OpenFile(const std::string& rel, int access = O_RDONLY) const;
  // The same for name resolved beneath dir, a directory opened through this tree at
  // dir_rel (named so in log lines).
  D3ODivFd OpenFileIn(const D3ODivFd& dir, const std::string& dir_rel, const std::string& name,
                      int access = O_RDONLY) const;
  D3ODivFd OpenDirIn(const D3ODivFd& dir, const std::string& dir_rel,
                     const std::string& name) const;
  // The root's path joined with rel: what libvirt and log lines are given.
  std::string PathOf(const std::string& rel) const;
  // The part of path below the root; false when path is not the root or below it.
  bool RelativeOf(const std::string& path, std::string* rel) const;

  // Deletes the directory rel with everything in it, walking from the root's
  // descriptor with unlinkat: no link is followed, no mount is crossed (a tree holding
  // one is refused whole). expected: a descriptor of the directory the caller worked
  // in; when rel now names another one (the tree was swapped), nothing is deleted.
  // With last (names in that directory), everything else goes first and those only
  // when nothing else is left: a delete that cannot finish (a name a network file
  // system keeps for a file still open) leaves the point's description, never half a
  // point.
  bool DeleteDir(const std::string& rel, int expected,
                 const std::vector<std::string>& last = {}) const;

  // A lookup through this tree met a mount below the root or a file of several names:
  // the export holds what is not its own, not a missing file.
  bool MetForeign() const { return _foreign; }

 private:
  // Deletes every entry of the directory name of parent (rel) except those in last;
  // true when none is left.
  bool DeleteAllBut(const std::string& rel, const D3ODivFd& parent, const std::string& name,
                    const std::vector<std::string>& last) const;
  // Logs the mount that the way to dir/rel crosses (the lookup failed with EXDEV).
  void LogMountOnTheWay(int dir_fd, const std::string& dir_rel, const std::string& rel) const;

  D3ODivFd _fd;
  std::string _root;
  mutable bool _foreign = false;
};

// "<device>:<inode>" of the file open at fd ("" when it cannot be read): what a record
// of interrupted work names a file by, so that its undo acts on that file alone.
std::string D3ODivFileIdentity(int fd);
// The same "<device>:<inode>" of what st describes.
std::string D3ODivStatIdentity(const struct stat& st);
// fd is that file, and it has one name.
bool D3ODivIsOnlyNameOf(int fd, const std::string& identity);

// True when fd and the entry name of dir_fd (not followed when a link) are one file.
bool D3ODivIsSameFile(int fd, int dir_fd, const std::string& name);

// Moves from_dir/from_name to to_dir/to_name, never over an existing name, and only
// while from_name still is the file open at *file (the one the caller checked): false,
// with nothing moved, otherwise (ESTALE: the name led to another file; a file that took
// it just before the rename is moved back). EIO, logged, when that file cannot be moved
// back: it is left under to_name. renameat2 with RENAME_NOREPLACE; where the file system
// has no such rename (NFS), D3ODivLinkThenUnlink.
bool D3ODivMoveNoReplace(int from_dir, const std::string& from_name, int to_dir,
                         const std::string& to_name, D3ODivFd* file);
// The move as a hard link to the new name (which fails on an existing one) and the
// removal of the old name once the new one holds the file. *file is opened again by the
// new name before the old one goes (a network file system would keep the old name of a
// file open by it as a hidden second name until the close). A name is removed only
// while it is the file linked (the old name's just before the link): on a failure the
// link made goes while the old name still holds that file; a new name another file took
// is left, and one that is the file's last name (the old one leads elsewhere now) keeps
// it, each with a line.
bool D3ODivLinkThenUnlink(int from_dir, const std::string& from_name, int to_dir,
                          const std::string& to_name, D3ODivFd* file);
// A move between these two names cut short between its link and its unlink: *file (the
// moved file) has exactly these two names. Keeps from_name, removes to_name (the name
// the move made), and holds *file by from_name; true when the file has one name again.
bool D3ODivFinishCutMove(int from_dir, const std::string& from_name, int to_dir,
                         const std::string& to_name, D3ODivFd* file);

// The last component of rel and what stands before it ("" for a bare name).
std::string D3ODivRelParent(const std::string& rel);
std::string D3ODivRelName(const std::string& rel);

#endif  // SRC_D3ODIV_AGENT_OP_EXPORT_TREE_H_
