// The compiled bs result-code table against its source TSV, and the errno
// mapping against the platform's errno numbers.
#include "bs_error_define.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One line of the TSV, its eight columns in file order and all kept as text, so that comparisons
// see the bytes of the file. errno_name is empty for a code that comes from no errno.
struct TsvLine {
  std::string table, enumeration, code, name, english, simplified, traditional, errno_name;
};

// The TSV is plain tab-separated text without quoting; line 1 names the columns.
std::vector<TsvLine> ReadTsv() {
  // ZO_SOURCE_DIR is a string literal that the compiler joins with the rest of the path. Binary
  // mode keeps the bytes untouched, which the byte-for-byte comparison relies on.
  std::ifstream in(ZO_SOURCE_DIR "/basic_service/src/bs_error_codes.tsv", std::ios::binary);
  // EXPECT and not ASSERT, because a function that returns a value cannot use the ASSERT macros.
  // With no file the result is empty and the callers' row counts fail.
  EXPECT_TRUE(in.good());
  std::vector<TsvLine> lines;
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "table\tenum\tcode\tname\tenglish\tsimplified\ttraditional\terrno");
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string field;
    std::istringstream fields(line);
    while (std::getline(fields, field, '\t')) f.push_back(field);
    // getline yields no last field after a trailing tab: "a\tb\t" gives two fields and not three.
    // A line with an empty errno column would come out one short without this.
    if (!line.empty() && line.back() == '\t') f.push_back("");
    EXPECT_EQ(f.size(), 8u) << line;
    // Keeps the indexing up to f[7] valid for a malformed line, which the check above has already
    // reported.
    f.resize(8);
    lines.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
  }
  return lines;
}

// Picks the lines that belong to the compiled table and keeps their order. The TSV also lists
// enumerators without a row: 177 names against 135 rows.
std::vector<TsvLine> TableRows(const std::vector<TsvLine>& lines) {
  std::vector<TsvLine> rows;
  for (const TsvLine& l : lines) {
    if (l.table == "G_BsErrorMsgs") rows.push_back(l);
  }
  return rows;
}

// True when the UTF-8 text holds at least one CJK unified ideograph.
bool HoldsChinese(const std::string& s) {
  // Adding 2 on the left avoids the wrap that size() - 2 would have for a text shorter than three
  // bytes; such a text gives false.
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    unsigned char a = s[i], b = s[i + 1], c = s[i + 2];
    if ((a & 0xF0) == 0xE0 && (b & 0xC0) == 0x80 && (c & 0xC0) == 0x80) {
      // Joins the payload bits of a three-byte sequence, 4 + 6 + 6. For E4 B8 AD that is 0x4000 |
      // 0x0E00 | 0x2D = 0x4E2D, inside the range tested next.
      unsigned cp = ((a & 0x0F) << 12) | ((b & 0x3F) << 6) | (c & 0x3F);
      if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
    }
  }
  return false;
}

// Gives a pointer into the table itself, or null when no row has the code, so callers check for
// null before they read a text.
const BsErrorMsg* Find(int code) {
  for (const BsErrorMsg& m : G_BsErrorMsgs) {
    if (m.error_code == code) return &m;
  }
  return nullptr;
}

TEST(BsErrorTable, MatchesTsvRowForRowByteForByte) {
  std::vector<TsvLine> rows = TableRows(ReadTsv());
  // Has to be an ASSERT: the loop indexes the compiled table by the TSV's row count and would run
  // past its end if the two differed.
  ASSERT_EQ(rows.size(), std::size(G_BsErrorMsgs));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(std::to_string(G_BsErrorMsgs[i].error_code), rows[i].code);
    EXPECT_EQ(G_BsErrorMsgs[i].error_msg, rows[i].english);
    EXPECT_EQ(G_BsErrorMsgs[i].error_msg_cn, rows[i].simplified);
    EXPECT_EQ(G_BsErrorMsgs[i].error_msg_tw, rows[i].traditional);
  }
}

TEST(BsErrorTable, HasItsRowCountWithUniqueAscendingCodes) {
  EXPECT_EQ(std::size(G_BsErrorMsgs), 135u);
  for (size_t i = 1; i < std::size(G_BsErrorMsgs); ++i) {
    // Strictly rising neighbours also rule out duplicates anywhere in the table, so no separate
    // check for uniqueness is needed.
    EXPECT_LT(G_BsErrorMsgs[i - 1].error_code, G_BsErrorMsgs[i].error_code) << "row " << i;
  }
}

TEST(BsErrorTable, EveryRowHasThreeTextsAndChineseIsChinese) {
  for (const BsErrorMsg& m : G_BsErrorMsgs) {
    SCOPED_TRACE(m.error_code);
    EXPECT_FALSE(m.error_msg.empty());
    EXPECT_TRUE(HoldsChinese(m.error_msg_cn)) << m.error_msg_cn;
    EXPECT_TRUE(HoldsChinese(m.error_msg_tw)) << m.error_msg_tw;
  }
}

TEST(BsErrorTable, EnumeratorsAreUniqueAndEveryRowHasOne) {
  std::vector<TsvLine> lines = ReadTsv();
  std::set<std::string> names;
  size_t rows_without_name = 0;
  for (const TsvLine& l : lines) {
    EXPECT_EQ(l.enumeration, "BsErrorCode") << l.code;
    // insert reports false for a name that is already in the set, which is how a duplicate is
    // found.
    EXPECT_TRUE(names.insert(l.name).second) << l.name;
    if (l.table == "G_BsErrorMsgs" && l.name == "-") ++rows_without_name;
  }
  EXPECT_EQ(names.size(), 177u);
  EXPECT_EQ(rows_without_name, 0u);
}

