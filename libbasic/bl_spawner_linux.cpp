#include "bl_spawner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace bl {
namespace BlSpawner {

namespace {

// argv[0] of the spawner; its thread is named so too.
const char kSpawnerName[] = "d3odiv-spawner";
// The spawner's end of its channel to this process.
const int kSpawnerChannel = 3;

// Messages on the channel, this process to the spawner: one byte each, with one
// descriptor.
const char kStderr = 'E';  // the spawner's standard error from now on
const char kRun = 'R';     // a socket of its own for one program
// The one message the other way: the spawner serves from now on.
const char kReady = 'S';

// What goes over a program's socket: its request (a head with the descriptors the program
// gets, then the strings), and the spawner's replies.
const uint32_t kRequestMagic = 0x7a6f5350;
const size_t kMaxFds = 16;
const uint32_t kMaxBlob = 16u << 20;
struct RequestHead {
  uint32_t magic;
  uint32_t blob;      // bytes of the NUL-ended strings that follow
  uint32_t programs;  // paths to try, then the arguments, then the environment
  uint32_t args;
  uint32_t envs;
  uint32_t fds;
  int32_t targets[kMaxFds];
};
enum ReplyKind : int32_t { kStarted = 1, kNotStarted = 2, kExecFailed = 3, kExited = 4 };
struct Reply {
  int32_t kind;
  int32_t pid;
  int32_t value;  // errno, or the raw wait status
};

// The one descriptor a message carries (the rest closed); -1 when none.
int TakeFd(struct msghdr& msg) {
  int taken = -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (taken < 0) {
        taken = fd;
      } else {
        close(fd);
      }
    }
  }
  return taken;
}

// Receives up to size bytes and the one descriptor they carry (*fd, -1 when none).
ssize_t ReceiveWithFd(int sock, void* data, size_t size, int* fd) {
  struct iovec iov = {data, size};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  *fd = n > 0 ? TakeFd(msg) : -1;
  return n;
}

// Sends data with the descriptors fds (none for an empty list); false with errno.
bool SendWithFds(int sock, const void* data, size_t size, const int* fds, size_t nfds,
                 int flags) {
  struct iovec iov = {const_cast<void*>(data), size};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (nfds > 0) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
  }
  for (;;) {
    const ssize_t n = sendmsg(sock, &msg, flags | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0) errno = EMSGSIZE;
    return false;
  }
}

