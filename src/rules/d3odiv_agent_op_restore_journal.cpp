// One request's record: begun, appended to before each step, and ended by the request.
#include "d3odiv_agent_op_restore_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_format.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_vm_set_aside.h"
#include "zo_log.h"

D3ODivRestoreJournal::~D3ODivRestoreJournal() { Close(); }

void D3ODivRestoreJournal::Close() {
  if (_fd >= 0) close(_fd);
  _fd = -1;
  _path.clear();
  // The record's end is the request's last pass over what it set aside.
  _aside_dirs.Clear();
}

bool D3ODivRestoreJournal::Begin(const std::string& tag, const std::string& dir) {
  Close();
  if (!D3ODivIsPlainComponent(tag) || !D3ODivMakeRecordDir(dir)) {
    ZO_LOG(Error, "record directory %s is not the agent's own", dir.c_str());
    return false;
  }
  _fd = D3ODivCreateRecordFile(dir, tag, &_path);
  if (_fd < 0) {
    ZO_LOG(Error, "create record in %s failed, err:%d", dir.c_str(), errno);
    _path.clear();
    return false;
  }
  D3ODivSyncDir(dir);
  return true;
}

namespace {

// Why a record its request could not read stays.
const char kUnreadable[] = "the record cannot be read";

// temp reached by the rule on its storage, bounded: false when its storage does not
// answer (logged), else whether it was taken (*why says why not).
bool HoldTemp(const std::string& temp, const std::string& what,
              const std::shared_ptr<D3ODivHeldDir>& held, const std::shared_ptr<std::string>& why) {
  if (!D3ODivCallOnStorageOf(temp, D3ODivReplayTimeout(), nullptr,
                             [temp, held, why] { held->OpenOwn(temp, why.get()); })) {
    ZO_LOG(Error, "no scratch dir for %s in %s: its storage does not answer", what.c_str(),
           temp.c_str());
    return false;
  }
  if (held->ok()) return true;
  ZO_LOG(Error, "temp_path %s refused: %s", temp.c_str(), why->c_str());
  return false;
}

}  // namespace

void D3ODivJudgeTempPath() {
  HoldTemp(d3odiv_access::RecoveryTempDir(), "restores", std::make_shared<D3ODivHeldDir>(),
           std::make_shared<std::string>());
}

