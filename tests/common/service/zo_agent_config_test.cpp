// The agent configuration: settings file, host-id file and the paths derived from the
// executable's location. The whole process runs in a private mount namespace with a
// fresh /tmp and a copy-on-write /etc, so the host's real files are never touched.
#include "zo_agent_config.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zo_test_support.h"

namespace fs = std::filesystem;

// Gives the tests access to two internal path getters of ZoSysConfig. It stands outside the
// anonymous namespace because a class inside one would be a different type from the one a header
// can name as a friend.
class ZoSysConfigTestPeer {
 public:
  static std::string Relative(ZoSysConfig& config) { return config._GetRelativePath(); }
  static std::string CommonRoot(ZoSysConfig& config) { return config._GetCommonRootPath(); }
};

namespace {

// The tests delete and rewrite this file, so they depend on the overlay that PrivateFileSystem
// puts over /etc.
const char kConfFile[] = "/etc/zo_agent/cd_agent.conf";
const char kHostidFile[] = "/etc/opt/vintrel/hostid";
// Its presence alone switches main to printing paths; the value is not looked at.
const char kProbeEnv[] = "ZO_CONFIG_PROBE";

// In a copy of this executable: print what the configuration derives from its place.
int PrintDerivedPaths() {
  ZoSysConfig config;
  // One key=value line for each path, which FollowTheExecutablesDirectory parses by these key
  // names. The temporary strings live until printf returns, so their c_str pointers stay valid for
  // the call.
  printf("install=%s\nrelative=%s\nconfig=%s\nlog=%s\nroot=%s\n", config.GetInstallPath().c_str(),
         ZoSysConfigTestPeer::Relative(config).c_str(), config.GetConfigPath().c_str(),
         config.GetLogPath().c_str(), ZoSysConfigTestPeer::CommonRoot(config).c_str());
  return 0;
}

// Google Test runs this SetUp before the first test and runs no tests if it fails fatally. That
// matters here, because the fixtures delete files under /etc. There is nothing to undo afterwards:
// the mounts disappear with the namespace when its last process ends.
class PrivateFileSystem : public ::testing::Environment {
 public:
  void SetUp() override {
    // Has to come first, since mounts made before it would be visible to the rest of the system.
    // An empty string means success; otherwise the text tells the reason.
    ASSERT_EQ(zotest::PrivateMountNamespace(), "") << "needs root: private mount namespace";
    // Mounted before the two directories below are created, so that they lie on the new tmpfs. An
    // overlay needs its upper and work directories on the same filesystem.
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0);
    fs::create_directories("/tmp/etc-upper");
    fs::create_directories("/tmp/etc-work");
    // The lower directory is the /etc seen until now. Changes go to /tmp/etc-upper, and a deleted
    // file is recorded there as deleted while the lower copy stays as it was.
    ASSERT_EQ(mount("overlay", "/etc", "overlay", 0,
                    "lowerdir=/etc,upperdir=/tmp/etc-upper,workdir=/tmp/etc-work"),
              0);
  }
};

using zotest::ReadFile;

// Creates the parent directories first, because /etc/zo_agent need not exist on the machine that
// runs the tests. The call inside is qualified, so it reaches the helper and not this function
// again.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  zotest::WriteFile(path, text);
}

// ---------------------------------------------------------------------------
// Paths from the executable's location.

struct PathCase {
  // Becomes the last part of the test's name, so it may hold letters and digits but no spaces or
  // dashes.
  const char* name;
  // Written without a trailing slash; the test adds one for the expected install path.
  std::string dir;  // where the executable lies
  // The part of the path behind "/opt", with a slash at its end, or empty when nothing follows or
  // there is no "/opt".
  std::string relative;
  // In each case "/etc/" followed by relative.
  std::string config;
  // "/var/log/" followed by relative, except for ProductBin, where the expected path stops after
  // "vintrel/".
  std::string log;
  // The directory two levels above dir: /tmp/x/usr/local/bin gives /tmp/x/usr.
  std::string root;
};

class DerivedPathTest : public ::testing::TestWithParam<PathCase> {};

