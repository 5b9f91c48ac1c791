// The text encodings of bl::BlUtil: URL percent-encoding, path escaping, bytes
// to hex and UUID dash removal. Stateless; the "C" locale's classification.
#include <cctype>
#include <cstdio>

#include "bl_util.h"

namespace bl {

// The hex digit of a 4-bit value, upper case.
static unsigned char ToHex(const unsigned char& x) {
  return static_cast<unsigned char>(x > 9 ? x + 55 : x + 48);
}

std::string BlUtil::BlUrlEncode(std::string& input) {
  std::string out;
  out.reserve(input.size() * 3);
  for (unsigned char c : input) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else if (std::isspace(c)) {
      out += '+';
    } else {
      out += '%';
      out += static_cast<char>(ToHex(static_cast<unsigned char>(c >> 4)));
      out += static_cast<char>(ToHex(static_cast<unsigned char>(c & 0x0F)));
    }
  }
  return out;
}

std::string BlUtil::BlPathEscape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') break;
    if (c == ' ' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

std::string BlUtil::BlHexToString(const unsigned char* hex_buffer, int hex_len, bool is_upper) {
  std::string out;
  if (hex_buffer == nullptr || hex_len <= 0) return out;
  out.reserve(static_cast<size_t>(hex_len) * 2);
  const char* digits = is_upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int i = 0; i < hex_len; ++i) {
    out += digits[hex_buffer[i] >> 4];
    out += digits[hex_buffer[i] & 0x0F];
  }
  return out;
}

std::string BlUtil::BlToUUID2(const std::string& uuid) {
  std::string out;
  out.reserve(uuid.size());
  for (char c : uuid) {
    if (c != '-') out += c;
  }
  return out;
}

}  // namespace bl
