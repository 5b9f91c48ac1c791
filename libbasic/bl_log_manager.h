// The log calls (CommonLog, TraceLog, AccessLog, LogTrace) and bl::BlLogManager, the
// process-wide registry of log modules that owns one bl::BlLog per module.
//
// Start-up: SetLogDir / SetUserGroup / SetOutputLevel (optional), then Init, all before
// other threads log. Lines whose lower-cased text contains a sensitive word are dropped.
//
// A line holds values from outside (a peer's names and paths, a backup point's texts,
// libvirt's and programs' messages), so every text a line is built of is escaped on its
// way in (EscapeLogText): the only line break in a log file is the one the writer adds
// after each line, and no value can make a line of its own or pass for the agent's.
#ifndef LIBBASIC_BL_LOG_MANAGER_H_
#define LIBBASIC_BL_LOG_MANAGER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bl_log.h"
#include "bl_mutex.h"
#include "bl_pattern.h"

namespace bl {

// Formatting limit of every log call, terminating NUL included.
const int MAX_MSG_LEN = 10240;
// The output level that switches the sensitive-word filter off.
const int BL_LOG_LEVEL_SEC = -4630917;

// The level of a log line; GetLogLevelStr gives the name the line shows.
enum LogLevel : int { kLogTrace = 0, kLogDebug = 1, kLogInfo = 2, kLogWarn = 3, kLogError = 4 };

struct LogInfo {
  LogInfo() : _module_id(0) {}
  LogInfo(int32_t module_id, const std::string& module_name)
      : _module_id(module_id), _module_name(module_name) {}

  int32_t _module_id;
  std::string _module_name;
};

typedef std::vector<LogInfo> LogInfoSet;
typedef std::map<int32_t, BlLog*> LogObjectMap;

// text as a log line holds it: a backslash doubled; newline, carriage return and tab as
// \n, \r, \t; any other control character (C0, DEL, C1), each byte that is no part of
// valid UTF-8 and the Unicode line and paragraph separators as \xNN of each byte. Other
// valid UTF-8 stays as it is: a plain value reads as it was sent, and every text has one
// escaped form.
std::string EscapeLogText(const std::string& text);

class LogLineWriter;

class BlLogManager : public BlSingleton<BlLogManager> {
 public:
  // context: null or a LogInfoSet* of the caller's modules. Registers -1 "access",
  // -2 "system", -3 "debug" first; creates <exe dir>/log/ when no directory was set.
  bool Init(void* context) override;
  // Closes and releases every log file; the modules stay registered.
  bool UnInit(void* context) override;

  void SetLogDir(const std::string& log_dir);
  void SetOutputLevel(int level) { _log_level = level; }
  int GetOutputLevel() const { return _log_level; }
  void SetUserGroup(const std::string& user_group) { _user_group = user_group; }

  // True when written or dropped (level, filter); false when writing failed or the
  // module is not registered (the line then goes to standard error only). log_data is
  // written escaped (EscapeLogText): a caller's own line is one line whatever it holds.
  bool WriteLog(int level, int moduleID, const std::string& log_data);
  // True when the line must be dropped.
  bool FilterLog(const std::string& log);
  BlLog* GetLogObject(int moduleID);
  bool AddLogObject(int module_id);
  std::string GetModuleName(int module_id);

 private:
  friend class BlSingleton<BlLogManager>;
  // The log calls, which escape each field as they build a line and keep the line
  // ends of their own layouts.
  friend class LogLineWriter;
  BlLogManager();
  // WriteLog of a line whose every outside text is escaped already.
  bool _WriteLine(int level, int moduleID, const std::string& line);
  ~BlLogManager();

  LogInfoSet _log_modules;
  LogObjectMap _log_objects;
  std::string _log_dir;
  int _log_level;
  BlMutex _mutex;
  std::string _user_group;
};

}  // namespace bl

// Each call escapes every text it puts into its line (EscapeLogText), the message as
// format expanded; a line end that closes format itself is left out (the writer ends
// each line). A line longer than MAX_MSG_LEN - 1 is cut before the escape or character
// that does not fit.
//
// "HH:MM:SS|level|(thread)file:line|function:event|error_desc|message"
void CommonLog(int log_level, int module_id, const std::string& event,
               const std::string& error_desc, const std::string& file_path, int line_number,
               const std::string& function_name, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
// "HH:MM:SS|(thread)file:line|function|message\r\n", level 1 into module -2 "system".
void TraceLog(const std::string& file_path, int line_number, const std::string& function_name,
              const char* format, ...) __attribute__((format(printf, 4, 5)));
// "HH:MM:SS|level|from|user|event|error_desc|message" into modules -1 and -2.
void AccessLog(int log_level, const std::string& from, const std::string& user,
               const std::string& event, const std::string& error_desc, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
// "L=level:HH:MM:SS  file[line]  function:\r\n\tmessage".
void LogTrace(int log_level, int module_id, const char* file_path, int line_number,
              const char* function_name, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

std::string GetLogLevelStr(int level);
// Local time of day, HH:MM:SS.
std::string GetNowTime();

#endif  // LIBBASIC_BL_LOG_MANAGER_H_
