// FC_Info against the real HBA API library, which loads the fake vendor library of
// tests/lanfree/fake_hba through a test hba.conf in a private mount namespace.
#include "fc_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_fake_hba.h"

namespace {

using zotest::FakeHbaHost;
using zotest::FakeHbaSystemLog;
using zotest::OnFakeHbaHost;
using zotest::TempDir;

// One adapter whose node WWN has leading zero bytes, one online port that sees one
// target, and one LUN of that target.
const char kOneAdapter[] =
    "adapter host3 0000000000000001\n"
    "port 20000025B5AA0001 2\n"
    "discovered 500A0981000000AB\n"
    "map 500A0981000000AB 3 /dev/zo-test-lun;1\n";

// Without a listed vendor library nothing loads, although the data describes an adapter. The later
// calls must then fail or do nothing cleanly, each leaving its own log line.
TEST(FcInfoTest, LoadsOnlyWhenAVendorLibraryIsListed) {
  TempDir dir("zo_fc_info");
  FakeHbaHost no_vendor{kOneAdapter, false, true};
  OnFakeHbaHost(dir.path(), no_vendor, [&] {
    FC_Info info;
    EXPECT_FALSE(info.init());
    EXPECT_EQ(info.adapter_number(), 0);
    std::vector<Adapter_Attributes> adapters;
    EXPECT_FALSE(info.get_adapter_info(adapters));
    // Freeing when nothing was loaded counts as success and is only logged.
    EXPECT_TRUE(info.free());
    const std::string log = FakeHbaSystemLog(dir.path());
    EXPECT_NE(log.find("|init|Failed to load HBA api, status="), std::string::npos) << log;
    EXPECT_NE(log.find("adapter number is invalid"), std::string::npos) << log;
    EXPECT_NE(log.find("the lib is not loaded,so don't need to free lib"), std::string::npos);
  });
}

// The loaded state belongs to the process and not to one FC_Info, so a second object can load only
// after the first has freed the library.
TEST(FcInfoTest, LoadsFreesAndLoadsAgain) {
  TempDir dir("zo_fc_info");
  OnFakeHbaHost(dir.path(), FakeHbaHost{kOneAdapter}, [&] {
    FC_Info info;
    ASSERT_TRUE(info.init());
    EXPECT_EQ(info.adapter_number(), 1);
    EXPECT_EQ(info.hba_version(), 2);
    // The library is loaded once per process: a second load is refused while it is.
    EXPECT_FALSE(info.init());
    EXPECT_TRUE(info.free());
    EXPECT_TRUE(info.free());  // nothing left to free
    FC_Info other;
    EXPECT_TRUE(other.init());
    EXPECT_TRUE(other.free());
  });
}

// Follows one adapter through each query and checks the text forms. The expected values come from
// kOneAdapter or from constants in the fake library.
TEST(FcInfoTest, ReadsAdapterPortsAndTargetMappingAsText) {
  TempDir dir("zo_fc_info");
  OnFakeHbaHost(dir.path(), FakeHbaHost{kOneAdapter}, [&] {
    FC_Info info;
    ASSERT_TRUE(info.init());
    std::vector<Adapter_Attributes> adapters;
    ASSERT_TRUE(info.get_adapter_info(adapters));
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].adapter_name, "host3");
    // The leading zero bytes must survive the conversion, so the text has all 16 digits.
    EXPECT_EQ(adapters[0].node_wwn, "0x0000000000000001");
    EXPECT_EQ(adapters[0].model, "fake-host3");
    EXPECT_EQ(adapters[0].ports, 1u);

    Adapter_Port_Attributes port;
    ASSERT_TRUE(info.adapter_port_attributes("host3", 0, port));
    EXPECT_EQ(port.port_wwn, "0x20000025B5AA0001");
    // The fake's base address 0x010100 plus port index 0, padded to six digits.
    EXPECT_EQ(port.port_fc_id, "0x010100");
    EXPECT_EQ(port.port_state, 2u);
    EXPECT_EQ(port.number_of_discovered_ports, 1u);
    // The fake clears the attributes and never sets this field, so its 32 bytes print as 64 zeros.
    EXPECT_EQ(port.port_supported_fc4_types, "0x" + std::string(64, '0'));

    Adapter_Port_Attributes target;
    // The numbers are the local port index and then the index of the remote port seen by it.
    ASSERT_TRUE(info.get_discovered_port_attributes("host3", 0, 0, target));
    EXPECT_EQ(target.port_wwn, "0x500A0981000000AB");

    Adapter_Port_Statistics stats;
    ASSERT_TRUE(info.adapter_port_statistics("host3", 0, stats));
    // This value and the CRC count are the two the fake sets; it leaves the other counters at
    // zero.
    EXPECT_EQ(stats.seconds_since_last_reset, 60);
    EXPECT_EQ(stats.invalid_crc_count, 3);

    std::vector<Target_Mapping_Info> mapping;
    ASSERT_TRUE(info.get_target_mapping("host3", mapping));
    ASSERT_TRUE(info.get_target_mapping("host3", mapping));  // appends, never clears
    ASSERT_EQ(mapping.size(), 2u);
    // Checks the second record, the one appended by the repeated call, which must be as complete
    // as the first.
    EXPECT_EQ(mapping[1].os_device_name, "/dev/zo-test-lun;1");
    EXPECT_EQ(mapping[1].scsi_os_lun, 3u);
    EXPECT_EQ(mapping[1].port_wwn, "0x500A0981000000AB");
    EXPECT_EQ(mapping[1].fc_id, "0x020200");
    EXPECT_EQ(mapping[1].fcp_lun, "0x3000000000000");  // LUN 3 in the first level
  });
}

