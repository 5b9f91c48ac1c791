// The shell runners and the argv runner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bl_data_file.h"
#include "bl_function.h"
#include "zo_test_support.h"

namespace {

namespace fs = std::filesystem;

using zotest::TempDir;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const size_t kMiB = 1024 * 1024;

TEST(BlFunctionShell, TextFormIgnoresTheExitStatus) {
  struct Case {
    const char* cmd;
    bool result;
    std::string output;
  } cases[] = {
      {"exit 1", true, ""},
      {"printf 'a\\nb\\n'", true, "a\nb\n"},
      {"echo only-on-stderr 1>&2", true, ""},
      {"printf 'ab\\0cd'", true, "ab"},  // cut at the first NUL
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(bl::BlFunction::ExeSystem(c.cmd, &out), c.result) << c.cmd;
    EXPECT_EQ(out, c.output) << c.cmd;
  }
  std::string out;
  EXPECT_FALSE(bl::BlFunction::ExeSystem("", &out));
  EXPECT_FALSE(bl::BlFunction::ExeSystem("true", static_cast<std::string*>(nullptr)));
}

TEST(BlFunctionShell, ErrorJoinedForm) {
  struct Case {
    const char* cmd;
    std::string output;
  } cases[] = {
      {"sh -c 'echo only-on-stderr 1>&2'", "only-on-stderr\n"},
      // Already redirects: runs unchanged, so the error text stays away.
      {"echo kept; echo dropped 2>/dev/null 1>&2", "kept\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(bl::BlFunction::ExeCmd(c.cmd, &out)) << c.cmd;
    EXPECT_EQ(out, c.output) << c.cmd;
  }
  std::string out;
  EXPECT_FALSE(bl::BlFunction::ExeCmd("", &out));
  EXPECT_FALSE(bl::BlFunction::ExeCmd("true", nullptr));
}

TEST(BlFunctionShell, OutputBeyondOneMebibyteIsCut) {
  struct Case {
    size_t printed;
    bool result;
    size_t kept;
  } cases[] = {{2 * kMiB, false, kMiB}, {kMiB, true, kMiB}, {kMiB - 1, true, kMiB - 1}};
  for (const Case& c : cases) {
    std::string out;
    std::string cmd = "head -c " + std::to_string(c.printed) + " /dev/zero | tr '\\0' a";
    EXPECT_EQ(bl::BlFunction::ExeSystem(cmd, &out), c.result) << c.printed;
    EXPECT_EQ(out.size(), c.kept) << c.printed;
    EXPECT_EQ(out.find_first_not_of('a'), std::string::npos);
  }
}

TEST(BlFunctionShell, LineForms) {
  struct Case {
    const char* cmd;
    bool list_result;
    int exit_code;
    std::vector<std::string> lines;
  } cases[] = {
      {"exit 1", false, 1, {}},
      {"exit 3", false, 3, {}},
      {"printf 'a\\nbb\\n'", true, 0, {"a", "bb"}},
      {"printf 'a\\nlast'", true, 0, {"a", "last"}},
      {"printf 'x\\n'; exit 2", false, 2, {"x"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"kept"};
    EXPECT_EQ(bl::BlFunction::ExeSystem(c.cmd, lines), c.list_result) << c.cmd;
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, expected) << c.cmd;
    std::vector<std::string> lines2;
    EXPECT_EQ(bl::BlFunction::ExeSystem2(c.cmd, lines2), c.exit_code) << c.cmd;
    EXPECT_EQ(lines2, c.lines) << c.cmd;
  }
  std::vector<std::string> none;
  EXPECT_FALSE(bl::BlFunction::ExeSystem(std::string(), none));
  EXPECT_EQ(bl::BlFunction::ExeSystem2(std::string(), none), -1);
}

TEST(BlFunctionShell, LongLinesArriveInPieces) {
  std::vector<std::string> lines;
  EXPECT_TRUE(bl::BlFunction::ExeSystem("head -c 2000 /dev/zero | tr '\\0' z; echo", lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 1023u);
  EXPECT_EQ(lines[1].size(), 977u);
}

TEST(BlFunctionShell, SignalEndsGiveTheRawStatus) {
  std::vector<std::string> lines;
  EXPECT_EQ(bl::BlFunction::ExeSystem2("kill -9 $$", lines), 9);
}

TEST(BlFunctionArgv, ExitStatusAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"true"}, 0, ""},
      {{"sh", "-c", "exit 7"}, 7, ""},
      {{"sh", "-c", "echo out; echo err 1>&2"}, 0, "out\nerr\n"},
      {{"printf", "%s|", "a b", "$(id)", "`id`", "*", ";x"}, 0, "a b|$(id)|`id`|*|;x|"},
      {{"cat"}, 0, ""},  // stdin is /dev/null: no wait for input
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    int status = -1;
    ASSERT_TRUE(bl::BlFunction::ExeArgv(c.argv, out, status)) << bl::BlFunction::JoinArgv(c.argv);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << bl::BlFunction::JoinArgv(c.argv);
    EXPECT_EQ(out, c.output) << bl::BlFunction::JoinArgv(c.argv);
    std::string ok_out;
    EXPECT_EQ(bl::BlFunction::ExeArgvOk(c.argv, &ok_out), c.exit_code == 0);
    EXPECT_EQ(ok_out, c.output);
  }
}

