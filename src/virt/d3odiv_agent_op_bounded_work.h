// Work on storage that can hang (a backup server's export, a pool, a VM's disks): it
// runs in a thread of its own while the request's thread waits for it with a deadline,
// which each step of progress renews. A call that hangs costs only that thread: the
// request answers once the deadline passed, and the work, when its call returns at last,
// finds itself given up at its next step and stops there (its record undoes what it
// did), logging "work given up on <key> has ended". The storage is told by what it is
// (D3ODivFindStorage), so that one that hangs holds one piece of work whatever the
// requests spell, and the pieces given up that still wait are capped.
//
// No lock of the module is held while the work runs.
#ifndef SRC_D3ODIV_AGENT_OP_BOUNDED_WORK_H_
#define SRC_D3ODIV_AGENT_OP_BOUNDED_WORK_H_

#include <functional>
#include <memory>
#include <string>

// Seconds each command of a replay (or of a request's undo) may run before it is
// killed; 120 until set, at least 1.
void D3ODivSetReplayTimeout(int seconds);
// That time: also how long a step of work on an export or a pool may take (a request's).
int D3ODivReplayTimeout();

// How bounded work ended, as the request that waits for it sees it.
enum class D3ODivWorkEnd {
  kEnded,    // the work returned: what it wrote is its outcome
  kDecided,  // a step that decides the answer succeeded (D3ODivCommitStep), then the work
             // was given up or ended by an exception: the request is done as that step
             // made it, what was to follow is not (what the work wrote is not read)
  kGivenUp,  // `seconds` passed without progress (the work goes on alone), no thread could
             // be made, or too much work given up still waits (the work did not run)
  kThrew,    // the work ended by an exception before any step decided; its text is logged
};

// Runs work in a thread of its own (a parked one, bl::BlRunOnIdleThread) and waits for
// its end, or for `seconds` without progress.
// keep is owned by the thread until the work ended: what the work uses beyond the
// caller's wait. key names the storage (D3ODivStorageKey, an export root, "" for none):
// while work given up on it still hangs, D3ODivStorageHangs(key) is true. label names it
// in the log ("work given up on <label> has ended"; "a replay" when empty). Every call
// of the work counts against the deadline but where a region says otherwise (see
// D3ODivStorageScope). An exception the work throws ends the work alone.
D3ODivWorkEnd D3ODivRunBounded(const std::string& key, const std::string& label, int seconds,
                               std::shared_ptr<void> keep, std::function<void()> work);

// Given-up work that may still wait at once, on one storage and in all; more is not
// started (D3ODivRunBounded answers kGivenUp at once).
constexpr int kD3ODivMaxStuckPerStorage = 2;
constexpr int kD3ODivMaxStuck = 8;

// Called by the work between its steps: renews the deadline; false when the work was
// given up (it then stops). True outside bounded work.
bool D3ODivWorkGoesOn();

// Runs step, one that commits (a define, a point directory's delete, a staged volume's
// placement, a rename to a final name), only while the work was not given up, and keeps
// the request from answering while it runs: either it ran before the answer, which then
// says what it did, or it never runs. The request waits for its end, but once it stood
// on its storage (no region off it) past the work's deadline, that storage counts as
// hanging until it returns, as for work given up: later work on it is refused at once
// instead of waiting behind it. False without running it once given up, else step's
// result. With decides, a step that succeeded decides the answer: the request is
// done, whatever follows. What follows is still bounded: given up there, the request
// answers what was decided (D3ODivWorkEnd::kDecided) and the rest commits nothing.
// Outside bounded work step just runs. For the tests, the environment variable
// ZO_TEST_WORK_THROWS makes the first such step of work whose label holds its text throw
// std::bad_alloc instead (unset in service); with "decided:" before the text, the first
// D3ODivWorkGoesOn once a step decided the answer throws it.
bool D3ODivCommitStep(const std::function<bool()>& step, bool decides = false);

// For the tests: true once per process for a label that holds the text of
// ZO_TEST_WORK_THROWS, where its caller throws std::bad_alloc as a heap exhausted there
// would (a request's intake: "request <control code>"). Never in service (unset).
bool D3ODivTestFaultDue(const std::string& label);

// Work given up on the storage of key, or a step that commits there past its deadline,
// still waits for a call to return.
bool D3ODivStorageHangs(const std::string& key);

// Called by bounded work that found out which storage it works on (an original VM's
// pool): while it hangs, D3ODivStorageHangs(key) is true as for its own key.
void D3ODivHangsAlsoAs(const std::string& key);

// Called by bounded work that moves on to another storage than its key's (a LUN device
// it found, below a directory of the root file system): once given up, it is that
// storage that hangs, and the first no more.
void D3ODivWorkNowOn(const std::string& key);

// The key of a storage pool's work, by what the pool is (its UUID), not by the name a
// request spells: "" for no UUID.
std::string D3ODivPoolKey(const std::string& pool_uuid);

// What a storage is, told by the file system that holds a path, not by how the path is
// spelled: "storage <major>:<minor>" of the mount the resolved path lies on (its longest
// existing prefix resolved, links followed). Every spelling of one export or of its
// sub-directories, and every link into it, gives one key.
enum class D3ODivStorageFound {
  kFound,     // *key is the path's storage
  kHangs,     // work given up on that storage still waits (*key names it)
  kOverran,   // the look-up itself did not answer within the bound (*key: where it stuck)
  kNoPath,    // not an absolute path
};
// Looks path's storage up before any work on it, each file system call of the look-up
// within `seconds`, none made on a storage that already hangs.
D3ODivStorageFound D3ODivFindStorage(const std::string& path, int seconds, std::string* key);

