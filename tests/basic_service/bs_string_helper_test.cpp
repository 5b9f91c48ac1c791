// bs::string_helper: conversions, formatting, splitting and names.
#include "bs_string_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sh = bs::string_helper;

namespace {

// 0xB0 is '0' with the top bit set, and it is negative where char is signed. It must give -1,
// neither matching the digit nor serving as a table index.
TEST(BsStringHelper, Char2Hex) {
  const struct { char c; int value; } cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {static_cast<char>(0xB0), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::char2hex(c.c), c.value) << int(c.c);
}

// The upper bits are dropped, so 0x1a gives 'a' and 0xf0 gives '0'. To write a whole byte, a
// caller has to shift the upper half down first.
TEST(BsStringHelper, Hex2CharUsesLowFourBits) {
  const struct { unsigned char i; char digit; } cases[] = {
      {0, '0'}, {9, '9'}, {10, 'a'}, {15, 'f'}, {0x1a, 'a'}, {0xf0, '0'}, {0xff, 'f'},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::hex2char(c.i), c.digit) << int(c.i);
}

// The order of the eight bits is mirrored: 0x12 is 00010010 and becomes 01001000, which is 0x48.
TEST(BsStringHelper, CharReverse) {
  const struct { unsigned char in, out; } cases[] = {
      {0x01, 0x80}, {0x0f, 0xf0}, {0xa5, 0xa5}, {0x00, 0x00}, {0xff, 0xff}, {0x12, 0x48}, {0x80, 0x01},
  };
  for (const auto& c : cases) {
    // Without the cast, a result such as 0x80 could be negative as a char and would not equal the
    // unsigned value in the table.
    EXPECT_EQ(static_cast<unsigned char>(sh::charReverse(c.in)), c.out) << int(c.in);
  }
}

TEST(BsStringHelper, BinaryToHexAndReverse) {
  // binary_reverse mirrors the bits inside each byte and keeps the bytes in their order, so 01 0f
  // c3 becomes 80 f0 c3. The rows with a zero byte give their length explicitly, since the literal
  // would otherwise end at that byte.
  const struct { std::string bytes, hex, reversed; } cases[] = {
      {std::string("\x00\xff\x5a", 3), "00ff5a", std::string("\x00\xff\x5a", 3)},
      {"", "", ""},
      {"\x01\x0f\xc3", "010fc3", "\x80\xf0\xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh::binary_to_hex_string(c.bytes.data(), c.bytes.size()), c.hex);
    EXPECT_EQ(sh::binary_reverse(c.bytes.data(), c.bytes.size()), c.reversed);
  }
}

TEST(BsStringHelper, HexToBinary) {
  // With an odd number of digits the first one forms a byte alone: "abc" gives 0a bc. One bad
  // character discards the whole result, even the good bytes before it, as "abcdx0" shows. An
  // empty result therefore means either empty input or bad input.
  const struct { std::string hex, bytes; } cases[] = {
      {"", ""},
      {"abcd", "\xab\xcd"},
      {"ABcD", "\xab\xcd"},
      {"abc", std::string("\x0a\xbc", 2)},
      {"7", "\x07"},
      {"00ff5a", std::string("\x00\xff\x5a", 3)},
      {"0G", ""},
      {"12z", ""},
      {"abcdx0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh::hex_to_binary_string(c.hex.data(), c.hex.size()), c.bytes) << c.hex;
  }
}

TEST(BsStringHelper, SprintfAnyLength) {
  // The lengths sit on both sides of 128, where a small buffer could run out of room for the
  // terminating zero, and 70000 goes past 64 KiB.
  for (size_t n : {0, 1, 127, 128, 129, 256, 70000}) {
    const std::string body(n, 'x');
    EXPECT_EQ(sh::sprintf("%s", body.c_str()), body) << n;
  }
  EXPECT_EQ(sh::sprintf("%s:%u", "::1", 8080u), "::1:8080");
  EXPECT_EQ(sh::sprintf("%d|%05.1f|%c", -42, 2.5, 'z'), "-42|002.5|z");
  EXPECT_EQ(sh::sprintf("no conversions"), "no conversions");
}

TEST(BsStringHelper, SprintfFormatterFailureGivesEmptyText) {
  // The C locale cannot convert this wide character; the formatter fails.
  EXPECT_EQ(sh::sprintf("name %ls", L"\u00e9"), "");
}

TEST(BsStringHelper, CaseMappingLeavesNonAsciiBytesAlone) {
  // Just the ASCII letters change. The UTF-8 bytes of an accented capital stay as they are in
  // lower case too, so this mapping is no case-insensitive comparison for non-English text.
  const struct { std::string in, lower, upper; } cases[] = {
      {"MiXeD 123-_", "mixed 123-_", "MIXED 123-_"},
      {"", "", ""},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
      {"\xff\x80Z", "\xff\x80z", "\xff\x80Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh::tolower(c.in), c.lower);
    EXPECT_EQ(sh::toupper(c.in), c.upper);
  }
}

TEST(BsStringHelper, StartWithEndWith) {
  // An empty affix matches every string in the table, the empty one included. An affix longer than
  // the text matches nothing, so the lengths have to be compared before the characters.
  const struct { std::string str, affix; bool starts, ends; } cases[] = {
      {"sda1", "", true, true},
      {"", "", true, true},
      {"sda1", "sda", true, false},
      {"sda1", "da1", false, true},
      {"sda1", "sda1", true, true},
      {"sda1", "sda12", false, false},
      {"sda1", "xsda1", false, false},
      {"", "a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh::startWith(c.str, c.affix), c.starts) << c.str << " / " << c.affix;
    EXPECT_EQ(sh::endWith(c.str, c.affix), c.ends) << c.str << " / " << c.affix;
  }
}

TEST(BsStringHelper, SplitString) {
  using V = std::vector<std::string>;
  // Empty pieces are dropped. Before a piece, the delimiter's characters are skipped one by one,
  // but a piece ends only where the whole delimiter stands. Splitting " ,, a, b,c" by ", " skips
  // the leading " ,, ", ends "a" at ", " and keeps "b,c" together, because no space follows that
  // comma.
  const struct { std::string full, delim; V pieces; } cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {",,,", ",", {}},
      {"abc", ",", {"abc"}},
      {"", ",", {}},
      {"a::b:c::", "::", {"a", "b:c"}},
      {" ,, a, b,c", ", ", {"a", "b,c"}},
      // No delimiter to split at: the whole text is the one piece.
      {"a,b", "", {"a,b"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    // The old entry shows that the result is cleared first, even when there are no pieces to put
    // in.
    V result = {"stale"};
    sh::splitString(c.full, c.delim, result);
    EXPECT_EQ(result, c.pieces) << "'" << c.full << "' by '" << c.delim << "'";
  }
}

TEST(BsStringHelper, RemoveSpace) {
  // Space, tab and newline are removed; carriage return, vertical tab and form feed stay. A line
  // ending in "\r\n" therefore keeps its "\r".
  const struct { std::string in, out; } cases[] = {
      {"virtual size: 10 GiB\r\n", "virtualsize:10GiB\r"},
      {" \t\n", ""},
      {"", ""},
      {"a\vb\fc", "a\vb\fc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::removeSpace(c.in), c.out);
}

TEST(BsStringHelper, FileNameAndSuffix) {
  // The text is split at the last dot. Without a dot both halves are empty, so FileName("README")
  // does not give the name back and callers have to handle that case.
  const struct { std::string s, name, suffix; } cases[] = {
      {"archive.tar.gz", "archive.tar", "gz"},
      {"README", "", ""},
      {".profile", "", "profile"},
      {"disk.", "disk", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh::FileName(c.s), c.name) << c.s;
    EXPECT_EQ(sh::SuffixName(c.s), c.suffix) << c.s;
  }
}

TEST(BsStringHelper, EncodingConversionsGiveNothing) {
  EXPECT_EQ(sh::utf16_to_utf8(L"abc"), "");
  EXPECT_EQ(sh::utf8_to_utf16("abc"), L"");
  EXPECT_EQ(sh::utf8_to_gbk("abc"), "");
  EXPECT_EQ(sh::gbk_to_utf8("abc"), "");
}

}  // namespace
