/*
 * Checks the MD5 and SHA-256 helpers against published vectors and against the md5sum and openssl
 * programs, run on files holding the same bytes. The helpers differ in letter case: GetStringMd5
 * and StringMD5 give lower-case hex, while GetDataMd5, GetFileMd5 and GetDirMd5 give upper-case,
 * so expected values go through Upper where needed. Raw digests go through Hex before they are
 * compared. Tests that need files use a fixture that owns a temporary directory.
 */
#include "bl_md5.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "bl_md5_string.h"
#include "bl_md_generator.h"
#include "zo_test_support.h"

namespace {

using zotest::RunCapture;

// The lambda takes unsigned char because toupper is undefined for negative values other than EOF.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}

// First word of a "digest  file" line of md5sum / openssl -r.
std::string FirstWord(const std::string& s) { return s.substr(0, s.find_first_of(" \n")); }

// The helper type is written with its namespace because this fixture has the same name. Members
// are built in declaration order, so tmp_ must stay above dir_, which is initialised from its
// path.
class TempDir : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    zotest::WriteFile(path, content);
    return path;
  }
  zotest::TempDir tmp_{"bl_md5_test"};
  const std::string dir_ = tmp_.path();
};

// The RFC 1321 test suite.
struct Md5Vector {
  const char* message;
  const char* digest;
};
const Md5Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// The same message must give the same digest through both entry points, lower-case from the string
// form and upper-case from the data form.
TEST(BlMd5, Rfc1321SuiteInBothCases) {
  for (const Md5Vector& v : kRfc1321) {
    SCOPED_TRACE(v.message);
    const std::string msg = v.message;
    EXPECT_EQ(bl::BlMd5::GetStringMd5(msg), v.digest);
    EXPECT_EQ(bl::BlMd5::GetDataMd5(msg.data(), static_cast<int>(msg.size())), Upper(v.digest));
  }
}

// Lengths around the 56-byte padding boundary and block multiples, with md5sum as oracle.
TEST_F(TempDir, StringMd5MatchesMd5sumAcrossBlockBoundaries) {
  // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  // MD5 padding needs at least nine bytes: one marker byte and an eight-byte length. A message of
  // 55 bytes just fills a 64-byte block (55 + 9 = 64), while 56 spills into a second one. 119 and
  // 120 repeat this for two blocks.
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 100000u}) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    // The bytes may include zeros, so the digest has to follow the given length and not stop at a
    // terminator.
    for (char& c : data) c = static_cast<char>(rng() & 0xFF);
    const std::string path = Write("blob", data);
    const std::string expected = FirstWord(RunCapture("md5sum " + path));
    // Stops here if md5sum gave no digest, before the comparisons below could mislead.
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(bl::BlMd5::GetStringMd5(data), expected);
    EXPECT_EQ(bl::BlMd5::GetDataMd5(data.data(), static_cast<int>(len)), Upper(expected));
    EXPECT_EQ(bl::BlMd5::GetFileMd5(path), Upper(expected));
  }
}

// Finishing an MD5 computation changes its state, so the second request must not finish it again.
TEST(BlMd5, StringMd5DigestIsStable) {
  StringMD5 md5("abc");
  const std::string first = Hex(md5.getDigest(), 16);
  EXPECT_EQ(first, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5.toStr(), first) << "asking again gives the same digest";
}

// The length is checked before the pointer is used. The MD5 call reports refusal with an empty
// string, the SHA-256 call with 32 where success is 0.
TEST(BlMd5, NegativeLengthReadsNothing) {
  EXPECT_EQ(bl::BlMd5::GetDataMd5(static_cast<const char*>(nullptr), -1), "");
  unsigned char out[32];
  EXPECT_EQ(bl::BlMd5::GetDataSha256(nullptr, -1, out, sizeof(out)), 32);
}

TEST_F(TempDir, FileMd5OfUnreadablePathIsEmpty) {
  EXPECT_EQ(bl::BlMd5::GetFileMd5(dir_ + "/missing"), "");
  EXPECT_EQ(bl::BlMd5::GetFileMd5(dir_), "") << "a directory cannot be read as a file";
  // An empty file has a real digest, which keeps it apart from the empty string that reports a
  // failed read.
  EXPECT_EQ(bl::BlMd5::GetFileMd5(Write("empty", "")), "D41D8CD98F00B204E9800998ECF8427E");
  struct stat st;
  EXPECT_NE(stat((dir_ + "/missing").c_str(), &st), 0) << "reading never creates the file";
}

