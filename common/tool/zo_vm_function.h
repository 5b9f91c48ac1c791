// Thread start and join, file-system free space, and collecting a shell command's
// output lines. Stateless: nothing is kept between calls.
#ifndef COMMON_TOOL_ZO_VM_FUNCTION_H_
#define COMMON_TOOL_ZO_VM_FUNCTION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "zo_common_info.h"

class ZoVmFunction {
 public:
  // Starts start_func(thread_param) on a new joinable thread with default attributes.
  // The caller owns the handle and must join or detach it; kZoNoThread when no thread
  // was started.
  static ZoThreadHandle ZoCreateThread(ZoThreadFunc start_func, void* thread_param);

  // Joins wait_object. milli_seconds == -1 waits without limit (seconds ignored);
  // otherwise until now + seconds + milli_seconds on the real-time clock. 0 when the
  // thread ended and was joined; -1 on time-out or error (the thread is then not joined).
  static int ZoWaitForObject(ZoThreadHandle wait_object, int milli_seconds, long seconds);

  // Free bytes (superuser-reserved blocks included) of the file system holding dev_path;
  // all bits set when it cannot be queried.
  uint64_t ZoGetVolumeRemainSize(char* dev_path);
};

// Runs cmd under the shell (fixed command texts only) and puts its standard output into
// resvec, one entry per line of at most 1023 characters, line feed removed; resvec is
// emptied first. The number of entries, or -1 when the command cannot be started. The
// exit status is not looked at.
int32_t DoShellExec(const char* cmd, std::vector<std::string>& resvec);

#endif  // COMMON_TOOL_ZO_VM_FUNCTION_H_
