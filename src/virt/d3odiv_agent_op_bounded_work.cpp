// Work with a deadline in a thread of its own.
#include "d3odiv_agent_op_bounded_work.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <new>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bl_function.h"
#include "bl_idle_threads.h"
#include "bl_log_manager.h"
#include "d3odiv_common.h"
#include "zo_log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> replay_timeout_sec{120};

// What a region does to the deadline.
enum RegionKind : int {
  kOnRegion,      // a call on the storage (D3ODivOnStorage, the work's own): it runs
  kOffRegion,     // a wait with bounds of its own (D3ODivOffStorage): it stands still
  kFollowRegion,  // a wait for other work (D3ODivFollowing): it is that work's
};

struct WorkState : std::enable_shared_from_this<WorkState> {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  // Set by the waiter under lock; read without it by the work between its steps.
  std::atomic<bool> given_up{false};
  // The regions the work is in (RegionKind), innermost last. The first is the work's own,
  // on storage. Touched by the work's thread alone; the waiter reads the innermost through
  // innermost.
  std::vector<int> regions;
  std::atomic<int> innermost{kOnRegion};
  // The work the innermost follow region waits for (D3ODivFollowing). Set by the work's
  // thread before it enters that region, under lock.
  std::shared_ptr<WorkState> followed;
  int committing = 0;   // in a step that commits (D3ODivCommitStep): the waiter waits
  // The waiter waits for that step's end, never giving up: the step's end wakes it (and
  // only then: a step per send of a stream would wake it for each).
  bool waiter_held = false;
  // A step that commits stood on its storage past the deadline: the storage counts as
  // hung (CountStuck) until the step returns, so that later work on it is refused at once
  // instead of waiting behind it.
  bool commit_hangs = false;
  // A step that decides the answer succeeded: the request is done, whatever follows.
  bool decided = false;
  // The work ended by an exception.
  bool threw = false;
  // The test fault (ZO_TEST_WORK_THROWS) was thrown in this work already.
  bool fault_thrown = false;
  // Clock ticks of the last step. A step only stores here and wakes nobody (a restore
  // makes one per write): the waiter looks at it when its own wait ends, which is never
  // before the deadline a later step could have set.
  std::atomic<Clock::rep> last_step{Clock::now().time_since_epoch().count()};
  // The storage the work is on (it may learn it as it goes: D3ODivFindStorage) and its
  // name for the log.
  std::string key;
  std::string label;
  // The storage keys besides its own that the work found it works on (D3ODivHangsAlsoAs),
  // counted as hung with it once given up.
  std::set<std::string> also;

  // The work's storage counts as hung: given up, or a step that commits stands past the
  // deadline. Under lock.
  bool CountedHung() const { return given_up || commit_hangs; }

  void Step() {
    last_step.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  }
  Clock::time_point LastStep() const {
    return Clock::time_point(Clock::duration(last_step.load(std::memory_order_acquire)));
  }
};

thread_local WorkState* current_work = nullptr;

// Storage keys with work given up and not ended, counted, and that work in all.
std::mutex hung_lock;
std::map<std::string, int> hung;
int stuck = 0;

// Under hung_lock.
void CountHungLocked(const std::string& key, int delta) {
  if (key.empty()) return;
  if ((hung[key] += delta) <= 0) hung.erase(key);
}

void CountHung(const std::string& key, int delta) {
  std::lock_guard<std::mutex> guard(hung_lock);
  CountHungLocked(key, delta);
}

// The work's storage counted as hung (delta 1) or no more (-1), all its keys at once:
// no one sees one of them free while another still hangs. Under state->lock.
void CountStuck(WorkState* state, int delta) {
  std::lock_guard<std::mutex> guard(hung_lock);
  CountHungLocked(state->key, delta);
  for (const std::string& also : state->also) CountHungLocked(also, delta);
  stuck += delta;
}

