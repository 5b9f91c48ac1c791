// Which checkpoints a restored VM keeps: those whose every bitmap its disks' images hold,
// rebuilt from what is safe, each child below its nearest kept ancestor.
#include "d3odiv_agent_op_kept_checkpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "d3odiv_common.h"

namespace {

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
  const std::vector<std::pair<std::string, std::string>> disks = {
      {"vda", "/pool/vda.qcow2"}, {"vdb", "/dev/vg/vdb"}, {"vdc", "/pool/vdc.raw"}};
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
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "a");
  EXPECT_EQ(kept[0].xml,
            "<domaincheckpoint>\n<name>a</name>\n<description>d &amp; e</description>\n"
            "<creationTime>1700000000</creationTime>\n<disks>\n"
            "<disk name=\"vda\" checkpoint=\"bitmap\" bitmap=\"a\"/>\n"
            "<disk name=\"vdb\" checkpoint=\"bitmap\" bitmap=\"a\"/>\n</disks>\n"
            "</domaincheckpoint>\n");
  EXPECT_EQ(kept[1].name, "c");
  EXPECT_NE(kept[1].xml.find("<parent>\n<name>a</name>\n</parent>"), std::string::npos)
      << kept[1].xml;
  EXPECT_NE(kept[1].xml.find("<disk name=\"vdc\" checkpoint=\"no\"/>"), std::string::npos);
  EXPECT_EQ(kept[1].xml.find("domain type"), std::string::npos);  // its saved domain goes
}

TEST(KeptCheckpoints, PastTheBoundTheFirstOnesAreKept) {
  const std::string big(D3ODIV_DEFINITION_MAX_BYTES / 3 + 1, 'x');
  const std::vector<D3ODivVmCheckpoint> listed = {
      {"1", big}, {"2", big}, {"3", big}, {"4", "small"}};
  const std::vector<D3ODivVmCheckpoint> within = D3ODivCheckpointsWithinBound("uuid", listed, "");
  ASSERT_EQ(within.size(), 2u);
  EXPECT_EQ(within[1].name, "2");
}

}  // namespace
