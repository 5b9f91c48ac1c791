// The host's network set-up per interface (interfaces, hardware addresses, IPv4 and
// IPv6 addresses with alias labels, gateways of the routing table, name servers),
// and the changes made on it: addresses under new alias labels, gateway routes, and
// the address lines of the Red Hat 7 interface files. No state is kept.
#ifndef LIBBASIC_BL_NETWORK_MGT_H_
#define LIBBASIC_BL_NETWORK_MGT_H_

#include <cstdint>
#include <list>
#include <string>

namespace bl {

// One configured address.
struct IPInfo {
  std::string ifname;  // the label it is configured on: eth0, or an alias such as eth0:1
  std::string ip;
  std::string mask;
};

// One route with a gateway.
struct GatewayInfo {
  std::string ifname;
  std::string gateway;
  std::string dest_sub_net;  // "0.0.0.0" for a default route
};

// One interface.
struct BlNicInfo {
  std::string name;
  std::string macaddr;  // aa:bb:cc:dd:ee:ff, lower case
  uint64_t index = 0;   // carried along, never filled
  std::string regname;  // "null"
  std::list<IPInfo> ipinfo_list;
  std::list<GatewayInfo> gateway_list;
};

// Scan steps and lookups. Lists are appended to, never cleared.
bool GetMacAddr(std::string ifname, std::string& macaddr);
bool GetAllNic(std::list<BlNicInfo>& nicinfo_list);
bool GetIPInfo(std::list<IPInfo>& ipinfo_list);
// Writes each name server of the resolver into the log.
bool GetNSInfo();
bool GetGateway(std::list<GatewayInfo>& gatewayinfo_list);
bool IsDefaultGateWayExist(std::string ifname);
bool GetAdapterMajorNameByMac(std::string macaddr, std::string& majorname);
// 1 found (label in subname), 0 not found, -1 scan failed.
int GetAdapterSubNameByMacAndIp(std::string macaddr, std::string ip, std::string& subname);
// True when at least one of three echo requests to ip was answered.
bool TestConnection(const char* ip);

// Configuration changes.
bool AddIPAddr(const char* ifname, const char* IPaddr, const char* IPmask);
bool DelIPAddr(const char* ifname);
bool AddGatewayInfo(const char* gateway, const char* ip_addr, const char* net_mask,
                    bool is_default_gateway_exist);
bool DelGatewayInfo(const char* gateway);
bool AddIPInfoToFileForRH7(const char* ifname, const char* IPaddr, const char* IPmask,
                           const char* Gateway);
bool DelIPInfoFromFileForRH7(const char* ifname, const char* ip_addr);
bool DeleteNicIpaddrRecord(const std::string& config_dir, const std::string& ip_addr);
// Removes the IPADDR<n> lines whose value is exactly the address, with their
// NETMASK<n> and PREFIX<n> lines; a file without such a line stays as it is.
bool DelFileLineByCondition(const char* file_path, const char* ip_addr);
// Removes every line that holds `condition` (cut at its first line end) as plain text.
bool DeleteFileLineByCondition(const std::string& file_path, const std::string& condition);
std::string GetFrontStrByCondition(const std::string& source_str,
                                   const std::string& delete_condition);
int DelIpAdressByReSetReg(const std::string& ip_addr, const std::string& net_mask,
                          const std::string& gate_way, bool is_dhcp);

namespace NetWorkMgt {

bool ScanAllNetWorkInfo(std::list<BlNicInfo>& nicinfo_list);
bool CheckIP(std::string ip);
// Adds ip/mask under a new alias label of the interface with hardware address mac,
// then a route through gateway unless the interface knows it already.
bool AddIP(std::string mac, std::string ip, std::string mask, std::string gateway,
           bool is_update_conf);
// Removes ip from the interface with hardware address mac and its lines from the
// interface files.
bool DelIP(std::string mac, std::string ip, std::string mask, std::string gateway,
           bool is_update_conf);
bool DelAllIPs();

// Internal steps over captured data.
void _ParseRouteTable(const std::string& route_text, std::list<GatewayInfo>& gatewayinfo_list);
// Attaches addresses and gateways to the interfaces (the scan's steps after reading).
void _AttachToNics(const std::list<IPInfo>& ipinfo_list,
                   const std::list<GatewayInfo>& gatewayinfo_list,
                   std::list<BlNicInfo>& nicinfo_list);
// The next free alias label of ifname after the labels of its addresses; false when
// a label's number part is no number.
bool _NextAliasLabel(const BlNicInfo& nic, const std::string& ifname, std::string* label);
// Lines that report an echo reply.
int _CountReplyLines(const std::string& ping_output);
// The interface-file text without the lines of address ip; false when unchanged.
bool _WithoutAddress(const std::string& content, const std::string& ip, std::string* out);

}  // namespace NetWorkMgt

}  // namespace bl

#endif  // LIBBASIC_BL_NETWORK_MGT_H_