bool WriteAll(int sock, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(sock, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int sock, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(sock, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---- The spawner's side (a process of its own: it may allocate, it has one thread) ----

struct Child {
  pid_t pid;
  int pidfd;
  int channel;
  // Its end was told. The zombie is kept until the run let go of its channel: till then
  // its pid, and so its group's number, is no other process's, and the run may kill
  // the group.
  bool ended;
  bool released;
};

// SIGKILL to the program and to its group, while the spawner has not reaped it.
void KillGroup(const Child& c) {
  if (c.pid <= 1) return;
  kill(-c.pid, SIGKILL);
  kill(c.pid, SIGKILL);
}

// The raw wait status waitpid would give for what waitid told.
int RawStatus(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return -1;
  }
}

void Answer(int channel, ReplyKind kind, pid_t pid, int value, int fd = -1) {
  const Reply reply = {kind, pid, value};
  // Never waits: a caller that went away or stopped reading only misses its answer.
  SendWithFds(channel, &reply, sizeof(reply), &fd, fd >= 0 ? 1 : 0, MSG_DONTWAIT);
}

// Every signal at its default disposition and none blocked.
void DefaultSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The forked child for one program: reads its request, places its descriptors, execs.
// Only its own socket and the descriptors of the request reach it from elsewhere.
[[noreturn]] void RunProgram(int channel, pid_t spawner, const std::vector<int>& others) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != spawner) _exit(127);
  // A group of its own, so that whatever it forks is killed with it; the spawner sets
  // it too, whichever of the two comes first.
  if (setpgid(0, 0) != 0) _exit(127);
  for (int fd : others) close(fd);
  RequestHead head;
  struct iovec iov = {&head, sizeof(head)};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  std::vector<int> fds;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); got > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.push_back(fd);
    }
  }
  if (got <= 0 || (static_cast<size_t>(got) < sizeof(head) &&
                   !ReadAll(channel, reinterpret_cast<char*>(&head) + got, sizeof(head) - got)) ||
      head.magic != kRequestMagic || head.blob > kMaxBlob || head.fds != fds.size() ||
      head.fds > kMaxFds || (msg.msg_flags & MSG_CTRUNC) != 0) {
    Answer(channel, kExecFailed, getpid(), EPROTO);
    _exit(127);
  }
  std::vector<char> blob(head.blob + 1, '\0');
  if (!ReadAll(channel, blob.data(), head.blob)) _exit(127);
  std::vector<char*> strings;
  for (size_t at = 0; at < head.blob; at += std::strlen(blob.data() + at) + 1) {
    strings.push_back(blob.data() + at);
  }
  const size_t wanted = static_cast<size_t>(head.programs) + head.args + head.envs;
  if (strings.size() != wanted || head.programs == 0 || head.args == 0) {
    Answer(channel, kExecFailed, getpid(), EPROTO);
    _exit(127);
  }
  std::vector<char*> args(strings.begin() + head.programs,
                          strings.begin() + head.programs + head.args);
  args.push_back(nullptr);
  std::vector<char*> envs(strings.begin() + head.programs + head.args, strings.end());
  envs.push_back(nullptr);

  // Each descriptor first above every number a program gets, then onto its number.
  int top = 2;
  for (size_t i = 0; i < head.fds; ++i) {
    if (head.targets[i] < 0 || head.targets[i] > 1023) _exit(127);
    top = std::max(top, static_cast<int>(head.targets[i]));
  }
  channel = fcntl(channel, F_DUPFD_CLOEXEC, top + 1);
  for (int& fd : fds) fd = fcntl(fd, F_DUPFD_CLOEXEC, top + 1);
  if (channel < 0 || std::find(fds.begin(), fds.end(), -1) != fds.end()) _exit(127);
  std::vector<bool> placed(static_cast<size_t>(top) + 1, false);
  for (size_t i = 0; i < head.fds; ++i) {
    if (dup2(fds[i], head.targets[i]) < 0) _exit(127);
    placed[static_cast<size_t>(head.targets[i])] = true;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (placed[static_cast<size_t>(fd)]) continue;
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, fd) < 0) _exit(127);
    close(null_fd);
    placed[static_cast<size_t>(fd)] = true;
  }
  // Whatever else there is goes at the exec.
  int from = 0;
  for (int fd = 0; fd <= top + 1; ++fd) {
    if (fd <= top && !placed[static_cast<size_t>(fd)]) continue;
    if (fd > from) syscall(SYS_close_range, from, fd - 1, CLOSE_RANGE_CLOEXEC);
    from = fd + 1;
  }
  syscall(SYS_close_range, top + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  DefaultSignals();

  int error = ENOENT;
  for (size_t i = 0; i < head.programs; ++i) {
    execve(strings[i], args.data(), envs.data());
    // As execvp: a candidate that is missing or not allowed makes way for the next.
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  Answer(channel, kExecFailed, getpid(), error);
  _exit(127);
}

// Forks the program of the socket channel and answers with its pid and pidfd.
void Spawn(int main_channel, int channel, std::vector<Child>& children) {
  std::vector<int> others = {main_channel};
  for (const Child& c : children) {
    others.push_back(c.pidfd);
    others.push_back(c.channel);
  }
  const pid_t spawner = getpid();
  const pid_t pid = fork();
  if (pid == 0) RunProgram(channel, spawner, others);
  if (pid < 0) {
    Answer(channel, kNotStarted, -1, errno);
    close(channel);
    return;
  }
  setpgid(pid, pid);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    Answer(channel, kNotStarted, -1, error);
    close(channel);
    return;
  }
  Answer(channel, kStarted, pid, 0, pidfd);
  children.push_back({pid, pidfd, channel, false, false});
}

