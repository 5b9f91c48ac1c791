// Thread types and log-module ids shared by the product's agents.
#ifndef COMMON_INCLUDE_ZO_COMMON_INFO_H_
#define COMMON_INCLUDE_ZO_COMMON_INFO_H_

#include <pthread.h>

// A POSIX thread id; all bits set (kZoNoThread) stands for "no thread".
typedef pthread_t ZoThreadHandle;
// A thread start function.
typedef void* (*ZoThreadFunc)(void*);

const ZoThreadHandle kZoNoThread = static_cast<ZoThreadHandle>(-1);

// Log module of each supported virtualization platform; this agent writes D3U_LOG,
// registered under the name "d3odiv".
enum ZoVmLogType : int {
  D3U_LOG = 8,
};

#endif  // COMMON_INCLUDE_ZO_COMMON_INFO_H_
