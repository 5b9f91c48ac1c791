// Reading backup_vm_info.xml, the directories a recovery applies, and its size: crafted
// description files in a temp dir, as the backup server writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bl_markup.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_backup_point.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_test_support.h"

namespace {

// vm_uuid stands before vm_name because the reader only moves forward; the reversed order is one
// of the refused cases below. bk_mode is left out so that each case sets its own, and a document
// of this head alone is refused.
const char kHead[] = "<vm_uuid>u-1</vm_uuid><vm_name>web</vm_name>";

// Returns bare elements without a wrapper, since the top file's fields sit directly in the disk
// element while a backing file's sit inside backing_store. The arguments go in unescaped, so they
// must not hold markup characters.
std::string ChainFile(const std::string& path, const std::string& type, const std::string& alloc) {
  return "<path>" + path + "</path><type>" + type + "</type><capacity>1048576</capacity>" +
         "<allocation>" + alloc + "</allocation>";
}

// A disk element: the top file, an optional backing_store_name, then backing files.
std::string Disk(const std::vector<std::string>& paths, const std::string& backing_name = "") {
  // paths[0] is read unchecked, so the list must hold at least the top file. The allocation
  // differs, 1024 here and 2048 for backing files, so a test can tell which element a value was
  // read from.
  std::string xml = "<disk>" + ChainFile(paths[0], "qcow2", "1024");
  // An empty name leaves the element out altogether instead of writing an empty one.
  if (!backing_name.empty()) xml += "<backing_store_name>" + backing_name + "</backing_store_name>";
  for (size_t i = 1; i < paths.size(); ++i) {
    xml += "<backing_store>" + ChainFile(paths[i], "qcow2", "2048") + "</backing_store>";
  }
  return xml + "</disk>";
}

// The reader insists on this root element: the same content under another root is refused in the
// "wrong root" case.
std::string Doc(const std::string& body) { return "<virtual_machine>" + body + "</virtual_machine>"; }

// Reduces a chain to its paths in order, top file first, so that one comparison covers both its
// length and its order.
std::vector<std::string> Paths(const std::vector<D3ODivDisk>& chain) {
  std::vector<std::string> paths;
  for (const D3ODivDisk& d : chain) paths.push_back(d._path);
  return paths;
}

class BackupPointTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to build file
  // paths from an empty directory name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Writes the description into the temp dir and reads it.
  bool Read(const std::string& doc, BackupVmInfo& info) {
    // The path is the same on each call, so in a loop over cases the new description takes the
    // place of the last one. Files a test puts in dir_ lie beside it, which is where the copy
    // sizes come from.
    const std::string path = dir_ / D3ODIV_BACKUP_VM_INFO_NAME;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns bool.
    EXPECT_TRUE(zotest::WriteFile(path, doc));
    return D3ODivReadBackupVmInfo(info, path);
  }
  // gtest builds a new fixture object for each test, so tests do not share this directory.
  zotest::TempDir dir_{"zo-gt-bpoint"};
};

