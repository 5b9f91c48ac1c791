// FC_UTIL: the ports of the host's adapters with their WWNs in both text forms, and the
// conversions between the WWN text of the HBA records ("0x20000025B5AA0001") and the
// colon form the backup server exchanges ("20:00:00:25:b5:aa:00:01").
#ifndef LANFREE_UNIX_FC_UTIL_H_
#define LANFREE_UNIX_FC_UTIL_H_

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

class FC_Info;

// One port of one adapter.
struct FC_Adapter_Info {
  std::string adapter_name;
  int32_t adapter_status = 0;  // the port's state, 2 = online
  std::string adapter_wwnn;    // the adapter's node WWN, the same for all its ports
  std::string adapter_wwnn_unix;
  std::string adapter_wwpn;    // the port's WWN
  std::string adapter_wwpn_unix;
};

namespace FC_UTIL {

// Appends every port of every adapter that fc_info (already loaded) can read; a port
// whose attributes cannot be read is left out. False when the adapters cannot be listed.
bool get_adapter_info(FC_Info& fc_info, std::vector<FC_Adapter_Info>& local_adapter_info);

// Replaces every occurrence of old_value, left to right; text put in is never searched
// again, so occurrences never overlap. An empty old_value changes nothing.
void replace_str(std::string& source, const std::string& old_value, const std::string& new_value);

// WWN text to colon form. A text without "0x" that holds a ':' is taken to be in colon
// form already and returned as it is.
inline std::string convert_fc_wwn_scsi_pool(const std::string& wwn) {
  if (wwn.find("0x") == std::string::npos && wwn.find(':') != std::string::npos) return wwn;
  if (wwn.size() < 2) return "";
  std::string colon;
  for (size_t at = 2; at < wwn.size(); at += 2) {
    if (!colon.empty()) colon += ':';
    colon += wwn.substr(at, 2);
  }
  std::transform(colon.begin(), colon.end(), colon.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return colon;
}

// Colon form to WWN text: every ':' removed, upper case, "0x" in front. Nothing else is
// checked, so a text that is no WWN simply matches no HBA record.
inline std::string convert_scsi_pool_fc_wwn(const std::string& wwn) {
  std::string text = wwn;
  replace_str(text, ":", "");
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "0x" + text;
}

}  // namespace FC_UTIL

#endif  // LANFREE_UNIX_FC_UTIL_H_
