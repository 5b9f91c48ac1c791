// Work with a deadline in a thread of its own.
#include "d3odiv_agent_op_bounded_work.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "bl_function.h"
#include "bl_log_manager.h"
#include "d3odiv_common.h"
#include "zo_log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> replay_timeout_sec{120};

struct WorkState {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  bool given_up = false;
  int off_storage = 0;  // D3ODivOffStorage held
  int committing = 0;   // in a step that commits (D3ODivCommitStep): the waiter waits
  Clock::time_point last_step = Clock::now();
  // The storage keys besides its own that the work found it works on (D3ODivHangsAlsoAs),
  // counted as hung with it once given up.
  std::set<std::string> also;
};

thread_local WorkState* current_work = nullptr;

// Storage keys with work given up and not ended, counted.
std::mutex hung_lock;
std::map<std::string, int> hung;

void CountHung(const std::string& key, int delta) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> guard(hung_lock);
  if ((hung[key] += delta) <= 0) hung.erase(key);
}

// Off storage by `delta` more (D3ODivOffStorage +1, D3ODivOnStorage -1); the deadline
// starts again from now.
void MoveOffStorage(void* opaque, int delta) {
  if (opaque == nullptr) return;
  WorkState* state = static_cast<WorkState*>(opaque);
  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->off_storage += delta;
    state->last_step = Clock::now();
  }
  state->changed.notify_all();
}

// A step that commits has ended; the deadline starts again from now.
void MoveCommitting(WorkState* state) {
  {
    std::lock_guard<std::mutex> guard(state->lock);
    --state->committing;
    state->last_step = Clock::now();
  }
  state->changed.notify_all();
}

bool RunBounded(const std::string& key, int seconds, std::shared_ptr<void> keep,
                std::function<void()> work, int off_storage) {
  auto state = std::make_shared<WorkState>();
  state->off_storage = off_storage;
  try {
    std::thread([state, key, keep = std::move(keep), work = std::move(work)]() mutable {
      current_work = state.get();
      work();
      current_work = nullptr;
      // What the work used goes before its end is told: the waiter may own the rest.
      work = nullptr;
      keep.reset();
      bool given_up;
      {
        std::lock_guard<std::mutex> guard(state->lock);
        state->ended = true;
        given_up = state->given_up;
        if (given_up) {
          for (const std::string& also : state->also) CountHung(also, -1);
        }
      }
      state->changed.notify_all();
      if (given_up) {
        CountHung(key, -1);
        ZO_LOG(Info, "work given up on %s has ended", key.empty() ? "a replay" : key.c_str());
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock<std::mutex> guard(state->lock);
  for (;;) {
    if (state->ended) return true;
    if (state->off_storage > 0 || state->committing > 0) {
      state->changed.wait(guard);
      continue;
    }
    const Clock::time_point deadline = state->last_step + std::chrono::seconds(seconds);
    if (Clock::now() >= deadline) break;
    state->changed.wait_until(guard, deadline);
  }
  state->given_up = true;
  // Counted before the work can see it ended: it counts itself out under the same lock.
  CountHung(key, 1);
  for (const std::string& also : state->also) CountHung(also, 1);
  return false;
}

}  // namespace

void D3ODivSetReplayTimeout(int seconds) { replay_timeout_sec = std::max(seconds, 1); }

int D3ODivReplayTimeout() { return replay_timeout_sec.load(); }

bool D3ODivRunBounded(const std::string& key, int seconds, std::shared_ptr<void> keep,
                      std::function<void()> work) {
  return RunBounded(key, seconds, std::move(keep), std::move(work), 0);
}

bool D3ODivRunBoundedOnStorage(const std::string& key, int seconds, std::shared_ptr<void> keep,
                               std::function<void()> work) {
  return RunBounded(key, seconds, std::move(keep), std::move(work), 1);
}

bool D3ODivWorkGoesOn() {
  WorkState* state = current_work;
  if (state == nullptr) return true;
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->given_up) return false;
  state->last_step = Clock::now();
  return true;
}

bool D3ODivCommitStep(const std::function<bool()>& step, bool decides) {
  WorkState* state = current_work;
  if (state == nullptr) return step();
  {
    // The waiter gives up under this lock: either it has answered, or it waits for the
    // step's end before it can.
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->given_up) return false;
    ++state->committing;
  }
  bool done = false;
  try {
    done = step();
  } catch (...) {
    MoveCommitting(state);
    throw;
  }
  // A step that decided the answer holds the waiter until the work ends.
  if (!decides || !done) MoveCommitting(state);
  return done;
}

void D3ODivHangsAlsoAs(const std::string& key) {
  WorkState* state = current_work;
  if (state == nullptr || key.empty()) return;
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->also.insert(key).second && state->given_up) CountHung(key, 1);
}

bool D3ODivStorageHangs(const std::string& key) {
  std::lock_guard<std::mutex> guard(hung_lock);
  return hung.count(key) != 0;
}

std::string D3ODivPoolKey(const std::string& pool_name) { return "pool " + pool_name; }

namespace {

// CommandStallLimit's judge for a program of bounded work: its moves renew the deadline;
// false once the work was given up.
bool ProgramGoesOn(bool moved) {
  WorkState* state = current_work;
  if (state == nullptr) return true;
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->given_up) return false;
  if (moved) state->last_step = Clock::now();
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

template <int kOff>
D3ODivStorageScope<kOff>::D3ODivStorageScope() : _state(current_work) {
  MoveOffStorage(_state, kOff);
}

template <int kOff>
D3ODivStorageScope<kOff>::~D3ODivStorageScope() {
  MoveOffStorage(_state, -kOff);
}

template class D3ODivStorageScope<1>;
template class D3ODivStorageScope<-1>;

namespace {

// D3ODivOnStorage's steps, for a writer that cannot hold one.
void EnterStorageCall() { MoveOffStorage(current_work, -1); }

bool LeaveStorageCall() {
  MoveOffStorage(current_work, 1);
  return D3ODivWorkGoesOn();
}

}  // namespace

void D3ODivInstallStorageCallHooks() {
  D3ODivSetStorageCallHooks({EnterStorageCall, LeaveStorageCall});
}
