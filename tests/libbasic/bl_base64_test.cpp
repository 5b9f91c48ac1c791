/*
 * Checks BlBase64 in both of its alphabets: Encode and Decode for the standard one, Encode2 and
 * Decode2 for the one with '-' and '_'. Fixed vectors go both ways, hand-written texts show where
 * decoding stops, and random data is compared with the output of the openssl command. Decode
 * returns the number of bytes, -1 when the buffer is too small, and just counts when it has no
 * buffer to fill, so the helpers take care to pass a buffer that is not empty.
 */
#include "bl_base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zo_test_support.h"

namespace {

using zotest::RunCapture;

// Builds the string byte by byte so that a zero byte stays part of it; a string made from a plain
// literal would end there.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

std::string EncodeText(const std::string& s) {
  return bl::BlBase64::Encode(s.data(), static_cast<int>(s.size()));
}

std::string DecodeText(const std::string& text, int* result) {
  // The 4 extra bytes keep the buffer from being empty when the text is, because a capacity of 0
  // would switch Decode to counting.
  std::vector<unsigned char> out(text.size() + 4);
  *result = bl::BlBase64::Decode(text, out.data(), static_cast<int>(out.size()));
  return *result < 0 ? std::string() : std::string(out.begin(), out.begin() + *result);
}

struct Vector {
  std::string plain;
  std::string encoded;
  std::string url_safe;
};

// RFC 4648 section 10, plus bytes that hit the two alphabet differences.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg=="},
    {"fo", "Zm8=", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg=="},
    {"fooba", "Zm9vYmE=", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {Bytes({0xFB, 0xFF}), "+/8=", "-_8="},
    {Bytes({0x00, 0x10, 0x83, 0xFF}), "ABCD/w==", "ABCD_w=="},
};

TEST(BlBase64, EncodesAndDecodesVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.encoded);
    EXPECT_EQ(EncodeText(v.plain), v.encoded);
    // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are where the
    // alphabets differ, giving "+/8=" from Encode and "-_8=" here.
    EXPECT_EQ(bl::BlBase64::Encode2(v.plain.data(), static_cast<int>(v.plain.size())), v.url_safe);

    int n = 0;
    EXPECT_EQ(DecodeText(v.encoded, &n), v.plain);
    EXPECT_EQ(n, static_cast<int>(v.plain.size()));

    // One byte more than needed, so that the empty vector still decodes into a real buffer.
    std::vector<unsigned char> out(v.plain.size() + 1);
    n = bl::BlBase64::Decode2(v.url_safe, out.data(), static_cast<int>(out.size()));
    // Stops the test on a wrong count, since n is used as an iterator offset just below.
    ASSERT_EQ(n, static_cast<int>(v.plain.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), v.plain);
  }
}

TEST(BlBase64, DecodeStopsAtFirstForeignCharacter) {
  struct Case {
    std::string text;
    std::string plain;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy", "foo"},      // a line break ends the text
      {"Zm9v YmFy", "foo"},       // so does a blank
      {"Zm8", "fo"},              // pad characters are optional
      {"Zg", "f"},
      {"Z", ""},                  // a lone character yields nothing
      {"Zg==Zm9v", "f"},          // nothing after '=' is read
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int n = 0;
    EXPECT_EQ(DecodeText(c.text, &n), c.plain);
    EXPECT_EQ(n, static_cast<int>(c.plain.size()));
  }
}

TEST(BlBase64, DecodeRespectsCapacityAndCounts) {
  const std::string text = "Zm9vYmFy";  // 6 bytes
  unsigned char buf[8];
  // The filler value makes a stray write visible; buf[5] must still hold it after the call with
  // capacity 5.
  std::fill(buf, buf + 8, 0xAA);
  EXPECT_EQ(bl::BlBase64::Decode(text, buf, 6), 6);
  EXPECT_EQ(std::string(buf, buf + 6), "foobar");

  std::fill(buf, buf + 8, 0xAA);
  EXPECT_EQ(bl::BlBase64::Decode(text, buf, 5), -1);
  EXPECT_EQ(buf[5], 0xAA) << "nothing is written past the capacity";

  // Counting mode: a null buffer or a capacity of 0 or less.
  EXPECT_EQ(bl::BlBase64::Decode(text, nullptr, 100), 6);
  EXPECT_EQ(bl::BlBase64::Decode(text, buf, 0), 6);
  EXPECT_EQ(bl::BlBase64::Decode(text, buf, -3), 6);
}

TEST(BlBase64, NegativeLengthEncodesNothing) {
  // Encode is also called with char data in this file, so the cast states which pointer type the
  // null stands for.
  EXPECT_EQ(bl::BlBase64::Encode(static_cast<const unsigned char*>(nullptr), -1), "");
  EXPECT_EQ(bl::BlBase64::Encode2("abc", -5), "");
}

// openssl as an independent oracle over random data of every tail length.
TEST(BlBase64, MatchesOpensslOnRandomData) {
  zotest::TempDir dir("bl_base64_test");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "data";
  std::mt19937 rng(12345);
  // Divided by 3 these lengths leave 1, 2, 0, 1, 2 and 1, so every form of padding occurs. The
  // generator has a fixed seed, which makes a failure repeatable.
  for (int len : {1, 2, 3, 100, 1001, 4096}) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xFF);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl opens the file.
    std::ofstream(path, std::ios::binary).write(data.data(), len);
    // The -A option keeps the output on one line, as Encode inserts no line breaks.
    std::string expected = RunCapture("openssl base64 -A -in " + path);
    ASSERT_FALSE(expected.empty());
    if (expected.back() == '\n') expected.pop_back();
    const std::string encoded = EncodeText(data);
    EXPECT_EQ(encoded, expected);
    int n = 0;
    EXPECT_EQ(DecodeText(encoded, &n), data);
  }
}

}  // namespace
