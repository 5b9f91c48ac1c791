// The one way the agent reaches a place on the host: a directory a request acts in (a
// pool's target, a LUN, an export root, temp_path, the aside directories) is reached
// once from "/" and held by descriptor (D3ODivHeldDir), everything beneath it is opened
// by *at() calls on that descriptor (D3ODivOpenBeneath), and a disk file is opened
// through its directory so reached (D3ODivOpenDiskFile). Nobody else walks a path.
//
// The rule. Names are taken one at a time from "/". While every directory on the way
// is one only root can change (owned by root, no group or other write; in root's sticky
// directory, as /tmp, an entry owned by root), a link is followed (its target walked by
// the same rule) and a mount point is entered. From the first directory others than
// root can change on, and inside a file system root did not mount (a FUSE mount whose
// user_id is not 0, whatever owner and mode it reports), every later name is taken
// without following a link (a link there is refused) and on the same mount (a mount
// point there is refused). A user who can change a directory on the way can then lead
// the agent only within that tree, which the user already controls: no swap, link or
// mount of the user's leads out of it. The place reached is that tree's: a file of more
// than one name there is taken only when the tree's owner owns it (a hard link to a
// file the user could not read, where fs.protected_hardlinks is off, is not).
//
// D3ODivFd and D3ODivHeldDir own their descriptors and close them in their destructors.
#ifndef SRC_D3ODIV_AGENT_OP_PLACE_H_
#define SRC_D3ODIV_AGENT_OP_PLACE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// Owns one descriptor (or none: -1) and closes it.
class D3ODivFd {
 public:
  D3ODivFd() = default;
  explicit D3ODivFd(int fd) : _fd(fd) {}
  ~D3ODivFd() { Reset(); }
  D3ODivFd(D3ODivFd&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  D3ODivFd& operator=(D3ODivFd&& other) noexcept;
  D3ODivFd(const D3ODivFd&) = delete;
  D3ODivFd& operator=(const D3ODivFd&) = delete;

  int get() const { return _fd; }
  bool ok() const { return _fd >= 0; }
  void Reset(int fd = -1);

 private:
  int _fd = -1;
};

class D3ODivHeldDir {
 public:
  // Reaches path (absolute) by the rule and holds it (O_RDONLY | O_DIRECTORY). False
  // with errno set and *why (when given) a line's end naming the directory and the
  // reason: "/srv/home/vms is a link below /srv/home, which others than root can
  // change", "... is a mount point below ...", "... is no directory", "... is missing",
  // "too many links on the way".
  bool Open(const std::string& path, std::string* why = nullptr);
  // As Open, for a directory the agent makes its own entries in (temp_path): a missing
  // directory on the way is made (root's, 0755) by mkdirat on its held parent once that
  // parent passed the rule, and the place is taken only where nobody but root can rename
  // or remove what the agent makes there: every directory on the way root's, the place
  // itself only root's to change or root's sticky directory. errno EPERM otherwise.
  bool OpenOwn(const std::string& path, std::string* why = nullptr);

  int fd() const { return _fd.get(); }
  bool ok() const { return _fd.ok(); }
  // The path as asked for, and the path reached with every link resolved: what
  // libvirt and log lines may be given (both lead to the held directory only as long
  // as nobody but root changes the way, or, in a tree of others, as long as they leave
  // it as it is: whatever they do, the descriptor stays the place reached).
  const std::string& asked() const { return _asked; }
  const std::string& path() const { return _path; }
  // The held directory's status as Open read it.
  const struct stat& status() const { return _st; }

  // Whether others than root can change the names in the held directory (it lies in,
  // or begins, a tree of others, or is root's sticky directory); *top then names where
  // that tree begins, with why ("/srv/home, which others than root can change").
  bool OthersChangeNames(std::string* top = nullptr) const;
  // Whether the entry st describes (a name of the held directory) may be taken as root
  // takes it (a link followed, a mount entered): its name is one only root can change.
  bool NameIsRoots(const struct stat& entry) const;
  // Whether the file name of the held directory, which st describes, may be read or
  // replaced: a directory, a file of one name, any file of root's tree, or a file the
  // tree's owner owns. False with *why otherwise.
  bool MayTake(const std::string& name, const struct stat& st, std::string* why) const;

