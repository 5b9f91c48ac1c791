// The access of a restored disk's place: recorded, given by the replay, kept for a retry.
#include "d3odiv_agent_op_kept_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <tuple>

#include "bl_directory.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_name_hold.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

// A VM's kept file holds a line per disk: far below this.
const off_t kMaxKeptBytes = 1 << 20;

// One id of text, all digits; false otherwise.
bool ParseNumber(const std::string& text, int base, unsigned long* value) {
  // UINT32_MAX has ten digits, so eleven leave room for a decimal id with one leading zero; longer
  // text is refused before it is converted.
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  *value = strtoul(text.c_str(), &end, base);
  // strtoul itself would skip leading blanks and accept a sign, so the first character must be a
  // digit; the check of end refuses trailing text, as in "12x".
  return errno == 0 && end != nullptr && *end == '\0' &&
         std::isdigit(static_cast<unsigned char>(text[0]));
}

// One file per VM, named by the canonical uuid so that different spellings of it lead to the same
// file. An empty result means no usable uuid, and callers then touch nothing.
std::string KeptFile(const std::string& dir, const std::string& vm_uuid) {
  const std::string uuid = D3ODivCanonicalUuid(vm_uuid);
  return uuid.empty() ? "" : dir + "/" + uuid;
}

// The kAccess lines kept in file ("" none, or unreadable: nothing kept).
std::vector<D3ODivRecordLine> KeptLines(const std::string& file) {
  std::string text;
  if (file.empty() || !D3ODivReadFileWhole(file, kMaxKeptBytes, &text)) return {};
  return D3ODivParseRecordLines(text);
}

// Past kD3ODivMaxKeptAccess files, the oldest go: a host that sees one interrupted
// restore after another keeps what the latest need.
void DropOldest(const std::string& dir) {
  struct Entry {
    std::string name;
    struct timespec changed;
  };
  std::vector<Entry> entries;
  bl::BlDirectory::BlDirForEach(dir, [&](const char* name, unsigned char) {
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0) entries.push_back({name, st.st_mtim});
    return true;
  });
  if (entries.size() <= kD3ODivMaxKeptAccess) return;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // The name breaks ties between equal times, so which files go does not depend on the order the
    // directory lists them in.
    return std::tie(a.changed.tv_sec, a.changed.tv_nsec, a.name) <
           std::tie(b.changed.tv_sec, b.changed.tv_nsec, b.name);
  });
  // Written as a sum because the sizes are unsigned. With two files over the limit, i takes 0 and
  // 1, the two oldest after the sort.
  for (size_t i = 0; i + kD3ODivMaxKeptAccess < entries.size(); ++i) {
    unlink((dir + "/" + entries[i].name).c_str());
    ZO_LOG(Warn, "more than %zu vms with the access of disks kept: that of vm %s dropped",
           kD3ODivMaxKeptAccess, entries[i].name.c_str());
  }
}

// Keeps line (a kAccess line of a disk of vm_uuid) in dir, in place of one for its place.
bool Keep(const std::string& dir, const std::string& vm_uuid, const D3ODivRecordLine& line) {
  const std::string file = KeptFile(dir, vm_uuid);
  if (file.empty() || !D3ODivMakeRecordDir(dir)) return false;
  std::string text;
  // The whole file is written anew: lines for other places are carried over and the one for this
  // place is left out, so a repeated undo does not pile up lines for the same disk.
  for (const D3ODivRecordLine& kept : KeptLines(file)) {
    if (kept.kind == Journal::kAccess && kept.at(1) != line.at(1)) {
      text += D3ODivRecordLineText(kept.kind, kept.fields);
    }
  }
  text += D3ODivRecordLineText(line.kind, line.fields);
  if (!D3ODivWriteFileWhole(file, text)) return false;
  // Only after the write, so that the new file is counted too and, as the one changed last, is
  // normally not among those dropped.
  DropOldest(dir);
  return true;
}

}  // namespace

// Field order that D3ODivAccessOfLine reads back: uuid, place, "uid:gid", octal mode, then the ACL
// only if there is one. Owner 107:107 with mode 0640 gives "107:107" and "640". The presence of
// the fifth field, not its content, tells that an ACL was recorded.
std::vector<std::string> D3ODivAccessFields(const std::string& vm_uuid, const std::string& place,
                                            const D3ODivFileAccess& access) {
  char mode[16];
  // Set-id and sticky bits are masked off; the reader refuses a mode above 0777.
  snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(access.mode & 0777));
  std::vector<std::string> fields{vm_uuid, place,
                                  std::to_string(access.uid) + ":" + std::to_string(access.gid),
                                  mode};
  if (access.has_acl) fields.push_back(access.acl);
  return fields;
}