[[noreturn]] void SpawnerMain() {
  prctl(PR_SET_NAME, kSpawnerName);
  // An ignored SIGCHLD survives the exec and would reap the programs before it could.
  DefaultSignals();
  signal(SIGPIPE, SIG_IGN);
  const int channel = kSpawnerChannel;
  fcntl(channel, F_SETFD, FD_CLOEXEC);
  syscall(SYS_close_range, channel + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  // Ready: its starter waits for this byte.
  if (send(channel, &kReady, 1, MSG_NOSIGNAL) != 1) _exit(1);
  std::vector<Child> children;
  std::vector<struct pollfd> polled;
  // Reaps a program whose end was told and whose run let go.
  const auto reap = [&children](size_t i) {
    const Child& c = children[i];
    while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(c.channel);
    close(c.pidfd);
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    // Per program: its pidfd until it ended, its channel until the run let go of it.
    polled.assign(1, {channel, POLLIN, 0});
    for (const Child& c : children) {
      polled.push_back({c.ended ? -1 : c.pidfd, POLLIN, 0});
      polled.push_back({c.released ? -1 : c.channel, POLLRDHUP, 0});
    }
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Ended programs first: their entries go before a new fork copies them.
    for (size_t i = children.size(); i-- > 0;) {
      Child& c = children[i];
      if (polled[1 + 2 * i].revents != 0 && !c.ended) {
        siginfo_t info = {};
        const int w = waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0 && info.si_pid != c.pid) continue;
        c.ended = true;
        Answer(c.channel, kExited, c.pid, w == 0 ? RawStatus(info) : -1);
      }
      if (polled[2 + 2 * i].revents != 0 && !c.released) {
        c.released = true;
        // A run that lets go of a program still running takes its group with it.
        if (!c.ended) KillGroup(c);
      }
      if (c.ended && c.released) reap(i);
    }
    if (polled[0].revents == 0) continue;
    char kind = 0;
    int fd = -1;
    const ssize_t n = ReceiveWithFd(channel, &kind, 1, &fd);
    if (n < 0 && errno == EAGAIN) continue;
    // The process it serves ended: so do its programs.
    if (n <= 0) break;
    if (fd < 0) continue;
    if (kind == kRun) {
      Spawn(channel, fd, children);
    } else {
      if (kind == kStderr) dup2(fd, STDERR_FILENO);
      close(fd);
    }
  }
  for (const Child& c : children) {
    if (!c.ended) KillGroup(c);
  }
  _exit(0);
}

// The spawner's start: this executable run again as "d3odiv-spawner" with its channel at
// descriptor 3. It serves before any other initialiser of the executable ran.
__attribute__((constructor(101))) void SpawnerEntry(int argc, char** argv, char** /*env*/) {
  if (argc != 1 || argv == nullptr || argv[0] == nullptr ||
      std::strcmp(argv[0], kSpawnerName) != 0) {
    return;
  }
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(kSpawnerChannel, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_SEQPACKET) {
    return;
  }
  SpawnerMain();
}

// ---- This process's side ----

// What the starter of the spawner needs, prepared beforehand: it runs in this process's
// memory until its exec and must neither allocate nor take a lock.
struct SpawnerStart {
  char* const* argv;
  char* const* envp;
  struct sockaddr_un address;
  socklen_t address_size;
  int error;
};

