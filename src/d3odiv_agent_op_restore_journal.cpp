// The record of interrupted work and the one replay that finishes or undoes it.
#include "d3odiv_agent_op_restore_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "bl_function.h"
#include "bl_log_manager.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_recovery.h"
#include "rir_client_ctl.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Every kind of step is one letter in the record file: two kinds sharing a letter
// would make the replay undo one as the other.
using Journal = D3ODivRestoreJournal;
constexpr char kAllKinds[] = {
    Journal::kScratch,   Journal::kDomain,      Journal::kVolume,     Journal::kNotMade,
    Journal::kCreatedFile, Journal::kRoot,      Journal::kMove,       Journal::kRebase,
    Journal::kPointDir,  Journal::kStaged,      Journal::kOldFile,    Journal::kDefinition,
    Journal::kReplacedXml, Journal::kReplacing, Journal::kPartFile,   Journal::kFinalFile,
    Journal::kMadeDir,   Journal::kAside,       Journal::kCompleted,  Journal::kSetAside,
    Journal::kPoolFile};

constexpr bool KindsAreDistinct() {
  for (size_t i = 0; i < sizeof(kAllKinds); ++i)
    for (size_t j = i + 1; j < sizeof(kAllKinds); ++j)
      if (kAllKinds[i] == kAllKinds[j]) return false;
  return true;
}
static_assert(KindsAreDistinct(), "two kinds of record step share a letter");

// A record longer than this was not written by a request: it is not read. (The saved
// definitions are its largest part: the one a swap ends with and the one it replaces,
// each written as hex, with room for the rest.)
const off_t kMaxJournalBytes = 2 * 2 * D3ODIV_DEFINITION_MAX_BYTES + (1 << 20);
// A record file being made where unnamed files are missing; left behind only by a
// crash in the instant before it was named, and removed by a later replay.
const char kFreshPrefix[] = ".fresh-";
const time_t kFreshStaleSec = 60;
// How long a request waits for another thread's replay of a record of its own.
const int kOwnRecordWaitSec = 120;
// How long each command of a replay may run (D3ODivSetReplayTimeout).
std::atomic<int> replay_timeout_sec{120};
// How long a replay looks out for a define that libvirtd still runs for a request that
// is gone (see LateDefine), and how often it looks.
const int kLateDefineSec = 10;
const int kLateDefineLookMs = 200;

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool Unhex(const std::string& hex, std::string* text) {
  if (hex.size() % 2 != 0) return false;
  text->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = hex[k];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    *text += static_cast<char>(value);
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void SyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// path's directory resolved, for a clean absolute path; "" otherwise.
std::string RealDirOf(const std::string& path) {
  if (!D3ODivIsCleanAbsolutePath(path) || path.back() == '/') return "";
  char real[PATH_MAX];
  return realpath(ParentOf(path).c_str(), real) != nullptr ? std::string(real) : "";
}

// "<device>:<inode>" of the file at path itself (a link is not followed), as records
// name files; "" when none is there.
std::string IdentityOfPath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}



struct Entry {
  char kind;
  std::vector<std::string> fields;
  const std::string& at(size_t i) const {
    static const std::string kNone;
    return i < fields.size() ? fields[i] : kNone;
  }
};

// Made by the agent and writable by nobody else: a record or directory another user
// could have written names nothing the agent may act on.
bool OnlyOursToWrite(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string RandomPart(size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string out;
  for (size_t i = 0; i < length; ++i) out += kChars[random() % (sizeof(kChars) - 1)];
  return out;
}

// The record directory (and its parent where missing) made 0700; false when it is not
// a directory only the agent may write.
bool MakeRecordDir(const std::string& dir) {
  mkdir(ParentOf(dir).c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && OnlyOursToWrite(st);
}

// Whole lines only: a crash may cut the last one short.
std::vector<Entry> ParseRecords(const std::string& text) {
  std::vector<Entry> records;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.size() < 2 || line[1] != ' ') continue;
    Entry record;
    record.kind = line[0];
    bool ok = true;
    for (size_t at = 2; ok && at <= line.size();) {
      size_t space = line.find(' ', at);
      if (space == std::string::npos) space = line.size();
      std::string field;
      ok = Unhex(line.substr(at, space - at), &field);
      record.fields.push_back(field);
      at = space + 1;
    }
    if (ok) records.push_back(record);
  }
  return records;
}

