// Network set-up scan and live changes: interface table, hardware addresses, the
// address list, the routing table and name servers; addresses on alias labels and
// gateway routes through the kernel's interface and routing requests.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_net_check.h"
#include "bl_network_mgt.h"
#include "bl_nic.h"

// Every line of this family carries the same source name, whichever file it is in.
#define NETMGT_LOG(...) TraceLog("bl_network_mgt_linux.cpp", __LINE__, __FUNCTION__, __VA_ARGS__)

namespace bl {

namespace {

// Owns an IPv4 stream socket for one interface or routing request.
class RequestSocket {
 public:
  // The socket carries no traffic; it is only a handle for ioctl requests. When socket() fails,
  // the descriptor stays negative, so users of this class test fd() before their first request.
  // SOCK_CLOEXEC closes it in programs started by exec, such as the ping run.
  RequestSocket() : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~RequestSocket() {
    if (_fd >= 0) close(_fd);
  }
  // Copying is barred because two owners would close the same descriptor, and the second close
  // could hit one opened in between.
  RequestSocket(const RequestSocket&) = delete;
  RequestSocket& operator=(const RequestSocket&) = delete;
  int fd() const { return _fd; }

 private:
  int _fd;
};

// Takes the address in network byte order, as inet_addr returns it. Family and address are the
// only fields written, so the caller zeroes the surrounding request first.
void SetIPv4(sockaddr* addr, in_addr_t value) {
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = value;
}

// The pointer must lead to the bare in_addr or in6_addr inside a socket address, not to the
// sockaddr itself. A failed conversion gives an empty text, which GetIPInfo takes as a reason to
// drop the entry.
std::string Dotted(const void* addr, int family) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (inet_ntop(family, addr, text, family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN) == nullptr) {
    return "";
  }
  return text;
}

// Eight hex digits in the kernel's byte order, least significant byte first.
bool RouteFieldToDotted(const std::string& field, std::string* dotted) {
  // Extra characters after the eighth are ignored. On false the output text is left untouched.
  if (field.size() < 8) return false;
  unsigned b[4];
  for (int i = 0; i < 4; ++i) {
    if (std::sscanf(field.substr(static_cast<size_t>(i) * 2, 2).c_str(), "%x", &b[i]) != 1) return false;
  }
  char text[32];
  // The bytes are printed from last to first: 0101A8C0 is read as 01, 01, A8, C0 and comes out as
  // 192.168.1.1.
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", b[3], b[2], b[1], b[0]);
  *dotted = text;
  return true;
}

}  // namespace

bool GetMacAddr(std::string ifname, std::string& macaddr) {
  RequestSocket sock;
  if (sock.fd() < 0) {
    NETMGT_LOG("socket error! errno = %d\n", errno);
    return false;
  }
  struct ifreq req;
  std::memset(&req, 0, sizeof(req));
  // A longer name is cut. The zeroed request keeps its last byte as the terminator, which strncpy
  // alone would not write for a name of full length.
  std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (ioctl(sock.fd(), SIOCGIFHWADDR, &req) != 0) {
    NETMGT_LOG("ioctl SIOCGIFHWADDR error! errno = %d\n", errno);
    return false;
  }
  const unsigned char* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  char text[32];
  // Two lower-case digits per byte matter here, because the lookups by hardware address compare
  // whole strings: 0A must appear as 0a to be found.
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3],
                hw[4], hw[5]);
  macaddr = text;
  return true;
}

bool GetAllNic(std::list<BlNicInfo>& nicinfo_list) {
  std::ifstream in("/proc/net/dev");
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const BlNic::DevCounters& entry : BlNic::_CountersFromProcNetDev(text)) {
    BlNicInfo nic;
    nic.name = entry.name;
    nic.regname = "null";
    // One interface whose hardware address cannot be read ends the whole scan with false, for
    // example one that disappears after the table was read. Entries appended before it stay in the
    // caller's list.
    if (!GetMacAddr(nic.name, nic.macaddr)) return false;
    nicinfo_list.push_back(nic);
  }
  return true;
}