std::string D3ODivRestoreJournal::MakeScratchDir(const std::string& temp, const std::string& tag) {
  // temp is reached once by the rule, missing directories made on held parents, and only
  // where nobody but root can rename what the agent makes in it: the scratch directory's
  // path then leads to the directory made for as long as it lives, and may be handed on.
  // It may lie on other storage than the work's own (a share): the walk there runs as
  // work of its own on that storage, so that one that hangs costs this request its
  // deadline and later ones nothing.
  auto held = std::make_shared<D3ODivHeldDir>();
  if (!HoldTemp(temp, tag, held, std::make_shared<std::string>())) return "";
  const D3ODivHeldDir& base = *held;
  if (!D3ODivIsSingleComponent(tag)) {
    ZO_LOG(Error, "no scratch dir for %s in %s: not a name", tag.c_str(), temp.c_str());
    return "";
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The UUID first, for operators; the random part so that nobody can make the name
    // before the agent does.
    const std::string name =
        tag + "#" + std::to_string(static_cast<long long>(time(nullptr))) + "-" +
        D3ODivRandomName(10);
    const std::string dir = (base.path() == "/" ? "" : base.path()) + "/" + name;
    if (!Record(kScratch, dir)) return "";
    if (mkdirat(base.fd(), name.c_str(), 0700) == 0) return dir;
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
  if (!D3ODivAppendRecordLine(_fd, D3ODivRecordLineText(kind, fields))) {
    ZO_LOG(Error, "write record %s failed, err:%d", _path.c_str(), errno);
    return false;
  }
  return true;
}

bool D3ODivRestoreJournal::SaveDefinition(const std::string& xml, const std::string& replaced_xml,
                                          const std::string& defined) {
  return (defined.empty() ? Record(kDefinition, xml) : Record(kDefinition, xml, defined)) &&
         (replaced_xml.empty() || Record(kReplacedXml, replaced_xml));
}

bool D3ODivRestoreJournal::SetAside(const std::string& vm_uuid, const std::string& xml,
                                    const std::vector<std::string>& old_files) {
  return Record(kSetAside, D3ODivSetAsideFields(vm_uuid, xml, old_files));
}

bool D3ODivRestoreJournal::RecordVolume(const std::string& pool_uuid, const std::string& name,
                                        const std::string& path) {
  return Record(kVolume, {pool_uuid, name, path, D3ODIV_VOLUME_NAMED_LATER});
}

bool D3ODivRestoreJournal::MarkNotMade(const std::string& pool_uuid, const std::string& name) {
  return Record(kNotMade, pool_uuid, name);
}

void D3ODivRestoreJournal::Keep() {
  _held.Release();
  if (_fd < 0) {
    Close();
    return;
  }
  D3ODivLogRecordKept(_path, "left to the replay by the request");
  // Closing drops the lock: the replay sees no running request holding it.
  Close();
}

void D3ODivRestoreJournal::Done() {
  _held.Release();
  if (_fd < 0) {
    Close();
    return;
  }
  std::vector<D3ODivRecordLine> records;
  if (!D3ODivReadRecordFile(_fd, _path, &records)) {
    // Read as empty it would go with what it names: kept for the replay to read again.
    D3ODivLogRecordKept(_path, kUnreadable);
    Close();
    return;
  }
  // The scratch directories before the record: a kill in between leaves a record that
  // names them, never a directory that nothing names.
  std::vector<std::string> left;
  for (const D3ODivRecordLine& r : records) {
    if (r.kind == kScratch && !D3ODivRemoveScratchDir(r.at(0))) left.push_back(r.at(0));
  }
  if (!left.empty()) {
    // The work is done; what stays is named by a record of its own, for the retry.
    D3ODivRestoreJournal rest;
    bool named = rest.Begin("scratch", D3ODivParentOf(_path));
    for (const std::string& dir : left) named = named && rest.Record(kScratch, dir);
    if (!named) ZO_LOG(Error, "scratch directories of %s not all named again", _path.c_str());
    rest.Keep();
  }
  // Files moved aside go only once the record says the work completed: a kill before
  // that puts them back, a kill after it removes them. A swap's old chain files left
  // (whether another domain uses one now is libvirt's to say) keep the record with them.
  const bool old_aside = std::any_of(records.begin(), records.end(),
                                     [](const D3ODivRecordLine& r) { return r.kind == kOldAside; });
  const bool moved_aside = old_aside || std::any_of(records.begin(), records.end(),
                                                    [](const D3ODivRecordLine& r) {
                                                      return r.kind == kAside;
                                                    });
  if (moved_aside && Record(kCompleted, "")) {
    R3IDizOreriInterface intf;
    const bool connected = old_aside && intf.Init() == 0;
    D3ODivRecordReplay finish(connected ? &intf : nullptr, records, &_aside_dirs);
    D3ODivFinishRecord(finish);
    if (!finish.later.empty()) {
      D3ODivLogRecordKept(_path, finish.later);
      Close();
      return;
    }
  }
  D3ODivRemoveRecordFile(_path);
  Close();
}

bool D3ODivRestoreJournal::Undo() {
  if (_fd < 0) {
    Close();
    _held.Release();
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_wait_libvirt_sec);
  std::string later;
  for (;;) {
    std::vector<D3ODivRecordLine> records;
    if (!D3ODivReadRecordFile(_fd, _path, &records)) {
      later = kUnreadable;
      break;
    }
    // The request's own connection may be the one that failed (libvirtd restarted).
    R3IDizOreriInterface intf;
    const bool connected = intf.Init() == 0;
    D3ODivRecordReplay replay(connected ? &intf : nullptr, records, &_aside_dirs);
    replay.record_fd = _fd;
    replay.record_dir = D3ODivParentOf(_path);
    if (_watch_late) replay.watch_dir = D3ODivLateDefineDir(D3ODivParentOf(_path));
    D3ODivReplayRecord(replay, &_own_steps);
    later = replay.later;
    // What libvirt did not answer now it may answer in a moment: a daemon restarting.
    const bool lost = !connected || intf.ConnectionLost();
    if (later.empty() || !lost || std::chrono::steady_clock::now() >= until) break;
    D3ODivOffStorage off;  // libvirt's time
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const bool whole = later.empty();
  if (!whole) {
    D3ODivLogRecordKept(_path, later);
  } else {
    D3ODivRemoveRecordFile(_path);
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
