// bl::BlSysInfo: static queries about the host and the running program. Keeps
// no state; every call gathers its facts afresh.
#ifndef LIBBASIC_BL_SYSINFO_H_
#define LIBBASIC_BL_SYSINFO_H_

#include <string>

namespace bl {

class BlSysInfo {
 public:
  // File name of the running executable without its directory; "" (with a
  // line on standard output) when it cannot be read.
  static std::string GetProgramName();
};

}  // namespace bl

#endif  // LIBBASIC_BL_SYSINFO_H_
