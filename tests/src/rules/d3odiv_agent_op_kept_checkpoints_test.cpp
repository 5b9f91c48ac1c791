// Which checkpoints a restored VM keeps: those whose every bitmap its disks' images hold,
// rebuilt from what is safe, each child below its nearest kept ancestor.
#include "d3odiv_agent_op_kept_checkpoints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bl_function.h"
#include "d3odiv_agent_op_kept_snapshots.h"
#include "d3odiv_common.h"
#include "zo_test_support.h"

namespace {

// Builds one checkpoint definition as the tests list it, without a parent element when parent is
// empty. Each one carries a saved domain, so that the kept XML can be checked for having dropped
// it.
std::string Checkpoint(const std::string& name, const std::string& parent,
                       const std::string& disks) {
  return "<domaincheckpoint><name>" + name + "</name><description>d &amp; e</description>" +
         (parent.empty() ? "" : "<parent><name>" + parent + "</name></parent>") +
         "<creationTime>1700000000</creationTime><disks>" + disks +
         "</disks><domain type='qemu'><name>old</name><devices><emulator>/tmp/x</emulator>"
         "</devices></domain></domaincheckpoint>";
}

TEST(KeptCheckpoints, EachKeptOneHoldsItsBitmapsAndHangsBelowItsNearestKeptAncestor) {
  // The images of the restored VM: vda holds a, c and d; vdb (a block device) holds a.
  const std::map<std::string, std::vector<std::string>> bitmaps = {
      {"/pool/vda.qcow2", {"a", "c", "d"}}, {"/dev/vg/vdb", {"a"}}};
  // Stands for the reader of an image's bitmaps: a path the map lacks fails with a reason, as
  // /pool/vdc.raw does here. It holds the map by reference, so it must not outlive it.
  const auto read = [&bitmaps](const std::string& path, std::vector<std::string>* names,
                               std::string* why) {
    const auto found = bitmaps.find(path);
    if (found == bitmaps.end()) {
      *why = "no qcow2 header";
      return false;
    }
    *names = found->second;
    return true;
  };
  // Pairs of target name and image path. A checkpoint may name its disk by either: c says
  // /pool/vda.qcow2 where a says vda.
  const std::vector<std::pair<std::string, std::string>> disks = {
      {"vda", "/pool/vda.qcow2"}, {"vdb", "/dev/vg/vdb"}, {"vdc", "/pool/vdc.raw"}};
  // Only a and c pass. A disk entry without a bitmap attribute stands for the bitmap named like
  // the checkpoint, so a needs bitmap a in both vda and vdb. Bitmap b is in no image, vdc cannot
  // be read, vdz is not among the disks, and the last XML is cut short.
  const std::vector<D3ODivVmCheckpoint> listed = {
      {"a", Checkpoint("a", "", "<disk name='vda'/><disk name='vdb' checkpoint='bitmap' "
                                "bitmap='a'/>")},
      // The point lacks its bitmap (taken after the backup): its child hangs below a.
      {"b", Checkpoint("b", "a", "<disk name='vda' checkpoint='bitmap' bitmap='b'/>")},
      {"c", Checkpoint("c", "b", "<disk name='/pool/vda.qcow2'/><disk name='vdc' "
                                 "checkpoint='no'/>")},
      {"raw", Checkpoint("raw", "c", "<disk name='vdc'/>")},
      {"gone disk", Checkpoint("gone disk", "c", "<disk name='vdz'/>")},
      {"unread", "<domaincheckpoint><name>"},
  };
  const std::vector<D3ODivVmCheckpoint> kept =
      D3ODivCheckpointsKept("uuid", listed, disks, read, "");
  // An assertion that ends the test, since the lines below index both entries.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "a");
  // Compared whole, because the definition is rebuilt rather than copied: vda's implied bitmap is
  // written out, the escaped ampersand stays escaped, and a root gets no parent element.
  EXPECT_EQ(kept[0].xml,
            "<domaincheckpoint>\n<name>a</name>\n<description>d &amp; e</description>\n"
            "<creationTime>1700000000</creationTime>\n<disks>\n"
            "<disk name=\"vda\" checkpoint=\"bitmap\" bitmap=\"a\"/>\n"
            "<disk name=\"vdb\" checkpoint=\"bitmap\" bitmap=\"a\"/>\n</disks>\n"
            "</domaincheckpoint>\n");
  EXPECT_EQ(kept[1].name, "c");
  EXPECT_NE(kept[1].xml.find("<parent>\n<name>a</name>\n</parent>"), std::string::npos)
      << kept[1].xml;
  // A disk marked as not checkpointed needs no bitmap, so the unreadable vdc does not cost c its
  // place, while it does cost raw its own.
  EXPECT_NE(kept[1].xml.find("<disk name=\"vdc\" checkpoint=\"no\"/>"), std::string::npos);
  EXPECT_EQ(kept[1].xml.find("domain type"), std::string::npos);  // its saved domain goes
}

TEST(KeptCheckpoints, PastTheBoundTheFirstOnesAreKept) {
  // One byte over a third: with a bound of 300 each would be 101 bytes, so two fit (202) and a
  // third does not (303).
  const std::string big(D3ODIV_DEFINITION_MAX_BYTES / 3 + 1, 'x');
  const std::vector<D3ODivVmCheckpoint> listed = {
      {"1", big}, {"2", big}, {"3", big}, {"4", "small"}};
  const std::vector<D3ODivVmCheckpoint> within = D3ODivCheckpointsWithinBound("uuid", listed, "");
  // The small fourth one would still fit beside the first two, yet it goes too: the list is cut at
  // the first one past the bound, not searched for others that fit.
  ASSERT_EQ(within.size(), 2u);
  EXPECT_EQ(within[1].name, "2");
}

// A disk of the restored VM not restored by the request is read by its name as any disk
// file is: the image where the definition names it, no link a user put on the way.
TEST(KeptCheckpoints, AnImageIsReadByNameOnlyWhereTheRuleTakesIt) {
  zotest::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string image = tmp / "disk.qcow2";
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"qemu-img", "create", "-q", "-f", "qcow2", image, "1M"},
           {"qemu-img", "snapshot", "-q", "-c", "s1", image},
           {"qemu-img", "bitmap", "--add", image, "b1"}}) {
    std::string out;
    ASSERT_TRUE(bl::BlFunction::ExeArgvOk(argv, &out)) << argv[1] << ": " << out;
  }
  ASSERT_EQ(mkdir((tmp / "user").c_str(), 0755), 0);
  // Giving the directory to another user takes root, and makes it one whose entries someone other
  // than root can change.
  ASSERT_EQ(chown((tmp / "user").c_str(), 1000, 1000), 0);
  // The link leads back to the temporary directory, so both cases reach the same image and only
  // the way to it differs.
  ASSERT_EQ(symlink(tmp.path().c_str(), (tmp / "user/lnk").c_str()), 0);
  const struct {
    std::string path;
    std::vector<std::string> snapshots, bitmaps;  // empty: refused
  } cases[] = {{image, {"s1"}, {"b1"}}, {tmp / "user/lnk/disk.qcow2", {}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> snapshots, bitmaps;
    std::string why_snapshots, why_bitmaps;
    // Success is expected exactly when the case lists names; a refused read must also leave its
    // list empty, as the comparisons below check.
    EXPECT_EQ(D3ODivImageSnapshotsAt(c.path, &snapshots, &why_snapshots), !c.snapshots.empty())
        << why_snapshots;
    EXPECT_EQ(D3ODivImageBitmapsAt(c.path, &bitmaps, &why_bitmaps), !c.bitmaps.empty())
        << why_bitmaps;
    EXPECT_EQ(snapshots, c.snapshots);
    EXPECT_EQ(bitmaps, c.bitmaps);
    if (c.snapshots.empty()) {
      const std::string refused = "cannot open it: " + (tmp / "user/lnk") +
                                  " is a link where no link is followed: " + (tmp / "user") +
                                  " can be changed by others than root";
      // Only the start is compared, so the reason may go on after it.
      EXPECT_EQ(why_snapshots.compare(0, refused.size(), refused), 0) << why_snapshots;
      EXPECT_EQ(why_bitmaps.compare(0, refused.size(), refused), 0) << why_bitmaps;
    }
  }
}

}  // namespace
