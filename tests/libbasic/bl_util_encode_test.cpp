/*
 * Compares the exact output of BlUtil's text conversions for fixed inputs: URL encoding, path
 * escaping, bytes to hex digits and a UUID without its dashes. The calls are independent and share
 * no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "bl_util.h"

namespace {

using bl::BlUtil;

TEST(BlUtilEncode, UrlEncode) {
  struct Case {
    std::string input;
    std::string encoded;
  };
  const Case cases[] = {
      {"a b&c", "a+b%26c"},
      {"\xC3\xA9", "%C3%A9"},           // UTF-8 e-acute, byte by byte
      {"-._~", "%2D%2E%5F%7E"},         // unreserved punctuation is escaped too
      {"\t\n\v\f\r", "+++++"},
      {std::string("a\0b", 3), "a%00b"}, // bytes after a NUL are encoded
      {"AZaz09", "AZaz09"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string input = c.input;
    EXPECT_EQ(BlUtil::BlUrlEncode(input), c.encoded);
    EXPECT_EQ(input, c.input) << "the input is only read";
  }
}

TEST(BlUtilEncode, PathEscape) {
  // Blank and colon get a backslash, while the slashes stay as separators.
  EXPECT_EQ(BlUtil::BlPathEscape("/mnt/vm a:1"), "/mnt/vm\\ a\\:1");
  // Unlike BlUrlEncode, the result ends at the NUL: of these eight bytes only the first four are
  // used.
  EXPECT_EQ(BlUtil::BlPathEscape(std::string("/a b\0c d", 8)), "/a\\ b");
  EXPECT_EQ(BlUtil::BlPathEscape(""), "");
}

TEST(BlUtilEncode, HexToString) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x9c};
  EXPECT_EQ(BlUtil::BlHexToString(bytes, 2, true), "0AFF");
  EXPECT_EQ(BlUtil::BlHexToString(bytes, 2, false), "0aff");
  EXPECT_EQ(BlUtil::BlHexToString(bytes, 4, true), "0AFF009C");
  EXPECT_EQ(BlUtil::BlHexToString(bytes, 0, true), "");
  // A negative length is treated like zero and reads nothing.
  EXPECT_EQ(BlUtil::BlHexToString(bytes, -1, true), "");
}

// Only the dashes go; the mixed letter case is kept.
TEST(BlUtilEncode, ToUUID2) {
  EXPECT_EQ(BlUtil::BlToUUID2("123e4567-E89B-12d3-a456-426614174000"),
            "123e4567E89B12d3a456426614174000");
  EXPECT_EQ(BlUtil::BlToUUID2("nodashes"), "nodashes");
}

}  // namespace
