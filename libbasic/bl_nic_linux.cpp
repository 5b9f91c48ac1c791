// Network interface queries of bl::BlNic. The interface table is parsed in the
// process; ping and ifconfig run as argument vectors after their arguments passed
// the checks of bl_net_check.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "bl_directory.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_net_check.h"
#include "bl_nic.h"

namespace bl {

namespace {

// A file that cannot be opened gives "", the same as an empty one. It is read to end of stream
// because files under /proc report no usable size.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TrimLeft(const std::string& text) {
  size_t i = text.find_first_not_of(" \t");
  return i == std::string::npos ? "" : text.substr(i);
}

// A name that fails the check counts as not virtual, so GetNicInfo keeps its record; the check
// comes before the name joins the path.
bool IsVirtualNic(const std::string& name) {
  if (!BlNetCheck::IsIfName(name)) return false;
  return BlDirectory::BlDirIsExist("/sys/devices/virtual/net/" + name + "/");
}

}  // namespace

namespace BlNic {

std::vector<DevCounters> _CountersFromProcNetDev(const std::string& text) {
  std::vector<DevCounters> table;
  std::istringstream lines(text);
  std::string line;
  // Drops the two header lines. A shorter text ends this loop early and the next one reads
  // nothing, so the table stays empty.
  for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
  }
  while (std::getline(lines, line)) {
    // The kernel pads the name to six columns but leaves no blank after the ':'
    // once the name and the first counter are long, so the split is at the ':'.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    DevCounters entry;
    entry.name = TrimLeft(line.substr(0, colon));
    // Reading stops at nine numbers or at the first non-number. "eth0: 1500 10 0 0 0 0 0 0 900 8"
    // gives fields[0] = 1500 received and fields[8] = 900 sent; with fewer than nine numbers the
    // sent count stays 0.
    std::istringstream numbers(line.substr(colon + 1));
    std::vector<uint64_t> fields;
    uint64_t value = 0;
    while (fields.size() < 9 && numbers >> value) fields.push_back(value);
    if (!fields.empty()) entry.recv_bytes = fields[0];
    if (fields.size() >= 9) entry.trans_bytes = fields[8];
    table.push_back(entry);
  }
  return table;
}

std::vector<std::string> _ScanNamesFromProcNetDev(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  // Two header lines and the first interface, which the kernel lists first: loopback.
  for (int skip = 0; skip < 3 && std::getline(lines, line); ++skip) {
  }
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    // The name is not trimmed here: "  eth0: 5" yields "  eth0".
    if (colon != std::string::npos) names.push_back(line.substr(0, colon));
  }
  return names;
}

bool GetNicInfo(std::vector<NicInfo>* nics) {
  std::ifstream in("/proc/net/dev");
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const DevCounters& entry : _CountersFromProcNetDev(text)) {
    // Loopback has a directory among the virtual devices, so it drops out here by kind, not by
    // position as in _ScanNamesFromProcNetDev.
    if (IsVirtualNic(entry.name)) continue;
    NicInfo nic;
    nic.name = entry.name;
    nic.mac_address = GetMacByName(entry.name);
    // A failed address query leaves the list empty, and the record is still added.
    GetIpAddrByName(entry.name, &nic.ip_addresses);
    nic.trans_size = entry.trans_bytes;
    nic.recv_size = entry.recv_bytes;
    nics->push_back(nic);
  }
  return true;
}

std::string GetLocalIp(int /*index_of_adaptor*/) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string result;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry may carry no address at all, so the null test must come before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
    if (std::strcmp(text, "0.0.0.0") != 0 && std::strcmp(text, "127.0.0.1") != 0) {
      result = text;
      // Leaves the loop instead of returning, so that the list is still freed below.
      break;
    }
  }
  freeifaddrs(list);
  return result;
}

std::string GetLocalIpFromSocket(int socket_fd) {
  // Room for an address of any family, so the family can be examined before the cast to the IPv4
  // form.
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  std::memset(&addr, 0, sizeof(addr));
  if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  if (addr.ss_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));
  return text;
}

std::string GetFirstMacAddress() {
  std::vector<NicInfo> nics;
  if (!GetNicInfo(&nics)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "GetNicInfo failed");
    return "";
  }
  if (nics.empty()) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "GetNicInfo:No Mac found");
    return "";
  }
  // The first record follows the order of /proc/net/dev; its address is "" when the address file
  // could not be read.
  return nics[0].mac_address;
}