  // rel (single components joined by "/", "" the directory itself) opened beneath the
  // held directory (D3ODivOpenBeneath).
  D3ODivFd OpenBeneath(const std::string& rel, int flags) const;

 private:
  friend class D3ODivPlaceWalk;

  D3ODivFd _fd;
  std::string _asked;
  std::string _path;
  struct stat _st {};
  // Where the tree of others begins ("": the whole way is root's), and why.
  std::string _tree;
  // The owner of that tree, when one user alone can change it.
  bool _owner_known = false;
  uid_t _owner = 0;
};

// Whether only root can change the entries of the directory st describes (owned by
// root, no group or other write).
bool D3ODivOnlyRootChanges(const struct stat& st);

// The whole text of a file the kernel makes as it is read (a /proc file: its status
// gives no length), opened close-on-exec; false when it cannot be opened or read.
bool D3ODivReadProcText(const std::string& path, std::string* text);

// Whether rel is "" or "." or single components joined by "/" (none "." or ".."): a way
// beneath a directory as D3ODivOpenBeneath takes it.
bool D3ODivIsRelativeBeneath(const std::string& rel);

// rel (single components joined by "/") opened beneath dir_fd with flags, close-on-exec:
// no link (magic links included) followed, no mount crossed, no way out of dir_fd. -1
// with errno set otherwise (ELOOP for a link, EXDEV for another mount).
int D3ODivOpenBeneath(int dir_fd, const std::string& rel, int flags);

// The disk file at path opened to read, without blocking: its directory reached by the
// rule, the file beneath it taken as the rule takes a name there (a link is followed
// only where its name is root's, as a logical volume's /dev/<vg>/<lv>, by the same
// rule; a file of several names only as MayTake says). Only a regular file or a block
// device is given, and nothing else is opened (a FIFO or a character device there is
// refused before any open). Not ok,
// with *why (the directory or file and why) and errno, otherwise. The caller checks
// which file it opened (fstat).
D3ODivFd D3ODivOpenDiskFile(const std::string& path, std::string* why);

// A clean absolute path with its longest existing prefix reached by the rule (links
// followed only where the rule follows them) and the missing rest appended. False, with
// *why when given, when the prefix is refused.
bool D3ODivResolvePath(const std::string& clean, std::string* resolved, std::string* why = nullptr);

// Whether errno err from the verbs above says that the rule refused a place (a link or
// a mount point in a tree of others, a file of several names there, a temp_path others
// can rename in) rather than that it is missing or could not be read.
bool D3ODivRefusedByRule(int err);

// Who made a mount that is not root's own.
struct D3ODivMountMaker {
  bool others = false;       // made by a user, or by a helper for one
  bool owner_known = false;  // owner is that user, and the file system's owners theirs
  uid_t owner = 0;
  std::string how;  // "uid 1000 mounted", "user alice mounted", "mounted for a user by x"
};

// Whether root did not make the mount with id mount_id for itself (*maker says who): a
// FUSE mount of a user's (its user_id, from mountinfo, the text of /proc/self/mountinfo),
// or a mount a helper made for a user (`user=` or `uhelper=` in utab, the text of the
// mount helpers' record): a removable disk or a user's image, whose owners, links and
// devices are what the user wrote on it. *listed (when given) says whether mountinfo
// has a line for the mount at all.
bool D3ODivMountNotRoots(const std::string& mountinfo, const std::string& utab, uint64_t mount_id,
                         D3ODivMountMaker* maker, bool* listed = nullptr);

#endif  // SRC_D3ODIV_AGENT_OP_PLACE_H_
