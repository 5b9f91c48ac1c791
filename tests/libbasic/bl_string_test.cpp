// The growable string and the decimal conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "bl_string.h"
#include "bl_util.h"

namespace {

// Built with the explicit length, so characters behind an embedded NUL are compared too; GetString
// alone would seem to end at the first one.
std::string Text(const bl::BlString& s) { return std::string(s.GetString(), s.GetLength()); }

TEST(BlString, EmptyForms) {
  bl::BlString made_empty;
  bl::BlString from_null(nullptr);
  for (const bl::BlString* s : {&made_empty, &from_null}) {
    EXPECT_EQ(s->GetLength(), 0u);
    // GetSize counts the terminating NUL and GetLength does not, so an empty string has size 1.
    EXPECT_EQ(s->GetSize(), 1u);
    EXPECT_STREQ(s->GetString(), "");
    EXPECT_TRUE(s->IsEmpty());
    // The terminator is not content, so an empty string does not end with NUL.
    EXPECT_FALSE(s->EndsWith('\0'));
    EXPECT_FALSE(s->BeginsWith('a'));
  }
}

TEST(BlString, AppendIgnoresNulAndNull) {
  bl::BlString s("ab");
  s.AppendChar('\0');
  s.AppendString(nullptr);
  EXPECT_EQ(Text(s), "ab");
  s.AppendChar('c');
  s += "de";
  EXPECT_EQ(Text(s), "abcde");
  // Five characters and the terminator; the ignored NUL and null pointer added nothing.
  EXPECT_EQ(s.GetSize(), 6u);
}

TEST(BlString, GetSubstring) {
  struct Case {
    // Both ends are inclusive: 2 to 4 gives "234" and 0 to 0 gives "0". An end past the text stops
    // at the last character, and a start past the text or past the end gives an empty string.
    size_t start, end;
    const char* expected;
  } cases[] = {{2, 4, "234"}, {8, 100, "89"}, {5, 3, ""}, {0, 9, "0123456789"},
               {10, 12, ""},  {0, 0, "0"}};
  bl::BlString s("0123456789");
  for (const Case& c : cases) {
    // Starts with content so that an empty result must also replace what was there.
    bl::BlString sub("old");
    s.GetSubstring(&sub, c.start, c.end);
    EXPECT_EQ(Text(sub), c.expected) << c.start << "," << c.end;
  }
  s.GetSubstring(&s, 3, 5);  // into itself
  EXPECT_EQ(Text(s), "345");
}

TEST(BlString, TruncateAndRemove) {
  bl::BlString s("0123456789");
  // The argument is how many characters to drop from the end, not the length to keep: 10 - 3
  // leaves 7.
  s.Truncate(3);
  EXPECT_EQ(Text(s), "0123456");
  // Start 5 plus count 5 passes the length of 7, so the call is refused and removes nothing, not
  // even the part that exists.
  EXPECT_FALSE(s.Remove(5, 5));
  EXPECT_EQ(Text(s), "0123456");
  EXPECT_TRUE(s.Remove(1, 2));
  EXPECT_EQ(Text(s), "03456");
  // The start may equal the length when the count is zero.
  EXPECT_TRUE(s.Remove(5, 0));
  // Dropping more than there is empties the string, where Remove would refuse.
  s.Truncate(100);
  EXPECT_TRUE(s.IsEmpty());

  bl::BlString t("0123456789");
  EXPECT_FALSE(t.Remove(8, 5));
  EXPECT_EQ(Text(t), "0123456789");
}

TEST(BlString, Split) {
  struct Case {
    const char* text;
    const char* delimiters;
    // Passed in through length as the number of slots; on return the same variable holds the count
    // of pieces.
    size_t capacity;
    bool ok;
    std::vector<std::string> pieces;  // stored pieces
    size_t count;                     // arrayLength on return
  } cases[] = {
      {"abc", ",", 4, true, {"abc"}, 1},
      {"", ",", 4, true, {}, 0},
      {"a,,b,", ",", 4, true, {"a", "", "b", ""}, 4},
      {",a", ",", 4, true, {"", "a"}, 2},
      {"a;b,c", ",;", 4, true, {"a", "b", "c"}, 3},
      {"a,b,c", ",", 2, false, {"a", "b"}, 2},  // capacity unchanged on failure
      {"abc", ",", 0, false, {}, 0},
  };
  for (const Case& c : cases) {
    bl::BlString text(c.text);
    bl::BlString pieces[4];
    size_t length = c.capacity;
    EXPECT_EQ(text.Split(c.delimiters, pieces, &length), c.ok) << c.text;
    EXPECT_EQ(length, c.count) << c.text;
    // Also checks the failing case: with room for 2, "a,b,c" returns false but has stored "a" and
    // "b".
    for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(Text(pieces[i]), c.pieces[i]) << c.text;
  }
  // Counting only.
  size_t length = 0;
  // With no array the incoming 0 is not a limit: four commas give 5 pieces. Without a length to
  // write to, the call below fails.
  EXPECT_TRUE(bl::BlString("a,b,c,d,e").Split(",", nullptr, &length));
  EXPECT_EQ(length, 5u);
  EXPECT_FALSE(bl::BlString("a").Split(",", nullptr, nullptr));
}

TEST(BlString, Searches) {
  bl::BlString s("hello world");
  EXPECT_EQ(s.FindChar('o'), 4u);
  EXPECT_EQ(s.FindLast('o'), 7u);
  EXPECT_EQ(s.FindChar('z'), bl::BlString::npos);
  // The lowest position of any character of the set: 'w' is at 6 and 'r' at 8, so 6.
  EXPECT_EQ(s.FindOneOf("wr"), 6u);
  EXPECT_EQ(s.FindOneOf("xyz"), bl::BlString::npos);
  // Find returns a pointer into the text, not an index, so the match reads on to the end of the
  // string.
  ASSERT_NE(s.Find("wor"), nullptr);
  EXPECT_STREQ(s.Find("wor"), "world");
  EXPECT_EQ(s.Find("xyz"), nullptr);
  EXPECT_TRUE(s.StartWith("hell"));
  // An empty prefix counts as no match.
  EXPECT_FALSE(s.StartWith(""));
  EXPECT_FALSE(s.StartWith(nullptr));
  EXPECT_FALSE(s.StartWith("hello world!"));
  EXPECT_TRUE(s.BeginsWith('h'));
  EXPECT_TRUE(s.EndsWith('d'));
  EXPECT_TRUE(s.IsEqualTo("hello world"));
  EXPECT_FALSE(s.IsEqualTo(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(bl::BlString("a") < bl::BlString("b"));
  EXPECT_TRUE(bl::BlString("a") == bl::BlString("a"));
}

TEST(BlString, RemoveCharsCountsNulAmongTheSet) {
  bl::BlString s("a-b_c-d");
  // The count is given because the set may hold a NUL, which a C string could not show.
  s.RemoveChars("-_", 2);
  EXPECT_EQ(Text(s), "abcd");
  bl::BlString t("line1\nline2");
  // Puts a NUL in the middle of the text, 11 characters in all; RemoveChars must go on past it and
  // leave 10.
  t.ReplaceChar('\n', '\0');
  t.RemoveChars("x\0", 2);  // the NUL is one of the bad characters
  EXPECT_EQ(Text(t), "line1line2");
}

TEST(BlString, ReplaceCharWithNulKeepsTheLength) {
  bl::BlString s("line1\nline2");
  s.ReplaceChar('\n', '\0');
  // Read as a C string the text stops at the new NUL, while the length still covers 5 + 1 + 5
  // characters.
  EXPECT_STREQ(s.GetString(), "line1");
  EXPECT_EQ(s.GetLength(), 11u);
}

TEST(BlString, IsAlpha) {
  struct Case {
    // Unsigned so that values above 0x7F can be listed. The accepted ones include a digit, NUL and
    // 0xFF, so this is a wider test than for letters.
    unsigned char c;
    bool expected;
  } cases[] = {{'A', true}, {'1', true}, {0, true}, {0xFF, true}, {0x80, false}, {0xE4, false}, {0xFE, false}};
  for (const Case& c : cases) EXPECT_EQ(bl::IsAlpha(static_cast<char>(c.c)), c.expected) << int(c.c);
}

TEST(BlString, CaseConversionTouchesAsciiOnly) {
  // The 'Z' also ends the escape before it: a hex digit there would be read as part of \xe4.
  bl::BlString s("abc1\x80\xe4Z");
  s.ToUpperCase();
  EXPECT_EQ(Text(s), "ABC1\x80\xe4Z");
  s.ToLowerCase();
  EXPECT_EQ(Text(s), "abc1\x80\xe4z");
}

TEST(BlString, Format) {
  bl::BlString s("previous");
  s.Format("%s-%d", "x", 42);
  EXPECT_EQ(Text(s), "x-42");
  // Long enough that the result cannot fit in the space the short text before it needed.
  std::string big(5000, 'q');
  s.Format("%s", big.c_str());
  EXPECT_EQ(s.GetLength(), 5000u);
  EXPECT_EQ(Text(s), big);
  s.QuoteSelf();
  EXPECT_EQ(s.GetLength(), 5002u);
  EXPECT_TRUE(s.BeginsWith('"'));
  EXPECT_TRUE(s.EndsWith('"'));
}

// A derived class sees every replacement of the whole content.
class CountingString : public bl::BlString {
 public:
  void SetString(const char* string) override {
    // Counts, then hands on to the base class, which still does the storing.
    ++sets;
    bl::BlString::SetString(string);
  }
  int sets = 0;
};

TEST(BlString, WholeReplacementsGoThroughSetString) {
  CountingString s;
  s.Format("%d", 1);
  // The cast is needed because the derived class's own assignment hides the base's. The base
  // operator must still reach the override through the virtual call.
  static_cast<bl::BlString&>(s) = bl::BlString("x");
  s.ReplaceSubStr("x", "y");
  // One each for Format, the assignment and ReplaceSubStr.
  EXPECT_EQ(s.sets, 3);
  EXPECT_EQ(Text(s), "y");
}

TEST(BlString, ReplaceSubStr) {
  struct Case {
    const char* text;
    const char* old_str;
    const char* new_str;
    // False only for an empty or null old string; an old string that does not occur still gives
    // true.
    bool result;
    const char* expected;
  } cases[] = {
      {"aabb", "ab", "", true, ""},              // the search restarts at the start
      {"a.b.c", ".", "/", true, "a/b/c"},
      {"abc", "x", "y", true, "abc"},
      {"abc", "", "y", false, "abc"},            // empty old: nothing to find
      {"abc", nullptr, "y", false, "abc"},
      {"a.b", ".", "..", true, "a..b"},          // new contains old: each once
      {"xx", "x", "xyx", true, "xyxxyx"},
      {"a-b", "-", nullptr, true, "ab"},
  };
  for (const Case& c : cases) {
    bl::BlString s(c.text);
    // "aabb" loses its middle "ab", and the "ab" this leaves is removed as well. Inserted text is
    // not searched again, or replacing "x" by "xyx" would never end.
    EXPECT_EQ(s.ReplaceSubStr(c.old_str, c.new_str), c.result) << c.text;
    EXPECT_EQ(Text(s), c.expected) << c.text;
  }
}

TEST(BlUtil, StringToNum) {
  // Leading blanks are skipped and reading stops at the first character that is not a digit.
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("  42abc"), 42);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("-7"), -7);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("+7"), 7);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("abc"), 0);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>(""), 0);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("   "), 0);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("-"), 0);
  // Decimal only: the 'x' ends the number after the 0.
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("0x1F"), 0);
  // Values out of range stop at the limit of the type instead of wrapping.
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("99999999999"), INT_MAX);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("-99999999999"), INT_MIN);
  // The lowest value itself, which must come through exactly.
  EXPECT_EQ(bl::BlUtil::BlStringToNum<int>("-2147483648"), INT_MIN);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<long>("9223372036854775807"), LONG_MAX);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<long>("-9223372036854775808"), LONG_MIN);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<long>("99999999999999999999999"), LONG_MAX);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<long>("\t 1073741824 bytes"), 1073741824L);
  // A minus sign is accepted for unsigned types, and -1 becomes the largest value.
  EXPECT_EQ(bl::BlUtil::BlStringToNum<unsigned long>("-1"), ULONG_MAX);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<unsigned long>("18446744073709551615"), ULONG_MAX);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<unsigned long>("18446744073709551616"), ULONG_MAX);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<unsigned long long>("10737418240"), 10737418240ULL);
  EXPECT_EQ(bl::BlUtil::BlStringToNum<unsigned int>("-1"), UINT_MAX);
  // This is 2 to the power 32; cutting it to 32 bits would give 0, so the range has to be checked
  // before narrowing.
  EXPECT_EQ(bl::BlUtil::BlStringToNum<unsigned int>("4294967296"), UINT_MAX);
}

TEST(BlUtil, NumToString) {
  EXPECT_EQ(bl::BlUtil::BlNumToString<int>(-12), "-12");
  EXPECT_EQ(bl::BlUtil::BlNumToString<int>(0), "0");
  EXPECT_EQ(bl::BlUtil::BlNumToString<unsigned int>(25u), "25");
  EXPECT_EQ(bl::BlUtil::BlNumToString<unsigned long>(ULONG_MAX), "18446744073709551615");
  // The lowest long has no positive counterpart, so a conversion that first negates it as a long
  // would overflow.
  EXPECT_EQ(bl::BlUtil::BlNumToString<long>(LONG_MIN), "-9223372036854775808");
}

}  // namespace
