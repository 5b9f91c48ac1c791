// Checks of the names and addresses that the network functions hand to the kernel
// or to programs: interface labels, IPv4 texts, host names.
#ifndef LIBBASIC_BL_NET_CHECK_H_
#define LIBBASIC_BL_NET_CHECK_H_

#include <string>

namespace bl {
namespace BlNetCheck {

// 1 to 15 characters of [A-Za-z0-9_.:-], not "." or ".."; alias labels (eth0:1) pass.
bool IsIfName(const std::string& name);
// A dotted-quad IPv4 address, nothing else (no blanks, no shortened forms).
bool IsIPv4(const std::string& text);
// An IPv4 or IPv6 literal, or a host name of letters, digits, '.', '-' and '_' that
// does not begin with '-' (so it can never read as a program's option).
bool IsHostOrAddress(const std::string& text);

}  // namespace BlNetCheck
}  // namespace bl

#endif  // LIBBASIC_BL_NET_CHECK_H_
