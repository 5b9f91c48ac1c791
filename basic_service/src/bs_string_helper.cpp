// Text helpers of the bs library; see bs_string_helper.h.
#include "bs_string_helper.h"

#include <cctype>
#include <cstdio>

namespace bs {
namespace string_helper {

// Converts between bytes and hex text, formats into strings, and does simple matching, splitting
// and case changes. The hex routines build on char2hex and hex2char, with -1 from char2hex marking
// a character that is not a digit. The functions share no state; failures show up as an empty
// string, which callers cannot tell from a valid empty result.
int char2hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The mask lets callers pass a whole byte to get its low digit, as binary_to_hex_string does.
char hex2char(unsigned char i) { return "0123456789abcdef"[i & 15]; }

// Reverses the bit order by swapping neighbouring bits, then pairs, then halves: 0x01 becomes
// 0x02, 0x08 and finally 0x80.
char charReverse(unsigned char c) {
  c = static_cast<unsigned char>(((c & 0x55) << 1) | ((c >> 1) & 0x55));
  c = static_cast<unsigned char>(((c & 0x33) << 2) | ((c >> 2) & 0x33));
  c = static_cast<unsigned char>((c << 4) | (c >> 4));
  return static_cast<char>(c);
}

std::string binary_to_hex_string(const char* digest, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    unsigned char b = static_cast<unsigned char>(digest[i]);
    out.push_back(hex2char(b >> 4));
    out.push_back(hex2char(b));
  }
  return out;
}

std::string hex_to_binary_string(const char* beg, size_t size) {
  std::string out;
  out.reserve((size + 1) / 2);
  size_t i = 0;
  // An odd count: the first digit alone is the first byte.
  if (size % 2 == 1) {
    // "abc" therefore gives the bytes 0x0a and 0xbc; what remains has an even count, so beg[i + 1]
    // stays in range.
    int lo = char2hex(beg[0]);
    if (lo < 0) return std::string();
    out.push_back(static_cast<char>(lo));
    i = 1;
  }
  for (; i < size; i += 2) {
    int hi = char2hex(beg[i]);
    int lo = char2hex(beg[i + 1]);
    if (hi < 0 || lo < 0) return std::string();
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

// Reverses the bits within each byte; the order of the bytes is unchanged.
std::string binary_reverse(const char* digest, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[i] = charReverse(static_cast<unsigned char>(digest[i]));
  }
  return out;
}

std::string sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vsprintf(fmt, args);
  va_end(args);
  return out;
}

std::string vsprintf(const char* fmt, va_list args) {
  std::string out(STRING_SPRINTF_INITIAL_SIZE, '\0');
  for (;;) {
    va_list copy;
    // vsnprintf uses up its list, and a long text needs a second pass, so each pass works on a
    // fresh copy.
    va_copy(copy, args);
    // The string keeps room for its terminator, so size() + 1 bytes are ours.
    int len = std::vsnprintf(&out[0], out.size() + 1, fmt, copy);
    va_end(copy);
    if (len < 0) return std::string();  // the formatter failed: no text
    if (static_cast<size_t>(len) <= out.size()) {
      out.resize(static_cast<size_t>(len));
      return out;
    }
    // The first pass reported the full length, so the next one has exactly enough room.
    out.resize(static_cast<size_t>(len));
  }
}

std::string tolower(const std::string& s) {
  std::string out(s);
  // <cctype> takes an unsigned char value; a plain negative char is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toupper(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool startWith(const std::string& str, const std::string& prefix) {
  // compare clamps the count to str's length, so a str shorter than prefix simply does not match.
  return str.compare(0, prefix.size(), prefix) == 0;
}

bool endWith(const std::string& str, const std::string& prefix) {
  // The size test must come first: otherwise the subtraction wraps around and compare throws
  // out_of_range.
  return prefix.size() <= str.size() &&
         str.compare(str.size() - prefix.size(), prefix.size(), prefix) == 0;
}

void splitString(const std::string& full, const std::string& delim,
                 std::vector<std::string>& result) {
  result.clear();
  if (full.empty()) return;
  if (delim.empty()) {  // nothing to split at; searching for "" would never advance
    result.push_back(full);
    return;
  }
  size_t pos = full.find_first_not_of(delim);
  while (pos != std::string::npos && pos < full.size()) {
    size_t next = full.find(delim, pos);
    std::string piece = full.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    // Empty pieces are dropped, so ",,a,,b," split at "," gives just "a" and "b".
    if (!piece.empty()) result.push_back(piece);
    if (next == std::string::npos) break;
    pos = next + delim.size();
  }
}

std::string removeSpace(const std::string& old_str) {
  std::string out;
  out.reserve(old_str.size());
  for (char c : old_str) {
    // Only these three characters go; a carriage return stays.
    if (c != ' ' && c != '\t' && c != '\n') out.push_back(c);
  }
  return out;
}

// Cuts at the last dot: "a.tar.gz" gives "a.tar", and SuffixName gives "gz". Without a dot both
// return an empty string, not the name.
std::string FileName(const std::string& s) {
  size_t dot = s.rfind('.');
  return dot == std::string::npos ? std::string() : s.substr(0, dot);
}

std::string SuffixName(const std::string& s) {
  size_t dot = s.rfind('.');
  return dot == std::string::npos ? std::string() : s.substr(dot + 1);
}

std::string utf16_to_utf8(const std::wstring&) { return std::string(); }
std::wstring utf8_to_utf16(const std::string&) { return std::wstring(); }
std::string utf8_to_gbk(const std::string&) { return std::string(); }
std::string gbk_to_utf8(const std::string&) { return std::string(); }

}  // namespace string_helper
}  // namespace bs