bool GetIPInfo(std::list<IPInfo>& ipinfo_list) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    NETMGT_LOG("getifaddrs error! errno = %d\n", errno);
    return false;
  }
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may return entries without an address, so the pointer is tested before the family
    // is read.
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    IPInfo info;
    // For IPv4 this name is the address label, so an alias shows up as eth0:1 rather than eth0.
    // _AttachToNics and _NextAliasLabel both depend on that.
    info.ifname = it->ifa_name;
    if (family == AF_INET) {
      info.ip = Dotted(&reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, AF_INET);
      if (it->ifa_netmask != nullptr) {
        info.mask = Dotted(&reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, AF_INET);
      }
    } else if (family == AF_INET6) {
      info.ip = Dotted(&reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, AF_INET6);
      if (it->ifa_netmask != nullptr) {
        info.mask = Dotted(&reinterpret_cast<sockaddr_in6*>(it->ifa_netmask)->sin6_addr, AF_INET6);
      }
    } else {
      // Other families, such as the link-layer entries, carry no IP address and are left out.
      continue;
    }
    if (!info.ip.empty()) ipinfo_list.push_back(info);
  }
  // Freed after the loop, when names and addresses have already been copied into strings.
  freeifaddrs(list);
  return true;
}

bool GetNSInfo() {
  if (res_init() != 0) {
    NETMGT_LOG("res_init failed! errno = %d\n", errno);
    return false;
  }
  // res_init has loaded the resolver's configuration into _res; the second bound keeps the index
  // within the fixed array of MAXNS servers.
  for (int i = 0; i < _res.nscount && i < MAXNS; ++i) {
    NETMGT_LOG("Name Server:  %s\n", Dotted(&_res.nsaddr_list[i].sin_addr, AF_INET).c_str());
  }
  return true;
}

namespace NetWorkMgt {

void _ParseRouteTable(const std::string& route_text, std::list<GatewayInfo>& gatewayinfo_list) {
  std::istringstream lines(route_text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    char iface[256], dest[256], gateway[256];
    // Interface, destination and gateway are the first three columns. The width of 255 leaves room
    // for the terminator in each 256-byte buffer, and lines with fewer columns are skipped.
    if (std::sscanf(line.c_str(), "%255s %255s %255s", iface, dest, gateway) != 3) continue;
    // A zero gateway marks a directly connected network, which has no router to report.
    if (std::strncmp(gateway, "00000000", 8) == 0) continue;
    GatewayInfo info;
    info.ifname = iface;
    if (!RouteFieldToDotted(gateway, &info.gateway) || !RouteFieldToDotted(dest, &info.dest_sub_net)) {
      continue;
    }
    gatewayinfo_list.push_back(info);
  }
}

}  // namespace NetWorkMgt