bool ReadAll(int fd, off_t size, std::string* text) {
  text->resize(static_cast<size_t>(size));
  for (size_t done = 0; done < text->size();) {
    const ssize_t got = pread(fd, &(*text)[done], text->size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      text->resize(done);
      break;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// What a step's replay found.
enum Step { kFinished, kLater };

// What one replay did, for its log line.
struct Outcome {
  bool completed = false;  // the work had ended or was completed now
  int volumes = 0;
  int moves = 0;
  int files = 0;
  int restored = 0;  // LAN-free files put back where they were
  std::string later;  // why the record stays, "" when it goes
  void Later(const std::string& why) {
    if (later.empty()) later = why;
  }
};

// The steps other modules own (D3ODivSetRecordStep, D3ODivSetDefinitionFilter).
std::mutex steps_lock;
std::map<char, D3ODivRecordStep> record_steps;
D3ODivDefinitionFilter definition_filter;

// A request's own steps (SetOwnStep), by kind.
using OwnSteps = std::map<char, D3ODivRecordStep>;

// Replays the step r with the request's own step for its kind, else the one installed,
// counted in *done when done now; keeps the record while the export is not there, or
// when no step is installed.
void ReplayStep(const std::string& root, const Entry& r, int* done, Outcome* out,
                const OwnSteps* own) {
  D3ODivRecordStep step;
  const auto mine = own != nullptr ? own->find(r.kind) : OwnSteps::const_iterator();
  if (own != nullptr && mine != own->end()) {
    step = mine->second;
  } else {
    std::lock_guard<std::mutex> guard(steps_lock);
    const auto found = record_steps.find(r.kind);
    if (found != record_steps.end()) step = found->second;
  }
  if (!step) {
    out->Later(std::string("no replay for step '") + r.kind + "'");
    return;
  }
  const D3ODivStepReplay result = step(root, r.fields);
  if (result == D3ODivStepReplay::kDone && done != nullptr) ++*done;
  if (result == D3ODivStepReplay::kLater && r.kind == D3ODivRestoreJournal::kPoolFile) {
    out->Later("pool " + r.at(0) + " is not mounted by a request of " + r.at(1));
  } else if (result == D3ODivStepReplay::kLater) {
    out->Later("export " + root + " not reachable");
  }
}

// dir lies below the mount base of the dedup pools.
bool IsPoolDir(const std::string& dir) {
  return dir.compare(0, strlen(rir::bfsclientctl::kRirMountBase),
                     rir::bfsclientctl::kRirMountBase) == 0;
}

// Opens dir as a directory only when it is still exactly that path: no link on the way,
// nothing renamed. -1 with errno ENOENT when it is not there (a LUN not mounted).
int OpenExactDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  char target[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), target, PATH_MAX);
  if (n <= 0 || std::string(target, static_cast<size_t>(n)) != dir) {
    close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

// The recorded LAN-free directory dir, opened as exactly that path; -1 otherwise, with
// *step kLater while it is not there (a LUN not mounted) and kFinished for a link or a
// swapped directory (never touched) or a pool directory that is not there.
int OpenLanfreeDir(const std::string& dir, Outcome* out, Step* step) {
  const int dir_fd = OpenExactDir(dir);
  *step = kFinished;
  // A dedup backup's pool is gone with its mount (start-up unmounts every pool): what it
  // left stays on the server's side, out of the agent's reach for good.
  if (dir_fd < 0 && errno == ENOENT && !IsPoolDir(dir)) {
    out->Later("directory " + dir + " not there");
    *step = kLater;
  }
  return dir_fd;
}

// Removes the regular file name of the directory dir (a LAN-free file of an
// interrupted backup). Later while the directory is not there.
Step RemoveFileIn(const std::string& dir, const std::string& name, Outcome* out) {
  if (!D3ODivIsSingleComponent(name)) return kFinished;
  Step step;
  const int dir_fd = OpenLanfreeDir(dir, out, &step);
  if (dir_fd < 0) return step;
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode) && unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++out->files;
    } else if (S_ISREG(st.st_mode) && errno != ENOENT) {
      step = kLater;  // a LUN remounted read-only: the file stays, and its record
    }
  } else if (errno != ENOENT) {
    step = kLater;
  }
  close(dir_fd);
  if (step == kLater) out->Later("file " + dir + "/" + name + " not removed");
  return step;
}

// Where a LAN-free file was moved aside: put back by the undo (over the new file of
// that name, should one still be there), removed once the work completed. Nothing to
// do when the aside name is not there (never moved, or done before). Later while the
// directory is not there.
Step PutAsideBack(const std::string& dir, const std::string& name, const std::string& aside,
                  bool completed, Outcome* out) {
  if (!D3ODivIsSingleComponent(name) || !D3ODivIsSingleComponent(aside)) return kFinished;
  Step step;
  const int dir_fd = OpenLanfreeDir(dir, out, &step);
  if (dir_fd < 0) return step;
  struct stat st;
  if (fstatat(dir_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    const bool moved = completed ? unlinkat(dir_fd, aside.c_str(), 0) == 0
                                 : renameat(dir_fd, aside.c_str(), dir_fd, name.c_str()) == 0;
    if (!moved) {
      out->Later(dir + "/" + aside + (completed ? " not removed" : " not put back"));
      step = kLater;
    } else if (!completed) {
      ++out->restored;
    }
  }
  close(dir_fd);
  return step;
}

// Removes the directory a LAN-free or dedup backup made, once it is empty: a directory
// that is not there (never made, or its LUN not mounted) or holds anything else stays.
// Any other failure (a LUN remounted read-only) keeps the record.
void RemoveMadeDir(const std::string& path, Outcome* out) {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (!D3ODivIsCleanAbsolutePath(path) || !D3ODivIsSingleComponent(name)) return;
  const int parent_fd = OpenExactDir(ParentOf(path));
  if (parent_fd < 0) return;
  // A pool whose unmount failed is still mounted on its directory: that stays, and so
  // does its record, until the pool is gone.
  struct statx dir_stx, parent_stx;
  if (statx(parent_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID,
            &dir_stx) == 0 &&
      statx(parent_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &parent_stx) == 0 &&
      ((dir_stx.stx_attributes_mask & dir_stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ||
       ((dir_stx.stx_mask & parent_stx.stx_mask & STATX_MNT_ID) != 0 &&
        dir_stx.stx_mnt_id != parent_stx.stx_mnt_id))) {
    out->Later("directory " + path + " is still a mount point");
  } else if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
             errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
    out->Later("directory " + path + " not removed");
  }
  close(parent_fd);
}

// Removes a scratch directory the agent made: only a directory of its own. False when
// it is still there.
bool RemoveScratch(const std::string& dir) {
  struct stat st;
  if (!D3ODivIsCleanAbsolutePath(dir)) return true;  // never one of the agent's
  if (lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode) || !OnlyOursToWrite(st)) return true;  // not touched
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // links inside are removed, not followed
  return !ec || ec == std::errc::no_such_file_or_directory;
}

