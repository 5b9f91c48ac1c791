// Who may use a file: its owner, group, permission bits and access ACL, read from the
// file a restore replaces and given to the one that takes its place, each by descriptor.
// A host that manages owners itself (qemu.conf's dynamic_ownership = 0) starts a VM only
// on disks that keep them.
#ifndef SRC_D3ODIV_AGENT_OP_FILE_ACCESS_H_
#define SRC_D3ODIV_AGENT_OP_FILE_ACCESS_H_

#include <sys/types.h>

#include <string>

class D3ODivHeldDir;

// The ACL's extended attribute, kept as the kernel gives it.
#define D3ODIV_ACCESS_ACL_XATTR "system.posix_acl_access"

struct D3ODivFileAccess {
  uid_t uid = 0;
  gid_t gid = 0;
  // Permission bits only: a disk image is no program, and set-ID bits on a file whose
  // content the peer sends would hand its owner's rights to whoever runs it.
  mode_t mode = 0;
  bool has_acl = false;
  std::string acl;
};

// The access of the regular file open at fd (O_PATH will do); while a VM runs on it
// with libvirt's dynamic ownership, the owner libvirt gives back at the stop. False
// with errno.
bool D3ODivReadFileAccess(int fd, D3ODivFileAccess* access);

// Root's alone, mode 0600, no ACL: what a new volume is born with, and what a restored
// disk keeps when the access found at its place is not the VM's to keep.
D3ODivFileAccess D3ODivRootOnlyAccess();

// s as one word of a POSIX shell (in single quotes, each ' written '\''): a path from a
// point put in a command a line suggests, which an operator may paste.
std::string D3ODivShellQuoted(const std::string& s);

// The users whose files a disk's access is taken from in a directory that others than
// root can change: besides root and the directory's owner, the user libvirt runs qemu
// as (qemu.conf's user), when known.
struct D3ODivAccessTrust {
  bool hypervisor_known = false;
  uid_t hypervisor_uid = 0;
};

// The access of the file at path (absolute, its directory resolved): the directory
// reached by D3ODivHeldDir, the name not followed. 1 read; 0 when no regular file is
// there (nothing to keep); -1 with the reason in *why and errno (D3ODivRefusedByRule
// tells a refusal by the rule of places).
// Where others than root can change that directory, anyone there may have put a file of
// their own at the disk's name (or a second name of one): the access is taken only from
// a file of one name whose owner is root, the hypervisor's user, the directory's owner,
// or whose owner libvirt keeps to give back (a VM running under dynamic ownership).
// Otherwise *access is D3ODivRootOnlyAccess(), *refused says why (1 still), and the
// owner found is in *found.
int D3ODivReadAccessAt(const std::string& path, const D3ODivAccessTrust& trust,
                       D3ODivFileAccess* access, std::string* why, std::string* refused,
                       D3ODivFileAccess* found);
// As D3ODivReadAccessAt, for the file name of a directory held already.
int D3ODivReadAccessIn(const D3ODivHeldDir& dir, const std::string& name,
                       const D3ODivAccessTrust& trust, D3ODivFileAccess* access,
                       std::string* why, std::string* refused, D3ODivFileAccess* found);

// Gives the file open at fd (a regular file, open to write) what access holds: owner and
// group first (a chown drops set-ID bits), then the mode, then the ACL, or none where
// access has none. A call is made only where it changes something (a network file
// system may refuse even one that changes nothing). False with the step and its errno in
// *why.
bool D3ODivGiveFileAccess(int fd, const D3ODivFileAccess& access, std::string* why);

#endif  // SRC_D3ODIV_AGENT_OP_FILE_ACCESS_H_