// Started vfork-style, sharing this process's descriptor table (CLONE_FILES): dropping
// the shared table for a new one that copies none of its descriptors closes none of
// them, where closing them (or an exec closing them) would flush each one and wait on a
// hung file system. Raw system calls only, nothing instrumented by a sanitizer.
__attribute__((no_sanitize("address", "thread", "undefined"))) int StartSpawner(void* arg) {
  SpawnerStart* start = static_cast<SpawnerStart*>(arg);
  if (syscall(SYS_close_range, 0, ~0U, CLOSE_RANGE_UNSHARE) != 0) {
    start->error = errno;
    syscall(SYS_exit, 127);
  }
  if (syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR) != 0 ||
      syscall(SYS_dup3, 0, 1, 0) != 1 || syscall(SYS_dup3, 0, 2, 0) != 2 ||
      syscall(SYS_socket, AF_UNIX, SOCK_SEQPACKET, 0) != kSpawnerChannel ||
      syscall(SYS_connect, kSpawnerChannel, &start->address, start->address_size) != 0) {
    start->error = errno;
    syscall(SYS_exit, 127);
  }
  // The kernel's sigaction for SIG_DFL is all zeros, whatever the architecture's layout,
  // and its handler comes first in every layout. A handler of this process must not run
  // on this stack: each goes back to SIG_DFL (the exec would reset them, not before).
  unsigned long dfl[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int sig = 1; sig < 65; ++sig) {
    unsigned long current[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (sig == SIGKILL || sig == SIGSTOP ||
        syscall(SYS_rt_sigaction, sig, nullptr, current, sizeof(unsigned long)) != 0) {
      continue;
    }
    if (current[0] != reinterpret_cast<unsigned long>(SIG_DFL) &&
        current[0] != reinterpret_cast<unsigned long>(SIG_IGN)) {
      syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof(unsigned long));
    }
  }
  const unsigned long no_signals = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof(no_signals));
  syscall(SYS_execve, "/proc/self/exe", start->argv, start->envp);
  start->error = errno;
  syscall(SYS_exit, 127);
  return 127;
}

const size_t kStarterStack = 64 * 1024;
// How long a run waits for the spawner to reap its ended program.
const int kReleaseWaitMs = 1000;
const int kAcceptWaitMs = 10000;

struct SpawnerState {
  std::mutex lock;
  int channel = -1;
  pid_t pid = -1;
  pid_t owner = -1;  // the process the spawner serves (a fork has none)
};

SpawnerState& State() {
  // Never destroyed: threads may still run programs while the process exits.
  static SpawnerState* state = new SpawnerState;
  return *state;
}

// Ends and reaps a spawner that no longer serves (its zombie, or a stuck one).
void Retire(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  for (int tries = 0; tries < 100; ++tries) {
    const pid_t w = waitpid(pid, nullptr, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) return;
    usleep(10000);
  }
}

// A new spawner and its channel; false with errno.
bool Create(int* channel, pid_t* spawner) {
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  SpawnerStart start = {};
  start.address.sun_family = AF_UNIX;
  unsigned char random[8] = {};
  if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
    close(listener);
    return false;
  }
  // An abstract name: nothing in the file system, gone with the socket.
  char name[80];
  int len = snprintf(name, sizeof(name), "%s.%d.", kSpawnerName, static_cast<int>(getpid()));
  for (unsigned char b : random) len += snprintf(name + len, sizeof(name) - len, "%02x", b);
  std::memcpy(start.address.sun_path + 1, name, static_cast<size_t>(len));
  start.address_size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + len);
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&start.address), start.address_size) != 0 ||
      listen(listener, 4) != 0) {
    const int error = errno;
    close(listener);
    errno = error;
    return false;
  }
  char argv0[sizeof(kSpawnerName)];
  std::memcpy(argv0, kSpawnerName, sizeof(kSpawnerName));
  char* const argv[] = {argv0, nullptr};
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  start.argv = argv;
  start.envp = envp.data();

  void* stack = mmap(nullptr, kStarterStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    close(listener);
    return false;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = clone(StartSpawner, static_cast<char*>(stack) + kStarterStack,
                          CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &start);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kStarterStack);
  if (pid < 0 || start.error != 0) {
    close(listener);
    if (pid > 0) Retire(pid);
    errno = pid < 0 ? clone_errno : start.error;
    return false;
  }
  // Its connection waits in the queue already; anyone else's is refused.
  int accepted = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptWaitMs);
  while (accepted < 0) {
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
    struct pollfd pfd = {listener, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) == 0) break;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    struct ucred peer = {};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid) {
      accepted = fd;
    } else {
      close(fd);
    }
  }
  close(listener);
  if (accepted < 0) {
    Retire(pid);
    errno = ETIMEDOUT;
    return false;
  }
  if (fcntl(STDERR_FILENO, F_GETFD) >= 0) {
    const int err = STDERR_FILENO;
    SendWithFds(accepted, &kStderr, 1, &err, 1, 0);
  }
  struct pollfd ready = {accepted, POLLIN, 0};
  char said = 0;
  if (poll(&ready, 1, kAcceptWaitMs) != 1 || recv(accepted, &said, 1, 0) != 1 ||
      said != kReady) {
    close(accepted);
    Retire(pid);
    errno = ECHILD;
    return false;
  }
  *channel = accepted;
  *spawner = pid;
  return true;
}