// False when more work given up still waits than may, on key's storage or in all.
bool RoomForMore(const std::string& key) {
  int in_all;
  int on_storage = 0;
  {
    std::lock_guard<std::mutex> guard(hung_lock);
    const auto on_key = key.empty() ? hung.end() : hung.find(key);
    if (on_key != hung.end()) on_storage = on_key->second;
    in_all = stuck;
  }
  if (in_all < kD3ODivMaxStuck && on_storage < kD3ODivMaxStuckPerStorage) return true;
  ZO_LOG(Error, "%d pieces of work given up (%d on %s) still wait: no more is started",
         in_all, on_storage, key.empty() ? "no storage" : key.c_str());
  return false;
}

// A region entered (RegionKind) or left (pop); the deadline starts again from now. The
// step is stored before the region shows, so that a waiter that sees the region sees the
// step too.
void EnterRegion(void* opaque, RegionKind kind) {
  if (opaque == nullptr) return;
  WorkState* state = static_cast<WorkState*>(opaque);
  state->regions.push_back(kind);
  state->Step();
  state->innermost.store(kind, std::memory_order_release);
}

void LeaveRegion(void* opaque) {
  if (opaque == nullptr) return;
  WorkState* state = static_cast<WorkState*>(opaque);
  // The work's own region stays: a scope never pops more than it pushed.
  if (state->regions.size() > 1) state->regions.pop_back();
  state->Step();
  state->innermost.store(state->regions.back(), std::memory_order_release);
}

// Whether the work waits off its storage now, and its last step into *last. In a follow
// region both are the followed work's (its last step where later than this work's own):
// a look that work makes with a bound of its own holds this one as long, no longer.
// Work that itself follows other work counts as on its storage to those that follow it:
// no chain of them is walked. Read innermost first: a call on storage entered after it
// has its deadline at least a bound from now. Under state.lock.
bool OffStorageNow(const WorkState& state, Clock::time_point* last) {
  const int innermost = state.innermost.load(std::memory_order_acquire);
  *last = state.LastStep();
  if (innermost != kFollowRegion || state.followed == nullptr) return innermost == kOffRegion;
  const WorkState& followed = *state.followed;
  const bool off = followed.innermost.load(std::memory_order_acquire) == kOffRegion;
  *last = std::max(*last, followed.LastStep());
  return off;
}

const char* LabelText(const std::string& label) {
  return label.empty() ? "a replay" : label.c_str();
}

// A log line that cannot be written (the heap exhausted) is let go: the thread that logs
// it must end its work all the same.
template <typename... Args>
void LogQuietly(int level, const char* format, Args... args) noexcept {
  try {
    CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, "RunBounded", format, args...);
  } catch (...) {
  }
}

// A step that commits has ended (and decided the answer, with decided); the deadline
// starts again from now. A storage it held as hanging answers again.
void MoveCommitting(WorkState* state, bool decided) {
  bool wake;
  {
    std::unique_lock<std::mutex> guard(state->lock);
    if (state->committing == 1 && state->commit_hangs) {
      // Logged before the storage counts as answering again, as for work given up.
      guard.unlock();
      LogQuietly(bl::kLogInfo, "the step that commits on %s has returned",
                 LabelText(state->label));
      guard.lock();
    }
    --state->committing;
    if (state->committing == 0 && state->commit_hangs) {
      state->commit_hangs = false;
      CountStuck(state, -1);
    }
    if (decided) state->decided = true;
    state->Step();
    wake = state->waiter_held && state->committing == 0;
  }
  if (wake) state->changed.notify_all();
}

// The storage the current work is on from now (D3ODivFindStorage's walk, stepping from
// one file system to the next): once given up, it is that storage that hangs.
void NowOn(const std::string& key) {
  WorkState* state = current_work;
  if (state == nullptr) return;
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->key == key) return;
  if (state->CountedHung()) {
    CountHung(state->key, -1);
    CountHung(key, 1);
  }
  state->key = key;
}

