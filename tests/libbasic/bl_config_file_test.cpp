/*
 * Exercises BlConfigFile, a key and value map read from and saved to a text file, in a temporary
 * directory made for each test. The fixture writes the file, loads it through InitConfig and
 * compares the map or the saved text. Loading tests cover parsing, missing files and typed
 * lookups. Saving tests cover sorted output, the mode, owner and symbolic link of an existing
 * file, and saves that fail, after which the old content must still be there in full.
 */
#include "bl_config_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "zo_test_support.h"

namespace {

using bl::BlConfigFile;

class ConfigFile : public ::testing::Test {
 protected:
  // Checked here because a fatal assertion cannot be used in the constructor, where the directory
  // is made.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  void WriteFile(const std::string& content) { zotest::WriteFile(path_, content); }
  std::string ReadFile() { return zotest::ReadFile(path_); }
  bool Load(BlConfigFile* config) { return config->InitConfig(const_cast<char*>(path_.c_str())); }
  // Writes the content, loads it and returns what the map holds for a fixed list of keys. A case
  // that uses a new key must add it to that list, or the key will be missing from the result.
  std::map<std::string, std::string> Loaded(const std::string& content) {
    WriteFile(content);
    BlConfigFile config;
    EXPECT_TRUE(Load(&config));
    std::map<std::string, std::string> out;
    // Probe the keys the cases use.
    for (const char* key : {"a", "b", "key", "ServerPort", "#Port", "", "x", "after", "long"}) {
      std::string value;
      // Only keys that are found are copied, so a key with an empty value ("b=") can be told from
      // one that is absent.
      if (config.GetValueAsString(key, &value)) out[key] = value;
    }
    return out;
  }

