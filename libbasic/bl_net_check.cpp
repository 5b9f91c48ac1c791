/*
 * Tests texts by length, character set and inet_pton, without resolving any name.
 */
#include "bl_net_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace bl {
namespace BlNetCheck {

namespace {

bool IsIfNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '-';
}

}  // namespace

bool IsIfName(const std::string& name) {
  // Linux interface names have 16 bytes including the terminator, hence 15.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!IsIfNameChar(c)) return false;
  }
  return true;
}

bool IsIPv4(const std::string& text) {
  in_addr addr;
  // c_str() ends at the first zero byte, so anything behind one would escape inet_pton.
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool IsHostOrAddress(const std::string& text) {
  if (text.empty() || text.size() > 253 || text.find('\0') != std::string::npos) return false;
  in6_addr addr6;
  // Literals are tried first because the character loop below refuses the ':' of IPv6.
  if (IsIPv4(text) || inet_pton(AF_INET6, text.c_str(), &addr6) == 1) return true;
  if (text[0] == '-' || text[0] == '.') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace BlNetCheck
}  // namespace bl
