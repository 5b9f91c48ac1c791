// A host with Fibre Channel adapters, for tests: inside a private mount namespace,
// /etc/hba.conf is replaced by one that lists the fake vendor library of
// tests/lanfree/fake_hba (or nothing, as on a host without HBAs), and the SCSI rescan
// script of the install directory by a stand-in that counts its runs. The fake reports
// the adapters, ports and LUN mappings of a data file (format in zo_fake_hba.c). LUNs
// are loop devices over small image files.
#ifndef TESTS_SUPPORT_ZO_FAKE_HBA_H_
#define TESTS_SUPPORT_ZO_FAKE_HBA_H_

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bl_log_manager.h"
#include "zo_test_support.h"

namespace zotest {

struct FakeHbaHost {
  std::string data;         // the fake library's data file
  bool vendor = true;       // list the fake library in hba.conf
  bool rescan_script = true;  // install the rescan stand-in
};

inline std::string FakeHbaLibrary() { return std::string(ZO_BINARY_DIR) + "/lib/libzo_fake_hba.so"; }

// Where the namespace holds a copy of the library: an hba.conf line cannot name a path
// with a space, which the build tree's may hold.
inline const char* kFakeHbaInstalled = "/opt/vintrel/zo-test-hba/libzo_fake_hba.so";

inline std::string RescanStandIn() {
  return std::string(ZO_SOURCE_DIR) + "/tests/lanfree/fake_hba/rescan-scsi-bus";
}

// How often the rescan stand-in ran for the data file.
inline int RescanCount(const std::string& data_file) {
  const std::string runs = ReadFile(data_file + ".rescans");
  int count = 0;
  for (char c : runs) count += c == '\n';
  return count;
}

// Sets the current (private) mount namespace up as the host; workdir holds the data
// file and the test hba.conf. "" on success, otherwise what failed.
inline std::string UseFakeHbaHost(const std::string& workdir, const FakeHbaHost& host) {
  const std::string data_file = workdir + "/hba.data";
  const std::string conf = workdir + "/hba.conf";
  std::string listing = "# test HBA vendor libraries\n";
  if (host.vendor) listing += std::string("zo.test.fakehba ") + kFakeHbaInstalled + "\n";
  if (!WriteFile(data_file, host.data) || !WriteFile(conf, listing)) return "cannot write " + workdir;
  if (access(FakeHbaLibrary().c_str(), R_OK) != 0) return "fake HBA library not built: " + FakeHbaLibrary();
  if (mount(conf.c_str(), "/etc/hba.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot bind the test hba.conf: ") + std::strerror(errno);
  }
  // A tmpfs over /opt makes the install directory without touching the host's tree.
  if (!MountTmpfs("/opt", "mode=0755")) return std::string("no tmpfs on /opt: ") + std::strerror(errno);
  std::error_code ec;
  std::filesystem::create_directories("/opt/vintrel/zo-test-hba", ec);
  std::filesystem::copy_file(FakeHbaLibrary(), kFakeHbaInstalled, ec);
  if (ec) return "cannot install the fake HBA library: " + ec.message();
  if (host.rescan_script) {
    std::filesystem::copy_file(RescanStandIn(), "/opt/vintrel/rescan-scsi-bus", ec);
    if (ec) return "cannot install the rescan stand-in: " + ec.message();
  }
  setenv("ZO_FAKE_HBA_DATA", data_file.c_str(), 1);
  bl::BlLogManager& log = bl::BlLogManager::Instance();
  log.SetLogDir(workdir + "/log");
  log.Init(nullptr);
  return "";
}

// Everything the code under test wrote into the "system" log (module -2) so far.
inline std::string FakeHbaSystemLog(const std::string& workdir) {
  return ReadFile(workdir + "/log/system_" + LocalDate() + ".log");
}

// Runs body (GoogleTest assertions allowed) in a child process whose private mount
// namespace is set up as the host; a set-up failure fails the calling test.
inline void OnFakeHbaHost(const std::string& workdir, const FakeHbaHost& host,
                          const std::function<void()>& body) {
  const std::string failure = InMountNamespace([&]() -> std::string {
    const std::string setup = UseFakeHbaHost(workdir, host);
    if (!setup.empty()) return setup;
    body();
    return ::testing::Test::HasFailure() ? "failed on the fake HBA host (see above)" : "";
  });
  EXPECT_EQ(failure, "");
}

// A loop device over a fresh image file in dir, optionally holding an ext4 file system;
// detached when the object goes. path() is empty when it could not be set up.
class LoopDevice {
 public:
  LoopDevice(const std::string& dir, bool ext4, const std::string& name = "lun.img") {
    const std::string image = dir + "/" + name;
    if (!WriteFile(image, "") || truncate(image.c_str(), 32 << 20) != 0) return;
    if (ext4 && RunCapture("mkfs.ext4 -q -F " + image + " >/dev/null 2>&1; echo $?") != "0\n") return;
    std::string dev = RunCapture("losetup -f --show " + image + " 2>/dev/null");
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    struct stat st;
    if (stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) path_ = dev;
  }
  ~LoopDevice() {
    if (!path_.empty()) RunCapture("losetup -d " + path_ + " 2>/dev/null");
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zotest

#endif  // TESTS_SUPPORT_ZO_FAKE_HBA_H_
