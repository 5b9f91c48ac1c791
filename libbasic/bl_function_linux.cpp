#include "bl_function.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
#include <system_error>
#include <thread>

extern char** environ;

namespace bl {
namespace BlFunction {

namespace {

const size_t kShellOutputMax = 1024 * 1024;

// popen with the parent's end of the pipe close-on-exec, so commands started from other
// threads at the same time do not inherit it.
FILE* OpenShell(const char* cmd) {
  FILE* fp = popen(cmd, "re");
  if (fp == nullptr) std::perror("shell exec error.");
  return fp;
}

int CloseShell(FILE* fp) {
  int status;
  do {
    status = pclose(fp);
  } while (status == -1 && errno == EINTR);
  return status;
}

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
  FILE* fp = OpenShell(cmd);
  if (fp == nullptr) return false;
  size_t got = std::fread(buf.get(), 1, kShellOutputMax, fp);
  out_put->assign(buf.get(), strnlen(buf.get(), got));
  bool ok = !std::ferror(fp);
  // A full buffer is only the whole output when nothing follows it.
  if (ok && got == kShellOutputMax && std::fgetc(fp) != EOF) ok = false;
  if (ok && std::ferror(fp)) ok = false;
  CloseShell(fp);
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
  FILE* fp = OpenShell(cmd.c_str());
  if (fp == nullptr) return false;
  char line[1024];
  while (std::fgets(line, sizeof(line), fp) != nullptr) {
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    out_put.emplace_back(line, len);
  }
  bool read_error = std::ferror(fp) != 0;
  int st = CloseShell(fp);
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

// Reaps a program killed for its time. One in uninterruptible sleep (a hung NFS export)
// ends only when its I/O returns: a thread of its own waits for that, not the caller.
void ReapKilled(pid_t pid) {
  for (int tries = 0; tries < 100; ++tries) {
    const pid_t w = waitpid(pid, nullptr, WNOHANG);
    if (w == pid || (w == -1 && errno != EINTR)) return;
    BlMSleep(10);
  }
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the process stays a zombie until the agent ends.
  }
}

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

namespace {

// What the child of ExeArgv needs, prepared by the parent: the child shares the parent's
// memory until its exec and must neither allocate nor take a lock, so it only makes
// system calls on what lies here.
struct ChildStart {
  std::vector<std::string> programs;  // argv[0], or each PATH candidate for it
  char* const* args;
  int out_fd;
  pid_t parent;
  int error;  // set by the child when it could not exec
};

// Where execvp would look for name: name itself when it holds a '/', else each PATH
// directory (the default path when PATH is unset), in order.
std::vector<std::string> ProgramCandidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> found;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    found.push_back(dir + "/" + name);
    start = end + 1;
  }
  return found;
}

// Moves fd onto target without close-on-exec (raw system calls only).
bool PlaceFd(int fd, int target) {
  if (fd == target) return syscall(SYS_fcntl, fd, F_SETFD, 0) == 0;
  return syscall(SYS_dup3, fd, target, 0) == target;
}

// The child, started vfork-style: it runs in the parent's memory while the parent waits,
// so only raw system calls happen here (no allocation, no lock, no library state), and
// nothing is instrumented by a sanitizer. Standard input from /dev/null, output and
// errors into the pipe, every signal at its default disposition (caught ones reset
// anyway at exec; an ignored SIGPIPE would stay ignored) and none blocked, killed when
// the agent's thread that started it dies.
__attribute__((no_sanitize("address", "thread", "undefined"))) int StartChild(void* arg) {
  ChildStart* start = static_cast<ChildStart*>(arg);
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 ||
      syscall(SYS_getppid) != start->parent) {
    start->error = ECHILD;
    syscall(SYS_exit, 127);
  }
  // Close-on-exec: only its copy on standard input reaches the program.
  const long null_fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || !PlaceFd(static_cast<int>(null_fd), STDIN_FILENO) ||
      !PlaceFd(start->out_fd, STDOUT_FILENO) || !PlaceFd(start->out_fd, STDERR_FILENO)) {
    start->error = errno;
    syscall(SYS_exit, 127);
  }
  // The kernel's sigaction for SIG_DFL is all zeros, whatever the architecture's layout,
  // and its handler comes first in every layout. A handler of the agent (its copy, the
  // child shares no signal table) must not run on this stack: each goes back to SIG_DFL.
  unsigned long dfl[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int sig = 1; sig < 65; ++sig) {
    unsigned long current[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (sig == SIGKILL || sig == SIGSTOP ||
        syscall(SYS_rt_sigaction, sig, nullptr, current, sizeof(unsigned long)) != 0) {
      continue;
    }
    const bool ignored_pipe = sig == SIGPIPE && current[0] == reinterpret_cast<unsigned long>(SIG_IGN);
    if (ignored_pipe || (current[0] != reinterpret_cast<unsigned long>(SIG_DFL) &&
                         current[0] != reinterpret_cast<unsigned long>(SIG_IGN))) {
      syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof(unsigned long));
    }
  }
  const unsigned long no_signals = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof(no_signals));
  int error = ENOENT;
  for (const std::string& program : start->programs) {
    syscall(SYS_execve, program.c_str(), start->args, environ);
    // As execvp: a candidate that is missing or not allowed makes way for the next.
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  start->error = error;
  syscall(SYS_exit, 127);
  return 127;
}

const size_t kChildStack = 64 * 1024;

}  // namespace

bool ExeArgv(const std::vector<std::string>& argv, std::string& output, int& status,
             size_t max_output) {
  output.clear();
  status = -1;
  if (argv.empty() || argv[0].empty()) return false;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;

  // The program dies with the agent (PR_SET_PDEATHSIG): a qemu-img still writing must
  // never outlive a killed agent whose next start undoes that work. It starts
  // vfork-style (CLONE_VM|CLONE_VFORK: no copy of the agent's address space, which
  // costs milliseconds per start in a large process); this thread waits until the
  // child has exec'd or failed, with every signal blocked so that no handler of the
  // agent runs on the child's stack meanwhile.
  ChildStart start;
  start.programs = ProgramCandidates(argv[0]);
  start.args = args.data();
  start.out_fd = fds[1];
  start.parent = getpid();
  start.error = 0;
  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = clone(StartChild, static_cast<char*>(stack) + kChildStack,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kChildStack);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    errno = clone_errno;
    return false;
  }
  if (start.error != 0) {
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    errno = start.error;
    return false;
  }

  const int limit_sec = command_limit_sec;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit_sec);
  StallWatch watch(pid);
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

  int st = 0;
  pid_t w;
  if (bounded && !timed_out) {
    // Its output closed, the program may still run.
    for (;;) {
      w = waitpid(pid, &st, WNOHANG);
      if (w == -1 && errno == EINTR) continue;
      if (w != 0) break;
      if (overrun()) {
        timed_out = true;
        break;
      }
      BlMSleep(10);
    }
  } else if (!timed_out) {
    do {
      w = waitpid(pid, &st, 0);
    } while (w == -1 && errno == EINTR);
  }
  if (timed_out) {
    kill(pid, SIGKILL);
    ReapKilled(pid);
    ++commands_expired;
    errno = ETIMEDOUT;
    return false;
  }
  if (w != pid) return false;
  status = st;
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
