// The bounds a text must keep before a tree is built for it: what the scan counts, that it
// counts no less than the reader builds, and what a request body within them and beyond
// them becomes.
#include "d3odiv_json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "d3odiv_common.h"
#include "d3odiv_message.h"

namespace {

using D3ODivJson::Bounds;
using D3ODivJson::WithinBounds;

// The values a tree holds (object keys counted) and how deep its containers nest.
void Measure(const Json::Value& value, size_t level, size_t& values, size_t& depth) {
  ++values;
  if (!value.isArray() && !value.isObject()) return;
  depth = std::max(depth, level + 1);
  for (Json::Value::const_iterator it = value.begin(); it != value.end(); ++it) {
    if (value.isObject()) ++values;
    Measure(*it, level + 1, values, depth);
  }
}

std::string Repeat(const std::string& unit, size_t count, const char* separator = ",") {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i ? separator : "") + unit;
  return text;
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ScanCase {
  const char* name;
  std::string text;
  size_t values;  // the fewest values the scan lets through
  size_t depth;   // the least depth it lets through
};

const ScanCase kScanCases[] = {
    {"a number", "25", 1, 0},
    {"an empty object", "{}", 1, 1},
    {"keys count as values", R"({"a": 1, "b": [true, false, null]})", 8, 2},
    {"numbers and literals of every form", "[-1.5e3, 0, 7E+2, true, null]", 6, 1},
    {"brackets and commas in a text", R"(["[[[{{{,,,", "]]]"])", 3, 1},
    {"an escaped quote keeps the text open", R"(["a\"[[[,[[", 1])", 3, 1},
    {"an escaped backslash closes it", R"(["a\\", [1]])", 4, 2},
    {"a block comment hides brackets and quotes", "/* [[[ \" , */ [1] /* \" */", 2, 1},
    {"a quote in a comment opens no text", "[/* \" */ 1, 2, 3 /* \" */]", 4, 1},
    {"a line comment ends at a line break", "[1, // [[[ \"\n 2, // \"\r\n 3]", 4, 1},
    {"the first */ closes a block comment", "[/*/ [[ */ 1]", 2, 1},
    {"nesting", Nested(5), 5, 5},
    {"siblings add no depth", "[[], {}, [[]], {\"a\": {}}]", 8, 3},
    {"an unterminated text counts", R"(["abc)", 2, 1},
    {"a run the reader refuses counts once", "[truefalse]", 2, 1},
};

TEST(D3ODivJsonBounds, ScanCountsValuesAndDepthAsTheReaderReadsThem) {
  for (const ScanCase& c : kScanCases) {
    EXPECT_TRUE(WithinBounds(c.text, Bounds{c.values, c.depth})) << c.name;
    EXPECT_FALSE(WithinBounds(c.text, Bounds{c.values - 1, c.depth + 1})) << c.name;
    if (c.depth > 0) {
      EXPECT_FALSE(WithinBounds(c.text, Bounds{c.values, c.depth - 1})) << c.name;
    }
  }
}

// For text the reader takes, the scan counts exactly what the tree holds.
TEST(D3ODivJsonBounds, ScanOfReadableTextCountsTheTreeItBuilds) {
  for (const ScanCase& c : kScanCases) {
    Json::Reader reader;
    Json::Value root;
    if (!D3ODivJson::ParseText(reader, c.text, root)) continue;
    size_t values = 0, depth = 0;
    Measure(root, 0, values, depth);
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(depth, c.depth) << c.name;
  }
}

TEST(D3ODivJsonBounds, TextBeyondTheBoundsIsRefusedAndNothingWritten) {
  const Bounds bounds{8, 3};
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  } cases[] = {
      {"at the values bound", "[" + Repeat("1", 7) + "]", true},
      {"one value more", "[" + Repeat("1", 8) + "]", false},
      {"at the depth bound", Nested(3), true},
      {"one level more", Nested(4), false},
      {"keys beyond the bound", R"({"a": 1, "b": 2, "c": 3, "d": 4})", false},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    Json::Value root("untouched");
    EXPECT_EQ(D3ODivJson::ParseBody(text, root, bounds), c.parsed) << c.name;
    if (!c.parsed) {
      EXPECT_EQ(root, Json::Value("untouched")) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Request bodies.

const std::string kHead = R"({"ctl_code": 25, "task_id": 7, "pad": )";

// A code 25 request whose "pad" holds `pad`: the root, three keys, two numbers and pad.
std::string Request(const std::string& pad) { return kHead + pad + "}"; }

// Bodies near the 4 MiB bound that would cost the tree a hundred times their size.
std::string Filled(const std::string& unit) {
  const size_t room = static_cast<size_t>(D3ODIV_MAX_BODY_LEN) - kHead.size() - 4;
  return Request("[" + Repeat(unit, room / (unit.size() + 1)) + "]");
}

std::string ManyKeys() {
  std::string text = R"({"ctl_code": 25, "task_id": 7)";
  for (size_t i = 0; text.size() + 24 < static_cast<size_t>(D3ODIV_MAX_BODY_LEN); ++i) {
    text += ", \"k" + std::to_string(i) + "\": 0";
  }
  return text + "}";
}

TEST(D3ODivJsonBounds, RequestBodiesBeyondTheBoundsAreRefusedAsNotJson) {
  const size_t names = D3ODIV_MAX_BODY_VALUES - 7;
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"2 million numbers", Filled("1"), false},
      {"900 levels, repeated", Filled(Nested(900)), false},
      {"300 000 keys", ManyKeys(), false},
      {"values at the bound", Request("[" + Repeat("\"sd\"", names) + "]"), true},
      {"one value more", Request("[" + Repeat("\"sd\"", names + 1) + "]"), false},
      // The root object holds the nest: one level more than the nest itself.
      {"depth at the bound", Request(Nested(D3ODIV_MAX_BODY_DEPTH - 1)), true},
      {"one level more", Request(Nested(D3ODIV_MAX_BODY_DEPTH)), false},
  };
  for (const Case& c : cases) {
    ZAVIvidado msg;
    ASSERT_TRUE(msg.pushMessage(c.text));
    int code = -1;
    EXPECT_EQ(msg.ParseCtlCode(code), c.read) << c.name;
    EXPECT_EQ(code, c.read ? 25 : -1) << c.name;
  }
}

// The widest real request: a dedup backup's keys and one target name per disk, for a VM
// of 1 024 disks.
TEST(D3ODivJsonBounds, TheWidestRealRequestIsRead) {
  ZodSourceDedupInfo info;
  info.vm_uuid = "0b9d3c2e-6f7a-4e1b-9c8d-5a4b3c2d1e0f";
  info.server_ip = "192.0.2.10";
  info.pool_uuid = "pool-7f3e";
  info.snapshot_name = "qor_1702650000";
  info.task_start_time = "1702650000";
  info.full_backup_timepoint = "1702560000";
  std::vector<std::string> disks;
  for (int i = 0; i < 1024; ++i) disks.push_back("sd" + std::string(1, 'a' + i / 26 % 26) +
                                                 std::string(1, 'a' + i % 26) +
                                                 std::to_string(i / 676));
  ZAVIvidado sender;
  sender.FormatSourceDedupBackupDiskMsg(info, disks);
  ZAVIvidado receiver;
  ASSERT_TRUE(receiver.pushMessage(sender.getWriteMsg()));
  ZodSourceDedupInfo read;
  std::unordered_set<std::string> names;
  int code = 0;
  EXPECT_TRUE(receiver.ParseCtlCode(code));
  ASSERT_TRUE(receiver.ParseSourceDedupBackupDiskMsg(read, names));
  EXPECT_EQ(read.vm_uuid, info.vm_uuid);
  EXPECT_EQ(names, std::unordered_set<std::string>(disks.begin(), disks.end()));
}


// ---------------------------------------------------------------------------
// The body reader against the library's: the same tree or the same refusal for every
// text, its texts and keys decoded over the body's own bytes.

const Bounds kWide = {1 << 20, 64};

// "refused", or the tree with every value's type, so an int and a uint of the same
// number differ.
std::string Outcome(bool parsed, const Json::Value& root) {
  if (!parsed) return "refused";
  std::string shape;
  std::vector<const Json::Value*> stack = {&root};
  while (!stack.empty()) {
    const Json::Value* value = stack.back();
    stack.pop_back();
    shape += std::to_string(static_cast<int>(value->type())) + ";";
    for (Json::Value::const_iterator it = value->begin(); it != value->end(); ++it) {
      if (value->isObject()) shape += it.name() + ":";
      stack.push_back(&*it);
    }
  }
  return Json::FastWriter().write(root) + shape;
}

std::string LibraryOutcome(const std::string& text) {
  Json::Reader reader;
  Json::Value root;
  const bool parsed =
      D3ODivJson::WithinBounds(text, kWide) && D3ODivJson::ParseText(reader, text, root);
  return Outcome(parsed, root);
}

std::string BodyOutcome(std::string text) {
  Json::Value root;
  const bool parsed = D3ODivJson::ParseBody(text, root, kWide);
  return Outcome(parsed, root);
}

TEST(D3ODivJsonBody, ReadsEveryTextAsTheLibrarysReaderDoes) {
  const char* texts[] = {
      "25", "-", "-0", "01", "1.", ".5", "-.5", "1e", "1e5", "1E+2", "2.5e-3", "1.2.3",
      "2147483647", "2147483648", "-2147483648", "-2147483649", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "1e400", "-1e400",
      "true", "false", "null", "tru", "nul", "truefalse", "[truefalse]", "x", "",
      "   ", "{}", "[]", "[ ]", "[,]", "[1,]", "[1 2]", "[1,,2]", "{,}", R"({"a":1,})",
      R"({"":1,})", R"({"a":1 "b":2})", R"({"a" 1})", R"({1:2})", R"({"a":})",
      R"({"a":1}} trailing)", "[1] [2]", "{} garbage", R"({"a":1,"a":[2]})",
      R"({"a":{"b":{"c":[1,{"d":null}]}}})", "/* c */ [1 /* c */, // c\n 2 /* c */]",
      "[/* c */]", "/* open", "/ x", "[1] /", "// only a comment", "[1 /* c */ ] ",
      R"({"a":1 /* c */ , "b":2})", R"({"a":1 /* c */ "b":2})", R"({"a":1 /* c */ ] "b":2})",
      R"({ /* c */ "a" : 1 })", R"({"a" /* c */ : 1})", "[1,\r\n\t2]",
      R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20ac\uD83D\uDE00")", R"("\u0000x")",
      R"("\ud83d")", R"("\ud83dx\ude00")", R"("\ud83d\u0041")", R"("\ude00")",
      R"("\ud83d\ude0")", R"("\u12")", R"("\u12g4")", R"("\x")", R"("abc)", R"("a\")",
      "\"raw \x01\xff bytes\"", R"({"k\u0000y":1,"k":2})", R"({"\ud83d\ude00\n":"\t"})",
      R"(["a", {"b": "c\"d"}, "e\\"])", R"({"a":[1,2,{"b":[]}],"c":{}})",
  };
  for (const char* text : texts) {
    EXPECT_EQ(BodyOutcome(text), LibraryOutcome(text)) << text;
  }
}

