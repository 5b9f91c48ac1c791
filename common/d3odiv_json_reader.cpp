// Type- and range-checked conversions over jsoncpp values; see the header.
#include "d3odiv_json_reader.h"

#include <climits>
#include <cstring>
#include <memory>

namespace D3ODivJson {

namespace {

// 2^63 and 2^64 are exact doubles; the integer limits themselves are not.
const double kTwoPow63 = 9223372036854775808.0;
const double kTwoPow64 = 18446744073709551616.0;

bool IsScalar(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// The scan below follows the library's readers token by token: where it skips a text or a
// comment, so does the scan, so no bracket or quote inside one is counted. Whatever it
// reads outside them is one token: a bracket, a separator, or a run up to the next of
// these (a number, a literal, or what the reader refuses). A run can hold more than one
// of the reader's tokens ("truefalse"), but the reader stops at the second one with an
// error, having built nothing for it.

bool Delimits(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n':
    case '[': case ']': case '{': case '}': case ',': case ':': case '"': case '/':
      return true;
    default:
      return false;
  }
}

// After a text's opening quote: past its closing quote, a backslash taking the next byte.
const char* TextEnd(const char* p, const char* end) {
  while (p < end) {
    const char c = *p++;
    if (c == '"') return p;
    if (c == '\\' && p < end) ++p;
  }
  return end;
}

// After a comment's first '/': past its end. A '/' that starts no comment is refused by
// the reader; the scan reads on after it.
const char* CommentEnd(const char* p, const char* end) {
  if (p == end) return p;
  if (*p == '*') {
    for (const char* q = p + 1; q + 1 < end; ++q) {
      if (q[0] == '*' && q[1] == '/') return q + 2;
    }
    return end;
  }
  if (*p == '/') {
    while (p < end) {
      const char c = *p++;
      if (c == '\n') return p;
      if (c == '\r') return p < end && *p == '\n' ? p + 1 : p;
    }
  }
  return p;
}

}  // namespace

bool WithinBounds(const std::string& text, const Bounds& bounds) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t values = 0;
  size_t depth = 0;
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case ',': case ':':
        continue;
      case ']': case '}':
        // More closings than openings: the reader has stopped at the first one.
        if (depth > 0) --depth;
        continue;
      case '/':
        p = CommentEnd(p, end);
        continue;
      case '[': case '{':
        if (++depth > bounds.max_depth) return false;
        break;
      case '"':
        p = TextEnd(p, end);
        break;
      default:
        while (p < end && !Delimits(*p)) ++p;
        break;
    }
    if (++values > bounds.max_values) return false;
  }
  return true;
}

namespace {

// The library's reader settings, each pinned here rather than left to its defaults: the
// scan above counts what the reader builds only while these hold.
struct ReaderSetting {
  const char* key;
  bool value;
};
const ReaderSetting kReaderSettings[] = {
    // Skipped by the scan as by the reader; nothing reads them.
    {"allowComments", true},
    {"collectComments", false},
    // A separator is no value for the scan, wherever it stands.
    {"allowTrailingCommas", true},
    // The scan knows texts only between double quotes: a single-quoted text could hide
    // brackets from it.
    {"allowSingleQuotes", false},
    // A null built for an empty place between separators would be a value the scan
    // never counts.
    {"allowDroppedNullPlaceholders", false},
    {"allowNumericKeys", false},
    {"allowSpecialFloats", false},
    // What follows the value is never read into the tree (the scan counts it anyway).
    {"failIfExtra", false},
    // Any top-level value.
    {"strictRoot", false},
    // A repeated key keeps one node: the scan counts both, never fewer.
    {"rejectDupKeys", false},
};

bool ReadWithLimit(const std::string& text, unsigned stack_limit, Json::Value& root) {
  try {
    Json::CharReaderBuilder builder;
    for (const ReaderSetting& setting : kReaderSettings) builder[setting.key] = setting.value;
    builder["stackLimit"] = stack_limit;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value tree;
    if (!reader->parse(text.data(), text.data() + text.size(), &tree, nullptr)) return false;
    root.swap(tree);
    return true;
  } catch (...) {
    // Beyond its stack limit the reader throws; no memory left for a node is refused
    // the same way, as a text that is not JSON.
    return false;
  }
}

}  // namespace

Json::Value ReaderSettings() {
  Json::Value settings(Json::objectValue);
  for (const ReaderSetting& setting : kReaderSettings) settings[setting.key] = setting.value;
  return settings;
}