// A staged volume placed: kFinished when it is in its place (now or before).
Step Place(R3IDizOreriInterface& intf, const std::string& staged, const std::string& final_path,
           Outcome* out) {
  struct stat st;
  if (lstat(staged.c_str(), &st) != 0 && errno == ENOENT &&
      lstat(final_path.c_str(), &st) == 0) {
    // Placed before the interruption, perhaps with libvirt still listing the staged name.
    D3ODivRefreshPoolOfPath(intf, final_path);
    return kFinished;
  }
  std::string why;
  if (D3ODivPlaceStagedVolume(intf, staged, final_path, &why)) {
    ++out->volumes;
    return kFinished;
  }
  out->Later("staged volume " + staged + " not placed: " + why);
  return kLater;
}

// The VM went after its new volumes were complete: they take its disks' places, the
// old chain files go and the saved definition, filtered again, is defined.
void CompleteReplacing(R3IDizOreriInterface& intf, const std::vector<Entry>& records,
                       Outcome* out) {
  D3ODivSavedDefinition saved;
  std::vector<std::string>& finals = saved.paths;
  std::vector<std::string> staged;
  for (const Entry& r : records) {
    if (r.kind == D3ODivRestoreJournal::kStaged) {
      staged.push_back(r.at(0));
      finals.push_back(r.at(1));
      saved.formats.push_back(r.at(2));
    }
    if (r.kind == D3ODivRestoreJournal::kDefinition) saved.xml = r.at(0);
    if (r.kind == D3ODivRestoreJournal::kReplacedXml) saved.replaced_xml = r.at(0);
    if (r.kind == D3ODivRestoreJournal::kReplacing) saved.vm_uuid = r.at(0);
  }
  for (size_t i = 0; i < staged.size(); ++i) Place(intf, staged[i], finals[i], out);
  for (const Entry& r : records) {
    if (r.kind != D3ODivRestoreJournal::kOldFile) continue;
    const std::string& old = r.at(0);
    struct stat st;
    if (std::find(finals.begin(), finals.end(), old) != finals.end() ||
        std::find(staged.begin(), staged.end(), old) != staged.end() ||
        !D3ODivIsCleanAbsolutePath(old) || lstat(old.c_str(), &st) != 0) {
      continue;
    }
    if (!intf.IsStorageVolume(old)) {
      ZO_LOG(Warn, "old chain file %s is no pool volume: left", old.c_str());
    } else if (!intf.DeleteVolume(old)) {
      out->Later("old chain file " + old + " not deleted");
    }
  }
  if (!out->later.empty()) return;
  D3ODivDefinitionFilter filter;
  {
    std::lock_guard<std::mutex> guard(steps_lock);
    filter = definition_filter;
  }
  if (!filter) {
    out->Later("no filter for the saved definition");
    return;
  }
  // The one gate for definitions, at start-up too: the record was written by the agent,
  // but what it holds came from a backup point.
  const std::string filtered = saved.xml.empty() ? "" : filter(intf, saved);
  if (filtered.empty() || !intf.CreateVm(filtered)) {
    ZO_LOG(Error, "define the restored vm failed");
    out->Later("the restored vm is not defined");
    return;
  }
  out->completed = true;
}

// A VM undefined on the road that deletes its old chain first: defined again from its
// own definition, set aside before the undefine, on whatever is left of its old disks
// (the new volumes made at their paths are undone before: steps go newest first), so
// that no interruption leaves it undefined and a retry finds it to restore. Never on a
// disk another domain names now: the record, the only copy of the definition, then stays
// and says why.
void DefineSetAside(R3IDizOreriInterface* intf, const Entry& set_aside, Outcome* out) {
  const std::string& vm_uuid = set_aside.at(0);
  const int there = intf == nullptr ? -1 : intf->HasDomain(vm_uuid);
  std::string taken;
  const int other = there == 0 ? D3ODivDiskOfAnotherDomain(*intf, vm_uuid, set_aside.at(1), &taken)
                               : 0;
  if (there < 0) {
    out->Later("libvirt cannot tell whether vm " + vm_uuid + " is defined");
  } else if (there == 1) {
    return;  // never undefined, or defined again before
  } else if (other < 0) {
    out->Later("vm " + vm_uuid + " is undefined and the other domains' disks cannot be read");
  } else if (other == 1) {
    out->Later("vm " + vm_uuid + " is undefined and its disk " + taken +
               " is another domain's now");
  } else if (!intf->CreateVm(set_aside.at(1))) {
    out->Later("vm " + vm_uuid + " undefined and not defined again");
  } else if (D3ODivSetAsideFilesKept(set_aside.fields)) {
    ZO_LOG(Warn, "vm %s defined again as it was: its old disks were not deleted",
           vm_uuid.c_str());
  } else {
    ZO_LOG(Warn,
           "vm %s defined again as it was, on what is left of its old disks: a retry of the "
           "restore completes it",
           vm_uuid.c_str());
  }
}

// libvirtd runs a define it has read even when its client has died since: a request
// killed while its define was on the way has it done after the kill, and its client
// leaves libvirtd's list of clients at once, while the call still runs. A domain the
// record names and libvirt does not know yet is looked for again for a while: found,
// the restore completed (its define comes after every volume is whole); never found,
// its steps are undone. Undone at once, they would leave the late domain on volumes
// removed, or over the definition an undo has just defined again. Once per domain and
// process: such a define comes soon after its request died, and a record kept for a
// later retry would wait again at every retry. 1 found, 0 not, -1 libvirt cannot tell.
std::mutex late_lock;
std::set<std::string> late_looked;

