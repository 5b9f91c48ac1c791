// What the mount recoveries share: the checks of the request's paths and images, the
// checked moves and rebases that a failure undoes, and the NVRAM file a new VM gets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bl_function.h"
#include "d3odiv_agent_op_mount_recovery.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_test_support.h"

namespace {

using zotest::ReadFile;
using zotest::TempDir;
using zotest::WriteFile;

using zotest::Exists;

TEST(MountRequest, PathsMustBePlain) {
  TempDir dir("zo_mount_req");
  struct Case {
    const char* label;
    std::string root, uuid, ts, name;
    bool ok;
  };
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

TEST(MountRequest, RootIsResolvedOnce) {
  TempDir dir("zo_mount_req");
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  D3ODivMountRequest request{dir / "link/", "u", "t", "vm", ""};
  ASSERT_TRUE(request.Valid());
  EXPECT_EQ(request.root, dir.path());
  EXPECT_EQ(request.PointDir(), dir.path() + "/u/t");
}

// qemu-img's view of an image's backing file name ("" when none).
std::string BackingOf(const std::string& image) {
  std::string out;
  if (!bl::BlFunction::ExeArgvOk({"qemu-img", "info", "-U", "-f", "qcow2", image}, &out)) {
    return "error";
  }
  const std::string key = "backing file: ";
  const size_t at = out.find(key);
  return at == std::string::npos ? "" : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

class MountMovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((root_ / "p").c_str(), 0755), 0);
    ASSERT_TRUE(bl::BlFunction::ExeArgvOk(
        {"qemu-img", "create", "-q", "-f", "qcow2", root_ / "p/base", "1M"}, nullptr));
    ASSERT_TRUE(bl::BlFunction::ExeArgvOk({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b",
                                           "/gone/base", "-F", "qcow2", root_ / "p/top", "1M"},
                                          nullptr));
    ASSERT_TRUE(tree_.Open(root_.path()));
    point_ = tree_.OpenDir("p");
    ASSERT_TRUE(point_.ok());
  }
  D3ODivFd Checked(const std::string& name, bool is_base, D3ODivImageHeader* header) {
    D3ODivFd fd = tree_.OpenFileIn(point_, "p", name);
    EXPECT_EQ(D3ODivRefuseExportImage(fd.get(), "qcow2", is_base, header), "");
    return fd;
  }
  // A record of the moves below the root, for its undo.
  void BeginRecord() {
    ASSERT_TRUE(journal_.Begin("moves", records_.path() + "/records"));
    ASSERT_TRUE(journal_.Record(D3ODivRestoreJournal::kRoot, root_.path()));
  }
  TempDir root_{"zo_mount_moves"};
  TempDir records_{"zo_mount_records"};
  D3ODivExportTree tree_;
  D3ODivFd point_;
  D3ODivRestoreJournal journal_;
};

// The record's undo, while the moves are held, puts back every header and name.
TEST_F(MountMovesTest, TheRecordsUndoPutsBackNamesAndHeaders) {
  BeginRecord();
  D3ODivImageHeader top, base;
  D3ODivMountMoves moves(tree_, &journal_);
  ASSERT_TRUE(moves.Move(point_, "p", "top", "vm_top", Checked("top", false, &top)));
  ASSERT_TRUE(moves.Move(point_, "p", "base", "vm_base", Checked("base", true, &base)));
  ASSERT_TRUE(moves.Rebase("vm_top", top, root_ / "vm_base", "qcow2"));
  EXPECT_EQ(BackingOf(root_ / "vm_top"), root_ / "vm_base");
  EXPECT_TRUE(journal_.Undo());
  EXPECT_EQ(BackingOf(root_ / "p/top"), "/gone/base");
  EXPECT_EQ(BackingOf(root_ / "p/base"), "");
  EXPECT_FALSE(Exists(root_ / "vm_top"));
  EXPECT_FALSE(Exists(root_ / "vm_base"));
}

TEST_F(MountMovesTest, RefusesToReplaceAnExistingName) {
  ASSERT_TRUE(WriteFile(root_ / "taken", "other VM's disk"));
  D3ODivImageHeader base;
  D3ODivMountMoves moves(tree_);
  EXPECT_FALSE(moves.Move(point_, "p", "base", "taken", Checked("base", true, &base)));
  EXPECT_EQ(ReadFile(root_ / "taken"), "other VM's disk");
  EXPECT_TRUE(Exists(root_ / "p/base"));
}

