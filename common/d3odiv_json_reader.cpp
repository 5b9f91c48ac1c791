// Type- and range-checked conversions over jsoncpp values; see the header.
#include "d3odiv_json_reader.h"

#include <climits>
#include <cstring>
#include <istream>
#include <streambuf>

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

bool ParseText(Json::Reader& reader, const std::string& text, Json::Value& root) {
  try {
    // From the caller's text in place: the string overload keeps a copy of the whole
    // text in the reader. Comments are read and dropped, as nothing reads them.
    return reader.parse(text.data(), text.data() + text.size(), root, false);
  } catch (...) {
    // jsoncpp throws instead of failing when nesting reaches its stack limit.
    return false;
  }
}

namespace {

// The scan below follows jsoncpp's Reader token by token: where it skips a text or a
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

// The reader for a body the caller hands over: the tree jsoncpp's Reader builds for the
// text (comments allowed and dropped, any top-level value, what follows it unread), and
// the same texts refused, with each text or key decoded in place in the body and copied
// once, into its node. jsoncpp's own decodes each into a text of its own first, then
// copies that into the node: a body of one long text costs three times its size at once.
// Its token rules, quirks included, are followed step by step; the tests hold both to
// the same trees.
class BodyReader {
 public:
  BodyReader(char* begin, char* end) : current_(begin), end_(end) {}

  bool ReadRoot(Json::Value& root) { return ReadValue(root); }

 private:
  enum Kind {
    kObjectBegin, kObjectEnd, kArrayBegin, kArrayEnd, kString, kNumber, kTrue, kFalse,
    kNull, kArraySeparator, kMemberSeparator, kComment, kEnd, kError
  };
  struct Token {
    Kind kind;
    char* start;
    char* end;
  };

  char NextChar() { return current_ == end_ ? '\0' : *current_++; }

  void SkipSpaces() {
    while (current_ != end_ &&
           (*current_ == ' ' || *current_ == '\t' || *current_ == '\r' || *current_ == '\n')) {
      ++current_;
    }
  }

  bool Match(const char* pattern, ptrdiff_t length) {
    if (end_ - current_ < length) return false;
    for (ptrdiff_t i = length; i-- > 0;) {
      if (current_[i] != pattern[i]) return false;
    }
    current_ += length;
    return true;
  }

  bool ReadString() {
    char c = '\0';
    while (current_ != end_) {
      c = NextChar();
      if (c == '\\') {
        NextChar();
      } else if (c == '"') {
        break;
      }
    }
    return c == '"';
  }

  bool ReadComment() {
    const char c = NextChar();
    if (c == '*') {
      while (current_ + 1 < end_) {
        if (NextChar() == '*' && *current_ == '/') break;
      }
      return NextChar() == '/';
    }
    if (c != '/') return false;
    while (current_ != end_) {
      const char d = NextChar();
      if (d == '\n') break;
      if (d == '\r') {
        if (current_ != end_ && *current_ == '\n') NextChar();
        break;
      }
    }
    return true;
  }

  void ReadNumber() {
    char* p = current_;
    char c = '0';
    while (c >= '0' && c <= '9') c = (current_ = p) < end_ ? *p++ : '\0';
    if (c == '.') {
      c = (current_ = p) < end_ ? *p++ : '\0';
      while (c >= '0' && c <= '9') c = (current_ = p) < end_ ? *p++ : '\0';
    }
    if (c == 'e' || c == 'E') {
      c = (current_ = p) < end_ ? *p++ : '\0';
      if (c == '+' || c == '-') c = (current_ = p) < end_ ? *p++ : '\0';
      while (c >= '0' && c <= '9') c = (current_ = p) < end_ ? *p++ : '\0';
    }
  }

