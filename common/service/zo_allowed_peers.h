// ZoAllowedPeers: the peers an agent serves, from the "AllowedPeers" setting: a
// comma-separated list of IPv4 and IPv6 addresses and CIDR prefixes. An empty list
// serves every peer; a list that does not parse serves none, since it must never
// fall back to trusting everyone.
#ifndef COMMON_SERVICE_ZO_ALLOWED_PEERS_H_
#define COMMON_SERVICE_ZO_ALLOWED_PEERS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

class ZoAllowedPeers {
 public:
  // Takes the list as written. Blanks around an entry are ignored; an entry is an
  // address or an address, "/" and a prefix length in decimal (at most 32 for IPv4,
  // 128 for IPv6). Host bits below the prefix are ignored. True when every entry
  // parses, or when the text holds only blanks; otherwise false, *bad_entry names the
  // first entry that does not parse, and the object allows nobody.
  bool Parse(const std::string& text, std::string* bad_entry);
  // True when the list is empty: every peer is served.
  bool AllowsEveryone() const { return _any && _nets.empty(); }
  // Whether a peer at addr (IPv4, IPv6, or IPv4-mapped IPv6, compared as IPv4) is
  // served. Other address families never are, unless the list is empty.
  bool Allows(const sockaddr* addr) const;
  // The entries, as written, that admit a loopback address (one of 127.0.0.0/8, or ::1):
  // every guest with user-mode networking on this host connects from loopback.
  std::vector<std::string> LoopbackEntries() const;

 private:
  struct Net {
    int family;  // AF_INET or AF_INET6
    uint8_t bytes[16];
    int prefix_len;
    std::string text;  // as written
  };

  static bool _ParseEntry(const std::string& entry, Net* net);
  static bool _Matches(const Net& net, int family, const uint8_t* bytes);
  static bool _AdmitsLoopback(const Net& net);

  bool _any = true;
  std::vector<Net> _nets;
};

#endif  // COMMON_SERVICE_ZO_ALLOWED_PEERS_H_