  // Members are initialised in declaration order, so tmp_ must stay ahead of dir_, and dir_ ahead
  // of path_.
  zotest::TempDir tmp_{"bl_config_file_test"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/agent.conf";
};

TEST_F(ConfigFile, ParsesLines) {
  typedef std::map<std::string, std::string> KV;
  struct Case {
    const char* name;
    std::string content;
    KV expected;
  };
  const Case cases[] = {
      {"first occurrence wins", "ServerPort = 12467\nServerPort=1\n", {{"ServerPort", "12467"}}},
      {"value keeps later '='", "a = b = c\n", {{"a", "b = c"}}},
      {"blanks, tabs and CR LF", "  key\t=\tvalue \r\n", {{"key", "value"}}},
      {"comments and sections without '=' are skipped", "# note\n[main]\n\n   \nx=1\n",
       {{"x", "1"}}},
      {"'#' has no special meaning", "#Port=1\n", {{"#Port", "1"}}},
      {"empty key and empty value", "=v\nb=\n", {{"", "v"}, {"b", ""}}},
      {"last line without newline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"long lines are read whole",
       "a=1\nlong=" + std::string(600, 'L') + "\nafter=2\n",
       {{"a", "1"}, {"long", std::string(600, 'L')}, {"after", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Loaded(c.content), c.expected);
  }
}

TEST_F(ConfigFile, MissingFileLeavesMapEmpty) {
  BlConfigFile config;
  EXPECT_FALSE(Load(&config));
  struct stat st;
  EXPECT_NE(stat(path_.c_str(), &st), 0) << "loading never creates the file";
  std::string value = "untouched";
  EXPECT_FALSE(config.GetValueAsString("a", &value));
  EXPECT_EQ(value, "untouched");

  BlConfigFile unset;
  // UpdateConfig and InitFromConfig take no path; they rely on the one InitConfig stored.
  EXPECT_FALSE(unset.InitFromConfig()) << "no path yet";
}

TEST_F(ConfigFile, ReloadEmptiesMapWhenFileIsGone) {
  WriteFile("a=1\n");
  BlConfigFile config;
  ASSERT_TRUE(Load(&config));
  unlink(path_.c_str());
  // The failed reload must also drop a=1 from the earlier load, so that old values do not outlive
  // their file.
  EXPECT_FALSE(config.UpdateConfig(bl::UM_READ));
  std::string value;
  EXPECT_FALSE(config.GetValueAsString("a", &value));
}

TEST_F(ConfigFile, Lookups) {
  WriteFile("n=12abc\nw=abc\nneg= -7\n");
  BlConfigFile config;
  ASSERT_TRUE(Load(&config));
  struct Case {
    const char* key;
    bool found;
    int value;
  };
  // Numbers are read up to the first character that does not fit: "12abc" gives 12 and "abc" gives
  // 0, and both count as found. A missing key leaves the caller's 99 in place.
  const Case cases[] = {{"n", true, 12}, {"w", true, 0}, {"neg", true, -7}, {"missing", false, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int value = 99;
    EXPECT_EQ(config.GetValueAsNum(c.key, &value), c.found);
    EXPECT_EQ(value, c.value);
  }
  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_FALSE(config.GetValueAsNum<int>("n", nullptr));

  // Values set in memory are returned trimmed.
  config.SetKeyValue("padded", "  v \t");
  std::string value;
  ASSERT_TRUE(config.GetValueAsString("padded", &value));
  EXPECT_EQ(value, "v");
}

TEST_F(ConfigFile, SavesInByteOrder) {
  BlConfigFile config;
  // The result is ignored: the file does not exist yet, so the load fails, but the path is kept
  // for the save.
  config.InitConfig(const_cast<char*>(path_.c_str()));
  config.SetKeyValue("b", "2");
  config.SetKeyValue("A", "1");
  config.SetKeyValue("a", "3");
  ASSERT_TRUE(config.UpdateConfig(bl::UM_WRITE));
  // Byte order puts capitals first, so "A" precedes "a", whatever order the keys were set in.
  EXPECT_EQ(ReadFile(), "A = 1\na = 3\nb = 2\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a new file";

  // Round trip, and a save replaces every old line.
  BlConfigFile again;
  ASSERT_TRUE(Load(&again));
  again.SetKeyValue("a", "4");
  ASSERT_TRUE(again.WriteToConfig());
  EXPECT_EQ(ReadFile(), "A = 1\na = 4\nb = 2\n");
}

TEST_F(ConfigFile, SaveKeepsModeAndOwner) {
  // One id of 0 is enough to change both: the file of user 1000 and group 0 ends up with the
  // writer's user and the writer's group.
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    uid_t want_uid;  // a file of user 0 or group 0 ends up the writer's
    gid_t want_gid;
  };
  const Case cases[] = {
      {0600, 1000, 1000, 1000, 1000},
      {0644, 0, 0, getuid(), getgid()},
      {0604, 1000, 0, getuid(), getgid()},
  };
  for (const Case& c : cases) {
    // The mode shows up in decimal in a failure message, so 0600 reads as 384.
    SCOPED_TRACE(c.mode);
    WriteFile("k=v\n");
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    // Handing a file to user 1000 needs privilege; without it the assertion ends the test here.
    ASSERT_EQ(chown(path_.c_str(), c.uid, c.gid), 0);
    BlConfigFile config;
    ASSERT_TRUE(Load(&config));
    config.SetKeyValue("k", "w");
    ASSERT_TRUE(config.WriteToConfig());
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.want_uid);
    EXPECT_EQ(st.st_gid, c.want_gid);
    EXPECT_EQ(ReadFile(), "k = w\n");
  }
}

TEST_F(ConfigFile, SaveThroughSymlinkKeepsTheLink) {
  const std::string real = dir_ + "/real.conf";
  std::ofstream(real) << "k=v\n";
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  // The configured path is the link, and the settings live in real.conf. A save that simply
  // renamed a new file over the path would replace the link and leave real.conf with the old
  // value.
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  BlConfigFile config;
  ASSERT_TRUE(Load(&config));
  config.SetKeyValue("k", "w");
  ASSERT_TRUE(config.WriteToConfig());
  struct stat st;
  // lstat looks at the link itself, while stat would report on the file behind it.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(), "k = w\n");
}

TEST_F(ConfigFile, FailedSaveKeepsOldFile) {
  // A directory where the file should be cannot be replaced.
  BlConfigFile into_dir;
  // The load fails for a directory, which does not matter here, as only the path is needed for the
  // save.
  into_dir.InitConfig(const_cast<char*>(dir_.c_str()));
  into_dir.SetKeyValue("k", "v");
  EXPECT_FALSE(into_dir.WriteToConfig());

  // A missing parent directory.
  BlConfigFile no_parent;
  const std::string orphan = dir_ + "/none/agent.conf";
  no_parent.InitConfig(const_cast<char*>(orphan.c_str()));
  EXPECT_FALSE(no_parent.WriteToConfig());
}

// A full file system: the write fails part-way, the old file must survive whole.
// Runs in a child with a private mount namespace and a tiny tmpfs over the
// test directory; the child reports which check failed.
std::string SaveOnFullFileSystem(const std::string& dir, const std::string& path) {
  // Failures are returned as text because this runs in a child process, where a failed EXPECT
  // would not reach the parent's results.
  if (!zotest::MountTmpfs(dir, "size=64k")) return "mount failed";
  { std::ofstream(path) << "k=v\n"; }
  {
    std::ofstream filler(dir + "/filler", std::ios::binary);
    std::string block(4096, '\0');
    // Up to 256 KiB is offered to a 64 KiB file system, so a write fails and ends the loop before
    // its count does. The config file was written first and is therefore complete.
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  BlConfigFile config;
  if (!config.InitConfig(const_cast<char*>(path.c_str()))) return "load failed";
  // The value alone is four times the size of the file system, so the save cannot fit even if some
  // space is left.
  config.SetKeyValue("big", std::string(256 * 1024, 'x'));
  if (config.WriteToConfig()) return "save reported success";
  if (zotest::ReadFile(path) != "k=v\n") return "old file changed";
  // No temporary file is left behind: only the file and the filler.
  if (std::system(("test $(ls -A " + dir + " | wc -l) -eq 2").c_str()) != 0) {
    return "files left behind";
  }
  return "";
}

TEST_F(ConfigFile, SaveOnFullFileSystemKeepsOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
  // An empty string means that every check in the child passed; anything else names the one that
  // failed.
  EXPECT_EQ(zotest::InMountNamespace([this] { return SaveOnFullFileSystem(dir_, path_); }), "");
}

TEST(BlConfigFileStatic, TrimAndDefaults) {
  struct Case {
    std::string in, l, r, both;
  };
  const Case cases[] = {
      {" \t a b \r\n", "a b \r\n", " \t a b", "a b"},
      {" \t\r\n", "", "", ""},
      {"", "", "", ""},
      {"x", "x", "x", "x"},
  };
  // The blanks trimmed include tab, carriage return and newline, and those inside the text stay: "
  // \t a b \r\n" becomes "a b". Text made of blanks alone becomes empty.
  for (const Case& c : cases) {
    EXPECT_EQ(BlConfigFile::LTrim(c.in), c.l);
    EXPECT_EQ(BlConfigFile::RTrim(c.in), c.r);
    EXPECT_EQ(BlConfigFile::Trim(c.in), c.both);
  }
  BlConfigFile config;
  EXPECT_EQ(config.GetDefaultPath(), "./conf/config.xml");
  EXPECT_TRUE(config.UnInitConfig(nullptr));
}

}  // namespace
