// bl::BlSpawner: every program this process runs is started by a spawner, a small
// process of its own whose descriptor table holds none of this process's descriptors.
//
// A program started straight from this process would get a copy of its descriptor table,
// and exec closes the copies marked close-on-exec: each close of a file on a hung file
// system flushes and waits, so one request holding such a file open would stall every
// other request's programs in exec. The spawner runs this same executable, started with
// an empty table (nothing of this process is copied, so nothing is closed), and is asked
// over a socket to fork and exec each program; it reports the pid and the exit status.
// The descriptors a program must get (pipes for its output) go to the program alone,
// never through the spawner's own table.
#ifndef LIBBASIC_BL_SPAWNER_H_
#define LIBBASIC_BL_SPAWNER_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace bl {
namespace BlSpawner {

// Makes sure the spawner runs: started when there is none (or it died, or this process
// is a fork of the one that started it). A process calls it once before its first
// request; a run starts it as well when needed. False (errno set) when it cannot start.
bool Start();

struct Program {
  // argv[0] is looked for as execvp does, in this process's PATH.
  std::vector<std::string> argv;
  // (descriptor of this process, its number in the program): the program holds these
  // and 0, 1, 2, nothing else; a standard one not given is /dev/null.
  std::vector<std::pair<int, int>> fds;
};

// One program run through the spawner. The program runs with this process's
// environment, signals at their defaults and none blocked, in a process group of its
// own, and dies with the spawner (which ends with this process, killing the groups of
// the programs still running). An ended program is reaped when its run ends.
class Run {
 public:
  Run() = default;
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Asks for the program and waits (up to wait_ms, -1: without end) until it runs; false
  // with errno when it was not started (a program that cannot be executed is only known
  // at its end: see exec_error).
  bool Start(const Program& program, int wait_ms = 30000);
  pid_t pid() const { return _pid; }
  // Waits up to timeout_ms (-1: without end) for the program's end: 1 it ended (status),
  // 0 not yet, -1 lost (the spawner died, errno ECHILD).
  int Wait(int timeout_ms);
  // The raw wait status once it ended.
  int status() const { return _status; }
  // errno of an exec that failed (the program then ends with status 127), else 0.
  int exec_error() const { return _exec_error; }
  // SIGKILL to the program, by its pidfd (never a pid reused since), and to its process
  // group: each program starts in a group of its own, and what it forks stays there
  // unless it leaves (a daemon that detaches). Never this process nor the spawner.
  // A run that ends before its program did kills it so too.
  void Kill();

 private:
  bool Ask(const Program& program);
  bool Receive(int timeout_ms);

  int _channel = -1;
  int _pidfd = -1;
  pid_t _pid = -1;
  bool _ended = false;
  // The spawner went away: the program is no longer kept from being reaped.
  bool _lost = false;
  int _status = -1;
  int _exec_error = 0;
};

}  // namespace BlSpawner
}  // namespace bl

#endif  // LIBBASIC_BL_SPAWNER_H_
