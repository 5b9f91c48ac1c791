#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bl_sysinfo.h"

namespace bl {

std::string BlSysInfo::GetProgramName() {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
  char target[256];
  std::memset(target, 0, sizeof(target));
  // A result of 256 means the target was cut: it is longer than 255 characters.
  ssize_t n = readlink(link, target, sizeof(target));
  if (n < 0 || n > 255) {
    std::puts("Current System Not Surport Proc.");
    return "";
  }
  const char* slash = std::strrchr(target, '/');
  std::string name = slash != nullptr ? slash + 1 : target;
  if (name.empty()) {
    std::puts("Get task fail.");
    return "";
  }
  return name;
}

}  // namespace bl
