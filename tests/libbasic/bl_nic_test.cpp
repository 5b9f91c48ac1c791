/*
 * Checks network interface lookups at two levels. The parsers get fixed text laid out like
 * /proc/net/dev, while the live calls run inside a network namespace built from ip commands, so
 * their results do not depend on the host's interfaces. Where a call takes text from its caller,
 * the tests also pass shell syntax and then look for a marker file that would betray its
 * execution.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bl_nic.h"
#include "zo_netns_support.h"
#include "zo_test_support.h"

namespace {

using namespace bl;

// After the colon come eight receive columns and then the transmit ones, so received bytes are the
// first number and sent bytes the ninth.
const char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

// In the last interface row, 12345678901 is number one and 777 number nine. The first does not fit
// in 32 bits, the names lose their padding, and the line without a colon yields no row.
TEST(BlNicParse, InterfaceTableCounters) {
  const std::string table = std::string(kHeader) +
      "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0\n"
      "  eth0:    1000      10    0    0    0     0          0         0     2000      20    0    0    0     0       0          0\n"
      // A long name and a long first counter leave no blank after the ':'.
      "enp0s31f6:12345678901 5 0 0 0 0 0 0 777 1 0 0 0 0 0 0\n"
      "no colon here\n";
  const std::vector<BlNic::DevCounters> rows = BlNic::_CountersFromProcNetDev(table);
  // ASSERT, because the loop below indexes three rows.
  ASSERT_EQ(rows.size(), 3u);
  struct Expect {
    std::string name;
    uint64_t recv, trans;
  };
  const Expect expected[] = {{"lo", 3267, 3267}, {"eth0", 1000, 2000}, {"enp0s31f6", 12345678901ull, 777}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].recv_bytes, expected[i].recv);
    EXPECT_EQ(rows[i].trans_bytes, expected[i].trans);
  }
}

// The row right after the header is left out, and unlike the counters parser this one keeps the
// blanks before the name.
TEST(BlNicParse, ScanNamesSkipTheFirstInterfaceAndKeepPadding) {
  const std::string lo = "    lo:       0       0    0    0    0     0          0         0        0       0\n";
  const std::string eth0 = "  eth0:    1000      10    0    0    0     0          0         0     2000\n";
  EXPECT_EQ(BlNic::_ScanNamesFromProcNetDev(kHeader + lo + eth0), std::vector<std::string>{"  eth0"});
  EXPECT_TRUE(BlNic::_ScanNamesFromProcNetDev(kHeader + lo).empty());
  EXPECT_TRUE(BlNic::_ScanNamesFromProcNetDev("").empty());
}

// lo and a veth pair zv0/zv1 with TEST-NET addresses, an alias label, a link-local
// and a documentation IPv6 address, and a default route; no packet leaves it.
const std::vector<std::string> kVethSetup = {
    "ip link set lo up",
    "ip link add zv0 address 02:00:00:00:00:a0 type veth peer name zv1 address 02:00:00:00:00:a1",
    "ip link set zv0 up",
    "ip link set zv1 up",
    "ip addr add 192.0.2.10/24 dev zv0",
    "ip addr add 192.0.2.11/24 label zv0:1 dev zv0",
    "ip -6 addr add fe80::1/64 dev zv0 nodad",
    "ip -6 addr add 2001:db8::5/64 dev zv0 nodad",
    "ip route add default via 192.0.2.1 dev zv0",
};

TEST(BlNicLive, AddressesNamesAndCountersInNamespace) {
  zotest::InNetNamespace(kVethSetup, [] {
    // The existing entry shows that addresses are appended to the caller's list.
    std::vector<std::string> ips{"kept"};
    GetIpAddrByName("zv0", &ips);
    // The alias address is missing because it carries the label zv0:1, and fe80::1 because it is
    // link-local.
    EXPECT_EQ(ips, (std::vector<std::string>{"kept", "192.0.2.10", "2001:db8::5"}));
    ips.clear();
    GetIpAddrByName("zv0:1", &ips);
    EXPECT_EQ(ips, std::vector<std::string>{"192.0.2.11"});
    ips = {"kept"};
    GetIpAddrByName("", &ips);
    EXPECT_EQ(ips, std::vector<std::string>{"kept"});

    // The trailing newline is part of the result, so callers comparing addresses must allow for
    // it.
    EXPECT_EQ(GetMacByName("zv0"), "02:00:00:00:00:a0\n");
    EXPECT_EQ(GetMacByName("nosuch0"), "");
    EXPECT_EQ(GetMacByName("../zv0"), "");

    // Here the old entry must vanish: ScanLocalNics replaces the list instead of adding to it.
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(BlNic::ScanLocalNics(names));
    std::sort(names.begin(), names.end());
    // Names come padded to six characters, three blanks before zv0.
    EXPECT_EQ(names, (std::vector<std::string>{"   zv0", "   zv1"}));

    // Loopback and veth are virtual: no physical interface here.
    std::vector<NicInfo> nics;
    // Finding no physical interface is still a success, with an empty list.
    EXPECT_TRUE(BlNic::GetNicInfo(&nics));
    EXPECT_TRUE(nics.empty());
    EXPECT_EQ(BlNic::GetFirstMacAddress(), "");

    EXPECT_EQ(BlNic::GetLocalIp(0), "192.0.2.10");

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("192.0.2.11");
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The answer is the address the socket is bound to, here the alias, not the interface's first
    // one.
    EXPECT_EQ(BlNic::GetLocalIpFromSocket(fd), "192.0.2.11");
    close(fd);
    int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd6, 0);
    // An IPv6 socket gives an empty string, as does a bad descriptor below.
    EXPECT_EQ(BlNic::GetLocalIpFromSocket(fd6), "");
    close(fd6);
    EXPECT_EQ(BlNic::GetLocalIpFromSocket(-1), "");
  });
}

TEST(BlNicLive, LocalAddressSkipsLoopbackOne) {
  zotest::InNetNamespace({"ip link set lo up"}, [] { EXPECT_EQ(BlNic::GetLocalIp(0), ""); });
  zotest::InNetNamespace({"ip link set lo up", "ip addr add 127.0.0.2/8 dev lo"},
                         [] { EXPECT_EQ(BlNic::GetLocalIp(0), "127.0.0.2"); });
}

TEST(BlNicLive, PingSetAddressAndResolve) {
  zotest::TempDir dir("zo_nic");
  ASSERT_FALSE(dir.path().empty());
  // No test step creates this file itself. It would appear if a shell ran one of the touch
  // commands hidden in the arguments.
  const std::string marker = dir / "marker";
  zotest::InNetNamespace(kVethSetup, [&] {
    EXPECT_TRUE(BlNic::TestConnection("127.0.0.1"));
    EXPECT_TRUE(BlNic::TestConnection("192.0.2.11"));
    EXPECT_FALSE(BlNic::TestConnection(nullptr));
    // Malformed addresses run nothing: no option, no second command.
    for (const std::string& bad : {std::string("-h"), "127.0.0.1;touch " + marker,
                                   "127.0.0.1 $(touch " + marker + ")", std::string("")}) {
      EXPECT_FALSE(BlNic::TestConnection(bad.c_str())) << bad;
    }

    EXPECT_TRUE(BlNic::ConfigIP("zv1", "192.0.2.30", "255.255.255.0"));
    std::vector<std::string> ips;
    GetIpAddrByName("zv1", &ips);
    EXPECT_EQ(ips, std::vector<std::string>{"192.0.2.30"});
    // Four calls that must fail: no netmask, an unknown interface, a command in the name, and an
    // extra word after the address.
    EXPECT_FALSE(BlNic::ConfigIP("zv1", "192.0.2.31", nullptr));
    EXPECT_FALSE(BlNic::ConfigIP("nosuch0", "192.0.2.31", "255.255.255.0"));
    EXPECT_FALSE(BlNic::ConfigIP(("zv1;touch " + marker).c_str(), "192.0.2.31", "255.255.255.0"));
    EXPECT_FALSE(BlNic::ConfigIP("zv1", "192.0.2.31 up", "255.255.255.0"));
    ips.clear();
    GetIpAddrByName("zv1", &ips);
    // Still the first address, so none of the refused calls changed the interface.
    EXPECT_EQ(ips, std::vector<std::string>{"192.0.2.30"});

    std::vector<std::string> resolved{"kept"};
    // A numeric address resolves to itself, so no name server is needed in the namespace.
    EXPECT_TRUE(BlNic::GetHostIps("192.0.2.7", &resolved));
    EXPECT_EQ(resolved, (std::vector<std::string>{"kept", "192.0.2.7"}));
    EXPECT_FALSE(BlNic::GetHostIps("-bad name", &resolved));
    // A failed lookup leaves the two earlier entries as they were.
    EXPECT_EQ(resolved.size(), 2u);
  });
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a caller text reached a shell";
}

TEST(BlNicLive, PingOfUnreachableAddressFails) {
  // Only loopback: the address has no route, so ping gives up at once.
  zotest::InNetNamespace({"ip link set lo up"}, [] {
    EXPECT_FALSE(BlNic::TestConnection("192.0.2.99"));
  });
}

}  // namespace
