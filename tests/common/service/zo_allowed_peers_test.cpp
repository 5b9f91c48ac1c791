// The AllowedPeers list: which texts parse, and which peers a parsed list serves.
#include "zo_allowed_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A peer address as accept() hands it over: IPv4 text as sockaddr_in, IPv6 text as
// sockaddr_in6 (IPv4-mapped ones included).
sockaddr_storage Peer(const std::string& text) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "test address does not parse: " << text;
  }
  return storage;
}

bool Allows(const ZoAllowedPeers& peers, const std::string& text) {
  const sockaddr_storage peer = Peer(text);
  return peers.Allows(reinterpret_cast<const sockaddr*>(&peer));
}

TEST(AllowedPeersTest, WhichListsParse) {
  const struct {
    const char* text;
    bool ok;
    const char* bad_entry;  // the entry named when the list is refused
  } cases[] = {
      {"", true, ""},
      {"  \t ", true, ""},
      {"10.0.0.1", true, ""},
      {" 10.0.0.1 , 192.168.0.0/16,fd00::/8 , ::1", true, ""},
      {"10.0.0.0/0", true, ""},
      {"10.0.0.1/32", true, ""},
      {"10.1.2.3/8", true, ""},  // host bits below the prefix are ignored
      {"::/0", true, ""},
      {"2001:db8::1/128", true, ""},
      {"::ffff:10.0.0.1", true, ""},
      {"10.0.0.1/33", false, "10.0.0.1/33"},
      {"fd00::/129", false, "fd00::/129"},
      {"10.0.0.1/", false, "10.0.0.1/"},
      {"/8", false, "/8"},
      {"10.0.0.1/-1", false, "10.0.0.1/-1"},
      {"10.0.0.1/+8", false, "10.0.0.1/+8"},
      {"10.0.0.1/8/8", false, "10.0.0.1/8/8"},
      {"10.0.0.1/0008", false, "10.0.0.1/0008"},
      {"10.0.0.1/ 8", false, "10.0.0.1/ 8"},
      {"10.0.0", false, "10.0.0"},
      {"10.0.0.256", false, "10.0.0.256"},
      {"010.0.0.1", false, "010.0.0.1"},
      {"0x0a.0.0.1", false, "0x0a.0.0.1"},
      {"backup-server", false, "backup-server"},
      {"fe80::1%eth0", false, "fe80::1%eth0"},
      {"[::1]", false, "[::1]"},
      {"10.0.0.1 10.0.0.2", false, "10.0.0.1 10.0.0.2"},
      {"10.0.0.1;10.0.0.2", false, "10.0.0.1;10.0.0.2"},
      {"10.0.0.1,,10.0.0.2", false, ""},
      {"10.0.0.1,", false, ""},
      {",10.0.0.1", false, ""},
      {"10.0.0.1, nonsense, 10.0.0.2", false, "nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("list: ") + c.text);
    ZoAllowedPeers peers;
    std::string bad = "untouched";
    EXPECT_EQ(peers.Parse(c.text, &bad), c.ok);
    if (c.ok) {
      EXPECT_EQ(bad, "untouched");
    } else {
      EXPECT_EQ(bad, c.bad_entry);
      // A refused list serves nobody, rather than everybody.
      EXPECT_FALSE(peers.AllowsEveryone());
      EXPECT_FALSE(Allows(peers, "10.0.0.1"));
      EXPECT_FALSE(Allows(peers, "::1"));
    }
  }
}

TEST(AllowedPeersTest, WhichPeersAListServes) {
  const char* list = "127.0.0.2, 10.20.0.0/16, 192.168.7.0/25, fd00::5, fd00:1::/64, "
                     "::ffff:172.16.0.0/108";
  const struct {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"127.0.0.2", true},
      {"127.0.0.1", false},
      {"127.0.0.3", false},
      {"10.20.0.0", true},
      {"10.20.255.255", true},
      {"10.21.0.1", false},
      {"192.168.7.127", true},
      {"192.168.7.128", false},  // outside the /25
      {"172.16.0.1", true},      // an IPv4-mapped prefix applies to IPv4 peers
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"::ffff:127.0.0.2", true},  // an IPv4 peer on the dual-stack socket
      {"::ffff:127.0.0.1", false},
      {"fd00::5", true},
      {"fd00::6", false},
      {"fd00:1::9", true},
      {"fd00:1:0:0:ffff::1", true},
      {"fd00:1:0:1::1", false},
      {"::1", false},
      {"::7f00:2", false},  // an IPv4-compatible address is not the IPv4 peer
  };
  ZoAllowedPeers peers;
  std::string bad;
  ASSERT_TRUE(peers.Parse(list, &bad)) << bad;
  EXPECT_FALSE(peers.AllowsEveryone());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(Allows(peers, c.peer), c.allowed);
  }
}

TEST(AllowedPeersTest, AnEmptyListServesEveryPeerAndOnlyAddressFamiliesCount) {
  ZoAllowedPeers peers;
  std::string bad;
  ASSERT_TRUE(peers.Parse("", &bad));
  EXPECT_TRUE(peers.AllowsEveryone());
  EXPECT_TRUE(Allows(peers, "203.0.113.9"));
  EXPECT_TRUE(Allows(peers, "2001:db8::9"));

  ASSERT_TRUE(peers.Parse("0.0.0.0/0", &bad));
  EXPECT_TRUE(Allows(peers, "203.0.113.9"));
  EXPECT_FALSE(Allows(peers, "2001:db8::9")) << "an IPv4 prefix says nothing of IPv6";
  sockaddr_storage local;
  std::memset(&local, 0, sizeof(local));
  local.ss_family = AF_UNIX;
  EXPECT_FALSE(peers.Allows(reinterpret_cast<const sockaddr*>(&local)));
  EXPECT_FALSE(peers.Allows(nullptr));

  // A list parsed again replaces the earlier one.
  ASSERT_TRUE(peers.Parse("2001:db8::/32", &bad));
  EXPECT_FALSE(Allows(peers, "203.0.113.9"));
  EXPECT_TRUE(Allows(peers, "2001:db8::9"));
}

TEST(AllowedPeersTest, EntriesThatAdmitLoopbackAreNamed) {
  // Every guest with user-mode networking connects from loopback: start-up warns of
  // each entry that lets such a peer in.
  const struct {
    const char* list;
    std::vector<std::string> loopback;
  } cases[] = {
      {"", {}},
      {"192.0.2.10, 2001:db8::/32", {}},
      {"192.0.2.10,127.0.0.1,::1", {"127.0.0.1", "::1"}},
      {" 127.0.1.0/24 ", {"127.0.1.0/24"}},
      {"127.255.255.254", {"127.255.255.254"}},
      {"126.0.0.0/7", {"126.0.0.0/7"}},    // covers 127/8
      {"126.0.0.0/8, 128.0.0.0/8", {}},   // beside it
      {"0.0.0.0/0", {"0.0.0.0/0"}},
      {"::ffff:127.0.0.1", {"::ffff:127.0.0.1"}},  // compared as the IPv4 peer
      {"::/0", {"::/0"}},
      {"::/127", {"::/127"}},
      {"::2, fd00::/8, ::2/127", {}},
      {"::/96", {"::/96"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("list: ") + c.list);
    ZoAllowedPeers peers;
    std::string bad;
    ASSERT_TRUE(peers.Parse(c.list, &bad)) << bad;
    EXPECT_EQ(peers.LoopbackEntries(), c.loopback);
  }
}

}  // namespace
