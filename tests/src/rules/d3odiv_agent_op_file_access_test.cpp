// A replaced file's owner, group, mode and ACL, read by descriptor and given to the file
// made in its place, on real files: what the reader takes as nothing to keep, and what a
// new file (root's, 0600, perhaps with an ACL from its directory) ends up with.
#include "d3odiv_agent_op_file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "d3odiv_agent_op_export_tree.h"
#include "zo_test_support.h"

namespace {

constexpr uid_t kQemu = 64055;
constexpr gid_t kKvm = 108;
constexpr uid_t kUser = 1000;

// An access ACL in the kernel's form: version 2, then {tag, perm, id} entries in order.
std::string Acl(const std::vector<std::vector<uint32_t>>& entries) {
  std::string text;
  const auto put = [&](uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) text.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return text;
}
constexpr uint32_t kNoId = 0xffffffff;
// user::rw- user:1000:r-- group::r-- mask::r-- other::---
const std::string kUserReads =
    Acl({{0x01, 6, kNoId}, {0x02, 4, kUser}, {0x04, 4, kNoId}, {0x10, 4, kNoId},
         {0x20, 0, kNoId}});

struct Want {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string acl;         // "" none
  std::string remembered;  // libvirt's record of the owner before a VM's start; "" none
};
const char kRemembered[] = "trusted.libvirt.security.dac";

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  }
  // A regular file of want's access at rel.
  void Make(const std::string& rel, const Want& want) {
    const std::string path = tmp_ / rel;
    ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)), 0) << rel;
    ASSERT_EQ(chown(path.c_str(), want.uid, want.gid), 0) << rel;
    ASSERT_EQ(chmod(path.c_str(), want.mode), 0) << rel;
    if (!want.remembered.empty()) {
      ASSERT_EQ(setxattr(path.c_str(), kRemembered, want.remembered.data(),
                         want.remembered.size(), 0), 0) << rel << ": " << strerror(errno);
    }
    if (!want.acl.empty()) {
      ASSERT_EQ(setxattr(path.c_str(), D3ODIV_ACCESS_ACL_XATTR, want.acl.data(),
                         want.acl.size(), 0), 0) << rel << ": " << strerror(errno);
    }
  }
  void Expect(const std::string& rel, const Want& want) {
    struct stat st;
    ASSERT_EQ(lstat((tmp_ / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, want.uid) << rel;
    EXPECT_EQ(st.st_gid, want.gid) << rel;
    EXPECT_EQ(st.st_mode & 07777, want.mode) << rel;
    std::vector<char> value(4096);
    const ssize_t got = getxattr((tmp_ / rel).c_str(), D3ODIV_ACCESS_ACL_XATTR, value.data(),
                                 value.size());
    EXPECT_EQ(got < 0 ? std::string() : std::string(value.data(), got), want.acl) << rel;
  }
  zotest::TempDir tmp_{"zo_file_access"};
};

TEST_F(FileAccessTest, ANewFileTakesWhatTheReplacedOneHad) {
  const struct {
    const char* name;
    Want old;
    Want made;  // the new file before
    Want want;  // and after
  } cases[] = {
      {"qemu's disk", {kQemu, kKvm, 0660, ""}, {0, 0, 0600, ""}, {kQemu, kKvm, 0660, ""}},
      {"root's disk", {0, 0, 0600, ""}, {0, 0, 0600, ""}, {0, 0, 0600, ""}},
      // Set-ID bits are not carried: the new content is the peer's.
      {"set-ID", {kUser, kUser, 06755, ""}, {0, 0, 0600, ""}, {kUser, kUser, 0755, ""}},
      {"with an ACL", {kQemu, kKvm, 0640, kUserReads}, {0, 0, 0600, ""},
       {kQemu, kKvm, 0640, kUserReads}},
      // One the new file took from its directory's default goes.
      {"ACL dropped", {kQemu, kKvm, 0660, ""}, {0, 0, 0640, kUserReads},
       {kQemu, kKvm, 0660, ""}},
      // A running VM's disk that libvirt gave to qemu's user: the owner it gives back.
      {"dynamic owner", {kQemu, kQemu, 0644, "", "+1000:+108"}, {0, 0, 0600, ""},
       {kUser, kKvm, 0644, ""}},
      {"record not read", {kQemu, kQemu, 0644, "", "+1000:108"}, {0, 0, 0600, ""},
       {kQemu, kQemu, 0644, ""}},
      {"record too large", {kQemu, kQemu, 0644, "", "+4294967295:+0"}, {0, 0, 0600, ""},
       {kQemu, kQemu, 0644, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = std::string(c.name) + ".old", made = std::string(c.name) + ".new";
    Make(old, c.old);
    Make(made, c.made);
    D3ODivFileAccess access, found;
    std::string why, refused;
    ASSERT_EQ(D3ODivReadAccessAt(tmp_ / old, {}, &access, &why, &refused, &found), 1) << why;
    EXPECT_EQ(refused, "");
    D3ODivFd fd(open((tmp_ / made).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    EXPECT_TRUE(D3ODivGiveFileAccess(fd.get(), access, &why)) << why;
    Expect(made, c.want);
    Expect(old, c.old);
  }
}

TEST_F(FileAccessTest, OnlyARegularFileHasAccessToKeep) {
  ASSERT_EQ(mkfifo((tmp_ / "fifo").c_str(), 0666), 0);  // never opened to be read
  ASSERT_EQ(symlink("/etc/shadow", (tmp_ / "link").c_str()), 0);
  ASSERT_EQ(mkdir((tmp_ / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp_ / "users").c_str(), 0755), 0);
  ASSERT_EQ(chown((tmp_ / "users").c_str(), kUser, kUser), 0);
  ASSERT_EQ(mkdir((tmp_ / "users/pool").c_str(), 0755), 0);
  Make("users/pool/disk.img", {kQemu, kKvm, 0660, ""});
  Make("secret", {0, 0, 0600, ""});
  ASSERT_EQ(link((tmp_ / "secret").c_str(), (tmp_ / "users/pool/two.img").c_str()), 0);
  ASSERT_EQ(symlink((tmp_ / "dir").c_str(), (tmp_ / "users/lnk").c_str()), 0);
  const struct {
    const char* rel;
    int result;
    bool refused;  // read, and not the VM's to keep: the restored disk is root's 0600
  } cases[] = {
      {"missing.img", 0, false},
      {"fifo", 0, false},
      {"link", 0, false},
      {"dir", 0, false},
      // Its directory is reached by the rule of places: in the user's tree, never
      // through a link there, and a root file's second name is not the disk's.
      {"users/pool/disk.img", 1, false},
      {"users/lnk/missing.img", -1, false},
      {"users/pool/two.img", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    D3ODivFileAccess access, found;
    std::string why, refused;
    EXPECT_EQ(D3ODivReadAccessAt(tmp_ / c.rel, {}, &access, &why, &refused, &found), c.result);
    EXPECT_EQ(why.empty(), c.result >= 0) << why;
    EXPECT_EQ(!refused.empty(), c.refused) << refused;
    if (c.refused) {
      EXPECT_EQ(access.uid, 0u);
      EXPECT_EQ(access.mode, 0600u);
    }
  }
}

// In a directory others than root can change, anyone there may have put a file of their
// own (or a second name of one) at a disk's name: its access is taken only from a file
// that is the VM's own, else the restored disk is root's 0600.
TEST_F(FileAccessTest, WhereOthersChangeTheDirectoryOnlyTheVmsOwnAccessIsTaken) {
  ASSERT_EQ(mkdir((tmp_ / "open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((tmp_ / "open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp_ / "mine").c_str(), 0755), 0);  // a user's own pool
  ASSERT_EQ(chown((tmp_ / "mine").c_str(), kUser, kUser), 0);
  Make("open/linked.img", {0, 0, 0600, ""});
  ASSERT_EQ(link((tmp_ / "open/linked.img").c_str(), (tmp_ / "open/second").c_str()), 0);
  const D3ODivAccessTrust qemu{true, kQemu}, unknown{};
  const Want root_only{0, 0, 0600, ""};
  const struct {
    const char* rel;
    Want file;  // made unless linked.img
    D3ODivAccessTrust trust;
    Want want;
    bool refused;
  } cases[] = {
      {"open/user.img", {kUser, kUser, 0644, ""}, qemu, root_only, true},
      {"open/set-id.img", {kUser, kUser, 06755, ""}, qemu, root_only, true},
      {"open/acl.img", {kUser, kUser, 0600, kUserReads}, qemu, root_only, true},
      {"open/linked.img", {}, qemu, root_only, true},
      {"open/hypervisor.img", {kQemu, kKvm, 0660, ""}, unknown, root_only, true},
      {"mine/other.img", {kUser + 1, kUser + 1, 0644, ""}, qemu, root_only, true},
      // The VM's own: root's, qemu's, the owner libvirt gives back, the pool's owner's.
      {"open/root.img", {0, 0, 0640, kUserReads}, qemu, {0, 0, 0640, kUserReads}, false},
      {"open/qemu.img", {kQemu, kKvm, 0660, ""}, qemu, {kQemu, kKvm, 0660, ""}, false},
      {"open/running.img", {kQemu, kQemu, 0644, "", "+1000:+108"}, unknown,
       {kUser, kKvm, 0644, ""}, false},
      {"mine/disk.img", {kUser, kUser, 0640, ""}, qemu, {kUser, kUser, 0640, ""}, false},
      // Only root changes the directory: whoever the file is, root put it there.
      {"user.img", {kUser, kUser, 0644, ""}, qemu, {kUser, kUser, 0644, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    if (std::string(c.rel) != "open/linked.img") Make(c.rel, c.file);
    D3ODivFileAccess access, found;
    std::string why, refused;
    ASSERT_EQ(D3ODivReadAccessAt(tmp_ / c.rel, c.trust, &access, &why, &refused, &found), 1)
        << why;
    EXPECT_EQ(!refused.empty(), c.refused) << refused;
    EXPECT_EQ(access.uid, c.want.uid);
    EXPECT_EQ(access.gid, c.want.gid);
    EXPECT_EQ(access.mode, c.want.mode);
    EXPECT_EQ(access.has_acl ? access.acl : "", c.want.acl);
    if (c.refused && c.file.mode != 0) EXPECT_EQ(found.uid, c.file.uid);
  }
}

// A path put in a command a line suggests is one word to the shell the operator pastes
// it into, whatever the point named: what the shell reads back is the path itself, and
// nothing of it runs.
TEST(ShellQuoted, APathIsOneWordWhateverItHolds) {
  const struct {
    std::string path, quoted;
  } cases[] = {
      {"/pool/disk.img", "'/pool/disk.img'"},
      {"/pool/a;touch b|sh", "'/pool/a;touch b|sh'"},
      {"/pool/it's $(touch c) `touch d` \\n", "'/pool/it'\\''s $(touch c) `touch d` \\n'"},
      {"''", "''\\'''\\'''"},
      {"", "''"},
  };
  zotest::TempDir tmp("zo-gt-quote");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string quoted = D3ODivShellQuoted(c.path);
    EXPECT_EQ(quoted, c.quoted);
    // Read back by a shell run in an empty directory: nothing is made there.
    EXPECT_EQ(zotest::RunCapture("cd " + tmp.path() + " && printf %s " + quoted), c.path);
    for (const char* made : {"b", "c", "d"}) EXPECT_FALSE(zotest::Exists(tmp / made));
  }
}

}  // namespace