bool TestConnection(const char* dest_ip) {
  if (dest_ip == nullptr || !BlNetCheck::IsHostOrAddress(dest_ip)) return false;
  // A named object lives until the function returns, and so spans the command below; an unnamed
  // temporary would be gone before it ran.
  BlFunction::CommandTimeLimit quick(BlFunction::kQueryCommandLimitSec);
  return BlFunction::ExeArgvOk({"ping", "-c", "3", dest_ip});
}

bool ScanLocalNics(std::vector<std::string>& nic_name_vec) {
  nic_name_vec.clear();
  // Replaces earlier contents, where GetNicInfo appends. An unreadable table becomes an empty text
  // and so an empty list.
  nic_name_vec = _ScanNamesFromProcNetDev(ReadWholeFile("/proc/net/dev"));
  return true;
}

bool ConfigIP(const char* iface, const char* ip, const char* netmask) {
  // Null arguments are refused silently, malformed ones with a log entry.
  if (iface == nullptr || ip == nullptr || netmask == nullptr) return false;
  if (!BlNetCheck::IsIfName(iface) || !BlNetCheck::IsIPv4(ip) || !BlNetCheck::IsIPv4(netmask)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "refused: iface or address malformed");
    return false;
  }
  BlFunction::CommandTimeLimit quick(BlFunction::kQueryCommandLimitSec);
  return BlFunction::ExeArgvOk({"ifconfig", iface, ip, "netmask", netmask});
}

bool GetHostIps(const std::string& host_name, std::vector<std::string>* ip_set) {
  struct hostent entry;
  struct hostent* result = nullptr;
  std::vector<char> buf(8192);
  int h_err = 0;
  // Starting as ERANGE makes a name that fails the check skip the lookup and land in the failure
  // branch below.
  int rc = ERANGE;
  if (BlNetCheck::IsHostOrAddress(host_name)) {
    // ERANGE means the buffer was too small. It doubles from 8192 bytes, and the eighth try, with
    // 1048576 bytes, is the last.
    while ((rc = gethostbyname_r(host_name.c_str(), &entry, buf.data(), buf.size(), &result,
                                 &h_err)) == ERANGE &&
           buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
  }
  // The lookup can return 0 and still have found nothing, in which case result is null; both tests
  // are needed.
  if (rc != 0 || result == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "gethostbyname failed:host_name = %s",
             host_name.c_str());
    return false;
  }
  // The address list points into buf, which must stay alive and unresized until this loop ends.
  for (char** addr = result->h_addr_list; addr != nullptr && *addr != nullptr; ++addr) {
    char text[INET_ADDRSTRLEN] = {0};
    if (result->h_addrtype == AF_INET && inet_ntop(AF_INET, *addr, text, sizeof(text)) != nullptr) {
      ip_set->push_back(text);
    }
  }
  return true;
}

}  // namespace BlNic

std::string GetMacByName(const std::string& nic_name) {
  // The name is checked before it becomes part of a path.
  if (!BlNetCheck::IsIfName(nic_name)) return "";
  return ReadWholeFile("/sys/class/net/" + nic_name + "/address");
}

void GetIpAddrByName(const std::string& nic_name, std::vector<std::string>* ip_addr) {
  if (nic_name.empty()) {
    std::cout << "iface can't be NULL!" << std::endl;
    return;
  }
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::perror("getifaddrs error");
    return;
  }
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The whole name must be equal, so "eth0" does not pick up the label "eth0:1".
    if (it->ifa_addr == nullptr || nic_name != it->ifa_name) continue;
    // Large enough for the text of either family.
    char text[INET6_ADDRSTRLEN] = {0};
    if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      uint32_t first_word;
      // Copying the first four bytes avoids reading the address through a pointer of another type;
      // ntohl then puts them in host order for the mask.
      std::memcpy(&first_word, &a6, sizeof(first_word));
      // The mask keeps the first ten bits, the link-local prefix fe80::/10. An address starting
      // fe80:0000 gives 0xfe800000 and is skipped; 2001:0db8 gives 0x20000000 and is kept.
      if ((ntohl(first_word) & 0xffc00000u) == 0xfe800000u) continue;
      inet_ntop(AF_INET6, &a6, text, sizeof(text));
      ip_addr->push_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text,
                sizeof(text));
      ip_addr->push_back(text);
    }
  }
  freeifaddrs(list);
}

}  // namespace bl