bool D3ODivAccessOfLine(const D3ODivRecordLine& line, std::string* place,
                        D3ODivFileAccess* access) {
  if (line.kind != Journal::kAccess || line.fields.size() < 4) return false;
  const std::string& owner = line.at(2);
  const size_t colon = owner.find(':');
  unsigned long uid, gid, mode;
  // UINT32_MAX is refused as an id because chown takes (uid_t)-1 to mean "leave unchanged".
  // Everything is checked before the outputs are written, so a refused line leaves them as they
  // were.
  if (colon == std::string::npos || !ParseNumber(owner.substr(0, colon), 10, &uid) ||
      !ParseNumber(owner.substr(colon + 1), 10, &gid) || !ParseNumber(line.at(3), 8, &mode) ||
      uid >= UINT32_MAX || gid >= UINT32_MAX || mode > 0777) {
    return false;
  }
  *place = line.at(1);
  access->uid = static_cast<uid_t>(uid);
  access->gid = static_cast<gid_t>(gid);
  access->mode = static_cast<mode_t>(mode);
  access->has_acl = line.fields.size() >= 5;
  access->acl = line.at(4);
  return true;
}

std::string D3ODivKeptAccessDir(const std::string& record_dir) {
  return D3ODivParentOf(record_dir) + "/access";
}

bool D3ODivKeptAccess(const std::string& dir, const std::string& vm_uuid,
                      const std::string& place, D3ODivFileAccess* access) {
  struct stat st;
  // lstat, so that a link standing in for the directory is refused. This comes before any line is
  // read, since the lines decide who will own a disk.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !D3ODivOnlyOursToWrite(st)) {
    return false;
  }
  for (const D3ODivRecordLine& line : KeptLines(KeptFile(dir, vm_uuid))) {
    std::string kept_place;
    // access is filled by each line that parses, also one for another place, so it means something
    // only when true is returned.
    if (line.at(0) == D3ODivCanonicalUuid(vm_uuid) &&
        D3ODivAccessOfLine(line, &kept_place, access) && kept_place == place) {
      return true;
    }
  }
  return false;
}

void D3ODivForgetKeptAccess(const std::string& dir, const std::string& vm_uuid) {
  const std::string file = KeptFile(dir, vm_uuid);
  if (!file.empty() && unlink(file.c_str()) == 0) D3ODivSyncDir(dir);
}

bool D3ODivRecordedAccess(const std::vector<D3ODivRecordLine>& lines, const std::string& place,
                          D3ODivFileAccess* access) {
  bool recorded = false;
  // The loop runs to the end on purpose: of several lines for one place the last one counts. Each
  // is parsed into a local, so access changes only on a match.
  for (const D3ODivRecordLine& line : lines) {
    std::string at;
    D3ODivFileAccess one;
    if (D3ODivAccessOfLine(line, &at, &one) && at == place) {
      *access = one;
      recorded = true;
    }
  }
  return recorded;
}

// Returns "" when the access was given and also when none was recorded for place; otherwise the
// reason it was not. place is only the key into the lines, target the file that is changed.
std::string D3ODivGiveRecordedAccess(const std::vector<D3ODivRecordLine>& lines,
                                     const std::string& place, const std::string& target,
                                     const std::string& identity) {
  D3ODivFileAccess access;
  if (!D3ODivRecordedAccess(lines, place, &access)) return "";
  // Through the pool's directory as held: nothing below it is followed.
  D3ODivHeldDir dir;
  if (!D3ODivHoldPoolTarget(D3ODivParentOf(target), &dir)) {
    return "its directory is not reached safely";
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO put under that name, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  D3ODivFd fd(D3ODivOpenBeneath(dir.fd(), D3ODivPathLastComponent(target),
                                O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  // Type and identity are read from the open descriptor, the same one the access is given through,
  // so a rename in between cannot redirect the change to another file.
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      D3ODivStatIdentity(st) != identity) {
    return "it is no longer the restored disk";
  }
  std::string why;
  return D3ODivGiveFileAccess(fd.get(), access, &why) ? "" : why;
}

void D3ODivUndoAccess(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  std::string place;
  D3ODivFileAccess access;
  // Kept only if the line parses, the replay has a record directory to keep it beside, and no file
  // is identified at place.
  if (!D3ODivAccessOfLine(step, &place, &access) || replay.record_dir.empty() ||
      !D3ODivIdentityOfPath(place).empty()) {
    return;  // the old disk is there, with its own access
  }
  if (!Keep(D3ODivKeptAccessDir(replay.record_dir), step.at(0), step)) {
    replay.Later("the owner and mode of " + place + " of vm " + step.at(0) +
                 " cannot be kept for a retry");
    return;
  }
  ZO_LOG(Info, "vm %s: owner %u:%u and mode %04o of its disk %s kept for a retry of the "
         "restore", step.at(0).c_str(), static_cast<unsigned>(access.uid),
         static_cast<unsigned>(access.gid), static_cast<unsigned>(access.mode), place.c_str());
}
