// A restored disk's copy beside its place, and its undo.
#include "d3odiv_agent_op_copy_beside.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "bl_file.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_file_access.h"
#include "d3odiv_agent_op_kept_access.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

// Copies the data of fd_in (size bytes) into fd_out, holes left as holes: a clone where
// the file system shares blocks, else each extent of data. 0 or the errno.
int CopyData(int fd_in, int fd_out, off_t size) {
  if (ioctl(fd_out, FICLONE, fd_in) == 0) return 0;
  if (ftruncate(fd_out, size) != 0) return errno;
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0; at < size;) {
    if (!D3ODivWorkGoesOn()) return ECANCELED;
    off_t data = lseek(fd_in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) return 0;  // only a hole is left
    if (data < 0 && errno != EINVAL) return errno;
    if (data < 0) data = at;  // no extents told: all of it is data
    off_t hole = lseek(fd_in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (at = data; at < hole;) {
      const ssize_t got = pread(fd_in, buffer.data(),
                                std::min<off_t>(static_cast<off_t>(buffer.size()), hole - at), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      for (ssize_t put = 0; put < got;) {
        const ssize_t n = pwrite(fd_out, buffer.data() + put, got - put, at + put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        put += n;
      }
      at += got;
      if (!D3ODivWorkGoesOn()) return ECANCELED;  // each write renews the deadline
    }
  }
  return 0;
}

// kBeside's fourth field on the lines of a copy made under its new name: the file there
// (identity "" before the create) is partial until a line of three fields follows.
const char kBesidePart[] = "part";

// What a copy beside ended with, read by the replay once the copy's work returned.
struct BesideCopy {
  std::string why;  // "" when the copy is named target, whole
};

// Names out, filled and synced, target in the record first; a commit step: never once
// the copy was given up. False with errno.
bool NameCopy(D3ODivRecordReplay& replay, int out, const std::string& final_path,
              const D3ODivHeldDir& dir, const std::string& target) {
  const std::string name = D3ODivPathLastComponent(target);
  return D3ODivCommitStep([&] {
    if (!replay.Record(Journal::kBeside, {final_path, target, D3ODivFileIdentity(out)})) {
      errno = EIO;
      return false;
    }
    return linkat(out, "", dir.fd(), name.c_str(), AT_EMPTY_PATH) == 0 ||
           (errno != EEXIST &&
            linkat(AT_FDCWD, bl::BlFile::BlFdPath(out).c_str(), dir.fd(),
                   name.c_str(), AT_SYMLINK_FOLLOW) == 0);
  });
}

// name of dir is still the file of identity: then removed.
bool UnlinkIfStill(const D3ODivHeldDir& dir, const std::string& name,
                   const std::string& identity) {
  struct stat st;
  return fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         D3ODivStatIdentity(st) == identity && unlinkat(dir.fd(), name.c_str(), 0) == 0;
}

// Creates target for the copy where no file without a name can be made (a network file
// system): exclusively, no link followed, recorded before the create and again with its
// identity before any data, so that a kill mid-copy leaves a line the replay removes it
// by (D3ODivRemovePartialCopy). The descriptor, or -1 with *why.
int CreateNamedCopy(D3ODivRecordReplay& replay, const std::string& final_path,
                    const D3ODivHeldDir& dir, const std::string& target, std::string* identity,
                    std::string* why) {
  if (!D3ODivCommitStep([&] {
        return replay.Record(Journal::kBeside, {final_path, target, "", kBesidePart});
      })) {
    *why = "its copy cannot be recorded";
    return -1;
  }
  const std::string name = D3ODivPathLastComponent(target);
  const int out = openat(dir.fd(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  if (out < 0 || fstat(out, &st) != 0) {
    *why = "its copy not made as " + target + ", err:" + std::to_string(errno);
    if (out >= 0) close(out);
    return -1;
  }
  *identity = D3ODivStatIdentity(st);
  if (!D3ODivCommitStep([&] {
        return replay.Record(Journal::kBeside, {final_path, target, *identity, kBesidePart});
      })) {
    // Not recorded: the empty file goes now, while its name still holds it.
    UnlinkIfStill(dir, name, *identity);
    close(out);
    *why = "its copy cannot be recorded";
    return -1;
  }
  return out;
}

// The copy of D3ODivCopyBeside, on the work's own thread: every use of replay is a commit
// step, so that a copy given up touches neither the record nor a name again (its record
// says what is left).
void CopyBesideWork(D3ODivRecordReplay& replay, const std::string& final_path,
                    const std::string& identity, const std::string& target, BesideCopy* copy) {
  // The copy is made beside the disk, in its directory held: no name below is followed.
  D3ODivHeldDir dir;
  if (D3ODivParentOf(target) != D3ODivParentOf(final_path) ||
      !D3ODivHoldPoolTarget(D3ODivParentOf(target), &dir)) {
    copy->why = "its directory " + D3ODivParentOf(target) + " is not reached safely";
    return;
  }
  const int in = openat(dir.fd(), D3ODivPathLastComponent(final_path).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode) ||
      D3ODivStatIdentity(st) != identity) {
    if (in >= 0) close(in);
    copy->why = final_path + " is no longer the restored disk";
    return;
  }
  int out = openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, st.st_mode & 0777);
  const bool named = out < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
  std::string made_id;
  if (named) {
    out = CreateNamedCopy(replay, final_path, dir, target, &made_id, &copy->why);
  } else if (out < 0) {
    copy->why = "no file without a name can be made beside it, err:" + std::to_string(errno);
  }
  if (out >= 0) {
    const int err = CopyData(in, out, st.st_size);
    struct stat made;
    D3ODivFileAccess access;
    std::string denied;
    // The access its place's file had, as the record holds it (the disk copied may have
    // been cut short before it took it), else the disk's own.
    if (err != 0 || !D3ODivWorkGoesOn() ||
        (!D3ODivRecordedAccess(replay.lines, final_path, &access) &&
         !D3ODivReadFileAccess(in, &access)) ||
        !D3ODivGiveFileAccess(out, access, &denied) || fsync(out) != 0 ||
        fstat(out, &made) != 0) {
      copy->why = "its copy failed, err:" + std::to_string(err != 0 ? err : errno);
      // A partial copy under its name goes now while it is still the one made; given
      // up, it stays for the record's replay to remove.
      if (named) {
        D3ODivCommitStep(
            [&] { return UnlinkIfStill(dir, D3ODivPathLastComponent(target), made_id); });
      }
    } else if (named ? !D3ODivCommitStep([&] {
                 return replay.Record(Journal::kBeside, {final_path, target, made_id});
               })
                     : !NameCopy(replay, out, final_path, dir, target)) {
      copy->why = "its copy not named " + target + ", err:" + std::to_string(errno);
    } else {
      fsync(dir.fd());
    }
    close(out);
  }
  close(in);
}

}  // namespace

bool D3ODivIsPartialBeside(const D3ODivRecordLine& r) {
  return r.kind == Journal::kBeside && r.fields.size() >= 4 && r.at(3) == kBesidePart;
}

std::string D3ODivCopyBeside(D3ODivRecordReplay& replay, const std::string& final_path,
                             const std::string& identity, const std::string& target) {
  auto copy = std::make_shared<BesideCopy>();
  const bool answered = D3ODivCallOnStorageOf(
      target, D3ODivReplayTimeout(), copy, [&replay, final_path, identity, target, copy] {
        CopyBesideWork(replay, final_path, identity, target, copy.get());
      });
  // Given up, the work may still run and write copy: nothing of it is read.
  return answered ? copy->why
                  : "its copy did not end within " + std::to_string(D3ODivReplayTimeout()) +
                        " s (its storage does not answer)";
}

bool D3ODivRemovePartialCopy(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  if (!D3ODivIsPartialBeside(step)) return true;
  const std::string& name = step.at(1);
  const std::string& identity = step.at(2);
  const bool whole = std::any_of(replay.lines.begin(), replay.lines.end(), [&](const auto& r) {
    return r.kind == Journal::kBeside && r.fields.size() == 3 && r.at(1) == name &&
           r.at(2) == identity;
  });
  if (whole || identity.empty()) return true;
  // A copy given up on a pool that still hangs may still be under way: left to it.
  if (D3ODivStorageHangs(D3ODivStorageKeyOf(name))) {
    replay.Later("partial copy " + name + " of a restored disk left: its storage still does "
                 "not answer");
    return false;
  }
  D3ODivHeldDir dir;
  if (!D3ODivHoldPoolTarget(D3ODivParentOf(name), &dir)) {
    if (errno == ENOENT) return true;
    replay.Later("partial copy " + name + " of a restored disk left: its directory is not "
                 "reached safely");
    return false;
  }
  struct stat st;
  const std::string file = D3ODivPathLastComponent(name);
  if (fstatat(dir.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      D3ODivStatIdentity(st) != identity) {
    return true;
  }
  if (unlinkat(dir.fd(), file.c_str(), 0) != 0 && errno != ENOENT) {
    replay.Later("partial copy " + name + " of a restored disk not removed, err:" +
                 std::to_string(errno));
    return false;
  }
  ZO_LOG(Warn, "partial copy %s of a restored disk, cut short, removed", name.c_str());
  return true;
}

void D3ODivUndoBeside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  D3ODivRemovePartialCopy(replay, step);
}
