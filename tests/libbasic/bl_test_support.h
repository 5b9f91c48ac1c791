// Helpers of the base-library tests: a private temporary directory, and running a check
// in a child process that has a mount namespace of its own (so tests can mount tmpfs
// without touching the host's mount table).
#ifndef TESTS_LIBBASIC_BL_TEST_SUPPORT_H_
#define TESTS_LIBBASIC_BL_TEST_SUPPORT_H_

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace bltest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/bl_test.XXXXXX";
    char* made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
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

// Runs `check` in a forked child inside a new mount namespace. The check returns ""
// when it holds, otherwise what went wrong; that text is handed back.
inline std::string InMountNamespace(const std::function<std::string()>& check) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    if (unshare(CLONE_NEWNS) != 0) {
      result = std::string("unshare failed: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = std::string("make-rprivate failed: ") + std::strerror(errno);
    } else {
      result = check();
    }
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.append(buf, static_cast<size_t>(n));
  }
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

}  // namespace bltest

#endif  // TESTS_LIBBASIC_BL_TEST_SUPPORT_H_
