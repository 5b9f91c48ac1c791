// The local file system: every operation is one or a few POSIX calls; nothing
// is kept open between calls.
#include "bs_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "bl_directory.h"
#include "bl_function.h"
#include "bs_fs_local.h"

namespace bs {

// Serves file, directory, environment and shell requests on the local machine. A failed call is
// turned into a BsStatus through errno, which is why errno is saved, restored or zeroed around
// calls that could disturb it. The Make functions open a file and wrap it in a stream object that
// then owns the handle; the output pointer is set only on success. Replacing a file's content goes
// through OldContent or a rewriting stream, so the old length is cut at the end and not at open.
BsFileSystem::BsFileSystem() : _scheme("local"), _os_type("linux") {}

BsFileSystem::BsFileSystem(const std::string& scheme) : _scheme(scheme), _os_type("linux") {}

BsFileSystem::~BsFileSystem() {}

BsStatus BsFileSystem::GetFsInfo(FsInfo& fs_info) {
  fs_info.version = "1.0";
  // BsFsHelper::GetSeparator picks the path separator from os_type; "linux" gives "/".
  fs_info.os_type = _os_type;
  fs_info.os_version = "";
  fs_info.scheme = _scheme;
  return BsStatusOk;
}

BsStatus BsFileSystem::WriteAll(const std::string& fname, const std::string& buf) {
  // Created when missing; an existing file is rewritten, never emptied first.
  int fd = open(fname.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return BsStatus(LastErrorCode(), "fopen(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  // Closes the descriptor on every return below. The returned status is built before this runs, so
  // close cannot alter the errno it reports.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  OldContent old;
  // Must precede the first write, since punching out the old content later would take new bytes
  // with it.
  old.Begin(fd);
  size_t written = 0;
  if (!WriteFully(fd, buf.data(), buf.size(), -1, written)) {
    // Built before Finish, whose own system calls may change errno.
    BsStatus status(LastErrorCode(), "fwrite_unlocked failed, errno(%d)", errno);
    old.Finish(fd, static_cast<int64_t>(written));  // what was written, no old byte after it
    return status;
  }
  // A file of 100 bytes rewritten with 30 is cut to 30 here; an empty buf leaves an empty file.
  if (!old.Finish(fd, static_cast<int64_t>(buf.size()))) {
    return BsStatus(LastErrorCode(), "truncate file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  return BsStatusOk;
}

// buf is replaced only at the very end, so a failure leaves the caller's content as it was.
BsStatus BsFileSystem::ReadAll(const std::string& fname, std::string& buf) {
  int64_t size = 0;
  BsStatus status = FileSize(fname, size);
  if (status.Failure()) return status;
  if (size == 0) {
    buf.clear();
    return BsStatusOk;
  }
  // The "e" asks for close-on-exec, as O_CLOEXEC does elsewhere, so commands started meanwhile do
  // not inherit the descriptor.
  FILE* f = fopen(fname.c_str(), "re");
  if (f == nullptr) {
    return BsStatus(LastErrorCode(), "fopen(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  std::string data;
  // A huge size makes resize throw; it is turned into an ENOMEM status, and the stream has to be
  // closed by hand on this path.
  try {
    data.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    fclose(f);
    return BsStatus(FromErrno(ENOMEM), "fopen(%s) failed, errno(%d)", fname.c_str(), ENOMEM);
  }
  size_t got = fread_unlocked(&data[0], 1, data.size(), f);
  fclose(f);
  // The file may have shrunk since its size was taken, so the buffer is cut to the bytes that came
  // in. Bytes added since then are not read.
  data.resize(got);
  buf.swap(data);
  return BsStatusOk;
}

BsStatus BsFileSystem::FileSize(const std::string& fname, int64_t& size) {
  struct stat st;
  if (stat(fname.c_str(), &st) != 0) {
    size = 0;
    return BsStatus(LastErrorCode(), "stat file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  // For a block device st_size does not give the capacity, so that case goes on to find it by
  // seeking to the end.
  if ((st.st_mode & S_IFMT) != S_IFBLK) {
    size = st.st_size;
    return BsStatusOk;
  }
  int fd = open(fname.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return BsStatus(LastErrorCode(), "stat file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  off64_t end = lseek64(fd, 0, SEEK_END);
  // close may overwrite errno, so the value from the seek is kept for the status.
  int seek_errno = errno;
  close(fd);
  size = end;
  if (end < 0) {
    errno = seek_errno;
    return BsStatus(LastErrorCode(), "lseek64 file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  return BsStatusOk;
}

// access follows links, so a dangling link counts as missing, and so does a path whose parent
// directories may not be searched.
bool BsFileSystem::FileExist(const std::string& fname) { return access(fname.c_str(), F_OK) == 0; }

BsStatus BsFileSystem::Truncate(const std::string& path, int64_t off) {
  // Works both ways: a 10-byte file set to 4 keeps its first four bytes, set to 20 it gains ten
  // zero bytes.
  if (truncate(path.c_str(), off) != 0) {
    return BsStatus(LastErrorCode(), "truncate file(%s) failed, errno(%d)", path.c_str(), errno);
  }
  return BsStatusOk;
}

BsStatus BsFileSystem::System(const std::string& sh, std::string& result) {
  // The helper may fail without setting errno. Starting from 0 makes LastErrorCode fall back to
  // EIO instead of reporting a stale error from some earlier call.
  errno = 0;
  if (!bl::BlFunction::ExeSystem(sh, &result)) {
    return BsStatus(LastErrorCode(), "sh: %s failed.", sh.c_str());
  }
  return BsStatusOk;
}

BsStatus BsFileSystem::MkDir(const std::string& fname, bool all) {
  if (all) {
    errno = 0;
    if (!bl::BlDirectory::BlDirCreate(fname)) {
      return BsStatus(LastErrorCode(), "can not mkdir %s", fname.c_str());
    }
    return BsStatusOk;
  }
  // Without all, the parent must exist, and a name already in use is a failure (EEXIST).
  if (mkdir(fname.c_str(), 0640) != 0) {
    return BsStatus(LastErrorCode(), "mkdir %s failed: %d", fname.c_str(), errno);
  }
  return BsStatusOk;
}

BsStatus BsFileSystem::RmDir(const std::string& fname, bool force) {
  if (force) {
    errno = 0;
    if (!bl::BlDirectory::BlDirDelete(fname)) {
      return BsStatus(LastErrorCode(), "can not rmdir %s", fname.c_str());
    }
    return BsStatusOk;
  }
  // Without force only an empty directory goes. BsFsHelper::RmDirForce relies on this and empties
  // the directory first.
  if (rmdir(fname.c_str()) != 0) {
    return BsStatus(LastErrorCode(), "rm %s failed: %d", fname.c_str(), errno);
  }
  return BsStatusOk;
}

// Entries are appended to children, which is not cleared first; after a failure it may hold part
// of the listing.
BsStatus BsFileSystem::GetChildren(const std::string& fname, std::vector<DirChild>& children) {
  const int fd = open(fname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return BsStatus(LastErrorCode(), "can not opendir %s, err(%d)\n", fname.c_str(), errno);
  }
  std::string unstated;  // the entry that could not be stat'ed, "" none
  int stat_err = 0;
  const bool listed = bl::BlDirectory::BlDirForEachAt(fd, [&](const char* name, unsigned char) {
    struct stat st;
    // Relative to the open directory and without following links: a link is listed as a link, so a
    // tree walk that goes by the mode does not descend through it. An entry deleted between
    // listing and stat ends the listing with an error.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      unstated = fname + "/" + name;
      stat_err = errno;
      return false;
    }
    DirChild child;
    child.fname = name;
    child.mode = static_cast<int32_t>(st.st_mode);
    children.push_back(child);
    return true;
  });
  // Returning false from the callback also makes listed false, so unstated tells the two failures
  // apart. The chosen errno is put back after close, which may change it.
  const int err = unstated.empty() ? errno : stat_err;
  close(fd);
  errno = err;
  if (!unstated.empty()) {
    return BsStatus(LastErrorCode(), "can not stat %s, err(%d)\n", unstated.c_str(), errno);
  }
  // A listing cut short by a read error must not pass for a complete one.
  if (!listed) {
    return BsStatus(LastErrorCode(), "can not readdir %s, err(%d)\n", fname.c_str(), errno);
  }
  return BsStatusOk;
}

BsStatus BsFileSystem::Rename(const std::string& old_name, const std::string& new_name) {
  // An existing target is replaced in one step, which BsFsHelper::TransactionWrite depends on.
  // Both names must be on the same file system, otherwise the call fails with EXDEV.
  if (rename(old_name.c_str(), new_name.c_str()) != 0) {
    return BsStatus(LastErrorCode(), "rename %s to %s failed, err: %d", old_name.c_str(),
                    new_name.c_str(), errno);
  }
  return BsStatusOk;
}

BsStatus BsFileSystem::DelFile(const std::string& fname) {
  // Removes the name only: a link goes but its target stays, and a process that has the file open
  // can go on using it.
  if (unlink(fname.c_str()) != 0) {
    return BsStatus(LastErrorCode(), "remove file %s failed, err(%d)", fname.c_str(), errno);
  }
  return BsStatusOk;
}

BsStatus BsFileSystem::GetEnv(const std::string& key, std::string& var) {
  const char* value = getenv(key.c_str());
  // getenv does not report through errno, so the code is given directly. A variable set to an
  // empty text is a success.
  if (value == nullptr) return BsStatus(FromErrno(ENOENT), "env %s not exist.", key.c_str());
  var = value;
  return BsStatusOk;
}

BsStatus BsFileSystem::GetAttr(const std::string& fname, BsFileAttr& attr) {
  struct stat st;
  // lstat describes a link itself and not its target; RmDirForce needs this to recognise a link
  // given as its root.
  if (lstat(fname.c_str(), &st) != 0) {
    return BsStatus(LastErrorCode(), "get file(%s) attr failed. errno: %u", fname.c_str(), errno);
  }
  attr.size = static_cast<uint64_t>(st.st_size);
  // Counted in units of 512 bytes on Linux, whatever st_blksize says.
  attr.blocks = static_cast<uint64_t>(st.st_blocks);
  attr.atime = static_cast<uint64_t>(st.st_atime);
  attr.mtime = static_cast<uint64_t>(st.st_mtime);
  attr.ctime = static_cast<uint64_t>(st.st_ctime);
  attr.blocksize = static_cast<uint32_t>(st.st_blksize);
  attr.ino = static_cast<uint64_t>(st.st_ino);
  attr.mode = static_cast<uint32_t>(st.st_mode);
  attr.uid = st.st_uid;
  attr.gid = st.st_gid;
  attr.dev = static_cast<uint64_t>(st.st_dev);
  return BsStatusOk;
}

BsStatus BsFileSystem::MakeSeqWriter(const std::string& fname, int flag, FileSeqWriter*& writer) {
  // The open flags of the stdio modes "a", "rb+" and "w", but for the
  // emptying of "w": that file is rewritten by the writer instead.
  int oflag = O_WRONLY | O_CREAT | O_CLOEXEC;
  bool rewrite = false;
  // Append wins over update, and with neither the file is rewritten. BS_FILE_CREATE and
  // BS_FILE_TRUNCATE are not looked at here.
  if (flag & BS_FILE_APPEND) {
    oflag |= O_APPEND;
  } else if (flag & BS_FILE_UPDATE) {
    // Replaces the flags instead of adding to them: without O_CREAT a missing file fails with
    // ENOENT.
    oflag = O_RDWR | O_CLOEXEC;
  } else {
    rewrite = true;
  }
  int fd = open(fname.c_str(), oflag, 0666);
  if (fd < 0) {
    return BsStatus(LastErrorCode(), "fopen file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  // From here on the writer owns fd and closes it when deleted, so the caller must delete the
  // writer.
  writer = new FileSeqWriterImpl(fd, (flag & BS_FILE_SYNC) != 0, rewrite);
  return BsStatusOk;
}

namespace {
// BS_FILE_TRUNCATE is carried out by the stream as a rewrite, not by O_TRUNC.
int OpenFlags(int flag) {
  int oflag = O_CLOEXEC;
  // Without this bit, opening a missing file fails with ENOENT.
  if (flag & BS_FILE_CREATE) oflag |= O_CREAT;
  return oflag;
}
}  // namespace

BsStatus BsFileSystem::MakeRandonWriter(const std::string& fname, int flag,
                                        FileRandomWriter*& writer) {
  int fd = open(fname.c_str(), O_WRONLY | OpenFlags(flag), 0640);
  if (fd < 0) {
    return BsStatus(LastErrorCode(), "open file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  // Without BS_FILE_TRUNCATE, old bytes that no write covers stay in the file.
  writer = new FileRandomWriterImpl(fd, (flag & BS_FILE_SYNC) != 0, (flag & BS_FILE_TRUNCATE) != 0);
  return BsStatusOk;
}

BsStatus BsFileSystem::MakeSeqReader(const std::string& fname, FileSeqReader*& reader) {
  FILE* f = fopen(fname.c_str(), "re");
  if (f == nullptr) {
    return BsStatus(LastErrorCode(), "fopen file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  reader = new FileSeqReaderImpl(f);
  return BsStatusOk;
}

BsStatus BsFileSystem::MakeRandomReader(const std::string& fname, FileRandomReader*& reader) {
  int fd = open(fname.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return BsStatus(LastErrorCode(), "open file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  reader = new FileRandomReaderImpl(fd);
  return BsStatusOk;
}

BsStatus BsFileSystem::MakeRandomAccess(const std::string& fname, int flag,
                                        FileRandomAccess*& random_access) {
  int fd = open(fname.c_str(), O_RDWR | OpenFlags(flag), 0640);
  if (fd < 0) {
    return BsStatus(LastErrorCode(), "open file(%s) failed, errno(%d)", fname.c_str(), errno);
  }
  // One descriptor serves both reads and writes, hence O_RDWR above.
  random_access = new FileRandomAccessImpl(fd, (flag & BS_FILE_TRUNCATE) != 0);
  return BsStatusOk;
}

}  // namespace bs