// A directory digest is the MD5 of its files' digests joined as text. With nothing to join, for an
// empty or a missing directory, the result is the MD5 of empty input.
TEST_F(TempDir, DirMd5) {
  const std::string kEmpty = "D41D8CD98F00B204E9800998ECF8427E";
  EXPECT_EQ(bl::BlMd5::GetDirMd5(dir_ + "/missing"), kEmpty);
  EXPECT_EQ(bl::BlMd5::GetDirMd5(dir_), kEmpty);

  const std::string file = Write("one", "hello\n");
  const std::string file_md5 = bl::BlMd5::GetFileMd5(file);
  // What gets hashed is the 32 upper-case hex characters, not the 16 raw bytes, so a change of
  // letter case would change the directory digest.
  EXPECT_EQ(bl::BlMd5::GetDirMd5(dir_), bl::BlMd5::GetDataMd5(file_md5.data(), 32));

  // A sub-directory's files come after the directory's own.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  const std::string nested = Write("sub/two", "world\n");
  const std::string both = file_md5 + bl::BlMd5::GetFileMd5(nested);
  // Two digests of 32 characters each, the outer file's first.
  EXPECT_EQ(bl::BlMd5::GetDirMd5(dir_), bl::BlMd5::GetDataMd5(both.data(), 64));

  // A listed entry that cannot be read spoils the whole digest.
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  EXPECT_EQ(bl::BlMd5::GetDirMd5(dir_), "");
}

TEST_F(TempDir, Sha256MatchesOpenssl) {
  std::mt19937 rng(99);
  for (size_t len : {0u, 3u, 64u, 1000u}) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xFF);
    const std::string path = Write("sha", data);
    const std::string expected = FirstWord(RunCapture("openssl dgst -sha256 -r " + path));
    unsigned char out[40];
    // The fill pattern makes a write past the digest visible in the eight spare bytes.
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(bl::BlMd5::GetDataSha256(reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<int>(len), out, sizeof(out)),
              0);
    EXPECT_EQ(Hex(out, 32), expected);
    EXPECT_EQ(out[32], 0xAA) << "nothing beyond the 32 digest bytes";
  }
}

// 31 bytes are one too few: the call answers 32, the same value as for a negative length, and
// leaves the buffer as it was. Exactly 32 bytes are enough.
TEST(BlMd5, Sha256RefusesShortOutput) {
  unsigned char out[32];
  std::memset(out, 0x55, sizeof(out));
  EXPECT_EQ(bl::BlMd5::GetDataSha256(reinterpret_cast<const unsigned char*>("abc"), 3, out, 31),
            32);
  EXPECT_TRUE(std::all_of(out, out + 32, [](unsigned char c) { return c == 0x55; }));
  EXPECT_EQ(bl::BlMd5::GetDataSha256(reinterpret_cast<const unsigned char*>("abc"), 3, out, 32),
            0);
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The digest is chosen by name, and the constructor already computes it. Failure shows as a length
// of 0, while get() still returns a non-null pointer. An empty input counts as failure here,
// unlike in GetDataSha256, which hashes zero bytes.
TEST(BlMdGenerator, DigestsByName) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  struct Case {
    const unsigned char* buf;
    uint64_t size;
    const char* name;
    std::string hex;  // empty: must fail
  };
  const Case cases[] = {
      {abc, 3, "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {abc, 3, "md5", "900150983cd24fb0d6963f7d28e17f72"},
      {abc, 3, "no-such-digest", ""},
      {nullptr, 3, "sha256", ""},
      {abc, 0, "sha256", ""},
      {abc, 3, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
    BlMdGenerator gen(c.buf, c.size, c.name);
    ASSERT_NE(gen.get(), nullptr);
    // Two hex characters stand for one byte: 64 / 2 = 32 for sha256, 32 / 2 = 16 for md5, and 0
    // for the failing cases.
    EXPECT_EQ(gen.length(), c.hex.size() / 2);
    if (!c.hex.empty()) {
      EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(gen.get()), gen.length()), c.hex);
    }
    // Setting the same input again on a used object must give the same outcome as the constructor
    // did.
    EXPECT_EQ(gen.set(c.buf, c.size, c.name), !c.hex.empty());
  }
}

}  // namespace