// The work's thread: the work, then its end told to the waiter. An exception the work
// lets out ends the work alone (its request answers a failure), never the process.
void RunWork(const std::shared_ptr<WorkState>& state, std::shared_ptr<void>& keep,
             std::function<void()>& work) noexcept {
  current_work = state.get();
  bool threw = false;
  try {
    work();
  } catch (const std::exception& e) {
    threw = true;
    LogQuietly(bl::kLogError, "work on %s ended by exception: %s", LabelText(state->label),
               e.what());
  } catch (...) {
    threw = true;
    LogQuietly(bl::kLogError, "work on %s ended by exception", LabelText(state->label));
  }
  current_work = nullptr;
  // What the work used goes before its end is told: the waiter may own the rest.
  work = nullptr;
  keep.reset();
  try {
    std::unique_lock<std::mutex> guard(state->lock);
    state->ended = true;
    state->threw = threw;
    if (state->given_up) {
      // Logged before the storage counts as answering again: a request that finds it
      // so comes after the line.
      guard.unlock();
      LogQuietly(bl::kLogInfo, "work given up on %s has ended", LabelText(state->label));
      guard.lock();
      CountStuck(state.get(), -1);
    }
    guard.unlock();
    state->changed.notify_all();
  } catch (...) {
    // The lock itself failed: the waiter's deadline ends its wait.
  }
}

// The waiter found a step that commits standing on its storage past the deadline: that
// storage counts as hung until the step returns (MoveCommitting). guard holds state->lock.
void HoldCommitAsHung(WorkState* state, int seconds, std::unique_lock<std::mutex>& guard) {
  state->commit_hangs = true;
  CountStuck(state, 1);
  guard.unlock();
  LogQuietly(bl::kLogWarn,
             "a step that commits on %s did not return within %d s: its storage counts as "
             "hanging until it does",
             LabelText(state->label), seconds);
  guard.lock();
}

D3ODivWorkEnd RunBounded(const std::string& key, const std::string& label, int seconds,
                         std::shared_ptr<void> keep, std::function<void()> work) {
  if (!RoomForMore(key)) return D3ODivWorkEnd::kGivenUp;
  std::shared_ptr<WorkState> state;
  bool started = false;
  try {
    state = std::make_shared<WorkState>();
    // Bounded by default: the work is on its storage but where a region says otherwise.
    state->regions.push_back(kOnRegion);
    state->key = key;
    state->label = label;
    // A parked thread where there is one (one wake-up, not a thread's start).
    started = bl::BlRunOnIdleThread(
        std::string("work on ") + LabelText(label),
        [state, keep = std::move(keep), work = std::move(work)]() mutable {
          RunWork(state, keep, work);
        });
  } catch (const std::exception& e) {
    // No memory for its state (std::bad_alloc).
    LogQuietly(bl::kLogError, "work on %s not started: %s", LabelText(label), e.what());
    return D3ODivWorkEnd::kGivenUp;
  }
  if (!started) {
    LogQuietly(bl::kLogError, "work on %s not started: no thread", LabelText(label));
    return D3ODivWorkEnd::kGivenUp;
  }
  const Clock::duration bound = std::chrono::seconds(seconds);
  std::unique_lock<std::mutex> guard(state->lock);
  for (;;) {
    if (state->ended) {
      if (!state->threw) return D3ODivWorkEnd::kEnded;
      return state->decided ? D3ODivWorkEnd::kDecided : D3ODivWorkEnd::kThrew;
    }
    // Read before the region: a call on storage entered after this has its deadline at
    // least a bound from now, so waiting that long off storage misses none.
    const Clock::time_point now = Clock::now();
    Clock::time_point last;
    const bool off = OffStorageNow(*state, &last);
    const Clock::time_point deadline = off ? now + bound : last + bound;
    if (state->committing > 0) {
      // Never given up, but past its deadline on the storage the step holds it as
      // hanging, as work given up would.
      if (!off && !state->commit_hangs && now >= deadline) {
        HoldCommitAsHung(state.get(), seconds, guard);
      }
      state->waiter_held = true;
      if (state->commit_hangs) {
        state->changed.wait(guard);
      } else {
        state->changed.wait_until(guard, deadline);
      }
      state->waiter_held = false;
      continue;
    }
    if (off) {
      state->changed.wait_until(guard, deadline);
      continue;
    }
    if (now >= deadline) break;
    state->changed.wait_until(guard, deadline);
  }
  state->given_up = true;
  // Counted before the work can see it ended: it counts itself out under the same lock.
  CountStuck(state.get(), 1);
  return state->decided ? D3ODivWorkEnd::kDecided : D3ODivWorkEnd::kGivenUp;
}

