// Who replays which record when: the start-up replay and the background retry take
// every record no running request holds; a request takes its own (waited for while
// another thread replays them) and passes over what another thread replays, or (with
// pass_exports) another request's record on an export. Each record is replayed by one
// thread at a time (taken here, then its file's lock).
#include "d3odiv_agent_op_restore_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a request waits for another thread's replay of a record of its own, where
// neither runs as bounded work (which bounds the wait by that replay's progress).
const int kOwnRecordWaitSec = 120;
// How often a wait that follows bounded work asks whether its own was given up.
const auto kFollowPoll = std::chrono::seconds(1);

// Who holds a record now.
struct Taker {
  bool count = false;  // it counts the record, else it replays it
  D3ODivWork work;     // the bounded work that replays it (null outside one)
};

// Records that a thread of the process replays or counts now, by path: another replay
// passes over those being replayed, or (a request's own) waits for their end; a count is
// waited for by every replay, so that counting never makes one skip.
std::mutex replaying_lock;
std::condition_variable replaying_done;
std::map<std::string, Taker> replaying;

// Takes path for the calling thread (to count it, with count); a replay waits for another
// thread's count of it and, with own, for another thread's replay. Bounded work waiting
// for another's replay follows that replay's progress (D3ODivFollowing): a look it makes
// with a bound of its own (at another domain's storage that hangs) holds the request
// that long, and a replay stuck on storage gives it up with it. With pass_hung (records
// a request's own by their tag alone, "dedup" or "lun", whatever pool or LUN they hold)
// one whose replay was given up on its storage is passed over instead: followed, that
// hang would cost every request of the tag. A restore's record (its VM's UUID) is still
// followed: the restore must not go on over it. False when it stays another thread's.
bool TakeForReplay(const std::string& path, bool own, bool count = false,
                   bool pass_hung = false) {
  const D3ODivWork self = count ? nullptr : D3ODivCurrentWork();
  std::unique_lock<std::mutex> guard(replaying_lock);
  Clock::time_point most = Clock::now() + std::chrono::seconds(kOwnRecordWaitSec);
  D3ODivWork followed;
  std::optional<D3ODivFollowing> following;
  while (!count) {
    const auto it = replaying.find(path);
    if (it == replaying.end() || (!own && !it->second.count)) break;
    if (pass_hung && D3ODivWorkHangs(it->second.work)) return false;
    // Followed again only when another thread took it meanwhile.
    const D3ODivWork taker = self != nullptr ? it->second.work : nullptr;
    if (taker != followed) {
      following.reset();
      if (taker != nullptr) following.emplace(taker);
      // A follow that ends (a count holds it now) leaves the bounded wait whole: one
      // that outlasted it would pass over the record of its own.
      if (taker == nullptr) most = Clock::now() + std::chrono::seconds(kOwnRecordWaitSec);
      followed = taker;
    }
    const Clock::time_point now = Clock::now();
    if (following ? !following->GoesOn() : now >= most) break;
    replaying_done.wait_until(guard, following ? now + kFollowPoll : most);
  }
  following.reset();
  return replaying.emplace(path, Taker{count, self}).second;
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

// Calls each(dir_fd, name, fd, own) for every record file of dir that no running request
// holds, the file locked for the call; false when dir cannot be opened. Records whose
// names start with own_tag + "." (own) that another thread is replaying are waited for;
// other such records are passed over, and own ones too with pass_hung while their replay
// hangs.
template <typename Each>
bool ForEachFreeRecord(const std::string& dir, const std::string& own_tag, bool count,
                       Each each, bool pass_hung = false) {
  std::vector<std::string> names;
  const int dir_fd = D3ODivOpenRecordDir(dir, &names);
  if (dir_fd < 0) return false;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const bool own = !own_tag.empty() && name.compare(0, own_tag.size() + 1, own_tag + ".") == 0;
    if (!TakeForReplay(path, own, count, pass_hung)) continue;
    const int fd = D3ODivLockRecordFile(dir_fd, name);
    if (fd >= 0) {
      each(dir_fd, name, fd, own);
      close(fd);
    }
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
                      bool pass_exports, bool vm_held = false) {
  const std::string path = dir + "/" + name;
  if (!own && !retry_stalled && IsStalled(path)) return false;
  if (!D3ODivWorkGoesOn() || D3ODivRecordBeingMade(fd)) return false;
  std::vector<D3ODivRecordLine> records;
  if (!D3ODivReadRecordFile(fd, path, &records)) {
    D3ODivLogRecordKept(path, "not a record of the agent");
    return false;
  }
  if (!own && pass_exports &&
      std::any_of(records.begin(), records.end(), [](const D3ODivRecordLine& r) {
        return r.kind == D3ODivRestoreJournal::kRoot;
      })) {
    return false;
  }
  D3ODivRecordReplay replay(intf, records);
  replay.record_fd = fd;
  replay.record_dir = dir;
  replay.watch_dir = D3ODivLateDefineDir(dir);
  replay.vm_held = own && vm_held;
  if (NoteStalled(path, D3ODivReplayRecord(replay, nullptr))) {
    D3ODivForgetRecordKept(path);  // said again: the reason is new
  }
  if (!replay.later.empty()) {
    D3ODivLogRecordKept(path, replay.later);
    return false;
  }
  unlinkat(dir_fd, name.c_str(), 0);
  fsync(dir_fd);
  D3ODivForgetRecordKept(path);
  D3ODivLogRecordRemoved(name, replay);
  return true;
}

}  // namespace

