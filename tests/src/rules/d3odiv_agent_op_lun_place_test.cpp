// LUN directories reached by descriptor, on a tmpfs standing for the LUN in a private
// mount namespace: a point in a user's directory reached below the held mount directory,
// the same directory swapped for a link to a host directory, and a LUN mounted below a
// directory a user may change.
#include "d3odiv_agent_op_lun_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zo_test_support.h"

namespace {

constexpr uid_t kUser = 1000;

std::string MakeDir(const std::string& path, mode_t mode, uid_t owner) {
  if (mkdir(path.c_str(), 0700) != 0 || chmod(path.c_str(), mode) != 0 ||
      chown(path.c_str(), owner, owner) != 0) {
    return "cannot make " + path + ": " + std::strerror(errno);
  }
  return "";
}

TEST(LunPlaceTest, APointIsReachedOnlyBelowTheHeldMountDirectory) {
  zotest::TempDir tmp{"zo_lun_place"};
  ASSERT_EQ(MakeDir(tmp / "lun", 0755, 0), "");
  ASSERT_EQ(MakeDir(tmp / "host", 0755, 0), "");
  ASSERT_EQ(MakeDir(tmp / "host/pt", 0755, 0), "");
  EXPECT_EQ(zotest::InMountNamespace([&]() -> std::string {
              if (!zotest::MountTmpfs(tmp / "lun", "mode=1777")) return "no tmpfs";
              for (const std::string& made : {MakeDir(tmp / "lun/u", 0755, kUser),
                                              MakeDir(tmp / "lun/u/pt", 0755, kUser)}) {
                if (!made.empty()) return made;
              }
              D3ODivLunPlace lun;
              if (!lun.Open(tmp / "lun/u/pt")) return "the point refused";
              if (lun.root() != tmp / "lun" || lun.rel() != "u/pt") {
                return "reached " + lun.root() + " and " + lun.rel();
              }
              struct stat opened, named;
              const D3ODivFd point = lun.OpenDir(lun.rel());
              if (!point.ok() || fstat(point.get(), &opened) != 0 ||
                  stat((tmp / "lun/u/pt").c_str(), &named) != 0 || opened.st_ino != named.st_ino) {
                return "the point not opened";
              }
              // The user swaps u for a link to a host directory holding a pt of its own:
              // the walk below the held LUN stops at the link.
              if (rename((tmp / "lun/u").c_str(), (tmp / "lun/u2").c_str()) != 0 ||
                  symlink((tmp / "host").c_str(), (tmp / "lun/u").c_str()) != 0) {
                return "no swap";
              }
              const D3ODivFd swapped = lun.OpenDir(lun.rel());
              if (swapped.ok() || errno != ELOOP) return "the link was followed";
              // The LUN's mount directory itself.
              D3ODivLunPlace top;
              if (!top.Open(tmp / "lun") || !top.rel().empty()) return "the LUN itself refused";
              return "";
            }),
            "");
}

TEST(LunPlaceTest, ALunMountedBelowADirectoryAUserMayChangeIsRefused) {
  zotest::TempDir tmp{"zo_lun_place_open"};
  ASSERT_EQ(MakeDir(tmp / "users", 0777, kUser), "");
  ASSERT_EQ(MakeDir(tmp / "users/lun", 0755, 0), "");
  EXPECT_EQ(zotest::InMountNamespace([&]() -> std::string {
              if (!zotest::MountTmpfs(tmp / "users/lun")) return "no tmpfs";
              if (mkdir((tmp / "users/lun/pt").c_str(), 0755) != 0) return "no point";
              D3ODivLunPlace lun;
              return lun.Open(tmp / "users/lun/pt") ? "reached through the user's directory" : "";
            }),
            "");
}

}  // namespace
