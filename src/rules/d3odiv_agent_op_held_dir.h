// A directory a request acts in (a pool's target, a LUN, an export root, the agent's
// own scratch and aside directories), reached once from "/" and held by descriptor.
//
// Each name on the way is taken only from a directory that only root can change:
// owned by root with no group or other write, or a sticky one (as /tmp) when the entry
// itself is root's. A link is followed only where it lies in such a directory, and its
// target is walked by the same rule. The directory reached may be anyone's (a 0777
// pool, a user's directory on a LUN): below it nothing is followed, and every act goes
// through *at() calls on the held descriptor (D3ODivOpenBeneath and the like), never
// through the whole path again. A user who owns a parent cannot swap the directory for
// a link between the check and the act: there is no second lookup.
//
// D3ODivHeldDir owns its descriptor and closes it in its destructor.
#ifndef SRC_D3ODIV_AGENT_OP_HELD_DIR_H_
#define SRC_D3ODIV_AGENT_OP_HELD_DIR_H_

#include <sys/stat.h>

#include <string>

#include "d3odiv_agent_op_export_tree.h"

class D3ODivHeldDir {
 public:
  // Reaches path (absolute) as above and holds it (O_RDONLY | O_DIRECTORY). False
  // with errno set and *why (when given) a line's end naming the directory and the
  // reason: "/srv/home can be changed by others than root", "... is no directory",
  // "... is missing", "too many links on the way".
  bool Open(const std::string& path, std::string* why = nullptr);

  int fd() const { return _fd.get(); }
  bool ok() const { return _fd.ok(); }
  // The path as asked for, and the path reached with every link resolved: what
  // libvirt and log lines may be given (both lead to the held directory only as long
  // as nobody but root changes the way, which is what Open checked).
  const std::string& asked() const { return _asked; }
  const std::string& path() const { return _path; }
  // The held directory's status as Open read it.
  const struct stat& status() const { return _st; }

  // Whether name (a last component, not followed when a link) in the held directory
  // is the file st describes (device and inode).
  bool Holds(const std::string& name, const struct stat& st) const;
  // Whether path, reached again by the same rule, still leads to the held directory.
  bool StillAt(const std::string& path) const;

 private:
  D3ODivFd _fd;
  std::string _asked;
  std::string _path;
  struct stat _st {};
};

// Whether only root can change the entries of the directory st describes (owned by
// root, no group or other write).
bool D3ODivOnlyRootChanges(const struct stat& st);

#endif  // SRC_D3ODIV_AGENT_OP_HELD_DIR_H_