// Each query fails on a different bad index or name, and the log must say which one it was.
TEST(FcInfoTest, FailedQueriesLeaveTheCallersRecordAlone) {
  TempDir dir("zo_fc_info");
  OnFakeHbaHost(dir.path(), FakeHbaHost{kOneAdapter}, [&] {
    FC_Info info;
    ASSERT_TRUE(info.init());
    Adapter_Port_Attributes port;
    // A marker that would be lost if a failed query cleared or partly filled the record.
    port.port_wwn = "kept";
    // The adapter has one port, so only index 0 exists.
    EXPECT_FALSE(info.adapter_port_attributes("host3", 5, port));
    // Local port 0 is valid here, so the failure comes from the remote index: the port sees one
    // target and 7 is out of range.
    EXPECT_FALSE(info.get_discovered_port_attributes("host3", 0, 7, port));
    EXPECT_EQ(port.port_wwn, "kept");
    Adapter_Attributes adapter;
    EXPECT_FALSE(info.adapter_attributes("host9", adapter));
    // A failed name lookup returns an empty string, so only the log tells why.
    EXPECT_EQ(info.adapter_name(4), "");
    const std::string log = FakeHbaSystemLog(dir.path());
    EXPECT_NE(log.find("Failed to get adapter port attributes for pi=5, status="), std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to get discovered port attributes for pi=0, dpi=7, status="),
              std::string::npos);
    EXPECT_NE(log.find("Failed to open adapter: host9"), std::string::npos);
    EXPECT_NE(log.find("Failed to get adapter 4 name"), std::string::npos);
  });
}

// A data file with only a comment line still parses, so the library loads with no adapters.
// Loading therefore succeeds, and it is the listing that reports failure.
TEST(FcInfoTest, NoAdapterIsAFailedListing) {
  TempDir dir("zo_fc_info");
  OnFakeHbaHost(dir.path(), FakeHbaHost{"# no adapters\n"}, [&] {
    FC_Info info;
    ASSERT_TRUE(info.init());
    std::vector<Adapter_Attributes> adapters;
    EXPECT_FALSE(info.get_adapter_info(adapters));
    EXPECT_TRUE(adapters.empty());
  });
}

}  // namespace