// Under the state's lock.
bool StartLocked(SpawnerState& state) {
  if (state.owner != getpid()) {
    // A fork's copy of its parent's channel: the spawner serves the parent.
    if (state.channel >= 0) close(state.channel);
    state.channel = -1;
    state.pid = -1;
    state.owner = getpid();
  }
  if (state.channel >= 0) return true;
  if (!Create(&state.channel, &state.pid)) return false;
  return true;
}

void RestartLocked(SpawnerState& state) {
  if (state.channel >= 0) close(state.channel);
  state.channel = -1;
  Retire(state.pid);
  state.pid = -1;
}

// Hands the spawner one program's socket; the spawner is started again once when it
// turns out gone (or stuck: its queue full for seconds).
bool HandOver(int socket_end) {
  SpawnerState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!StartLocked(state)) return false;
    bool sent = false;
    for (int waits = 0; waits < 50; ++waits) {
      sent = SendWithFds(state.channel, &kRun, 1, &socket_end, 1, MSG_DONTWAIT);
      if (sent || errno != EAGAIN) break;
      struct pollfd pfd = {state.channel, POLLOUT, 0};
      poll(&pfd, 1, 100);
    }
    if (sent) return true;
    const int error = errno;
    RestartLocked(state);
    errno = error;
  }
  return false;
}

// The paths execvp would try for name: name itself when it holds a '/', else each PATH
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

void AddString(std::string& blob, const std::string& s) {
  // A string holding a NUL could not be told from two.
  blob.append(s.c_str());
  blob.push_back('\0');
}

// Milliseconds until deadline (none below 0); -1 for a wait without end (wait_ms -1).
int MsLeft(std::chrono::steady_clock::time_point deadline, int wait_ms) {
  if (wait_ms < 0) return -1;
  return static_cast<int>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now())
             .count()));
}

}  // namespace

bool Start() {
  SpawnerState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return StartLocked(state);
}

Run::~Run() {
  if (!_ended && _pidfd >= 0) Kill();
  if (_channel >= 0 && _ended && !_lost) {
    // Letting go of an ended program: the spawner reaps it and closes its end; waited
    // for briefly, so that no zombie of it outlives the run.
    shutdown(_channel, SHUT_WR);
    char byte;
    struct pollfd pfd = {_channel, POLLIN, 0};
    while (poll(&pfd, 1, kReleaseWaitMs) > 0 && recv(_channel, &byte, 1, 0) > 0) {
    }
  }
  if (_channel >= 0) close(_channel);
  if (_pidfd >= 0) close(_pidfd);
}