TEST_F(BackupPointTest, DescriptionsAreReadIntoTheRecord) {
  // The expected values also pin the defaults: a missing backup_flag reads as 0, a missing
  // backup_type as 1 and a missing timepoint as empty. chains holds one list of paths per disk,
  // top file first.
  struct Case {
    const char* what;
    std::string doc;
    int mode, flag, type;
    std::string prev, timepoint;
    std::vector<std::string> backup_chain;
    bool lanfree;
    std::vector<std::vector<std::string>> chains;
  } const kCases[] = {
      {"LAN full, two disks, backing files read",
       Doc(std::string(kHead) + "<bk_mode>1</bk_mode><backup_flag>0</backup_flag>"
           "<api_backup_chain>/b/vm/t0</api_backup_chain><backup_type>1</backup_type>"
           "<timepoint>t1</timepoint>" + Disk({"/vms/top.qcow2", "/vms/mid.qcow2", "/vms/base.qcow2"}, "/mid.qcow2") +
           Disk({"/vms/data.raw"})),
       1, 0, 1, "", "t1", {"/b/vm/t0"}, false,
       {{"/vms/top.qcow2", "/vms/mid.qcow2", "/vms/base.qcow2"}, {"/vms/data.raw"}}},
      {"LAN-free entries follow the api entries and mark the point",
       Doc(std::string(kHead) + "<bk_mode>1</bk_mode><backup_flag>1</backup_flag>"
           "<api_backup_chain>/a1</api_backup_chain><lun_backup_chain>/lun/p0</lun_backup_chain>"
           "<lun_backup_chain>/lun/p1</lun_backup_chain><timepoint>t2</timepoint>" + Disk({"/v/a.qcow2"})),
       1, 1, 1, "", "t2", {"/a1", "/lun/p0", "/lun/p1"}, true, {{"/v/a.qcow2"}}},
      {"type 0 ignores backing files",
       Doc(std::string(kHead) + "<bk_mode>1</bk_mode><backup_flag>0</backup_flag>"
           "<backup_type>0</backup_type><timepoint>t3</timepoint>" +
           Disk({"/v/top.qcow2", "/v/base.qcow2"})),
       1, 0, 0, "", "t3", {}, false, {{"/v/top.qcow2"}}},
      {"diff point reads its base timepoint; no backup_type reads as 1",
       Doc(std::string(kHead) + "<bk_mode>3</bk_mode><backup_flag>2</backup_flag>"
           "<backup_timestamp>t0</backup_timestamp><timepoint>t4</timepoint>" + Disk({"/v/a.qcow2"})),
       3, 2, 1, "t0", "t4", {}, false, {{"/v/a.qcow2"}}},
      {"two pools, each file its own name",
       Doc(std::string(kHead) + "<bk_mode>1</bk_mode><timepoint>t5</timepoint>" +
           Disk({"/poolA/os-top.qcow2", "/poolA/os-base.qcow2"}) +
           Disk({"/poolB/data-top.qcow2", "/poolB/data-base.qcow2"})),
       1, 0, 1, "", "t5", {}, false,
       {{"/poolA/os-top.qcow2", "/poolA/os-base.qcow2"},
        {"/poolB/data-top.qcow2", "/poolB/data-base.qcow2"}}},
      {"type 0: backing files of one name are not the point's",
       Doc(std::string(kHead) + "<bk_mode>1</bk_mode><backup_type>0</backup_type>"
           "<timepoint>t6</timepoint>" + Disk({"/poolA/os.qcow2", "/poolA/base.qcow2"}) +
           Disk({"/poolB/data.qcow2", "/poolB/base.qcow2"})),
       1, 0, 0, "", "t6", {}, false, {{"/poolA/os.qcow2"}, {"/poolB/data.qcow2"}}},
      {"missing timepoint and flag still read; no disks",
       Doc(std::string(kHead) + "<bk_mode>1</bk_mode>"), 1, 0, 1, "", "", {}, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new record for each case, so that a default seen below comes from this read and not from
    // an earlier case.
    BackupVmInfo info;
    ASSERT_TRUE(Read(c.doc, info));
    EXPECT_EQ(info._vm_uuid, "u-1");
    EXPECT_EQ(info._vm_name, "web");
    EXPECT_EQ(info._backup_mode, c.mode);
    EXPECT_EQ(info._backup_flag, c.flag);
    EXPECT_EQ(info._backup_type, c.type);
    EXPECT_EQ(info._prev_timepoint, c.prev);
    EXPECT_EQ(info._timepoint, c.timepoint);
    // The name is the prefix plus the timepoint, so t1 gives Qor2015520_t1. Without a timepoint
    // the name stays empty; it is not the bare prefix.
    EXPECT_EQ(info._snapshot_name, c.timepoint.empty() ? "" : "Qor2015520_" + c.timepoint);
    EXPECT_EQ(info._backup_chain, c.backup_chain);
    EXPECT_EQ(info._lanfree, c.lanfree);
    // Must be fatal: the loop below indexes the record's disks by the expected count and would run
    // past the end if fewer were read.
    ASSERT_EQ(info._disks_backing_chain.size(), c.chains.size());
    for (size_t i = 0; i < c.chains.size(); ++i) {
      EXPECT_EQ(Paths(info._disks_backing_chain[i]), c.chains[i]);
    }
  }
}

TEST_F(BackupPointTest, ChainFilesCarryTheirFieldsAndTheCopySizeBesideTheFile) {
  // Only top.qcow2 lies beside the description: the other file's size is -1.
  ASSERT_TRUE(zotest::WriteFile(dir_ / "top.qcow2", std::string(4096, 'x')));
  BackupVmInfo info;
  ASSERT_TRUE(Read(Doc(std::string(kHead) + "<bk_mode>1</bk_mode><timepoint>t</timepoint>" +
                       Disk({"/vms/top.qcow2", "/vms/base.qcow2"}, "/base.qcow2")),
                   info));
  ASSERT_EQ(info._disks_backing_chain.size(), 1u);
  const std::vector<D3ODivDisk>& chain = info._disks_backing_chain[0];
  ASSERT_EQ(chain.size(), 2u);
  // Type, capacity and allocation are kept as the text of the description, while _physical is a
  // number measured on the file found by its last component: /vms/top.qcow2 is looked up as
  // top.qcow2 in the description's directory.
  EXPECT_EQ(chain[0]._disk_type, "qcow2");
  EXPECT_EQ(chain[0]._capacity, "1048576");
  EXPECT_EQ(chain[0]._allocation, "1024");
  EXPECT_EQ(chain[0]._physical, 4096);
  EXPECT_EQ(chain[1]._allocation, "2048");
  EXPECT_EQ(chain[1]._physical, -1);
  // The backing files carry the disk's backing_store_name text.
  EXPECT_EQ(chain[0]._backing_store, "/base.qcow2");
  // The last file of the chain carries the name too, so a filled _backing_store does not mean that
  // another file follows.
  EXPECT_EQ(chain[1]._backing_store, "/base.qcow2");
}

TEST_F(BackupPointTest, BrokenOrHostileDescriptionsAreRefused) {
  // A valid start, so that a case built on it can only be refused for what comes after. It has no
  // backup_type, which reads as 1, so backing files count in the name clashes below; with type 0
  // the same kind of clash is accepted.
  const std::string head = std::string(kHead) + "<bk_mode>1</bk_mode>";
  struct Case {
    const char* what;
    std::string doc;
  } const kCases[] = {
      {"not XML", "<virtual_machine><vm_uuid>"},
      {"wrong root", "<vm>" + head + "</vm>"},
      {"no vm_uuid", Doc("<vm_name>web</vm_name><bk_mode>1</bk_mode>")},
      {"vm_name before vm_uuid (read forward only)",
       Doc("<vm_name>web</vm_name><vm_uuid>u-1</vm_uuid><bk_mode>1</bk_mode>")},
      {"no bk_mode", Doc(kHead)},
      {"diff point without backup_timestamp", Doc(std::string(kHead) + "<bk_mode>3</bk_mode>")},
      {"diff base that is no directory name",
       Doc(std::string(kHead) + "<bk_mode>3</bk_mode><backup_timestamp>../x</backup_timestamp>")},
      {"backing file without capacity",
       Doc(head + Disk({"/v/a.qcow2"}) +
           "<disk>" + ChainFile("/v/b.qcow2", "qcow2", "1") +
           "<backing_store><path>/v/c</path><type>qcow2</type><allocation>1</allocation>"
           "</backing_store></disk>")},
      {"top file without type", Doc(head + "<disk><path>/v/a</path><capacity>1</capacity>"
                                           "<allocation>1</allocation></disk>")},
      {"disk path ending in ..", Doc(head + Disk({"/v/.."}))},
      {"disk path that is /", Doc(head + Disk({"/"}))},
      {"disk path beyond PATH_MAX", Doc(head + Disk({"/" + std::string(5000, 'a')}))},
      // A point keeps and restores its files by last component alone.
      {"two pools, each with its own base.qcow2",
       Doc(head + Disk({"/poolA/os-top.qcow2", "/poolA/base.qcow2"}) +
           Disk({"/poolB/data-top.qcow2", "/poolB/base.qcow2"}))},
      {"two pools, each with a data.qcow2",
       Doc(head + Disk({"/poolA/data.qcow2"}) + Disk({"/poolB/data.qcow2"}))},
      {"one file named by two disks", Doc(head + Disk({"/v/a.qcow2"}) + Disk({"/v/a.qcow2"}))},
      {"one chain over two directories, one name",
       Doc(head + Disk({"/poolA/disk.qcow2", "/poolB/disk.qcow2"}))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    BackupVmInfo info;
    EXPECT_FALSE(Read(c.doc, info));
  }
  BackupVmInfo info;
  // A file that does not exist gives false as well, like a broken one.
  EXPECT_FALSE(D3ODivReadBackupVmInfo(info, dir_ / "missing.xml"));
}

TEST_F(BackupPointTest, AFailedReadKeepsTheDisksReadBeforeIt) {
  BackupVmInfo info;
  // The first disk is complete and the second lacks its type, capacity and allocation, so the read
  // fails only after one disk has been stored.
  EXPECT_FALSE(Read(Doc(std::string(kHead) + "<bk_mode>1</bk_mode>" + Disk({"/v/a.qcow2"}) +
                        "<disk><path>/v/b</path></disk>"),
                    info));
  // The broken disk adds no entry, not even a partial one. A caller has to go by the return value,
  // since a filled disk list does not prove that the read succeeded.
  ASSERT_EQ(info._disks_backing_chain.size(), 1u);
  EXPECT_EQ(info._disks_backing_chain[0][0]._path, "/v/a.qcow2");
}

TEST(BackupPointNames, TheFirstNameTwoFilesWouldShare) {
  // Sets the paths alone; the expected clashes follow from the last components of those paths and
  // the two switches.
  auto chain = [](const std::vector<std::string>& paths) {
    std::vector<D3ODivDisk> files(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) files[i]._path = paths[i];
    return files;
  };
  struct Case {
    const char* what;
    // One chain per disk, top file first. With tops_only just the first file of each chain counts.
    // With bitmaps a file also takes its own name plus .bit, so /a/d claims both d and d.bit and
    // collides with /b/d.bit.
    D3ODivDiskChainList chains;
    bool tops_only, bitmaps;
    std::string clash;
    std::string files = "";  // the two files that would share it
  } const kCases[] = {
      {"no disk", {}, false, false, ""},
      {"distinct names", {chain({"/a/top.qcow2", "/a/base.qcow2"}), chain({"/b/data.raw"})},
       false, false, ""},
      {"bases of one name", {chain({"/a/os.qcow2", "/a/base.qcow2"}),
                             chain({"/b/data.qcow2", "/b/base.qcow2"})}, false, false,
       "base.qcow2", "/a/base.qcow2 and /b/base.qcow2"},
      {"tops alone: bases are not kept", {chain({"/a/os.qcow2", "/a/base.qcow2"}),
                                          chain({"/b/data.qcow2", "/b/base.qcow2"})},
       true, false, ""},
      {"tops of one name", {chain({"/a/d.qcow2", "/a/x"}), chain({"/b/d.qcow2"})}, true, false,
       "d.qcow2", "/a/d.qcow2 and /b/d.qcow2"},
      {"a file named as another's bitmap", {chain({"/a/d"}), chain({"/b/d.bit"})}, false, true,
       "d.bit", "the bitmap of /a/d and /b/d.bit"},
      {"without bitmaps that name is free", {chain({"/a/d"}), chain({"/b/d.bit"})}, false,
       false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand to show that the call also clears the text when there is no clash.
    std::string files = "left over";
    EXPECT_EQ(D3ODivPointNameClash(c.chains, c.tops_only, c.bitmaps, &files), c.clash);
    EXPECT_EQ(files, c.files);
  }
  EXPECT_EQ(D3ODivRepeatedName({"a", "b", "c"}), "");
  // Both names occur twice, yet only one is returned.
  EXPECT_EQ(D3ODivRepeatedName({"a", "b", "a", "b"}), "a");
}

TEST(BackupPointPaths, DirectoriesFollowModeFlagAndType) {
  // Mode 3 adds the base point's directory, a sibling of the point's own: /b/vm/t2 with timepoint
  // t1 gives /b/vm/t1. It goes in before the point itself, but is left out with flag 1 and type 0.
  // Mode 2 with flag 2 and type 1 adds nothing.
  struct Case {
    int mode, flag, type;
    std::vector<std::string> want;
  } const kCases[] = {
      {3, 2, 0, {"/pre", "/b/vm/t1", "/b/vm/t2"}},
      {3, 1, 1, {"/pre", "/b/vm/t1", "/b/vm/t2"}},
      {3, 1, 0, {"/pre", "/b/vm/t2"}},
      {2, 2, 1, {"/pre"}},
      {1, 0, 1, {"/pre", "/b/vm/t2"}},
      {0, 0, 0, {"/pre", "/b/vm/t2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " flag " << c.flag << " type " << c.type);
    BackupVmInfo info;
    info._backup_mode = c.mode;
    info._backup_flag = c.flag;
    info._backup_type = c.type;
    // Set in all cases, so a result without /b/vm/t1 is due to mode, flag and type and not to a
    // missing timepoint.
    info._prev_timepoint = "t1";
    // An entry already present must stay in front, as the new directories are appended after it.
    info._backup_chain = {"/pre"};
    D3ODivAppendBackupPointPaths(info, "/b/vm/t2");
    EXPECT_EQ(info._backup_chain, c.want);
  }
}

TEST(BackupPointDirectories, OnlyCleanAbsolutePathsAreTakenAsWritten) {
  // A trailing slash and the bare root pass. Dots count only when they form a whole component, so
  // ..t1 is accepted while .. is refused.
  struct Case {
    std::string path;
    bool clean;
  } const kCases[] = {
      {"/lun/vm/t1", true},      {"/lun/vm/t1/", true},  {"/", true},
      {"", false},               {"lun/t1", false},      {"/lun/../etc", false},
      {"/lun/./t1", false},      {"/lun/t1/..", false},  {"/" + std::string(5000, 'a'), false},
      {"/lun/..t1/a.b", true},
  };
  for (const Case& c : kCases) {
    // Only the first 40 characters are printed, which keeps the path of 5001 characters from
    // flooding a failure message.
    EXPECT_EQ(D3ODivIsCleanAbsolutePath(c.path), c.clean) << c.path.substr(0, 40);
  }
}

// What a restore counts each file of a point for, in its space checks.
TEST(BackupPointSize, AnAllocationWithoutANumberCountsZero) {
  // 8589934592 is 2 to the power 33, so it comes out right only if the value is held in 64 bits. A
  // negative number counts as zero and cannot lower a sum.
  const struct {
    const char* text;
    int64_t counted;
  } cases[] = {
      {"1024", 1024}, {"abc", 0}, {"8589934592", 8589934592LL}, {"-5", 0}, {"", 0},
  };
  for (const auto& c : cases) {
    D3ODivDisk file;
    file._allocation = c.text;
    EXPECT_EQ(D3ODivDescribedAllocation(file), c.counted) << c.text;
  }
}

}  // namespace

namespace {

// A description is loaded whole up to its bound, whatever its size, and refused past it.
TEST(LoadDescription, LoadsUpToTheBoundAndRefusesPastIt) {
  zotest::TempDir dir{"zo-gt-load"};
  ASSERT_FALSE(dir.path().empty());
  const uint64_t bound = 4096;
  const std::string head = "<a>", tail = "</a>";
  struct Case {
    const char* what;
    size_t size;
    bool loads;
  } const kCases[] = {
      {"small", 16, true},
      {"exactly the bound", bound, true},
      {"one byte past it", bound + 1, false},
      {"twice the bound", 2 * bound, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Pads the body so the whole document has exactly c.size bytes: for 16 that is 16 - 3 - 4 = 9
    // characters. A size below 7 would wrap around, as the subtraction is unsigned.
    const std::string doc = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
    const std::string path = dir / "d.xml";
    ASSERT_TRUE(zotest::WriteFile(path, doc));
    bl::BlMarkup xml;
    EXPECT_EQ(D3ODivLoadDescription(xml, path, bound), c.loads);
    if (c.loads) {
      // Comparing the full text shows that the document was not cut short, which a successful
      // return alone would not prove.
      EXPECT_EQ(xml.GetDoc(), doc);
    }
  }
}

}  // namespace
