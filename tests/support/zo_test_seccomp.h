// A seccomp filter on the calling thread (and what it starts), for tests that make a
// call fail, or strike at the moment it is made, where a file system or a race would.
#ifndef TESTS_SUPPORT_ZO_TEST_SECCOMP_H_
#define TESTS_SUPPORT_ZO_TEST_SECCOMP_H_

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>

#include <cstring>
#include <string>
#include <vector>

namespace zotest {

// Installs body (instructions that see the call's struct seccomp_data and return an
// action) behind a check of the architecture, whose other calls pass. "" when done, or
// why it could not be.
inline std::string InstallSeccompFilter(const std::vector<struct sock_filter>& body) {
#if defined(__x86_64__)
  const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const unsigned arch = AUDIT_ARCH_AARCH64;
#else
  return "no seccomp filter for this architecture";
#endif
  std::vector<struct sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  filter.insert(filter.end(), body.begin(), body.end());
  struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return std::string("seccomp filter not installed: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace zotest

#endif  // TESTS_SUPPORT_ZO_TEST_SECCOMP_H_