  bool ReadToken(Token& token) {
    SkipSpaces();
    token.start = current_;
    const char c = NextChar();
    bool ok = true;
    switch (c) {
      case '{': token.kind = kObjectBegin; break;
      case '}': token.kind = kObjectEnd; break;
      case '[': token.kind = kArrayBegin; break;
      case ']': token.kind = kArrayEnd; break;
      case '"': token.kind = kString; ok = ReadString(); break;
      case '/': token.kind = kComment; ok = ReadComment(); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': case '-':
        token.kind = kNumber;
        ReadNumber();
        break;
      case 't': token.kind = kTrue; ok = Match("rue", 3); break;
      case 'f': token.kind = kFalse; ok = Match("alse", 4); break;
      case 'n': token.kind = kNull; ok = Match("ull", 3); break;
      case ',': token.kind = kArraySeparator; break;
      case ':': token.kind = kMemberSeparator; break;
      case '\0': token.kind = kEnd; break;
      default: ok = false; break;
    }
    if (!ok) token.kind = kError;
    token.end = current_;
    return ok;
  }

  bool ReadValue(Json::Value& node) {
    Token token;
    do {
      ReadToken(token);
    } while (token.kind == kComment);
    switch (token.kind) {
      case kObjectBegin: return ReadObject(node);
      case kArrayBegin: return ReadArray(node);
      case kNumber: return DecodeNumber(token, node);
      case kString: {
        char* end = nullptr;
        if (!DecodeString(token, end)) return false;
        node = Json::Value(token.start + 1, end);
        return true;
      }
      case kTrue: node = true; return true;
      case kFalse: node = false; return true;
      case kNull: node = Json::Value(); return true;
      default: return false;
    }
  }

  bool ReadObject(Json::Value& node) {
    node = Json::Value(Json::objectValue);
    Token name;
    // The key before: an object may end after a comma only while it is empty.
    bool last_name_empty = true;
    while (ReadToken(name)) {
      bool ok = true;
      while (name.kind == kComment && ok) ok = ReadToken(name);
      if (!ok) break;
      if (name.kind == kObjectEnd && last_name_empty) return true;
      if (name.kind != kString) break;
      char* name_end = nullptr;
      if (!DecodeString(name, name_end)) return false;
      last_name_empty = name_end == name.start + 1;
      Token colon;
      if (!ReadToken(colon) || colon.kind != kMemberSeparator) return false;
      if (!ReadValue(*node.demand(name.start + 1, name_end))) return false;
      Token comma;
      if (!ReadToken(comma) || (comma.kind != kObjectEnd && comma.kind != kArraySeparator &&
                                comma.kind != kComment)) {
        return false;
      }
      ok = true;
      while (comma.kind == kComment && ok) ok = ReadToken(comma);
      if (comma.kind == kObjectEnd) return true;
    }
    return false;
  }

  bool ReadArray(Json::Value& node) {
    node = Json::Value(Json::arrayValue);
    SkipSpaces();
    if (current_ != end_ && *current_ == ']') {
      Token end;
      ReadToken(end);
      return true;
    }
    for (Json::ArrayIndex index = 0;; ++index) {
      if (!ReadValue(node[index])) return false;
      Token token;
      bool ok = ReadToken(token);
      while (token.kind == kComment && ok) ok = ReadToken(token);
      if (!ok || (token.kind != kArraySeparator && token.kind != kArrayEnd)) return false;
      if (token.kind == kArrayEnd) return true;
    }
  }

  static bool DecodeNumber(const Token& token, Json::Value& node) {
    const char* current = token.start;
    const bool negative = *current == '-';
    if (negative) ++current;
    const Json::LargestUInt max = negative
                                      ? Json::LargestUInt(Json::Value::maxLargestInt) + 1
                                      : Json::Value::maxLargestUInt;
    const Json::LargestUInt threshold = max / 10;
    Json::LargestUInt value = 0;
    while (current < token.end) {
      const char c = *current++;
      if (c < '0' || c > '9') return DecodeDouble(token, node);
      const unsigned digit = static_cast<unsigned>(c - '0');
      if (value >= threshold &&
          (value > threshold || current != token.end || digit > max % 10)) {
        return DecodeDouble(token, node);
      }
      value = value * 10 + digit;
    }
    if (negative && value == max) {
      node = Json::Value::minLargestInt;
    } else if (negative) {
      node = -Json::LargestInt(value);
    } else if (value <= Json::LargestUInt(Json::Value::maxInt)) {
      node = Json::LargestInt(value);
    } else {
      node = value;
    }
    return true;
  }

