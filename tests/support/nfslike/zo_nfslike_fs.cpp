// A FUSE file system with the semantics of a network file system client, for the tests:
// a passthrough over a backing directory that differs from a local file system where an
// NFS mount does.
//
//   zo_nfslike_fs BACKING MOUNTPOINT [--control FILE] [--locks-granted]
//                 [--report-owner UID:GID] [--root-squash UID:GID | --all-squash UID:GID]
//                 [fuse options...]
//
// - rename with any flag (no-replace, exchange, whiteout) fails with EINVAL; a plain
//   rename works.
// - A name removed while its file is open (by unlink, or replaced by a rename) is kept
//   as a hidden name ".fuse_hidden<id>" in the same directory until the last close, so
//   the file still shows its links (one link made, the other removed: 2 links) and the
//   directory cannot be removed (ENOTEMPTY). Removing a hidden name while its file is
//   open fails with EBUSY.
// - O_TMPFILE is refused (EOPNOTSUPP), as the network file systems do.
// - flock() is the server's: one lock state per file whatever name it was opened by, as
//   a kernel client keeps it. With --locks-granted every lock is granted to anyone, as
//   on a mount whose locks hold nothing.
// - With --report-owner, every file is reported as owned by UID:GID, whatever owns it
//   in the backing directory: a daemon of a user's may say anything (run as a user
//   with allow_other, it presents the user's links and directories as root's).
// - Squashed callers, as an export that maps root (--root-squash) or everyone
//   (--all-squash) to one user: what a squashed caller makes (create, mknod, mkdir,
//   symlink) belongs to UID:GID; its chown is refused (EPERM) unless it changes nothing,
//   and so is its chmod of a file that is not UID's. Permissions are still checked by the
//   kernel against the caller's own identity.
// - The freeze switch: with --control FILE, every call first reads FILE (when it
//   changed). A line "all" freezes every call; a line naming an operation (getattr,
//   lookup is getattr here, open, create, read, write, unlink, rename, link, mkdir,
//   rmdir, readdir, opendir, release, fsync, statfs, truncate, chmod, chown, utimens,
//   fallocate, lseek, access, symlink, readlink, mknod, flush, flock, setxattr, getxattr,
//   listxattr, removexattr, copy_file_range, releasedir) freezes that one, a line
//   "<op> <path>" (the path as the mount names it, "/" its root) that one on that file
//   only; a path with '*' matches as fnmatch(3) does, a '*' within one name (a name
//   the caller picks at random: "unlink /pool/.tmp-*/disk"). A frozen call waits,
//   without holding any lock, until FILE no longer names it
//   (empty or removed: everything thaws), then runs. Each call that starts waiting appends "<op> <path>" to
//   FILE.held, so a test knows the call it froze has arrived. A line "fail <op>" makes
//   the calls of that operation, frozen ones included, fail with EIO and do nothing:
//   a caller killed in a frozen call then ends with the call undone. Write FILE whole
//   (a new file renamed over it) so no call reads half of it.
//
// MOUNTPOINT may be BACKING itself: the backing directory is opened before the mount.
// Runs in the foreground until unmounted or killed; a signal ends it at once, frozen
// calls or not (the test kills it by its pid): the mount's callers then get ENOTCONN
// until it is unmounted.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_root = -1;  // the backing directory, opened before the mount (which may cover it)
std::string g_control;
bool g_locks_granted = false;
bool g_report_owner = false;
uid_t g_report_uid = 0;
gid_t g_report_gid = 0;

// ---- squashed callers -----------------------------------------------------------------

enum class Squash { kNone, kRoot, kAll };
Squash g_squash = Squash::kNone;
uid_t g_squash_uid = 0;
gid_t g_squash_gid = 0;

bool Squashed() {
  if (g_squash == Squash::kNone) return false;
  return g_squash == Squash::kAll || fuse_get_context()->uid == 0;
}

