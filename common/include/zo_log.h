// The agent's one log macro: a line into its log module (D3U_LOG) at a named level
// (Trace, Debug, Info, Warn, Error), placed at the calling file, line and function:
//   ZO_LOG(Info, "mounted %s", dir.c_str());
// ZO_LOG_AS names the function itself, for a helper that reports as its operation.
#ifndef COMMON_INCLUDE_ZO_LOG_H_
#define COMMON_INCLUDE_ZO_LOG_H_

#include "bl_log_manager.h"
#include "zo_common_info.h"

#define ZO_LOG(level, ...) ZO_LOG_AS(__FUNCTION__, level, __VA_ARGS__)
#define ZO_LOG_AS(function, level, ...) \
  CommonLog(bl::kLog##level, D3U_LOG, "", "", __FILE__, __LINE__, function, __VA_ARGS__)

#endif  // COMMON_INCLUDE_ZO_LOG_H_
