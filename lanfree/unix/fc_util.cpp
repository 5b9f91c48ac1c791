// The port list of the host's adapters and WWN text replacement; see fc_util.h.
#include "fc_util.h"

#include "bl_log_manager.h"
#include "fc_info.h"

#define FC_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace FC_UTIL {

bool get_adapter_info(FC_Info& fc_info, std::vector<FC_Adapter_Info>& local_adapter_info) {
  FC_TRACE("get agent adapter info is begin");
  std::vector<Adapter_Attributes> adapters;
  if (!fc_info.get_adapter_info(adapters)) {
    FC_TRACE("get adapter info failed");
    return false;
  }
  for (const Adapter_Attributes& adapter : adapters) {
    for (uint32_t port = 0; port < adapter.ports; ++port) {
      Adapter_Port_Attributes attrs;
      // An unreadable port doesn't fail the call, so true can come with nothing appended;
      // Getonlineadapterwwn catches that by testing its own list for emptiness.
      if (!fc_info.adapter_port_attributes(adapter.adapter_name.c_str(),
                                           static_cast<int32_t>(port), attrs)) {
        continue;
      }
      FC_Adapter_Info info;
      info.adapter_name = adapter.adapter_name;
      // Ports in any state are kept here; Getonlineadapterwwn drops those whose state is not 2.
      info.adapter_status = static_cast<int32_t>(attrs.port_state);
      info.adapter_wwnn = adapter.node_wwn;
      info.adapter_wwnn_unix = convert_fc_wwn_scsi_pool(adapter.node_wwn);
      info.adapter_wwpn = attrs.port_wwn;
      info.adapter_wwpn_unix = convert_fc_wwn_scsi_pool(attrs.port_wwn);
      local_adapter_info.push_back(info);
    }
  }
  FC_TRACE("get agent adapter info is end");
  return true;
}

void replace_str(std::string& source, const std::string& old_value, const std::string& new_value) {
  // find() matches an empty string at every position, so the loop below would never end.
  if (old_value.empty()) return;
  size_t at = source.find(old_value);
  while (at != std::string::npos) {
    source.replace(at, old_value.size(), new_value);
    // Resuming past the inserted text keeps a new_value that contains old_value from looping
    // forever: "a" to "aa" turns "aba" into "aabaa", searching from 0, 2 and 5.
    at = source.find(old_value, at + new_value.size());
  }
}

}  // namespace FC_UTIL
