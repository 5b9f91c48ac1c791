// The journal of a restore and the start-up pass that undoes interrupted ones.
#include "d3odiv_agent_op_restore_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bl_log_manager.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_backup_point.h"
#include "d3odiv_agent_op_mount_recovery.h"
#include "zo_common_info.h"

#define JRN_LOG(level, ...) \
  CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

// A journal longer than this was not written by a restore: it is not read.
const off_t kMaxJournalBytes = 4 << 20;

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

struct Record {
  char kind;
  std::string first;
  std::string second;
  std::string third;
};

// Made by the agent and writable by nobody else. The temp path may be /tmp: a journal
// or directory another user could have written names nothing the agent may act on.
bool OnlyOursToWrite(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The records of the journal at path; false when it is no journal of ours or a running
// request holds it.
bool ReadJournal(const std::string& path, std::vector<Record>* records) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && OnlyOursToWrite(st) &&
            st.st_size <= kMaxJournalBytes && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t got = 0;
    for (size_t done = 0; done < text.size(); done += static_cast<size_t>(got)) {
      got = read(fd, &text[done], text.size() - done);
      if (got <= 0) {
        text.resize(done);
        break;
      }
    }
  }
  close(fd);
  if (!ok) return false;
  // A crash may cut the last line short: only whole lines count.
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    Record record;
    if (line.size() < 3 || line[1] != ' ') continue;
    record.kind = line[0];
    std::string* fields[] = {&record.first, &record.second, &record.third};
    bool whole = true;
    size_t field = 0;
    for (size_t at = 2; whole && at <= line.size(); ++field) {
      size_t space = line.find(' ', at);
      if (space == std::string::npos) space = line.size();
      whole = field < 3 && Unhex(line.substr(at, space - at), fields[field]);
      at = space + 1;
    }
    if (!whole) continue;
    records->push_back(record);
  }
  return true;
}

bool Defined(R3IDizOreriInterface& intf, const std::string& vm_uuid) {
  std::string xml;
  return D3ODivIsPlainComponent(vm_uuid) && intf.GetVmXml(vm_uuid, xml);
}

// The VM went after its new volumes were complete: they take its disks' places and
// the saved definition is defined.
void FinishReplacing(R3IDizOreriInterface& intf, const std::string& scratch,
                     const std::vector<Record>& records, int* volumes) {
  for (const Record& r : records) {
    if (r.kind == D3ODivRestoreJournal::kStaged &&
        D3ODivPlaceStagedVolume(intf, r.first, r.second)) {
      ++*volumes;
    }
  }
  std::ifstream in(scratch + "/" + RESTORE_DEFINITION_NAME);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (xml.empty() || !intf.CreateVm(xml)) {
    JRN_LOG(4, "define the restored vm of %s failed", scratch.c_str());
  }
}

// Undoes what the records say was made, unless the domain they name is defined.
void Undo(R3IDizOreriInterface& intf, const std::string& scratch,
          const std::vector<Record>& records, int* volumes, int* moves, bool* finished) {
  std::string domain, root, replaced;
  for (const Record& r : records) {
    if (r.kind == D3ODivRestoreJournal::kDomain) domain = r.first;
    if (r.kind == D3ODivRestoreJournal::kRoot) root = r.first;
    if (r.kind == D3ODivRestoreJournal::kReplacing) replaced = r.first;
  }
  *finished = Defined(intf, domain);
  if (*finished) return;
  if (!replaced.empty() && !Defined(intf, replaced)) {
    FinishReplacing(intf, scratch, records, volumes);
    *finished = true;
    return;
  }
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    switch (r->kind) {
      case D3ODivRestoreJournal::kVolume:
        // Only what is still a volume of an active pool at that very path.
        if (D3ODivIsCleanAbsolutePath(r->first) && intf.IsStorageVolume(r->first) &&
            intf.DeleteVolume(r->first)) {
          ++*volumes;
        }
        break;
      case D3ODivRestoreJournal::kCreatedFile: {
        // Only the new domain's own variables file: in libvirt's NVRAM directory, named
        // after its UUID, not a link.
        struct stat st;
        const std::string own = std::string(D3ODIV_NVRAM_DIR) + "/" + domain + "_VARS.fd";
        if (D3ODivIsPlainComponent(domain) && r->first == own &&
            lstat(r->first.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          unlink(r->first.c_str());
        }
        break;
      }
      case D3ODivRestoreJournal::kMove:
        if (D3ODivExportMoveBack(root, r->first, r->second) == D3ODivExportUndo::kDone) ++*moves;
        break;
      case D3ODivRestoreJournal::kRebase:
        D3ODivExportRebaseBack(root, r->first, r->second, r->third);
        break;
      default:
        break;
    }
  }
}

}  // namespace

D3ODivRestoreJournal::~D3ODivRestoreJournal() {
  if (_fd >= 0) close(_fd);
}

