// The record files and their directory.
#include "d3odiv_agent_op_record_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "d3odiv_common.h"
#include "zo_log.h"

namespace {

// A record longer than this was not written by a request: it is not read. (The saved
// definitions are its largest part: the one a swap ends with (in its file and its
// volume form), the one it replaces and
// the VM's own as libvirt held it, set aside to define again on a failure, and its
// snapshots' descriptions as libvirt held them and as kept, and its checkpoints', each
// set bounded alike, all written as hex, with room for the rest.)
const off_t kMaxJournalBytes = 7 * 2 * D3ODIV_DEFINITION_MAX_BYTES + (1 << 20);
// A record file that an earlier version made where unnamed files are missing, and the
// probe of the record locks: left behind only by a crash, and removed by a later replay.
const char kFreshPrefix[] = ".fresh-";
const time_t kFreshStaleSec = 60;

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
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

// The record file made at path is still the one open as fd: a replay that met it
// empty before it was locked may have removed it meanwhile (a network file system keeps
// a removed name of an open file hidden, with its links counted).
bool StillNamed(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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

}  // namespace

bool D3ODivOnlyOursToWrite(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string D3ODivParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

void D3ODivSyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string D3ODivRandomName(size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string out;
  for (size_t i = 0; i < length; ++i) out += kChars[random() % (sizeof(kChars) - 1)];
  return out;
}

bool D3ODivMakeRecordDir(const std::string& dir) {
  mkdir(D3ODivParentOf(dir).c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && D3ODivOnlyOursToWrite(st);
}

int D3ODivCreateRecordFile(const std::string& dir, const std::string& tag, std::string* path) {
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const bool unnamed = fd >= 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = dir + "/" + tag + "." + D3ODivRandomName(12);
    if (unnamed) {
      const std::string self = bl::BlFile::BlFdPath(fd);
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) break;
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        *path = name;
        return fd;
      }
      if (errno == EEXIST) continue;
      break;
    }
    // Made and locked under the name it keeps: a lock is the file's only by the name it
    // was taken through where the file system keeps locks by name. A replay that meets
    // it in the instant before the lock finds it empty and passes over it.
    fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    // Waited for: a replay may hold it for a moment.
    if (flock(fd, LOCK_EX) != 0) break;
    if (StillNamed(fd, name)) {
      *path = name;
      return fd;
    }
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return -1;
}

bool D3ODivAppendRecordLine(int fd, const std::string& line) {
  return lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, line) && fdatasync(fd) == 0;
}

bool D3ODivReadRecordFile(int fd, const std::string& path, std::vector<D3ODivRecordLine>* lines) {
  struct stat st;
  std::string text;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !D3ODivOnlyOursToWrite(st) ||
      st.st_size > kMaxJournalBytes || st.st_nlink == 0 || !ReadAll(fd, st.st_size, &text)) {
    return false;
  }
  std::vector<size_t> unread;
  *lines = D3ODivParseRecordLines(text, &unread);
  for (size_t number : unread) {
    ZO_LOG(Warn, "interrupted work %s: line %zu is no step, left out", path.c_str(),
           number);
  }
  return true;
}

bool D3ODivRecordBeingMade(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_size == 0 && st.st_mtime + kFreshStaleSec >= time(nullptr);
}

bool D3ODivRecordEmpty(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && D3ODivOnlyOursToWrite(st) &&
         st.st_nlink > 0 && st.st_size == 0;
}

void D3ODivRemoveRecordFile(const std::string& path) {
  unlink(path.c_str());
  D3ODivSyncDir(D3ODivParentOf(path));
}

int D3ODivOpenRecordDir(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  struct stat st;
  if (fstat(dir_fd, &st) == 0 && D3ODivOnlyOursToWrite(st)) {
    bl::BlDirectory::BlDirForEachAt(dir_fd, [&](const char* name, unsigned char) {
      names->push_back(name);
      return true;
    });
  }
  std::sort(names->begin(), names->end());
  const auto fresh = std::stable_partition(names->begin(), names->end(), [](const std::string& name) {
    return name.compare(0, sizeof(kFreshPrefix) - 1, kFreshPrefix) == 0;
  });
  for (auto name = names->begin(); name != fresh; ++name) RemoveStaleFresh(dir_fd, *name);
  names->erase(names->begin(), fresh);
  return dir_fd;
}

bool D3ODivRecordLocksHold(const std::string& dir, std::string* why) {
  if (!D3ODivMakeRecordDir(dir)) {
    *why = "the record directory " + dir + " is not a directory only the agent may write";
    return false;
  }
  const std::string probe = dir + "/" + kFreshPrefix + "probe." + D3ODivRandomName(12);
  const int first = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (first < 0) {
    *why = "no probe record can be made in " + dir + ", err:" + std::to_string(errno);
    return false;
  }
  const int second = open(probe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool held = false;
  if (flock(first, LOCK_EX | LOCK_NB) != 0) {
    *why = "a record in " + dir + " cannot be locked, err:" + std::to_string(errno);
  } else if (second < 0) {
    *why = "the probe record in " + dir + " cannot be opened again, err:" + std::to_string(errno);
  } else if (flock(second, LOCK_EX | LOCK_NB) == 0) {
    *why = "the file system of " + dir + " grants a second lock on a locked record";
  } else if (errno != EWOULDBLOCK) {
    *why = "the probe of the record locks in " + dir + " failed, err:" + std::to_string(errno);
  } else {
    held = true;
  }
  if (second >= 0) close(second);
  unlink(probe.c_str());
  close(first);
  return held;
}

int D3ODivLockRecordFile(int dir_fd, const std::string& name) {
  // Writable: a replay records the steps of its own before it takes them.
  const int fd = openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

bool D3ODivWriteFileWhole(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(temp.c_str(), flags, 0600);
  // One an earlier attempt left: nothing but the agent writes here.
  if (fd < 0 && errno == EEXIST && unlink(temp.c_str()) == 0) fd = open(temp.c_str(), flags, 0600);
  if (fd < 0) return false;
  bool written = true;
  for (size_t at = 0; written && at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    written = n > 0;
    if (written) at += n;
  }
  written = written && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  D3ODivSyncDir(D3ODivParentOf(path));
  return true;
}

bool D3ODivReadFileWhole(const std::string& path, off_t max, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool read_all = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max;
  text->assign(read_all ? st.st_size : 0, '\0');
  for (size_t at = 0; read_all && at < text->size();) {
    const ssize_t n = read(fd, &(*text)[at], text->size() - at);
    if (n <= 0) read_all = false;
    if (n > 0) at += n;
  }
  close(fd);
  return read_all;
}
