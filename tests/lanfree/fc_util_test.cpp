// WWN text conversions and the port list of the host's adapters.
#include "fc_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fc_info.h"
#include "zo_fake_hba.h"

namespace {

// The text up to the x is dropped, letters become lower case and a colon follows each pair of
// digits. Pairs are taken from the left, so an odd digit ends up alone at the end: 0x123 gives
// 12:3.
TEST(FcUtilTest, WwnTextToColonForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"0x20000025B5AA0001", "20:00:00:25:b5:aa:00:01"},
      {"0x0000000000000001", "00:00:00:00:00:00:00:01"},
      {"20:00:00:25:B5:AA:00:01", "20:00:00:25:B5:AA:00:01"},  // already colon form: as it is
      {"0x123", "12:3"},
      {"0x", ""},
      {"x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FC_UTIL::convert_fc_wwn_scsi_pool(c.in), c.out) << c.in;
}

// The way back removes colons, raises letters to upper case and puts 0x in front. A prefix already
// there is treated as ordinary text, which is why 0x20:00 comes out as 0x0X2000.
TEST(FcUtilTest, ColonFormToWwnText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"20:00:00:25:b5:aa:00:01", "0x20000025B5AA0001"},
      {"20:00:00:25:B5:AA:00:01", "0x20000025B5AA0001"},
      {"2000:0025b5aa0001", "0x20000025B5AA0001"},
      // Nothing is checked: text that is no WWN stays one that matches no HBA record.
      {"0x20:00", "0x0X2000"},
      {"zz:yy", "0xZZYY"},
      {"", "0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(FC_UTIL::convert_scsi_pool_fc_wwn(c.in), c.out) << c.in;
  // The round trip is exact only because these inputs are in upper case, the form the way back
  // produces.
  for (const char* wwn : {"0x20000025B5AA0001", "0x500A0981000000AB"}) {
    EXPECT_EQ(FC_UTIL::convert_scsi_pool_fc_wwn(FC_UTIL::convert_fc_wwn_scsi_pool(wwn)), wwn);
  }
}

// The search goes from left to right and resumes behind the inserted text. In aaa the first aa
// becomes b and the single a left over stays, giving ba. Replacing a with aa would never end if
// inserted text were searched again. An empty old value changes nothing.
TEST(FcUtilTest, ReplaceNeverMatchesInsertedOrOverlappingText) {
  struct Case {
    std::string source, old_value, new_value, out;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"a:b:c", ":", "", "abc"},
      {"aXa", "a", "aa", "aaXaa"},
      {"abc", "", "x", "abc"},
      {"abc", "z", "x", "abc"},
  };
  for (Case& c : cases) {
    // replace_str edits its argument in place; the copy keeps the source for the failure message.
    std::string text = c.source;
    FC_UTIL::replace_str(text, c.old_value, c.new_value);
    EXPECT_EQ(text, c.out) << c.source;
  }
}

// Ports in any state are listed, so the one with state 6 must appear beside the two with state 2.
TEST(FcUtilTest, ListsEveryReadablePortWithBothWwnForms) {
  zotest::TempDir dir("zo_fc_util");
  const char data[] =
      "adapter host1 2000000000000A00\n"
      "port 2100000000000A01 2\n"
      "port 2100000000000A02 6\n"
      "adapter host2 2000000000000B00\n"
      "port 2100000000000B01 2\n";
  zotest::OnFakeHbaHost(dir.path(), zotest::FakeHbaHost{data}, [&] {
    FC_Info info;
    ASSERT_TRUE(info.init());
    // One blank record is there beforehand, so three ports make four records.
    std::vector<FC_Adapter_Info> ports(1);  // appended to
    ASSERT_TRUE(FC_UTIL::get_adapter_info(info, ports));
    ASSERT_EQ(ports.size(), 4u);
    struct Want {
      std::string adapter, wwnn_unix, wwpn, wwpn_unix;
      int status;
    } want[] = {
        {"host1", "20:00:00:00:00:00:0a:00", "0x2100000000000A01", "21:00:00:00:00:00:0a:01", 2},
        {"host1", "20:00:00:00:00:00:0a:00", "0x2100000000000A02", "21:00:00:00:00:00:0a:02", 6},
        {"host2", "20:00:00:00:00:00:0b:00", "0x2100000000000B01", "21:00:00:00:00:00:0b:01", 2},
    };
    // Ports come in adapter order and then port order; i + 1 skips the blank record.
    for (size_t i = 0; i < 3; ++i) {
      const FC_Adapter_Info& got = ports[i + 1];
      EXPECT_EQ(got.adapter_name, want[i].adapter);
      EXPECT_EQ(got.adapter_wwnn_unix, want[i].wwnn_unix);
      // The expected text is derived from the colon form, so this check also depends on
      // convert_scsi_pool_fc_wwn.
      EXPECT_EQ(got.adapter_wwnn, FC_UTIL::convert_scsi_pool_fc_wwn(want[i].wwnn_unix));
      EXPECT_EQ(got.adapter_wwpn, want[i].wwpn);
      EXPECT_EQ(got.adapter_wwpn_unix, want[i].wwpn_unix);
      EXPECT_EQ(got.adapter_status, want[i].status);
    }
  });
}

}  // namespace
