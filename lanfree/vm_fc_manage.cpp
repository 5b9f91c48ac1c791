// The Fibre Channel calls of the agent's LUN requests; see vm_fc_manage.h.
#include "vm_fc_manage.h"

#include "bl_directory.h"
#include "bl_log_manager.h"

#define FC_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

bool LunPathIsAcceptable(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  bool has_name = false;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (part == "." || part == "..") return false;
    if (!part.empty()) has_name = true;
    begin = end + 1;
  }
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return has_name;
}

bool GetAgentavailableTarget(std::vector<AdapterInfo>& avaliable_adapters_info) {
  FC_TRACE("get agent avaliable target wwn is begin");
  FC_Handler handler;
  const bool found = handler.Getonlineadapterwwn(avaliable_adapters_info);
  if (found) {
    FC_TRACE("get agent avaliable target wwn is done");
  } else {
    FC_TRACE("get agent avaliable target wwn failed");
  }
  return found;
}

bool MountFcLunToDir(const MountArgs& args) {
  if (!LunPathIsAcceptable(args.mount_dir)) {
    FC_TRACE("mount dir[%s] refused: not an absolute path below /", args.mount_dir.c_str());
    return false;
  }
  if (!bl::BlDirectory::BlDirIsExist(args.mount_dir) &&
      !bl::BlDirectory::BlDirCreate(args.mount_dir)) {
    FC_TRACE("create dir[%s]failed", args.mount_dir.c_str());
    return false;
  }
  FC_TRACE("mount agent lun[%d] adapter[%s] dir[%s] is begin", args.lun_num, args.target.c_str(),
           args.mount_dir.c_str());
  FC_Handler handler;
  const bool mounted = handler.AddScsi(args);
  if (mounted) {
    FC_TRACE("mount agent lun[%d] adapter[%s] dir[%s] is done", args.lun_num, args.target.c_str(),
             args.mount_dir.c_str());
  } else {
    FC_TRACE("mount agent lun[%d] adapter[%s] dir[%s] failed\n", args.lun_num,
             args.target.c_str(), args.mount_dir.c_str());
  }
  return mounted;
}

bool UmountFcLunDir(const std::string& dir) {
  if (!LunPathIsAcceptable(dir)) {
    FC_TRACE("unmount dir[%s] refused: not an absolute path below /", dir.c_str());
    return false;
  }
  FC_Handler handler;
  return handler.RemoveScsi(dir);
}

bool CheckFcLunMounted(const std::string& dir) {
  if (!LunPathIsAcceptable(dir)) {
    FC_TRACE("check dir[%s] refused: not an absolute path below /", dir.c_str());
    return false;
  }
  FC_Handler handler;
  return handler.CheckScsiMounted(dir);
}
