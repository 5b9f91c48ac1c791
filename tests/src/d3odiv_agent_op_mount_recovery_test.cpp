// What the mount recoveries share: the checks of the request's paths, the checked moves
// that a failure undoes, and the NVRAM file a new VM gets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "d3odiv_agent_op_mount_recovery.h"
#include "zo_test_support.h"

namespace {

using zotest::ReadFile;
using zotest::TempDir;
using zotest::WriteFile;

// Uses lstat so that a symbolic link counts as itself. With stat, a moved link would be judged by
// its target, and a dangling one would look absent.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Each refused row differs from the plain one in a single field, so a failure points to the check
// for that field.
TEST(MountRequest, PathsMustBePlain) {
  TempDir dir("zo_mount_req");
  struct Case {
    const char* label;
    std::string root, uuid, ts, name;
    bool ok;
  };
  // The roots with .. and . still lead to the existing directory: for /tmp/zo_abc the first is
  // /tmp/zo_abc/../zo_abc. They are therefore refused for their spelling and not because they are
  // missing.
  const Case cases[] = {
      {"plain", dir.path(), "u", "t", "vm", true},
      {"uuid ..", dir.path(), "..", "t", "vm", false},
      {"uuid .", dir.path(), ".", "t", "vm", false},
      {"empty timestamp", dir.path(), "u", "", "vm", false},
      {"timestamp with a slash", dir.path(), "u", "a/b", "vm", false},
      {"name with a slash", dir.path(), "u", "t", "../vm", false},
      {"name with a tab", dir.path(), "u", "t", "v\tm", false},
      {"name of 1024 bytes", dir.path(), "u", "t", std::string(1024, 'n'), false},
      {"relative root", "tmp/x", "u", "t", "vm", false},
      {"root with ..", dir.path() + "/../" + dir.path().substr(5), "u", "t", "vm", false},
      {"root with .", dir.path() + "/.", "u", "t", "vm", false},
      {"empty root", "", "u", "t", "vm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    D3ODivMountRequest request{c.root, c.uuid, c.ts, c.name, "br0"};
    EXPECT_EQ(request.Valid(), c.ok);
  }
}

// Valid() does more than check: it replaces root with the resolved path. Call it before reading
// root or PointDir(), otherwise the link would still be part of them.
TEST(MountRequest, RootIsResolvedOnce) {
  TempDir dir("zo_mount_req");
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  D3ODivMountRequest request{dir / "link/", "u", "t", "vm", ""};
  ASSERT_TRUE(request.Valid());
  EXPECT_EQ(request.root, dir.path());
  EXPECT_EQ(request.PointDir(), dir.path() + "/u/t");
}

// Every test gets its own directory and files. The contents differ, so a mix-up of the two files
// on the way back would show.
class MountMovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(dir_ / "a", "A"));
    ASSERT_TRUE(WriteFile(dir_ / "b", "B"));
  }
  TempDir dir_{"zo_mount_moves"};
};

// The repeated move succeeds although its source is gone and its target exists, so the object must
// remember the pairs it has moved. MoveBack() then has to undo that pair just once.
TEST_F(MountMovesTest, MovesAndMovesBack) {
  D3ODivMountMoves moves;
  ASSERT_TRUE(moves.Move(dir_ / "a", dir_ / "vm_a"));
  ASSERT_TRUE(moves.Move(dir_ / "b", dir_ / "vm_b"));
  // A file two chains share is moved once.
  EXPECT_TRUE(moves.Move(dir_ / "a", dir_ / "vm_a"));
  EXPECT_EQ(ReadFile(dir_ / "vm_a"), "A");
  moves.MoveBack();
  EXPECT_EQ(ReadFile(dir_ / "a"), "A");
  EXPECT_EQ(ReadFile(dir_ / "b"), "B");
  EXPECT_FALSE(Exists(dir_ / "vm_a"));
  EXPECT_FALSE(Exists(dir_ / "vm_b"));
}