// The text of ZO_TEST_WORK_THROWS, read once: the first step that commits of bounded work
// whose label holds it throws std::bad_alloc instead, as a heap exhausted there would.
// Empty (as in service), nothing throws.
const std::string& TestFault() {
  static const std::string text = [] {
    const char* value = getenv("ZO_TEST_WORK_THROWS");
    return std::string(value != nullptr ? value : "");
  }();
  return text;
}

// With this prefix the test fault comes later: at the first check between steps
// (D3ODivWorkGoesOn) once a step decided the answer, as a heap exhausted after a restore's
// define would.
constexpr char kOnceDecided[] = "decided:";

// Under state->lock. decided_phase: asked between steps, not by a step that commits.
bool TestFaultDueLocked(WorkState* state, bool decided_phase = false) {
  std::string text = TestFault();
  const bool once_decided = text.rfind(kOnceDecided, 0) == 0;
  if (once_decided) text.erase(0, sizeof(kOnceDecided) - 1);
  if (text.empty() || once_decided != decided_phase || (once_decided && !state->decided) ||
      state->fault_thrown || state->label.find(text) == std::string::npos) {
    return false;
  }
  state->fault_thrown = true;
  return true;
}

std::atomic<bool> intake_fault_thrown{false};

}  // namespace

bool D3ODivTestFaultDue(const std::string& label) {
  const std::string& text = TestFault();
  return !text.empty() && label.find(text) != std::string::npos &&
         !intake_fault_thrown.exchange(true);
}

void D3ODivSetReplayTimeout(int seconds) {
  replay_timeout_sec = std::max(seconds, 1);
  // A program with no bound of its own is one step on storage.
  bl::BlFunction::SetDefaultCommandLimit(replay_timeout_sec.load());
}

int D3ODivReplayTimeout() { return replay_timeout_sec.load(); }

D3ODivWorkEnd D3ODivRunBounded(const std::string& key, const std::string& label, int seconds,
                               std::shared_ptr<void> keep, std::function<void()> work) {
  return RunBounded(key, label, seconds, std::move(keep), std::move(work));
}

bool D3ODivWorkGoesOn() {
  WorkState* state = current_work;
  if (state == nullptr) return true;
  if (state->given_up.load()) return false;
  if (!TestFault().empty()) {
    bool fault;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      fault = TestFaultDueLocked(state, true);
    }
    if (fault) throw std::bad_alloc();
  }
  state->Step();
  return true;
}

bool D3ODivCommitStep(const std::function<bool()>& step, bool decides) {
  WorkState* state = current_work;
  if (state == nullptr) return step();
  bool fault;
  {
    // The waiter gives up under this lock: either it has answered, or it waits for the
    // step's end before it can.
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->given_up) return false;
    fault = TestFaultDueLocked(state);
    ++state->committing;
  }
  bool done = false;
  try {
    if (fault) throw std::bad_alloc();
    done = step();
  } catch (...) {
    MoveCommitting(state, false);
    throw;
  }
  // From a step that decided the answer on, the waiter answers so if it gives up.
  MoveCommitting(state, decides && done);
  return done;
}

