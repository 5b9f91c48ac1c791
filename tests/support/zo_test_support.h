// Helpers shared by the tests: a private temporary directory, whole-file reads and
// writes, random uuids, bound ports, a shell command's output, probe runs of a copy of
// the test executable, and checks (GoogleTest bodies included) run in a child process
// that has a mount namespace of its own, so tests can mount tmpfs without touching the
// host's mount table.
#ifndef TESTS_SUPPORT_ZO_TEST_SUPPORT_H_
#define TESTS_SUPPORT_ZO_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace zotest {

// A directory /tmp/<tag>.XXXXXX made with mkdtemp; removed with all it holds when the
// object goes. path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "zo_test") {
    std::string tmpl = "/tmp/" + tag + ".XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when the name exists, whatever it is; a link is not followed.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Today's date in local time, as "YYYY-MM-DD" (the daily log files carry it).
inline std::string LocalDate() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[16];
  strftime(buf, sizeof(buf), "%Y-%m-%d", &local);
  return buf;
}

// A fresh random uuid in lower-case text form.
inline std::string NewUuid() {
  std::string uuid = ReadFile("/proc/sys/kernel/random/uuid");
  if (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  return uuid;
}

// Replaces the file's content with `bytes`; false when that did not fully succeed.
inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

// True once process pid is gone or a zombie (dead, its parent yet to reap it), looked
// at every 10 ms for up to wait_ms.
inline bool ProcessEnds(pid_t pid, int wait_ms = 5000) {
  for (int waited = 0;; waited += 10) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
    if (waited >= wait_ms) return false;
    usleep(10000);
  }
}

// What a shell command line writes to its standard output.
inline std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The local port a socket is bound to (IPv4 or IPv6); -1 when it cannot be told.
inline int BoundPort(int fd) {
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Whether this run must have a libvirtd (scripts/services.sh started one): tests that
// cannot reach it then fail instead of being skipped.
// A connected loopback TCP pair (the agent's own kind of connection); -1s on failure.
inline void LoopbackTcpPair(int* sender, int* receiver) {
  *sender = *receiver = -1;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) close(listener);
    return;
  }
  *sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(*sender, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    *receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  close(listener);
}

inline bool LibvirtRequired() {
  const char* required = std::getenv("ZO_REQUIRE_LIBVIRT");
  return required != nullptr && std::string(required) == "1";
}

// Everything that can still be read from `fd` until its end (or an error).
inline std::string ReadToEnd(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Runs a copy of the running test executable placed at <dir>/probe (dir is made when
// missing), with the environment variable `env` set to "1": the copy's main then does a
// probe's work instead of the tests, and sees itself in `dir`. What it wrote to its
// standard output and error goes to *output; true when it exited with status 0.
inline bool RunCopyOfSelf(const std::string& dir, const char* env, std::string* output) {
  output->clear();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string exe = dir + "/probe";
  std::filesystem::copy_file("/proc/self/exe", exe,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    *output = "cannot copy the test executable to " + exe + ": " + ec.message();
    return false;
  }
  std::vector<std::string> env_strings{std::string(env) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  *output = ReadToEnd(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves the calling process into a new mount namespace whose mounts no longer
// propagate to the host. "" on success, otherwise what failed.
inline std::string PrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare failed: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make-rprivate failed: ") + std::strerror(errno);
  }
  return "";
}

// Runs `check` in a forked child inside a private mount namespace. The check returns ""
// when it holds, otherwise what went wrong; that text is handed back.
inline std::string InMountNamespace(const std::function<std::string()>& check) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string result = PrivateMountNamespace();
    if (result.empty()) result = check();
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string result = ReadToEnd(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child did not finish: " + result;
  return result;
}

inline bool MountTmpfs(const std::string& dir, const std::string& options = "size=1m") {
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

#ifdef ZO_SOURCE_DIR
// Inside a private mount namespace: makes `dir` exist there without creating anything
// on the host (tests/support/zo_private_dirs.py). "" on success, otherwise what failed.
inline std::string PrivateDirectory(const std::string& dir) {
  const std::string script = std::string(ZO_SOURCE_DIR) + "/tests/support/zo_private_dirs.py";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    execlp("python3", "python3", "-I", "-S", script.c_str(), dir.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "no private directory " + dir;
  return "";
}

// Runs a test body in a child inside a private mount namespace, with a fresh tmpfs on
// `dir` (made first when missing, in that namespace only). The body may use GoogleTest
// assertions; they report from the child, and any failure there fails the calling test.
inline void OnTmpfsInMountNamespace(const std::string& dir, const std::string& options,
                                    const std::function<void()>& body) {
  const std::string failure = InMountNamespace([&]() -> std::string {
    const std::string made = PrivateDirectory(dir);
    if (!made.empty()) return made;
    if (!MountTmpfs(dir, options)) return "no tmpfs on " + dir + ": " + std::strerror(errno);
    body();
    return ::testing::Test::HasFailure() ? "failed in the mount namespace (see above)" : "";
  });
  EXPECT_EQ(failure, "");
}
#endif  // ZO_SOURCE_DIR

}  // namespace zotest

#endif  // TESTS_SUPPORT_ZO_TEST_SUPPORT_H_
