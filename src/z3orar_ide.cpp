/*
 * Turns the agent's request events and free-form messages into lines of one shared log manager.
 * InitLog gives that manager its directory and its single module. The request methods build their
 * text through ParseControllMsg and hand it to CommonLog with a level and the task id, while
 * OpRecord and LocalLog bypass that and write a time line followed by a message line themselves.
 */
#include "z3orar_ide.h"

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "bl_pattern.h"
#include "bl_time.h"
#include "bl_util.h"
#include "d3odiv_common.h"
#include "zo_agent_config.h"
#include "zo_common_error.h"
#include "zo_common_info.h"

namespace {

// Passed to CommonLog in place of __FILE__, so the logged path does not vary with the way the
// build names its sources.
const char kLogSource[] = "src/z3orar_ide.cpp";
const char kModuleName[] = "d3odiv";
const int kLevelInfo = 2;
const int kLevelError = 4;

bl::BlLogManager& LogManager() {
  return bl::BlSingleton<bl::BlLogManager>::Instance();
}

std::string NowText() {
  return bl::BlTime::Now(bl::BlTime::REALTIME).ToDateTime();
}

}  // namespace

bool D3ODIV_LOG::InitLog() {
  std::string log_dir;
  {
    // The block ends the life of config as soon as the path has been copied out.
    ZoSysConfig config;
    log_dir = config.GetLogPath();
  }
  // Creation is tried only when the directory is missing. If it fails, the log manager has not
  // been touched yet.
  if (!bl::BlDirectory::BlDirIsExist(log_dir) && !bl::BlDirectory::BlDirCreate(log_dir)) {
    return false;
  }
  LogManager().SetLogDir(log_dir);
  bl::LogInfoSet modules;
  bl::LogInfo agent;
  agent._module_id = D3U_LOG;
  agent._module_name = kModuleName;
  modules.push_back(agent);
  return LogManager().Init(&modules);
}

// Zero means success and is logged at info level; any other code is logged as an error with its
// number. A mount recovery of task 7 that succeeds gives "[task_id = 7] request: Mount Recovery:
// execution successful".
int D3ODIV_LOG::RqRtRecord(uint32_t ctl_code, uint64_t err_code, int32_t task_id) {
  std::string detail = "request: ";
  ParseControllMsg(ctl_code, detail);
  detail += " ";
  int level = kLevelInfo;
  if (err_code == 0) {
    detail += "execution successful";
  } else {
    detail += "execution failed, [error_code:" + bl::BlUtil::BlNumToString<uint64_t>(err_code) + "]";
    level = kLevelError;
  }
  CommonLog(level, D3U_LOG, "", "", kLogSource, __LINE__, "RqRtRecord", "[task_id = %d] %s",
            task_id, detail.c_str());
  return 0;
}

int D3ODIV_LOG::RqUnknownRecord(uint32_t ctl_code, int32_t task_id) {
  std::string detail = "request: ";
  ParseControllMsg(ctl_code, detail);
  detail += " closed without a reply: unknown control code";
  // Still the request's one result line: readers find every request's end by its name.
  CommonLog(kLevelError, D3U_LOG, "", "", kLogSource, __LINE__, "RqRtRecord",
            "[task_id = %d] %s", task_id, detail.c_str());
  return 0;
}

int D3ODIV_LOG::RqOpRecord(uint32_t ctl_code, int32_t task_id) {
  std::string detail = "processing requests received: ";
  ParseControllMsg(ctl_code, detail);
  CommonLog(kLevelInfo, D3U_LOG, "", "", kLogSource, __LINE__, "RqOpRecord",
            "[task_id = %d] %s", task_id, detail.c_str());
  return 0;
}

// The return value comes from the second write alone: 1 when it succeeded, 0 when it failed. The
// request methods, by contrast, return 0 in every case.
int D3ODIV_LOG::OpRecord(std::string dscrip, int64_t op) {
  LogManager().WriteLog(kLevelError, D3U_LOG, NowText() + "   ");
  const std::string line = "   " + dscrip + " " + bl::BlUtil::BlNumToString<int64_t>(op);
  return LogManager().WriteLog(kLevelError, D3U_LOG, line) ? 1 : 0;
}

bool D3ODIV_LOG::LocalLog(std::string dscrip, int32_t error_code, int32_t task_id) {
  std::string head = NowText() + "   ";
  // Zero and negative ids stand for messages that belong to no task.
  if (task_id <= 0) {
    head += "_SystemLog";
  } else {
    head += "_TaskLog_[task_id=" + bl::BlUtil::BlNumToString<int32_t>(task_id) + "]";
  }
  LogManager().WriteLog(kLevelError, D3U_LOG, head);

  std::string line = "   " + dscrip;
  if (error_code != 0) {
    std::string text;
    // Only positive codes are looked up. A negative code, or one without a row, gets the fallback
    // text: "open" with -1 is written as "   open__no error code".
    if (error_code > 0) {
      for (const ZoErrorMsg& row : G_ZoErrorMsgs) {
        if (row.error_code == error_code) {
          text = row.error_msg;
          break;
        }
      }
    }
    line += "__" + (text.empty() ? std::string("no error code") : text);
  }
  return LogManager().WriteLog(kLevelError, D3U_LOG, line);
}

// Appends and never clears, so callers put their own prefix in msg_str first. A code without a
// case is written as its decimal number, which keeps unknown requests identifiable in the log.
int D3ODIV_LOG::ParseControllMsg(uint32_t ctl_code, std::string& msg_str) {
  switch (ctl_code) {
    case ZOD_CTL_GET_BACKUP_SIZE: msg_str += "Get Backup Task Size:"; break;
    case ZOD_CTL_WHOLE_VM_RECOVERY: msg_str += "Start_Recovery_Task"; break;
    case ZOD_CTL_MOUNT_RECOVERY: msg_str += "Mount Recovery:"; break;
    case ZOD_CTL_OS_MOUNT_RECOVERY: msg_str += "Os Mount Recovery:"; break;
    case ZOD_CTL_GET_VM_XML: msg_str += "Get Vm XML:"; break;
    case ZOD_CTL_COMPARE_DATA: msg_str += "Compare Diff Data:"; break;
    case ZOD_CTL_DOWNLOAD_DISK: msg_str += "Download Disk:"; break;
    case ZOD_CTL_GET_DISK_INFO: msg_str += "Get Disk Info:"; break;
    case ZOD_CTL_SOURCE_DEDUP_BACKUP: msg_str += "Source Backup:"; break;
    default: msg_str += "ctl code " + bl::BlUtil::BlNumToString<uint32_t>(ctl_code); break;
  }
  return 0;
}
