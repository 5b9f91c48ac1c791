// Mount state, unmount and start-up clean-up of the backup-pool mount base, each run
// in a private mount namespace with tmpfs mounts of its own.
#include "rir_client_ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "zo_test_support.h"

namespace {

// Runs body in a child with a private mount namespace and a fresh tmpfs on /marlowen.
void InMountNamespace(const std::function<void()>& body) {
  zotest::OnTmpfsInMountNamespace("/marlowen", "mode=0755", body);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool InMountTable(const std::string& dir) {
  std::ifstream mounts("/proc/mounts");
  std::string device, mount_dir, rest;
  while (mounts >> device >> mount_dir && std::getline(mounts, rest)) {
    if (mount_dir == dir) return true;
  }
  return false;
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

void MakeFile(const std::string& path) { std::ofstream(path) << "data"; }

void MountTmpfs(const std::string& dir) { ASSERT_TRUE(zotest::MountTmpfs(dir)) << dir; }

const std::string kBase = "/marlowen/rir-client/";

TEST(RirClientCtlTest, UmountAllClearsWhatAnEarlierRunLeft) {
  InMountNamespace([] {
    MakeDir(kBase);
    MakeDir(kBase + "rir_log");
    MakeDir(kBase + "rir_log/P_7");
    MakeFile(kBase + "rir_log/P_7/daemon.log");
    MakeDir(kBase + "pool-mounted_7");
    MountTmpfs(kBase + "pool-mounted_7");
    MakeFile(kBase + "pool-mounted_7/backup.dat");
    MakeDir(kBase + "pool-plain_3");
    MakeFile(kBase + "pool-plain_3/left.dat");
    MakeFile(kBase + "stray-file");
    // A pool that cannot be unmounted because a file on it is open.
    MakeDir(kBase + "pool-busy_9");
    MountTmpfs(kBase + "pool-busy_9");
    MakeFile(kBase + "pool-busy_9/open.dat");
    const int busy_fd = open((kBase + "pool-busy_9/open.dat").c_str(), O_RDONLY);
    ASSERT_GE(busy_fd, 0);
    // A link to a directory elsewhere: neither its target nor the link is touched.
    MakeDir("/marlowen/elsewhere");
    MountTmpfs("/marlowen/elsewhere");
    MakeFile("/marlowen/elsewhere/keep.dat");
    ASSERT_EQ(symlink("/marlowen/elsewhere", (kBase + "pool-link_1").c_str()), 0);

    rir::bfsclientctl::UmountAll();

    EXPECT_FALSE(Exists(kBase + "rir_log"));
    EXPECT_FALSE(Exists(kBase + "pool-plain_3"));
    EXPECT_FALSE(Exists(kBase + "pool-mounted_7"));
    EXPECT_FALSE(InMountTable("/marlowen/rir-client/pool-mounted_7"));
    EXPECT_TRUE(Exists(kBase + "stray-file"));
    EXPECT_TRUE(InMountTable("/marlowen/rir-client/pool-busy_9"));
    EXPECT_TRUE(Exists(kBase + "pool-busy_9/open.dat"));
    EXPECT_TRUE(Exists(kBase + "pool-link_1"));
    EXPECT_TRUE(InMountTable("/marlowen/elsewhere"));
    EXPECT_TRUE(Exists("/marlowen/elsewhere/keep.dat"));
    close(busy_fd);
  });
}

TEST(RirClientCtlTest, UmountAllWithoutMountBaseCreatesNothing) {
  InMountNamespace([] {
    rir::bfsclientctl::UmountAll();
    EXPECT_FALSE(Exists("/marlowen/rir-client"));
  });
}

TEST(RirClientCtlTest, IsMountedMatchesTheLastComponentInTheMountTable) {
  InMountNamespace([] {
    MakeDir(kBase);
    MakeDir(kBase + "abc_17");
    MountTmpfs(kBase + "abc_17");
    MakeDir(kBase + "bc_1");
    MakeDir(kBase + "other_5");
    const struct {
      std::string dir;
      int32_t expected;
    } kCases[] = {
        {"", -1},
        {kBase + "abc_17", 0},
        {kBase + "abc_17/", 0},
        {kBase + "abc_17//", 0},
        {kBase + "bc_1/", 0},       // a substring of a mounted directory's name
        {kBase + "c_1-gone/", 1},   // no entry holds the name
        {kBase + "other_5/", 1},
        {"/marlowen/bc_1/", 1},     // matched in the table, but the directory is missing
    };
    for (const auto& c : kCases) {
      EXPECT_EQ(rir::bfsclientctl::IsMounted(c.dir), c.expected) << c.dir;
    }
  });
}

TEST(RirClientCtlTest, UmountUnmountsAndDeletes) {
  InMountNamespace([] {
    MakeDir(kBase);
    MakeDir(kBase + "mounted_2");
    MountTmpfs(kBase + "mounted_2");
    MakeFile(kBase + "mounted_2/x");
    MakeDir(kBase + "plain_4");
    MakeFile(kBase + "plain_4/y");
    const struct {
      std::string dir;
      int32_t expected;
    } kCases[] = {
        {kBase + "mounted_2/", 0},
        {kBase + "plain_4", 0},
        {"", 0},
    };
    for (const auto& c : kCases) {
      EXPECT_EQ(rir::bfsclientctl::Umount(c.dir), c.expected) << c.dir;
      if (!c.dir.empty()) {
        EXPECT_FALSE(Exists(c.dir)) << c.dir;
      }
    }
    EXPECT_FALSE(InMountTable(kBase + "mounted_2"));
  });
}

}  // namespace