int LateDefine(R3IDizOreriInterface& intf, const std::string& domain) {
  {
    std::lock_guard<std::mutex> guard(late_lock);
    if (!late_looked.insert(domain).second) return 0;
  }
  ZO_LOG(Info, "domain %s of an interrupted restore is not defined yet: looked for again for %d s",
         domain.c_str(), kLateDefineSec);
  const D3ODivOffStorage off;  // libvirt's time, with bounds of its own
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLateDefineSec);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kLateDefineLookMs));
    const int there = intf.HasDomain(domain);
    if (there < 0) {
      std::lock_guard<std::mutex> guard(late_lock);
      late_looked.erase(domain);  // looked for again at the next retry
    }
    if (there != 0 || std::chrono::steady_clock::now() >= end) return there;
  }
}

// Finishes or undoes what the records say, newest step first; intf is null without a
// libvirt connection. out->later is empty when nothing is left to do.
void Replay(R3IDizOreriInterface* intf, const std::vector<Entry>& records, Outcome* out,
            const OwnSteps* own) {
  std::string domain, replaced, root;
  std::vector<std::string> scratch;
  bool lanfree_completed = false;
  for (const Entry& r : records) {
    if (r.kind == D3ODivRestoreJournal::kCompleted) lanfree_completed = true;
  }
  if (lanfree_completed) {
    // Every new file is in place: only the old ones moved aside are left to go.
    for (const Entry& r : records) {
      if (r.kind == D3ODivRestoreJournal::kAside) {
        PutAsideBack(r.at(0), r.at(1), r.at(2), true, out);
      }
    }
    out->completed = true;
    return;
  }
  for (const Entry& r : records) {
    if (r.kind == D3ODivRestoreJournal::kDomain) domain = r.at(0);
    if (r.kind == D3ODivRestoreJournal::kRoot) root = r.at(0);
    if (r.kind == D3ODivRestoreJournal::kReplacing) replaced = r.at(0);
    if (r.kind == D3ODivRestoreJournal::kScratch) scratch.push_back(r.at(0));
  }
  int defined = domain.empty() ? 0 : intf == nullptr ? -1 : intf->HasDomain(domain);
  // A request's own undo follows its define's answer: nothing of it is left in libvirtd.
  if (defined == 0 && !domain.empty() && own == nullptr) defined = LateDefine(*intf, domain);
  const int replaced_there =
      replaced.empty() ? 1 : intf == nullptr ? -1 : intf->HasDomain(replaced);
  if (defined < 0 || replaced_there < 0) {
    out->Later("libvirt cannot tell whether the domain is defined");
    return;
  }
  if (defined == 1) {
    out->completed = true;
    // A mount recovery cut short between its define and its point's delete.
    for (const Entry& r : records) {
      if (r.kind == D3ODivRestoreJournal::kPointDir) {
        ReplayStep(root, r, nullptr, out, nullptr);
      }
    }
  } else if (replaced_there == 0) {
    CompleteReplacing(*intf, records, out);
  } else {
    // Creates that failed on a taken name: the volume (pool, name) or directory (path) of
    // that name is someone else's.
    std::set<std::vector<std::string>> not_made;
    // Newest first, and no further than the first step that cannot be undone now: an
    // older step undone before it (a file moved back with its header still rewritten)
    // would leave that step nothing to find.
    for (auto r = records.rbegin(); r != records.rend() && out->later.empty(); ++r) {
      switch (r->kind) {
        case D3ODivRestoreJournal::kNotMade:
          not_made.insert(r->fields);
          break;
        case D3ODivRestoreJournal::kVolume:
          if (not_made.erase({r->at(0), r->at(1)}) != 0) {
            break;
          } else if (intf == nullptr) {
            out->Later("no libvirt connection");
          } else if (intf->RemovePoolVolume(r->at(0), r->at(1), r->at(2),
                                            std::strtoll(r->at(3).c_str(), nullptr, 10))) {
            ++out->volumes;
          } else {
            out->Later("volume " + r->at(1) + " of pool " + intf->PoolLabel(r->at(0)) +
                       " not removed");
          }
          break;
        case D3ODivRestoreJournal::kCreatedFile: {
          // Only the new domain's own variables file: in libvirt's NVRAM directory, named
          // after its UUID, not a link.
          struct stat st;
          const std::string own = d3odiv_access::OwnNvramFile(domain);
          if (D3ODivIsPlainComponent(domain) && r->at(0) == own &&
              lstat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(own.c_str()) != 0 &&
              errno != ENOENT) {
            out->Later("NVRAM file " + own + " not removed");
          }
          break;
        }
        case D3ODivRestoreJournal::kMove:
          ReplayStep(root, *r, &out->moves, out, own);
          break;
        case D3ODivRestoreJournal::kRebase:
          ReplayStep(root, *r, nullptr, out, own);
          break;
        case D3ODivRestoreJournal::kPartFile:
        case D3ODivRestoreJournal::kFinalFile:
          RemoveFileIn(r->at(0), r->at(1), out);
          break;
        case D3ODivRestoreJournal::kPoolFile:
          ReplayStep(root, *r, &out->files, out, own);
          break;
        case D3ODivRestoreJournal::kMadeDir:
          if (not_made.erase({r->at(0)}) == 0) RemoveMadeDir(r->at(0), out);
          break;
        case D3ODivRestoreJournal::kAside:
          PutAsideBack(r->at(0), r->at(1), r->at(2), false, out);
          break;
        case D3ODivRestoreJournal::kSetAside:
          DefineSetAside(intf, *r, out);
          break;
        default:
          break;
      }
    }
  }
  // Scratch directories go on every end: nothing in them is needed to finish or undo.
  for (const std::string& dir : scratch) {
    if (!RemoveScratch(dir)) out->Later("scratch directory " + dir + " not removed");
  }
}

