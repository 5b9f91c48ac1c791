// Compiled into every fuzz target that contains the agent's log (tests/fuzz/CMakeLists.txt
// adds it): by default nothing is logged, so a run's output shows the fuzzer's
// statistics and findings only. ZO_FUZZ_LOG_DIR=<dir> (e.g. while reproducing a
// crash) writes every module's lines to files in <dir> instead.
#include <climits>
#include <cstdlib>
#include <string>

#include "bl_log_manager.h"

namespace {

// The modules the agent's code logs to; any id without a name goes to stderr.
const int kModuleIds = 64;

const bool kLogConfigured = [] {
  bl::BlLogManager& logs = bl::BlLogManager::Instance();
  const char* dir = std::getenv("ZO_FUZZ_LOG_DIR");
  if (dir == nullptr || *dir == '\0') {
    logs.SetOutputLevel(INT_MAX);
    return true;
  }
  // Init keeps a copy of the list.
  bl::LogInfoSet modules;
  for (int id = 0; id < kModuleIds; ++id) modules.push_back(bl::LogInfo(id, "module" + std::to_string(id)));
  logs.SetLogDir(dir);
  logs.Init(&modules);
  return true;
}();

}  // namespace
