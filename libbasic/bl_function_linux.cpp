#include "bl_function.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "bl_spawner.h"

namespace bl {
namespace BlFunction {

namespace {

const size_t kShellOutputMax = 1024 * 1024;

// A command under /bin/sh, started by the spawner as popen would: its standard output
// into a pipe read here, its errors to this process's standard error.
class Shell {
 public:
  ~Shell() {
    if (_out != nullptr) std::fclose(_out);
  }
  bool Open(const char* cmd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Failed();
    BlSpawner::Program program;
    program.argv = {"/bin/sh", "-c", cmd};
    program.fds = {{fds[1], STDOUT_FILENO}};
    if (fcntl(STDERR_FILENO, F_GETFD) >= 0) program.fds.push_back({STDERR_FILENO, STDERR_FILENO});
    const bool started = _run.Start(program);
    close(fds[1]);
    if (started) _out = fdopen(fds[0], "r");
    if (_out == nullptr) {
      close(fds[0]);
      return Failed();
    }
    return true;
  }
  FILE* out() const { return _out; }
  // Closes the output and waits for the end: the raw wait status, or -1.
  int Close() {
    std::fclose(_out);
    _out = nullptr;
    if (_run.Wait(-1) != 1 || _run.exec_error() != 0) return -1;
    return _run.status();
  }

 private:
  static bool Failed() {
    std::perror("shell exec error.");
    return false;
  }
  BlSpawner::Run _run;
  FILE* _out = nullptr;
};

}  // namespace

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
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kShellOutputMax]);
  if (!buf) return false;
  std::memset(buf.get(), 0, kShellOutputMax);
  Shell shell;
  if (!shell.Open(cmd)) return false;
  FILE* fp = shell.out();
  size_t got = std::fread(buf.get(), 1, kShellOutputMax, fp);
  out_put->assign(buf.get(), strnlen(buf.get(), got));
  bool ok = !std::ferror(fp);
  // A full buffer is only the whole output when nothing follows it.
  if (ok && got == kShellOutputMax && std::fgetc(fp) != EOF) ok = false;
  if (ok && std::ferror(fp)) ok = false;
  shell.Close();
  return ok;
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

namespace {

// Runs cmd and appends its output lines; answers the wait status of pclose, or -1.
bool ReadLines(const std::string& cmd, std::vector<std::string>& out_put, int* status) {
  Shell shell;
  if (!shell.Open(cmd.c_str())) return false;
  FILE* fp = shell.out();
  char line[1024];
  while (std::fgets(line, sizeof(line), fp) != nullptr) {
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    out_put.emplace_back(line, len);
  }
  bool read_error = std::ferror(fp) != 0;
  int st = shell.Close();
  if (read_error) return false;
  *status = st;
  return true;
}

using Clock = std::chrono::steady_clock;

// The time limit of the calling thread's programs (CommandTimeLimit), and how many it
// has killed.
thread_local int command_limit_sec = 0;
thread_local unsigned commands_expired = 0;

// The calling thread's CommandStallLimit.
thread_local int command_stall_sec = 0;
thread_local bool (*command_goes_on)(bool moved) = nullptr;

const std::chrono::milliseconds kStallLook(100);

// A running program's I/O counters, looked at now and then (CommandStallLimit). They
// are read from procfs, which answers whatever the program's own calls wait for.
class StallWatch {
 public:
  explicit StallWatch(pid_t pid)
      : _pid(pid), _seconds(command_stall_sec), _goes_on(command_goes_on),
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

}  // namespace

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
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

bool ExeArgv(const std::vector<std::string>& argv, std::string& output, int& status,
             size_t max_output) {
  output.clear();
  status = -1;
  if (argv.empty() || argv[0].empty()) return false;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Started by the spawner, from a descriptor table that holds none of this process's
  // files: the exec closes none of them (see bl_spawner.h).
  BlSpawner::Run run;
  BlSpawner::Program program;
  program.argv = argv;
  program.fds = {{fds[1], STDOUT_FILENO}, {fds[1], STDERR_FILENO}};
  const bool started = run.Start(program);
  const int start_errno = errno;
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    errno = start_errno;
    return false;
  }

  const int limit_sec = command_limit_sec;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit_sec);
  StallWatch watch(run.pid());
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
    size_t room = output.size() < max_output ? max_output - output.size() : 0;
    output.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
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
    errno = ETIMEDOUT;
    return false;
  }
  if (ended != 1) return false;
  if (run.exec_error() != 0) {
    errno = run.exec_error();
    return false;
  }
  status = run.status();
  return true;
}

CommandTimeLimit::CommandTimeLimit(int seconds)
    : _previous_seconds(command_limit_sec), _expired_before(commands_expired) {
  command_limit_sec = seconds > 0 ? seconds : 0;
}

CommandTimeLimit::~CommandTimeLimit() { command_limit_sec = _previous_seconds; }

bool CommandTimeLimit::Expired() const { return commands_expired != _expired_before; }

CommandStallLimit::CommandStallLimit(int seconds, bool (*goes_on)(bool moved))
    : _previous_seconds(command_stall_sec), _previous_goes_on(command_goes_on) {
  command_stall_sec = seconds > 0 ? seconds : 0;
  command_goes_on = goes_on;
}

CommandStallLimit::~CommandStallLimit() {
  command_stall_sec = _previous_seconds;
  command_goes_on = _previous_goes_on;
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
