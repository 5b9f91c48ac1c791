// Mount state, unmount and start-up clean-up of the backup-pool mount base, each run
// in a private mount namespace with tmpfs mounts of its own.
#include "rir_client_ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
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

using zotest::Exists;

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

TEST(RirClientCtlTest, IsMountedMatchesTheWholeDirectoryInTheMountTable) {
  InMountNamespace([] {
    MakeDir(kBase);
    MakeDir(kBase + "P_17");
    MountTmpfs(kBase + "P_17");
    MakeDir(kBase + "P_1");
    MakeDir(kBase + "P_7");
    MakeDir(kBase + "other_5");
    MakeDir(kBase + "with blank_2");
    MountTmpfs(kBase + "with blank_2");  // the table writes it as "with\040blank_2"
    MakeDir(kBase + "other_5/inner");
    MountTmpfs(kBase + "other_5/inner");
    const struct {
      std::string dir;
      int32_t expected;
    } kCases[] = {
        {"", -1},
        {kBase + "P_17", 0},
        {kBase + "P_17/", 0},
        {kBase + "P_17//", 0},
        {"/marlowen//rir-client/P_17/", 0},
        {kBase + "with blank_2/", 0},
        {kBase + "P_7/", 1},        // its name is part of the mounted P_17's name
        {kBase + "P_1/", 1},        // and a prefix of it
        {kBase + "other_5/", 1},    // only a directory below it is mounted
        {kBase + "P_1-gone/", 1},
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
    // A request's unmount leaves the directory to the request's record.
    MakeDir(kBase + "kept_5");
    MountTmpfs(kBase + "kept_5");
    const struct {
      std::string dir;
      bool remove_dir;
      int32_t expected;
    } kCases[] = {
        {kBase + "mounted_2/", true, 0},
        {kBase + "plain_4", true, 0},
        {kBase + "kept_5/", false, 0},
        {"", true, 0},
    };
    for (const auto& c : kCases) {
      EXPECT_EQ(rir::bfsclientctl::Umount(c.dir, c.remove_dir), c.expected) << c.dir;
      if (!c.dir.empty()) {
        EXPECT_EQ(Exists(c.dir), !c.remove_dir) << c.dir;
      }
    }
    EXPECT_FALSE(InMountTable(kBase + "mounted_2"));
    EXPECT_FALSE(InMountTable(kBase + "kept_5"));
  });
}

TEST(RirClientCtlTest, UmountKeepsADirectoryThatStillHoldsAMount) {
  InMountNamespace([] {
    MakeDir(kBase);
    MakeDir(kBase + "outer_3");
    MakeDir(kBase + "outer_3/inner");
    MountTmpfs(kBase + "outer_3/inner");
    MakeFile(kBase + "outer_3/inner/data");
    // The mounted pool next to a directory whose name is part of its own.
    MakeDir(kBase + "P_17");
    MountTmpfs(kBase + "P_17");
    MakeFile(kBase + "P_17/data");
    MakeDir(kBase + "P_7");

    EXPECT_EQ(rir::bfsclientctl::Umount(kBase + "outer_3/"), 3);
    EXPECT_TRUE(Exists(kBase + "outer_3/inner/data"));
    EXPECT_EQ(rir::bfsclientctl::Umount(kBase + "P_7/"), 0);
    EXPECT_FALSE(Exists(kBase + "P_7"));
    EXPECT_TRUE(Exists(kBase + "P_17/data"));
  });
}

TEST(RirClientCtlTest, PoolAndLogDirectoriesAreMadeOnlyForPlainPoolNames) {
  InMountNamespace([] {
    bool made = false;
    EXPECT_EQ(rir::bfsclientctl::ClientDirPath(false, "P", 7), kBase + "P_7/");
    EXPECT_EQ(rir::bfsclientctl::ClientDirPath(true, "P", 7), kBase + "rir_log/P_7/");
    EXPECT_FALSE(Exists(kBase + "P_7"));
    EXPECT_EQ(rir::bfsclientctl::GetClientMountBasicDir("P", 7, &made), kBase + "P_7/");
    EXPECT_TRUE(made);
    EXPECT_EQ(rir::bfsclientctl::GetClientLogPath("P", 7, &made), kBase + "rir_log/P_7/");
    EXPECT_TRUE(made);
    EXPECT_EQ(rir::bfsclientctl::GetClientMountBasicDir("P", -3), kBase + "P_-3/");
    EXPECT_TRUE(Exists(kBase + "P_7"));
    EXPECT_TRUE(Exists(kBase + "rir_log/P_7"));
    // Existing directories are used as they are, and were not made by the call.
    MakeFile(kBase + "P_7/kept");
    EXPECT_EQ(rir::bfsclientctl::GetClientMountBasicDir("P", 7, &made), kBase + "P_7/");
    EXPECT_FALSE(made);
    EXPECT_EQ(rir::bfsclientctl::GetClientLogPath("P", 7, &made), kBase + "rir_log/P_7/");
    EXPECT_FALSE(made);
    EXPECT_TRUE(Exists(kBase + "P_7/kept"));

    // The name becomes a directory that an unmount deletes: one plain name only.
    for (const std::string pool : {"", "..", "../../etc/x", "a/b", ".hidden", "a b", "a\nb"}) {
      EXPECT_EQ(rir::bfsclientctl::GetClientMountBasicDir(pool, 1), "") << pool;
      EXPECT_EQ(rir::bfsclientctl::GetClientLogPath(pool, 1), "") << pool;
      EXPECT_EQ(rir::bfsclientctl::ClientDirPath(false, pool, 1), "") << pool;
    }
    EXPECT_FALSE(Exists("/marlowen/etc"));
    EXPECT_FALSE(Exists("/etc/x_1"));
  });
}

// Only a directory of the agent's is a pool or log directory: a link (to a host
// directory), another kind of file or a directory someone else owns or may write in
// is refused, and nothing is made through it.
TEST(RirClientCtlTest, PoolDirectoriesAreTheAgentsOwn) {
  InMountNamespace([] {
    MakeDir("/marlowen/host-etc");
    MakeDir(kBase);
    MakeDir(kBase + "rir_log");
    ASSERT_EQ(symlink("/marlowen/host-etc", (kBase + "L_1").c_str()), 0);
    ASSERT_EQ(symlink("/marlowen/host-etc", (kBase + "rir_log/L_1").c_str()), 0);
    MakeFile(kBase + "F_1");
    MakeDir(kBase + "U_1");
    ASSERT_EQ(chown((kBase + "U_1").c_str(), 1001, 1001), 0);
    MakeDir(kBase + "W_1");
    ASSERT_EQ(chmod((kBase + "W_1").c_str(), 0777), 0);
    for (const char* pool : {"L", "F", "U", "W"}) {
      EXPECT_EQ(rir::bfsclientctl::GetClientMountBasicDir(pool, 1), "") << pool;
    }
    EXPECT_EQ(rir::bfsclientctl::GetClientLogPath("L", 1), "");
    EXPECT_TRUE(zotest::ReadFile(kBase + "F_1") == "data");
    // The base itself as a link: nothing below it is used either.
    ASSERT_EQ(rename(kBase.substr(0, kBase.size() - 1).c_str(), "/marlowen/old-base"), 0);
    ASSERT_EQ(symlink("/marlowen/host-etc", "/marlowen/rir-client"), 0);
    EXPECT_EQ(rir::bfsclientctl::GetClientMountBasicDir("P", 1), "");
    EXPECT_EQ(rir::bfsclientctl::GetClientLogPath("P", 1), "");
    EXPECT_FALSE(Exists("/marlowen/host-etc/P_1"));
    EXPECT_FALSE(Exists("/marlowen/host-etc/rir_log"));
  });
}

// ---------------------------------------------------------------------------
// Pool mounts through the daemon: the test stand-in installed at the daemon's path,
// over a tmpfs in the private mount namespace only.

const std::string kDaemonDir = "/opt/vintrel/rir-client/";

// Installs the stand-in with mode and a pool directory holding one file.
void InstallDaemon(const std::string& mode) {
  ASSERT_TRUE(zotest::MountTmpfs("/opt", "mode=0755"));
  MakeDir("/opt/vintrel");
  MakeDir(kDaemonDir);
  const std::string standin =
      zotest::ReadFile(ZO_SOURCE_DIR "/tests/support/rir2_clientd_standin.py");
  ASSERT_FALSE(standin.empty());
  ASSERT_TRUE(zotest::WriteFile(kDaemonDir + "rir2-clientd", standin));
  ASSERT_EQ(chmod((kDaemonDir + "rir2-clientd").c_str(), 0755), 0);
  MakeDir("/marlowen/pool");
  MakeFile("/marlowen/pool/in-pool");
  ASSERT_TRUE(zotest::WriteFile(kDaemonDir + "standin.conf",
                                "pool=/marlowen/pool\nmode=" + mode + "\n"));
}

std::string DaemonArgv() { return zotest::ReadFile(kDaemonDir + "argv.log"); }

rir::RirCLientMountInfo MountInfo(const std::string& dir, const std::string& ip,
                                  const std::string& log_dir) {
  rir::RirCLientMountInfo info;
  info._mount_dir = dir;
  info._server_ip = ip;
  info._log_dir = log_dir;
  info._server_data_port = 9001;
  info._log_out_level = 2;
  info._server_type = 2;
  return info;
}

TEST(RirClientCtlTest, MountPoolRunsTheDaemonAndSeesThePoolMounted) {
  InMountNamespace([] {
    InstallDaemon("mount");
    const std::string dir = rir::bfsclientctl::GetClientMountBasicDir("P", 7);
    const std::string log_dir = rir::bfsclientctl::GetClientLogPath("P", 7);
    EXPECT_EQ(rir::bfsclientctl::MountPool(MountInfo(dir, "10.1.2.3", log_dir)), 0);
    EXPECT_TRUE(InMountTable(kBase + "P_7"));
    EXPECT_TRUE(Exists(dir + "in-pool"));
    EXPECT_EQ(DaemonArgv(),
              "[\"/r\", \"10.1.2.3\", \"/p\", \"9001\", \"/t\", \"2\", \"/d\", "
              "\"/marlowen/rir-client/rir_log/P_7/\", \"/l\", \"2\", \"/m\", "
              "\"/marlowen/rir-client/P_7/\"]\n");

    // Mounted already: unmounted first (the pool's files stay in the pool), then the
    // daemon mounts it again. Without a log directory it gets no log options.
    EXPECT_EQ(rir::bfsclientctl::MountPool(MountInfo(dir, "fe80::1", "")), 0);
    EXPECT_TRUE(InMountTable(kBase + "P_7"));
    EXPECT_TRUE(Exists("/marlowen/pool/in-pool"));
    EXPECT_NE(DaemonArgv().find("[\"/r\", \"fe80::1\", \"/p\", \"9001\", \"/t\", \"2\", "
                                "\"/m\", \"/marlowen/rir-client/P_7/\"]\n"),
              std::string::npos)
        << DaemonArgv();
    EXPECT_EQ(rir::bfsclientctl::Umount(dir), 0);
    EXPECT_FALSE(Exists(dir));
    EXPECT_TRUE(Exists("/marlowen/pool/in-pool"));
  });
}

// The mount base on an overlay whose layers lie on two file systems (a container's
// root): its listings give a directory another inode number than fstat does, and the
// pool still counts as mounted on the directory made for it.
TEST(RirClientCtlTest, MountPoolOnAnOverlayMountBase) {
  InMountNamespace([] {
    InstallDaemon("mount");
    MakeDir("/marlowen/lower");
    MakeDir("/marlowen/lower/seen-before");
    MakeDir("/marlowen/layers");
    MountTmpfs("/marlowen/layers");
    MakeDir("/marlowen/layers/upper");
    MakeDir("/marlowen/layers/work");
    MakeDir(kBase);
    ASSERT_EQ(mount("zo-overlay", kBase.c_str(), "overlay", 0,
                    "lowerdir=/marlowen/lower,upperdir=/marlowen/layers/upper,"
                    "workdir=/marlowen/layers/work"),
              0);
    const std::string dir = rir::bfsclientctl::GetClientMountBasicDir("P", 7);
    ASSERT_EQ(dir, kBase + "P_7/");
    EXPECT_EQ(rir::bfsclientctl::MountPool(MountInfo(dir, "10.1.2.3", "")), 0);
    EXPECT_TRUE(InMountTable(kBase + "P_7"));
    EXPECT_TRUE(Exists(dir + "in-pool"));
    EXPECT_EQ(rir::bfsclientctl::Umount(dir), 0);
    EXPECT_FALSE(InMountTable(kBase + "P_7"));
    EXPECT_FALSE(Exists(dir));
  });
}

TEST(RirClientCtlTest, MountPoolFailures) {
  const struct {
    const char* name;
    std::string mode;
    std::string ip;
    int32_t expected;
    bool daemon_runs;
  } kCases[] = {
      {"daemon never mounts", "never", "10.1.2.3", 3, true},
      {"daemon mounts after the wait", "slow", "10.1.2.3", 3, true},
      {"daemon exits with a failure", "fail", "10.1.2.3", 2, true},
      // Mounted, but not on the directory the agent made and checked: not left mounted.
      {"daemon mounts on another directory of that name", "swap", "10.1.2.3", 3, true},
      {"address with a command", "mount", "10.1.2.3;reboot", 2, false},
      {"option for an address", "mount", "-h", 2, false},
      {"host name", "mount", "backup.example", 2, false},
      {"empty address", "mount", "", 2, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InMountNamespace([&c] {
      InstallDaemon(c.mode);
      const std::string dir = rir::bfsclientctl::GetClientMountBasicDir("P", 7);
      EXPECT_EQ(rir::bfsclientctl::MountPool(MountInfo(dir, c.ip, "")), c.expected);
      EXPECT_FALSE(InMountTable(kBase + "P_7"));
      EXPECT_EQ(Exists(kDaemonDir + "argv.log"), c.daemon_runs);
      if (c.mode == "slow") {
        // The late child ends on its own once it has mounted.
        for (int i = 0; i < 200 && !Exists(kDaemonDir + "slow.done"); ++i) usleep(50000);
        EXPECT_TRUE(InMountTable(kBase + "P_7"));
      }
    });
  }
}

// A link put in place of the pool directory (after the directory was made, before the
// mount) never reaches the daemon, and its target gets no mount.
TEST(RirClientCtlTest, MountPoolRefusesALinkInPlaceOfThePoolDirectory) {
  InMountNamespace([] {
    InstallDaemon("mount");
    MakeDir("/marlowen/host-etc");
    MakeFile("/marlowen/host-etc/passwd");
    const std::string dir = rir::bfsclientctl::GetClientMountBasicDir("P", 7);
    ASSERT_EQ(dir, kBase + "P_7/");
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(symlink("/marlowen/host-etc", (kBase + "P_7").c_str()), 0);
    EXPECT_EQ(rir::bfsclientctl::MountPool(MountInfo(dir, "10.1.2.3", "")), 2);
    EXPECT_FALSE(Exists(kDaemonDir + "argv.log"));
    EXPECT_FALSE(InMountTable("/marlowen/host-etc"));
    EXPECT_FALSE(Exists("/marlowen/host-etc/in-pool"));
    // Not one of the mount base's own directories either.
    EXPECT_EQ(rir::bfsclientctl::MountPool(MountInfo("/marlowen/host-etc/", "10.1.2.3", "")), 2);
    EXPECT_FALSE(Exists(kDaemonDir + "argv.log"));
  });
}

}  // namespace