  // The stream reads the token where it lies, where a string stream would hold a copy.
  struct TokenBuffer : std::streambuf {
    TokenBuffer(char* begin, char* end) { setg(begin, begin, end); }
  };

  static bool DecodeDouble(const Token& token, Json::Value& node) {
    double value = 0;
    TokenBuffer buffer(token.start, token.end);
    std::istream in(&buffer);
    if (!(in >> value)) return false;
    node = value;
    return true;
  }

  // Four hexadecimal digits at current, moved past them.
  static bool DecodeHex4(const char*& current, const char* end, unsigned& unit) {
    if (end - current < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *current++;
      unit *= 16;
      if (c >= '0' && c <= '9') {
        unit += static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit += static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit += static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // The text of a string token decoded over its own bytes, from just after its opening
  // quote to out_end: what it decodes to is never longer than its escapes.
  static bool DecodeString(const Token& token, char*& out_end) {
    const char* current = token.start + 1;
    const char* const end = token.end - 1;
    char* out = token.start + 1;
    while (current != end) {
      const char c = *current++;
      if (c == '"') break;
      if (c != '\\') {
        *out++ = c;
        continue;
      }
      if (current == end) return false;
      switch (*current++) {
        case '"': *out++ = '"'; break;
        case '/': *out++ = '/'; break;
        case '\\': *out++ = '\\'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!DecodeHex4(current, end, code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            // The second half is taken as it comes, low or not.
            if (end - current < 6) return false;
            if (*current++ != '\\' || *current++ != 'u') return false;
            unsigned low = 0;
            if (!DecodeHex4(current, end, low)) return false;
            code = 0x10000 + ((code & 0x3FF) << 10) + (low & 0x3FF);
          }
          out = PutUtf8(code, out);
          break;
        }
        default:
          return false;
      }
    }
    out_end = out;
    return true;
  }

  static char* PutUtf8(unsigned code, char* out) {
    if (code <= 0x7F) {
      *out++ = static_cast<char>(code);
    } else if (code <= 0x7FF) {
      *out++ = static_cast<char>(0xC0 | (0x1F & (code >> 6)));
      *out++ = static_cast<char>(0x80 | (0x3F & code));
    } else if (code <= 0xFFFF) {
      *out++ = static_cast<char>(0xE0 | (0xF & (code >> 12)));
      *out++ = static_cast<char>(0x80 | (0x3F & (code >> 6)));
      *out++ = static_cast<char>(0x80 | (0x3F & code));
    } else {
      *out++ = static_cast<char>(0xF0 | (0x7 & (code >> 18)));
      *out++ = static_cast<char>(0x80 | (0x3F & (code >> 12)));
      *out++ = static_cast<char>(0x80 | (0x3F & (code >> 6)));
      *out++ = static_cast<char>(0x80 | (0x3F & code));
    }
    return out;
  }

  char* current_;
  char* const end_;
};

}  // namespace

bool ParseBody(std::string& text, Json::Value& root, const Bounds& bounds) {
  if (!WithinBounds(text, bounds)) return false;
  try {
    Json::Value tree;
    char* const begin = &text[0];
    if (!BodyReader(begin, begin + text.size()).ReadRoot(tree)) return false;
    root.swap(tree);
    return true;
  } catch (...) {
    // No memory left for a node: refused like a text that is not JSON.
    return false;
  }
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