bool GetGateway(std::list<GatewayInfo>& gatewayinfo_list) {
  std::ifstream in("/proc/net/route");
  if (!in) {
    NETMGT_LOG("errno = %d\n", errno);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  NetWorkMgt::_ParseRouteTable(text, gatewayinfo_list);
  return true;
}

// False means either that this interface has no default route or that the table could not be read.
// The name must be the device's own, without an alias suffix, since it is compared with the
// table's interface column.
bool IsDefaultGateWayExist(std::string ifname) {
  std::list<GatewayInfo> gateways;
  if (!GetGateway(gateways)) {
    NETMGT_LOG("get gate way info failed");
    return false;
  }
  for (const GatewayInfo& g : gateways) {
    if (g.ifname == ifname && g.dest_sub_net == "0.0.0.0") return true;
  }
  return false;
}

namespace NetWorkMgt {

void _AttachToNics(const std::list<IPInfo>& ipinfo_list,
                   const std::list<GatewayInfo>& gatewayinfo_list,
                   std::list<BlNicInfo>& nicinfo_list) {
  for (const IPInfo& ip : ipinfo_list) {
    // The owner is the part before the colon: eth0:1 belongs to eth0. Without a colon, find
    // returns npos and substr keeps the whole name.
    const std::string owner = ip.ifname.substr(0, ip.ifname.find(':'));
    for (BlNicInfo& nic : nicinfo_list) {
      if (nic.name == owner) {
        nic.ipinfo_list.push_back(ip);
        break;
      }
    }
  }
  for (const GatewayInfo& g : gatewayinfo_list) {
    for (BlNicInfo& nic : nicinfo_list) {
      if (nic.name == g.ifname) {
        nic.gateway_list.push_back(g);
        break;
      }
    }
  }
  // An interface without a route of its own takes, per address, the first gateway of
  // the whole table that lies in that address's network.
  for (BlNicInfo& nic : nicinfo_list) {
    // Tested once per interface, before its addresses are walked, so an interface with several
    // addresses can collect one gateway for each of them.
    if (!nic.gateway_list.empty()) continue;
    for (const IPInfo& ip : nic.ipinfo_list) {
      // Address and mask of an IPv6 entry both become INADDR_NONE, all bits set, so no ordinary
      // gateway matches them.
      const in_addr_t addr = inet_addr(ip.ip.c_str());
      const in_addr_t mask = inet_addr(ip.mask.c_str());
      for (const GatewayInfo& g : gatewayinfo_list) {
        if ((inet_addr(g.gateway.c_str()) & mask) == (addr & mask)) {
          nic.gateway_list.push_back(g);
          break;
        }
      }
    }
  }
}

bool ScanAllNetWorkInfo(std::list<BlNicInfo>& nicinfo_list) {
  std::list<IPInfo> ips;
  // The caller should pass an empty list: entries are appended, and a failure at a later step
  // leaves it partly filled.
  if (!GetAllNic(nicinfo_list) || !GetIPInfo(ips)) return false;
  _AttachToNics(ips, {}, nicinfo_list);
  std::list<GatewayInfo> gateways;
  if (!GetGateway(gateways)) return false;
  // Gateways go in after the addresses because the matching by network walks each interface's
  // address list. In the first call the gateway list is empty, so that step adds nothing.
  _AttachToNics({}, gateways, nicinfo_list);
  return true;
}

}  // namespace NetWorkMgt

bool GetAdapterMajorNameByMac(std::string macaddr, std::string& majorname) {
  std::list<BlNicInfo> nics;
  if (!NetWorkMgt::ScanAllNetWorkInfo(nics)) return false;
  for (const BlNicInfo& nic : nics) {
    // The first interface in table order wins when several share a hardware address. The match is
    // on exact text, and majorname is left alone when nothing matches or the scan fails.
    if (nic.macaddr == macaddr) {
      majorname = nic.name;
      return true;
    }
  }
  return false;
}

int GetAdapterSubNameByMacAndIp(std::string macaddr, std::string ip, std::string& subname) {
  std::list<BlNicInfo> nics;
  if (!NetWorkMgt::ScanAllNetWorkInfo(nics)) return -1;
  int found = 0;
  for (const BlNicInfo& nic : nics) {
    if (nic.macaddr != macaddr) continue;
    for (const IPInfo& info : nic.ipinfo_list) {
      if (info.ip == ip) {
        subname = info.ifname;
        // The search goes on after a hit, so the last matching label is the one returned. Without
        // a hit subname keeps its old value, which DelIP relies on to see an empty label.
        found = 1;
      }
    }
  }
  return found;
}

namespace NetWorkMgt {

int _CountReplyLines(const std::string& ping_output) {
  int count = 0;
  std::istringstream lines(ping_output);
  std::string line;
  while (std::getline(lines, line)) {
    // All three words are required because error lines also carry a sequence number: "icmp_seq=1
    // ttl=64 time=0.05 ms" counts, "icmp_seq=1 Destination Host Unreachable" does not.
    if (line.find("icmp_seq") != std::string::npos && line.find("ttl") != std::string::npos &&
        line.find("time") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace NetWorkMgt

bool TestConnection(const char* ip) {
  if (ip == nullptr || !BlNetCheck::IsHostOrAddress(ip)) return false;
  std::string output;
  int status = -1;
  BlFunction::CommandTimeLimit quick(BlFunction::kQueryCommandLimitSec);
  if (!BlFunction::ExeArgv({"ping", "-c", "3", ip}, output, status)) return false;
  // The answer rests on the reply lines alone; ping's exit status is not looked at, so one reply
  // out of three is enough.
  return NetWorkMgt::_CountReplyLines(output) > 0;
}

bool AddIPAddr(const char* ifname, const char* IPaddr, const char* IPmask) {
  if (ifname == nullptr || !BlNetCheck::IsIfName(ifname)) {
    NETMGT_LOG("interface name refused: %s", ifname == nullptr ? "(null)" : ifname);
    return false;
  }
  RequestSocket sock;
  if (sock.fd() < 0) {
    NETMGT_LOG("socket error! errno = %d\n", errno);
    return false;
  }
  struct ifreq req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
  // Both texts are checked before the first request, so a bad mask cannot leave
  // the address set without it.
  if (IPaddr == nullptr || !BlNetCheck::IsIPv4(IPaddr)) {
    NETMGT_LOG("inet_aton error! errno = %d\n", EINVAL);
    return false;
  }
  if (IPmask == nullptr || !BlNetCheck::IsIPv4(IPmask)) {
    NETMGT_LOG("inet_pton error! errno = %d\n", EINVAL);
    return false;
  }
  SetIPv4(&req.ifr_addr, inet_addr(IPaddr));
  if (ioctl(sock.fd(), SIOCSIFADDR, &req) != 0) {
    // EEXIST means the address is already there, so the method carries on and still sets the mask.
    if (errno != EEXIST) {
      NETMGT_LOG("ioctl SIOCSIFADDR error! errno = %d\n", errno);
      return false;
    }
    NETMGT_LOG("ioctl SIOCSIFADDR Warning! errno = %d\n , the ip address is already exist", errno);
  }
  // ifr_netmask shares its storage with ifr_addr in the request's union, so the mask may be
  // written only after the address request is done. The interface name lies outside that union and
  // is still in place.
  SetIPv4(&req.ifr_netmask, inet_addr(IPmask));
  if (ioctl(sock.fd(), SIOCSIFNETMASK, &req) != 0) {
    if (errno != EADDRNOTAVAIL) {
      NETMGT_LOG("ioctl SIOCSIFNETMASK error! errno = %d\n", errno);
      return false;
    }
    NETMGT_LOG("ioctl SIOCSIFNETMASK Warning! errno = %d\n , the ip netmask is already exist", errno);
  }
  return true;
}

bool DelIPAddr(const char* ifname) {
  // An empty label names no interface; the kernel answers ENODEV, read as gone.
  if (ifname == nullptr || (ifname[0] != '\0' && !BlNetCheck::IsIfName(ifname))) {
    NETMGT_LOG("interface name refused: %s", ifname == nullptr ? "(null)" : ifname);
    return false;
  }
  RequestSocket sock;
  if (sock.fd() < 0) {
    NETMGT_LOG("socket error! errno = %d\n", errno);
    return false;
  }
  struct ifreq req;
  std::memset(&req, 0, sizeof(req));
  std::strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
  SetIPv4(&req.ifr_addr, htonl(INADDR_ANY));
  if (ioctl(sock.fd(), SIOCSIFADDR, &req) == 0) return true;
  if (errno == ENODEV) {
    NETMGT_LOG("ioctl SIOCSIFADDR Warning! errno = %d ,the ip address is not exist\n ", errno);
    return true;
  }
  NETMGT_LOG("ioctl SIOCSIFADDR error! errno = %d\n", errno);
  return false;
}

bool AddGatewayInfo(const char* gateway, const char* ip_addr, const char* net_mask,
                    bool is_default_gateway_exist) {
  // The address and mask are needed only to work out a network route, so both may be null when no
  // default gateway exists yet.
  const bool texts_ok = gateway != nullptr && BlNetCheck::IsIPv4(gateway) &&
                        (!is_default_gateway_exist ||
                         (ip_addr != nullptr && net_mask != nullptr &&
                          BlNetCheck::IsIPv4(ip_addr) && BlNetCheck::IsIPv4(net_mask)));
  if (!texts_ok) {
    NETMGT_LOG("inet_aton error! errno = %d\n", EINVAL);
    return false;
  }
  RequestSocket sock;
  if (sock.fd() < 0) {
    NETMGT_LOG("socket error! errno = %d\n", errno);
    return false;
  }
  std::string dest = "0.0.0.0";
  std::string mask = "0.0.0.0";
  if (is_default_gateway_exist) {
    in_addr net;
    net.s_addr = htonl(ntohl(inet_addr(ip_addr)) & ntohl(inet_addr(net_mask)));
    dest = Dotted(&net, AF_INET);
    mask = net_mask;
  }
  struct rtentry route;
  std::memset(&route, 0, sizeof(route));
  SetIPv4(&route.rt_gateway, inet_addr(gateway));
  SetIPv4(&route.rt_dst, inet_addr(dest.c_str()));
  SetIPv4(&route.rt_genmask, inet_addr(mask.c_str()));
  route.rt_flags = RTF_UP | RTF_GATEWAY;
  // This request takes the metric plus one, so the kernel records the route with metric 99.
  route.rt_metric = 100;
  if (ioctl(sock.fd(), SIOCADDRT, &route) == 0) return true;
  // Kept aside because the log calls below may change errno before it is judged.
  const int err = errno;
  NETMGT_LOG("ioctl SIOCADDRT error! errno = %d\n", err);
  NETMGT_LOG("gatewey[%s],dest net[%s]", gateway, dest.c_str());
  // A route that is already present counts as success, and ESRCH is accepted as well; both are
  // still logged.
  return err == ESRCH || err == EEXIST;
}

bool DelGatewayInfo(const char* gateway) {
  RequestSocket sock;
  if (sock.fd() < 0) {
    NETMGT_LOG("socket error! errno = %d\n", errno);
    return false;
  }
  if (gateway == nullptr || !BlNetCheck::IsIPv4(gateway)) {
    NETMGT_LOG("inet_aton error! errno = %d\n", EINVAL);
    return false;
  }
  struct rtentry route;
  std::memset(&route, 0, sizeof(route));
  SetIPv4(&route.rt_gateway, inet_addr(gateway));
  // Destination and mask are zero, so the request names the default route through this gateway. A
  // network route added by AddGatewayInfo is not matched by it.
  SetIPv4(&route.rt_dst, htonl(INADDR_ANY));
  SetIPv4(&route.rt_genmask, htonl(INADDR_ANY));
  route.rt_flags = RTF_GATEWAY;
  if (ioctl(sock.fd(), SIOCDELRT, &route) != 0) {
    NETMGT_LOG("ioctl SIOCDELRT error! errno = %d\n", errno);
    return false;
  }
  return true;
}

int DelIpAdressByReSetReg(const std::string&, const std::string&, const std::string&, bool) {
  return 0;
}

namespace NetWorkMgt {

// False can also mean that the text was refused or that ping could not be run, not just that the
// address is silent.
bool CheckIP(std::string ip) { return TestConnection(ip.c_str()); }

bool _NextAliasLabel(const BlNicInfo& nic, const std::string& ifname, std::string* label) {
  bool any_alias = false;
  unsigned long highest = 0;
  for (const IPInfo& info : nic.ipinfo_list) {
    size_t colon = info.ifname.find(':');
    if (colon == std::string::npos) continue;
    const std::string number = info.ifname.substr(colon + 1);
    // Only the first character is checked: eth0:lan fails, while eth0:1a is read as 1.
    if (number.empty() || number[0] < '0' || number[0] > '9') return false;
    unsigned long value = std::strtoul(number.c_str(), nullptr, 10);
    if (!any_alias || value > highest) highest = value;
    any_alias = true;
  }
  char text[64];
  // The new number follows the highest one and gaps are not refilled: eth0:0 and eth0:3 lead to
  // eth0:4. With no alias at all the first label is eth0:0, which is why any_alias is tracked
  // apart from a highest value of 0.
  std::snprintf(text, sizeof(text), "%s:%d", ifname.c_str(),
                any_alias ? static_cast<int>(highest + 1) : 0);
  *label = text;
  return true;
}

bool AddIP(std::string mac, std::string ip, std::string mask, std::string gateway,
           bool /*is_update_conf*/) {
  std::string ifname;
  if (!GetAdapterMajorNameByMac(mac, ifname)) return false;
  std::list<BlNicInfo> nics;
  // The name lookup keeps its own scan to itself, so a second one is made for the addresses and
  // gateways used below. This snapshot predates the new address.
  if (!ScanAllNetWorkInfo(nics)) return false;
  std::string label;
  for (const BlNicInfo& nic : nics) {
    if (nic.name != ifname) continue;
    if (!_NextAliasLabel(nic, ifname, &label)) return false;
    break;
  }
  // Still empty when the interface was gone by the second scan; nothing has been changed up to
  // here.
  if (label.empty()) return false;
  if (!AddIPAddr(label.c_str(), ip.c_str(), mask.c_str())) return false;

  for (const BlNicInfo& nic : nics) {
    if (nic.macaddr != mac) continue;
    bool known = false;
    // The list may include a gateway matched by network from another interface's route, and that
    // one also counts as known.
    for (const GatewayInfo& g : nic.gateway_list) known = known || g.gateway == gateway;
    if (known) {
      NETMGT_LOG("the gateway[%s] in nic[%s] is exist", gateway.c_str(), ifname.c_str());
    } else {
      // The route's result is not the caller's concern: the address stands.
      AddGatewayInfo(gateway.c_str(), ip.c_str(), mask.c_str(), IsDefaultGateWayExist(ifname));
    }
    break;
  }
  return true;
}

bool DelIP(std::string mac, std::string ip, std::string /*mask*/, std::string /*gateway*/,
           bool /*is_update_conf*/) {
  // Only IPv4 is accepted, although the scan also lists IPv6 addresses, because the removal
  // request below works on IPv4 alone.
  if (!BlNetCheck::IsIPv4(ip)) {
    NETMGT_LOG("address refused: %s", ip.c_str());
    return false;
  }
  std::string label;
  // Only a failed scan stops here. When the address is not configured, the label stays empty,
  // DelIPAddr treats ENODEV as already gone, and the file lines are still cleaned up.
  if (GetAdapterSubNameByMacAndIp(mac, ip, label) == -1) return false;
  if (!DelIPAddr(label.c_str())) return false;
  // Runs only after the live removal succeeded, so a failure there leaves the files untouched. The
  // label does not narrow the work: every interface file in the directory is searched for the
  // address.
  return DelIPInfoFromFileForRH7(label.c_str(), ip.c_str());
}

bool DelAllIPs() { return false; }

}  // namespace NetWorkMgt

}  // namespace bl
