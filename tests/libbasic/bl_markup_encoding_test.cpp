// Text encodings of bl::BlMarkup: encoding names to code pages, conversions through
// the converter and the own UTF-8/16/32 coders, partial characters at a buffer's end,
// UTF-8 detection and the encoding a document declares.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bl_markup_internal.h"

namespace {

using bl::BlMarkup;
using bl::TextEncoding;

// Pins down the text-encoding layer with tables of inputs and expected results, mostly walked by a
// loop that names the failing case. The table of names and code pages serves two tests, one asking
// the lookup for each name and one unpacking the hashed table to compare its whole content.
// Conversion tests go through a helper that runs a counting pass, sizes a buffer from the count
// and then runs a filling pass, so both passes are compared. Lengths and capacities are in units
// of the encoding concerned, while the test strings hold raw bytes, so byte sizes are divided or
// multiplied by the unit size on the way. Multi-byte units are built in host order, which keeps
// the expected values independent of the machine.
bool HostIsLittleEndian() {
  const uint16_t n = 1;
  return *reinterpret_cast<const uint8_t*>(&n) == 1;
}

// Host-order bytes of 16- and 32-bit units, as the own coders produce them.
std::string U16(std::initializer_list<uint16_t> units) {
  std::string s;
  // Copies the unit's memory as it lies, so 0x4E2D becomes the bytes 2D 4E on a little-endian
  // host. The explicit length keeps zero bytes, which half of each ASCII unit consists of.
  for (uint16_t u : units) s.append(reinterpret_cast<const char*>(&u), 2);
  return s;
}
std::string U32(std::initializer_list<int32_t> units) {
  std::string s;
  for (int32_t u : units) s.append(reinterpret_cast<const char*>(&u), 4);
  return s;
}

// Goes from name to code page to bytes per unit. Callers divide byte counts by the result, so it
// must not be zero for an encoding used in the cases, and that includes "x-none" and the empty
// name.
int UnitSizeOf(const std::string& encoding) {
  return TextEncoding::UnitSize(bl::x_GetEncodingCodePage(encoding));
}

// ---------------------------------------------------------------- code pages

// Every encoding name the lookup knows, by code page.
const std::vector<std::pair<int, std::vector<std::string>>> kCodePageNames = {
    {154, {"cp154", "csptcp154", "cyrillic-asian", "pt154", "ptcp154"}},
    {437, {"codepage437", "cp437", "cspc8", "cspc8codepage437", "ibm437"}},
    {708, {"asmo-708"}},
    {720, {"dos-720"}},
    {737, {"cp737", "ibm737"}},
    {775, {"cp500", "cp775", "csibm500", "cspc775baltic", "ebcdic-cp-be", "ebcdic-cp-ch", "ibm775"}},
    {850, {"cp850", "cspc850multilingual", "ibm850"}},
    {852, {"cp852", "cspcp852", "ibm852"}},
    {853, {"cp853"}},
    {855, {"cp855", "csibm855", "ibm855"}},
    {857, {"cp857", "csibm857", "ibm857"}},
    {858, {"ccsid00858", "cp00858", "cp858", "ibm00858", "pc-multilingual-850+euro"}},
    {860, {"cp860", "csibm860", "ibm860"}},
    {861, {"cp-is", "cp861", "csibm861", "ibm861"}},
    {862, {"cp862", "cspc862latinhebrew", "dos-862", "ibm862"}},
    {863, {"cp863", "csibm863", "ibm863"}},
    {864, {"cp864", "csibm864", "ibm864"}},
    {865, {"cp865", "csibm865", "ibm865"}},
    {866, {"cp866", "csibm866", "ibm866"}},
    {869, {"cp-gr", "cp869", "csibm869", "ibm869"}},
    {874, {"cp874", "dos-874", "iso-8859-11", "tis-620", "windows-874"}},
    {932, {"cp932", "csshiftjis", "cswindows31j", "ms932", "ms_kanji", "shifft_jis", "shifft_jis-ms", "shift-jis", "shift_jis", "sjis", "sjis-ms", "sjis-open", "sjis-win", "windows-31j", "windows-932", "x-ms-cp932", "x-sjis"}},
    {936, {"chinese", "cn-gb", "cp936", "csgb2312", "csgb231280", "csiso58gb231280", "gb2312", "gb2312-80", "gb231280", "gb_2312-80", "gbk", "iso-ir-58", "ms936", "windows-936"}},
    {949, {"cp949", "csksc56011987", "iso-ir-149", "korean", "ks-c-5601", "ks-c5601", "ks_c_5601", "ks_c_5601-1987", "ks_c_5601-1989", "ks_c_5601_1987", "ksc5601", "ksc_5601", "uhc"}},
    {950, {"big5", "big5-hkscs", "cn-big5", "cp950", "csbig5", "x-x-big5"}},
    {1125, {"cp1125"}},
    {1133, {"cp1133", "ibm-cp1133"}},
    {1200, {"cp1200", "ucs-2", "ucs-2le", "unicode", "utf-16", "utf-16le", "utf16", "utf16le"}},
    {1201, {"cp1201", "ucs-2be", "unicodefffe", "utf-16be", "utf16be"}},
    {1250, {"cp1250", "ms-ee", "windows-1250", "x-cp1250"}},
    {1251, {"cp1251", "ms-cyrl", "windows-1251", "x-cp1251"}},
    {1252, {"cp1252", "ms-ansi", "windows-1252", "x-ansi"}},
    {1253, {"cp1253", "ms-greek", "windows-1253"}},
    {1254, {"cp1254", "ms-turk", "windows-1254"}},
    {1255, {"cp1255", "ms-hebr", "windows-1255"}},
    {1256, {"cp1256", "cp1256 ", "ms-arab", "windows-1256"}},
    {1257, {"cp1257", "winbaltrim", "windows-1257"}},
    {1258, {"cp1258", "windows-1258"}},
    {1361, {"cp1361", "johab"}},
    {10000, {"csmacintosh", "mac", "macintosh"}},
    {10001, {"x-mac-japanese"}},
    {10002, {"x-mac-chinesetrad"}},
    {10003, {"x-mac-korean"}},
    {10004, {"x-mac-arabic"}},
    {10005, {"x-mac-hebrew"}},
    {10006, {"x-mac-greek"}},
    {10007, {"x-mac-cyrillic"}},
    {10008, {"x-mac-chinesesimp"}},
    {10010, {"x-mac-romanian"}},
    {10017, {"x-mac-ukrainian"}},
    {10021, {"x-mac-thai"}},
    {10029, {"x-mac-ce"}},
    {10079, {"x-mac-icelandic"}},
    {10081, {"x-mac-turkish"}},
    {10082, {"x-mac-croatian"}},
    {12000, {"cp12000", "utf-32", "utf-32le", "utf32", "utf32le"}},
    {12001, {"cp12001", "utf-32be", "utf32be"}},
    {20000, {"x-chinese-cns", "x-chinese_cns"}},
    {20001, {"x-cp20001"}},
    {20002, {"x-chinese-eten", "x_chinese-eten"}},
    {20003, {"x-cp20003"}},
    {20004, {"x-cp20004"}},
    {20005, {"x-cp20005"}},
    {20105, {"x-ia5"}},
    {20106, {"x-ia5-german"}},
    {20107, {"x-ia5-swedish"}},
    {20108, {"x-ia5-norwegian"}},
    {20127, {"ansi_x3.4-1968", "ansi_x3.4-1986", "ascii", "cp367", "csascii", "ibm367", "iso-ir-6", "iso-ir-6us", "iso646-us", "iso_646.irv:1991", "us", "us-ascii"}},
    {20261, {"x-cp20261"}},
    {20269, {"x-cp20269"}},
    {20866, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8r"}},
    {20932, {"cseucpkdfmtjapanese", "euc-jp", "extended_unix_code_packed_format_for_japanese"}},
    {20936, {"x-cp20936"}},
    {20949, {"x-cp20949"}},
    {21866, {"koi8-ru", "koi8-u"}},
    {28591, {"cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1"}},
    {28592, {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}},
    {28593, {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}},
    {28594, {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}},
    {28595, {"csisolatin5", "csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso_8859-5", "iso_8859-5:1988"}},
    {28596, {"arabic", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-ir-127", "iso8859-6", "iso_8859-6", "iso_8859-6:1987"}},
    {28597, {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso_8859-7", "iso_8859-7:1987"}},
    {28598, {"csisolatinhebrew", "hebrew", "iso-8859-8", "iso-ir-138", "iso8859-8", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {28599, {"iso-8859-9", "iso-ir-148", "iso8859-9", "iso_8859-9", "iso_8859-9:1989", "l5", "latin5"}},
    {28603, {"iso-8859-13", "iso8859-13"}},
    {28605, {"iso-8859-15", "iso8859-15", "iso_8859-15", "l9", "latin-9", "latin9"}},
    {29001, {"x-europa"}},
    {38598, {"iso-8859-8-i", "iso8859-8-i", "logical"}},
    {50220, {"iso-2022-jp"}},
    {50221, {"_iso-2022-jp", "cp50221", "csiso2022jp", "iso-2022-jp-ms", "iso2022-jp-ms", "ms50221", "windows-50221"}},
    {50222, {"_iso-2022-jp$sio"}},
    {50225, {"csiso2022kr", "iso-2022-kr", "iso2022-kr"}},
    {50227, {"x-cp50227"}},
    {51932, {"cp51932", "ms51932", "windows-51932", "x-euc", "x-euc-jp"}},
    {51936, {"euc-cn", "x-euc-cn"}},
    {51949, {"cseuckr", "euc-kr"}},
    {52936, {"hz-gb-2312"}},
    {54936, {"gb18030", "iso-4873:1986"}},
    {57002, {"x-iscii-de"}},
    {57003, {"x-iscii-be"}},
    {57004, {"x-iscii-ta"}},
    {57005, {"x-iscii-te"}},
    {57006, {"x-iscii-as"}},
    {57007, {"x-iscii-or"}},
    {57008, {"x-iscii-ka"}},
    {57009, {"x-iscii-ma"}},
    {57010, {"x-iscii-gu"}},
    {57011, {"x-iscii-pa"}},
    {65000, {"csunicode11utf7", "unicode-1-1-utf-7", "utf-7", "x-unicode-2-0-utf-7"}},
    {65001, {"cp65001", "unicode-1-1-utf-8", "unicode-2-0-utf-8", "utf-8", "utf8", "x-unicode-2-0-utf-8"}},
};

// Changes ASCII letters alone, independent of the locale: 'g' (103) becomes 'G' (71), while
// digits, hyphens and colons stay as they are.
std::string UpperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

TEST(MarkupCodePage, EveryNameOfTheTableInEitherCase) {
  for (const auto& [code_page, names] : kCodePageNames) {
    for (const std::string& name : names) {
      // The quotes in the message make a trailing blank visible, as in the entry "cp1256 ".
      EXPECT_EQ(BlMarkup::GetEncodingCodePage(name), code_page) << "'" << name << "'";
      // Written in capitals, the UTF-32 names are the host-order form.
      const std::string upper = UpperCase(name);
      // A search from the end limited to position 0 acts as a prefix test. "utf-32", "utf-32le"
      // and "utf-32be" therefore all expect 65005 in capitals, but "utf32be" has no hyphen,
      // becomes "UTF32BE" and still expects 12001.
      EXPECT_EQ(BlMarkup::GetEncodingCodePage(upper), upper.rfind("UTF-32", 0) == 0 ? 65005 : code_page) << upper;
    }
  }
}

// The packed buckets hold exactly the names above, each in the bucket of its hash,
// at most six to a bucket.
TEST(MarkupCodePage, PackedTableHoldsExactlyTheseNames) {
  // Turns the table round to map name to code page. A name listed twice would overwrite its first
  // entry and leave the map short, which the size check that follows reveals. Adding or removing a
  // name means adjusting that number, and possibly the bucket and code page counts at the end of
  // the test.
  std::map<std::string, int> expected;
  for (const auto& [code_page, names] : kCodePageNames)
    for (const std::string& name : names) expected[name] = code_page;
  ASSERT_EQ(expected.size(), 365u);

  std::map<std::string, int> packed;
  int buckets_used = 0;
  size_t most_in_bucket = 0;
  // The bucket count must equal the modulus given to x_Hash below, since the index of a bucket is
  // the hash of the names in it.
  for (int bucket = 0; bucket < 155; ++bucket) {
    const char* p = bl::g_apszEncodingTable[bucket];
    size_t in_bucket = 0;
    // Entries lie one after another in a single string that ends at its NUL. Each has two digits
    // for the name's length, five for the code page and then the name: "0565001utf-8" gives length
    // 5, code page 65001 and "utf-8", and the next entry begins 7 + 5 = 12 characters on.
    while (*p) {
      // The seven prefix characters have to exist before they are read as digits. The assertion
      // leaves the test, so a truncated entry is not parsed further.
      ASSERT_GE(strlen(p), 7u) << "bucket " << bucket;
      int len = (p[0] - '0') * 10 + (p[1] - '0');
      std::string name(p + 7, static_cast<size_t>(len));
      ASSERT_EQ(name.size(), static_cast<size_t>(len)) << "bucket " << bucket;
      EXPECT_EQ(bl::x_Hash(name.c_str(), 155), static_cast<unsigned>(bucket)) << name;
      // emplace keeps the first entry when a name occurs again and reports false. Without looking
      // at that result a repeated name with the same code page would go unnoticed, because the
      // finished maps would still be equal.
      EXPECT_TRUE(packed.emplace(name, std::stoi(std::string(p + 2, 5))).second) << "twice: " << name;
      ++in_bucket;
      p += 7 + len;
    }
    if (in_bucket) ++buckets_used;
    most_in_bucket = std::max(most_in_bucket, in_bucket);
  }
  // Map equality works in both directions: a name missing from the packed table, an extra one and
  // a differing code page each make it fail.
  EXPECT_EQ(packed, expected);
  // With 155 buckets, 138 in use means that 17 are empty strings, for which the loop above ends at
  // once.
  EXPECT_EQ(buckets_used, 138);
  EXPECT_EQ(most_in_bucket, 6u);
  // Several names share a code page, so a set is used to count the distinct ones.
  std::set<int> code_pages;
  for (const auto& entry : packed) code_pages.insert(entry.second);
  EXPECT_EQ(code_pages.size(), 110u);
}

// Two kinds of failure are kept apart: an empty or null name gives 0, an unknown one gives -1.
// Blanks are not trimmed, so "utf-8 " is unknown, whereas "cp1256 " is found because the table
// lists it with its blank. Mixed case as in "Utf-32" gives 12000, not the 65005 of the capitals.
TEST(MarkupCodePage, SpecialNames) {
  // These lengths lie on both sides of the limit of a 100-character buffer; either way the name is
  // simply unknown. The strings are declared before the cases because the cases keep pointers into
  // them.
  const std::string name99(99, 'a'), name100(100, 'a');
  const struct {
    const char* name;
    int code_page;
  } cases[] = {
      {"UTF-8", 65001},      {"utf8", 65001},       {"GBK", 936},        {"UTF-16", 1200},
      {"UTF-16BE", 1201},    {"UTF-32", 65005},     {"UTF-32BE", 65005}, {"utf-32", 12000},
      {"Utf-32", 12000},     {"", 0},               {nullptr, 0},        {"x-none", -1},
      {"cp1256 ", 1256},     {"utf-8 ", -1},        {"utf_8", -1},       {name99.c_str(), -1},
      {name100.c_str(), -1},
  };
  // A null name must not be streamed as a C string, so the message replaces it.
  for (const auto& c : cases)
    EXPECT_EQ(BlMarkup::GetEncodingCodePage(c.name), c.code_page) << (c.name ? c.name : "(null)");
}

// ---------------------------------------------------------------- converter names

TEST(MarkupIConvName, UpperCaseAndBigEndianUTF16) {
  // Plain "utf-16" in either case gets an explicit big-endian name whatever the host's byte order,
  // while names that state their order keep it. Digits and punctuation pass through, and the empty
  // name stays empty.
  const struct {
    const char* name;
    const char* iconv_name;
  } cases[] = {
      {"utf-16", "UTF-16BE"}, {"UTF-16", "UTF-16BE"}, {"utf-16le", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
      {"gbk", "GBK"},         {"iso_8859-1:1987", "ISO_8859-1:1987"},           {"", ""},
  };
  for (const auto& c : cases) {
    char buffer[100];
    // Stops the test on refusal, since the comparison after it would otherwise read a buffer that
    // may not have been filled.
    ASSERT_NE(TextEncoding::IConvName(buffer, c.name), nullptr) << c.name;
    EXPECT_STREQ(buffer, c.iconv_name);
  }
}

// A name that would overrun the 100-character buffer is refused, and so cannot be converted.
TEST(MarkupIConvName, NameOfHundredCharactersIsRefused) {
  char buffer[100];
  // 99 characters and the terminator fill the buffer exactly; one more character leaves no room
  // for the terminator.
  EXPECT_NE(TextEncoding::IConvName(buffer, std::string(99, 'x')), nullptr);
  EXPECT_EQ(TextEncoding::IConvName(buffer, std::string(100, 'x')), nullptr);
  // The overlong name is tried as target and then as source, because each of the two names needs
  // its own converter form.
  EXPECT_FALSE(TextEncoding::CanConvert("UTF-8", std::string(100, 'x')));
  EXPECT_FALSE(TextEncoding::CanConvert(std::string(100, 'x'), "UTF-8"));
}

// The target comes first in CanConvert and the source second, the reverse of the "from -> to"
// order in the failure message. An empty source name is accepted, but an unknown name on either
// side makes the pair impossible.
TEST(MarkupCanConvert, PairsTheConverterKnows) {
  const struct {
    const char* to;
    const char* from;
    bool can;
  } cases[] = {
      {"UTF-8", "GBK", true},   {"ISO-8859-1", "UTF-8", true}, {"UTF-8", "UTF-8", true},
      {"UTF-8", "", true},      {"UTF-8", "x-none", false},    {"x-none", "UTF-8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TextEncoding::CanConvert(c.to, c.from), c.can) << c.from << " -> " << c.to;
}

// ---------------------------------------------------------------- conversions

struct Converted {
  int counted = 0;      // the counting pass
  std::string output;   // the pass into a buffer of the counted size
  // Taken from the filling pass; the counting pass has its own object, whose value is not looked
  // at.
  int failed = 0;
};

// Runs a conversion twice, first without a target to learn the size and then into a buffer of that
// size. The caller can compare the count with what was written. Input and output are byte strings,
// whatever the unit size.
Converted Convert(const std::string& from, const std::string& to, const std::string& input) {
  // The division rounds down and the added word makes up for it: 5 bytes get 2 words, or 8 bytes.
  // It also keeps the vector from being empty for empty input.
  std::vector<uint32_t> source(input.size() / 4 + 1);  // aligned for 16- and 32-bit units
  memcpy(source.data(), input.data(), input.size());
  // The source length is passed in units, so bytes that do not fill a unit are dropped: 17 bytes
  // of UTF-16 count as 8 units.
  int from_len = static_cast<int>(input.size()) / UnitSizeOf(from);
  Converted result;
  TextEncoding counting(from, source.data(), from_len);
  // A null target asks for the number of target units without writing. The same number must be
  // left in m_nToCount, as the next line checks.
  result.counted = counting.PerformConversion(nullptr, to);
  EXPECT_EQ(counting.m_nToCount, result.counted);

  size_t unit = static_cast<size_t>(UnitSizeOf(to));
  // The extra word matters when the count is 0, as for "x-none": an empty vector may return a null
  // pointer, and the second call would then be another counting pass.
  std::vector<uint32_t> target((static_cast<size_t>(result.counted) * unit) / 4 + 1);
  // A fresh object is used so that the filling pass starts from the constructor's state and not
  // from what counting left behind.
  TextEncoding filling(from, source.data(), from_len);
  // On input to a filling pass this member is the capacity of the target, in target units and not
  // in bytes.
  filling.m_nToCount = result.counted;
  int written = filling.PerformConversion(target.data(), to);
  result.output.assign(reinterpret_cast<const char*>(target.data()), static_cast<size_t>(written) * unit);
  result.failed = filling.m_nFailedChars;
  return result;
}

TEST(MarkupConversion, OwnCodersAndConverter) {
  // Byte literals are split in places, as in "a\xFF" "b", because a hex escape takes in every hex
  // digit that follows it and the 'b' would become part of the number. Inputs and outputs are
  // std::string so that the zero bytes inside wide units count towards the length.
  const struct {
    const char* from;
    const char* to;
    std::string input;
    std::string output;
  } cases[] = {
      // UTF-8 to UTF-16 and UTF-32 by the own coders; invalid bytes become "?".
      {"UTF-8", "UTF-16", "\xF0\x9F\x98\x80", U16({0xD83D, 0xDE00})},
      {"UTF-8", "UTF-16", "a\xFF" "b", U16({'a', '?', 'b'})},
      {"UTF-8", "UTF-16LE", "\xE4\xB8\xAD", U16({0x4E2D})},
      {"UTF-8", "UTF-32", "\xE4\xB8\xAD\xF0\x9F\x98\x80", U32({0x4E2D, 0x1F600})},
      {"UTF-8", "UTF-32", "\xE4\xB8", U32({'?'})},
      // UTF-16 (host order) to UTF-8 and UTF-32; a lone surrogate at the end becomes "?".
      {"UTF-16", "UTF-8", U16({'a', 0xD83D, 0xDE00}), "a\xF0\x9F\x98\x80"},
      {"UTF-16", "UTF-8", U16({'a', 0xD800}), "a?"},
      {"UTF-16", "UTF-32", U16({'a', 0xD83D, 0xDE00}), U32({'a', 0x1F600})},
      // UTF-32 (host order) to UTF-8 and UTF-16.
      {"UTF-32", "UTF-8", U32({0x1F600, 'a'}), "\xF0\x9F\x98\x80" "a"},
      {"UTF-32", "UTF-16", U32({0x1F600, 0xE9}), U16({0xD83D, 0xDE00, 0xE9})},
      // Through the converter; an invalid sequence becomes "?" without counting as a loss.
      {"UTF-8", "GBK", "\xE4\xB8\xAD" "a", "\xD6\xD0" "a"},
      {"UTF-8", "GBK", "a\xFF" "b", "a?b"},
      {"GBK", "UTF-8", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"ISO-8859-1", "UTF-8", "caf\xE9", "caf\xC3\xA9"},
      // A character the target lacks is skipped one source byte at a time.
      {"UTF-8", "ISO-8859-1", "caf\xC3\xA9 \xE4\xB8\xAD", "caf\xE9 ???"},
      {"UTF-8", "UTF-8", "ok\xFF", "ok?"},
      // An incomplete sequence at the very end stays unconverted.
      {"GBK", "UTF-8", "a\xD6", "a"},
      // Other encodings to UTF-32 pass through 16-bit units in host order.
      {"GBK", "UTF-32", "\xD6\xD0" "a", U32({0x4E2D, 'a'})},
      // Other encodings to "UTF-16" go through the converter as "UTF-16BE".
      {"GBK", "UTF-16", "\xD6\xD0", std::string("\x4E\x2D", 2)},
      // A name the converter does not know converts to nothing.
      {"x-none", "UTF-8", "abc", ""},
      // The empty name is the locale's encoding (ASCII here).
      {"", "UTF-8", "abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    Converted converted = Convert(c.from, c.to, c.input);
    EXPECT_EQ(converted.output, c.output);
    // The count is in target units: one UTF-16 unit for "\xD6\xD0" from GBK times 2 bytes gives
    // the 2 bytes of output.
    EXPECT_EQ(static_cast<size_t>(converted.counted) * static_cast<size_t>(UnitSizeOf(c.to)), c.output.size());
    // Zero is expected for every case, also where "?" stands in for a character the target lacks.
    EXPECT_EQ(converted.failed, 0);
  }
}

// Counting and converting agree on any bytes, valid or not, across the paths.
TEST(MarkupConversion, CountingPassMatchesConversionOnArbitraryBytes) {
  // A fixed seed makes the bytes the same on every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and bits 16 to 23 supply the byte. The generator runs on
  // across the pairs, so changing their order or the lengths changes the bytes that later
  // conversions see.
  uint32_t seed = 12345;
  auto next = [&seed] { seed = seed * 1103515245u + 12345u; return static_cast<char>(seed >> 16); };
  const std::pair<const char*, const char*> pairs[] = {
      {"UTF-8", "GBK"},  {"GBK", "UTF-8"},    {"UTF-8", "UTF-16"},     {"UTF-16", "UTF-8"},
      {"SJIS", "UTF-32"}, {"UTF-32", "UTF-16"}, {"ISO-8859-1", "UTF-8"}, {"UTF-8", "ISO-8859-1"},
  };
  for (const auto& [from, to] : pairs) {
    // Odd lengths test incomplete units too: a single byte of UTF-16 is a source of 0 units, and
    // 17 bytes of UTF-32 are 4 units with one byte left over.
    for (size_t length : {1u, 17u, 4096u, 50000u}) {
      std::string input;
      for (size_t i = 0; i < length; ++i) input += next();
      if (UnitSizeOf(from) == 4)  // UTF-32 units stay within the character range
        for (size_t i = 3; i < input.size(); i += 4) input[i] = 0;
      SCOPED_TRACE(std::string(from) + " -> " + to + " length " + std::to_string(length));
      Converted converted = Convert(from, to, input);
      EXPECT_EQ(static_cast<size_t>(converted.counted) * static_cast<size_t>(UnitSizeOf(to)), converted.output.size());
    }
  }
}

// Conversions into a buffer stop at its capacity, also where a "?" or a second
// UTF-16 unit would have followed.
TEST(MarkupConversion, OutputStopsAtCapacity) {
  // The capacity is in target units. "ab" and a character outside the basic plane need 2 + 2
  // UTF-16 units, so with 3 available the output ends after "ab" and does not leave half a pair.
  // Likewise 0xE9 takes 2 of 4 UTF-8 bytes and the 3 bytes of 0x4E2D no longer fit.
  const struct {
    const char* from;
    const char* to;
    std::string input;
    int capacity;
    std::string output;
  } cases[] = {
      {"UTF-8", "UTF-16", "ab\xF0\x9F\x98\x80", 3, U16({'a', 'b'})},
      {"UTF-16", "UTF-8", U16({0xE9, 0x4E2D}), 4, "\xC3\xA9"},
      {"UTF-8", "UTF-32", "abc", 2, U32({'a', 'b'})},
      {"UTF-16", "UTF-32", U16({'a', 'b'}), 1, U32({'a'})},
      {"UTF-32", "UTF-8", U32({'a', 0x1F600}), 4, "a"},
      {"UTF-32", "UTF-16", U32({'a', 0x1F600}), 2, U16({'a'})},
      {"GBK", "UTF-32", "ab", 1, U32({'a'})},
      {"UTF-8", "ISO-8859-1", "a\xFF", 1, "a"},
      {"UTF-8", "ISO-8859-1", "\xFF\xFF\xFF", 2, "??"},
      {"UTF-8", "GBK", "\xE4\xB8\xAD\xE4\xB8\xAD", 3, "\xD6\xD0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " capacity " + std::to_string(c.capacity));
    std::vector<uint32_t> source(c.input.size() / 4 + 1);
    memcpy(source.data(), c.input.data(), c.input.size());
    size_t unit = static_cast<size_t>(UnitSizeOf(c.to));
    size_t capacity_bytes = static_cast<size_t>(c.capacity) * unit;
    // Sixteen bytes beyond the capacity carry a fixed pattern, so a write past the end shows up
    // there and still lands in memory the vector owns.
    std::vector<unsigned char> target(capacity_bytes + 16, 0xA5);
    TextEncoding encoding(c.from, source.data(), static_cast<int>(c.input.size()) / UnitSizeOf(c.from));
    encoding.m_nToCount = c.capacity;
    // The return value is the number of units written, which may be below the capacity when the
    // next character did not fit.
    int written = encoding.PerformConversion(target.data(), c.to);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.data()), static_cast<size_t>(written) * unit), c.output);
    for (size_t i = capacity_bytes; i < target.size(); ++i) ASSERT_EQ(target[i], 0xA5) << "written past capacity at " << i;
  }
}

// ---------------------------------------------------------------- partial characters

TEST(MarkupRaggedEnd, BytesToHoldBack) {
  // The result is in bytes even for wide units: one high surrogate at the end of UTF-16 gives 2. A
  // low surrogate at the end holds nothing back, since no following unit could complete it.
  // Single-byte and unknown encodings report 0 and still succeed.
  const struct {
    const char* encoding;
    std::string input;
    int held_back;
  } cases[] = {
      {"UTF-8", "ab\xE4\xB8", 2},
      {"UTF-8", "ab\xE4\xB8\xAD", 0},
      {"UTF-8", "abc", 0},
      {"UTF-8", "", 0},
      // The first byte counts too: a lone complete character holds nothing back.
      {"UTF-8", "a", 0},
      {"UTF-8", "\xC3\xA9", 0},
      {"UTF-8", "\xE4\xB8", 2},
      {"UTF-16", U16({'a', 0xD83D, 0xDE00}), 0},
      {"UTF-16", U16({'a', 0xD83D}), 2},
      {"UTF-16", U16({'a', 0xDE00}), 0},
      {"ISO-8859-1", "caf\xE9", 0},
      {"x-none", "ab\xE4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " '" + c.input + "'");
    std::vector<uint32_t> source(c.input.size() / 4 + 1);
    memcpy(source.data(), c.input.data(), c.input.size());
    TextEncoding encoding(c.encoding, source.data(), static_cast<int>(c.input.size()) / UnitSizeOf(c.encoding));
    // No case expects -1, so a call that leaves the variable untouched is noticed.
    int held_back = -1;
    EXPECT_TRUE(encoding.FindRaggedEnd(held_back));
    EXPECT_EQ(held_back, c.held_back);
  }
}

// Keeps the text and drops the counts, but the check inside Convert that both counts of the first
// pass agree still applies.
std::string ToUTF8(const char* encoding, const std::string& bytes) {
  return Convert(encoding, "UTF-8", bytes).output;
}

// For multibyte encodings the boundary is found by trial conversion: what is kept
// and what is held back convert separately to the text the whole converts to, and
// a partial character at the end is always held back.
TEST(MarkupRaggedEnd, TrialSearchForMultibyteEncodings) {
  const struct {
    const char* encoding;
    std::string complete;
    std::string partial;
  } cases[] = {
      {"GBK", "abc", "\xD6"},
      {"GBK", "\xD6\xD0\xCE\xC4\xD7\xD6", "\xD6"},
      {"GBK", "\xD6\xD0\xCE\xC4\xD7\xD6", ""},
      {"SJIS", "abc\x93\xFA\x96\x7B", "\x93"},
      {"BIG5", "x\xA4\xA4\xA4\xE5" "y", "\xA4"},
  };
  for (const auto& c : cases) {
    std::string input = c.complete + c.partial;
    SCOPED_TRACE(std::string(c.encoding) + " " + std::to_string(input.size()) + " bytes");
    TextEncoding encoding(c.encoding, input.data(), static_cast<int>(input.size()));
    int held_back = -1;
    ASSERT_TRUE(encoding.FindRaggedEnd(held_back));
    // A lower bound and not an exact value, because the search may settle on an earlier boundary
    // and hold back complete characters as well. The upper bound that follows keeps the
    // subtraction for the kept length from wrapping round.
    ASSERT_GE(held_back, static_cast<int>(c.partial.size()));
    ASSERT_LE(held_back, static_cast<int>(input.size()));
    std::string kept = input.substr(0, input.size() - static_cast<size_t>(held_back));
    std::string rest = input.substr(kept.size());
    // A partial character at the end converts to nothing, so both parts together must give the
    // text of the complete characters: "abc" and a held-back "\xD6" give "abc" and "". A cut
    // inside "\xCE\xC4" would leave its lead byte at the end of the kept part, where it is
    // dropped, and the text would differ.
    EXPECT_EQ(ToUTF8(c.encoding, kept) + ToUTF8(c.encoding, rest), ToUTF8(c.encoding, c.complete));
  }
}

// Fewer than three boundaries within a short source confirm nothing.
TEST(MarkupRaggedEnd, ShortMultibyteSourceConfirmsNoBoundary) {
  const std::string input = "a\xD6";
  TextEncoding encoding("GBK", input.data(), static_cast<int>(input.size()));
  int held_back = -1;
  // When the search fails, nothing is expected of the output value, so a caller has to look at the
  // return value first.
  EXPECT_FALSE(encoding.FindRaggedEnd(held_back));
}

// ---------------------------------------------------------------- UTF-8 detection

TEST(MarkupDetectUTF8, ValidityNonASCIICountAndErrorAtEnd) {
  // Non-ASCII characters are counted, not bytes: "\xC3\xA9" counts 1, and two complete characters
  // with a cut-off third count 3. The end flag separates text that merely stops inside a sequence
  // from text that is invalid: "caf\xE9" may continue in the next buffer, "caf\xE9x" cannot be
  // mended by more bytes.
  const struct {
    std::string text;
    bool utf8;
    bool error_at_end;
    int non_ascii;
  } cases[] = {
      {"caf\xE9", false, true, 1},
      {"caf\xE9x", false, false, 1},
      {"caf\xC3\xA9", true, false, 1},
      {"abc", true, false, 0},
      {"", true, false, 0},
      {"\xC3\xA9\xE4\xB8\xAD\xE4\xB8", false, true, 3},
      {"\xF8", false, false, 1},  // a lead byte that starts no sequence is not cut off
      {std::string("\xE4\0\xB8\xAD", 4), false, true, 1},  // the text ends at the NUL
      {std::string("ab\0\xFF", 4), true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    int non_ascii = -1;
    // Starts as the opposite of the expected value, so a call that does not set the flag fails in
    // either case.
    bool error_at_end = !c.error_at_end;
    EXPECT_EQ(BlMarkup::DetectUTF8(c.text.data(), static_cast<int>(c.text.size()), &non_ascii, &error_at_end), c.utf8);
    EXPECT_EQ(error_at_end, c.error_at_end);
    EXPECT_EQ(non_ascii, c.non_ascii);
  }
  // Both output arguments can be left out when just the verdict is wanted.
  EXPECT_FALSE(BlMarkup::DetectUTF8("\xFF", 1));
  EXPECT_TRUE(BlMarkup::DetectUTF8("\xFF", 0));  // only nTextLen bytes are looked at
}

// ---------------------------------------------------------------- declared encoding

TEST(MarkupDeclaredEncoding, XmlDeclarationAndHtmlMeta) {
  // The name comes back in the document's own spelling, so "gbk" and "Big5" keep their case. An
  // XML declaration counts at the very start alone; even one blank before it gives an empty
  // result. In HTML the first content-type meta inside the head decides: if it lacks a charset, a
  // later one is not consulted, while a meta of another kind is passed over.
  const struct {
    const char* doc;
    const char* encoding;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<a/>", "GB2312"},
      {"<?xml version='1.0' encoding='gbk'?><a/>", "gbk"},
      {"<?XML version=\"1.0\" encoding=\"Big5\"?><a/>", "Big5"},
      {"<?xml version=\"1.0\"?><a/>", ""},
      {" <?xml version=\"1.0\" encoding=\"GB2312\"?><a/>", ""},
      {"<!-- x --><?xml version=\"1.0\" encoding=\"GB2312\"?><a/>", ""},
      {"<?xml version=\"1.0\" encoding=\"GBK\"", ""},  // cut off before its end
      {"<root/>", ""},
      {"<root><?xml version=\"1.0\" encoding=\"GBK\"?></root>", ""},
      {"", ""},
      {"<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=gbk\"></head></html>", "gbk"},
      {"<HTML><HEAD><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; CHARSET=Big5\"></HEAD></HTML>", "Big5"},
      {"<html><head><meta name=\"a\" content=\"charset=x\"><meta http-equiv=\"Content-Type\" "
       "content=\"text/html; charset=UTF-8\"></head>",
       "UTF-8"},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html\"><meta http-equiv=\"Content-Type\" "
       "content=\"text/html; charset=gbk\"></head>",
       ""},
      {"<html><head></head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">", ""},
      {"<body><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\"></body>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BlMarkup::GetDeclaredEncoding(c.doc), c.encoding) << c.doc;
  EXPECT_EQ(BlMarkup::GetDeclaredEncoding(nullptr), "");
}

// ---------------------------------------------------------------- UTF-16 coders

TEST(MarkupUTF16, EncodeChar) {
  // Values up to 0xFFFF take one unit. Above that 0x10000 is subtracted and the remaining 20 bits
  // are split: 0x1F600 leaves 0xF600, whose upper part 0x3D gives 0xD83D and whose lower ten bits
  // 0x200 give 0xDE00.
  const struct {
    int character;
    std::vector<uint16_t> units;
  } cases[] = {
      {0x41, {0x41}},
      {0xFFFF, {0xFFFF}},
      {0x10000, {0xD800, 0xDC00}},
      {0x1F600, {0xD83D, 0xDE00}},
      {0x10FFFF, {0xDBFF, 0xDFFF}},
  };
  for (const auto& c : cases) {
    uint16_t buffer[4] = {0, 0, 0, 0};
    // The length is also the position to write at, and the call advances it. Starting at 1 shows
    // that the character is appended and not put at the front.
    int length = 1;
    BlMarkup::EncodeCharUTF16(c.character, buffer, length);
    EXPECT_EQ(std::vector<uint16_t>(buffer + 1, buffer + length), c.units) << std::hex << c.character;
    int counted = 0;
    // With a null buffer the length still advances, which lets a caller measure first with the
    // same function.
    BlMarkup::EncodeCharUTF16(c.character, nullptr, counted);
    EXPECT_EQ(static_cast<size_t>(counted), c.units.size());
  }
}

TEST(MarkupUTF16, DecodeChar) {
  // The pointer is advanced by the units used. After a high surrogate without a partner the result
  // is -1 with one unit consumed, so a loop moves on and the unit after it is decoded by itself.
  const struct {
    std::vector<uint16_t> units;  // ends at the end pointer
    int character;
    int consumed;
  } cases[] = {
      {{0x41, 0x42}, 0x41, 1},
      {{0xD83D, 0xDE00}, 0x1F600, 2},
      {{0xD83D, 0x0000}, -1, 1},
      {{0xD83D}, -1, 1},
      {{0xDE00, 0xD83D}, ((0xDE00 & 0x3FF) << 10 | (0xD83D & 0x3FF)) + 0x10000, 2},  // order not examined
  };
  for (const auto& c : cases) {
    const uint16_t* p = c.units.data();
    EXPECT_EQ(BlMarkup::DecodeCharUTF16(p, c.units.data() + c.units.size()), c.character);
    EXPECT_EQ(p - c.units.data(), c.consumed);
  }
}

TEST(MarkupUTF16, UTF16To8StopsBeforeACharacterThatDoesNotFit) {
  const uint16_t text[] = {'a', 0xD83D, 0xDE00, 'b', 0};
  // Without a buffer the needed bytes are returned, terminator excluded: 1 + 4 + 1 = 6.
  EXPECT_EQ(BlMarkup::UTF16To8(nullptr, text, 0), 6);
  // The terminator is written when room is left for it. A count of 6 is used up by the text, so no
  // NUL follows. With 4, the 'a' leaves 3 bytes for a character of 4, so the output ends there and
  // is terminated. A caller who needs a C string must allow one byte more than the measured size.
  const struct {
    int count;
    std::string output;
    bool terminated;
  } cases[] = {
      {100, "a\xF0\x9F\x98\x80" "b", true},
      {6, "a\xF0\x9F\x98\x80" "b", false},
      {4, "a", true},
      {0, "", false},
  };
  for (const auto& c : cases) {
    char buffer[16];
    // The filler makes it visible whether a terminator was written at the returned length.
    memset(buffer, 'X', sizeof(buffer));
    int length = BlMarkup::UTF16To8(buffer, text, c.count);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.output) << "count " << c.count;
    EXPECT_EQ(buffer[length], c.terminated ? '\0' : 'X') << "count " << c.count;
  }
  const uint16_t lone[] = {0xD800, 0};
  char buffer[8];
  EXPECT_EQ(BlMarkup::UTF16To8(buffer, lone, 8), 1);
  EXPECT_STREQ(buffer, "?");
}

TEST(MarkupUTF16, UTF8To16EndsAtNul) {
  uint16_t buffer[8];
  // Sets the units to 0xFFFF, so the fourth one proves that nothing was written after the NUL.
  memset(buffer, 0xFF, sizeof(buffer));
  EXPECT_EQ(BlMarkup::UTF8To16(buffer, "ab\0c", 4), 3);  // bytes consumed, the NUL included
  EXPECT_EQ(std::vector<uint16_t>(buffer, buffer + 4), (std::vector<uint16_t>{'a', 'b', 0, 0xFFFF}));
  // The meaning of the return value depends on the buffer: bytes consumed with one, units needed
  // without. Here that is 3 against 2, so the two results are not interchangeable.
  EXPECT_EQ(BlMarkup::UTF8To16(nullptr, "ab\0c", 4), 2);  // units needed
  EXPECT_EQ(BlMarkup::UTF8To16(nullptr, "\xF0\x9F\x98\x80", 4), 2);
  EXPECT_EQ(BlMarkup::UTF8To16(buffer, "a\xFF", 2), 2);
  EXPECT_EQ(std::vector<uint16_t>(buffer, buffer + 2), (std::vector<uint16_t>{'a', '?'}));
}

// The process runs in the "C" locale, whose encoding is ASCII.
TEST(MarkupLocaleText, ToAndFromTheLocaleEncoding) {
  // Preset to -1 to show that the call itself stores 0; it is set again further down because empty
  // input must store it as well.
  int failed = -1;
  EXPECT_EQ(BlMarkup::UTF8ToA("abc", &failed), "abc");
  EXPECT_EQ(failed, 0);
  // The two bytes of the one character become two question marks, and this replacement is not
  // reported as a failure.
  EXPECT_EQ(BlMarkup::UTF8ToA("caf\xC3\xA9", &failed), "caf??");
  EXPECT_EQ(failed, 0);
  failed = -1;
  EXPECT_EQ(BlMarkup::UTF8ToA("", &failed), "");
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(BlMarkup::UTF8ToA("x"), "x");
  EXPECT_EQ(BlMarkup::AToUTF8("abc"), "abc");
  EXPECT_EQ(BlMarkup::AToUTF8(""), "");
  EXPECT_EQ(BlMarkup::AToUTF8("a\xE9"), "a?");
}

// ---------------------------------------------------------------- byte order

TEST(MarkupByteOrder, SwapOnlyForTheOtherByteOrder) {
  // The flag for the opposite byte order is chosen at run time, so the expectations hold on either
  // kind of host.
  const int other = HostIsLittleEndian() ? BlMarkup::MDF_UTF16BEFILE : BlMarkup::MDF_UTF16LEFILE;
  const int own = HostIsLittleEndian() ? BlMarkup::MDF_UTF16LEFILE : BlMarkup::MDF_UTF16BEFILE;
  EXPECT_TRUE(bl::x_EndianSwapRequired(other));
  // Unrelated flags in the same value must not influence the decision, and with no UTF-16 flag set
  // there is nothing to swap.
  EXPECT_TRUE(bl::x_EndianSwapRequired(other | BlMarkup::MDF_IGNORECASE));
  EXPECT_FALSE(bl::x_EndianSwapRequired(own));
  EXPECT_FALSE(bl::x_EndianSwapRequired(0));
  EXPECT_FALSE(bl::x_EndianSwapRequired(BlMarkup::MDF_UTF8PREAMBLE));

  unsigned short units[] = {0x1234, 0xABCD, 0x00FF};
  // The count is in units. Passing 2 for an array of 3 shows that the swap ends there: 0x00FF
  // would otherwise become 0xFF00.
  bl::x_EndianSwapUTF16(units, 2);
  EXPECT_EQ(units[0], 0x3412);
  EXPECT_EQ(units[1], 0xCDAB);
  EXPECT_EQ(units[2], 0x00FF);
}

}  // namespace