// The mount table as read once, for work that asks the storage of many paths (a disk's
// chain) without reading the table again for each.
class D3ODivMountTable {
 public:
  D3ODivMountTable();
  // As D3ODivStorageKeyOf, from this table.
  std::string KeyOf(const std::string& path) const;
  // D3ODivFindStorage's look-up made by the calling bounded work itself, on its thread
  // and within its deadline: the work is on each storage the look-up asks as it goes
  // (links followed), and on the path's own at the end (given up there, that storage
  // hangs, not the one the name starts on); work that goes on with its own storage says
  // so after (D3ODivWorkNowOn). Nothing is looked up past a storage that hangs already.
  D3ODivStorageFound Find(const std::string& path, std::string* key) const;

 private:
  struct Entries;
  std::shared_ptr<const Entries> _entries;
};

// Runs call, which touches the storage holding path (a look-up, a header read), as
// bounded work of its own on that storage (found first, D3ODivFindStorage): false at
// once when that storage hangs, or when it or the call did not answer within `seconds`
// (the call then goes on alone, counted as work given up). keep: what call uses beyond
// this wait. Within other bounded work the wait counts as off its storage.
bool D3ODivCallOnStorageOf(const std::string& path, int seconds, std::shared_ptr<void> keep,
                           std::function<void()> call);

// realpath(3) of path as D3ODivCallOnStorageOf runs it: "" when path does not resolve
// or its storage did not answer.
std::string D3ODivBoundedRealPath(const std::string& path);

// path with repeated '/', "." and ".." folded as text; "" when it is not absolute.
std::string D3ODivFoldPath(const std::string& path);

// A field of the mount table (/proc/self/mountinfo) with its \ooo escapes undone.
std::string D3ODivMountTableField(const std::string& field);

// The key of the mount that holds path as written, from the mount table alone (no call
// on the storage, no link followed): where a walk to path's storage starts.
std::string D3ODivStorageKeyOf(const std::string& path);

// The device "<major>:<minor>" a storage key names ("" for another kind of key), for
// logs that name storage by its device.
std::string D3ODivStorageDevice(const std::string& key);

// What a region of bounded work does to its deadline.
enum class D3ODivRegion {
  kOffStorage,  // it waits for something with bounds of its own (a libvirt call, a
                // peer's stream): the deadline stands still meanwhile
  kOnStorage,   // a call on storage (a write, an open, a volume libvirt makes there, a
                // look-up of a path): the deadline runs, also inside an off region
};

// Held by bounded work for a while; regions nest and the innermost one decides. The
// deadline starts again from either's start and end. Does nothing outside bounded work.
template <D3ODivRegion kRegion>
class D3ODivStorageScope {
 public:
  D3ODivStorageScope();
  ~D3ODivStorageScope();
  D3ODivStorageScope(const D3ODivStorageScope&) = delete;
  D3ODivStorageScope& operator=(const D3ODivStorageScope&) = delete;

 private:
  void* _state;
};
using D3ODivOffStorage = D3ODivStorageScope<D3ODivRegion::kOffStorage>;
using D3ODivOnStorage = D3ODivStorageScope<D3ODivRegion::kOnStorage>;

// Bounded work as another thread names it, to follow it (D3ODivFollowing).
using D3ODivWork = std::shared_ptr<void>;
// The bounded work the calling thread runs; null outside bounded work.
D3ODivWork D3ODivCurrentWork();
// True while work (null: none) was given up, or a step of it that commits stands past
// its deadline: the storage it waits on counts as hanging.
bool D3ODivWorkHangs(const D3ODivWork& work);

// A region of bounded work that waits for what other bounded work does (another thread's
// replay of the request's own record): its deadline is that work's progress. It stands
// still while that work waits off its storage (a look with a bound of its own), each of
// that work's steps renews it, and once that work stood on its storage a bound without a
// step, this one is given up with it. Counting the wait against its own deadline instead
// would race that work's bounds, equal to it. Regions nest as D3ODivStorageScope's do.
// With no work to follow (null) the enclosing region decides; outside bounded work it
// does nothing.
class D3ODivFollowing {
 public:
  explicit D3ODivFollowing(const D3ODivWork& work);
  ~D3ODivFollowing();
  D3ODivFollowing(const D3ODivFollowing&) = delete;
  D3ODivFollowing& operator=(const D3ODivFollowing&) = delete;

  // False once the work that holds the region was given up. Unlike D3ODivWorkGoesOn it
  // makes no step: a wait that asks it over and over renews nothing.
  bool GoesOn() const;

 private:
  void* _state;
  bool _follows = false;          // it entered a region: work to follow, within work
  std::shared_ptr<void> _before;  // what an enclosing region followed
};

// Runs run, whose programs (qemu-img on a pool's files) work on the storage: a program
// whose I/O counters stand still counts as a call on it that hangs. Within bounded work
// the deadline runs meanwhile, each move of the counters renews it, and a program still
// running once the work was given up is killed; elsewhere one standing still for
// `seconds` is killed. A long run that keeps moving is never cut. False when run failed
// or the work was given up.
bool D3ODivRunProgramsOnStorage(int seconds, const std::function<bool()>& run);

// Installs D3ODivOnStorage around the writes of every restore stream, copy and merge,
// whose work then fails its write once it was given up; makes each send to the
// request's peer a step as D3ODivCommitStep runs it: the peer's time stands outside the
// deadline (the socket's send time-out bounds it), and work given up sends nothing more;
// and puts D3ODivOffStorage around each wait for a peer's bytes (the socket waits, with
// its own time-out).
void D3ODivInstallStorageCallHooks();

#endif  // SRC_D3ODIV_AGENT_OP_BOUNDED_WORK_H_