bool Run::Ask(const Program& program) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  if (!HandOver(sv[1])) {
    const int error = errno;
    close(sv[0]);
    close(sv[1]);
    errno = error;
    return false;
  }
  close(sv[1]);
  _channel = sv[0];

  std::string blob;
  const std::vector<std::string> programs = ProgramCandidates(program.argv[0]);
  for (const std::string& p : programs) AddString(blob, p);
  for (const std::string& a : program.argv) AddString(blob, a);
  size_t envs = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++envs) AddString(blob, *e);
  if (blob.size() > kMaxBlob) {
    errno = E2BIG;
    return false;
  }
  RequestHead head = {};
  head.magic = kRequestMagic;
  head.blob = static_cast<uint32_t>(blob.size());
  head.programs = static_cast<uint32_t>(programs.size());
  head.args = static_cast<uint32_t>(program.argv.size());
  head.envs = static_cast<uint32_t>(envs);
  head.fds = static_cast<uint32_t>(program.fds.size());
  int fds[kMaxFds];
  for (size_t i = 0; i < program.fds.size(); ++i) {
    fds[i] = program.fds[i].first;
    head.targets[i] = program.fds[i].second;
  }
  return SendWithFds(_channel, &head, sizeof(head), fds, program.fds.size(), 0) &&
         WriteAll(_channel, blob.data(), blob.size());
}

bool Run::Start(const Program& program, int wait_ms) {
  if (program.argv.empty() || program.argv[0].empty() || program.fds.size() > kMaxFds) {
    errno = EINVAL;
    return false;
  }
  for (const auto& fd : program.fds) {
    if (fd.second < 0 || fd.second > 1023) {
      errno = EINVAL;
      return false;
    }
  }
  // A spawner that died before it forked started nothing: asked once more, of its
  // successor.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (_channel >= 0) close(_channel);
    _channel = -1;
    if (!Ask(program)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (_pid <= 0 && Receive(MsLeft(deadline, wait_ms))) {
    }
    if (_pid > 0) return true;
    if (errno != ECHILD) return false;
  }
  return false;
}

// Takes one reply, waiting up to timeout_ms; false with errno ETIMEDOUT, ECHILD when
// the spawner is gone, or the errno of a fork that failed.
bool Run::Receive(int timeout_ms) {
  struct pollfd pfd = {_channel, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    errno = ETIMEDOUT;
    return false;
  }
  Reply reply = {};
  int fd = -1;
  const ssize_t n = ready < 0 ? -1 : ReceiveWithFd(_channel, &reply, sizeof(reply), &fd);
  if (n <= 0 || (static_cast<size_t>(n) < sizeof(reply) &&
                 !ReadAll(_channel, reinterpret_cast<char*>(&reply) + n, sizeof(reply) - n))) {
    if (fd >= 0) close(fd);
    _lost = true;
    errno = ECHILD;
    return false;
  }
  switch (reply.kind) {
    case kStarted:
      _pid = reply.pid;
      if (_pidfd >= 0) close(_pidfd);
      _pidfd = fd;
      return true;
    case kNotStarted:
      if (fd >= 0) close(fd);
      errno = reply.value != 0 ? reply.value : EAGAIN;
      return false;
    case kExecFailed:
      _exec_error = reply.value;
      break;
    case kExited:
      _status = reply.value;
      _ended = true;
      break;
    default:
      break;
  }
  if (fd >= 0) close(fd);
  return true;
}

int Run::Wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!_ended) {
    if (!Receive(MsLeft(deadline, timeout_ms))) {
      if (errno == ETIMEDOUT) return 0;
      errno = ECHILD;
      return -1;
    }
  }
  return 1;
}

void Run::Kill() {
  if (_pidfd >= 0) syscall(SYS_pidfd_send_signal, _pidfd, SIGKILL, nullptr, 0);
  // Its group too, which holds whatever it forked (but not what left the group). The
  // spawner keeps the program unreaped while this run holds its channel, so the group's
  // number is no other's: unless the spawner is gone (its end of the channel closed),
  // when the program may be reaped by another and its number taken.
  if (_pid <= 1 || _lost || _channel < 0) return;
  struct pollfd pfd = {_channel, POLLRDHUP, 0};
  if (poll(&pfd, 1, 0) != 0) return;
  kill(-_pid, SIGKILL);
}

}  // namespace BlSpawner
}  // namespace bl