void D3ODivHangsAlsoAs(const std::string& key) {
  WorkState* state = current_work;
  if (state == nullptr || key.empty()) return;
  std::lock_guard<std::mutex> guard(state->lock);
  if (key == state->key) return;
  if (state->also.insert(key).second && state->CountedHung()) CountHung(key, 1);
}

bool D3ODivStorageHangs(const std::string& key) {
  std::lock_guard<std::mutex> guard(hung_lock);
  return hung.count(key) != 0;
}

void D3ODivWorkNowOn(const std::string& key) {
  if (!key.empty()) NowOn(key);
}

std::string D3ODivPoolKey(const std::string& pool_uuid) {
  return pool_uuid.empty() ? "" : "pool " + pool_uuid;
}

// ---------------------------------------------------------------------------
// What a storage is.

namespace {

// Every storage told by its device, whoever asks: one hang is seen by all.
const char kStorageKind[] = "storage ";

struct Mount {
  std::string point;
  std::string device;  // major:minor
};

// The agent's mount table, in the order mounted (procfs: no call on any storage).
std::vector<Mount> ReadMounts() {
  std::vector<Mount> mounts;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // id parent major:minor root mount-point ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) {
      mounts.push_back({D3ODivMountTableField(point), device});
    }
  }
  return mounts;
}

bool AtOrBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// The key of the mount holding the folded path: the longest mount point it is at or
// below, of equal ones the last mounted: "storage <major:minor>".
std::string KeyIn(const std::vector<Mount>& mounts, const std::string& folded) {
  const Mount* best = nullptr;
  for (const Mount& mount : mounts) {
    if (!AtOrBelow(folded, mount.point)) continue;
    if (best == nullptr || mount.point.size() >= best->point.size()) best = &mount;
  }
  return best == nullptr ? "" : kStorageKind + best->device;
}

std::string Joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// What the walk of D3ODivFindStorage hands back; read once it ended.
struct StorageWalk {
  std::string key;    // the resolved path's storage
  std::string hangs;  // a storage on the way that already hangs
};

// Resolves folded as realpath does, one component at a time, the longest existing
// prefix only: before each look-up, the work is on the storage it asks.
void WalkToStorage(const std::vector<Mount>& mounts, const std::string& folded,
                   StorageWalk* out) {
  std::deque<std::string> pending;
  for (size_t start = 1; start < folded.size();) {
    size_t end = folded.find('/', start);
    if (end == std::string::npos) end = folded.size();
    pending.push_back(folded.substr(start, end - start));
    start = end + 1;
  }
  std::string resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t slash = resolved.rfind('/');
      resolved = slash == 0 ? "/" : resolved.substr(0, slash);
      continue;
    }
    const std::string next = Joined(resolved, part);
    const std::string key = KeyIn(mounts, next);
    if (D3ODivStorageHangs(key)) {
      out->hangs = key;
      return;
    }
    NowOn(key);
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      // Not there (yet): the rest is taken as written, on the storage found so far.
      resolved = next;
      for (const std::string& rest : pending) {
        if (!rest.empty() && rest != "." && rest != "..") resolved = Joined(resolved, rest);
      }
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = next;
      continue;
    }
    char target[PATH_MAX];
    const ssize_t len = readlink(next.c_str(), target, sizeof(target) - 1);
    if (len <= 0 || ++links > 40) {
      resolved = next;
      break;
    }
    const std::string text(target, static_cast<size_t>(len));
    if (text[0] == '/') resolved = "/";
    std::vector<std::string> parts;
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  out->key = KeyIn(mounts, resolved);
}

}  // namespace

std::string D3ODivFoldPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "";
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The table escapes blank, tab, newline and backslash as \ooo.
std::string D3ODivMountTableField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
        field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct D3ODivMountTable::Entries {
  std::vector<Mount> mounts;
};