bool D3ODivRestoreJournal::Begin(const std::string& dir) {
  if (_fd >= 0) close(_fd);
  _kept = false;
  _path = dir + "/" + RESTORE_JOURNAL_NAME;
  _fd = open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (_fd < 0) {
    JRN_LOG(4, "create restore journal %s failed, err:%d", _path.c_str(), errno);
    _path.clear();
    return false;
  }
  // Held while the request runs: a lock that the kernel drops with the process tells a
  // journal left by a crash from one in use.
  flock(_fd, LOCK_EX | LOCK_NB);
  SyncDir(dir);
  return true;
}

bool D3ODivRestoreJournal::BeginIn(const std::string& temp, const std::string& tag) {
  mkdir(temp.c_str(), 0750);
  std::string dir = temp + "/" + tag + "#XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) {
    JRN_LOG(4, "create scratch directory in %s failed, err:%d", temp.c_str(), errno);
    return false;
  }
  if (!Begin(dir)) {
    rmdir(dir.c_str());
    return false;
  }
  _own_dir = dir;
  return true;
}

bool D3ODivRestoreJournal::Record(Kind kind, const std::string& path, const std::string& second) {
  if (_fd < 0) return true;
  std::string line = std::string(1, static_cast<char>(kind)) + " " + Hex(path);
  if (!second.empty()) line += " " + Hex(second);
  line += "\n";
  if (!WriteAll(_fd, line) || fdatasync(_fd) != 0) {
    JRN_LOG(4, "write restore journal %s failed, err:%d", _path.c_str(), errno);
    return false;
  }
  return true;
}

bool D3ODivRestoreJournal::Record(Kind kind, const std::vector<std::string>& fields) {
  if (_fd < 0) return true;
  std::string line(1, static_cast<char>(kind));
  for (const std::string& field : fields) line += " " + Hex(field);
  line += "\n";
  if (fields.empty() || fields.size() > 3 || !WriteAll(_fd, line) || fdatasync(_fd) != 0) {
    JRN_LOG(4, "write restore journal %s failed, err:%d", _path.c_str(), errno);
    return false;
  }
  return true;
}

bool D3ODivRestoreJournal::SaveDefinition(const std::string& xml) {
  if (_fd < 0) return true;
  const std::string path = ParentOf(_path) + "/" + RESTORE_DEFINITION_NAME;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && WriteAll(fd, xml) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

void D3ODivRestoreJournal::Keep() {
  if (_fd < 0) return;
  JRN_LOG(3, "restore journal %s kept for the next start", _path.c_str());
  // Closing drops the lock: the next start sees no running request holding it.
  close(_fd);
  _fd = -1;
  _kept = true;
}

void D3ODivRestoreJournal::Done() {
  if (_fd < 0) return;
  close(_fd);
  _fd = -1;
  unlink(_path.c_str());
  SyncDir(ParentOf(_path));
  _path.clear();
  if (!_own_dir.empty()) rmdir(_own_dir.c_str());
  _own_dir.clear();
}

bool D3ODivPoolTypeIsFiles(const std::string& pool_type) {
  return pool_type == "dir" || pool_type == "fs" || pool_type == "netfs";
}

bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path) {
  const std::string dir = RealDirOf(staged);
  const std::string name = D3ODivPathLastComponent(final_path);
  struct stat st;
  if (dir.empty() || RealDirOf(final_path) != dir ||
      D3ODivPathLastComponent(staged) != name + D3ODIV_STAGED_SUFFIX ||
      lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  // The old disk whose deletion an interruption cut short goes now.
  if (lstat(final_path.c_str(), &st) == 0 && intf.IsStorageVolume(final_path)) {
    intf.DeleteVolume(final_path);
  }
  const std::string source = dir + "/" + D3ODivPathLastComponent(staged);
  const std::string target = dir + "/" + name;
  if (syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
              RENAME_NOREPLACE) != 0) {
    return false;
  }
  // libvirt still lists the staged name: its pool is refreshed through it.
  intf.RefreshPoolByVolPath(source);
  return true;
}

int D3ODivFinishInterruptedRestores(R3IDizOreriInterface& intf, const std::string& temp) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(temp.c_str()), closedir);
  if (!dir) return 0;
  std::vector<std::string> scratch_dirs;
  for (struct dirent* entry; (entry = readdir(dir.get())) != nullptr;) {
    const std::string name = entry->d_name;
    struct stat st;
    const std::string path = temp + "/" + name;
    if (name != "." && name != ".." && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        OnlyOursToWrite(st)) {
      scratch_dirs.push_back(path);
    }
  }
  int cleaned = 0;
  for (const std::string& scratch : scratch_dirs) {
    std::vector<Record> records;
    if (!ReadJournal(scratch + "/" + RESTORE_JOURNAL_NAME, &records)) continue;
    int volumes = 0, moves = 0;
    bool finished = false;
    Undo(intf, scratch, records, &volumes, &moves, &finished);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);  // links inside are removed, not followed
    JRN_LOG(2, "interrupted restore %s cleaned: %s, %d volumes, %d files moved back",
            scratch.c_str(), finished ? "completed" : "undone", volumes, moves);
    ++cleaned;
  }
  return cleaned;
}
