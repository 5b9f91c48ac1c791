/*
 * Tests the address, regex, UUID and port helpers. The address and pattern tests walk tables,
 * tracing each input so a failure names its row. The port tests use real sockets: a BlNetwork
 * object takes a port, BoundPort reads its number from the descriptor, and CheckPortIsInUse is
 * asked while that object lives or after its scope ends.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>

#include "bl_function.h"
#include "bl_network.h"
#include "bl_regex.h"
#include "zo_test_support.h"

namespace {

using namespace bl::BlFunction;

TEST(BlFunctionSys, IsValidIP) {
  struct Case {
    std::string ip;
    bool valid;
  };
  const Case cases[] = {
      {"192.168.1.1", true},
      {"1.0.0.0", true},
      {"010.0.0.1", true},     // three-digit forms with leading zeros pass
      {"255.255.255.255", true},
      {"1.2.3.0", true},
      {"::1", true},           // anything with a colon
      {"fe80::zz", true},
      {"0.1.2.3", false},
      {"1.00.0.0", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4 ", false},
      {"", false},
      {"bad\n10.0.0.1", false},  // another line must not make the text pass
      {"10.0.0.1\n", false},
      {"10.0.0.1\r", false},
      {"::1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsValidIP(c.ip), c.valid);
  }
}

TEST(BlFunctionSys, MatchConent) {
  struct Case {
    std::string content, pattern;
    bool match;
  };
  const Case cases[] = {
      {"abc", "b", true},             // unanchored search
      {"abc", "^b", false},
      {"x\nby", "^b", true},          // newline mode: '^' after a line feed
      {"a\nb", "a.b", false},         // '.' never matches a line feed
      {"aaa", "a{3}", true},          // extended syntax
      {"abc", "(", false},            // does not compile
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A pattern that does not compile gives the same false as one that finds nothing.
    EXPECT_EQ(bl::BlRegex::MatchConent(c.content, c.pattern), c.match);
  }
}

bool IsHex(const std::string& s) {
  for (char c : s) {
    // isxdigit is defined only for unsigned char values and EOF, while a plain char may be
    // negative.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TEST(BlFunctionSys, Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = BlGenerateUUID();
    // Ends the test on a wrong length, because the next check indexes up to 23.
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-');
    const std::string compact = BlGenerateUUID2();
    ASSERT_EQ(compact.size(), 32u);
    EXPECT_TRUE(IsHex(compact));
    EXPECT_TRUE(seen.insert(uuid).second);
    EXPECT_TRUE(seen.insert(compact).second);
  }
}

using zotest::BoundPort;

TEST(BlFunctionSys, CheckPortIsInUse) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    bl::BlNetwork listener;
    listener.NetSetCommWay(1);
    // Port 0 leaves the choice to the kernel, so the test depends on no fixed number being free.
    ASSERT_EQ(listener.NetInit(ip, 0), 0);
    ASSERT_EQ(listener.NetListen(), 0);
    const int busy = BoundPort(listener.NetGetFd());
    EXPECT_TRUE(CheckPortIsInUse(ip, busy));

    // A port that is free: the test binds nothing that outlives it.
    int free_port;
    {
      bl::BlNetwork probe;
      probe.NetSetCommWay(1);
      ASSERT_EQ(probe.NetInit(ip, 0), 0);
      free_port = BoundPort(probe.NetGetFd());
    }
    EXPECT_FALSE(CheckPortIsInUse(ip, free_port));
    EXPECT_FALSE(CheckPortIsInUse(ip, free_port)) << "the first test left nothing bound";
  }
  EXPECT_TRUE(CheckPortIsInUse("::zz", 0)) << "an address that does not parse cannot be bound";
}

TEST(BlFunctionSys, CheckPortIsInUseRefusesNonPorts) {
  zotest::TempDir dir("bl_function_sys_test");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir / "keep";
  // The file has to exist first, or the stat below could not show that the call left it alone.
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_TRUE(CheckPortIsInUse(file, -1));
  struct stat st;
  EXPECT_EQ(stat(file.c_str(), &st), 0) << "no file is unlinked for port -1";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // One past the largest port: cut to 16 bits, 65536 would become 0, which binds to whatever port
  // is free and so would look unused.
  EXPECT_TRUE(CheckPortIsInUse("127.0.0.1", 65536));
}

}  // namespace
