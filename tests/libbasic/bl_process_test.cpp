#include "bl_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bl_sysinfo.h"
#include "zo_test_support.h"

namespace {

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

using zotest::ReadFile;
using zotest::RunCapture;

// When started with ZO_PROCESS_ROLE=name, the binary prints its program name
// and exits before any test runs (used to run it from a long path).
struct RoleRunner {
  RoleRunner() {
    const char* role = getenv("ZO_PROCESS_ROLE");
    if (role != nullptr && std::strcmp(role, "name") == 0) {
      std::string name = bl::BlSysInfo::GetProgramName();
      std::printf("name=[%s]\n", name.c_str());
      std::fflush(stdout);
      _exit(0);
    }
  }
} role_runner;

TEST(BlProcess, IdsNamesAndPaths) {
  const std::string exe = SelfExe();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(bl::BlProcess::GetCurrentID(), static_cast<int>(getpid()));
  EXPECT_EQ(bl::BlProcess::GetCurrentName(), exe.substr(exe.rfind('/') + 1));
  EXPECT_EQ(bl::BlSysInfo::GetProgramName(), "bl_process_test");

  testing::internal::CaptureStdout();
  const std::string dir = bl::BlProcess::GetImagePath();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dir, exe.substr(0, exe.rfind('/') + 1));
  EXPECT_EQ(out, "/proc/self/exe -> [" + exe + "]\n");
}

TEST(BlProcess, ProgramNameOfOverlongPathIsEmpty) {
  zotest::TempDir tmp("bl_process_test");
  const std::string& root = tmp.path();
  ASSERT_FALSE(root.empty());
  // Directories of 200 characters each, so the link target passes 255.
  const std::string deep = root + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  std::error_code ec;
  std::filesystem::create_directories(deep, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string short_copy = root + "/prog";
  const std::string long_copy = deep + "/prog";
  for (const std::string& copy : {short_copy, long_copy}) {
    // Copied without a shell: the build tree's path may hold spaces.
    std::filesystem::copy_file(SelfExe(), copy, ec);
    ASSERT_FALSE(ec) << copy << ": " << ec.message();
  }
  EXPECT_EQ(RunCapture("ZO_PROCESS_ROLE=name " + short_copy), "name=[prog]\n");
  EXPECT_EQ(RunCapture("ZO_PROCESS_ROLE=name " + long_copy),
            "Current System Not Surport Proc.\nname=[]\n");
}

// The single-instance checks run in a child with its own mount namespace and
// a fresh tmpfs on /run (/var/run points there), so the host's pid files are
// never touched. Children forked from it share the executable and so the
// program name, like two starts of the same program.
class PidLock {
 public:
  // Runs every step; 0 when all held, otherwise the number of the failing step.
  static int Run() {
    if (unshare(CLONE_NEWNS) != 0) return 1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
    if (mount("none", "/run", "tmpfs", 0, "mode=0755") != 0) return 3;
    umask(022);
    const std::string path = "/var/run/zo/" + bl::BlSysInfo::GetProgramName() + ".pid";
    struct stat st;
    if (stat("/var/run/zo", &st) == 0) return 4;

    // A first instance takes the lock and holds it until told to go.
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return 5;
    pid_t holder = fork();
    if (holder == 0) {
      close(ready[0]);
      close(release[1]);
      char result = bl::BlProcess::IsAlreadyRunning() ? 'T' : 'F';
      // The pid file's descriptor must not leak into programs the agent runs.
      result = (result == 'F' && !PidFileLeaks(path)) ? 'F' : 'X';
      if (write(ready[1], &result, 1) != 1) _exit(1);
      char c;
      if (read(release[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char result = 0;
    if (read(ready[0], &result, 1) != 1 || result != 'F') return 6;
    const std::string holder_content = std::to_string(holder) + "\n" + std::string(1, '\0');
    if (ReadFile(path) != holder_content) return 7;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0644) return 8;
    if (stat("/var/run/zo", &st) != 0 || !S_ISDIR(st.st_mode)) return 9;

    // A second instance is refused, says so, and leaves the file alone.
    std::string err;
    if (RunChild(&err) != 1) return 10;
    if (err.find("ERROR: the " + bl::BlSysInfo::GetProgramName() + " already running...") ==
        std::string::npos) {
      return 11;
    }
    if (ReadFile(path) != holder_content) return 12;

    // Once the holder has gone, its stale file does not block a new start.
    close(release[1]);
    int status = 0;
    if (waitpid(holder, &status, 0) != holder) return 13;
    if (RunChild(&err) != 0) return 14;
    if (err.find("SUCESS: the " + bl::BlSysInfo::GetProgramName() + " begin running...") ==
        std::string::npos) {
      return 15;
    }

    // A process does not conflict with its own lock.
    if (bl::BlProcess::IsAlreadyRunning() || bl::BlProcess::IsAlreadyRunning()) return 16;
    if (ReadFile(path) != std::to_string(getpid()) + "\n" + std::string(1, '\0')) return 17;

    // A read-only /var/run without the directory: the file cannot be opened.
    if (mount("none", "/run", "tmpfs", MS_RDONLY, nullptr) != 0) return 18;
    if (RunChild(&err) != 1 || err.find("can't open " + path) == std::string::npos) return 19;
    return 0;
  }

 private:
  // Forks a process that runs the check; 0 for false, 1 for true. Its
  // standard error (where the trace lines go) is returned in *err.
  static int RunChild(std::string* err) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      dup2(pipefd[1], 2);
      _exit(bl::BlProcess::IsAlreadyRunning() ? 1 : 0);
    }
    close(pipefd[1]);
    err->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) err->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // True when a descriptor on the pid file would survive an exec. The links
  // name the file under /run, where /var/run points.
  static bool PidFileLeaks(const std::string& path) {
    for (int fd = 3; fd < 1024; ++fd) {
      char link[64], target[4096];
      std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::string(target) == path.substr(std::strlen("/var")) &&
          (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
        return true;
      }
    }
    return false;
  }
};

TEST(BlProcess, SingleInstanceLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(PidLock::Run());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the number of the failing step in PidLock::Run";
}

TEST(BlProcess, LockFileRefusesABadDescriptor) { EXPECT_EQ(bl::LockFile(-1), -1); }

}  // namespace