// Replay, each command it runs bounded in time: true when one was killed for its time
// (the record then stays, whatever else was done).
bool ReplayTimed(R3IDizOreriInterface* intf, const std::vector<Entry>& records, Outcome* out,
                 const OwnSteps* own = nullptr) {
  const int limit_sec = replay_timeout_sec.load();
  bl::BlFunction::CommandTimeLimit limit(limit_sec);
  Replay(intf, records, out, own);
  if (!limit.Expired()) return false;
  out->later = "a command of its replay did not end within " + std::to_string(limit_sec) + " s";
  return true;
}

void LogRemoved(const std::string& name, const std::vector<Entry>& records,
                const Outcome& out) {
  bool lanfree = false, restore = false, dedup = false;
  std::string dir;
  for (const Entry& r : records) {
    if (r.kind == D3ODivRestoreJournal::kPoolFile) {
      lanfree = true;
      dedup = true;
      dir = "pool " + r.at(0) + ", " + r.at(1);
    } else if (r.kind == D3ODivRestoreJournal::kPartFile ||
               r.kind == D3ODivRestoreJournal::kFinalFile ||
               r.kind == D3ODivRestoreJournal::kMadeDir || r.kind == D3ODivRestoreJournal::kAside) {
      lanfree = true;
      dedup = dedup || IsPoolDir(r.at(0));
      if (r.kind != D3ODivRestoreJournal::kMadeDir || dir.empty()) dir = r.at(0);
    } else if (r.kind == D3ODivRestoreJournal::kCompleted) {
      lanfree = true;
    } else if (r.kind != D3ODivRestoreJournal::kScratch) {
      restore = true;
    }
  }
  const char* kind = dedup ? "dedup" : "LAN-free";
  if (lanfree && out.completed) {
    ZO_LOG(Info, "interrupted %s backup in %s: completed, the files it replaced removed", kind,
           dir.c_str());
  } else if (lanfree) {
    ZO_LOG(Info, "interrupted %s backup in %s: %d temporary files removed, %d files put back", kind,
           dir.c_str(), out.files, out.restored);
  } else if (restore) {
    ZO_LOG(Info, "interrupted restore %s cleaned: %s, %d volumes, %d files moved back",
           name.c_str(), out.completed ? "completed" : "undone", out.volumes, out.moves);
  } else {
    ZO_LOG(Info, "interrupted work %s cleaned: scratch directory removed", name.c_str());
  }
}

// Records already said to be kept, with the reason said: a record is logged again when
// its reason changes, not at every retry of the same failure.
std::mutex kept_lock;
std::map<std::string, std::string> kept_logged;

void LogKept(const std::string& path, const std::string& why) {
  std::lock_guard<std::mutex> guard(kept_lock);
  auto it = kept_logged.find(path);
  if (it == kept_logged.end() || it->second != why) {
    kept_logged[path] = why;
    ZO_LOG(Warn, "interrupted work %s kept for a later retry: %s", path.c_str(), why.c_str());
  }
}

void ForgetKept(const std::string& path) {
  std::lock_guard<std::mutex> guard(kept_lock);
  kept_logged.erase(path);
}

// The records of the record file at fd, when it is one of ours; false otherwise.
bool ReadRecords(int fd, std::vector<Entry>* records) {
  struct stat st;
  std::string text;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OnlyOursToWrite(st) ||
      st.st_size > kMaxJournalBytes || st.st_nlink == 0 || !ReadAll(fd, st.st_size, &text)) {
    return false;
  }
  *records = ParseRecords(text);
  return true;
}

}  // namespace

namespace {

// Gives the fresh record its name, never over another record: a rename that refuses to
// replace, or where the file system has none (a network file system), a second name and
// the fresh one removed. That file system keeps the removed name hidden while the
// record is open: a replay meets it locked, as the record itself.
bool NameFresh(const std::string& fresh, const std::string& path) {
  if (syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(),
              RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  if (link(fresh.c_str(), path.c_str()) != 0) return false;
  // Left behind, the fresh name goes with a later replay's clean-up of stale ones.
  unlink(fresh.c_str());
  return true;
}

}  // namespace

D3ODivRestoreJournal::~D3ODivRestoreJournal() { Close(); }

void D3ODivRestoreJournal::Close() {
  if (_fd >= 0) close(_fd);
  _fd = -1;
  _path.clear();
}

bool D3ODivRestoreJournal::Begin(const std::string& tag, const std::string& dir) {
  Close();
  _kept = false;
  if (!D3ODivIsPlainComponent(tag) || !MakeRecordDir(dir)) {
    ZO_LOG(Error, "record directory %s is not the agent's own", dir.c_str());
    return false;
  }
  // Made unnamed and locked first, then linked in: a replay never meets a record that
  // its request does not hold yet. The lock, which the kernel drops with the process,
  // tells a record left by a crash from one in use.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const bool unnamed = fd >= 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = dir + "/" + tag + "." + RandomPart(12);
    if (unnamed) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) break;
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        _fd = fd;
        _path = path;
      } else if (errno == EEXIST) {
        continue;
      }
      break;
    }
    // No unnamed files here: made under a name that replays pass over, locked, then
    // given its name, so that no replay meets it unlocked.
    const std::string fresh = dir + "/" + kFreshPrefix + tag + "." + RandomPart(12);
    fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    // Waited for: a replay that found it old a moment ago may hold it for its check.
    if (flock(fd, LOCK_EX) == 0 && NameFresh(fresh, path)) {
      _fd = fd;
      _path = path;
      break;
    }
    const bool taken = errno == EEXIST;
    unlink(fresh.c_str());
    close(fd);
    fd = -1;
    if (!taken) break;
  }
  if (_fd < 0) {
    ZO_LOG(Error, "create record in %s failed, err:%d", dir.c_str(), errno);
    if (fd >= 0) close(fd);
    return false;
  }
  SyncDir(dir);
  return true;
}