int D3ODivReplayRecords(R3IDizOreriInterface* intf, const std::string& dir,
                        const std::string& own_tag, bool retry_stalled, bool pass_exports,
                        bool vm_held) {
  // A replay that hangs on one record keeps no other from going on; a request's own
  // undo holds its record's lock.
  int removed = 0;
  ForEachFreeRecord(dir, own_tag, false, [&](int dir_fd, const std::string& name, int fd,
                                             bool own) {
    if (ReplayRecordFile(intf, dir, dir_fd, name, fd, own, retry_stalled, pass_exports,
                         vm_held)) {
      ++removed;
    }
  });
  return removed;
}

int D3ODivRemoveRecordsCutShort(const std::string& dir) {
  const std::vector<D3ODivRecordLine> no_step;
  int removed = 0;
  ForEachFreeRecord(dir, "", false, [&](int dir_fd, const std::string& name, int fd, bool) {
    if (!D3ODivRecordEmpty(fd) || unlinkat(dir_fd, name.c_str(), 0) != 0) return;
    fsync(dir_fd);
    D3ODivLogRecordRemoved(name, D3ODivRecordReplay(nullptr, no_step));
    ++removed;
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
  }, true);
  return removed;
}

int D3ODivPendingRecords(const std::string& dir) {
  int pending = 0;
  ForEachFreeRecord(dir, "", true, [&](int, const std::string&, int, bool) { ++pending; });
  return pending;
}

int D3ODivOwnRecordsLeft(const std::string& tag, const std::string& dir) {
  std::vector<std::string> names;
  const int dir_fd = D3ODivOpenRecordDir(dir, &names);
  if (dir_fd < 0) return -1;
  int left = 0;
  for (const std::string& name : names) {
    if (name.compare(0, tag.size() + 1, tag + ".") != 0) continue;
    const std::string path = dir + "/" + name;
    bool replayed;
    {
      std::lock_guard<std::mutex> guard(replaying_lock);
      replayed = replaying.count(path) != 0;
    }
    // Locked by no replay of the process: a running request's own record, unless it
    // can be locked now.
    const int fd = replayed ? openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                            : D3ODivLockRecordFile(dir_fd, name);
    if (fd < 0) continue;
    // Only a swap to be taken back can undo a later restore; what else a record keeps
    // (old files whose storage hangs) is no reason to refuse one. Unread, it may be so.
    std::vector<D3ODivRecordLine> lines;
    const bool read = D3ODivReadRecordFile(fd, path, &lines);
    close(fd);
    if (read && std::none_of(lines.begin(), lines.end(), [](const D3ODivRecordLine& line) {
          return line.kind == D3ODivRestoreJournal::kTakeBack;
        })) {
      continue;
    }
    ++left;
  }
  close(dir_fd);
  return left;
}
