#include "bl_function.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "bl_log_manager.h"
#include "bl_spawner.h"

namespace bl {
namespace BlFunction {

namespace {

using Clock = std::chrono::steady_clock;

const size_t kShellOutputMax = 1024 * 1024;

std::atomic<int> default_limit_sec{120};

// The bounds in force for the calling thread's programs (the innermost scope's).
// time_sec: -1 none said (the default applies), else the seconds of a CommandTimeLimit.
struct Bounds {
  int time_sec = -1;
  int stall_sec = 0;
  bool (*goes_on)(bool moved) = nullptr;
};
thread_local Bounds bounds;
// How many programs the thread's bounds have killed.
thread_local unsigned commands_expired = 0;

const std::chrono::milliseconds kStallLook(100);

// A running program's I/O counters, looked at now and then (CommandStallLimit). They
// are read from procfs, which answers whatever the program's own calls wait for.
class StallWatch {
 public:
  StallWatch(pid_t pid, int seconds, bool (*goes_on)(bool moved))
      : _pid(pid), _seconds(seconds), _goes_on(goes_on),
        _next_look(Clock::now() + kStallLook), _last_move(Clock::now()) {
    if (Active()) _counters = Counters();
  }
  bool Active() const { return _seconds > 0 || _goes_on != nullptr; }
  Clock::time_point NextLook() const { return _next_look; }
  // False when the program is to be killed; looks only once its time came.
  bool GoesOn() {
    const Clock::time_point now = Clock::now();
    if (!Active() || now < _next_look) return true;
    _next_look = now + kStallLook;
    std::string counters = Counters();
    const bool moved = counters != _counters;
    if (moved) {
      _counters.swap(counters);
      _last_move = now;
    }
    if (_goes_on != nullptr && !_goes_on(moved)) return false;
    return _seconds <= 0 || now - _last_move < std::chrono::seconds(_seconds);
  }

 private:
  // The text of /proc/<pid>/io ("" when unreadable: such a look counts as no move).
  std::string Counters() const {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/io", static_cast<int>(_pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return _counters;
    char buf[512];
    ssize_t n;
    do {
      n = read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : _counters;
  }

  pid_t _pid;
  int _seconds;
  bool (*_goes_on)(bool moved);
  Clock::time_point _next_look;
  Clock::time_point _last_move;
  std::string _counters;
};

// poll for input on fd until deadline: 1 readable (or closed), 0 at the deadline, -1 on
// an error.
int WaitReadable(int fd, Clock::time_point deadline) {
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
}

// How long a killed program is waited for. One in uninterruptible sleep (a hung NFS
// export) ends only when its I/O returns: the spawner reaps it then, not the caller.
const int kKilledWaitMs = 1000;

// The wall-clock seconds a program of this thread may run; 0 for none. A program judged
// by its progress is never cut by the default: only one that stands still is.
int TimeLimit() {
  if (bounds.time_sec > 0) return bounds.time_sec;
  if (bounds.stall_sec > 0 || bounds.goes_on != nullptr) return 0;
  return default_limit_sec.load();
}

// Runs argv through the spawner (from a descriptor table that holds none of this
// process's files, see bl_spawner.h) under the thread's bounds: its standard output, and
// its errors with join_errors (else this process's standard error), go to sink piece by
// piece. True when it ran and was waited for (*status, the raw wait status); false with
// errno, ETIMEDOUT when it was killed at a bound.
bool RunUnderBounds(const std::vector<std::string>& argv, bool join_errors,
                    const std::function<void(const char*, size_t)>& sink, int* status) {
  *status = -1;
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  BlSpawner::Run run;
  BlSpawner::Program program;
  program.argv = argv;
  program.fds = {{fds[1], STDOUT_FILENO}};
  if (join_errors) {
    program.fds.push_back({fds[1], STDERR_FILENO});
  } else if (fcntl(STDERR_FILENO, F_GETFD) >= 0) {
    program.fds.push_back({STDERR_FILENO, STDERR_FILENO});
  }
  const bool started = run.Start(program);
  const int start_errno = errno;
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    errno = start_errno;
    return false;
  }

