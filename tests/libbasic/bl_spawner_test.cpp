// The spawner: what a program holds, how its end is told, and the spawner's own life.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bl_function.h"
#include "bl_spawner.h"
#include "zo_test_support.h"

namespace {

using zotest::TempDir;

// The live spawner this process started: its child named "d3odiv-spawner"; -1 when none.
pid_t SpawnerPid() {
  // Walks /proc and takes a process when its parent is this process, it is not a zombie and its
  // command name matches. The calls use getpid() afresh, so after a fork the child finds only a
  // spawner that it started itself.
  const pid_t self = getpid();
  pid_t found = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    // atoi gives 0 for entries such as "self" or "meminfo", so the next check drops everything
    // that is not a process directory.
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // A process may end between readdir and this read; its stat file then yields no line and it is
    // passed over.
    if (!std::getline(stat_file, stat)) continue;
    // pid (comm) state ppid ...
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // The command name may itself hold spaces or parentheses, so the fields are read from after
    // the last ')'. For "12 (a) b) S 1" that leaves " S 1": state S, parent 1.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A killed spawner that has not been waited for still has its entry and its parent, so state Z
    // must be ruled out. The name has 14 characters and fits the 15 the kernel keeps.
    if (ppid == self && state != 'Z' &&
        stat.substr(open + 1, close - open - 1) == "d3odiv-spawner") {
      found = pid;
    }
  }
  closedir(proc);
  return found;
}

std::string Link(const std::string& path) {
  char target[PATH_MAX + 1];
  const ssize_t n = readlink(path.c_str(), target, PATH_MAX);
  // readlink writes no terminating NUL, so the string is built from the returned length. A failure
  // gives an empty string, which ExpectSpawnerClean takes as "no such descriptor".
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A descriptor opened as a request's file would be, and one leaked without close-on-exec.
struct HeldFiles {
  explicit HeldFiles(const TempDir& dir)
      : request_path(dir.path() + "/request-file"), leaked_path(dir.path() + "/leaked-file") {
    // The two opens differ only in O_CLOEXEC: an exec alone would close the first but pass on the
    // second. Neither result is checked here, so a test has to assert both before relying on them.
    request = open(request_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    leaked = open(leaked_path.c_str(), O_RDWR | O_CREAT, 0600);
  }
  ~HeldFiles() {
    close(request);
    close(leaked);
  }
  std::string request_path, leaked_path;
  int request, leaked;
};

// Runs program with its standard output into a pipe; the output and the run's end.
std::string RunCapturing(bl::BlSpawner::Program program, int* status) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Each pair is this process's descriptor, then the number it gets in the program. program is a
  // copy, so the caller's list stays as it was.
  program.fds.push_back({fds[1], STDOUT_FILENO});
  bl::BlSpawner::Run run;
  const bool started = run.Start(program);
  // This process's write end has to go before the loop below, or read would never report the end
  // of the output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The output is drained before Wait, since a program that fills the pipe would block and never
  // end. When the start failed nothing is read.
  for (ssize_t n; started && (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, n);
  close(fds[0]);
  EXPECT_TRUE(started);
  // Wait returns 1 for a program that has ended, 0 for one still running when the time is up, and
  // -1 for one lost with its spawner; the tests below meet all three.
  EXPECT_EQ(run.Wait(30000), 1);
  *status = run.status();
  return out;
}

// The descriptors the program's shell holds, listed by a program of its own.
const char kListFds[] = "ls -l /proc/$$/fd/; true";

TEST(BlSpawner, AProgramHoldsExactlyItsDescriptorsAndStandardOnes) {
  TempDir dir;
  HeldFiles held(dir);
  ASSERT_GE(held.request, 0);
  ASSERT_GE(held.leaked, 0);
  const std::string given_path = dir.path() + "/given";
  const int given = open(given_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(given, 0);
  bl::BlSpawner::Program program;
  // "$$" is the shell's pid, so ls reports the shell's descriptors and not its own. The trailing
  // "true" keeps ls from being the last command, which some shells run in their own place without
  // forking.
  program.argv = {"sh", "-c", kListFds};
  program.fds = {{given, 7}};
  int status = -1;
  const std::string out = RunCapturing(program, &status);
  close(given);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::map<int, std::string> fds;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    // The "total" line that ls prints first has no arrow and is skipped.
    if (arrow == std::string::npos) continue;
    // The number stands between the arrow and the last space before it: "... 00:00 7 ->
    // /tmp/given" gives key 7, and arrow + 4 steps over " -> " to the target.
    fds[std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1))] = line.substr(arrow + 4);
  }
  // Exactly 0, 1, 2 and 7: a fifth entry would mean that something else, such as the file opened
  // without close-on-exec, had reached the program.
  ASSERT_EQ(fds.size(), 4u) << out;
  EXPECT_EQ(fds[0], "/dev/null") << out;
  // The pipe's inode number differs from run to run, so only the prefix is compared.
  EXPECT_EQ(fds[1].rfind("pipe:[", 0), 0u) << out;
  EXPECT_EQ(fds[2], "/dev/null") << out;
  EXPECT_EQ(fds[7], given_path) << out;
}

