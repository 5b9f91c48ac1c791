/*
 * Turns a written list of addresses and prefixes into binary form and tests peers against it bit
 * by bit. Parse replaces the whole list; before it has run, the object allows everyone, so it must
 * come before the first peer is tested. IPv4-mapped IPv6 is brought to plain IPv4 both in entries
 * of /96 and longer and in peer addresses, so that the two sides meet in one form. LoopbackEntries
 * reuses the same matching to find the entries that let local connections in.
 */
#include "zo_allowed_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

const char kBlanks[] = " \t\r\n";

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// A decimal prefix length of at most three digits, no sign, no blanks.
bool ParsePrefixLength(const std::string& text, int max, int* length) {
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > max) return false;
  *length = value;
  return true;
}

// The IPv4 address inside an IPv4-mapped IPv6 address.
const uint8_t* MappedV4(const in6_addr& addr) {
  return IN6_IS_ADDR_V4MAPPED(&addr) ? &addr.s6_addr[12] : nullptr;
}

}  // namespace

bool ZoAllowedPeers::_ParseEntry(const std::string& entry, Net* net) {
  *net = Net();
  std::memset(net->bytes, 0, sizeof(net->bytes));
  net->text = entry;
  const size_t slash = entry.find('/');
  const std::string address = entry.substr(0, slash);
  // inet_pton takes only numeric addresses: no host names, no zone ids, no short forms
  // of IPv4 such as "10.1".
  in6_addr v6;
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    net->family = AF_INET;
    std::memcpy(net->bytes, &v4, 4);
    net->prefix_len = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    net->family = AF_INET6;
    std::memcpy(net->bytes, &v6, 16);
    net->prefix_len = 128;
  } else {
    return false;
  }
  if (slash != std::string::npos &&
      !ParsePrefixLength(entry.substr(slash + 1), net->prefix_len, &net->prefix_len)) {
    return false;
  }
  // An IPv4-mapped entry is kept as the IPv4 prefix it names, as peers are compared.
  if (net->family == AF_INET6 && MappedV4(v6) != nullptr && net->prefix_len >= 96) {
    net->family = AF_INET;
    std::memmove(net->bytes, net->bytes + 12, 4);
    std::memset(net->bytes + 4, 0, 12);
    net->prefix_len -= 96;
  }
  return true;
}

bool ZoAllowedPeers::Parse(const std::string& text, std::string* bad_entry) {
  _nets.clear();
  _any = Trimmed(text).empty();
  if (_any) return true;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry =
        Trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    Net net;
    // An empty entry (",," or a trailing comma) is as suspect as a malformed one.
    if (entry.empty() || !_ParseEntry(entry, &net)) {
      // Entries parsed before the bad one go too. With _any false and _nets empty, AllowsEveryone
      // is false and Allows finds nothing to match.
      _nets.clear();
      if (bad_entry != nullptr) *bad_entry = entry;
      return false;
    }
    _nets.push_back(net);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool ZoAllowedPeers::_Matches(const Net& net, int family, const uint8_t* bytes) {
  if (net.family != family) return false;
  const int full = net.prefix_len / 8;
  if (std::memcmp(net.bytes, bytes, static_cast<size_t>(full)) != 0) return false;
  // For /20, two bytes are compared whole and the third under the mask 0xf0. For a full-length
  // prefix rest is 0, and the return below keeps the code from reading past the address. A /0
  // matches its whole family.
  const int rest = net.prefix_len % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (bytes[full] & mask);
}

bool ZoAllowedPeers::Allows(const sockaddr* addr) const {
  if (AllowsEveryone()) return true;
  if (addr == nullptr) return false;
  int family = addr->sa_family;
  const uint8_t* bytes = nullptr;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  } else if (family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    bytes = MappedV4(v6);
    if (bytes != nullptr) {
      family = AF_INET;
    } else {
      bytes = v6.s6_addr;
    }
  } else {
    return false;
  }
  for (const Net& net : _nets) {
    if (_Matches(net, family, bytes)) return true;
  }
  return false;
}

bool ZoAllowedPeers::_AdmitsLoopback(const Net& net) {
  if (net.family == AF_INET6) {
    const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return _Matches(net, AF_INET6, loopback);
  }
  // The prefix and 127.0.0.0/8 overlap when they agree on the shorter of the two.
  Net shorter = net;
  shorter.prefix_len = std::min(net.prefix_len, 8);
  const uint8_t loopback[4] = {127, 0, 0, 0};
  return _Matches(shorter, AF_INET, loopback);
}

std::vector<std::string> ZoAllowedPeers::LoopbackEntries() const {
  std::vector<std::string> entries;
  for (const Net& net : _nets) {
    if (_AdmitsLoopback(net)) entries.push_back(net.text);
  }
  return entries;
}
