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

const Bounds kWideBounds = {1 << 20, 64};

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
    Json::Value root;
    if (!D3ODivJson::ParseWithinBounds(c.text, Bounds{1 << 20, 64}, root)) continue;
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
    Json::Value root("untouched");
    EXPECT_EQ(D3ODivJson::ParseWithinBounds(c.text, bounds, root), c.parsed) << c.name;
    if (!c.parsed) {
      EXPECT_EQ(root, Json::Value("untouched")) << c.name;
    }
  }
}

// The reader's settings the scan relies on, pinned one by one: each row's text reads (or
// is refused) as the setting says, and wherever the reader builds a tree the scan counts
// no fewer values than the tree holds. A text of the agent's tools reads the same.
TEST(D3ODivJsonBounds, TheReaderSettingsTheScanReliesOn) {
  struct Case {
    const char* setting;
    bool value;
    std::string text;
    bool read;
  } cases[] = {
      {"allowComments", true, "[1 /* ] */, 2]", true},
      {"collectComments", false, "// [\n1", true},
      {"allowTrailingCommas", true, "[1, 2,]", true},
      {"allowSingleQuotes", false, "['a]', 1]", false},
      {"allowDroppedNullPlaceholders", false, "[1,,,2]", false},
      {"allowNumericKeys", false, "{1: 2}", false},
      {"allowSpecialFloats", false, "[NaN]", false},
      {"failIfExtra", false, "[1] [[[ x", true},
      {"strictRoot", false, "25", true},
      {"rejectDupKeys", false, R"({"a": 1, "a": 2})", true},
  };
  const Json::Value settings = D3ODivJson::ReaderSettings();
  EXPECT_EQ(settings.size(), std::size(cases));
  for (const Case& c : cases) {
    EXPECT_EQ(settings[c.setting], Json::Value(c.value)) << c.setting;
    Json::Value body("untouched"), text("untouched");
    EXPECT_EQ(D3ODivJson::ParseWithinBounds(c.text, kWideBounds, body), c.read) << c.setting;
    EXPECT_EQ(D3ODivJson::ParseText(c.text, text), c.read) << c.setting;
    EXPECT_EQ(body, text) << c.setting;
    if (!c.read) continue;
    size_t values = 0, depth = 0;
    Measure(body, 0, values, depth);
    EXPECT_FALSE(WithinBounds(c.text, Bounds{values - 1, 64})) << c.setting;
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
// What the reader makes of a text within the bounds.

TEST(D3ODivJsonBody, ValuesReadAsTheyAreWritten) {
  struct Case {
    const char* text;
    Json::ValueType type;
    std::string written;  // the value written back compactly
  } cases[] = {
      {"25", Json::intValue, "25"},
      {"-9223372036854775808", Json::intValue, "-9223372036854775808"},
      {"18446744073709551615", Json::uintValue, "18446744073709551615"},
      {"18446744073709551616", Json::realValue, "1.8446744073709552e+19"},
      {"-2.5E+1", Json::realValue, "-25.0"},
      {"true", Json::booleanValue, "true"},
      {"null", Json::nullValue, "null"},
      {R"("\"\\\/\b\f\n\r\t")", Json::stringValue, R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\ud83d\ude00")", Json::stringValue, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"("a\u0000b")", Json::stringValue, R"("a\u0000b")"},
      {"/* c */ [1, // c\n 2 /* c */]", Json::arrayValue, "[1,2]"},
      {R"({"b": [], "a": {"c": null}})", Json::objectValue, R"({"a":{"c":null},"b":[]})"},
      {"[1] trailing", Json::arrayValue, "[1]"},
  };
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  compact["emitUTF8"] = true;
  for (const Case& c : cases) {
    Json::Value root;
    ASSERT_TRUE(D3ODivJson::ParseWithinBounds(c.text, kWideBounds, root)) << c.text;
    EXPECT_EQ(root.type(), c.type) << c.text;
    EXPECT_EQ(Json::writeString(compact, root), c.written) << c.text;
  }
}

TEST(D3ODivJsonBody, TextThatIsNotJsonIsRefusedAndNothingWritten) {
  const char* texts[] = {
      "", "   ", "x", "tru", "[1 2]", R"({"a" 1})", R"({1: 2})", R"("abc)", R"("\x")",
      R"("\u12g4")", "[1", "/* open", "1e400", "NaN", "'a'",
  };
  for (const char* text : texts) {
    Json::Value root("untouched");
    EXPECT_FALSE(D3ODivJson::ParseWithinBounds(text, kWideBounds, root)) << text;
    EXPECT_EQ(root, Json::Value("untouched")) << text;
  }
}

// The reader's own stack limit stands at the depth bound: what the scan lets through is
// read, whatever the container kinds.
TEST(D3ODivJsonBody, NestingAtTheDepthBoundIsRead) {
  for (size_t depth : {size_t(1), size_t(8), size_t(D3ODIV_MAX_BODY_DEPTH)}) {
    const Bounds bounds{4096, depth};
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += R"({"k": )";
    objects = objects.substr(0, objects.size() - 6) + R"({"k": 1})" +
              std::string(depth - 1, '}');
    const std::string arrays = std::string(depth, '[') + "1" + std::string(depth, ']');
    for (const std::string& text : {objects, arrays}) {
      Json::Value root;
      EXPECT_TRUE(D3ODivJson::ParseWithinBounds(text, bounds, root)) << text;
      const std::string deeper = "[" + text + "]";
      EXPECT_FALSE(D3ODivJson::ParseWithinBounds(deeper, bounds, root)) << deeper;
    }
  }
}

}  // namespace
