// A file's owner, group, mode and ACL, read from one descriptor and given to another.
#include "d3odiv_agent_op_file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bl_file.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_storage.h"
#include "zo_log.h"

namespace {

// No extended attribute's value is larger (XATTR_SIZE_MAX).
const size_t kMaxAclBytes = 65536;
const char kRememberedOwnerXattr[] = "trusted.libvirt.security.dac";

// The ACL of the file at fd into *acl; false with errno, ENODATA when it has none (a file
// system without ACLs says so as well).
bool ReadAcl(int fd, std::string* acl) {
  std::vector<char> value(kMaxAclBytes);
  // Through the descriptor's own link: an O_PATH descriptor takes no xattr call.
  const std::string through = bl::BlFile::BlFdPath(fd);
  const ssize_t got = getxattr(through.c_str(), D3ODIV_ACCESS_ACL_XATTR, value.data(),
                               value.size());
  if (got < 0) {
    if (errno == EOPNOTSUPP) errno = ENODATA;
    return false;
  }
  acl->assign(value.data(), static_cast<size_t>(got));
  return true;
}

// One id of "+<uid>:+<gid>": false unless text is all digits and fits an id.
bool ParseId(const std::string& text, uint32_t* id) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
  if (value >= UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// While its VM runs, libvirt (dynamic_ownership) has given the file to qemu's user and
// keeps the owner it gives back at the stop in a trusted attribute, which only a
// privileged process writes: that owner is the file's own. Left as it is otherwise;
// true when taken.
bool TakeRememberedOwner(int fd, D3ODivFileAccess* access) {
  char value[64];
  const std::string through = bl::BlFile::BlFdPath(fd);
  const ssize_t got = getxattr(through.c_str(), kRememberedOwnerXattr, value, sizeof(value));
  if (got <= 0) return false;
  const std::string text(value, static_cast<size_t>(got));
  const size_t colon = text.find(':');
  uint32_t uid, gid;
  if (text[0] != '+' || colon == std::string::npos || colon + 1 >= text.size() ||
      text[colon + 1] != '+' || !ParseId(text.substr(1, colon - 1), &uid) ||
      !ParseId(text.substr(colon + 2), &gid)) {
    return false;
  }
  access->uid = uid;
  access->gid = gid;
  return true;
}

// Why the file st describes, in a directory others than root can change (dir), is no
// file of the VM's own to take the access of; "" when it is one. remembered: libvirt
// keeps an owner to give back on it.
std::string NotTheVmsOwn(const struct stat& st, const struct stat& dir, bool remembered,
                         const D3ODivAccessTrust& trust) {
  // A second name: whoever linked it there may hold the file under another.
  if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " names";
  if (st.st_uid == 0 || st.st_uid == dir.st_uid || remembered ||
      (trust.hypervisor_known && st.st_uid == trust.hypervisor_uid)) {
    return "";
  }
  return "its owner is neither root, the hypervisor's user nor the directory's owner";
}

bool Failed(std::string* why, const char* step) {
  *why = std::string(step) + ": " + strerror(errno);
  return false;
}

}  // namespace

bool D3ODivReadFileAccess(int fd, D3ODivFileAccess* access) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  access->uid = st.st_uid;
  access->gid = st.st_gid;
  access->mode = st.st_mode & 0777;
  TakeRememberedOwner(fd, access);
  access->acl.clear();
  access->has_acl = ReadAcl(fd, &access->acl);
  return access->has_acl || errno == ENODATA;
}

D3ODivFileAccess D3ODivRootOnlyAccess() {
  D3ODivFileAccess access;
  access.mode = 0600;
  return access;
}

std::string D3ODivShellQuoted(const std::string& s) {
  std::string quoted = "'";
  for (const char c : s) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

int D3ODivReadAccessAt(const std::string& path, const D3ODivAccessTrust& trust,
                       D3ODivFileAccess* access, std::string* why, std::string* refused,
                       D3ODivFileAccess* found) {
  refused->clear();
  D3ODivHeldDir dir;
  std::string reason;
  if (!dir.Open(D3ODivParentOf(path), &reason)) {
    *why = reason;
    return -1;
  }
  return D3ODivReadAccessIn(dir, D3ODivPathLastComponent(path), trust, access, why, refused,
                            found);
}

int D3ODivReadAccessIn(const D3ODivHeldDir& dir, const std::string& name,
                       const D3ODivAccessTrust& trust, D3ODivFileAccess* access,
                       std::string* why, std::string* refused, D3ODivFileAccess* found) {
  refused->clear();
  const std::string path = dir.path() + "/" + name;
  D3ODivFd fd(D3ODivOpenBeneath(dir.fd(), name, O_PATH));
  struct stat st;
  if (!fd.ok() && errno == ENOENT) return 0;
  if (!fd.ok() || fstat(fd.get(), &st) != 0) {
    *why = path + ": " + strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return 0;
  if (!D3ODivReadFileAccess(fd.get(), access)) {
    *why = path + ": " + strerror(errno);
    return -1;
  }
  // A second name of a file in a tree of others may be a host file's: its access is
  // not the VM's.
  if (!dir.MayTake(name, st, refused)) {
    *found = *access;
    *access = D3ODivRootOnlyAccess();
    return 1;
  }
  if (D3ODivOnlyRootChanges(dir.status())) return 1;
  D3ODivFileAccess own;
  *refused = NotTheVmsOwn(st, dir.status(), TakeRememberedOwner(fd.get(), &own), trust);
  if (!refused->empty()) {
    *found = *access;
    *access = D3ODivRootOnlyAccess();
  }
  return 1;
}

bool D3ODivGiveFileAccess(int fd, const D3ODivFileAccess& access, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Failed(why, "fstat");
  if ((st.st_uid != access.uid || st.st_gid != access.gid) &&
      fchown(fd, access.uid, access.gid) != 0) {
    // An export that refuses a change of owner (root squashed) keeps the one it gave the
    // file the request made; root elsewhere is refused a chown only where the mode
    // step fails too (an immutable file).
    if (errno != EPERM) return Failed(why, "fchown");
    ZO_LOG(Warn, "a restored file keeps the owner %u:%u its file system gives it: the "
           "change to %u:%u is refused there", static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_gid), static_cast<unsigned>(access.uid),
           static_cast<unsigned>(access.gid));
  }
  if (fstat(fd, &st) != 0) return Failed(why, "fstat");
  if ((st.st_mode & 07777) != access.mode && fchmod(fd, access.mode) != 0) {
    return Failed(why, "fchmod");
  }
  // An ACL the new file took from its directory's default goes where the old had none.
  std::string now;
  const bool has_now = ReadAcl(fd, &now);
  if (!has_now && errno != ENODATA) return Failed(why, "read its ACL");
  if (access.has_acl && (!has_now || now != access.acl) &&
      fsetxattr(fd, D3ODIV_ACCESS_ACL_XATTR, access.acl.data(), access.acl.size(), 0) != 0) {
    return Failed(why, "set its ACL");
  }
  if (!access.has_acl && has_now && fremovexattr(fd, D3ODIV_ACCESS_ACL_XATTR) != 0 &&
      errno != ENODATA) {
    return Failed(why, "remove its ACL");
  }
  return true;
}