bool ParseText(const std::string& text, Json::Value& root) {
  return ReadWithLimit(text, kTextDepthLimit, root);
}

bool ParseWithinBounds(const std::string& text, const Bounds& bounds, Json::Value& root) {
  // The scan keeps the depth within bounds.max_depth; the limit holds the reader there
  // too. A scalar inside the deepest container is one call deeper.
  return WithinBounds(text, bounds) &&
         ReadWithLimit(text, static_cast<unsigned>(bounds.max_depth + 1), root);
}

bool Member(const Json::Value& object, const char* key, const Json::Value*& member) {
  if (object.isNull()) {
    member = &Json::Value::nullSingleton();
    return true;
  }
  if (!object.isObject()) {
    return false;
  }
  const Json::Value* found = object.find(key, key + strlen(key));
  member = found != nullptr ? found : &Json::Value::nullSingleton();
  return true;
}

bool ToString(const Json::Value& value, std::string& out) {
  if (!value.isString() && !IsScalar(value)) {
    return false;
  }
  out = value.asString();
  return true;
}

bool ToInt(const Json::Value& value, int& out) {
  switch (value.type()) {
    case Json::intValue:
      if (value.asLargestInt() < INT_MIN || value.asLargestInt() > INT_MAX) {
        return false;
      }
      break;
    case Json::uintValue:
      if (value.asLargestUInt() > static_cast<Json::LargestUInt>(INT_MAX)) {
        return false;
      }
      break;
    case Json::realValue:
      if (!(value.asDouble() >= INT_MIN && value.asDouble() <= INT_MAX)) {
        return false;
      }
      break;
    case Json::nullValue:
    case Json::booleanValue:
      break;
    default:
      return false;
  }
  out = value.asInt();
  return true;
}

bool ToInt64(const Json::Value& value, int64_t& out) {
  switch (value.type()) {
    case Json::uintValue:
      if (value.asLargestUInt() > static_cast<Json::LargestUInt>(INT64_MAX)) {
        return false;
      }
      break;
    case Json::realValue:
      if (!(value.asDouble() >= -kTwoPow63 && value.asDouble() < kTwoPow63)) {
        return false;
      }
      break;
    case Json::intValue:
    case Json::nullValue:
    case Json::booleanValue:
      break;
    default:
      return false;
  }
  out = value.asInt64();
  return true;
}

bool ToUInt64(const Json::Value& value, uint64_t& out) {
  switch (value.type()) {
    case Json::intValue:
      if (value.asLargestInt() < 0) {
        return false;
      }
      break;
    case Json::realValue:
      if (!(value.asDouble() >= 0.0 && value.asDouble() < kTwoPow64)) {
        return false;
      }
      break;
    case Json::uintValue:
    case Json::nullValue:
    case Json::booleanValue:
      break;
    default:
      return false;
  }
  out = value.asUInt64();
  return true;
}

bool ToBool(const Json::Value& value, bool& out) {
  if (!IsScalar(value)) {
    return false;
  }
  out = value.asBool();
  return true;
}

namespace {

template <typename T, bool (*Convert)(const Json::Value&, T&)>
bool Get(const Json::Value& object, const char* key, T& out) {
  const Json::Value* member = nullptr;
  return Member(object, key, member) && Convert(*member, out);
}

}  // namespace

bool GetString(const Json::Value& object, const char* key, std::string& out) {
  return Get<std::string, ToString>(object, key, out);
}

bool GetInt(const Json::Value& object, const char* key, int& out) {
  return Get<int, ToInt>(object, key, out);
}

bool GetInt64(const Json::Value& object, const char* key, int64_t& out) {
  return Get<int64_t, ToInt64>(object, key, out);
}

bool GetUInt64(const Json::Value& object, const char* key, uint64_t& out) {
  return Get<uint64_t, ToUInt64>(object, key, out);
}

bool GetBool(const Json::Value& object, const char* key, bool& out) {
  return Get<bool, ToBool>(object, key, out);
}

bool Elements(const Json::Value& list, ListRead how, std::vector<const Json::Value*>& elements) {
  elements.clear();
  if (list.isArray()) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      elements.push_back(&list[i]);
    }
    return true;
  }
  if (list.isObject()) {
    if (how == ListRead::kByIndex) {
      return false;
    }
    for (Json::Value::const_iterator it = list.begin(); it != list.end(); ++it) {
      elements.push_back(&*it);
    }
  }
  return true;
}

}  // namespace D3ODivJson
