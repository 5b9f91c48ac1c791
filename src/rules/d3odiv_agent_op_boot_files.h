// The directories an operator allows for restored VMs' boot files (the "BootFileDirs"
// setting), and the one check that a kernel, initrd or dtb a definition names lies below
// one of them. qemu reads such a file into the guest; a backup point may name any host
// file there, so only what lies where the operator keeps boot files may stay.
#ifndef SRC_D3ODIV_AGENT_OP_BOOT_FILES_H_
#define SRC_D3ODIV_AGENT_OP_BOOT_FILES_H_

#include <string>
#include <vector>

// libvirt's own directory for boot files, which only root writes: where they stay when
// the setting is absent.
extern const char kD3ODivBootFileDirsDefault[];

// The setting as written (present: false when absent, which gives the default; an
// empty value allows no directory). False with *bad_entry naming the first entry that
// is no absolute directory (as LunMountRoots takes them).
bool D3ODivParseBootFileDirs(bool present, const std::string& text,
                             std::vector<std::string>* dirs, std::string* bad_entry);
// The directories in force; set once at start-up, before requests are served.
void D3ODivSetBootFileDirs(const std::vector<std::string>& dirs);
std::vector<std::string> D3ODivBootFileDirs();

// Whether each link the resolution of path follows (those inside a link's target too,
// at most 40 as the kernel's bound) lies in a directory only root may write: libvirt and
// qemu open the name as written later (libvirt relabels what it names), and a link
// others may change could lead elsewhere by then.
bool D3ODivLinksStayPut(const std::string& path);

// Whether path leads to a regular file below one of dirs, judged by what it is: the
// name resolved once (no link leads out of the directory unseen), the file it names
// the one resolved, the directory found by device and inode, and every directory from
// it down to the file root's and writable by no one else, as is each directory holding a
// link on the way of the name (D3ODivLinksStayPut). False with *why ("not below
// a BootFileDirs directory", "no regular file", ...) otherwise. Touches the file's
// storage: callers bound it.
bool D3ODivBelowBootFileDirs(const std::string& path, const std::vector<std::string>& dirs,
                             std::string* why);

#endif  // SRC_D3ODIV_AGENT_OP_BOOT_FILES_H_
