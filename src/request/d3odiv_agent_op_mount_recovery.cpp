// Mount recovery: a new VM defined on a backup point's files after they were moved into
// the mount root and their chain rebased onto the moved names; and the parts that
// OS-mount recovery shares with it.
#include "d3odiv_agent_op_mount_recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>

#include "bl_base64.h"
#include "bl_file.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_time.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_restored_mark.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_filesys.h"
#include "zo_log.h"

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies src to dst, which must not exist yet; dst is removed again when the copy fails.
bool CopyNewFile(const std::string& src, const std::string& dst) {
  const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < got && ok;) {
      const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      done += put > 0 ? put : 0;
    }
    if (!ok) break;
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(dst.c_str());
  return ok;
}

}  // namespace

bool D3ODivMountRequest::Valid() {
  if (!D3ODivIsCleanAbsolutePath(root) || D3ODivHasControlChar(root) ||
      !D3ODivIsPlainComponent(uuid) || !D3ODivIsPlainComponent(timestamp) ||
      !D3ODivIsNewVmName(name) || D3ODivHasControlChar(vswitch)) {
    return false;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Resolved once, as the export tree reaches it; every later path starts from the
  // root reached. One that cannot be reached so stays as spelled, for the tree to
  // refuse with its reason.
  D3ODivHeldDir held;
  if (held.Open(root)) root = held.path();
  return true;
}

bool BeginMountJournal(D3ODivRestoreJournal& journal, const D3ODivMountRequest& request) {
  return journal.Begin(request.uuid) && journal.Record(D3ODivRestoreJournal::kRoot, request.root);
}

std::string D3ODivMountFinalName(R3IDizOreriInterface& intf, const std::string& requested) {
  D3ODivOffStorage off;
  if (!intf.CheckSameName(requested)) return requested;
  std::string stamp = bl::BlTime::Now(bl::BlTime::REALTIME).ToMilliDateTime();
  const size_t blank = stamp.find(' ');
  if (blank != std::string::npos) stamp[blank] = '_';
  return requested + "_" + stamp;
}

bool D3ODivMountPoint::Open(const D3ODivMountRequest& request) {
  rel = request.uuid + "/" + request.timestamp;
  if (!tree.Open(request.root)) return false;
  dir = tree.OpenDir(rel);
  return dir.ok();
}

bool D3ODivMountPoint::StillInPlace() const {
  D3ODivFd parent = tree.OpenDir(D3ODivRelParent(rel));
  if (parent.ok() && D3ODivIsSameFile(dir.get(), parent.get(), D3ODivRelName(rel))) return true;
  ZO_LOG(Error, "%s is no longer the backup point directory the recovery works in",
         tree.PathOf(rel).c_str());
  return false;
}

std::string D3ODivRefuseExportImage(int fd, const std::string& format, bool is_base,
                                    D3ODivImageHeader* header) {
  std::string why;
  if (!D3ODivInspectImage(fd, format, header, &why)) return why;
  if (is_base && !header->backing_file.empty()) {
    return "the base of its chain names a backing file: " + header->backing_file;
  }
  if (!is_base && header->format != "qcow2") return "a " + header->format + " image above a base";
  return "";
}

bool D3ODivRebaseOpenImage(int fd, const std::string& shown, const std::string& backing,
                           const std::string& backing_format) {
  std::vector<std::string> argv = {"qemu-img", "rebase", "-u", "-f", "qcow2", "-b", backing};
  if (!backing.empty()) argv.insert(argv.end(), {"-F", backing_format});
  argv.push_back(bl::BlFile::BlFdPath(fd));
  ZO_LOG(Info, "rebase %s onto [%s] (%s)", shown.c_str(), backing.c_str(), backing_format.c_str());
  return ExecQemuHeaderArgv(argv);
}

int D3ODivMountMoves::FileOf(const std::string& to_name) const {
  for (const Step& step : _steps) {
    if (!step.rebase && step.to_name == to_name) return step.file.get();
  }
  return -1;
}

std::string D3ODivMountMoves::WhyNotOnMoves(const std::string& text) const {
  std::vector<D3ODivRestoredVolume> volumes;
  if (!D3ODivDefinedVolumes(text, &volumes)) return "a disk of it names no file";
  D3ODivHeldDir root;
  struct stat held, reached;
  if (!root.Open(_tree.root()) || fstat(_tree.fd(), &held) != 0 ||
      fstat(root.fd(), &reached) != 0 || held.st_dev != reached.st_dev ||
      held.st_ino != reached.st_ino) {
    return _tree.root() + " no longer leads to the export root the recovery worked in";
  }
  std::vector<std::string> named;
  for (const D3ODivRestoredVolume& volume : volumes) {
    named.push_back(volume.path);
    for (const D3ODivChainFile& file : volume.backing) named.push_back(file.path);
  }
  for (const std::string& path : named) {
    const Step* moved = nullptr;
    for (const Step& step : _steps) {
      if (!step.rebase && _tree.PathOf(step.to_name) == path) moved = &step;
    }
    if (moved == nullptr) return "it names " + path + ", no file the recovery moved";
    if (!D3ODivIsSameFile(moved->file.get(), _tree.fd(), moved->to_name) ||
        !D3ODivIsOnlyNameOf(moved->file.get(), D3ODivFileIdentity(moved->file.get()))) {
      return path + " no longer is the moved file with one name";
    }
  }
  return "";
}

bool D3ODivDefinedOnMoves(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                          const D3ODivMountMoves& moves) {
  std::string text;
  bool read;
  {
    D3ODivOffStorage off;
    read = intf.GetVmXml(vm_uuid, text, true);
  }
  const std::string why = read ? moves.WhyNotOnMoves(text) : "its definition cannot be read";
  if (why.empty()) return true;
  ZO_LOG(Error, "vm %s refused: %s", vm_uuid.c_str(), why.c_str());
  return false;
}

std::string D3ODivMountMoves::States() const {
  std::string all;
  for (const Step& step : _steps) {
    if (step.rebase) continue;
    struct stat st;
    if (fstat(step.file.get(), &st) != 0) return "";
    all += (all.empty() ? "" : ",") + D3ODivFileState(st);
  }
  return all;
}

bool D3ODivMountMoves::Move(const D3ODivFd& from_dir, const std::string& from_rel,
                            const std::string& from_name, const std::string& to_name,
                            D3ODivFd file) {
  if (!D3ODivWorkGoesOn()) return false;
  const std::string from = _tree.PathOf(from_rel + "/" + from_name);
  const std::string to = _tree.PathOf(to_name);
  Step step;
  step.from_dir.Reset(fcntl(from_dir.get(), F_DUPFD_CLOEXEC, 0));
  step.from_name = from_name;
  step.to_name = to_name;
  step.file = std::move(file);
  // The record names the file by its inode too: its undo moves that file alone.
  const std::string identity = D3ODivFileIdentity(step.file.get());
  if (!step.from_dir.ok() || identity.empty() ||
      (_journal != nullptr &&
       !_journal->Record(D3ODivRestoreJournal::kMove, {from, to, identity}))) {
    return false;
  }
  if (!D3ODivMoveNoReplace(step.from_dir.get(), from_name, _tree.fd(), to_name, &step.file)) {
    // An existing target: a file of that name may be another VM's disk.
    ZO_LOG(Error, "move %s to %s refused, err:%d", from.c_str(), to.c_str(), errno);
    return false;
  }
  ZO_LOG(Debug, "exec = mv %s %s", from.c_str(), to.c_str());
  const int moved = step.file.get();
  _steps.push_back(std::move(step));
  // Checked again once moved: a name added meanwhile may be another VM's disk. The
  // caller's undo moves the file back.
  if (!D3ODivIsOnlyNameOf(moved, identity)) {
    ZO_LOG(Error, "%s refused: the file has more than one name", to.c_str());
    return false;
  }
  return true;
}

namespace {

// A file's owner and mode as a record holds them: "uid:gid", and the mode in octal.
std::string OwnerText(uid_t uid, gid_t gid) {
  return std::to_string(static_cast<unsigned long>(uid)) + ":" +
         std::to_string(static_cast<unsigned long>(gid));
}

std::string ModeText(mode_t mode) {
  char text[16];
  snprintf(text, sizeof(text), "%o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A whole number of the record's, in base; false when the text is anything else.
bool ParseNumber(const std::string& text, int base, unsigned long max, unsigned long* value) {
  if (text.empty() || text.find_first_not_of(base == 8 ? "01234567" : "0123456789") !=
                          std::string::npos) {
    return false;
  }
  errno = 0;
  *value = strtoul(text.c_str(), nullptr, base);
  return errno == 0 && *value <= max;
}

bool ParseOwner(const std::string& owner, const std::string& mode, uid_t* uid, gid_t* gid,
                mode_t* bits) {
  const size_t colon = owner.find(':');
  unsigned long u, g, m;
  if (colon == std::string::npos || !ParseNumber(owner.substr(0, colon), 10, UINT_MAX - 1, &u) ||
      !ParseNumber(owner.substr(colon + 1), 10, UINT_MAX - 1, &g) ||
      !ParseNumber(mode, 8, 07777, &m)) {
    return false;
  }
  *uid = static_cast<uid_t>(u);
  *gid = static_cast<gid_t>(g);
  *bits = static_cast<mode_t>(m);
  return true;
}

// The owner, then the mode, that the file at fd had: a change of owner clears the
// set-user-ID and set-group-ID bits.
bool PutOwnerBack(int fd, uid_t uid, gid_t gid, mode_t mode, const std::string& shown) {
  if (fchown(fd, uid, gid) != 0 || fchmod(fd, mode) != 0) {
    ZO_LOG(Error, "owner of %s not put back, err:%d", shown.c_str(), errno);
    return false;
  }
  return true;
}

}  // namespace

bool D3ODivMountMoves::GiveToQemu(uid_t uid, gid_t gid) {
  for (Step& step : _steps) {
    if (step.rebase || step.owner_given) continue;
    if (!D3ODivWorkGoesOn()) return false;
    struct stat st;
    if (fstat(step.file.get(), &st) != 0) return false;
    step.old_uid = st.st_uid;
    step.old_gid = st.st_gid;
    step.old_mode = st.st_mode & 07777;
    // Recorded before it changes, by name and inode as the move: after a kill the replay
    // puts the owner back on that file before it moves it back.
    const std::string identity = D3ODivFileIdentity(step.file.get());
    if (identity.empty() ||
        (_journal != nullptr &&
         !_journal->Record(D3ODivRestoreJournal::kOwner,
                           {_tree.PathOf(step.to_name), OwnerText(st.st_uid, st.st_gid),
                            ModeText(st.st_mode), identity}))) {
      return false;
    }
    if (fchown(step.file.get(), uid, gid) != 0) {
      ZO_LOG(Error, "owner of %s not set to qemu's %u:%u, err:%d",
             _tree.PathOf(step.to_name).c_str(), static_cast<unsigned>(uid),
             static_cast<unsigned>(gid), errno);
      return false;
    }
    step.owner_given = true;
  }
  return true;
}

bool D3ODivGiveMovedFilesToQemu(R3IDizOreriInterface& intf, const std::string& domain_xml,
                                D3ODivMountMoves& moves) {
  bl::BlMarkup xml;
  std::string virt_type;
  if (xml.SetDoc(domain_xml)) {
    xml.ResetPos();
    if (xml.FindElem("domain")) virt_type = xml.GetAttrib("type");
  }
  uid_t uid;
  gid_t gid;
  {
    D3ODivOffStorage off;
    if (!intf.GetQemuOwner(virt_type, &uid, &gid)) return false;
  }
  return moves.GiveToQemu(uid, gid);
}

bool D3ODivMountMoves::Rebase(const std::string& to_name, const D3ODivImageHeader& old,
                              const std::string& backing, const std::string& backing_format) {
  const int file = FileOf(to_name);
  if (file < 0 || !D3ODivWorkGoesOn()) return false;
  Step step;
  step.rebase = true;
  step.to_name = to_name;
  step.old_backing = old.backing_file;
  step.old_format = old.backing_format.empty() ? backing_format : old.backing_format;
  // No backing name: no format either.
  if (step.old_backing.empty()) step.old_format.clear();
  const std::string identity = D3ODivFileIdentity(file);
  if (identity.empty() ||
      (_journal != nullptr &&
       !_journal->Record(D3ODivRestoreJournal::kRebase, {_tree.PathOf(to_name), step.old_format,
                                                         step.old_backing, identity}))) {
    return false;
  }
  // Recorded before qemu-img runs: a kill during the rewrite leaves a header to put back.
  _steps.push_back(std::move(step));
  return D3ODivRebaseOpenImage(file, _tree.PathOf(to_name), backing, backing_format);
}

namespace {

// Notes what the replay of a step on the export found; moves counted in *done.
void NoteExportStep(D3ODivRecordReplay& replay, D3ODivStepReplay result, int* done) {
  replay.Note(result, done, "export " + replay.root + " not reachable");
}

}  // namespace

D3ODivMountMoves::D3ODivMountMoves(const D3ODivExportTree& tree, D3ODivRestoreJournal* journal)
    : _tree(tree), _journal(journal) {
  if (_journal == nullptr) return;
  _journal->SetOwnStep(D3ODivRestoreJournal::kMove,
                       [this](D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
                         NoteExportStep(replay, UndoStep(false, step.at(1)), &replay.moves);
                       });
  _journal->SetOwnStep(D3ODivRestoreJournal::kRebase,
                       [this](D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
                         NoteExportStep(replay, UndoStep(true, step.at(0)), nullptr);
                       });
  _journal->SetOwnStep(D3ODivRestoreJournal::kOwner,
                       [this](D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
                         NoteExportStep(replay, UndoOwner(step.at(0)), nullptr);
                       });
}

D3ODivMountMoves::~D3ODivMountMoves() {
  if (_journal == nullptr) return;
  _journal->SetOwnStep(D3ODivRestoreJournal::kMove, nullptr);
  _journal->SetOwnStep(D3ODivRestoreJournal::kRebase, nullptr);
  _journal->SetOwnStep(D3ODivRestoreJournal::kOwner, nullptr);
}

D3ODivStepReplay D3ODivMountMoves::UndoOwner(const std::string& path) {
  for (auto it = _steps.rbegin(); it != _steps.rend(); ++it) {
    if (it->rebase || _tree.PathOf(it->to_name) != path) continue;
    // Recorded, but the owner was not changed.
    if (!it->owner_given) return D3ODivStepReplay::kPassed;
    if (!PutOwnerBack(it->file.get(), it->old_uid, it->old_gid, it->old_mode, path)) {
      return D3ODivStepReplay::kLater;
    }
    it->owner_given = false;
    return D3ODivStepReplay::kDone;
  }
  return D3ODivStepReplay::kPassed;
}

D3ODivStepReplay D3ODivMountMoves::UndoStep(bool rebase, const std::string& path) {
  for (auto it = _steps.rbegin(); it != _steps.rend(); ++it) {
    if (it->rebase != rebase || _tree.PathOf(it->to_name) != path) continue;
    if (rebase && !D3ODivRebaseOpenImage(FileOf(it->to_name), path, it->old_backing,
                                         it->old_format)) {
      ZO_LOG(Error, "header of %s not put back", path.c_str());
      return D3ODivStepReplay::kLater;
    }
    if (!rebase && !D3ODivMoveNoReplace(_tree.fd(), it->to_name, it->from_dir.get(),
                                        it->from_name, &it->file)) {
      if (errno != ESTALE) {
        ZO_LOG(Error, "move %s back to %s failed, err:%d", path.c_str(), it->from_name.c_str(),
               errno);
        return D3ODivStepReplay::kLater;
      }
      // Another file stands at the name (the export's doing): the moved one is no longer
      // found by it, by this undo or a later one.
      ZO_LOG(Error, "move %s back to %s not done: the name no longer leads to the moved file",
             path.c_str(), it->from_name.c_str());
      _steps.erase(std::next(it).base());
      return D3ODivStepReplay::kPassed;
    }
    _steps.erase(std::next(it).base());
    return D3ODivStepReplay::kDone;
  }
  return D3ODivStepReplay::kPassed;
}

namespace {

D3ODivExportUndo Refused(const std::string& what, const std::string& path) {
  ZO_LOG(Error, "undo of %s refused: %s", path.c_str(), what.c_str());
  return D3ODivExportUndo::kRefused;
}

}  // namespace

D3ODivExportUndo D3ODivExportMoveBack(const std::string& root, const std::string& from,
                                      const std::string& to, const std::string& identity) {
  D3ODivExportTree tree;
  std::string from_rel, to_rel;
  if (!D3ODivIsCleanAbsolutePath(root) || !tree.Open(root)) return D3ODivExportUndo::kLater;
  if (!tree.RelativeOf(from, &from_rel) || !tree.RelativeOf(to, &to_rel) || from_rel.empty() ||
      to_rel.empty()) {
    return Refused("not below the export root", to);
  }
  // The point directory is gone when the export is not mounted now.
  D3ODivFd from_dir = tree.OpenDir(D3ODivRelParent(from_rel));
  if (!from_dir.ok()) {
    return errno == ENOENT ? D3ODivExportUndo::kLater : Refused("no way back", from);
  }
  D3ODivFd to_dir = tree.OpenDir(D3ODivRelParent(to_rel));
  D3ODivFd file = tree.OpenFile(to_rel);
  if (to_dir.ok() && !file.ok() && errno == EMLINK) {
    // A move (or its undo) killed between its link and its unlink: the file has the two
    // names of the record. The point's name stays, the one the move made goes.
    D3ODivFd cut(D3ODivOpenBeneath(tree.fd(), to_rel, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (cut.ok() && fstat(cut.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        D3ODivFileIdentity(cut.get()) == identity &&
        D3ODivFinishCutMove(from_dir.get(), D3ODivRelName(from_rel), to_dir.get(),
                            D3ODivRelName(to_rel), &cut) &&
        D3ODivIsOnlyNameOf(cut.get(), identity)) {
      ZO_LOG(Info, "move of %s to %s cut short between its two names: %s removed",
             from.c_str(), to.c_str(), to.c_str());
      return D3ODivExportUndo::kDone;
    }
    errno = EMLINK;
  }
  if (!to_dir.ok() || !file.ok()) {
    if (errno == ENOENT) return D3ODivExportUndo::kNotNeeded;
    return Refused(errno == EMLINK ? "a file of several names" : "not a regular file", to);
  }
  if (!D3ODivIsOnlyNameOf(file.get(), identity)) {
    return Refused("not the file that was moved, or one of several names", to);
  }
  if (D3ODivMoveNoReplace(to_dir.get(), D3ODivRelName(to_rel), from_dir.get(),
                          D3ODivRelName(from_rel), &file)) {
    return D3ODivExportUndo::kDone;
  }
  return errno == EEXIST ? Refused("the name is taken", from) : D3ODivExportUndo::kLater;
}

namespace {

// Opens into *file the file a record names at file_path below root and by identity,
// while it has that one name; what the replay does when it cannot (done: the step
// acted on the file as `done` says).
D3ODivExportUndo OpenRecordedFile(const std::string& root, const std::string& file_path,
                                  const std::string& identity, const char* done,
                                  D3ODivFd* file) {
  D3ODivExportTree tree;
  std::string rel;
  if (!D3ODivIsCleanAbsolutePath(root) || !tree.Open(root)) return D3ODivExportUndo::kLater;
  if (!tree.RelativeOf(file_path, &rel) || rel.empty()) {
    return Refused("not below the export root", file_path);
  }
  *file = tree.OpenFile(rel);
  if (!file->ok()) {
    // Never moved here, or moved back already.
    if (errno == ENOENT) return D3ODivExportUndo::kNotNeeded;
    return Refused(errno == EMLINK ? "a file of several names" : "not a regular file",
                   file_path);
  }
  if (!D3ODivIsOnlyNameOf(file->get(), identity)) {
    return Refused("not the file that was " + std::string(done) + ", or one of several names",
                   file_path);
  }
  return D3ODivExportUndo::kDone;
}

}  // namespace

D3ODivExportUndo D3ODivExportRebaseBack(const std::string& root, const std::string& file_path,
                                        const std::string& old_format,
                                        const std::string& old_backing,
                                        const std::string& identity) {
  D3ODivFd file;
  const D3ODivExportUndo opened = OpenRecordedFile(root, file_path, identity, "rebased", &file);
  if (opened != D3ODivExportUndo::kDone) return opened;
  // Checked again: qemu-img opens only what the agent read itself.
  D3ODivImageHeader header;
  std::string why;
  if (!D3ODivInspectImage(file.get(), "qcow2", &header, &why)) {
    return Refused(why, file_path);
  }
  return D3ODivRebaseOpenImage(file.get(), file_path, old_backing, old_format)
             ? D3ODivExportUndo::kDone
             : D3ODivExportUndo::kLater;
}

bool D3ODivOwnNvram(std::string& domain_xml, const std::string& new_vm_uuid,
                    const std::vector<std::string>& source_files, std::string& created_file) {
  created_file.clear();
  bl::BlMarkup xml;
  if (!xml.SetDoc(domain_xml)) return false;
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem("os") || !xml.IntoElem() ||
      !xml.FindElem("nvram")) {
    return true;
  }
  const std::string source = xml.GetData();
  const std::string dir = std::string(D3ODIV_NVRAM_DIR) + "/";
  // Only the source VM's own variables file is copied: the saved XML comes from
  // storage, and another path would hand a host file or another VM's variables over.
  const bool own =
      std::find(source_files.begin(), source_files.end(), source) != source_files.end();
  if (own && source.compare(0, dir.size(), dir) == 0 &&
      D3ODivIsSingleComponent(source.substr(dir.size())) && IsRegularFile(source)) {
    const std::string copy = d3odiv_access::OwnNvramFile(new_vm_uuid);
    if (!CopyNewFile(source, copy)) {
      ZO_LOG(Error, "copy nvram %s to %s failed, err:%d", source.c_str(), copy.c_str(), errno);
      return false;
    }
    created_file = copy;
    xml.SetData(copy);
    domain_xml = xml.GetDoc();
  }
  // Any other file stays named for the definition filter, which drops it with a line:
  // the VM then starts on fresh variables.
  return true;
}

D3ODivExportUndo D3ODivExportOwnerBack(const std::string& root, const std::string& file_path,
                                       const std::string& owner, const std::string& mode,
                                       const std::string& identity) {
  uid_t uid;
  gid_t gid;
  mode_t bits;
  if (!ParseOwner(owner, mode, &uid, &gid, &bits)) return Refused("no owner recorded", file_path);
  D3ODivFd file;
  const D3ODivExportUndo opened =
      OpenRecordedFile(root, file_path, identity, "given to qemu's user", &file);
  if (opened != D3ODivExportUndo::kDone) return opened;
  return PutOwnerBack(file.get(), uid, gid, bits, file_path) ? D3ODivExportUndo::kDone
                                                             : D3ODivExportUndo::kLater;
}

D3ODivExportUndo D3ODivExportDeletePoint(const std::string& root, const std::string& rel,
                                         const std::string& identity) {
  D3ODivExportTree tree;
  if (!D3ODivIsCleanAbsolutePath(root) || !tree.Open(root)) return D3ODivExportUndo::kLater;
  struct stat st;
  if (fstatat(tree.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return D3ODivExportUndo::kNotNeeded;  // deleted before the interruption
  }
  D3ODivFd dir = tree.OpenDir(rel);
  if (!dir.ok()) return Refused("no way to it beneath the root", tree.PathOf(rel));
  if (identity.empty() || D3ODivFileIdentity(dir.get()) != identity) {
    return Refused("not the backup point directory the recovery worked in", tree.PathOf(rel));
  }
  return tree.DeleteDir(rel, dir.get()) ? D3ODivExportUndo::kDone
                                        : Refused("not deleted", tree.PathOf(rel));
}

namespace {

// The replay's view of an export step's result.
D3ODivStepReplay Replayed(D3ODivExportUndo result) {
  return result == D3ODivExportUndo::kDone    ? D3ODivStepReplay::kDone
         : result == D3ODivExportUndo::kLater ? D3ODivStepReplay::kLater
                                              : D3ODivStepReplay::kPassed;
}

}  // namespace

void D3ODivInstallMountRecordSteps() {
  using Action = D3ODivStepAction;
  using Line = D3ODivRecordLine;
  D3ODivSetRecordStep(D3ODivRestoreJournal::kMove, Action::kUndo,
                      [](D3ODivRecordReplay& replay, const Line& step) {
                        NoteExportStep(replay,
                                       Replayed(D3ODivExportMoveBack(replay.root, step.at(0),
                                                                     step.at(1), step.at(2))),
                                       &replay.moves);
                      });
  D3ODivSetRecordStep(D3ODivRestoreJournal::kRebase, Action::kUndo,
                      [](D3ODivRecordReplay& replay, const Line& step) {
                        NoteExportStep(replay,
                                       Replayed(D3ODivExportRebaseBack(replay.root, step.at(0),
                                                                       step.at(1), step.at(2),
                                                                       step.at(3))),
                                       nullptr);
                      });
  D3ODivSetRecordStep(D3ODivRestoreJournal::kOwner, Action::kUndo,
                      [](D3ODivRecordReplay& replay, const Line& step) {
                        NoteExportStep(replay,
                                       Replayed(D3ODivExportOwnerBack(replay.root, step.at(0),
                                                                      step.at(1), step.at(2),
                                                                      step.at(3))),
                                       nullptr);
                      });
  // A record undone whole never had its define stand: the agent's record of the domain
  // it was to make goes with it (written right before the define, it may be all there
  // is of it).
  D3ODivSetRecordStep(D3ODivRestoreJournal::kDomain, Action::kUndo,
                      [](D3ODivRecordReplay& replay, const Line& step) {
                        if (!replay.root.empty()) D3ODivForgetMadeVmOfRoot(step.at(0), replay.root);
                      });
  D3ODivSetRecordStep(D3ODivRestoreJournal::kPointDir, Action::kFinish,
                      [](D3ODivRecordReplay& replay, const Line& step) {
                        NoteExportStep(replay,
                                       Replayed(D3ODivExportDeletePoint(replay.root, step.at(0),
                                                                        step.at(1))),
                                       nullptr);
                      });
}

bool RecordMountPoint(D3ODivRestoreJournal& journal, const D3ODivMountPoint& point) {
  const std::string identity = D3ODivFileIdentity(point.dir.get());
  return !identity.empty() &&
         journal.Record(D3ODivRestoreJournal::kPointDir, point.rel, identity);
}

bool D3ODivMountPointStatus(const D3ODivMountRequest& request, struct stat* st) {
  D3ODivHeldDir root;
  if (!root.Open(request.root)) return false;
  D3ODivFd dir(D3ODivOpenBeneath(root.fd(), request.uuid + "/" + request.timestamp,
                                 O_PATH | O_DIRECTORY));
  return dir.ok() && fstat(dir.get(), st) == 0;
}

bool D3ODivMountPointGone(const D3ODivMountRequest& request) {
  // Looked up as the recovery would reach it: a way someone else can change proves
  // nothing gone.
  D3ODivHeldDir root;
  if (!root.Open(request.root)) return errno == ENOENT;
  struct stat st;
  return fstatat(root.fd(), (request.uuid + "/" + request.timestamp).c_str(), &st,
                 AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

namespace {

// Every moved image is still the file the recovery moved, with one name, a header the
// agent accepts and the backing file name the recovery wrote.
bool MovedChainsUnchanged(const D3ODivDiskChainList& chains, const D3ODivExportTree& tree,
                          const std::string& prefix, const D3ODivMountMoves& moves) {
  for (const std::vector<D3ODivDisk>& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i) {
      const std::string name = prefix + D3ODivPathLastComponent(chain[i]._path);
      const int fd = moves.FileOf(name);
      D3ODivImageHeader header;
      std::string why;
      if (fd < 0 || !D3ODivIsSameFile(fd, tree.fd(), name) ||
          !D3ODivIsOnlyNameOf(fd, D3ODivFileIdentity(fd))) {
        why = "no longer the moved file with one name";
      } else {
        why = D3ODivRefuseExportImage(fd, chain[i]._disk_type, i + 1 == chain.size(), &header);
      }
      const std::string backing =
          i + 1 < chain.size() ? tree.PathOf(prefix + D3ODivPathLastComponent(chain[i + 1]._path))
                               : "";
      if (why.empty() && header.backing_file != backing) {
        why = "it names " + header.backing_file + " as its backing file";
      }
      if (!why.empty()) {
        // Not started, the VM stays defined: the request still succeeds.
        ZO_LOG(Warn, "image %s changed since the recovery read it: %s", tree.PathOf(name).c_str(),
               why.c_str());
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool D3ODivDeleteNewVm(R3IDizOreriInterface& intf, const std::string& vm_uuid) {
  D3ODivOffStorage off;
  return intf.DeleteVm(vm_uuid, nullptr);
}

bool D3ODivDropVmOfSwappedName(R3IDizOreriInterface& intf, D3ODivRestoreJournal& journal,
                               const std::string& vm_uuid, const D3ODivExportTree& tree,
                               const std::string& prefix) {
  if (!D3ODivCommitStep([&] { return D3ODivDeleteNewVm(intf, vm_uuid); })) {
    // Given up since the point went, the request answered 0 (decided by the delete):
    // the VM stays as answered. Else the record stays for its undo to undefine it.
    return !D3ODivWorkGoesOn();
  }
  D3ODivForgetMadeVm(vm_uuid);
  ZO_LOG(Error, "vm %s undefined: a name of it was swapped after its backup point was "
         "deleted; the files moved for it stay in %s as %s*", vm_uuid.c_str(),
         tree.root().c_str(), tree.PathOf(prefix).c_str());
  // Nothing is left to put back: the point they came from is gone.
  journal.Done();
  return false;
}

namespace {

bool StartNewVm(R3IDizOreriInterface& intf, const std::string& vm_uuid) {
  D3ODivOffStorage off;
  return intf.RebootVm(vm_uuid);
}

// The VM a repeated request answers with brought to run: never restarted. Shut off, it
// starts on the definition the agent made, whatever was defined for it since.
bool RunEarlierVm(R3IDizOreriInterface& intf, const std::string& vm_uuid) {
  const std::string made = D3ODivMadeVmDefinition(vm_uuid);
  D3ODivOffStorage off;
  return intf.RunVm(vm_uuid, made);
}

std::vector<D3ODivRestoredVolume> OwnerSet(std::vector<D3ODivRestoredVolume> volumes) {
  for (D3ODivRestoredVolume& volume : volumes) volume.owner_set = true;
  return volumes;
}

}  // namespace

// ---------------------------------------------------------------------------
// The operation.

namespace {

// What the work of a code 7 or 9 hands back to the request's thread: read only once the
// work ended.
struct MountOutcome {
  int result = ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED;
  std::string new_vm_uuid;
};

}  // namespace

bool R3IDizOreriOP::_TookWorkEnd(D3ODivWorkEnd end, bool* decided,
                                 const std::function<void()>& log_decided,
                                 const std::function<void()>& log_given_up) {
  switch (end) {
    case D3ODivWorkEnd::kEnded:
      return true;
    case D3ODivWorkEnd::kThrew:
      return false;
    case D3ODivWorkEnd::kDecided:
      if (decided != nullptr) {
        *decided = true;
        log_decided();
        return false;
      }
      break;
    case D3ODivWorkEnd::kGivenUp:
      break;
  }
  log_given_up();
  return false;
}

bool R3IDizOreriOP::_RunOnStorageOf(const std::string& path, const D3ODivHangLines& lines,
                                    std::function<void()> work, bool* decided) {
  const int seconds = D3ODivReplayTimeout();
  // Told by the file system that holds it, however the path is spelled.
  std::string storage;
  switch (D3ODivFindStorage(path, seconds, &storage)) {
    case D3ODivStorageFound::kHangs:
      ZO_LOG(Error, lines.hangs, _task_id, path.c_str());
      return false;
    case D3ODivStorageFound::kOverran:
      ZO_LOG(Error, lines.overran, _task_id, path.c_str(), seconds);
      return false;
    case D3ODivStorageFound::kNoPath:
      storage = path;
      break;
    case D3ODivStorageFound::kFound:
      break;
  }
  std::shared_ptr<R3IDizOreriOP> self = weak_from_this().lock();
  if (!self) {
    work();
    return true;
  }
  const D3ODivWorkEnd end = D3ODivRunBounded(storage, path, seconds, self, std::move(work));
  const bool ended = _TookWorkEnd(
      end, decided,
      [&] {
        // Given up after the deadline, or ended by an exception (logged by its thread).
        ZO_LOG(Error, "[task_id = %d]work on %s stopped once the request was done (no answer "
               "within %d s, or an exception): it answers so, what was to follow is not done",
               _task_id, path.c_str(), seconds);
      },
      [&] { ZO_LOG(Error, lines.given_up, _task_id, path.c_str(), seconds); });
  if (ended) return true;
  if (end == D3ODivWorkEnd::kThrew) return false;
  // The work, stuck, keeps no connection to libvirtd; an undo opens one of its own.
  if (zod_intf != nullptr) zod_intf->Release();
  return false;
}

bool R3IDizOreriOP::_RunOnExport(std::string root, std::function<void()> work, bool* decided) {
  static const D3ODivHangLines kExportLines = {
      "[task_id = %d]export %s still does not answer an earlier request: the request fails",
      "[task_id = %d]export %s did not answer within %d s: the request fails, nothing was "
      "done on it",
      "[task_id = %d]export %s did not answer within %d s: the request fails, its record "
      "undoes what it did once the export answers"};
  return _RunOnStorageOf(root, kExportLines, std::move(work), decided);
}

bool R3IDizOreriOP::_RunMountRoad(ZAVIvidado* recv_msg, std::shared_ptr<MountRoad> road) {
  auto request = std::make_shared<D3ODivMountRequest>();
  std::string new_vm_uuid;
  int result = ZO_ERROR_SUCCESS;
  if (!road->Parse(*recv_msg, *request)) result = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  // The work may outlive this call (an export that hangs): it uses what it shares.
  const std::string name = request->name;
  auto out = std::make_shared<MountOutcome>();
  if (result == ZO_ERROR_SUCCESS) {
    bool decided = false;
    if (_RunOnExport(request->root, [this, request, road, out] {
          out->result = _MountRoadWork(*request, *road, out->new_vm_uuid);
        }, &decided)) {
      result = out->result;
      new_vm_uuid = out->new_vm_uuid;
    } else if (decided) {
      // The VM defined and its point deleted: done. Its UUID was set before the define,
      // and nothing of the work writes it after.
      result = ZO_ERROR_SUCCESS;
      new_vm_uuid = out->new_vm_uuid;
    } else {
      result = ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED;
    }
  }
  // The end line and the result line carry the code the server gets; the step that
  // failed has logged its own reason.
  _error_code = result;
  ZO_LOG(Info, road->lines.end, _task_id, name.c_str(), result);
  // Codes 7 and 9 answer with one body.
  ZAVIvidado ack;
  ack.FormatMountRecoveryAckMsg(result, new_vm_uuid);
  return SendAck(ack);
}

int R3IDizOreriOP::_MountRoadWork(D3ODivMountRequest& request, MountRoad& road,
                                  std::string& new_vm_uuid) {
  if (!request.Valid()) {
    ZO_LOG(Error, road.lines.refused, _task_id);
    return ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  }
  std::vector<std::string> names = {D3ODivVmNameHoldName(request.name),
                                    D3ODivDirHoldName(request.PointDir())};
  // A bind mount of the export reaches one point by a second root: it is held by what
  // it is as well, so that the two spellings meet.
  struct stat point_dir;
  if (D3ODivMountPointStatus(request, &point_dir)) {
    names.push_back(D3ODivDirIdHoldName(point_dir.st_dev, point_dir.st_ino));
  }
  if (!_journal.Hold(names)) {
    // Its point or its VM's name is another running request's until that one ends.
    ZO_LOG(Error, "[task_id = %d]point or vm name of the request is held by another request",
           _task_id);
    return ZO_ERROR_VM_DISK_IO_FAULT;
  }
  ZO_LOG(Info, road.lines.start, _task_id, request.name.c_str());
  // A record of this point or of its VM that start-up still replays is waited for: its
  // undo may be moving the point's files back. Other requests' records on an export are
  // passed over (that export may hang): the background retry replays them.
  D3ODivReplayRecords(zod_intf, D3ODIV_RECORD_DIR, request.uuid, false, true);
  if (!D3ODivWorkGoesOn()) {
    // Given up while it waited (the failure is answered): nothing is begun after it.
    _journal.End(false);
    return ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED;
  }
  int result = ZO_ERROR_SUCCESS;
  D3ODivMountPoint point;
  const std::string earlier =
      D3ODivMountPointGone(request) ? D3ODivVmRestoredFrom(*zod_intf, request) : "";
  if (!earlier.empty()) {
    // The server asks again for a point restored before (its answer was lost). The
    // start asked for may still be to come, or cut short (the VM paused): the VM runs
    // as the first attempt would have left it, never started a second time.
    new_vm_uuid = earlier;
    if (request.power_on && (!D3ODivWorkGoesOn() || !D3ODivCommitStep([&] {
          return RunEarlierVm(*zod_intf, earlier);
        }))) {
      ZO_LOG(Error, "Power on vm [%s] failed.\n", request.name.c_str());
    }
  } else if (!BeginMountJournal(_journal, request)) {
    result = ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED;
  } else if (!point.Open(request) || !road.ReadPoint(point)) {
    // A mount or a file of several names on the way is the export's doing: the
    // recovery fails, as for the point's images.
    result = point.tree.MetForeign() ? ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED : road.unreadable;
  } else if (!RecordMountPoint(_journal, point) || !road.Recover(request, point, new_vm_uuid)) {
    result = ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED;
  }
  // A failure runs the undo once more from the record, on a fresh libvirt connection:
  // what cannot be undone now (the export not there) keeps the record for a retry.
  _journal.End(result == ZO_ERROR_SUCCESS);
  return result;
}

namespace {

// Mount recovery (code 7): the point's own definition and backup description.
class MountRecoveryRoad : public R3IDizOreriOP::MountRoad {
 public:
  explicit MountRecoveryRoad(R3IDizOreriOP& op)
      : MountRoad(ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED,
                  {"[task_id = %d]refused mount recovery: root, uuid, timestamp or vm name "
                   "is not a plain path",
                   "[task_id = %d]start mount recovery vm task and vm_name = %s",
                   "[task_id = %d]end mount recovery vm task and recovery vm_name: %s, "
                   "errcode=%d"}),
        _op(op) {}

  bool Parse(ZAVIvidado& msg, D3ODivMountRequest& request) override {
    return msg.ParseMountRecoveryMsg(request.root, request.uuid, request.timestamp,
                                     request.name, request.vswitch, request.power_on);
  }
  bool ReadPoint(const D3ODivMountPoint& point) override {
    return _op.ReadPointDescription(point, _vm_info);
  }
  bool Recover(const D3ODivMountRequest& request, const D3ODivMountPoint& point,
               std::string& new_vm_uuid) override {
    return _op.MountRecoveryVm(request, _vm_info, point, new_vm_uuid, request.power_on);
  }

 private:
  R3IDizOreriOP& _op;
  BackupVmInfo _vm_info;
};

}  // namespace

bool R3IDizOreriOP::DoMountRecoveryTask(ZAVIvidado* recv_msg) {
  return _RunMountRoad(recv_msg, std::make_shared<MountRecoveryRoad>(*this));
}

bool R3IDizOreriOP::ReadPointDescription(const D3ODivMountPoint& point, BackupVmInfo& vm_info) {
  D3ODivFd file = point.tree.OpenFileIn(point.dir, point.rel, D3ODIV_BACKUP_VM_INFO_NAME);
  if (!file.ok() || !D3ODivReadBackupVmInfo(vm_info, bl::BlFile::BlFdPath(file.get()))) {
    return false;
  }
  // The point's own files are no disk: moved out as one, the description or the saved
  // definition would be gone from the point and handed to the VM.
  const std::string own[] = {D3ODIV_BACKUP_VM_INFO_NAME,
                             D3ODivRelParent(point.rel) + ".xml"};
  for (const std::vector<D3ODivDisk>& chain : vm_info._disks_backing_chain) {
    for (const D3ODivDisk& disk : chain) {
      const std::string name = D3ODivPathLastComponent(disk._path);
      if (std::find(std::begin(own), std::end(own), name) != std::end(own)) {
        ZO_LOG(Error, "invalid disk path: %s is a file of the backup point itself",
               disk._path.c_str());
        return false;
      }
    }
  }
  return true;
}

bool R3IDizOreriOP::MountRecoveryVm(const D3ODivMountRequest& request,
                                    const BackupVmInfo& vm_info, const D3ODivMountPoint& point,
                                    std::string& new_vm_uuid, bool power_on) {
  _error_code = ZO_ERROR_SUCCESS;
  std::string vm_name = request.name;
  D3ODivFd saved_xml = point.tree.OpenFileIn(point.dir, point.rel, request.uuid + ".xml");
  std::string vm_xml;
  if (saved_xml.ok()) {
    vm_xml = RebuildVmConfigForMountRecocery(bl::BlFile::BlFdPath(saved_xml.get()), request,
                                             vm_info._disks_backing_chain, vm_name, new_vm_uuid);
  }
  // Closed once read: a network file system would keep its name while it is open, and
  // the point's directory could not go.
  saved_xml.Reset();
  if (vm_xml.empty()) {
    _error_code = ZO_ERROR_CONFIG_INVALID;
    ZO_LOG(Error, "[task_id = %d]Init vm xml failed, vmname=%s", _task_id, request.name.c_str());
    return false;
  }
  D3ODivMountMoves moves(point.tree, &_journal);
  const std::string own_nvram = d3odiv_access::OwnNvramFile(new_vm_uuid);
  // The new domain's own mark, as a restore as a new VM makes it: a replay tells by it
  // this define, should it land after the undo, from any other domain of that UUID.
  const std::string token = D3ODivNewRestoreToken();
  if (token.empty() || !_journal.Record(D3ODivRestoreJournal::kDomain, new_vm_uuid, token) ||
      !_journal.Record(D3ODivRestoreJournal::kCreatedFile, own_nvram)) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  if (!PrepareDoMountRecovery(vm_info, point, vm_name + "_", moves) ||
      !D3ODivGiveMovedFilesToQemu(*zod_intf, vm_xml, moves)) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    _journal.Undo();  // while the moved files' descriptors are held
    return false;
  }
  std::vector<std::string> source_nvram;
  {
    D3ODivOffStorage off;
    source_nvram = d3odiv_access::VmNvramFiles(*zod_intf, request.uuid);
  }
  D3ODivDefineArgs define{OwnerSet(D3ODivChainVolumes(vm_info._disks_backing_chain,
                                                      point.tree.PathOf(vm_name + "_"), true)),
                          true, "", "", new_vm_uuid};
  define.point_uuid = request.uuid;
  // Nothing is defined for a request that answered already (its export hung).
  const bool defined =
      D3ODivWorkGoesOn() && point.StillInPlace() &&
      D3ODivOwnNvram(vm_xml, new_vm_uuid, source_nvram, define.nvram_copy) &&
      _DefineRestoredVm(vm_xml, define, token,
                        D3ODivMarkOfMoves(request, moves, new_vm_uuid));
  // The delete refuses a point directory that was swapped, that a link leads to, or that
  // holds a mount: the recovery then fails whole. So does a name of the definition that
  // no longer leads to its moved file, while the point is there to take the files back.
  // The description goes last: a delete cut short leaves a point to restore again.
  if (!defined || !D3ODivDefinedOnMoves(*zod_intf, new_vm_uuid, moves) ||
      !D3ODivCommitStep([&] {
        return point.tree.DeleteDir(point.rel, point.dir.get(),
                                    {D3ODIV_BACKUP_VM_INFO_NAME, request.uuid + ".xml"});
      }, true)) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    // A domain that cannot be undefined keeps its files where it names them. The
    // record's undo takes the rest back (the NVRAM copy too) while the moved files'
    // descriptors are held.
    if (defined && !D3ODivDeleteNewVm(*zod_intf, new_vm_uuid)) return false;
    D3ODivForgetMadeVm(new_vm_uuid);
    _journal.Undo();
    return false;
  }
  // Given up once the point went, the request answered 0 already: libvirt is no longer
  // the work's to ask, and the VM stays as answered.
  if (D3ODivWorkGoesOn() && !D3ODivDefinedOnMoves(*zod_intf, new_vm_uuid, moves)) {
    return D3ODivDropVmOfSwappedName(*zod_intf, _journal, new_vm_uuid, point.tree,
                                     vm_name + "_");
  }
  // Read again right before the start: the export may have rewritten an image since.
  // The recovery itself is done and answers 0 whether the VM starts or not; a start that
  // fails is still an error the operator must see. The start is never after the answer:
  // given up on the export meanwhile, the VM stays defined and shut off.
  if (!power_on) return true;
  const bool started =
      D3ODivWorkGoesOn() &&
      MovedChainsUnchanged(vm_info._disks_backing_chain, point.tree, vm_name + "_", moves) &&
      D3ODivCommitStep([&] { return StartNewVm(*zod_intf, new_vm_uuid); });
  // qemu opened the files by their names, or the read found one changed: a name swapped
  // until then is no 0 either.
  if (D3ODivWorkGoesOn() && !D3ODivDefinedOnMoves(*zod_intf, new_vm_uuid, moves)) {
    return D3ODivDropVmOfSwappedName(*zod_intf, _journal, new_vm_uuid, point.tree,
                                     vm_name + "_");
  }
  if (!started) ZO_LOG(Error, "Power on vm [%s] failed.\n", request.name.c_str());
  return true;
}

bool R3IDizOreriOP::PrepareDoMountRecovery(const BackupVmInfo& vm_info,
                                           const D3ODivMountPoint& point,
                                           const std::string& new_prefix,
                                           D3ODivMountMoves& moves) {
  // Every image is read by the agent before any is moved or handed to qemu-img.
  struct Image {
    D3ODivFd fd;
    D3ODivImageHeader header;
    std::string format;
    bool moved = false;
  };
  std::map<std::string, Image> images;
  for (const std::vector<D3ODivDisk>& chain : vm_info._disks_backing_chain) {
    std::set<std::string> in_chain;
    for (size_t i = 0; i < chain.size(); ++i) {
      const std::string name = D3ODivPathLastComponent(chain[i]._path);
      // A chain through one file twice would name itself as its own backing file.
      if (!in_chain.insert(name).second) {
        ZO_LOG(Error, "chain holds %s twice", name.c_str());
        return false;
      }
      if (images.count(name) != 0) continue;
      Image& image = images[name];
      image.format = chain[i]._disk_type;
      image.fd = point.tree.OpenFileIn(point.dir, point.rel, name);
      if (!image.fd.ok()) return false;
      const std::string why = D3ODivRefuseExportImage(image.fd.get(), image.format,
                                                      i + 1 == chain.size(), &image.header);
      if (!why.empty()) {
        ZO_LOG(Error, "image %s refused: %s", point.tree.PathOf(point.rel + "/" + name).c_str(),
               why.c_str());
        return false;
      }
    }
  }
  for (const std::vector<D3ODivDisk>& chain : vm_info._disks_backing_chain) {
    std::string upper;  // the newer file, which names the one at hand as its backing file
    for (const D3ODivDisk& file : chain) {
      const std::string name = D3ODivPathLastComponent(file._path);
      Image& image = images[name];
      if (!image.moved &&
          !moves.Move(point.dir, point.rel, name, new_prefix + name, std::move(image.fd))) {
        return false;
      }
      image.moved = true;
      // Only the header changes: the image names its backing file at its new path.
      if (!upper.empty() &&
          !moves.Rebase(new_prefix + upper, images[upper].header,
                        point.tree.PathOf(new_prefix + name), image.format)) {
        ZO_LOG(Error, "rebase %s onto %s failed", point.tree.PathOf(new_prefix + upper).c_str(),
               point.tree.PathOf(new_prefix + name).c_str());
        return false;
      }
      upper = name;
    }
  }
  return true;
}

std::string R3IDizOreriOP::RebuildVmConfigForMountRecocery(const std::string& vm_xml_path,
                                                           const D3ODivMountRequest& request,
                                                           const D3ODivDiskChainList& chains,
                                                           std::string& vm_name,
                                                           std::string& new_vm_uuid) {
  bl::BlMarkup xml;
  if (!D3ODivLoadDescription(xml, vm_xml_path, D3ODIV_DEFINITION_MAX_BYTES)) {
    ZO_LOG(Error, "Load xml file failed, xml file: %s", vm_xml_path.c_str());
    return "";
  }
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem("name")) {
    ZO_LOG(Error, "domain not found");
    return "";
  }
  vm_name = D3ODivMountFinalName(*zod_intf, request.name);
  xml.SetData(vm_name);
  // Without a uuid element libvirt would choose one that the server never learns.
  if (!xml.FindElem("uuid")) {
    ZO_LOG(Error, "uuid not found");
    return "";
  }
  new_vm_uuid = bl::BlFunction::BlGenerateUUID();
  xml.SetData(new_vm_uuid);
  if (xml.FindElem("title")) {
    xml.SetData(bl::BlBase64::Encode(vm_name.data(), static_cast<int>(vm_name.size())));
  }
  if (!xml.FindElem("devices")) {
    ZO_LOG(Error, "devices not found");
    return "";
  }
  xml.IntoElem();
  const bool by_position = D3ODivCountDataDisks(xml.GetDoc()) == chains.size();
  size_t index = 0;
  while (xml.FindElem("disk")) {
    const std::string device = xml.GetAttrib("device");
    if (device.empty()) {
      ZO_LOG(Error, "device not found");
      return "";
    }
    if (device != "disk") continue;
    // The disk runs on the top file of the chain it holds, with that file's format. A
    // disk that the backup point does not hold would name a file that is not there.
    const std::vector<D3ODivDisk>* chain = D3ODivChainOfDisk(xml, chains, index++, by_position);
    if (chain == nullptr) {
      ZO_LOG(Error, "disk not in the backup point: %s", xml.GetSubDoc().c_str());
      return "";
    }
    const std::string file = D3ODivPathLastComponent(chain->front()._path);
    if (!D3ODivPointDiskAt(xml, request.root + "/" + vm_name + "_" + file,
                           chain->front()._disk_type, false)) {
      ZO_LOG(Error, "source not found");
      return "";
    }
  }
  // The VM runs the backed-up guest: its network identity stays where it is free.
  if (!D3ODivBridgeInterfaces(xml, request.vswitch, true)) return "";
  return xml.GetDoc();
}