// A refused move must leave both sides as they were, which the checks at the end confirm for the
// taken target, its source, the link and the directory.
TEST_F(MountMovesTest, RefusesToReplaceOrToMoveWhatIsNotAFile) {
  ASSERT_TRUE(WriteFile(dir_ / "taken", "other VM's disk"));
  ASSERT_EQ(symlink("/etc/hostname", (dir_ / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0755), 0);
  D3ODivMountMoves moves;
  EXPECT_FALSE(moves.Move(dir_ / "a", dir_ / "taken"));
  EXPECT_FALSE(moves.Move(dir_ / "link", dir_ / "vm_link"));
  EXPECT_FALSE(moves.Move(dir_ / "dir", dir_ / "vm_dir"));
  EXPECT_FALSE(moves.Move(dir_ / "missing", dir_ / "vm_missing"));
  EXPECT_EQ(ReadFile(dir_ / "taken"), "other VM's disk");
  EXPECT_EQ(ReadFile(dir_ / "a"), "A");
  EXPECT_FALSE(Exists(dir_ / "vm_link"));
  EXPECT_FALSE(Exists(dir_ / "vm_dir"));
}

const char kUuid[] = "11111111-2222-3333-4444-555555555555";

// The word nvram occurs only in this element and in the path given, so a later search for it tells
// whether the whole element was removed.
std::string WithNvram(const std::string& path) {
  return "<domain><name>n</name><os><type>hvm</type><loader type='pflash'>/fw/code.fd</loader>"
         "<nvram template='/fw/vars.fd'>" + path + "</nvram></os><devices/></domain>";
}

// The body writes to the fixed directory D3ODIV_NVRAM_DIR, hence the tmpfs in a mount namespace.
// An ASSERT in the lambda leaves only the lambda.
TEST(MountNvram, ANewVmNeverSharesTheSourcesFile) {
  zotest::OnTmpfsInMountNamespace(D3ODIV_NVRAM_DIR, "size=1m", [] {
    const std::string dir = D3ODIV_NVRAM_DIR;
    ASSERT_TRUE(WriteFile(dir + "/src_VARS.fd", "vars"));
    ASSERT_TRUE(WriteFile(dir + "/other_VARS.fd", "another vm's vars"));
    std::string created;
    // The source VM's own files as the caller finds them; the checks below still apply.
    TempDir elsewhere("zo_nvram");
    // Lists paths that must be refused even though they count as the VM's own. other_VARS.fd is
    // left out, so it fails on ownership alone.
    const std::vector<std::string> own = {dir + "/src_VARS.fd", elsewhere / "host_VARS.fd",
                                          dir + "/missing_VARS.fd", dir + "/../nvram/src_VARS.fd"};

    // libvirt's own file: copied under the new UUID, the copy named in the XML.
    std::string xml = WithNvram(dir + "/src_VARS.fd");
    ASSERT_TRUE(D3ODivOwnNvram(xml, kUuid, own, created));
    EXPECT_EQ(created, dir + "/" + kUuid + "_VARS.fd");
    EXPECT_EQ(ReadFile(created), "vars");
    EXPECT_NE(xml.find(">" + created + "</nvram>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<loader"), std::string::npos);

    // A copy that already exists is never overwritten.
    xml = WithNvram(dir + "/src_VARS.fd");
    // The same UUID gives the same file name, which the first call has already taken. created must
    // be emptied too, as it still holds the path of that first copy, which this call did not make.
    EXPECT_FALSE(D3ODivOwnNvram(xml, kUuid, own, created));
    EXPECT_EQ(created, "");

    // Elsewhere, missing, another VM's, or no own file at all: the element goes (fresh
    // variables).
    ASSERT_TRUE(WriteFile(elsewhere / "host_VARS.fd", "host file"));
    const std::string sources[] = {elsewhere / "host_VARS.fd", dir + "/missing_VARS.fd",
                                   dir + "/../nvram/src_VARS.fd", dir + "/other_VARS.fd"};
    for (const std::string& source : sources) {
      SCOPED_TRACE(source);
      xml = WithNvram(source);
      // A different UUID rules out an existing copy as the cause. Having nothing to copy counts as
      // success: the call returns true, creates no file and removes the element.
      ASSERT_TRUE(D3ODivOwnNvram(xml, "22222222-2222-3333-4444-555555555555", own, created));
      EXPECT_EQ(created, "");
      EXPECT_EQ(xml.find("nvram"), std::string::npos) << xml;
    }
    xml = WithNvram(dir + "/src_VARS.fd");
    // This is the source that was copied at the start. With an empty list of own files it is no
    // longer accepted, which shows that lying in libvirt's directory is not enough.
    ASSERT_TRUE(D3ODivOwnNvram(xml, "33333333-2222-3333-4444-555555555555", {}, created));
    EXPECT_EQ(xml.find("nvram"), std::string::npos);
  });
}

}  // namespace