TEST(BlSpawner, TheEndOfAProgramIsToldAsItWas) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool exited;
    // The exit code when exited is true, otherwise the number of the signal.
    int code_or_signal;
    // Tells a program that could not be executed from one that itself exits with 127; it is 0
    // whenever the program did run.
    int exec_error;
  } cases[] = {
      {"exit code", {"sh", "-c", "exit 7"}, true, 7, 0},
      {"killed by a signal", {"sh", "-c", "kill -KILL $$"}, false, SIGKILL, 0},
      {"not executable", {"/nonexistent/program"}, true, 127, ENOENT},
      {"not on the path", {"no-such-program-anywhere"}, true, 127, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bl::BlSpawner::Program program;
    program.argv = c.argv;
    bl::BlSpawner::Run run;
    // Start succeeds even for a program that does not exist; that failure shows only after Wait,
    // through exec_error.
    ASSERT_TRUE(run.Start(program));
    EXPECT_GT(run.pid(), 0);
    ASSERT_EQ(run.Wait(30000), 1);
    EXPECT_EQ(run.exec_error(), c.exec_error);
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(run.status()));
      EXPECT_EQ(WEXITSTATUS(run.status()), c.code_or_signal);
    } else {
      ASSERT_TRUE(WIFSIGNALED(run.status()));
      EXPECT_EQ(WTERMSIG(run.status()), c.code_or_signal);
    }
  }
}

TEST(BlSpawner, AProgramGetsThisProcesssEnvironment) {
  // A spawner left running by an earlier test is older than this variable, so the program can see
  // it only if the environment is taken when the program is started.
  ASSERT_EQ(setenv("ZO_SPAWNER_TEST", "a value", 1), 0);
  bl::BlSpawner::Program program;
  program.argv = {"sh", "-c", "echo \"$ZO_SPAWNER_TEST\""};
  int status = -1;
  EXPECT_EQ(RunCapturing(program, &status), "a value\n");
  unsetenv("ZO_SPAWNER_TEST");
}

TEST(BlSpawner, AProgramPastItsTimeIsKilledAndReaped) {
  bl::BlSpawner::Program program;
  program.argv = {"sleep", "600"};
  pid_t pid = -1;
  {
    bl::BlSpawner::Run run;
    ASSERT_TRUE(run.Start(program));
    // Kept outside the block because it is needed after the run is gone. Signal 0 only probes, and
    // it would still find a zombie, so a failing kill shows that the program was reaped too.
    pid = run.pid();
    // Running out of time does not end the program; it takes Kill and a second Wait to collect it.
    EXPECT_EQ(run.Wait(300), 0);
    run.Kill();
    ASSERT_EQ(run.Wait(30000), 1);
    ASSERT_TRUE(WIFSIGNALED(run.status()));
    EXPECT_EQ(WTERMSIG(run.status()), SIGKILL);
  }
  // Reaped once its run ended.
  EXPECT_EQ(kill(pid, 0), -1);

  // The same through the argv runner's time limit.
  bl::BlFunction::CommandTimeLimit limit(1);
  std::string out;
  int status = -1;
  // Cleared so that ETIMEDOUT below can only come from this call.
  errno = 0;
  EXPECT_FALSE(bl::BlFunction::ExeArgv({"sleep", "600"}, out, status));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(limit.Expired());
}