// Texts put together from the pieces the readers tell apart, many of them broken.
TEST(D3ODivJsonBody, ReadsRandomTextsAsTheLibrarysReaderDoes) {
  const char* pieces[] = {
      "{", "}", "[", "]", ",", ":", " ", "\n", "\"a\"", "\"\"", "\"b\\n\"", "\"\\u00e9\"",
      "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\q\"", "\"", "1", "-", "0.5", "1e3", "-7",
      "4294967296", "true", "fals", "null", "/*c*/", "//c\n", "/", "x", "\"k\":", "\"\":",
  };
  const size_t count = sizeof(pieces) / sizeof(pieces[0]);
  uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = 1 + round % 24;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % count];
    }
    ASSERT_EQ(BodyOutcome(text), LibraryOutcome(text)) << text;
  }
}

// A body's bounds hold for the body reader as for the library's: nothing is built.
TEST(D3ODivJsonBody, TextBeyondTheBoundsIsRefused) {
  std::string deep = Nested(33);
  Json::Value root = 5;
  EXPECT_FALSE(D3ODivJson::ParseBody(deep, root, {4096, 32}));
  std::string many = "[" + Repeat("1", 4096) + "]";
  EXPECT_FALSE(D3ODivJson::ParseBody(many, root, {4096, 32}));
  EXPECT_EQ(root, Json::Value(5));
  std::string within = "[" + Repeat("1", 4095) + "]";
  EXPECT_TRUE(D3ODivJson::ParseBody(within, root, {4096, 32}));
  EXPECT_EQ(root.size(), 4095u);
}

}  // namespace