  const int limit_sec = TimeLimit();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit_sec);
  StallWatch watch(run.pid(), bounds.stall_sec, bounds.goes_on);
  const bool bounded = limit_sec > 0 || watch.Active();
  // The next moment a bound is to be looked at.
  const auto next_wake = [&]() {
    if (!watch.Active()) return deadline;
    return limit_sec > 0 ? std::min(deadline, watch.NextLook()) : watch.NextLook();
  };
  const auto overrun = [&]() {
    return (limit_sec > 0 && Clock::now() >= deadline) || !watch.GoesOn();
  };
  bool timed_out = false;
  char buf[65536];
  for (;;) {
    if (bounded) {
      if (overrun()) {
        timed_out = true;
        break;
      }
      const int ready = WaitReadable(fds[0], next_wake());
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
    }
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    sink(buf, static_cast<size_t>(n));
  }
  close(fds[0]);

  int ended = 0;
  if (bounded && !timed_out) {
    // Its output closed, the program may still run.
    for (;;) {
      const long long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    next_wake() - Clock::now())
                                    .count();
      ended = run.Wait(static_cast<int>(std::max<long long>(0, std::min<long long>(wait_ms, 100))));
      if (ended != 0) break;
      if (overrun()) {
        timed_out = true;
        break;
      }
    }
  } else if (!timed_out) {
    ended = run.Wait(-1);
  }
  if (timed_out) {
    run.Kill();
    run.Wait(kKilledWaitMs);
    ++commands_expired;
    // Named by its command line, cut where a long one would flood the log.
    const std::string shown = JoinArgv(argv).substr(0, 256);
    if (limit_sec > 0 && Clock::now() >= deadline) {
      TraceLog(__FILE__, __LINE__, "RunProgram", "%s did not end within %d s: killed",
               shown.c_str(), limit_sec);
    } else {
      TraceLog(__FILE__, __LINE__, "RunProgram", "%s made no progress: killed", shown.c_str());
    }
    errno = ETIMEDOUT;
    return false;
  }
  if (ended != 1) return false;
  if (run.exec_error() != 0) {
    errno = run.exec_error();
    return false;
  }
  *status = run.status();
  return true;
}

// The command text under /bin/sh, as popen ran it: its errors go to this process's.
bool RunShell(const char* cmd, const std::function<void(const char*, size_t)>& sink,
              int* status) {
  if (RunUnderBounds({"/bin/sh", "-c", cmd}, false, sink, status)) return true;
  if (errno != ETIMEDOUT) std::perror("shell exec error.");
  return false;
}

// Runs cmd and appends its output lines, cut in pieces of at most 1023 characters as
// fgets with a buffer of 1024 reads them; *status the raw wait status.
bool ReadLines(const std::string& cmd, std::vector<std::string>& out_put, int* status) {
  const size_t kPiece = 1023;
  std::string pending;
  const auto add = [&](const std::string& line) {
    out_put.emplace_back(line.c_str(), strnlen(line.c_str(), line.size()));
  };
  const auto take_lines = [&](bool at_end) {
    size_t from = 0;
    for (;;) {
      const size_t newline = pending.find('\n', from);
      if (newline != std::string::npos && newline < from + kPiece) {
        add(pending.substr(from, newline - from));
        from = newline + 1;
      } else if (pending.size() - from >= kPiece) {
        add(pending.substr(from, kPiece));
        from += kPiece;
      } else {
        break;
      }
    }
    pending.erase(0, from);
    if (at_end && !pending.empty()) {
      add(pending);
      pending.clear();
    }
  };
  const bool ran = RunShell(cmd.c_str(), [&](const char* data, size_t size) {
    pending.append(data, size);
    take_lines(false);
  }, status);
  take_lines(true);
  return ran;
}

}  // namespace