// A definition is on the moves only while each file it names is a moved file at its name.
TEST_F(MountMovesTest, ADefinitionOnTheMovedFilesByTheirNames) {
  D3ODivImageHeader top;
  D3ODivMountMoves moves(tree_);
  ASSERT_TRUE(moves.Move(point_, "p", "top", "vm_top", Checked("top", false, &top)));
  const auto on = [](const std::string& file) {
    return "<domain><devices><disk type='file' device='disk'><source file='" + file +
           "'/></disk></devices></domain>";
  };
  EXPECT_EQ(moves.WhyNotOnMoves(on(root_ / "vm_top")), "");
  EXPECT_EQ(moves.WhyNotOnMoves(on(root_ / "p/base")),
            "it names " + (root_ / "p/base") + ", no file the recovery moved");
  // The export's owner renames a link over the moved name.
  ASSERT_EQ(symlink("/etc/hostname", (root_ / "l").c_str()), 0);
  ASSERT_EQ(rename((root_ / "l").c_str(), (root_ / "vm_top").c_str()), 0);
  EXPECT_EQ(moves.WhyNotOnMoves(on(root_ / "vm_top")),
            (root_ / "vm_top") + " no longer is the moved file with one name");
}

// The identity a record names the file at path by.
std::string IdentityOf(const std::string& path) {
  D3ODivFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.ok() ? D3ODivFileIdentity(fd.get()) : "";
}

TEST_F(MountMovesTest, AFileOfSeveralNamesIsRefused) {
  ASSERT_EQ(link((root_ / "p/base").c_str(), (root_ / "other_vm_disk").c_str()), 0);
  D3ODivFd base = tree_.OpenFileIn(point_, "p", "base");
  EXPECT_FALSE(base.ok());
  EXPECT_EQ(errno, EMLINK);
  EXPECT_TRUE(tree_.MetForeign());
  // One name again: taken.
  ASSERT_EQ(unlink((root_ / "other_vm_disk").c_str()), 0);
  D3ODivExportTree fresh;
  ASSERT_TRUE(fresh.Open(root_.path()));
  EXPECT_TRUE(fresh.OpenFileIn(point_, "p", "base").ok());
  EXPECT_FALSE(fresh.MetForeign());
}

TEST_F(MountMovesTest, ALinkMadeDuringTheMoveFailsIt) {
  D3ODivImageHeader base;
  D3ODivFd file = Checked("base", true, &base);
  ASSERT_EQ(link((root_ / "p/base").c_str(), (root_ / "second").c_str()), 0);
  BeginRecord();
  D3ODivMountMoves moves(tree_, &journal_);
  EXPECT_FALSE(moves.Move(point_, "p", "base", "vm_base", std::move(file)));
  // A replay from the record alone would refuse a file of two names: the request's undo
  // moves back the very file it holds.
  EXPECT_TRUE(journal_.Undo());
  EXPECT_TRUE(Exists(root_ / "p/base"));
  EXPECT_FALSE(Exists(root_ / "vm_base"));
}

TEST_F(MountMovesTest, StartUpUndoActsOnlyOnTheRecordedFile) {
  D3ODivImageHeader top;
  D3ODivMountMoves moves(tree_);
  ASSERT_TRUE(moves.Move(point_, "p", "top", "vm_top", Checked("top", false, &top)));
  ASSERT_TRUE(moves.Rebase("vm_top", top, root_ / "vm_base", "qcow2"));
  const std::string moved = IdentityOf(root_ / "vm_top");
  // The export puts a second name of another VM's disk in the moved file's place.
  const std::string other = root_ / "other_vm_disk";
  ASSERT_TRUE(bl::BlFunction::ExeArgvOk(
      {"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", "/vms/other_base", "-F", "qcow2",
       other, "1M"}, nullptr));
  ASSERT_EQ(rename((root_ / "vm_top").c_str(), (root_ / "vm_top.away").c_str()), 0);
  ASSERT_EQ(link(other.c_str(), (root_ / "vm_top").c_str()), 0);
  using Undo = D3ODivExportUndo;
  EXPECT_EQ(D3ODivExportRebaseBack(root_.path(), root_ / "vm_top", "qcow2", "/gone/base", moved),
            Undo::kRefused);
  EXPECT_EQ(D3ODivExportMoveBack(root_.path(), root_ / "p/top", root_ / "vm_top", moved),
            Undo::kRefused);
  EXPECT_EQ(BackingOf(other), "/vms/other_base");
  EXPECT_FALSE(Exists(root_ / "p/top"));
  // The other disk alone under that name, with another inode: refused all the same.
  ASSERT_EQ(unlink((root_ / "vm_top").c_str()), 0);
  ASSERT_EQ(rename(other.c_str(), (root_ / "vm_top").c_str()), 0);
  EXPECT_EQ(D3ODivExportRebaseBack(root_.path(), root_ / "vm_top", "qcow2", "/gone/base", moved),
            Undo::kRefused);
  EXPECT_EQ(BackingOf(root_ / "vm_top"), "/vms/other_base");
  // A record without an identity names no file.
  ASSERT_EQ(rename((root_ / "vm_top.away").c_str(), (root_ / "vm_top2").c_str()), 0);
  EXPECT_EQ(D3ODivExportMoveBack(root_.path(), root_ / "p/top", root_ / "vm_top2", ""),
            Undo::kRefused);
}