// What a squashed caller made is the squash user's.
int OwnMade(const std::string& rel, int rc) {
  if (rc != 0 || !Squashed()) return rc;
  return fchownat(g_root, rel.c_str(), g_squash_uid, g_squash_gid, AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : -errno;
}

// ---- freeze switch --------------------------------------------------------------------

std::mutex g_control_mu;
struct stat g_control_seen {};
bool g_control_read = false;
std::set<std::string> g_frozen;

bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool Frozen(const char* op, const char* path) {
  if (g_control.empty()) return false;
  std::lock_guard<std::mutex> lock(g_control_mu);
  struct stat st {};
  if (stat(g_control.c_str(), &st) != 0) {
    g_frozen.clear();
    g_control_read = false;
    return false;
  }
  if (!g_control_read || !SameStat(st, g_control_seen)) {
    g_frozen.clear();
    FILE* f = fopen(g_control.c_str(), "re");
    if (f) {
      char line[256];
      while (fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
          s.pop_back();
        if (!s.empty()) g_frozen.insert(s);
      }
      fclose(f);
    }
    g_control_seen = st;
    g_control_read = true;
  }
  if (g_frozen.count("all") || g_frozen.count(op)) return true;
  if (path == nullptr) return false;
  const std::string call = std::string(op) + " " + path;
  if (g_frozen.count(call)) return true;
  for (const std::string& line : g_frozen) {
    if (line.find('*') != std::string::npos &&
        fnmatch(line.c_str(), call.c_str(), FNM_PATHNAME) == 0) {
      return true;
    }
  }
  return false;
}

bool Failing(const char* op) {
  std::lock_guard<std::mutex> lock(g_control_mu);
  return g_frozen.count(std::string("fail ") + op) != 0;
}

// 0 when the call goes on, -EIO when it is to fail.
int Gate(const char* op, const char* path) {
  if (!Frozen(op, path)) return Failing(op) ? -EIO : 0;
  {
    std::lock_guard<std::mutex> lock(g_control_mu);
    std::string held = g_control + ".held";
    int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string line = std::string(op) + " " + (path ? path : "-") + "\n";
      ssize_t n = write(fd, line.data(), line.size());
      (void)n;
      close(fd);
    }
  }
  while (Frozen(op, path)) {
    if (Failing(op)) return -EIO;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Failing(op) ? -EIO : 0;
}

#define GATE(op, path)                 \
  do {                                 \
    if (int rc_ = Gate(op, path)) return rc_; \
  } while (0)

// ---- names and hidden names ------------------------------------------------------------

// The library keeps a name removed while its file is open as a hidden name of this
// prefix (renamed through Rename below) and removes it at the last close.
const char kHidden[] = ".fuse_hidden";

// The name of `path` relative to the backing directory.
std::string Backing(const char* path) {
  while (*path == '/') ++path;
  return *path ? std::string(path) : std::string(".");
}

// A path that reaches `rel` below the backing directory whatever is mounted on it, for
// the calls without an *at() form.
std::string Proc(const std::string& rel) {
  return "/proc/self/fd/" + std::to_string(g_root) + "/" + rel;
}

bool Hidden(const char* path) {
  const char* base = strrchr(path, '/');
  return strncmp(base ? base + 1 : path, kHidden, sizeof kHidden - 1) == 0;
}

// ---- operations -----------------------------------------------------------------------

int Err(int rc) { return rc == 0 ? 0 : -errno; }

void* Init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->hard_remove = 0;  // names of open files removed are kept hidden (see Rename)
  cfg->nullpath_ok = 0;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  GATE("getattr", path);
  int rc = fi ? Err(fstat((int)fi->fh, st))
              : Err(fstatat(g_root, Backing(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
  // The library counts a hidden name one link short; a network client counts every
  // name the server has.
  if (rc == 0 && path && Hidden(path)) st->st_nlink++;
  if (rc == 0 && g_report_owner) {
    st->st_uid = g_report_uid;
    st->st_gid = g_report_gid;
  }
  return rc;
}

int Access(const char* path, int mask) {
  GATE("access", path);
  return Err(faccessat(g_root, Backing(path).c_str(), mask, 0));
}

int ReadLink(const char* path, char* buf, size_t size) {
  GATE("readlink", path);
  ssize_t n = readlinkat(g_root, Backing(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = 0;
  return 0;
}

int OpenDir(const char* path, struct fuse_file_info* fi) {
  GATE("opendir", path);
  int fd = openat(g_root, Backing(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    int err = errno;
    close(fd);
    return -err;
  }
  fi->fh = (uint64_t)(uintptr_t)d;
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
            struct fuse_file_info* fi, enum fuse_readdir_flags) {
  GATE("readdir", path);
  DIR* d = (DIR*)(uintptr_t)fi->fh;
  if (offset == 0) rewinddir(d);
  else seekdir(d, offset);
  while (struct dirent* e = readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = (mode_t)DTTOIF(e->d_type);
    if (fill(buf, e->d_name, &st, telldir(d), (enum fuse_fill_dir_flags)0)) break;
  }
  return 0;
}

int ReleaseDir(const char* path, struct fuse_file_info* fi) {
  GATE("releasedir", path);
  closedir((DIR*)(uintptr_t)fi->fh);
  return 0;
}

int FsyncDir(const char* path, int, struct fuse_file_info* fi) {
  GATE("fsyncdir", path);
  return Err(fsync(dirfd((DIR*)(uintptr_t)fi->fh)));
}

int MkNod(const char* path, mode_t mode, dev_t rdev) {
  GATE("mknod", path);
  std::string b = Backing(path);
  if (S_ISFIFO(mode)) return OwnMade(b, Err(mkfifoat(g_root, b.c_str(), mode)));
  return OwnMade(b, Err(mknodat(g_root, b.c_str(), mode, rdev)));
}

int MkDir(const char* path, mode_t mode) {
  GATE("mkdir", path);
  return OwnMade(Backing(path), Err(mkdirat(g_root, Backing(path).c_str(), mode)));
}

int Unlink(const char* path) {
  GATE("unlink", path);
  // An open file's name never gets here: the library hides it (see Rename).
  return Err(unlinkat(g_root, Backing(path).c_str(), 0));
}

int RmDir(const char* path) {
  GATE("rmdir", path);
  return Err(unlinkat(g_root, Backing(path).c_str(), AT_REMOVEDIR));
}

int SymLink(const char* target, const char* path) {
  GATE("symlink", path);
  return OwnMade(Backing(path), Err(symlinkat(target, g_root, Backing(path).c_str())));
}

int Rename(const char* from, const char* to, unsigned int flags) {
  GATE("rename", from);
  if (flags) return -EINVAL;
  // The library hides an open file's hidden name again when it is removed: that removal
  // fails instead, as a network client's does.
  if (Hidden(from) && Hidden(to)) return -EBUSY;
  return Err(renameat(g_root, Backing(from).c_str(), g_root, Backing(to).c_str()));
}

int Link(const char* from, const char* to) {
  GATE("link", from);
  return Err(linkat(g_root, Backing(from).c_str(), g_root, Backing(to).c_str(), 0));
}

// The status of path (or of the file open as fi), for the squashed caller's checks.
int StatOf(const char* path, struct fuse_file_info* fi, struct stat* st) {
  return fi ? Err(fstat((int)fi->fh, st))
            : Err(fstatat(g_root, Backing(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int ChMod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  GATE("chmod", path);
  struct stat st;
  if (Squashed()) {
    if (int rc = StatOf(path, fi, &st)) return rc;
    if (st.st_uid != g_squash_uid) return -EPERM;
  }
  if (fi) return Err(fchmod((int)fi->fh, mode));
  return Err(fchmodat(g_root, Backing(path).c_str(), mode, 0));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  GATE("chown", path);
  struct stat st;
  if (Squashed()) {
    // Only a change of nothing, as a server does for the squashed user.
    if (int rc = StatOf(path, fi, &st)) return rc;
    if ((uid != static_cast<uid_t>(-1) && uid != st.st_uid) ||
        (gid != static_cast<gid_t>(-1) && gid != st.st_gid)) {
      return -EPERM;
    }
  }
  if (fi) return Err(fchown((int)fi->fh, uid, gid));
  return Err(fchownat(g_root, Backing(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  GATE("truncate", path);
  if (fi) return Err(ftruncate((int)fi->fh, size));
  return Err(truncate(Proc(Backing(path)).c_str(), size));
}

int UTimens(const char* path, const struct timespec ts[2], struct fuse_file_info* fi) {
  GATE("utimens", path);
  if (fi) return Err(futimens((int)fi->fh, ts));
  return Err(utimensat(g_root, Backing(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

int OpenFlags(int flags) { return flags | O_CLOEXEC; }

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  GATE("create", path);
  if ((fi->flags & O_TMPFILE) == O_TMPFILE) return -EOPNOTSUPP;
  int fd = openat(g_root, Backing(path).c_str(), OpenFlags(fi->flags), mode);
  if (fd < 0) return -errno;
  if (Squashed() && fchown(fd, g_squash_uid, g_squash_gid) != 0) {
    const int err = errno;
    close(fd);
    return -err;
  }
  fi->fh = (uint64_t)fd;
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
  GATE("open", path);
  if ((fi->flags & O_TMPFILE) == O_TMPFILE) return -EOPNOTSUPP;
  int fd = openat(g_root, Backing(path).c_str(), OpenFlags(fi->flags));
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

int Read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  GATE("read", path);
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

int Write(const char* path, const char* buf, size_t size, off_t off,
          struct fuse_file_info* fi) {
  GATE("write", path);
  ssize_t n = pwrite((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

int StatFs(const char* path, struct statvfs* st) {
  GATE("statfs", path);
  return Err(fstatvfs(g_root, st));
}

int Flush(const char* path, struct fuse_file_info* fi) {
  GATE("flush", path);
  // As close() of a descriptor the caller had duplicated: reports write-back errors.
  int fd = dup((int)fi->fh);
  if (fd < 0) return -errno;
  return Err(close(fd));
}

int Release(const char* path, struct fuse_file_info* fi) {
  GATE("release", path);
  close((int)fi->fh);
  return 0;
}

// On the backing file's own open: the lock is the file's, by whichever name it was
// opened; the last close (Release) drops it.
int Flock(const char* path, struct fuse_file_info* fi, int op) {
  GATE("flock", path);
  if (g_locks_granted) return 0;
  return Err(flock((int)fi->fh, op));
}

int Fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  GATE("fsync", path);
  return Err(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

int Fallocate(const char* path, int mode, off_t off, off_t len, struct fuse_file_info* fi) {
  GATE("fallocate", path);
  return Err(fallocate((int)fi->fh, mode, off, len));
}

off_t LSeek(const char* path, off_t off, int whence, struct fuse_file_info* fi) {
  GATE("lseek", path);
  off_t r = lseek((int)fi->fh, off, whence);
  return r < 0 ? -errno : r;
}

ssize_t CopyFileRange(const char* path_in, struct fuse_file_info* fi_in, off_t off_in,
                      const char*, struct fuse_file_info* fi_out, off_t off_out, size_t len,
                      int flags) {
  GATE("copy_file_range", path_in);
  ssize_t n = copy_file_range((int)fi_in->fh, &off_in, (int)fi_out->fh, &off_out, len,
                              (unsigned)flags);
  return n < 0 ? -errno : n;
}

int SetXattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  GATE("setxattr", path);
  return Err(lsetxattr(Proc(Backing(path)).c_str(), name, value, size, flags));
}

int GetXattr(const char* path, const char* name, char* value, size_t size) {
  GATE("getxattr", path);
  ssize_t n = lgetxattr(Proc(Backing(path)).c_str(), name, value, size);
  return n < 0 ? -errno : (int)n;
}

int ListXattr(const char* path, char* list, size_t size) {
  GATE("listxattr", path);
  ssize_t n = llistxattr(Proc(Backing(path)).c_str(), list, size);
  return n < 0 ? -errno : (int)n;
}

int RemoveXattr(const char* path, const char* name) {
  GATE("removexattr", path);
  return Err(lremovexattr(Proc(Backing(path)).c_str(), name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--control FILE] [fuse options]\n",
            argv[0]);
    return 2;
  }
  // Opened first: the mount point may be the backing directory itself.
  g_root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) {
    perror(argv[1]);
    return 2;
  }
  const char* mountpoint = argv[2];
  std::vector<char*> args{argv[0], const_cast<char*>("-o"),
                          const_cast<char*>("allow_other,default_permissions,"
                                            "fsname=zo-nfslike,subtype=zo-nfslike")};
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--control") == 0 && i + 1 < argc) {
      g_control = argv[++i];
      continue;
    }
    if (strcmp(argv[i], "--locks-granted") == 0) {
      g_locks_granted = true;
      continue;
    }
    unsigned uid = 0, gid = 0;
    if (strcmp(argv[i], "--report-owner") == 0 && i + 1 < argc &&
        sscanf(argv[i + 1], "%u:%u", &uid, &gid) == 2) {
      g_report_owner = true;
      g_report_uid = uid;
      g_report_gid = gid;
      ++i;
      continue;
    }
    if ((strcmp(argv[i], "--root-squash") == 0 || strcmp(argv[i], "--all-squash") == 0) &&
        i + 1 < argc) {
      g_squash = argv[i][2] == 'r' ? Squash::kRoot : Squash::kAll;
      if (sscanf(argv[++i], "%u:%u", &uid, &gid) != 2) {
        fprintf(stderr, "%s: UID:GID expected\n", argv[i - 1]);
        return 2;
      }
      g_squash_uid = uid;
      g_squash_gid = gid;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.access = Access;
  ops.readlink = ReadLink;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FsyncDir;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.utimens = UTimens;
  ops.create = Create;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.flock = Flock;
  ops.fallocate = Fallocate;
  ops.lseek = LSeek;
  ops.copy_file_range = CopyFileRange;
  ops.setxattr = SetXattr;
  ops.getxattr = GetXattr;
  ops.listxattr = ListXattr;
  ops.removexattr = RemoveXattr;
  struct fuse_args fargs = FUSE_ARGS_INIT((int)args.size() - 1, args.data());
  struct fuse* fuse = fuse_new(&fargs, &ops, sizeof ops, nullptr);
  if (!fuse) return 1;
  if (fuse_mount(fuse, mountpoint) != 0) {
    fuse_destroy(fuse);
    return 1;
  }
  // Frozen calls each hold a thread: enough of them that the others still get served.
  struct fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 64);
  fuse_loop_cfg_set_idle_threads(cfg, 16);
  int rc = fuse_loop_mt(fuse, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  return rc == 0 ? 0 : 1;
}
