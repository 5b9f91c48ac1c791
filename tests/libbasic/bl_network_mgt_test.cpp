/*
 * Exercises interface, address and route handling in three stages. Parsing tests feed fixed text
 * and lists to the helpers of NetWorkMgt. File tests edit interface files in temporary directories
 * or under an overlay on /etc. Live tests build a veth pair in a private network namespace, change
 * it through the library, and read the result back with getifaddrs and the route scan. The host's
 * own network and /etc therefore stay out of play, but the namespace and mount steps need the
 * privileges for them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "bl_network_mgt.h"
#include "bl_nic.h"
#include "zo_netns_support.h"
#include "zo_test_support.h"

namespace {

using namespace bl;

// ---- Parsing and assembly -------------------------------------------------------

TEST(BlNetworkMgtParse, RoutingTable) {
  // The kernel prints addresses as hex of the in-memory 32-bit value, so on a little-endian
  // machine the bytes read backwards: 0101A8C0 is C0.A8.01.01, or 192.168.1.1.
  const char kRoutes[] =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t0000A8C0\tFE01A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // directly connected
      "short\tline\n";
  // The list starts with one blank entry to show that parsing appends and does not clear.
  std::list<GatewayInfo> routes(1);
  NetWorkMgt::_ParseRouteTable(kRoutes, routes);
  // One entry was there before and two routes have a gateway. The header, the route with a zero
  // gateway and the short line add nothing.
  ASSERT_EQ(routes.size(), 3u);
  routes.pop_front();
  auto it = routes.begin();
  EXPECT_EQ(it->ifname, "eth0");
  EXPECT_EQ(it->gateway, "192.168.1.1");
  EXPECT_EQ(it->dest_sub_net, "0.0.0.0");
  ++it;
  EXPECT_EQ(it->gateway, "192.168.1.254");
  EXPECT_EQ(it->dest_sub_net, "192.168.0.0");
}

// An address goes to the interface whose name precedes the colon in its label. A gateway goes by
// network and not by name: it attaches where it lies in the network of one of the interface's
// addresses.
TEST(BlNetworkMgtParse, AddressesAndGatewaysAttachToInterfaces) {
  auto nic = [](const std::string& name) {
    BlNicInfo n;
    n.name = name;
    return n;
  };
  // The lists inside the interfaces start empty, so the counts below come from this one call.
  std::list<BlNicInfo> nics = {nic("lo"), nic("eth0"), nic("eth1")};
  const std::list<IPInfo> ips = {
      {"lo", "127.0.0.1", "255.0.0.0"},
      {"eth0", "192.168.1.10", "255.255.255.0"},
      {"eth0:1", "192.168.1.11", "255.255.255.0"},
      {"ghost0", "198.51.100.1", "255.255.255.0"},  // no such interface: dropped
      {"eth1", "10.0.0.5", "255.255.255.0"},
      {"eth0", "fe80::1", "ffff:ffff:ffff:ffff::"},
  };
  const std::list<GatewayInfo> gateways = {
      {"eth0", "192.168.1.1", "0.0.0.0"},
      {"eth9", "10.0.0.1", "10.0.0.0"},  // another interface's route in eth1's network
  };
  NetWorkMgt::_AttachToNics(ips, gateways, nics);
  auto it = nics.begin();
  EXPECT_EQ(it->ipinfo_list.size(), 1u);
  EXPECT_TRUE(it->gateway_list.empty());  // 127.0.0.1/8 holds no gateway
  ++it;
  // The plain address, the alias and the IPv6 address all belong to eth0.
  ASSERT_EQ(it->ipinfo_list.size(), 3u);
  EXPECT_EQ(std::next(it->ipinfo_list.begin())->ifname, "eth0:1");  // label kept whole
  ASSERT_EQ(it->gateway_list.size(), 1u);
  EXPECT_EQ(it->gateway_list.front().gateway, "192.168.1.1");
  ++it;
  ASSERT_EQ(it->gateway_list.size(), 1u);
  EXPECT_EQ(it->gateway_list.front().ifname, "eth9");
}

// The next alias is the highest number in use plus one, not the first gap: with eth0:0 and eth0:3
// present the answer is eth0:4. A label without a number counts as no alias, so numbering starts
// at 0. A suffix that is empty or no number makes the call fail.
TEST(BlNetworkMgtParse, NextAliasLabel) {
  struct Case {
    std::vector<std::string> labels;
    bool ok;
    std::string label;
  };
  const Case cases[] = {
      {{"eth0"}, true, "eth0:0"},
      {{}, true, "eth0:0"},
      {{"eth0", "eth0:0", "eth0:3"}, true, "eth0:4"},
      {{"eth0:2"}, true, "eth0:3"},
      {{"eth0:0", "eth0:x"}, false, ""},
      {{"eth0:"}, false, ""},
  };
  for (const Case& c : cases) {
    BlNicInfo nic;
    nic.name = "eth0";
    for (const std::string& l : c.labels) nic.ipinfo_list.push_back({l, "10.0.0.1", "255.0.0.0"});
    std::string label;
    EXPECT_EQ(NetWorkMgt::_NextAliasLabel(nic, "eth0", &label), c.ok) << c.labels.size();
    // After a failure the content of label is left open, so it is compared on success alone.
    if (c.ok) {
      EXPECT_EQ(label, c.label);
    }
  }
}

// Echo replies alone count. The "Destination Host Unreachable" line also carries an icmp_seq but
// comes from another host's error message, so it must give 0. One reply out of three requests
// gives 1.
TEST(BlNetworkMgtParse, PingReplyLines) {
  const std::string one_of_three =
      "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n"
      "64 bytes from 192.0.2.1: icmp_seq=2 ttl=64 time=0.041 ms\n"
      "\n--- 192.0.2.1 ping statistics ---\n"
      "3 packets transmitted, 1 received, 66.6667% packet loss, time 2030ms\n";
  EXPECT_EQ(NetWorkMgt::_CountReplyLines(one_of_three), 1);
  EXPECT_EQ(NetWorkMgt::_CountReplyLines("From 192.0.2.10 icmp_seq=1 Destination Host Unreachable\n"), 0);
  EXPECT_EQ(NetWorkMgt::_CountReplyLines("ping: zo.invalid: Name or service not known\n"), 0);
}

// ---- Interface files ------------------------------------------------------------

TEST(BlNetworkMgtFiles, AddressLinesRemovedExactly) {
  struct Case {
    const char* name;
    std::string before, ip, after;  // after == before: the file stays as it is
  };
  const Case cases[] = {
      {"numbered key",
       "IPADDR=10.0.0.4\nNETMASK=255.255.255.0\nIPADDR1=10.0.0.5\nNETMASK1=255.255.255.0\nNETMASK10=255.0.0.0\n",
       "10.0.0.5", "IPADDR=10.0.0.4\nNETMASK=255.255.255.0\nNETMASK10=255.0.0.0\n"},
      {"unnumbered key",
       "DEVICE=eth0\nIPADDR=10.0.0.5\nNETMASK=255.255.255.0\nPREFIX=24\nIPADDR2=10.0.0.6\nPREFIX2=24\nNETMASK2=255.255.255.0\n",
       "10.0.0.5", "DEVICE=eth0\nIPADDR2=10.0.0.6\nPREFIX2=24\nNETMASK2=255.255.255.0\n"},
      {"prefix of a longer address, and a gateway value",
       "IPADDR=10.0.0.50\nNETMASK=255.255.255.0\nGATEWAY=10.0.0.5\n", "10.0.0.5",
       "IPADDR=10.0.0.50\nNETMASK=255.255.255.0\nGATEWAY=10.0.0.5\n"},
      {"dots are no wildcards", "IPADDR=10a0b0c5\nNETMASK=255.0.0.0\n", "10.0.0.5",
       "IPADDR=10a0b0c5\nNETMASK=255.0.0.0\n"},
      {"quoted value, CRLF, no final line end",
       "IPADDR1=\"10.0.0.5\"\r\nPREFIX1=24\r\nDNS1=10.0.0.5\r\nONBOOT=yes", "10.0.0.5",
       "DNS1=10.0.0.5\r\nONBOOT=yes"},
      {"empty file", "", "10.0.0.5", ""},
  };
  zotest::TempDir dir("zo_ifcfg");
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "ifcfg-eth0";
    ASSERT_TRUE(zotest::WriteFile(path, c.before));
    // An unusual mode is set so that a rewrite which fell back to default permissions would show.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The answer is true even when no line matched; false is kept for a file that cannot be read
    // or written.
    EXPECT_TRUE(DelFileLineByCondition(path.c_str(), c.ip.c_str()));
    EXPECT_EQ(zotest::ReadFile(path), c.after);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The mask drops the file type bits from st_mode and keeps the permission and special bits.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    if (c.after == c.before) {
      // An unchanged inode number shows that the file was not replaced by a new one.
      EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten
    }
  }
  EXPECT_FALSE(DelFileLineByCondition((dir / "missing").c_str(), "10.0.0.5"));
  EXPECT_NE(access((dir / "missing").c_str(), F_OK), 0);  // reading never creates
  // Nothing beside the edited file is left behind.
  EXPECT_EQ(zotest::RunCapture("ls -A " + dir.path()), "ifcfg-eth0\n");
}

// A read-only mount makes writing fail even for root, which plain permission bits would not. The
// file has to be written before the remount. All three deleting functions must then answer false
// and leave the content whole.
TEST(BlNetworkMgtFiles, FailedWriteAnswersFalseAndKeepsFile) {
  zotest::TempDir dir("zo_ifcfg_ro");
  ASSERT_FALSE(dir.path().empty());
  zotest::OnTmpfsInMountNamespace(dir.path(), "size=1m", [&dir] {
    const std::string path = dir / "ifcfg-eth0";
    const std::string content = "IPADDR=10.0.0.5\nNETMASK=255.0.0.0\n";
    ASSERT_TRUE(zotest::WriteFile(path, content));
    ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(DelFileLineByCondition(path.c_str(), "10.0.0.5"));
    EXPECT_FALSE(DeleteNicIpaddrRecord(dir.path(), "10.0.0.5"));
    EXPECT_FALSE(DeleteFileLineByCondition(path, "NETMASK"));
    EXPECT_EQ(zotest::ReadFile(path), content);
  });
}

// The directory walk descends into sub-directories and edits files by name: the ifcfg files lose
// their address lines, while route-eth0 with the same content stays.
TEST(BlNetworkMgtFiles, DirectoryWalkAndPlainLineDeletion) {
  zotest::TempDir dir("zo_ifcfg");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  const std::string with = "IPADDR3=192.0.2.5\nPREFIX3=24\nONBOOT=yes\n";
  ASSERT_TRUE(zotest::WriteFile(dir / "ifcfg-eth0", with));
  ASSERT_TRUE(zotest::WriteFile(dir / "sub/ifcfg-eth1", with));
  ASSERT_TRUE(zotest::WriteFile(dir / "route-eth0", with));  // not an interface file
  EXPECT_TRUE(DeleteNicIpaddrRecord(dir.path(), "192.0.2.5"));
  EXPECT_EQ(zotest::ReadFile(dir / "ifcfg-eth0"), "ONBOOT=yes\n");
  EXPECT_EQ(zotest::ReadFile(dir / "sub/ifcfg-eth1"), "ONBOOT=yes\n");
  EXPECT_EQ(zotest::ReadFile(dir / "route-eth0"), with);
  // A directory that cannot be opened is an error for this function.
  EXPECT_FALSE(DeleteNicIpaddrRecord(dir / "missing", "192.0.2.5"));

  const std::string path = dir / "ifcfg-eth2";
  ASSERT_TRUE(zotest::WriteFile(path, "a.b=1\naxb=2\nkeep\n"));
  EXPECT_TRUE(DeleteFileLineByCondition(path, "a.b\nignored"));  // plain text, cut at the line end
  EXPECT_EQ(zotest::ReadFile(path), "axb=2\nkeep\n");
  // An empty condition is contained in any line, so it is treated as nothing to delete and not as
  // a match for the whole file.
  EXPECT_TRUE(DeleteFileLineByCondition(path, ""));
  EXPECT_EQ(zotest::ReadFile(path), "axb=2\nkeep\n");

  struct Case {
    std::string source, condition, front;
  };
  // The result is the text before the first match: "abc" cut at "b" gives "a". Without a match the
  // whole text comes back. An empty condition matches at the start and gives an empty string.
  const Case cases[] = {{"abc", "x", "abc"}, {"abc", "b", "a"}, {"abc", "a", ""}, {"abc", "", ""}};
  for (const Case& c : cases) EXPECT_EQ(GetFrontStrByCondition(c.source, c.condition), c.front);
}

// /etc/sysconfig/network-scripts exists only in a child's mount namespace, on an
// overlay over /etc whose upper layer is a temporary directory.
void WithNetworkScripts(const std::function<void(const std::string&)>& body, bool create_dir = true) {
  // Upper and work directory must lie on the same file system, as overlayfs requires, so both are
  // made inside one temporary directory.
  zotest::TempDir dir("zo_etc");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(mkdir((dir / "upper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
  // The body runs in the child, so its outcome travels back as text, where an empty string means
  // success. The parent checks that text at the end.
  const std::string failure = zotest::InMountNamespace([&]() -> std::string {
    // The slash operator of the helper binds tighter than plus, so each path is joined before it
    // is added to the options.
    const std::string opts = "lowerdir=/etc,upperdir=" + dir / "upper" + ",workdir=" + dir / "work";
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) {
      return std::string("overlay on /etc: ") + std::strerror(errno);
    }
    const std::string scripts = "/etc/sysconfig/network-scripts/";
    // Leaving the directory out lets a test look at a system without such files.
    if (create_dir && std::system(("mkdir -p " + scripts).c_str()) != 0) return "mkdir failed";
    body(scripts);
    // Expectations that fail in the child are recorded there, so the parent has to be told through
    // the returned text.
    return ::testing::Test::HasFailure() ? "failed in the mount namespace (see above)" : "";
  });
  EXPECT_EQ(failure, "");
}

TEST(BlNetworkMgtFiles, RedHatFileWrittenAndCleaned) {
  // The later checks assume that the overlay starts without this directory, so a host that already
  // has it stops the test.
  ASSERT_NE(access("/etc/sysconfig/network-scripts", F_OK), 0) << "this host has interface files";
  WithNetworkScripts([](const std::string& scripts) {
    const std::string block =
        "DEVICE=eth0:1\nNM_CONTROLLED=yes\nONBOOT=yes\nIPV6INIT=yes\nIPADDR=192.0.2.5\n"
        "BOOTPROTO=static\nNETMASK=255.255.255.0\nGATEWAY=192.0.2.1\n";
    EXPECT_TRUE(AddIPInfoToFileForRH7("eth0:1", "192.0.2.5", "255.255.255.0", "192.0.2.1"));
    EXPECT_EQ(zotest::ReadFile(scripts + "ifcfg-eth0:1"), block);
    ASSERT_TRUE(zotest::WriteFile(scripts + "ifcfg-eth0", "DEVICE=eth0\n"));
    // An existing file is appended to and not replaced.
    EXPECT_TRUE(AddIPInfoToFileForRH7("eth0", "192.0.2.6", "255.255.255.0", "192.0.2.1"));
    // The first 20 characters are the old line of 12, including its line end, and the first 8 of
    // the new block.
    EXPECT_EQ(zotest::ReadFile(scripts + "ifcfg-eth0").substr(0, 20), "DEVICE=eth0\nDEVICE=e");

    // Labels that leave the directory and values that would add lines are refused.
    struct Bad {
      const char *ifname, *ip, *mask, *gateway;
    };
    // Each row spoils one field: a path in the label, a line break in the label, address or
    // gateway, and a null mask.
    const Bad bad[] = {
        {"../../zo_escape", "192.0.2.7", "255.255.255.0", "192.0.2.1"},
        {"eth0\nIPADDR9", "192.0.2.7", "255.255.255.0", "192.0.2.1"},
        {"eth9", "192.0.2.7\nIPADDR9=198.51.100.1", "255.255.255.0", "192.0.2.1"},
        {"eth9", "192.0.2.7", "255.255.255.0", "192.0.2.1\nONBOOT=no"},
        {"eth9", "192.0.2.7", nullptr, "192.0.2.1"},
    };
    for (const Bad& b : bad) EXPECT_FALSE(AddIPInfoToFileForRH7(b.ifname, b.ip, b.mask, b.gateway));
    // A refused request must be turned down before its file is created.
    EXPECT_NE(access((scripts + "ifcfg-eth9").c_str(), F_OK), 0);
    EXPECT_NE(access("/etc/zo_escape", F_OK), 0);

    // Address and mask lines go, while the rest of the block, including GATEWAY, stays.
    EXPECT_TRUE(DelIPInfoFromFileForRH7("eth0:1", "192.0.2.5"));
    EXPECT_EQ(zotest::ReadFile(scripts + "ifcfg-eth0:1"),
              "DEVICE=eth0:1\nNM_CONTROLLED=yes\nONBOOT=yes\nIPV6INIT=yes\nBOOTPROTO=static\n"
              "GATEWAY=192.0.2.1\n");
  });
  WithNetworkScripts(
      [](const std::string& scripts) {
        EXPECT_TRUE(DelIPInfoFromFileForRH7("eth0", "192.0.2.5"));  // no directory: nothing to do
        EXPECT_NE(access(scripts.c_str(), F_OK), 0);
        // Adding does not create the directory, so without it the write fails, whereas the removal
        // above has nothing to do and succeeds.
        EXPECT_FALSE(AddIPInfoToFileForRH7("eth0", "192.0.2.5", "255.255.255.0", "192.0.2.1"));
      },
      false);
}

// ---- Live changes in a private network namespace --------------------------------

const char kMac0[] = "02:00:00:00:00:a0";

// The order matters: the links must be up and zv0 must hold its address before the default route
// is added, since the kernel refuses a gateway it cannot reach directly. The second address has
// the label zv0:1, so the next free alias is 2. zv1 gets no IPv4 address and no route.
const std::vector<std::string> kVethSetup = {
    "ip link set lo up",
    std::string("ip link add zv0 address ") + kMac0 + " type veth peer name zv1 address 02:00:00:00:00:a1",
    "ip link set zv0 up",
    "ip link set zv1 up",
    "ip addr add 192.0.2.10/24 dev zv0",
    "ip addr add 192.0.2.11/24 label zv0:1 dev zv0",
    "ip route add default via 192.0.2.1 dev zv0",
};

// Every IPv4 address of the namespace as "label ip/mask", sorted.
std::vector<std::string> Addresses() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"getifaddrs failed"};
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, ip, sizeof(ip));
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, mask, sizeof(mask));
    out.push_back(std::string(it->ifa_name) + " " + ip + "/" + mask);
  }
  // The names and addresses were copied into strings above, so the list can be released.
  freeifaddrs(list);
  // Sorting makes two snapshots comparable whatever order the kernel lists the addresses in.
  std::sort(out.begin(), out.end());
  return out;
}

// A failed scan also answers false, so an expected route cannot pass on an unreadable table.
bool HasRoute(const std::string& ifname, const std::string& gateway, const std::string& dest) {
  std::list<GatewayInfo> routes;
  if (!GetGateway(routes)) return false;
  for (const GatewayInfo& r : routes) {
    if (r.ifname == ifname && r.gateway == gateway && r.dest_sub_net == dest) return true;
  }
  return false;
}

TEST(BlNetworkMgtLive, ScanAndLookups) {
  zotest::InNetNamespace(kVethSetup, [] {
    std::list<BlNicInfo> nics;
    ASSERT_TRUE(NetWorkMgt::ScanAllNetWorkInfo(nics));
    // The loopback device and both ends of the veth pair are the whole content of the private
    // namespace.
    ASSERT_EQ(nics.size(), 3u);
    // These pointers refer to elements of nics, so the list must not be changed while they are in
    // use.
    const BlNicInfo* lo = nullptr;
    const BlNicInfo* zv0 = nullptr;
    for (const BlNicInfo& n : nics) {
      if (n.name == "lo") lo = &n;
      if (n.name == "zv0") zv0 = &n;
    }
    ASSERT_NE(lo, nullptr);
    ASSERT_NE(zv0, nullptr);
    EXPECT_EQ(lo->macaddr, "00:00:00:00:00:00");
    EXPECT_EQ(lo->regname, "null");
    EXPECT_EQ(lo->ipinfo_list.front().ip, "127.0.0.1");
    EXPECT_TRUE(lo->gateway_list.empty());
    EXPECT_EQ(zv0->macaddr, kMac0);
    // At least two and not exactly two, because an IPv6 link-local address may have been added to
    // the interface by then.
    ASSERT_GE(zv0->ipinfo_list.size(), 2u);
    EXPECT_EQ(zv0->ipinfo_list.front().ifname, "zv0");
    EXPECT_EQ(std::next(zv0->ipinfo_list.begin())->ifname, "zv0:1");
    EXPECT_EQ(std::next(zv0->ipinfo_list.begin())->mask, "255.255.255.0");
    ASSERT_EQ(zv0->gateway_list.size(), 1u);
    EXPECT_EQ(zv0->gateway_list.front().gateway, "192.0.2.1");
    EXPECT_EQ(zv0->gateway_list.front().dest_sub_net, "0.0.0.0");

    // The preset text shows whether a failed lookup leaves the caller's string alone.
    std::string name = "kept";
    EXPECT_TRUE(GetAdapterMajorNameByMac(kMac0, name));
    EXPECT_EQ(name, "zv0");
    name = "kept";
    EXPECT_FALSE(GetAdapterMajorNameByMac("02:00:00:00:00:A0", name));  // upper case
    EXPECT_EQ(name, "kept");
    // The result has three values: 1 for found, 0 for no match, and -1 when the scan itself fails,
    // as the test with unreadable tables shows.
    EXPECT_EQ(GetAdapterSubNameByMacAndIp(kMac0, "192.0.2.11", name), 1);
    EXPECT_EQ(name, "zv0:1");
    name = "kept";
    EXPECT_EQ(GetAdapterSubNameByMacAndIp("02:00:00:00:00:ff", "192.0.2.11", name), 0);
    EXPECT_EQ(name, "kept");
    EXPECT_TRUE(IsDefaultGateWayExist("zv0"));
    // The question is asked per interface: the default route leaves through zv0, so zv1 has none.
    EXPECT_FALSE(IsDefaultGateWayExist("zv1"));
    EXPECT_TRUE(GetNSInfo());
    // The address is the namespace's own, so the kernel answers it without any other host.
    EXPECT_TRUE(TestConnection("192.0.2.11"));
    EXPECT_TRUE(NetWorkMgt::CheckIP("127.0.0.1"));
    // A text that ping would read as an option is not accepted as an address.
    EXPECT_FALSE(TestConnection("-c"));
    EXPECT_FALSE(TestConnection(nullptr));
  });
}

TEST(BlNetworkMgtLive, AddAndDeleteAddressesAndRoutes) {
  zotest::InNetNamespace(kVethSetup, [] {
    // Snapshots of addresses and routes, against which the refused requests are compared.
    const std::vector<std::string> start = Addresses();
    const std::string routes_before = zotest::ReadFile("/proc/net/route");

    // Unknown hardware address or a refused text: false, nothing changed.
    EXPECT_FALSE(NetWorkMgt::AddIP("02:00:00:00:00:ff", "192.0.2.20", "255.255.255.0", "192.0.2.254", false));
    // 256 does not fit into one part of an IPv4 address. The trailing space in the next request is
    // refused as well, so texts are not trimmed.
    EXPECT_FALSE(NetWorkMgt::AddIP(kMac0, "192.0.2.256", "255.255.255.0", "192.0.2.254", false));
    EXPECT_FALSE(NetWorkMgt::DelIP(kMac0, "192.0.2.10 ", "", "", false));
    EXPECT_EQ(Addresses(), start);
    EXPECT_EQ(zotest::ReadFile("/proc/net/route"), routes_before);

    // The gateway is known on zv0: the address goes under the next alias, no route.
    EXPECT_TRUE(NetWorkMgt::AddIP(kMac0, "192.0.2.20", "255.255.255.0", "192.0.2.1", false));
    std::vector<std::string> now = Addresses();
    EXPECT_NE(std::find(now.begin(), now.end(), "zv0:2 192.0.2.20/255.255.255.0"), now.end());
    EXPECT_EQ(zotest::ReadFile("/proc/net/route"), routes_before);

    // A new gateway beside the default route: a route to the new address's network.
    EXPECT_TRUE(NetWorkMgt::AddIP(kMac0, "192.0.2.21", "255.255.255.0", "192.0.2.254", false));
    now = Addresses();
    EXPECT_NE(std::find(now.begin(), now.end(), "zv0:3 192.0.2.21/255.255.255.0"), now.end());
    EXPECT_TRUE(HasRoute("zv0", "192.0.2.254", "192.0.2.0"));

    // Without a default route the gateway becomes one.
    EXPECT_TRUE(DelGatewayInfo("192.0.2.1"));
    EXPECT_FALSE(IsDefaultGateWayExist("zv0"));
    EXPECT_FALSE(DelGatewayInfo("192.0.2.1"));  // gone already
    EXPECT_FALSE(DelGatewayInfo("abc"));
    EXPECT_TRUE(NetWorkMgt::AddIP(kMac0, "192.0.2.22", "255.255.255.0", "192.0.2.1", false));
    EXPECT_TRUE(HasRoute("zv0", "192.0.2.1", "0.0.0.0"));
    // Asking for a route that is already there counts as success.
    EXPECT_TRUE(AddGatewayInfo("192.0.2.1", "192.0.2.22", "255.255.255.0", false));  // exists
    // The gateway text is checked as an address, so anything after it makes the request fail.
    EXPECT_FALSE(AddGatewayInfo("192.0.2.1;x", "192.0.2.22", "255.255.255.0", false));

    // Removal by hardware address and address; the label is found by the scan.
    EXPECT_TRUE(NetWorkMgt::DelIP(kMac0, "192.0.2.20", "", "", false));
    now = Addresses();
    EXPECT_EQ(std::find(now.begin(), now.end(), "zv0:2 192.0.2.20/255.255.255.0"), now.end());
    // Removing one alias must leave its neighbour in the same network in place.
    EXPECT_NE(std::find(now.begin(), now.end(), "zv0:3 192.0.2.21/255.255.255.0"), now.end());
    // An address nobody holds: nothing to remove from the interfaces, still true.
    EXPECT_TRUE(NetWorkMgt::DelIP(kMac0, "192.0.2.99", "", "", false));
    // The request to delete all addresses answers false here, and the one below answers 0.
    EXPECT_FALSE(NetWorkMgt::DelAllIPs());
    EXPECT_EQ(DelIpAdressByReSetReg("192.0.2.21", "255.255.255.0", "192.0.2.1", false), 0);
  });
}

TEST(BlNetworkMgtLive, AddressRequestsRefuseBadTexts) {
  zotest::InNetNamespace(kVethSetup, [] {
    const std::vector<std::string> start = Addresses();
    struct Case {
      const char *ifname, *ip, *mask;
    };
    // Each row has one fault: a bad or missing address, a bad mask, a label beyond the kernel's
    // limit of 15 characters, or an interface that does not exist.
    const Case cases[] = {
        {"zv0:7", "abc", "255.255.255.0"},
        {"zv0:7", "10.0.0.256", "255.255.255.0"},
        {"zv0:7", "", "255.255.255.0"},
        {"zv0:7", "192.0.2.40", "mask"},
        {"zv0:7", nullptr, "255.255.255.0"},
        {"zv0-and-far-too-long:7", "192.0.2.40", "255.255.255.0"},
        {"nosuch0", "192.0.2.40", "255.255.255.0"},
    };
    for (const Case& c : cases) {
      EXPECT_FALSE(AddIPAddr(c.ifname, c.ip, c.mask)) << c.ifname << " " << (c.ip ? c.ip : "null");
    }
    // A refused mask is found before the address is set: nothing changed.
    std::vector<std::string> now = Addresses();
    EXPECT_EQ(now, start);

    // A mask other than the /24 used elsewhere shows that the given mask is applied and not one
    // derived from the address.
    EXPECT_TRUE(AddIPAddr("zv0:8", "192.0.2.41", "255.255.255.128"));
    now = Addresses();
    EXPECT_NE(std::find(now.begin(), now.end(), "zv0:8 192.0.2.41/255.255.255.128"), now.end());
    // Deleting is judged by the end state: it succeeds when the label is gone afterwards, whether
    // or not it was there before. Only a malformed label is refused.
    EXPECT_TRUE(DelIPAddr("zv0:8"));
    EXPECT_TRUE(DelIPAddr("zv0:9"));       // no such label
    EXPECT_TRUE(DelIPAddr("zvnone:1"));    // no such interface: already gone
    EXPECT_FALSE(DelIPAddr("zv0;reboot"));
    now = Addresses();
    EXPECT_EQ(std::find(now.begin(), now.end(), "zv0:8 192.0.2.41/255.255.255.128"), now.end());
  });
}

}  // namespace

namespace {

// With the kernel's tables unreadable (an empty tmpfs over /proc in a child's own
// namespaces) every scan fails, and so does everything built on a scan.
TEST(BlNetworkMgtLive, UnreadableKernelTablesFailTheScans) {
  zotest::InNetNamespace(kVethSetup, [] {
    // The interfaces were set up before this point, so hiding /proc takes away the tables but not
    // the network itself.
    ASSERT_TRUE(zotest::MountTmpfs("/proc"));
    std::list<BlNicInfo> nics;
    EXPECT_FALSE(GetAllNic(nics));
    EXPECT_FALSE(NetWorkMgt::ScanAllNetWorkInfo(nics));
    std::list<GatewayInfo> routes;
    EXPECT_FALSE(GetGateway(routes));
    EXPECT_FALSE(IsDefaultGateWayExist("zv0"));
    // Preset so that the failing lookups can be seen to leave it alone.
    std::string label = "kept";
    // A failed scan is told apart from an address that is not found, which would give 0.
    EXPECT_EQ(GetAdapterSubNameByMacAndIp(kMac0, "192.0.2.11", label), -1);
    EXPECT_EQ(label, "kept");
    EXPECT_FALSE(GetAdapterMajorNameByMac(kMac0, label));
    // Adding and deleting both begin with a scan, so they stop before changing the interface.
    EXPECT_FALSE(NetWorkMgt::AddIP(kMac0, "192.0.2.20", "255.255.255.0", "192.0.2.1", false));
    EXPECT_FALSE(NetWorkMgt::DelIP(kMac0, "192.0.2.11", "", "", false));
    // The old entry must vanish: this scan reports success with an empty list, unlike GetNicInfo
    // below, which answers false.
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(BlNic::ScanLocalNics(names));
    EXPECT_TRUE(names.empty());
    std::vector<NicInfo> phys;
    EXPECT_FALSE(BlNic::GetNicInfo(&phys));
    EXPECT_EQ(BlNic::GetFirstMacAddress(), "");
    // The failed add and removal changed nothing; the hardware-address request
    // itself does not need the tables.
    const std::vector<std::string> now = Addresses();
    // getifaddrs asks the kernel through netlink and not through /proc, so this check still works
    // here.
    EXPECT_NE(std::find(now.begin(), now.end(), "zv0:1 192.0.2.11/255.255.255.0"), now.end());
    EXPECT_EQ(std::count_if(now.begin(), now.end(),
                            [](const std::string& a) { return a.find("192.0.2.20") != std::string::npos; }),
              0);
    std::string mac;
    EXPECT_TRUE(GetMacAddr("zv0", mac));
    EXPECT_EQ(mac, kMac0);
  });
}

}  // namespace