TEST_F(MountMovesTest, StartUpUndoResolvesTheRecordsBeneathTheRoot) {
  D3ODivImageHeader top;
  D3ODivMountMoves moves(tree_);
  ASSERT_TRUE(moves.Move(point_, "p", "top", "vm_top", Checked("top", false, &top)));
  ASSERT_TRUE(moves.Rebase("vm_top", top, root_ / "vm_base", "qcow2"));
  const std::string id = IdentityOf(root_ / "vm_top");
  using Undo = D3ODivExportUndo;
  // A record naming anything outside the root is not acted on.
  EXPECT_EQ(D3ODivExportMoveBack(root_.path(), "/tmp/elsewhere", root_ / "vm_top", id), Undo::kRefused);
  EXPECT_EQ(D3ODivExportRebaseBack(root_.path(), "/etc/hostname", "qcow2", "/x", id), Undo::kRefused);
  EXPECT_EQ(D3ODivExportRebaseBack(root_.path(), root_ / "vm_top", "qcow2", "/gone/base", id),
            Undo::kDone);
  EXPECT_EQ(D3ODivExportMoveBack(root_.path(), root_ / "p/top", root_ / "vm_top", id), Undo::kDone);
  EXPECT_EQ(BackingOf(root_ / "p/top"), "/gone/base");
  // Replayed again: nothing left to do.
  EXPECT_EQ(D3ODivExportMoveBack(root_.path(), root_ / "p/top", root_ / "vm_top", id),
            Undo::kNotNeeded);
  EXPECT_EQ(D3ODivExportRebaseBack(root_.path(), root_ / "vm_top", "qcow2", "/gone/base", id),
            Undo::kNotNeeded);
  // The way back through a link is refused.
  ASSERT_EQ(rename((root_ / "p/top").c_str(), (root_ / "vm_top").c_str()), 0);
  ASSERT_EQ(rename((root_ / "p").c_str(), (root_ / "p.away").c_str()), 0);
  ASSERT_EQ(symlink("/tmp", (root_ / "p").c_str()), 0);
  EXPECT_EQ(D3ODivExportMoveBack(root_.path(), root_ / "p/top", root_ / "vm_top", id), Undo::kRefused);
  EXPECT_TRUE(Exists(root_ / "vm_top"));
  // The export not there (an empty mount point): kept for later.
  ASSERT_EQ(unlink((root_ / "p").c_str()), 0);
  EXPECT_EQ(D3ODivExportMoveBack(root_.path(), root_ / "p/top", root_ / "vm_top", id), Undo::kLater);
  EXPECT_EQ(D3ODivExportMoveBack(root_ / "missing", root_ / "missing/p/top",
                                 root_ / "missing/vm_top", id),
            Undo::kLater);
}