// A program ended before its time, by Kill or by its run going away, takes what it
// forked along; neither this process nor the spawner is in its group.
TEST(BlSpawner, AProgramEndedEarlyTakesItsGroupAlong) {
  ASSERT_TRUE(bl::BlSpawner::Start());
  const pid_t spawner = SpawnerPid();
  // The first round ends the program with Kill, the second only by destroying its Run.
  for (const bool by_kill : {true, false}) {
    SCOPED_TRACE(by_kill ? "killed" : "its run gone");
    bl::BlSpawner::Program program;
    // The shell prints the pid of its background sleep, then waits, so both processes are alive
    // when the test ends the program.
    program.argv = {"sh", "-c", "sleep 600 & echo $!; wait"};
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    program.fds.push_back({fds[1], STDOUT_FILENO});
    auto run = std::make_unique<bl::BlSpawner::Run>();
    ASSERT_TRUE(run->Start(program));
    close(fds[1]);
    // The program leads a group of its own, whose id is its pid; the sleep below must be in the
    // same group to be ended along with it.
    EXPECT_EQ(getpgid(run->pid()), run->pid());
    char line[32] = {};
    // One read for the one short line. Reading to the end of file would hang, because the sleep
    // keeps the write end open. The last byte of line stays zero for atoi.
    ASSERT_GT(read(fds[0], line, sizeof(line) - 1), 0);
    close(fds[0]);
    const pid_t child = std::atoi(line);
    ASSERT_GT(child, 0);
    EXPECT_EQ(getpgid(child), run->pid());
    if (by_kill) {
      run->Kill();
      ASSERT_EQ(run->Wait(30000), 1);
      EXPECT_TRUE(WIFSIGNALED(run->status()));
    }
    // In the second round the program is still running here, and this is what must end it.
    run.reset();
    EXPECT_TRUE(zotest::ProcessEnds(child));
  }
  // The same spawner is still alive and can still run a program, so ending the group did not touch
  // it.
  EXPECT_EQ(SpawnerPid(), spawner);
  EXPECT_EQ(kill(spawner, 0), 0);
  EXPECT_TRUE(bl::BlFunction::ExeArgvOk({"true"}));
}

// The spawner's descriptors: none of this process's files, its own close-on-exec.
void ExpectSpawnerClean(pid_t spawner, const HeldFiles& held) {
  const std::string fd_dir = "/proc/" + std::to_string(spawner) + "/fd/";
  int seen = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    const std::string target = Link(fd_dir + std::to_string(fd));
    // An empty target means this number is not open.
    if (target.empty()) continue;
    ++seen;
    SCOPED_TRACE(std::to_string(fd) + " -> " + target);
    EXPECT_NE(target, held.request_path);
    EXPECT_NE(target, held.leaked_path);
    // The standard descriptors are checked against the held files only, not for their kind or
    // their close-on-exec flag.
    if (fd <= 2) continue;
    EXPECT_TRUE(target.rfind("socket:", 0) == 0 || target == "anon_inode:[pidfd]");
    std::ifstream info("/proc/" + std::to_string(spawner) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    unsigned long flags = 0;
    // fdinfo is a list of keys and values such as "pos: 0" and "flags: 02000002"; this stops just
    // after the key, so the next token is the value, which is octal.
    while (info >> key && key != "flags:") {
    }
    ASSERT_TRUE(info >> std::oct >> flags);
    EXPECT_NE(flags & O_CLOEXEC, 0u);
  }
  // Without a minimum, a descriptor directory that could not be read would pass with nothing
  // checked.
  EXPECT_GE(seen, 4);
}