std::string D3ODivRestoreJournal::MakeScratchDir(const std::string& temp, const std::string& tag) {
  std::error_code ec;
  std::filesystem::create_directories(temp, ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The UUID first, for operators; the random part so that nobody can make the name
    // before the agent does.
    const std::string dir = temp + "/" + tag + "#" +
                            std::to_string(static_cast<long long>(time(nullptr))) + "-" +
                            RandomPart(10);
    if (!Record(kScratch, dir)) return "";
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) {
      ZO_LOG(Error, "create scratch dir %s failed, err:%d", dir.c_str(), errno);
      return "";
    }
  }
  ZO_LOG(Error, "no scratch dir of its own for %s in %s", tag.c_str(), temp.c_str());
  return "";
}

bool D3ODivRestoreJournal::Record(Kind kind, const std::string& first, const std::string& second) {
  std::vector<std::string> fields{first};
  if (!second.empty()) fields.push_back(second);
  return Record(kind, fields);
}

bool D3ODivRestoreJournal::Record(Kind kind, const std::vector<std::string>& fields) {
  if (_fd < 0) return true;
  std::string line(1, static_cast<char>(kind));
  for (const std::string& field : fields) line += " " + Hex(field);
  line += "\n";
  if (lseek(_fd, 0, SEEK_END) < 0 || !WriteAll(_fd, line) ||
      fdatasync(_fd) != 0) {
    ZO_LOG(Error, "write record %s failed, err:%d", _path.c_str(), errno);
    return false;
  }
  return true;
}

bool D3ODivRestoreJournal::SaveDefinition(const std::string& xml, const std::string& replaced_xml) {
  return Record(kDefinition, xml) && (replaced_xml.empty() || Record(kReplacedXml, replaced_xml));
}

bool D3ODivRestoreJournal::SetAside(const std::string& vm_uuid, const std::string& xml,
                                    const std::vector<std::string>& old_files) {
  return Record(kSetAside, D3ODivSetAsideFields(vm_uuid, xml, old_files));
}

bool D3ODivRestoreJournal::RecordVolume(const std::string& pool_uuid, const std::string& name,
                                        const std::string& path) {
  return Record(kVolume, {pool_uuid, name, path,
                          std::to_string(static_cast<long long>(time(nullptr)))});
}

bool D3ODivRestoreJournal::MarkNotMade(const std::string& pool_uuid, const std::string& name) {
  return Record(kNotMade, pool_uuid, name);
}

void D3ODivRestoreJournal::Keep() {
  _held.Release();
  if (_fd < 0) return;
  LogKept(_path, "left to the replay by the request");
  // Closing drops the lock: the replay sees no running request holding it.
  Close();
  _kept = true;
}

void D3ODivRestoreJournal::Done() {
  _held.Release();
  if (_fd < 0) return;
  std::vector<Entry> records;
  ReadRecords(_fd, &records);
  // The scratch directories before the record: a kill in between leaves a record that
  // names them, never a directory that nothing names.
  std::vector<std::string> left;
  for (const Entry& r : records) {
    if (r.kind == kScratch && !RemoveScratch(r.at(0))) left.push_back(r.at(0));
  }
  if (!left.empty()) {
    // The work is done; what stays is named by a record of its own, for the retry.
    D3ODivRestoreJournal rest;
    bool named = rest.Begin("scratch", ParentOf(_path));
    for (const std::string& dir : left) named = named && rest.Record(kScratch, dir);
    if (!named) ZO_LOG(Error, "scratch directories of %s not all named again", _path.c_str());
    rest.Keep();
  }
  // Files moved aside go only once the record says the work completed: a kill before
  // that puts them back, a kill after it removes them.
  const bool moved_aside = std::any_of(records.begin(), records.end(),
                                       [](const Entry& r) { return r.kind == kAside; });
  if (moved_aside && Record(kCompleted, "")) {
    Outcome out;
    for (const Entry& r : records) {
      if (r.kind == kAside) PutAsideBack(r.at(0), r.at(1), r.at(2), true, &out);
    }
    if (!out.later.empty()) {
      LogKept(_path, out.later);
      Close();
      return;
    }
  }
  unlink(_path.c_str());
  SyncDir(ParentOf(_path));
  Close();
}

bool D3ODivRestoreJournal::Undo() {
  if (_fd < 0) {
    _held.Release();
    return true;
  }
  std::vector<Entry> records;
  ReadRecords(_fd, &records);
  // The request's own connection may be the one that failed (libvirtd restarted).
  R3IDizOreriInterface intf;
  const bool connected = intf.Init() == 0;
  Outcome out;
  ReplayTimed(connected ? &intf : nullptr, records, &out, &_own_steps);
  const bool whole = out.later.empty();
  if (!whole) {
    LogKept(_path, out.later);
  } else {
    unlink(_path.c_str());
    SyncDir(ParentOf(_path));
  }
  // The names go with the record's end: a kept record is the replay's from now on.
  Close();
  _held.Release();
  return whole;
}