D3ODivMountTable::D3ODivMountTable() : _entries(std::make_shared<Entries>(Entries{ReadMounts()})) {}

std::string D3ODivMountTable::KeyOf(const std::string& path) const {
  const std::string folded = D3ODivFoldPath(path);
  return folded.empty() ? "" : KeyIn(_entries->mounts, folded);
}

D3ODivStorageFound D3ODivMountTable::Find(const std::string& path, std::string* key) const {
  const std::string folded = D3ODivFoldPath(path);
  key->clear();
  if (folded.empty()) return D3ODivStorageFound::kNoPath;
  StorageWalk walk;
  WalkToStorage(_entries->mounts, folded, &walk);
  if (!walk.hangs.empty()) {
    *key = walk.hangs;
    return D3ODivStorageFound::kHangs;
  }
  *key = walk.key;
  D3ODivWorkNowOn(walk.key);
  return D3ODivStorageFound::kFound;
}

std::string D3ODivStorageKeyOf(const std::string& path) {
  return D3ODivMountTable().KeyOf(path);
}

std::string D3ODivStorageDevice(const std::string& key) {
  const size_t kind = sizeof(kStorageKind) - 1;
  return key.compare(0, kind, kStorageKind) == 0 ? key.substr(kind) : "";
}

D3ODivStorageFound D3ODivFindStorage(const std::string& path, int seconds, std::string* key) {
  key->clear();
  if (D3ODivFoldPath(path).empty()) return D3ODivStorageFound::kNoPath;
  const D3ODivMountTable mounts;
  *key = mounts.KeyOf(path);
  if (D3ODivStorageHangs(*key)) return D3ODivStorageFound::kHangs;
  struct Found {
    D3ODivStorageFound found = D3ODivStorageFound::kOverran;
    std::string key;
  };
  auto found = std::make_shared<Found>();
  // Bounded on its own, the wait counts for no bounded work around it.
  D3ODivOffStorage off;
  if (D3ODivRunBounded("", path, seconds, found, [mounts, path, found] {
        found->found = mounts.Find(path, &found->key);
      }) != D3ODivWorkEnd::kEnded) {
    // Given up: its last look-up is on the storage that hangs.
    return D3ODivStorageFound::kOverran;
  }
  *key = found->key;
  return found->found;
}

bool D3ODivCallOnStorageOf(const std::string& path, int seconds, std::shared_ptr<void> keep,
                           std::function<void()> call) {
  std::string storage;
  const D3ODivStorageFound found = D3ODivFindStorage(path, seconds, &storage);
  if (found == D3ODivStorageFound::kHangs || found == D3ODivStorageFound::kOverran) {
    ZO_LOG(Warn, "%s was not looked at: its storage does not answer", path.c_str());
    return false;
  }
  D3ODivOffStorage off;
  switch (D3ODivRunBounded(storage, path, seconds, std::move(keep), std::move(call))) {
    case D3ODivWorkEnd::kEnded:
      return true;
    case D3ODivWorkEnd::kThrew:  // logged by the work's thread
      return false;
    case D3ODivWorkEnd::kDecided:
    case D3ODivWorkEnd::kGivenUp:
      break;
  }
  ZO_LOG(Warn, "%s did not answer within %d s: its storage hangs", path.c_str(), seconds);
  return false;
}

std::string D3ODivBoundedRealPath(const std::string& path) {
  auto real = std::make_shared<std::string>();
  if (!D3ODivCallOnStorageOf(path, D3ODivReplayTimeout(), real, [path, real] {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return;
        *real = resolved;
        free(resolved);
      })) {
    return "";
  }
  return *real;
}

namespace {

// CommandStallLimit's judge for a program of bounded work: its moves renew the deadline;
// false once the work was given up.
bool ProgramGoesOn(bool moved) {
  WorkState* state = current_work;
  if (state == nullptr) return true;
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->given_up) return false;
  if (moved) state->Step();
  return true;
}

}  // namespace

