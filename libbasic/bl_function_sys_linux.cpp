// System functions of bl::BlFunction: UUID texts, the IPv4 address test and
// the bind test of a TCP port.
#include <uuid/uuid.h>

#include <cstring>

#include "bl_function.h"
#include "bl_network.h"
#include "bl_regex.h"

namespace bl {

namespace BlFunction {

namespace {

const char kIPv4Pattern[] =
    "^(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])$";

}  // namespace

std::string BlGenerateUUID() {
  uuid_t uuid;
  uuid_generate(uuid);
  char text[256];
  std::memset(text, 0, sizeof(text));
  uuid_unparse(uuid, text);
  return text;
}

std::string BlGenerateUUID2() {
  std::string uuid = BlGenerateUUID();
  std::string out;
  for (char c : uuid) {
    if (c != '-') out += c;
  }
  return out;
}

bool IsValidIP(const std::string& ip) {
  // The pattern runs in newline mode, so a line break would let one good line
  // pass a text of several lines.
  if (ip.find_first_of("\r\n") != std::string::npos) return false;
  if (BlNetwork::IsIPv6(ip)) return true;
  return BlRegex::MatchConent(ip, kIPv4Pattern);
}

bool CheckPortIsInUse(const std::string& server_ip, int server_port) {
  // Port -1 would set up a local socket and first unlink the file named by
  // server_ip; only real TCP ports are tested.
  if (server_port < 0 || server_port > 65535) return true;
  BlNetwork endpoint;
  endpoint.NetSetCommWay(1);
  int ret = server_ip.find(':') != std::string::npos
                ? endpoint.NetInitV6(server_ip.c_str(), server_port)
                : endpoint.NetInit(server_ip, server_port);
  return ret != 0;
}

}  // namespace BlFunction

}  // namespace bl
