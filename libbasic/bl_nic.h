// bl::BlNic: light network queries: the physical interfaces with their addresses
// and byte counters, local addresses, host addresses, a ping test, the names of the
// kernel's interface table, and setting an interface address. No state is kept.
#ifndef LIBBASIC_BL_NIC_H_
#define LIBBASIC_BL_NIC_H_

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

// One physical interface.
struct NicInfo {
  std::string name;
  std::string mac_address;  // as the interface's address file gives it, line end included
  std::vector<std::string> ip_addresses;  // IPv4, and IPv6 other than link-local
  uint64_t trans_size = 0;  // bytes sent since the interface came up
  uint64_t recv_size = 0;   // bytes received since the interface came up
};

namespace BlNic {

// One line of the kernel's interface table: the name and its byte counters.
struct DevCounters {
  std::string name;
  uint64_t recv_bytes = 0;
  uint64_t trans_bytes = 0;
};

// Appends one record per interface that has no directory under
// /sys/devices/virtual/net/, in the order of /proc/net/dev; false when that file
// cannot be opened.
bool GetNicInfo(std::vector<NicInfo>* nics);
// First IPv4 address other than 0.0.0.0 and 127.0.0.1; "" when none.
// index_of_adaptor takes no part.
std::string GetLocalIp(int index_of_adaptor);
// Local IPv4 address of a bound socket; "" when it has none or is no IPv4 socket.
std::string GetLocalIpFromSocket(int socket_fd);
std::string GetFirstMacAddress();
// True when "ping -c 3 <dest_ip>" exits with status 0; false for a null or
// malformed address, which runs nothing.
bool TestConnection(const char* dest_ip);
// Names of the interface table after its two header lines and its first interface,
// with the table's left padding kept. Always true.
bool ScanLocalNics(std::vector<std::string>& nic_name_vec);
// "ifconfig <iface> <ip> netmask <netmask>"; true on exit status 0. Null or
// malformed arguments run nothing and give false.
bool ConfigIP(const char* iface, const char* ip, const char* netmask);
// Appends the IPv4 addresses that host_name resolves to.
bool GetHostIps(const std::string& host_name, std::vector<std::string>* ip_set);

// Internal steps over captured texts.
// Interface lines of /proc/net/dev: received bytes are the first number after the
// name's ':', transmitted bytes the ninth.
std::vector<DevCounters> _CountersFromProcNetDev(const std::string& text);
std::vector<std::string> _ScanNamesFromProcNetDev(const std::string& text);

}  // namespace BlNic

// The interface's hardware address file as it reads, or "".
std::string GetMacByName(const std::string& nic_name);
// Appends the addresses configured under exactly that name (alias labels excluded),
// leaving out IPv6 link-local ones.
void GetIpAddrByName(const std::string& nic_name, std::vector<std::string>* ip_addr);

}  // namespace bl

#endif  // LIBBASIC_BL_NIC_H_