// The paths depend on where the running executable lies, so the test runs a copy of itself from
// c.dir. The copy sees the probe variable in main, prints its paths and exits, and the output is
// compared here. The directories lie under /tmp/x, on the private tmpfs.
TEST_P(DerivedPathTest, FollowTheExecutablesDirectory) {
  const PathCase& c = GetParam();
  std::string output;
  ASSERT_TRUE(zotest::RunCopyOfSelf(c.dir, kProbeEnv, &output)) << output;

  std::map<std::string, std::string> got;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splits at the first '=', so a value may itself contain one. Lines without '=' are passed
    // over.
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(got["install"], c.dir + "/");
  EXPECT_EQ(got["relative"], c.relative);
  EXPECT_EQ(got["config"], c.config);
  EXPECT_EQ(got["log"], c.log);
  EXPECT_EQ(got["root"], c.root);
}

// OptInsideAName shows that "/opt" is matched as text and not as a whole directory name: of
// "/optimus/agent/" five characters are dropped, as many as "/opt/" has, which leaves
// "mus/agent/". NoOpt and OptLast both give an empty relative path, so config and log fall back to
// the bare base directories.
INSTANTIATE_TEST_SUITE_P(
    Places, DerivedPathTest,
    ::testing::Values(
        PathCase{"ProductBin", "/tmp/x/opt/vintrel/zo_agent/bin", "vintrel/zo_agent/bin/",
                 "/etc/vintrel/zo_agent/bin/", "/var/log/vintrel/", "/tmp/x/opt/vintrel"},
        PathCase{"OtherProduct", "/tmp/x/opt/vintrel/zod", "vintrel/zod/", "/etc/vintrel/zod/",
                 "/var/log/vintrel/zod/", "/tmp/x/opt"},
        PathCase{"OptInsideAName", "/tmp/x/home/optimus/agent", "mus/agent/", "/etc/mus/agent/",
                 "/var/log/mus/agent/", "/tmp/x/home"},
        PathCase{"NoOpt", "/tmp/x/usr/local/bin", "", "/etc/", "/var/log/", "/tmp/x/usr"},
        PathCase{"OptLast", "/tmp/x/srv/opt", "", "/etc/", "/var/log/", "/tmp/x"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Settings file and host-id file.

class SettingsTest : public ::testing::Test {
 protected:
  // Each test starts without either file, whatever ran before it. Removing a file that does not
  // exist is no error for fs::remove. The directories stay.
  void SetUp() override {
    fs::remove(kConfFile);
    fs::remove(kHostidFile);
  }
};

TEST_F(SettingsTest, WithoutASettingsFileEveryGetterGivesItsDefault) {
  ZoSysConfig config;
  EXPECT_EQ(config.GetServerIP(), "");
  EXPECT_EQ(config.GetUserName(), "");
  EXPECT_EQ(config.GetClientName(), "");
  EXPECT_EQ(config.GetAPIKey(), "");
  EXPECT_EQ(config.GetControlIP(), "");
  EXPECT_EQ(config.GetDataIP(), "");
  EXPECT_EQ(config.GetClientUUID(), "");
  EXPECT_TRUE(config.IsCryptoEnabled());
  EXPECT_FALSE(config.IsSafeEnabled());
  EXPECT_EQ(config.GetClientType(), 1);
  EXPECT_EQ(config.GetMaxRequests(), 64);
  EXPECT_EQ(config.GetSendTimeout(), 600);
  EXPECT_EQ(config.GetRecvTimeout(), 300);
  EXPECT_EQ(config.GetFrameTimeout(), 5);
  EXPECT_EQ(config.GetReplayTimeout(), 120);
  EXPECT_EQ(config.GetAllowedPeers(), "");
  std::string boot_dirs;
  // The return value tells whether the key is there at all, which an empty string could not.
  EXPECT_FALSE(config.GetBootFileDirs(&boot_dirs));
  // Reading defaults must not leave a settings file behind.
  EXPECT_FALSE(fs::exists(kConfFile));
}

using Getter = std::function<std::string(ZoSysConfig&)>;

Getter Text(std::string (ZoSysConfig::*get)()) {
  return [get](ZoSysConfig& c) { return (c.*get)(); };
}
Getter Flag(bool (ZoSysConfig::*get)()) {
  return [get](ZoSysConfig& c) { return std::string((c.*get)() ? "true" : "false"); };
}
Getter Number(int (ZoSysConfig::*get)()) {
  return [get](ZoSysConfig& c) { return std::to_string((c.*get)()); };
}
// Overload for the getters that can report a bad number. The compiler picks it by the getter's
// signature. Passing nullptr also shows that a caller may do without the warning.
Getter Number(int (ZoSysConfig::*get)(std::string*)) {
  return [get](ZoSysConfig& c) { return std::to_string((c.*get)(nullptr)); };
}

TEST_F(SettingsTest, GettersReadTheSettingsFile) {
  // Keeps "absent" apart from "there: " with nothing after it, since the two mean different things
  // for this setting.
  const Getter boot_dirs = [](ZoSysConfig& c) {
    std::string dirs;
    return c.GetBootFileDirs(&dirs) ? "there: " + dirs : std::string("absent");
  };
  // The cases fix several differences between keys. Names are case-sensitive, so "serverip" is not
  // read. EnableCrypto is on for 1 and off for 2, while SafeEnable is on for 5. An empty
  // EnableCrypto is off although its default is on, but an empty ClientType gives its default 1.
  // ClientType accepts -2, whereas MaxRequests replaces 0 and negative numbers by 64.
  const struct {
    std::string line;
    Getter get;
    std::string expected;
  } cases[] = {
      {"ServerIP =  10.0.0.1 \t", Text(&ZoSysConfig::GetServerIP), "10.0.0.1"},
      {"UserName=operator", Text(&ZoSysConfig::GetUserName), "operator"},
      {"ClientName = host-a", Text(&ZoSysConfig::GetClientName), "host-a"},
      {"ApiKey = abc123", Text(&ZoSysConfig::GetAPIKey), "abc123"},
      {"ControlIP = 10.0.0.2", Text(&ZoSysConfig::GetControlIP), "10.0.0.2"},
      {"DataIP = 10.0.0.3", Text(&ZoSysConfig::GetDataIP), "10.0.0.3"},
      {"ClientUuid = 0123456789abcdef0123456789abcdef", Text(&ZoSysConfig::GetClientUUID),
       "0123456789abcdef0123456789abcdef"},
      {"serverip = 10.9.9.9", Text(&ZoSysConfig::GetServerIP), ""},
      {"EnableCrypto = 1", Flag(&ZoSysConfig::IsCryptoEnabled), "true"},
      {"EnableCrypto = 2", Flag(&ZoSysConfig::IsCryptoEnabled), "false"},
      {"EnableCrypto = 0", Flag(&ZoSysConfig::IsCryptoEnabled), "false"},
      {"EnableCrypto =", Flag(&ZoSysConfig::IsCryptoEnabled), "false"},
      {"SafeEnable = 5", Flag(&ZoSysConfig::IsSafeEnabled), "true"},
      {"SafeEnable = 0", Flag(&ZoSysConfig::IsSafeEnabled), "false"},
      {"SafeEnable = yes", Flag(&ZoSysConfig::IsSafeEnabled), "false"},
      {"ClientType = 3", Number(&ZoSysConfig::GetClientType), "3"},
      {"ClientType =", Number(&ZoSysConfig::GetClientType), "1"},
      {"ClientType = abc", Number(&ZoSysConfig::GetClientType), "0"},
      {"ClientType = -2", Number(&ZoSysConfig::GetClientType), "-2"},
      {"MaxRequests = 8", Number(&ZoSysConfig::GetMaxRequests), "8"},
      {"MaxRequests = 0", Number(&ZoSysConfig::GetMaxRequests), "64"},
      {"MaxRequests = -3", Number(&ZoSysConfig::GetMaxRequests), "64"},
      {"MaxRequests = many", Number(&ZoSysConfig::GetMaxRequests), "64"},
      {"SendTimeout = 5", Number(&ZoSysConfig::GetSendTimeout), "5"},
      {"SendTimeout =", Number(&ZoSysConfig::GetSendTimeout), "600"},
      {"RecvTimeout = 7", Number(&ZoSysConfig::GetRecvTimeout), "7"},
      {"RecvTimeout = 0", Number(&ZoSysConfig::GetRecvTimeout), "300"},
      {"RecvTimeout = soon", Number(&ZoSysConfig::GetRecvTimeout), "300"},
      {"FrameTimeout = 2", Number(&ZoSysConfig::GetFrameTimeout), "2"},
      {"FrameTimeout = 0", Number(&ZoSysConfig::GetFrameTimeout), "5"},
      {"ReplayTimeout = 3", Number(&ZoSysConfig::GetReplayTimeout), "3"},
      {"ReplayTimeout = 0", Number(&ZoSysConfig::GetReplayTimeout), "120"},
      {"AllowedPeers = 10.0.0.1, fd00::/8 ", Text(&ZoSysConfig::GetAllowedPeers),
       "10.0.0.1, fd00::/8"},
      // Present and empty is not absent: it allows no directory.
      {"BootFileDirs = /srv/boot ", boot_dirs, "there: /srv/boot"},
      {"BootFileDirs =", boot_dirs, "there: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The file is replaced for each case and read by a new object, so no value carries over from
    // the case before.
    WriteFile(kConfFile, "# agent settings\n" + c.line + "\n");
    ZoSysConfig config;
    EXPECT_EQ(c.get(config), c.expected);
  }
}

// A number that is present but unusable falls back to the default and says so, once
// per key, naming the value and the default; a usable or absent one says nothing.
TEST_F(SettingsTest, BadNumbersFallBackToTheirDefaultWithAWarning) {
  using NumberGetter = int (ZoSysConfig::*)(std::string*);
  // Accepted are plain digits from 1 to 2147483647. A sign is refused even in "+5", and so is a
  // unit as in "30s". "0600" is read as decimal 600, not as octal 384. 2147483648 is one more than
  // an int holds and falls back instead of wrapping. An empty value counts as not given and causes
  // no warning.
  const struct {
    std::string line;
    NumberGetter get;
    int expected;
    std::string warning;
  } cases[] = {
      {"MaxRequests = 8", &ZoSysConfig::GetMaxRequests, 8, ""},
      {"MaxRequests = 2147483647", &ZoSysConfig::GetMaxRequests, 2147483647, ""},
      {"MaxRequests =", &ZoSysConfig::GetMaxRequests, 64, ""},
      {"SendTimeout = 0600", &ZoSysConfig::GetSendTimeout, 600, ""},
      {"RecvTimeout = 1", &ZoSysConfig::GetRecvTimeout, 1, ""},
      {"MaxRequests = abc", &ZoSysConfig::GetMaxRequests, 64,
       "MaxRequests \"abc\" in /etc/zo_agent/cd_agent.conf is not a positive number, using "
       "the default 64"},
      {"MaxRequests = 0", &ZoSysConfig::GetMaxRequests, 64,
       "MaxRequests \"0\" in /etc/zo_agent/cd_agent.conf is not a positive number, using "
       "the default 64"},
      {"SendTimeout = -5", &ZoSysConfig::GetSendTimeout, 600,
       "SendTimeout \"-5\" in /etc/zo_agent/cd_agent.conf is not a positive number, using "
       "the default 600"},
      {"SendTimeout = +5", &ZoSysConfig::GetSendTimeout, 600,
       "SendTimeout \"+5\" in /etc/zo_agent/cd_agent.conf is not a positive number, using "
       "the default 600"},
      {"RecvTimeout = 30s", &ZoSysConfig::GetRecvTimeout, 300,
       "RecvTimeout \"30s\" in /etc/zo_agent/cd_agent.conf is not a positive number, using "
       "the default 300"},
      {"FrameTimeout = 5s", &ZoSysConfig::GetFrameTimeout, 5,
       "FrameTimeout \"5s\" in /etc/zo_agent/cd_agent.conf is not a positive number, using "
       "the default 5"},
      {"RecvTimeout = 2147483648", &ZoSysConfig::GetRecvTimeout, 300,
       "RecvTimeout \"2147483648\" in /etc/zo_agent/cd_agent.conf is not a positive number, "
       "using the default 300"},
      {"RecvTimeout = 99999999999999999999", &ZoSysConfig::GetRecvTimeout, 300,
       "RecvTimeout \"99999999999999999999\" in /etc/zo_agent/cd_agent.conf is not a positive "
       "number, using the default 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(kConfFile, c.line + "\n");
    ZoSysConfig config;
    std::string warning;
    // The parentheses around config.*c.get are required, because the call operator binds tighter
    // than the member pointer operator.
    EXPECT_EQ((config.*c.get)(&warning), c.expected);
    // Starts empty and must still be empty after a usable number, so an unexpected warning fails
    // the test as well.
    EXPECT_EQ(warning, c.warning);
  }
}

// Each key no setting reads gets one line naming it and the known key nearest to it;
// the known keys, this agent's and the product's, get none.
TEST_F(SettingsTest, UnknownKeysAreNamedWithTheNearestKnownOne) {
  const std::string file = std::string(kConfFile);
  // The expected order is part of the check. In the case with two unknown keys "allowedpeers"
  // comes first in the file, but "MaxRequest" is expected first: the order is by byte value, where
  // capitals precede small letters. A key that differs just in case counts as unknown, and comment
  // lines are not taken for keys.
  const struct {
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"MaxRequests=8\nSendTimeout=5\nRecvTimeout=7\nFrameTimeout=3\nLunMountRoots=/l\n"
       "AllowedPeers=10.0.0.1\nBootFileDirs=/b\n"
       "ServerIP=a\nUserName=a\nClientName=a\nApiKey=a\nControlIP=a\nDataIP=a\nLogPath=a\n"
       "ClientUuid=a\nEnableCrypto=1\nSafeEnable=0\nServerPort=1\nClientType=1\n",
       {}},
      {"AllowedPeer=10.0.0.1\n",
       {"unknown setting \"AllowedPeer\" in " + file +
        " is ignored; the nearest known one is AllowedPeers"}},
      {"allowedpeers=10.0.0.1\nMaxRequest=3\n",
       {"unknown setting \"MaxRequest\" in " + file +
        " is ignored; the nearest known one is MaxRequests",
        "unknown setting \"allowedpeers\" in " + file +
        " is ignored; the nearest known one is AllowedPeers"}},
      {"BootFileDir=/b\n",
       {"unknown setting \"BootFileDir\" in " + file +
        " is ignored; the nearest known one is BootFileDirs"}},
      {"FrameTimout=3\n",
       {"unknown setting \"FrameTimout\" in " + file +
        " is ignored; the nearest known one is FrameTimeout"}},
      {"# no comments\nSendtimeout=5\n",
       {"unknown setting \"Sendtimeout\" in " + file +
        " is ignored; the nearest known one is SendTimeout"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(kConfFile, c.text);
    ZoSysConfig config;
    EXPECT_EQ(config.UnknownKeyWarnings(), c.warnings);
  }
}

// A key given again keeps its first value, and each later line is named with both values.
TEST_F(SettingsTest, ARepeatedKeyKeepsItsFirstValueAndIsNamed) {
  // The beginning shared by the expected warnings; each case adds the value taken and the value
  // ignored.
  const std::string head = "setting AllowedPeers is given more than once in " +
                           std::string(kConfFile) + ": its first value ";
  // An empty first value still counts as the first, so a later address does not replace it. With
  // three lines of the same key there are two warnings, in file order, and the values in them are
  // trimmed. "allowedpeers" is a different key and so no repeat.
  const struct {
    std::string text;
    std::string peers;
    std::vector<std::string> warnings;
  } cases[] = {
      {"AllowedPeers=\nAllowedPeers=192.0.2.10\n", "",
       {head + "\"\" is taken, \"192.0.2.10\" is ignored"}},
      {"AllowedPeers = 192.0.2.10\nMaxRequests=8\nAllowedPeers=\nAllowedPeers= 10.0.0.0/8\n",
       "192.0.2.10",
       {head + "\"192.0.2.10\" is taken, \"\" is ignored",
        head + "\"192.0.2.10\" is taken, \"10.0.0.0/8\" is ignored"}},
      {"AllowedPeers=192.0.2.10\nallowedpeers=10.0.0.1\n", "192.0.2.10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(kConfFile, c.text);
    ZoSysConfig config;
    EXPECT_EQ(config.GetAllowedPeers(), c.peers);
    EXPECT_EQ(config.RepeatedKeyWarnings(), c.warnings);
  }
}

TEST_F(SettingsTest, SettersChangeMemoryUntilSaved) {
  WriteFile(kConfFile, "ServerIP = 10.0.0.1\n");
  ZoSysConfig config;
  // The setter trims the value, just as reading the file does.
  config.SetServerIP("  10.0.0.9  ");
  EXPECT_EQ(config.GetServerIP(), "10.0.0.9");
  EXPECT_EQ(ReadFile(kConfFile), "ServerIP = 10.0.0.1\n");
  // A new object reads the file again, so it shows what is stored and not what the first object
  // holds in memory.
  EXPECT_EQ(ZoSysConfig().GetServerIP(), "10.0.0.1");

  config.SaveConfig();
  EXPECT_EQ(ZoSysConfig().GetServerIP(), "10.0.0.9");
}

TEST_F(SettingsTest, EverySetterWritesItsKey) {
  // The expected text is the value as it stands in the file: booleans become 1 or 0, and numbers
  // are written in decimal with their sign.
  const struct {
    std::function<void(ZoSysConfig&)> set;
    std::string key;
    std::string stored;
  } cases[] = {
      {[](ZoSysConfig& c) { c.SetServerIP("10.1.1.1"); }, "ServerIP", "10.1.1.1"},
      {[](ZoSysConfig& c) { c.SetUserName("operator"); }, "UserName", "operator"},
      {[](ZoSysConfig& c) { c.SetClientName("host-b"); }, "ClientName", "host-b"},
      {[](ZoSysConfig& c) { c.SetAPIKey("k1"); }, "ApiKey", "k1"},
      {[](ZoSysConfig& c) { c.SetControlIP("10.1.1.2"); }, "ControlIP", "10.1.1.2"},
      {[](ZoSysConfig& c) { c.SetDataIP("10.1.1.3"); }, "DataIP", "10.1.1.3"},
      {[](ZoSysConfig& c) { c.SetLogPath("/var/log/elsewhere/"); }, "LogPath", "/var/log/elsewhere/"},
      {[](ZoSysConfig& c) { c.SetCryptoEnabled(true); }, "EnableCrypto", "1"},
      {[](ZoSysConfig& c) { c.SetCryptoEnabled(false); }, "EnableCrypto", "0"},
      {[](ZoSysConfig& c) { c.SetServerPort(12468); }, "ServerPort", "12468"},
      {[](ZoSysConfig& c) { c.SetServerPort(-5); }, "ServerPort", "-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.stored);
    fs::remove(kConfFile);
    // Starting from an empty file, the saved file must hold the one key that was set. The exact
    // comparison below would show any other key written along with it.
    WriteFile(kConfFile, "");
    ZoSysConfig config;
    c.set(config);
    config.SaveConfig();
    EXPECT_EQ(ReadFile(kConfFile), c.key + " = " + c.stored + "\n");
  }
}

TEST_F(SettingsTest, TheClientUuidLivesInTheHostidFile) {
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  WriteFile(kConfFile, "ClientUuid = old\n");
  ZoSysConfig config;
  // Writes the host-id file at once; SaveConfig has not been called when the file is read below.
  config.SetClientUuid(uuid);
  EXPECT_EQ(config.GetClientUUID(), uuid);
  // The file holds the bare identity without a newline, so a tool that appends one changes its
  // content.
  EXPECT_EQ(ReadFile(kHostidFile), uuid);
  struct stat st;
  ASSERT_EQ(stat(kHostidFile, &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0640 lets the owner read and
  // write, the group read, and others do nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  config.SaveConfig();
  // Saving leaves the key in place but empty, so the old value cannot return when the settings are
  // loaded again.
  EXPECT_EQ(ReadFile(kConfFile), "ClientUuid = \n");
}

TEST_F(SettingsTest, HostidReadsAtMost32BytesUpToANul) {
  // GetHostid gives the bytes as stored, while GetClientUUID cuts them at the first line end:
  // "ab\r\ncd" stays whole in the first and becomes "ab" in the second. In the first case the file
  // has 36 bytes and the last four, "WXYZ", are not read.
  const struct {
    std::string file;
    std::string hostid;
    std::string uuid;  // GetClientUUID without a "ClientUuid" setting
  } cases[] = {
      {"0123456789abcdef0123456789abcdefWXYZ", "0123456789abcdef0123456789abcdef",
       "0123456789abcdef0123456789abcdef"},
      {"abc\n", "abc\n", "abc"},
      {"ab\r\ncd", "ab\r\ncd", "ab"},
      {std::string("ab\0cd", 5), "ab", "ab"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostid);
    WriteFile(kHostidFile, c.file);
    ZoSysConfig config;
    EXPECT_EQ(config.GetHostid(), c.hostid);
    EXPECT_EQ(config.GetClientUUID(), c.uuid);
  }
  // A missing file gives an empty identity, and asking for it does not create the file.
  fs::remove(kHostidFile);
  EXPECT_EQ(ZoSysConfig().GetHostid(), "");
  EXPECT_FALSE(fs::exists(kHostidFile));
}

// The identity file holds exactly the last identity written.
TEST_F(SettingsTest, SetHostidReplacesTheWholeFile) {
  ZoSysConfig config;
  config.SetHostid("0123456789abcdef0123456789abcdef");
  // Shorter than the first identity on purpose: writing over the old bytes without truncating
  // would leave "short56789abcdef0123456789abcdef".
  config.SetHostid("short");
  EXPECT_EQ(ReadFile(kHostidFile), "short");
  EXPECT_EQ(config.GetHostid(), "short");
  // An empty identity is ignored, so the file cannot be emptied this way; ResetClientInfo is what
  // removes it.
  config.SetHostid("");
  EXPECT_EQ(ReadFile(kHostidFile), "short");
}

TEST_F(SettingsTest, TheHostidDirectoryIsCreatedWhenMissing) {
  fs::remove_all("/etc/opt/vintrel");
  ZoSysConfig config;
  // The directory exists by the time the path is returned, so a caller can create the file there
  // without further steps.
  EXPECT_EQ(config.GetHostidPath(), kHostidFile);
  EXPECT_TRUE(fs::is_directory("/etc/opt/vintrel"));
}

TEST_F(SettingsTest, ResetDeletesBothFilesButNotTheSettingsInMemory) {
  // With neither file present there is nothing to delete, and that counts as success.
  EXPECT_TRUE(ZoSysConfig().ResetClientInfo());

  WriteFile(kConfFile, "ServerIP = 10.0.0.1\n");
  WriteFile(kHostidFile, "0123456789abcdef0123456789abcdef");
  ZoSysConfig config;
  EXPECT_TRUE(config.ResetClientInfo());
  EXPECT_FALSE(fs::exists(kConfFile));
  EXPECT_FALSE(fs::exists(kHostidFile));
  // The object still holds the settings it read before the reset, so saving it brings the settings
  // file back. Code that wants them gone must not save the same object afterwards.
  config.SaveConfig();
  EXPECT_EQ(ReadFile(kConfFile), "ServerIP = 10.0.0.1\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before Google Test is set up. The copy then prints its path lines and nothing
  // else, makes no mounts, and does not run the path tests, which would start further copies.
  if (getenv(kProbeEnv) != nullptr) return PrintDerivedPaths();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new PrivateFileSystem);
  // The environment's SetUp runs inside this call, so the mounts are not yet in place before it.
  // Google Test owns the environment object and deletes it.
  return RUN_ALL_TESTS();
}