TEST(BlFunctionArgv, NoShellInterpretation) {
  TempDir dir;
  std::string marker = dir.path() + "/marker";
  std::string arg = "x; touch " + marker + " $(touch " + marker + ")";
  EXPECT_TRUE(bl::BlFunction::ExeArgvOk({"echo", arg}));
  EXPECT_FALSE(fs::exists(marker));
  // A program name with shell syntax is a name, not a command line.
  std::string out;
  int status = 0;
  EXPECT_FALSE(bl::BlFunction::ExeArgv({"true; touch " + marker}, out, status));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(BlFunctionArgv, MissingProgramOrEmptyArgv) {
  std::string out;
  int status = 0;
  EXPECT_FALSE(bl::BlFunction::ExeArgv({"/nonexistent/program"}, out, status));
  EXPECT_FALSE(bl::BlFunction::ExeArgv({"no-such-program-anywhere"}, out, status));
  EXPECT_FALSE(bl::BlFunction::ExeArgv({}, out, status));
  EXPECT_FALSE(bl::BlFunction::ExeArgvOk({}));
}

// A program that outlives its thread's limit is killed, whether it still holds its
// output open or not; one within the limit runs as without one.
// Runs script (which writes its pid into pid_file) under the thread's bounds: it ends
// printing "done" when `ends`, else it is killed (ETIMEDOUT); either way it is gone
// (reaped: no zombie of that pid is left either).
void ExpectEndsOrKilled(const std::string& script, const std::string& pid_file, bool ends) {
  std::string out;
  int status = -1;
  errno = 0;
  const bool ran = bl::BlFunction::ExeArgv({"sh", "-c", script}, out, status);
  EXPECT_EQ(ran, ends);
  if (ends) {
    EXPECT_EQ(out, "done\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  std::ifstream pid_in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(pid_in >> pid) << pid_file;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(BlFunctionArgv, ATimeLimitKillsAProgramThatHangs) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  struct Case {
    const char* what;
    std::string script;
    bool ends;
  } cases[] = {
      {"ends in time", "echo $$ > " + pid_file + "; echo done", true},
      {"hangs writing nothing", "echo $$ > " + pid_file + "; exec sleep 600", false},
      {"hangs with its output closed",
       "echo $$ > " + pid_file + "; exec >/dev/null 2>&1; exec sleep 600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file);
    bl::BlFunction::CommandTimeLimit limit(1);
    ExpectEndsOrKilled(c.script, pid_file, c.ends);
    EXPECT_EQ(limit.Expired(), !c.ends);
  }
}

TEST(BlFunctionArgv, TimeLimitsNestAndEnd) {
  std::string out;
  int status = -1;
  {
    bl::BlFunction::CommandTimeLimit outer(1);
    {
      bl::BlFunction::CommandTimeLimit inner(5);
      // The innermost bound holds: the program runs past the outer one to its end.
      EXPECT_TRUE(bl::BlFunction::ExeArgv({"sleep", "2"}, out, status));
      EXPECT_FALSE(outer.Expired());
    }
    EXPECT_FALSE(bl::BlFunction::ExeArgv({"sleep", "600"}, out, status));
    EXPECT_TRUE(outer.Expired());
  }
  // The limit ended with its object.
  EXPECT_TRUE(bl::BlFunction::ExeArgv({"sleep", "2"}, out, status));
}

TEST(BlFunctionArgv, AStallLimitKillsOnlyAProgramThatStopsMoving) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  // Each echo is a write of the shell itself, which its I/O counters show.
  const auto writing = [&](const std::string& times) {
    return "echo $$ > " + pid_file + "; i=0; while [ $i -lt " + times + " ]; do echo x >> " +
           dir.path() + "/log; sleep 0.1; i=$((i+1)); done; ";
  };
  struct Case {
    const char* what;
    std::string script;
    bool ends;
  } cases[] = {
      {"keeps writing for three times the limit", writing("30") + "echo done", true},
      {"stops writing", writing("3") + "exec sleep 600", false},
      {"stops writing with its output closed",
       writing("3") + "exec >/dev/null 2>&1; exec sleep 600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file);
    bl::BlFunction::CommandStallLimit limit(1);
    ExpectEndsOrKilled(c.script, pid_file, c.ends);
  }
}

// What a program forks goes with it when it is killed at a bound: a child that would
// write a file after the bound never does, whether the bound is of time or of progress.
TEST(BlFunctionArgv, AProgramKilledAtItsBoundTakesItsChildrenAlong) {
  TempDir dir;
  const std::string child_pid = dir.path() + "/child-pid";
  const std::string marker = dir.path() + "/written-late";
  // The child lets go of the output, so only the bound ends the run.
  const std::string forks = "sh -c 'echo $$ > \"$0\"; sleep 2; echo late > \"$1\"' " +
                            child_pid + " " + marker + " </dev/null >/dev/null 2>&1 & ";
  for (const bool by_time : {true, false}) {
    SCOPED_TRACE(by_time ? "time limit" : "stall limit");
    fs::remove(child_pid);
    std::unique_ptr<bl::BlFunction::CommandTimeLimit> time;
    std::unique_ptr<bl::BlFunction::CommandStallLimit> stall;
    if (by_time) {
      time.reset(new bl::BlFunction::CommandTimeLimit(1));
    } else {
      stall.reset(new bl::BlFunction::CommandStallLimit(1));
    }
    std::string out;
    int status = -1;
    errno = 0;
    EXPECT_FALSE(bl::BlFunction::ExeArgv(
        {"sh", "-c", forks + "while [ ! -s " + child_pid + " ]; do sleep 0.1; done; exec sleep 600"},
        out, status));
    EXPECT_EQ(errno, ETIMEDOUT);
    std::ifstream pid_in(child_pid);
    pid_t child = 0;
    ASSERT_TRUE(pid_in >> child) << child_pid;
    EXPECT_TRUE(zotest::ProcessEnds(child));
    EXPECT_FALSE(fs::exists(marker));
  }
  // Neither this process nor its spawner was in the killed group: the next program runs.
  EXPECT_TRUE(bl::BlFunction::ExeArgvOk({"true"}));
}

// A program with children that ends in time is told as before, and a child that left its
// group (a daemon that detaches) runs on after it.
TEST(BlFunctionArgv, AProgramWithChildrenThatEndsInTimeIsLeftAlone) {
  TempDir dir;
  const std::string marker = dir.path() + "/written-later";
  bl::BlFunction::CommandTimeLimit limit(5);
  std::string out;
  int status = -1;
  ASSERT_TRUE(bl::BlFunction::ExeArgv(
      {"sh", "-c", "(sleep 0.2; echo child) & echo parent; wait; exit 3"}, out, status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(out, "parent\nchild\n");

  ASSERT_TRUE(bl::BlFunction::ExeArgv(
      {"sh", "-c",
       "setsid sh -c 'sleep 1; echo later > \"$0\"' " + marker +
           " </dev/null >/dev/null 2>&1 & echo started"},
      out, status));
  EXPECT_EQ(out, "started\n");
  bool written = false;
  for (int i = 0; i < 1000 && !written; ++i) {
    written = zotest::ReadFile(marker) == "later\n";
    if (!written) usleep(10000);
  }
  EXPECT_TRUE(written);
  EXPECT_FALSE(limit.Expired());
}

// The default bound for the test's length, put back afterwards.
class DefaultLimit {
 public:
  explicit DefaultLimit(int seconds) : _previous(bl::BlFunction::DefaultCommandLimit()) {
    bl::BlFunction::SetDefaultCommandLimit(seconds);
  }
  ~DefaultLimit() { bl::BlFunction::SetDefaultCommandLimit(_previous); }

 private:
  int _previous;
};

// A program started with no scope of its own is bounded; a long run judged by its
// progress is never cut while it moves.
TEST(BlFunctionArgv, EveryProgramHasABoundByDefault) {
  DefaultLimit limit(1);
  TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  const std::string hangs = "echo $$ > " + pid_file + "; exec sleep 600";
  const std::string writing = "echo $$ > " + pid_file +
                              "; i=0; while [ $i -lt 30 ]; do echo x >> " + dir.path() +
                              "/log; sleep 0.1; i=$((i+1)); done; ";
  enum Scope { kNone, kZeroLimit, kProgress };
  struct Case {
    const char* what;
    Scope scope;
    std::string script;
    bool ends;
  } cases[] = {
      {"no scope: a program that hangs", kNone, hangs, false},
      {"a limit of 0 is the default", kZeroLimit, hangs, false},
      {"a long run that keeps moving for three times the bound", kProgress, writing + "echo done",
       true},
      {"a long run that stops moving", kProgress, writing + "exec sleep 600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file);
    std::unique_ptr<bl::BlFunction::CommandTimeLimit> zero;
    std::unique_ptr<bl::BlFunction::CommandProgressBound> progress;
    if (c.scope == kZeroLimit) zero.reset(new bl::BlFunction::CommandTimeLimit(0));
    if (c.scope == kProgress) progress.reset(new bl::BlFunction::CommandProgressBound());
    ExpectEndsOrKilled(c.script, pid_file, c.ends);
  }
  // The shell runners have the same bound.
  std::vector<std::string> lines;
  EXPECT_EQ(bl::BlFunction::ExeSystem2("echo started; exec sleep 600", lines), -1);
  EXPECT_EQ(lines, std::vector<std::string>{"started"});
  std::string out;
  EXPECT_FALSE(bl::BlFunction::ExeSystem("exec sleep 600", &out));
}

int judge_moves = 0;

bool StopAfterThreeMoves(bool moved) {
  if (moved) ++judge_moves;
  return judge_moves < 3;
}

TEST(BlFunctionArgv, AStallJudgeSeesTheMovesAndMayEndTheProgram) {
  TempDir dir;
  std::string out;
  int status = -1;
  {
    // Moving all the time, ended by its judge alone.
    bl::BlFunction::CommandStallLimit limit(0, StopAfterThreeMoves);
    errno = 0;
    EXPECT_FALSE(bl::BlFunction::ExeArgv(
        {"sh", "-c", "while :; do echo x >> \"$0\"; sleep 0.1; done", dir.path() + "/log"}, out,
        status));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(judge_moves, 3);
  }
  // The watch ended with its object: a program standing still runs to its end.
  EXPECT_TRUE(bl::BlFunction::ExeArgvOk({"sleep", "1"}));
}

TEST(BlFunctionArgv, OutputIsCappedAndTheRestDrained) {
  std::string out;
  int status = -1;
  // The program writes far more than is kept; it must still end normally.
  ASSERT_TRUE(bl::BlFunction::ExeArgv({"head", "-c", "5000000", "/dev/zero"}, out, status, 1000));
  EXPECT_EQ(out.size(), 1000u);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BlFunctionArgv, SignalStatusIsRaw) {
  std::string out;
  int status = 0;
  ASSERT_TRUE(bl::BlFunction::ExeArgv({"sh", "-c", "kill -TERM $$"}, out, status));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(bl::BlFunction::ExeArgvOk({"sh", "-c", "kill -TERM $$"}));
}

TEST(BlFunctionArgv, ProgramsStartWithSignalsUnblocked) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::string out;
  int status = 0;
  bool ran = bl::BlFunction::ExeArgv({"sh", "-c", "kill -TERM $$; sleep 5"}, out, status);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(BlFunctionArgv, NoDescriptorLeaksIntoPrograms) {
  TempDir dir;
  std::string path = dir.path() + "/held-open";
  bl::BlDataFile held;
  ASSERT_TRUE(held.Open(path, false, false, false));
  std::string out;
  ASSERT_TRUE(bl::BlFunction::ExeArgvOk({"ls", "-l", "/proc/self/fd/"}, &out));
  EXPECT_EQ(out.find(path), std::string::npos) << out;
  // Standard output and error are the one pipe; its read end stays with the runner.
  size_t at = out.find(" 1 -> pipe:[");
  ASSERT_NE(at, std::string::npos) << out;
  std::string pipe = out.substr(at + 5, out.find(']', at) - at - 4);
  EXPECT_EQ(Count(out, pipe), 2u) << out;
  // Beyond 0, 1, 2 and ls's own listing, the program holds only what this process holds
  // without close-on-exec: nothing the runner opened (its /dev/null included).
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.find("/fd", arrow) != std::string::npos) continue;
    const int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
    if (fd <= 2) continue;
    const int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) == 0) << line;
  }
  std::string shell_out;
  ASSERT_TRUE(bl::BlFunction::ExeSystem("ls -l /proc/self/fd/", &shell_out));
  EXPECT_EQ(shell_out.find(path), std::string::npos) << shell_out;
}

TEST(BlFunctionArgv, JoinArgv) {
  EXPECT_EQ(bl::BlFunction::JoinArgv({}), "");
  EXPECT_EQ(bl::BlFunction::JoinArgv({"qemu-img", "info", "/a b.qcow2"}), "qemu-img info /a b.qcow2");
}

TEST(BlFunctionArgv, ProgramsStartWithSigpipeAtItsDefault) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  std::string out;
  const bool ran = bl::BlFunction::ExeArgvOk({"grep", "^SigIgn:", "/proc/self/status"}, &out);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(ran) << out;
  const unsigned long long ignored = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
}

// A program dies with the process that started it, however that ends.
TEST(BlFunctionArgv, ProgramsDieWithTheirStarter) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    std::string out;
    int status = 0;
    bl::BlFunction::ExeArgv({"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pid_file}, out,
                            status);
    _exit(0);
  }
  pid_t program = 0;
  for (int i = 0; i < 500 && program == 0; ++i) {
    std::ifstream f(pid_file);
    if (!(f >> program)) {
      program = 0;
      usleep(10000);
    }
  }
  ASSERT_GT(program, 0);
  kill(starter, SIGKILL);
  waitpid(starter, nullptr, 0);
  // Gone, or a zombie until init reaps it.
  EXPECT_TRUE(zotest::ProcessEnds(program));
}

}  // namespace