// A file's owner, group and mode as "uid:gid mode" (octal); "" when it is not there.
std::string OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  char text[64];
  snprintf(text, sizeof(text), "%u:%u %o", static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// The point's files belong to someone else than qemu's user, one with set-ID bits,
// which a change of owner clears.
class MountOwnerTest : public MountMovesTest {
 protected:
  void SetUp() override {
    MountMovesTest::SetUp();
    for (const auto& [name, mode] :
         {std::pair<std::string, mode_t>{"p/top", 06750}, {"p/base", 0640}}) {
      ASSERT_EQ(chown((root_ / name).c_str(), 4321, 4322), 0);
      ASSERT_EQ(chmod((root_ / name).c_str(), mode), 0);
    }
    ASSERT_EQ(OwnerOf(root_ / "p/top"), "4321:4322 6750");
    ASSERT_EQ(OwnerOf(root_ / "p/base"), "4321:4322 640");
  }
  // Moves top and base into the root and gives them to qemu's user (107:108).
  void MoveAndGive(D3ODivMountMoves& moves) {
    D3ODivImageHeader top, base;
    ASSERT_TRUE(moves.Move(point_, "p", "top", "vm_top", Checked("top", false, &top)));
    ASSERT_TRUE(moves.Move(point_, "p", "base", "vm_base", Checked("base", true, &base)));
    ASSERT_TRUE(moves.GiveToQemu(107, 108));
    ASSERT_EQ(OwnerOf(root_ / "vm_top"), "107:108 750");
    ASSERT_EQ(OwnerOf(root_ / "vm_base"), "107:108 640");
  }
  void ExpectOwnersBack() {
    EXPECT_EQ(OwnerOf(root_ / "p/top"), "4321:4322 6750");
    EXPECT_EQ(OwnerOf(root_ / "p/base"), "4321:4322 640");
    EXPECT_FALSE(Exists(root_ / "vm_top"));
    EXPECT_FALSE(Exists(root_ / "vm_base"));
  }
};

// The request's undo, through the descriptors it holds.
TEST_F(MountOwnerTest, TheRecordsUndoPutsBackOwnersAndModes) {
  BeginRecord();
  D3ODivMountMoves moves(tree_, &journal_);
  ASSERT_NO_FATAL_FAILURE(MoveAndGive(moves));
  EXPECT_TRUE(journal_.Undo());
  ExpectOwnersBack();
}

// A request cut short after the owners were given (its record left, nothing held): the
// replay from the record alone puts back each owner and mode, then each name.
TEST_F(MountOwnerTest, TheReplayOfARecordLeftBehindPutsBackOwnersAndModes) {
  const std::string records = records_.path() + "/records";
  {
    D3ODivRestoreJournal journal;
    ASSERT_TRUE(journal.Begin("moves", records));
    ASSERT_TRUE(journal.Record(D3ODivRestoreJournal::kRoot, root_.path()));
    D3ODivMountMoves moves(tree_, &journal);
    ASSERT_NO_FATAL_FAILURE(MoveAndGive(moves));
  }
  D3ODivInstallMountRecordSteps();
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1);
  ExpectOwnersBack();
}

TEST_F(MountOwnerTest, StartUpUndoPutsBackTheOwnerOfTheRecordedFileOnly) {
  D3ODivMountMoves moves(tree_);
  ASSERT_NO_FATAL_FAILURE(MoveAndGive(moves));
  const std::string moved = root_ / "vm_top";
  const std::string id = IdentityOf(moved);
  ASSERT_EQ(rename(moved.c_str(), (root_ / "vm_top.away").c_str()), 0);
  // A host file outside the root, which no undo may give the recorded owner.
  const std::string other = records_ / "host_file";
  ASSERT_TRUE(WriteFile(other, "host data"));
  ASSERT_EQ(chmod(other.c_str(), 0600), 0);
  const std::string other_id = IdentityOf(other);
  using Undo = D3ODivExportUndo;
  struct Row {
    const char* what;
    std::function<int()> make;  // puts something at the moved file's name
    std::string path, owner, mode, identity;
  };
  auto nothing = [] { return 0; };
  const Row rows[] = {
      {"outside the root", nothing, other, "4321:4322", "6750", other_id},
      {"a symbolic link to another file",
       [&] { return symlink(other.c_str(), moved.c_str()); }, moved, "4321:4322", "6750",
       other_id},
      {"a second name of another file", [&] { return link(other.c_str(), moved.c_str()); },
       moved, "4321:4322", "6750", other_id},
      {"another file alone under the name",
       [&] { return rename(other.c_str(), moved.c_str()); }, moved, "4321:4322", "6750", id},
      {"no owner in the record", [&] { return link(other.c_str(), moved.c_str()); }, moved,
       "4321", "6750", other_id},
      {"no mode in the record", [&] { return link(other.c_str(), moved.c_str()); }, moved,
       "4321:4322", "9", other_id},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(row.make(), 0);
    EXPECT_EQ(D3ODivExportOwnerBack(root_.path(), row.path, row.owner, row.mode, row.identity),
              Undo::kRefused);
    // The other file back under its own name alone.
    if (Exists(other)) {
      unlink(moved.c_str());
    } else {
      ASSERT_EQ(rename(moved.c_str(), other.c_str()), 0);
    }
    EXPECT_EQ(OwnerOf(other), "0:0 600");
    EXPECT_EQ(ReadFile(other), "host data");
  }
  // Nothing under the name: never moved there, or moved back already.
  EXPECT_EQ(D3ODivExportOwnerBack(root_.path(), moved, "4321:4322", "6750", id),
            Undo::kNotNeeded);
  // The recorded file under its name: its owner and mode go back, also when replayed
  // again; the export not there keeps the step for later.
  ASSERT_EQ(rename((root_ / "vm_top.away").c_str(), moved.c_str()), 0);
  EXPECT_EQ(D3ODivExportOwnerBack(root_.path(), moved, "4321:4322", "6750", id), Undo::kDone);
  EXPECT_EQ(OwnerOf(moved), "4321:4322 6750");
  EXPECT_EQ(D3ODivExportOwnerBack(root_.path(), moved, "4321:4322", "6750", id), Undo::kDone);
  EXPECT_EQ(D3ODivExportOwnerBack(root_ / "missing", root_ / "missing/vm_top", "4321:4322",
                                  "6750", id),
            Undo::kLater);
}

