#include "bl_log_manager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bl_auto_locker.h"
#include "bl_directory.h"
#include "bl_string.h"
#include "bl_thread.h"
#include "bl_time.h"

namespace {

const char* const FILTER_WORDS[] = {"pass", "key", "token", "pwd"};

// The source file name without directory and extension: src/a.b.ext gives a.b.
std::string ShortFileName(const std::string& file_path) {
  std::string name = bl::BlDirectory::BlGetCurrentPath(file_path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

unsigned long ThreadId() { return static_cast<unsigned long>(bl::BlThread::GetCurrentID()); }

// Expands the caller's format; the fixed fields are passed as %s arguments so a '%' in
// them is printed literally.
void FormatMessage(char* msg, const char* format, va_list args) {
  if (format == nullptr) {
    msg[0] = '\0';
    return;
  }
  if (std::vsnprintf(msg, bl::MAX_MSG_LEN, format, args) < 0) msg[0] = '\0';
}

void WriteStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

namespace bl {

BlLogManager::BlLogManager() : _log_level(0) {}

// The log objects are released only by UnInit: threads may still log during exit.
BlLogManager::~BlLogManager() {}

bool BlLogManager::Init(void* context) {
  _log_modules.push_back(LogInfo(-1, "access"));
  _log_modules.push_back(LogInfo(-2, "system"));
  _log_modules.push_back(LogInfo(-3, "debug"));
  if (_log_dir.empty()) {
    _log_dir = BlDirectory::BlDirGetCurrent() + "/log/";
    BlDirectory::BlDirCreate(_log_dir);
  }
  if (context == nullptr) return true;
  const LogInfoSet* modules = static_cast<const LogInfoSet*>(context);
  _log_modules.insert(_log_modules.end(), modules->begin(), modules->end());
  return true;
}

bool BlLogManager::UnInit(void* /*context*/) {
  BlAutoLocker lock(&_mutex);
  for (LogObjectMap::iterator it = _log_objects.begin(); it != _log_objects.end(); ++it) {
    delete it->second;
  }
  _log_objects.clear();
  return true;
}

void BlLogManager::SetLogDir(const std::string& log_dir) {
  _log_dir = log_dir;
  BlDirectory::BlDirCreate(_log_dir);
}

bool BlLogManager::WriteLog(int level, int moduleID, const std::string& log_data) {
  if (level < _log_level) return true;
  BlLog* log = GetLogObject(moduleID);
  if (log == nullptr) {
    if (!AddLogObject(moduleID)) {
      // Sensitive words stay out of the console as well.
      if (FilterLog(log_data)) return true;
      WriteStderr("using std out: module_id = " + std::to_string(moduleID) + "\n" + log_data +
                  "\n");
      return false;
    }
    log = GetLogObject(moduleID);
    if (log == nullptr) return false;
  }
  if (FilterLog(log_data)) return true;
  return log->Write(log_data);
}

bool BlLogManager::FilterLog(const std::string& log) {
  if (_log_level == BL_LOG_LEVEL_SEC) return false;
  BlString lower(log.c_str());
  lower.ToLowerCase();
  for (const char* word : FILTER_WORDS) {
    if (lower.Find(word) != nullptr) return true;
  }
  return false;
}

BlLog* BlLogManager::GetLogObject(int moduleID) {
  BlAutoLocker lock(&_mutex);
  LogObjectMap::iterator it = _log_objects.find(moduleID);
  return it == _log_objects.end() ? nullptr : it->second;
}

bool BlLogManager::AddLogObject(int module_id) {
  std::string name = GetModuleName(module_id);
  if (name.empty()) return false;
  BlLog* log = new BlLog();
  log->SetFileInfo(_log_dir + "/" + name, false);
  if (!_user_group.empty()) log->SetUserGroup(_user_group);
  BlAutoLocker lock(&_mutex);
  if (!_log_objects.insert(LogObjectMap::value_type(module_id, log)).second) delete log;
  return true;
}

std::string BlLogManager::GetModuleName(int module_id) {
  for (const LogInfo& info : _log_modules) {
    if (info._module_id == module_id) return info._module_name;
  }
  return std::string();
}

}  // namespace bl

std::string GetLogLevelStr(int level) {
  switch (level) {
    case bl::kLogTrace: return "trace";
    case bl::kLogDebug: return "debug";
    case bl::kLogInfo: return "info";
    case bl::kLogWarn: return "warn";
    case bl::kLogError: return "error";
    case bl::BL_LOG_LEVEL_SEC: return "sec";
    default: return "none";
  }
}

std::string GetNowTime() {
  std::string now = bl::BlTime::GetTimeString();
  size_t blank = now.find(' ');
  return blank == std::string::npos ? now : now.substr(blank + 1);
}

void CommonLog(int log_level, int module_id, const std::string& event,
               const std::string& error_desc, const std::string& file_path, int line_number,
               const std::string& function_name, const char* format, ...) {
  bl::BlLogManager& manager = bl::BlLogManager::Instance();
  if (log_level < manager.GetOutputLevel()) return;
  char msg[bl::MAX_MSG_LEN];
  va_list args;
  va_start(args, format);
  FormatMessage(msg, format, args);
  va_end(args);
  char line[bl::MAX_MSG_LEN];
  std::snprintf(line, sizeof(line), "%s|%s|(%lu)%s:%d|%s:%s|%s|%s", GetNowTime().c_str(),
                GetLogLevelStr(log_level).c_str(), ThreadId(), ShortFileName(file_path).c_str(),
                line_number, function_name.c_str(), event.c_str(), error_desc.c_str(), msg);
  manager.WriteLog(log_level, module_id, line);
}

void TraceLog(const std::string& file_path, int line_number, const std::string& function_name,
              const char* format, ...) {
  char msg[bl::MAX_MSG_LEN];
  va_list args;
  va_start(args, format);
  FormatMessage(msg, format, args);
  va_end(args);
  char line[bl::MAX_MSG_LEN];
  std::snprintf(line, sizeof(line), "%s|(%lu)%s:%d|%s|%s\r\n", GetNowTime().c_str(), ThreadId(),
                ShortFileName(file_path).c_str(), line_number, function_name.c_str(), msg);
  bl::BlLogManager::Instance().WriteLog(1, -2, line);
}

void AccessLog(int log_level, const std::string& from, const std::string& user,
               const std::string& event, const std::string& error_desc, const char* format, ...) {
  bl::BlLogManager& manager = bl::BlLogManager::Instance();
  if (log_level < manager.GetOutputLevel()) return;
  char msg[bl::MAX_MSG_LEN];
  va_list args;
  va_start(args, format);
  FormatMessage(msg, format, args);
  va_end(args);
  char line[bl::MAX_MSG_LEN];
  std::snprintf(line, sizeof(line), "%s|%s|%s|%s|%s|%s|%s", GetNowTime().c_str(),
                GetLogLevelStr(log_level).c_str(), from.c_str(), user.c_str(), event.c_str(),
                error_desc.c_str(), msg);
  manager.WriteLog(log_level, -1, line);
  manager.WriteLog(log_level, -2, line);
}

void LogTrace(int log_level, int module_id, const char* file_path, int line_number,
              const char* function_name, const char* format, ...) {
  bl::BlLogManager& manager = bl::BlLogManager::Instance();
  if (log_level < manager.GetOutputLevel()) return;
  char msg[bl::MAX_MSG_LEN];
  va_list args;
  va_start(args, format);
  FormatMessage(msg, format, args);
  va_end(args);
  char line[bl::MAX_MSG_LEN];
  std::snprintf(line, sizeof(line), "L=%d:%s  %s[%d]  %s:\r\n\t%s", log_level,
                GetNowTime().c_str(), ShortFileName(file_path != nullptr ? file_path : "").c_str(),
                line_number, function_name != nullptr ? function_name : "", msg);
  manager.WriteLog(log_level, module_id, line);
}
