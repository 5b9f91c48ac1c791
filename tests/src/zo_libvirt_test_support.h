// Helpers of the tests that talk to the host's libvirtd: unique names, the XML of a
// small type='qemu' domain, its removal, and what a test does when libvirtd is absent.
#ifndef TESTS_SRC_ZO_LIBVIRT_TEST_SUPPORT_H_
#define TESTS_SRC_ZO_LIBVIRT_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "d3odiv_agent_interface.h"
#include "zo_test_support.h"

namespace zotest {

const char kLibvirtAbsent[] = "libvirtd does not answer on qemu:///system";

// `prefix` followed by this process's id and a counter: names no other test process uses.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A domain of 32 MiB and one vCPU that runs without KVM; `devices` go next to its
// emulator.
inline std::string DomainXml(const std::string& name, const std::string& uuid,
                             const std::string& devices = "") {
  return "<domain type='qemu'><name>" + name + "</name><uuid>" + uuid +
         "</uuid><memory unit='MiB'>32</memory><vcpu>1</vcpu>"
         "<os><type arch='x86_64' machine='pc'>hvm</type></os>"
         "<devices><emulator>/usr/bin/qemu-system-x86_64</emulator>" +
         devices + "</devices></domain>";
}

// Stops the domain if it runs and removes its definition; nothing when it is unknown.
inline void RemoveDomain(virConnectPtr conn, const std::string& uuid) {
  D3ODivVirDomain dom(virDomainLookupByUUIDString(conn, uuid.c_str()));
  if (dom) {
    virDomainDestroy(dom.get());
    virDomainUndefine(dom.get());
  }
}

}  // namespace zotest

// Ends the calling test (a test body or SetUp) because libvirtd cannot be used: a
// failure where the run requires libvirtd, a skip otherwise.
#define ZO_END_TEST_WITHOUT_LIBVIRT()                                             \
  do {                                                                           \
    if (zotest::LibvirtRequired()) FAIL() << zotest::kLibvirtAbsent;             \
    GTEST_SKIP() << zotest::kLibvirtAbsent;                                      \
  } while (0)

#endif  // TESTS_SRC_ZO_LIBVIRT_TEST_SUPPORT_H_