TEST(BlSpawner, TheSpawnerHoldsNoFileOfThisProcessAndComesBackWhenKilled) {
  TempDir dir;
  HeldFiles held(dir);
  ASSERT_TRUE(bl::BlSpawner::Start());
  const pid_t first = SpawnerPid();
  ASSERT_GT(first, 0);

  // A program running when its spawner dies dies with it; the run tells it was lost.
  bl::BlSpawner::Program program;
  program.argv = {"sleep", "600"};
  bl::BlSpawner::Run lost;
  ASSERT_TRUE(lost.Start(program));
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // With the spawner dead nobody can report an exit status, so the run gives -1 instead of waiting
  // out its time.
  EXPECT_EQ(lost.Wait(30000), -1);
  EXPECT_TRUE(zotest::ProcessEnds(lost.pid()));

  // The next program starts a new spawner, from a table that holds these files now.
  EXPECT_TRUE(bl::BlFunction::ExeArgvOk({"true"}));
  const pid_t second = SpawnerPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // The dead one was reaped.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);
  ExpectSpawnerClean(second, held);
  std::ifstream comm("/proc/" + std::to_string(second) + "/comm");
  std::string name;
  EXPECT_TRUE(std::getline(comm, name));
  EXPECT_EQ(name, "d3odiv-spawner");
}

// A process killed while its program runs: the spawner ends too, and takes the program's
// group along (what the program forked as well).
TEST(BlSpawner, ProgramsEndWithTheProcessThatRanThem) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    bl::BlSpawner::Program program;
    program.argv = {"sh", "-c", "sleep 600 & echo $!; wait"};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) _exit(1);
    program.fds.push_back({out[1], STDOUT_FILENO});
    bl::BlSpawner::Run run;
    if (!run.Start(program)) _exit(1);
    close(out[1]);
    char line[32] = {};
    if (read(out[0], line, sizeof(line) - 1) <= 0) _exit(1);
    // The order is spawner, program, then the program's background sleep. SpawnerPid must be
    // called here, as it looks for children of the calling process.
    const pid_t sent[3] = {SpawnerPid(), run.pid(), std::atoi(line)};
    if (write(report[1], sent, sizeof(sent)) != static_cast<ssize_t>(sizeof(sent))) _exit(1);
    // The child stays until SIGKILL, which runs no destructor, so the Run inside it cannot be what
    // ends the program.
    for (;;) pause();
  }
  // If the child exits early, read then returns 0 instead of blocking, and the size check below
  // fails.
  close(report[1]);
  pid_t got[3] = {0, 0, 0};
  const ssize_t n = read(report[0], got, sizeof(got));
  close(report[0]);
  // Killed before the size is asserted, so a failed report does not leave the child behind.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(got)));
  for (const pid_t pid : got) {
    SCOPED_TRACE(pid);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(zotest::ProcessEnds(pid));
  }
}

// A fork of this process gets a spawner of its own, whose programs end with the fork.
TEST(BlSpawner, AForkHasASpawnerOfItsOwn) {
  // Started before the fork, so the child inherits whatever this process remembers of its spawner
  // and must still start another.
  ASSERT_TRUE(bl::BlSpawner::Start());
  const pid_t parents = SpawnerPid();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    const bool ran = bl::BlFunction::ExeArgvOk({"true"});
    const pid_t own = SpawnerPid();
    // The flag travels as a pid_t so that one array and one write carry both answers.
    const pid_t sent[2] = {ran ? 1 : 0, own};
    _exit(write(report[1], sent, sizeof(sent)) == sizeof(sent) ? 0 : 1);
  }
  close(report[1]);
  pid_t got[2] = {0, 0};
  EXPECT_EQ(read(report[0], got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(got[0], 1);
  EXPECT_GT(got[1], 0);
  EXPECT_NE(got[1], parents);
  // The fork's start and end left this process's own spawner in place.
  EXPECT_EQ(SpawnerPid(), parents);
}

}  // namespace
