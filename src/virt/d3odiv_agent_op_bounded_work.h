// Work on storage that can hang (a backup server's export): it runs in a thread of its
// own while the request's thread waits for it with a deadline, which each step of
// progress renews. A call that hangs costs only that thread: the request answers once
// the deadline passed, and the work, when its call returns at last, finds itself given
// up at its next step and stops there (its record undoes what it did), logging "work
// given up on <key> has ended".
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

// Runs work in a new thread and waits for its end. False when `seconds` passed without
// progress (the work is given up and goes on alone) or no thread could be made (the
// work did not run). keep is owned by the thread until the work ended: what the work
// uses beyond the caller's wait. key names the storage (an export root, "" for none):
// while work given up on it still hangs, D3ODivStorageHangs(key) is true.
bool D3ODivRunBounded(const std::string& key, int seconds, std::shared_ptr<void> keep,
                      std::function<void()> work);

// As D3ODivRunBounded, for work that mostly waits for other things (a peer's stream,
// libvirt, programs with bounds of their own): its deadline runs only while it is in a
// call on the storage (D3ODivOnStorage held).
bool D3ODivRunBoundedOnStorage(const std::string& key, int seconds, std::shared_ptr<void> keep,
                               std::function<void()> work);

// Called by the work between its steps: renews the deadline; false when the work was
// given up (it then stops). True outside bounded work.
bool D3ODivWorkGoesOn();

// Runs step, one that commits (a define, a point directory's delete, a staged volume's
// placement, a rename to a final name), only while the work was not given up, and keeps
// the request from answering while it runs: either it ran before the answer, which then
// says what it did, or it never runs. False without running it once given up, else
// step's result. With decides, a step that succeeded decides the answer (the request
// is done, whatever follows): the request then waits for the work's end. Outside
// bounded work step just runs.
bool D3ODivCommitStep(const std::function<bool()>& step, bool decides = false);

// Work given up on the storage of key still waits for a call to return.
bool D3ODivStorageHangs(const std::string& key);

// Called by bounded work that found out which storage it works on (an original VM's
// pool): while it hangs, D3ODivStorageHangs(key) is true as for its own key.
void D3ODivHangsAlsoAs(const std::string& key);

// The key of a storage pool's work, by the pool's name.
std::string D3ODivPoolKey(const std::string& pool_name);

// Held by bounded work for a while: kOff 1 while it waits for something other than
// its storage (a libvirt call, which has bounds of its own: D3ODivOffStorage), the
// deadline not running meanwhile; kOff -1 around one call on its storage (a write, an
// open, a volume libvirt makes there: D3ODivOnStorage), the deadline running meanwhile,
// also inside a D3ODivOffStorage. The deadline starts again from either's start and end.
// Does nothing outside bounded work.
template <int kOff>
class D3ODivStorageScope {
 public:
  D3ODivStorageScope();
  ~D3ODivStorageScope();
  D3ODivStorageScope(const D3ODivStorageScope&) = delete;
  D3ODivStorageScope& operator=(const D3ODivStorageScope&) = delete;

 private:
  void* _state;
};
using D3ODivOffStorage = D3ODivStorageScope<1>;
using D3ODivOnStorage = D3ODivStorageScope<-1>;

// Runs run, whose programs (qemu-img on a pool's files) work on the storage: a program
// whose I/O counters stand still counts as a call on it that hangs. Within bounded work
// the deadline runs meanwhile, each move of the counters renews it, and a program still
// running once the work was given up is killed; elsewhere one standing still for
// `seconds` is killed. A long run that keeps moving is never cut. False when run failed
// or the work was given up.
bool D3ODivRunProgramsOnStorage(int seconds, const std::function<bool()>& run);

// Installs D3ODivOnStorage around the writes of every restore stream, copy and merge,
// whose work then fails its write once it was given up.
void D3ODivInstallStorageCallHooks();

#endif  // SRC_D3ODIV_AGENT_OP_BOUNDED_WORK_H_
