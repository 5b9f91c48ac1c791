// The BootFileDirs setting and the check that a boot file lies below one of its
// directories, on real files: links in and out, a FIFO, a directory others may write.
#include "d3odiv_agent_op_boot_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zo_test_support.h"

namespace {

TEST(BootFileDirsTest, TheSettingAbsentIsLibvirtsBootDirectoryAndEmptyIsNone) {
  const struct {
    bool present;
    const char* text;
    bool ok;
    std::vector<std::string> dirs;
  } cases[] = {
      {false, "", true, {"/var/lib/libvirt/boot"}},
      {true, "", true, {}},
      {true, "  ", true, {}},
      {true, " /srv/boot, /var/boot//", true, {"/srv/boot", "/var/boot"}},
      {true, "boot", false, {}},
      {true, "/srv/boot,,/var/boot", false, {}},
      {true, "/", false, {}},
      {true, "/srv/../etc", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> dirs;
    std::string bad;
    EXPECT_EQ(D3ODivParseBootFileDirs(c.present, c.text, &dirs, &bad), c.ok);
    if (c.ok) {
      EXPECT_EQ(dirs, c.dirs);
    }
  }
}

TEST(BootFileDirsTest, OnlyARegularFileBelowAnAllowedDirectoryByWhatItIs) {
  zotest::TempDir dir("zo-gt-bootdirs");
  ASSERT_FALSE(dir.path().empty());
  const std::string boot = dir / "boot";
  ASSERT_EQ(mkdir(boot.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((boot + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((boot + "/open").c_str(), 0755), 0);
  ASSERT_EQ(chmod((boot + "/open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((boot + "/dir").c_str(), 0755), 0);
  for (const std::string& file :
       {boot + "/vmlinuz", boot + "/sub/initrd", boot + "/open/vmlinuz", dir / "secret"}) {
    ASSERT_TRUE(zotest::WriteFile(file, "x"));
  }
  ASSERT_EQ(mkfifo((boot + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "secret").c_str(), (boot + "/escape").c_str()), 0);
  ASSERT_EQ(symlink((boot + "/vmlinuz").c_str(), (boot + "/inner").c_str()), 0);
  ASSERT_EQ(symlink(boot.c_str(), (dir / "boot-link").c_str()), 0);
  // Links in a directory others may write: whoever may write there can point them
  // elsewhere once the restore looked.
  ASSERT_EQ(symlink((boot + "/vmlinuz").c_str(), (boot + "/open/link").c_str()), 0);
  ASSERT_EQ(symlink(boot.c_str(), (boot + "/open/boot-link").c_str()), 0);
  // Links behind links: to the one in the open directory (not the same for long), and
  // a chain through root's directories only, relative ones and ".." included.
  ASSERT_EQ(symlink((boot + "/open/link").c_str(), (boot + "/via-open").c_str()), 0);
  ASSERT_EQ(symlink("../open/boot-link/vmlinuz", (boot + "/sub/up-open").c_str()), 0);
  ASSERT_EQ(symlink((dir / "boot-link/inner").c_str(), (boot + "/chain").c_str()), 0);
  ASSERT_EQ(symlink("../chain", (boot + "/sub/up-chain").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", (boot + "/loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (boot + "/loop-b").c_str()), 0);
  const std::string kNotBelow = "not below a BootFileDirs directory";
  // (path, why; "" for allowed)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {boot + "/vmlinuz", ""},
      {boot + "/sub/initrd", ""},
      {boot + "/inner", ""},
      {dir / "boot-link/vmlinuz", ""},
      {boot + "/escape", kNotBelow},
      {dir / "secret", kNotBelow},
      {boot + "/../secret", kNotBelow},
      {boot + "/missing", kNotBelow},
      {"vmlinuz", kNotBelow},
      {"/etc/shadow", kNotBelow},
      {boot + "/fifo", "no regular file"},
      {boot + "/dir", "no regular file"},
      {boot + "/open/vmlinuz", "below a directory others may write"},
      {boot + "/open/link", "named through a link others may change"},
      {boot + "/open/boot-link/sub/initrd", "named through a link others may change"},
      {boot + "/via-open", "named through a link others may change"},
      {boot + "/sub/up-open", "named through a link others may change"},
      {boot + "/chain", ""},
      {boot + "/sub/up-chain", ""},
      {boot + "/loop-a", kNotBelow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string why;
    EXPECT_EQ(D3ODivBelowBootFileDirs(c.first, {boot}, &why), c.second.empty());
    EXPECT_EQ(why, c.second);
  }
  // The directory named through a link counts as itself; none allows nothing.
  std::string why;
  EXPECT_TRUE(D3ODivBelowBootFileDirs(boot + "/vmlinuz", {dir / "boot-link"}, &why));
  EXPECT_FALSE(D3ODivBelowBootFileDirs(boot + "/vmlinuz", {}, &why));
  EXPECT_EQ(why, kNotBelow);
}

// The walk follows links as the kernel does, and as far: a chain of 40 links in root's
// directories stays put, one more link (or a loop) is no resolution.
TEST(BootFileDirsTest, LinksStayPutAsFarAsTheKernelFollowsThem) {
  zotest::TempDir dir("zo-gt-bootlinks");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(zotest::WriteFile(dir / "file", "x"));
  std::string last = dir / "file";
  for (int i = 1; i <= 41; ++i) {
    const std::string link = dir / ("link" + std::to_string(i));
    ASSERT_EQ(symlink(last.c_str(), link.c_str()), 0);
    last = link;
  }
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "link40").c_str(), &st), 0);
  ASSERT_NE(stat((dir / "link41").c_str(), &st), 0);
  EXPECT_TRUE(D3ODivLinksStayPut(dir / "file"));
  EXPECT_TRUE(D3ODivLinksStayPut(dir / "link40"));
  EXPECT_FALSE(D3ODivLinksStayPut(dir / "link41"));
  EXPECT_FALSE(D3ODivLinksStayPut(dir / "loop"));
  EXPECT_FALSE(D3ODivLinksStayPut(dir / "missing"));
}

}  // namespace
