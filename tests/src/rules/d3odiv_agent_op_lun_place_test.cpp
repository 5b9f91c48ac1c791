// LUN directories reached by descriptor, on a tmpfs standing for the LUN in a private
// mount namespace: a point in a user's directory reached below the held mount directory,
// the same directory swapped for a link to a host directory, a LUN mounted below a
// directory a user may change, the directories a request holds, and a point's files
// opened at their held directory.
#include "d3odiv_agent_op_lun_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "d3odiv_agent_op_recovery.h"
#include "zo_common_error_codes.h"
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

TEST(LunPlaceTest, TheMountTopIsJudgedByWhatTheKernelTells) {
  const dev_t lun = makedev(8, 17);
  struct Case {
    const char* what;
    bool has_statx;
    uint64_t attributes_mask, attributes;
    unsigned int mask;
    uint64_t mnt_id;
    dev_t held;
    bool top;
  } const cases[] = {
      {"the mount's root", true, STATX_ATTR_MOUNT_ROOT, STATX_ATTR_MOUNT_ROOT, STATX_MNT_ID, 42,
       lun, true},
      {"a directory below it", true, STATX_ATTR_MOUNT_ROOT, 0, STATX_MNT_ID, 42, lun, false},
      {"another mount of its file system", true, STATX_ATTR_MOUNT_ROOT, STATX_ATTR_MOUNT_ROOT,
       STATX_MNT_ID, 43, lun, false},
      {"another device", true, STATX_ATTR_MOUNT_ROOT, STATX_ATTR_MOUNT_ROOT, STATX_MNT_ID, 42,
       makedev(8, 1), false},
      // Kernels older than the attribute or the mount id: the device decides.
      {"no mount-root attribute", true, 0, 0, STATX_MNT_ID, 42, lun, true},
      {"no mount id either", true, 0, 0, 0, 0, lun, true},
      {"no statx", false, 0, 0, 0, 0, lun, true},
      {"no statx, another device", false, 0, 0, 0, 0, makedev(8, 1), false},
  };
  for (const Case& c : cases) {
    struct statx stx = {};
    stx.stx_attributes_mask = c.attributes_mask;
    stx.stx_attributes = c.attributes;
    stx.stx_mask = c.mask;
    stx.stx_mnt_id = c.mnt_id;
    EXPECT_EQ(D3ODivIsMountTop(c.has_statx ? &stx : nullptr, c.held, lun, 42), c.top) << c.what;
  }
}

TEST(LunDirsTest, ADirectoryIsHeldOnceAndNeverReachedThroughALink) {
  zotest::TempDir tmp{"zo_lun_dirs"};
  ASSERT_EQ(MakeDir(tmp / "lun", 0755, 0), "");
  ASSERT_EQ(MakeDir(tmp / "host", 0755, 0), "");
  ASSERT_EQ(MakeDir(tmp / "host/pt", 0755, 0), "");
  ASSERT_TRUE(zotest::WriteFile(tmp / "host/pt/disk", "host"));
  EXPECT_EQ(zotest::InMountNamespace([&]() -> std::string {
              if (!zotest::MountTmpfs(tmp / "lun", "mode=1777")) return "no tmpfs";
              for (const std::string& made :
                   {MakeDir(tmp / "lun/u", 0755, kUser), MakeDir(tmp / "lun/u/pt", 0755, kUser),
                    MakeDir(tmp / "lun/second", 0755, 0)}) {
                if (!made.empty()) return made;
              }
              if (!zotest::WriteFile(tmp / "lun/u/pt/disk", "lun") ||
                  !zotest::MountTmpfs(tmp / "lun/second") ||
                  mkdir((tmp / "lun/second/pt").c_str(), 0755) != 0) {
                return "no layout";
              }
              D3ODivLunDirs dirs;
              const int point = dirs.Hold(tmp / "lun/u/pt");
              // A LUN mounted below the first one is reached as a LUN of its own.
              const int other = dirs.Hold(tmp / "lun/second/pt");
              struct stat point_st, other_st;
              if (point < 0 || other < 0 || fstat(point, &point_st) != 0 ||
                  fstat(other, &other_st) != 0 || point_st.st_dev == other_st.st_dev) {
                return "the points not reached";
              }
              if (rename((tmp / "lun/u").c_str(), (tmp / "lun/u2").c_str()) != 0 ||
                  symlink((tmp / "host").c_str(), (tmp / "lun/u").c_str()) != 0) {
                return "no swap";
              }
              // Asked again after the swap: the directory held, whose files are the LUN's.
              D3ODivLunFile file;
              if (dirs.Hold(tmp / "lun/u/pt") != point ||
                  file.Open(point, tmp / "lun/u/pt", "disk") != ZO_ERROR_SUCCESS ||
                  zotest::ReadFile(file.Path()) != "lun") {
                return "not the directory held";
              }
              // First asked after the swap: not reached through the link.
              if (dirs.Hold(tmp / "lun/u") != -1) return "reached through the link";
              return "";
            }),
            "");
}

TEST(LunFileTest, OnlyARegularFileOfTheHeldDirectoryIsOpened) {
  zotest::TempDir tmp{"zo_lun_file"};
  ASSERT_TRUE(zotest::WriteFile(tmp / "disk", "point"));
  ASSERT_EQ(symlink((tmp / "disk").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
  ASSERT_TRUE(zotest::WriteFile(tmp / "sub/disk", "below"));
  const D3ODivFd dir(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.ok());
  const struct {
    int dir_fd;
    const char* name;
    int code;
  } cases[] = {
      {dir.get(), "disk", ZO_ERROR_SUCCESS},
      {dir.get(), "link", ZO_ERROR_FLOP_OPEN_FAILED},
      {dir.get(), "fifo", ZO_ERROR_FLOP_OPEN_FAILED},  // refused without waiting for a writer
      {dir.get(), "sub", ZO_ERROR_FLOP_OPEN_FAILED},
      {dir.get(), "sub/disk", ZO_ERROR_FLOP_OPEN_FAILED},
      {dir.get(), "missing", ZO_ERROR_FLOP_OPEN_FAILED},
      {-1, "disk", ZO_ERROR_FLOP_OPEN_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    D3ODivLunFile file;
    EXPECT_EQ(file.Open(c.dir_fd, tmp.path(), c.name), c.code);
    EXPECT_EQ(zotest::ReadFile(file.Path()), c.code == ZO_ERROR_SUCCESS ? "point" : "");
  }
}

}  // namespace