void D3ODivRestoreJournal::SetOwnStep(Kind kind, D3ODivRecordStep step) {
  if (step) {
    _own_steps[kind] = std::move(step);
  } else {
    _own_steps.erase(kind);
  }
}

void D3ODivRestoreJournal::End(bool succeeded) {
  if (succeeded) {
    Done();
  } else {
    Undo();
  }
}

bool D3ODivPoolTypeIsFiles(const std::string& pool_type) {
  return pool_type == "dir" || pool_type == "fs" || pool_type == "netfs";
}

namespace {

// The checks a placement makes before it moves anything: the staged volume is a regular
// file beside its place, under its place's name with the staging suffix.
bool StagedBesideItsPlace(const std::string& staged, const std::string& final_path,
                          std::string* dir) {
  *dir = RealDirOf(staged);
  struct stat st;
  return !dir->empty() && RealDirOf(final_path) == *dir &&
         D3ODivPathLastComponent(staged) ==
             D3ODivPathLastComponent(final_path) + D3ODIV_STAGED_SUFFIX &&
         lstat(staged.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves source to target, never over a file there, on every file system a pool lies
// on: a rename that refuses to replace; where the file system has none (a network
// file system refuses a rename with flags), a second name and then the first removed;
// where it has no second names either, a plain rename onto a name found free (target is
// the request's own, held in the registry: nothing else makes it meanwhile). 0 or the
// errno of the step that failed.
int MoveStaged(const std::string& source, const std::string& target) {
  if (syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
              RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (link(source.c_str(), target.c_str()) == 0) {
    // Cut short here, the two names are one file: the next placement removes the staged.
    return unlink(source.c_str()) == 0 ? 0 : errno;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool D3ODivStagedVolumePlaceable(const std::string& staged, const std::string& final_path) {
  std::string dir;
  return StagedBesideItsPlace(staged, final_path, &dir) && access(dir.c_str(), W_OK) == 0;
}

bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path, std::string* why) {
  std::string dir;
  const auto failed = [&](const std::string& reason) {
    if (why != nullptr) {
      *why = reason;
    } else {
      ZO_LOG(Error, "%s", reason.c_str());
    }
    return false;
  };
  if (!StagedBesideItsPlace(staged, final_path, &dir)) {
    return failed("place staged volume " + staged + " refused: not a file beside " +
                  final_path);
  }
  const std::string source = dir + "/" + D3ODivPathLastComponent(staged);
  const std::string target = dir + "/" + D3ODivPathLastComponent(final_path);
  struct stat staged_st, final_st;
  const bool final_exists = lstat(target.c_str(), &final_st) == 0;
  if (final_exists && lstat(source.c_str(), &staged_st) == 0 &&
      staged_st.st_dev == final_st.st_dev && staged_st.st_ino == final_st.st_ino) {
    // A placement cut short between its two names: the volume is in its place already.
    if (unlink(source.c_str()) != 0 && errno != ENOENT) {
      return failed("remove staged name " + source + " failed, err:" + std::to_string(errno));
    }
  } else {
    // The old disk whose deletion an interruption cut short goes now.
    if (final_exists && intf.IsStorageVolume(final_path)) intf.DeleteVolume(final_path);
    const int err = MoveStaged(source, target);
    if (err != 0) {
      return failed("move staged volume " + source + " to " + target +
                    " failed, err:" + std::to_string(err));
    }
  }
  // libvirt still lists the staged name until its pool is refreshed.
  D3ODivRefreshPoolOfPath(intf, target);
  return true;
}

void D3ODivRefreshPoolOfPath(R3IDizOreriInterface& intf, const std::string& path) {
  std::vector<D3ODivStoragePool> pools;
  intf.GetAllActiveStoragePoolInfo(pools);
  const D3ODivStoragePool* pool = D3ODivFindPoolOfPath(pools, path);
  if (pool != nullptr) intf.RefreshPool(pool->_pool_uuid);
}

namespace {

// Records that a thread of the process replays or counts now, by path (true: counts):
// another replay passes over those being replayed, or (a request's own) waits for their
// end; a count is waited for by every replay, so that counting never makes one skip.
std::mutex replaying_lock;
std::condition_variable replaying_done;
std::map<std::string, bool> replaying;

// Takes path for the calling thread (to count it, with count); a replay waits for another
// thread's count of it and, with own, for another thread's replay. False when it stays
// another thread's.
bool TakeForReplay(const std::string& path, bool own, bool count = false) {
  std::unique_lock<std::mutex> guard(replaying_lock);
  if (!count) {
    replaying_done.wait_for(guard, std::chrono::seconds(kOwnRecordWaitSec), [&] {
      const auto it = replaying.find(path);
      return it == replaying.end() || (!own && !it->second);
    });
  }
  return replaying.emplace(path, count).second;
}

void GiveBackFromReplay(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(replaying_lock);
    replaying.erase(path);
  }
  replaying_done.notify_all();
}

// Records whose last replay was stopped by a command that did not end in time.
std::mutex stalled_lock;
std::set<std::string> stalled;

bool IsStalled(const std::string& path) {
  std::lock_guard<std::mutex> guard(stalled_lock);
  return stalled.count(path) != 0;
}

// Notes whether path's replay stalled now; true when it did and had not before.
bool NoteStalled(const std::string& path, bool now) {
  std::lock_guard<std::mutex> guard(stalled_lock);
  if (!now) {
    stalled.erase(path);
    return false;
  }
  return stalled.insert(path).second;
}

// A record file that a crash left before it was named: removed once old and unlocked.
void RemoveStaleFresh(int dir_fd, const std::string& name) {
  // A new one is not even locked: its maker takes the lock the instant it has made it.
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_mtime + kFreshStaleSec >= time(nullptr)) {
    return;
  }
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_mtime + kFreshStaleSec < time(nullptr)) {
    unlinkat(dir_fd, name.c_str(), 0);
  }
  close(fd);
}

// Calls each(dir_fd, name, fd, own) for every record file of dir that no running request
// holds, the file locked for the call; false when dir is not the agent's own. Records
// whose names start with own_tag + "." (own) that another thread is replaying are waited
// for; other such records are passed over.
template <typename Each>
bool ForEachFreeRecord(const std::string& dir, const std::string& own_tag, bool count,
                       Each each) {
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return false;
  struct stat st;
  std::vector<std::string> names;
  if (fstat(dir_fd, &st) == 0 && OnlyOursToWrite(st)) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(dup(dir_fd)), closedir);
    for (struct dirent* entry; listing && (entry = readdir(listing.get())) != nullptr;) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.compare(0, sizeof(kFreshPrefix) - 1, kFreshPrefix) == 0) {
      RemoveStaleFresh(dir_fd, name);
      continue;
    }
    const std::string path = dir + "/" + name;
    const bool own = !own_tag.empty() && name.compare(0, own_tag.size() + 1, own_tag + ".") == 0;
    if (!TakeForReplay(path, own, count)) continue;
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 &&
        st.st_nlink > 0) {
      each(dir_fd, name, fd, own);
    }
    if (fd >= 0) close(fd);
    GiveBackFromReplay(path);
  }
  close(dir_fd);
  return true;
}