void SetDefaultCommandLimit(int seconds) { default_limit_sec = std::max(seconds, 1); }

int DefaultCommandLimit() { return default_limit_sec.load(); }

void BlMSleep(int32_t million_second) {
  if (million_second <= 0) return;
  struct timespec ts;
  ts.tv_sec = million_second / 1000;
  ts.tv_nsec = static_cast<long>(million_second % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

bool ExeSystemCmd(const char* cmd, std::string* out_put) {
  if (cmd == nullptr || out_put == nullptr) return false;
  std::string kept;
  bool over = false;
  int status = -1;
  const bool ran = RunShell(cmd, [&](const char* data, size_t size) {
    const size_t room = kShellOutputMax - kept.size();
    if (size > room) over = true;
    kept.append(data, std::min(size, room));
  }, &status);
  out_put->assign(kept.c_str(), strnlen(kept.c_str(), kept.size()));
  // A full buffer is only the whole output when nothing follows it.
  return ran && !over;
}

bool ExeSystem(const std::string& cmd, std::string* out_put) {
  if (cmd.empty() || out_put == nullptr) return false;
  return ExeSystemCmd(cmd.c_str(), out_put);
}

bool ExeCmd(const std::string& cmd, std::string* out_put) {
  if (cmd.empty() || out_put == nullptr) return false;
  if (cmd.find("2>") != std::string::npos) return ExeSystemCmd(cmd.c_str(), out_put);
  return ExeSystemCmd((cmd + " 2>&1").c_str(), out_put);
}

bool ExeSystem(const std::string& cmd, std::vector<std::string>& out_put) {
  if (cmd.empty()) return false;
  int status = -1;
  if (!ReadLines(cmd, out_put, &status)) return false;
  return status == 0;
}

int ExeSystem2(const std::string& cmd, std::vector<std::string>& out_put) {
  if (cmd.empty()) return -1;
  int status = -1;
  if (!ReadLines(cmd, out_put, &status)) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

bool ExeArgv(const std::vector<std::string>& argv, std::string& output, int& status,
             size_t max_output) {
  output.clear();
  return RunUnderBounds(argv, true, [&](const char* data, size_t size) {
    const size_t room = output.size() < max_output ? max_output - output.size() : 0;
    output.append(data, std::min(size, room));
  }, &status);
}

CommandTimeLimit::CommandTimeLimit(int seconds)
    : _previous_seconds(bounds.time_sec), _expired_before(commands_expired) {
  bounds.time_sec = seconds > 0 ? seconds : -1;
}

CommandTimeLimit::~CommandTimeLimit() { bounds.time_sec = _previous_seconds; }

bool CommandTimeLimit::Expired() const { return commands_expired != _expired_before; }

CommandStallLimit::CommandStallLimit(int seconds, bool (*goes_on)(bool moved))
    : _previous_seconds(bounds.stall_sec), _previous_goes_on(bounds.goes_on) {
  bounds.stall_sec = seconds > 0 ? seconds : 0;
  bounds.goes_on = goes_on;
}

CommandStallLimit::~CommandStallLimit() {
  bounds.stall_sec = _previous_seconds;
  bounds.goes_on = _previous_goes_on;
}

CommandProgressBound::CommandProgressBound()
    : _previous_seconds(bounds.stall_sec), _previous_goes_on(bounds.goes_on) {
  if (bounds.stall_sec <= 0 && bounds.goes_on == nullptr) {
    bounds.stall_sec = default_limit_sec.load();
  }
}

CommandProgressBound::~CommandProgressBound() {
  bounds.stall_sec = _previous_seconds;
  bounds.goes_on = _previous_goes_on;
}

bool ExeArgvOk(const std::vector<std::string>& argv, std::string* output) {
  std::string out;
  int status = -1;
  bool ran = ExeArgv(argv, out, status);
  if (output != nullptr) output->swap(out);
  return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string JoinArgv(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace BlFunction
}  // namespace bl