TEST(BsErrorTable, CodesWithoutRowsAreNotFound) {
  // A mix of enumerators that have no message row and bare numbers such as 11004, the sum for
  // EINTR, that have no row either.
  const int absent[] = {BS_ERROR_FS_FAILED, BS_ERROR_REST_BAD_REQUEST, BS_ERROR_REST_COMMON_ERROR,
                        BS_ERROR_CURL_UNSUPPORTED_PROTOCOL, BS_ERROR_CURL_SSL_ISSUER_ERROR,
                        11004, 11130, 778899, BS_ERROR_OK};
  for (int code : absent) EXPECT_EQ(Find(code), nullptr) << code;
  // Goes through every number of the span and not just its named codes, so a row added anywhere
  // inside it fails here.
  for (int code = BS_ERROR_REST_BAD_REQUEST; code <= BS_ERROR_CURL_SSL_ISSUER_ERROR; ++code) {
    EXPECT_EQ(Find(code), nullptr) << code;
  }
}

TEST(BsErrorTable, RangeMarkersAndSharedRow) {
  EXPECT_EQ(BS_ERROR_BEGIN, 11000);
  EXPECT_EQ(BS_ERROR_COMMON_BEGIN, 11700);
  EXPECT_EQ(BS_ERROR_MESSAGE_ABNORMAL, BS_ERROR_COMMON_BEGIN);
  // The end marker shares its number with the last errno-derived code, 11129, so looking up either
  // one finds the same row.
  EXPECT_EQ(static_cast<int>(BS_ERRNO_BUTT), static_cast<int>(BS_ERROR_EKEYREJECTED));
  ASSERT_NE(Find(BS_ERRNO_BUTT), nullptr);
  EXPECT_EQ(Find(BS_ERRNO_BUTT)->error_msg, "Key was rejected by service");
  // The "io finish" code is its own row, apart from the end-of-data status code.
  ASSERT_NE(Find(BS_ERROR_IOF), nullptr);
  EXPECT_EQ(Find(BS_ERROR_IOF)->error_msg, "io finish");
  EXPECT_EQ(BS_ERROR_CURL_SSL_ISSUER_ERROR, 11783);
}

// Each errno-derived row is BS_ERROR_BEGIN + the platform's number of the
// errno it names, and its enumerator is BS_ERROR_ + that name.
TEST(BsErrnoMapping, RowsMatchPlatformErrnoNumbers) {
  std::set<int> mapped;
  for (const TsvLine& l : TableRows(ReadTsv())) {
    if (l.errno_name.empty()) continue;
    // Takes the base off again: 11002 - 11000 = 2, which the platform names ENOENT.
    int err_no = std::stoi(l.code) - BS_ERROR_BEGIN;
    const char* platform_name = strerrorname_np(err_no);
    // strerrorname_np gives null for a number it does not know, and the comparison below needs a
    // real string.
    ASSERT_NE(platform_name, nullptr) << l.name;
    EXPECT_EQ(l.errno_name, platform_name) << l.code;
    EXPECT_EQ(l.name, "BS_ERROR_" + l.errno_name);
    mapped.insert(err_no);
  }
  // Errno values 1 to 129 that have no code of their own.
  const std::set<int> unmapped = {4,  41, 43, 44, 45, 46, 47, 48, 49, 50, 51, 54, 55,  58,  59,
                                  60, 65, 67, 68, 69, 72, 73, 75, 79, 80, 81, 82, 83,  84,  85,
                                  86, 87, 109, 118, 119, 120, 124};
  // 92 mapped and 37 unmapped values make up the 129 that the loop walks.
  EXPECT_EQ(mapped.size(), 92u);
  for (int err_no = 1; err_no <= 129; ++err_no) {
    // count on a set is 0 or 1, so unequal counts mean the number is in exactly one of the two
    // sets. A value in both or in neither fails.
    EXPECT_NE(mapped.count(err_no), unmapped.count(err_no)) << err_no;
  }
}

TEST(BsErrnoMapping, FromErrnoMovesEveryNonZeroValueUp) {
  // Zero stays zero and everything else is shifted by 11000 without a range check: 4 gives 11004
  // although it has no row, 130 gives 11130 and -1 gives 10999.
  const struct { int err_no; int code; } cases[] = {
      {0, 0}, {EPERM, BS_ERROR_EPERM}, {ENOENT, 11002}, {EINTR, 11004},
      {EKEYREJECTED, BS_ERRNO_BUTT}, {130, 11130}, {-1, 10999},
  };
  for (const auto& c : cases) EXPECT_EQ(bs::FromErrno(c.err_no), c.code) << c.err_no;
}

TEST(BsErrnoMapping, ToErrNoInvertsTheErrnoRange) {
  for (int err_no = 1; err_no <= 129; ++err_no) {
    // The way back covers the values without a code of their own too, because it rests on the
    // number and not on a table row.
    EXPECT_EQ(bs::ToErrNo(bs::FromErrno(err_no)), err_no);
  }
  // Outside 11001 to 11129 the answer is EIO. BS_ERROR_BEGIN is the edge to watch: plain
  // subtraction would turn it into 0 and make an error look like success.
  const struct { int code; int err_no; } cases[] = {
      {BS_ERROR_OK, 0},         {BS_ERROR_BEGIN, EIO}, {11130, EIO},
      {BS_ERROR_IO_FAILED, EIO}, {778899, EIO},        {-3, EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(bs::ToErrNo(c.code), c.err_no) << c.code;
}

}  // namespace