TEST(MountImages, RefusedHeaders) {
  TempDir dir("zo_mount_images");
  const std::string canary = dir / "canary";
  const std::string bytes(65536, 'c');
  struct Case {
    const char* label;
    std::vector<std::string> create;
    std::string format;
    bool is_base;
    bool refused;
  };
  const Case cases[] = {
      {"plain base", {"-f", "qcow2"}, "qcow2", true, false},
      {"base naming a backing file", {"-f", "qcow2", "-u", "-b", canary, "-F", "raw"}, "qcow2",
       true, true},
      {"upper naming a backing file", {"-f", "qcow2", "-u", "-b", canary, "-F", "raw"}, "qcow2",
       false, false},
      {"external data file", {"-f", "qcow2", "-o", "data_file=" + canary + ",data_file_raw=on"},
       "qcow2", true, true},
      {"raw above a base", {"-f", "raw"}, "raw", false, true},
      {"raw base", {"-f", "raw"}, "raw", true, false},
      {"declared vmdk", {"-f", "raw"}, "vmdk", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string image = dir / "image";
    unlink(image.c_str());
    std::vector<std::string> argv = {"qemu-img", "create", "-q"};
    argv.insert(argv.end(), c.create.begin(), c.create.end());
    argv.insert(argv.end(), {image, "64K"});
    ASSERT_TRUE(bl::BlFunction::ExeArgvOk(argv, nullptr));
    // Written after qemu-img, which makes the data file it is told to.
    ASSERT_TRUE(WriteFile(canary, bytes));
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    D3ODivImageHeader header;
    EXPECT_EQ(!D3ODivRefuseExportImage(fd, c.format, c.is_base, &header).empty(), c.refused);
    close(fd);
    EXPECT_TRUE(ReadFile(canary) == bytes);
  }
}

const char kUuid[] = "11111111-2222-3333-4444-555555555555";

std::string WithNvram(const std::string& path) {
  return "<domain><name>n</name><os><type>hvm</type><loader type='pflash'>/fw/code.fd</loader>"
         "<nvram template='/fw/vars.fd'>" + path + "</nvram></os><devices/></domain>";
}

TEST(MountNvram, ANewVmNeverSharesTheSourcesFile) {
  zotest::OnTmpfsInMountNamespace(D3ODIV_NVRAM_DIR, "size=1m", [] {
    const std::string dir = D3ODIV_NVRAM_DIR;
    ASSERT_TRUE(WriteFile(dir + "/src_VARS.fd", "vars"));
    ASSERT_TRUE(WriteFile(dir + "/other_VARS.fd", "another vm's vars"));
    std::string created;
    // The source VM's own files as the caller finds them; the checks below still apply.
    TempDir elsewhere("zo_nvram");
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
    EXPECT_FALSE(D3ODivOwnNvram(xml, kUuid, own, created));
    EXPECT_EQ(created, "");

    // Elsewhere, missing, another VM's, or no own file at all: nothing is copied and the
    // element stays as it was, for the definition filter to drop with a line (fresh
    // variables).
    ASSERT_TRUE(WriteFile(elsewhere / "host_VARS.fd", "host file"));
    const std::string sources[] = {elsewhere / "host_VARS.fd", dir + "/missing_VARS.fd",
                                   dir + "/../nvram/src_VARS.fd", dir + "/other_VARS.fd"};
    for (const std::string& source : sources) {
      SCOPED_TRACE(source);
      xml = WithNvram(source);
      ASSERT_TRUE(D3ODivOwnNvram(xml, "22222222-2222-3333-4444-555555555555", own, created));
      EXPECT_EQ(created, "");
      EXPECT_EQ(xml, WithNvram(source));
    }
    xml = WithNvram(dir + "/src_VARS.fd");
    ASSERT_TRUE(D3ODivOwnNvram(xml, "33333333-2222-3333-4444-555555555555", {}, created));
    EXPECT_EQ(xml, WithNvram(dir + "/src_VARS.fd"));
    EXPECT_EQ(ReadFile(dir + "/other_VARS.fd"), "another vm's vars");
  });
}

}  // namespace