bool D3ODivRunProgramsOnStorage(int seconds, const std::function<bool()>& run) {
  if (current_work == nullptr) {
    bl::BlFunction::CommandStallLimit limit(seconds);
    return run();
  }
  bool ok;
  {
    // The request's waiter alone judges a stall, so that the request answers for it.
    D3ODivOnStorage on;
    bl::BlFunction::CommandStallLimit limit(0, ProgramGoesOn);
    ok = run();
  }
  return D3ODivWorkGoesOn() && ok;
}

template <D3ODivRegion kRegion>
D3ODivStorageScope<kRegion>::D3ODivStorageScope() : _state(current_work) {
  EnterRegion(_state, kRegion == D3ODivRegion::kOffStorage ? kOffRegion : kOnRegion);
}

template <D3ODivRegion kRegion>
D3ODivStorageScope<kRegion>::~D3ODivStorageScope() {
  LeaveRegion(_state);
}

template class D3ODivStorageScope<D3ODivRegion::kOffStorage>;
template class D3ODivStorageScope<D3ODivRegion::kOnStorage>;

D3ODivWork D3ODivCurrentWork() {
  return current_work == nullptr ? nullptr : current_work->shared_from_this();
}

bool D3ODivWorkHangs(const D3ODivWork& work) {
  const std::shared_ptr<WorkState> state = std::static_pointer_cast<WorkState>(work);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> guard(state->lock);
  return state->CountedHung();
}

D3ODivFollowing::D3ODivFollowing(const D3ODivWork& work) : _state(current_work) {
  WorkState* state = current_work;
  std::shared_ptr<WorkState> followed = std::static_pointer_cast<WorkState>(work);
  if (state == nullptr || followed == nullptr || followed.get() == state) return;
  {
    // Before the region shows: a waiter that sees it finds whom it follows.
    std::lock_guard<std::mutex> guard(state->lock);
    _before = std::move(state->followed);
    state->followed = std::move(followed);
  }
  _follows = true;
  EnterRegion(state, kFollowRegion);
}

D3ODivFollowing::~D3ODivFollowing() {
  if (!_follows) return;
  WorkState* state = static_cast<WorkState*>(_state);
  LeaveRegion(state);
  std::lock_guard<std::mutex> guard(state->lock);
  state->followed = std::static_pointer_cast<WorkState>(_before);
}

bool D3ODivFollowing::GoesOn() const {
  const WorkState* state = static_cast<const WorkState*>(_state);
  return state == nullptr || !state->given_up.load();
}

namespace {

// D3ODivOnStorage's steps, for a writer that cannot hold one.
void EnterStorageCall() { EnterRegion(current_work, kOnRegion); }

bool LeaveStorageCall() {
  LeaveRegion(current_work);
  return D3ODivWorkGoesOn();
}

// D3ODivOffStorage's steps, around a wait for a peer's bytes.
void EnterPeerWait() { EnterRegion(current_work, kOffRegion); }

void LeavePeerWait() { LeaveRegion(current_work); }

// A send to the request's peer: a step the answer waits for, never one after it (the
// request's thread then owns the connection, or has closed it). The peer's time is not
// the storage's: a slow peer never makes the storage count as hanging.
bool PeerStep(const std::function<bool()>& send) {
  return D3ODivCommitStep([&send] {
    const D3ODivOffStorage off;
    return send();
  });
}

}  // namespace

void D3ODivInstallStorageCallHooks() {
  D3ODivStorageCallHooks hooks;
  hooks.enter = EnterStorageCall;
  hooks.leave = LeaveStorageCall;
  hooks.peer = PeerStep;
  hooks.peer_wait = EnterPeerWait;
  hooks.peer_done = LeavePeerWait;
  D3ODivSetStorageCallHooks(hooks);
}