// Replays the record file name of dir, locked as fd, and removes it when nothing is left
// to do; true when removed. With pass_exports another request's record on an export is
// passed over.
bool ReplayRecordFile(R3IDizOreriInterface* intf, const std::string& dir, int dir_fd,
                      const std::string& name, int fd, bool own, bool retry_stalled,
                      bool pass_exports) {
  const std::string path = dir + "/" + name;
  if (!own && !retry_stalled && IsStalled(path)) return false;
  if (!D3ODivWorkGoesOn()) return false;
  std::vector<Entry> records;
  if (!ReadRecords(fd, &records)) {
    LogKept(path, "not a record of the agent");
    return false;
  }
  if (!own && pass_exports &&
      std::any_of(records.begin(), records.end(),
                  [](const Entry& r) { return r.kind == D3ODivRestoreJournal::kRoot; })) {
    return false;
  }
  Outcome out;
  if (NoteStalled(path, ReplayTimed(intf, records, &out))) {
    ForgetKept(path);  // said again: the reason is new
  }
  if (!out.later.empty()) {
    LogKept(path, out.later);
    return false;
  }
  unlinkat(dir_fd, name.c_str(), 0);
  fsync(dir_fd);
  ForgetKept(path);
  LogRemoved(name, records, out);
  return true;
}

}  // namespace

int D3ODivReplayRecords(R3IDizOreriInterface* intf, const std::string& dir,
                        const std::string& own_tag, bool retry_stalled, bool pass_exports) {
  // Each record is replayed by one thread at a time (TakeForReplay, then its lock); a
  // request's own undo holds its record's lock. A replay that hangs on one record keeps
  // no other from going on.
  int removed = 0;
  ForEachFreeRecord(dir, own_tag, false, [&](int dir_fd, const std::string& name, int fd,
                                             bool own) {
    if (ReplayRecordFile(intf, dir, dir_fd, name, fd, own, retry_stalled, pass_exports)) {
      ++removed;
    }
  });
  return removed;
}

int D3ODivReplayOwnRecords(const std::string& tag, const std::string& dir) {
  int removed = 0;
  ForEachFreeRecord(dir, tag, false, [&](int dir_fd, const std::string& name, int fd,
                                         bool own) {
    if (own && ReplayRecordFile(nullptr, dir, dir_fd, name, fd, true, false, false)) {
      ++removed;
    }
  });
  return removed;
}

int D3ODivPendingRecords(const std::string& dir) {
  int pending = 0;
  ForEachFreeRecord(dir, "", true, [&](int, const std::string&, int, bool) { ++pending; });
  return pending;
}

std::vector<std::string> D3ODivSetAsideFields(const std::string& vm_uuid, const std::string& xml,
                                              const std::vector<std::string>& old_files) {
  std::vector<std::string> fields{vm_uuid, xml};
  for (const std::string& path : old_files) {
    fields.push_back(path);
    fields.push_back(IdentityOfPath(path));
  }
  return fields;
}

bool D3ODivSetAsideFilesKept(const std::vector<std::string>& fields) {
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    if (IdentityOfPath(fields[i]) != fields[i + 1]) return false;
  }
  return true;
}

void D3ODivSetReplayTimeout(int seconds) { replay_timeout_sec = std::max(seconds, 1); }

int D3ODivReplayTimeout() { return replay_timeout_sec.load(); }

void D3ODivSetRecordStep(D3ODivRestoreJournal::Kind kind, D3ODivRecordStep step) {
  std::lock_guard<std::mutex> guard(steps_lock);
  record_steps[kind] = std::move(step);
}

void D3ODivSetDefinitionFilter(D3ODivDefinitionFilter filter) {
  std::lock_guard<std::mutex> guard(steps_lock);
  definition_filter = std::move(filter);
}
