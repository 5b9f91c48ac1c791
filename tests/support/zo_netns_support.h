// Runs a test body in a forked child that has network and mount namespaces of its
// own: sysfs is mounted afresh so /sys/class/net shows the namespace's interfaces,
// and the set-up commands (ip link/addr/route lines) build its interfaces first.
// Nothing the body does reaches the host's interfaces, routes or files.
#ifndef TESTS_SUPPORT_ZO_NETNS_SUPPORT_H_
#define TESTS_SUPPORT_ZO_NETNS_SUPPORT_H_

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zo_test_support.h"

namespace zotest {

inline void InNetNamespace(const std::vector<std::string>& setup, const std::function<void()>& body) {
  const std::string failure = InMountNamespace([&]() -> std::string {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(net) failed: ") + std::strerror(errno);
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      return std::string("no sysfs for the namespace: ") + std::strerror(errno);
    }
    for (const std::string& cmd : setup) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return "set-up failed: " + cmd;
    }
    body();
    return ::testing::Test::HasFailure() ? "failed in the network namespace (see above)" : "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace zotest

#endif  // TESTS_SUPPORT_ZO_NETNS_SUPPORT_H_
