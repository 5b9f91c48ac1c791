/*
 * Turns log calls into escaped lines and hands each to the log object of its module. A call
 * expands its format, builds the line field by field in a LogLineWriter and passes it to
 * _WriteLine, which applies the output level, finds or creates the module's BlLog, drops a line
 * with a filtered word and writes the rest. The manager's mutex guards the map of log objects
 * alone; the module list, directory, level and user group are read without it, so they have to be
 * set before other threads log.
 */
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

// Looked for in the lower-cased line, so they have to be lower case here. A match inside a longer
// word counts too: "monkey" holds "key" and drops its line.
const char* const FILTER_WORDS[] = {"pass", "key", "token", "pwd"};

// The source file name without directory and extension: src/a.b.ext gives a.b.
std::string ShortFileName(const std::string& file_path) {
  std::string name = bl::BlDirectory::BlGetCurrentPath(file_path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

unsigned long ThreadId() { return static_cast<unsigned long>(bl::BlThread::GetCurrentID()); }

// Expands the caller's format without the line breaks that close it (an older text's
// own, a program's output ending in one): the writer ends every line there anyway, and
// only a break with text after it could start a line, which is escaped.
std::string FormatMessage(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  char msg[bl::MAX_MSG_LEN];
  // A longer text is cut to MAX_MSG_LEN - 1 bytes; a negative return, which is a formatting error,
  // gives an empty message.
  if (std::vsnprintf(msg, sizeof(msg), format, args) < 0) return std::string();
  std::string text(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The length of the valid UTF-8 character at text[at] (of size bytes in all); 0 when the
// byte there starts none.
size_t Utf8Length(const unsigned char* text, size_t at, size_t size) {
  const unsigned char c = text[at];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong form
    if (c == 0xED) high = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length is tested first, so that a character cut off at the end of the text is refused
  // before bytes past the end are read.
  if (size - at < length || text[at + 1] < low || text[at + 1] > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (text[at + k] < 0x80 || text[at + k] > 0xBF) return 0;
  }
  return length;
}

// A valid character that still breaks or bends a line: a C1 control (U+0080..U+009F, a
// terminal's escape among them), the line or the paragraph separator.
bool BreaksLine(const unsigned char* ch, size_t length) {
  // ch has passed Utf8Length, so its second byte is at least 0x80 and the upper bound is enough:
  // C2 85 is a control, C2 A0 is not.
  return (length == 2 && ch[0] == 0xC2 && ch[1] <= 0x9F) ||
         (length == 3 && ch[0] == 0xE2 && ch[1] == 0x80 && (ch[2] == 0xA8 || ch[2] == 0xA9));
}

void AppendHex(std::string* out, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  *out += "\\x";
  *out += kDigits[c >> 4];
  *out += kDigits[c & 15];
}

// Appends text escaped to *out, whole escapes and characters only while out stays within
// limit bytes; false when something was left out.
bool AppendEscaped(std::string* out, const std::string& text, size_t limit) {
  // Read as unsigned: as signed char a byte from 0x80 up would be negative and pass for a control
  // below 0x20.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string piece;
  for (size_t at = 0; at < text.size();) {
    piece.clear();
    const unsigned char c = bytes[at];
    size_t used = 1;
    if (c == '\\') {
      piece = "\\\\";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(&piece, c);
    } else if (c < 0x80) {
      piece.assign(1, static_cast<char>(c));
    } else if ((used = Utf8Length(bytes, at, text.size())) == 0) {
      // Just this one byte is escaped; the next is tried afresh as the start of a character. The
      // bytes E2 41 thus become \xe2 followed by A.
      used = 1;
      AppendHex(&piece, c);
    } else if (BreaksLine(bytes + at, used)) {
      for (size_t k = 0; k < used; ++k) AppendHex(&piece, bytes[at + k]);
    } else {
      piece.assign(text, at, used);
    }
    // Tested before the append, so no escape is cut in two: with 10237 bytes in out and a limit of
    // 10239, the four bytes of \x1b stay out and the text ends there.
    if (out->size() + piece.size() > limit) return false;
    *out += piece;
    at += used;
  }
  return true;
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

std::string EscapeLogText(const std::string& text) {
  std::string out;
  AppendEscaped(&out, text, std::string::npos);
  return out;
}

// One line of a log call, built field by field within MAX_MSG_LEN - 1 bytes: the call's
// own layout as it is, every text from its caller escaped.
class LogLineWriter {
 public:
  LogLineWriter& Own(const std::string& text) {
    if (_full) return *this;
    // Cannot wrap below zero: neither Own nor Value lets _line grow beyond kLimit.
    const size_t room = kLimit - _line.size();
    _line.append(text, 0, room);
    _full = text.size() > room;
    return *this;
  }
  LogLineWriter& Value(const std::string& text) {
    // Once a field did not fit, the later ones are skipped, so a long line loses its tail and not
    // a piece from its middle.
    if (!_full) _full = !AppendEscaped(&_line, text, kLimit);
    return *this;
  }
  bool Write(int level, int module_id) const {
    // Not WriteLog: that would escape the line a second time, doubling its backslashes and turning
    // LogTrace's own line break into visible text.
    return BlLogManager::Instance()._WriteLine(level, module_id, _line);
  }

 private:
  static constexpr size_t kLimit = MAX_MSG_LEN - 1;
  std::string _line;
  bool _full = false;
};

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
  // context carries no type, so it has to point to a LogInfoSet whenever it is not null.
  // GetModuleName takes the first match, so the three entries above win over a caller's module
  // with the same id.
  const LogInfoSet* modules = static_cast<const LogInfoSet*>(context);
  _log_modules.insert(_log_modules.end(), modules->begin(), modules->end());
  return true;
}

bool BlLogManager::UnInit(void* /*context*/) {
  BlAutoLocker lock(&_mutex);
  // _WriteLine uses its BlLog after the lock is released, so no other thread may be logging now. A
  // later log call creates the objects anew.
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
  return _WriteLine(level, moduleID, EscapeLogText(log_data));
}

bool BlLogManager::_WriteLine(int level, int moduleID, const std::string& log_data) {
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
    // Looked up again because another thread may have put its object in first; the one in the map
    // is the one to use.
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
  // Init's own directory ends in a slash already; the doubled one is read as one. The false keeps
  // the echo to standard error on.
  log->SetFileInfo(_log_dir + "/" + name, false);
  if (!_user_group.empty()) log->SetUserGroup(_user_group);
  BlAutoLocker lock(&_mutex);
  // insert keeps an object that another thread put in meanwhile. Ours has no file open yet, as the
  // first Write opens it, so it can go.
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
  // Tested before the formatting, so that a line below the output level costs no expansion and no
  // escaping.
  if (log_level < bl::BlLogManager::Instance().GetOutputLevel()) return;
  va_list args;
  va_start(args, format);
  const std::string msg = FormatMessage(format, args);
  va_end(args);
  bl::LogLineWriter line;
  line.Own(GetNowTime() + "|" + GetLogLevelStr(log_level) + "|(" + std::to_string(ThreadId()) +
           ")")
      .Value(ShortFileName(file_path))
      .Own(":" + std::to_string(line_number) + "|")
      .Value(function_name)
      .Own(":")
      .Value(event)
      .Own("|")
      .Value(error_desc)
      .Own("|")
      .Value(msg)
      .Write(log_level, module_id);
}

// There is no level test up front as in CommonLog: the line is built first, and _WriteLine drops
// it when the output level is above 1.
void TraceLog(const std::string& file_path, int line_number, const std::string& function_name,
              const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string msg = FormatMessage(format, args);
  va_end(args);
  bl::LogLineWriter line;
  line.Own(GetNowTime() + "|(" + std::to_string(ThreadId()) + ")")
      .Value(ShortFileName(file_path))
      .Own(":" + std::to_string(line_number) + "|")
      .Value(function_name)
      .Own("|")
      .Value(msg)
      .Own("\r\n")
      .Write(1, -2);
}

void AccessLog(int log_level, const std::string& from, const std::string& user,
               const std::string& event, const std::string& error_desc, const char* format, ...) {
  if (log_level < bl::BlLogManager::Instance().GetOutputLevel()) return;
  va_list args;
  va_start(args, format);
  const std::string msg = FormatMessage(format, args);
  va_end(args);
  bl::LogLineWriter line;
  line.Own(GetNowTime() + "|" + GetLogLevelStr(log_level) + "|")
      .Value(from)
      .Own("|")
      .Value(user)
      .Own("|")
      .Value(event)
      .Own("|")
      .Value(error_desc)
      .Own("|")
      .Value(msg);
  // Each module's line is written by itself, so a failure of the access log does not keep the line
  // out of the system log.
  line.Write(log_level, -1);
  line.Write(log_level, -2);
}

void LogTrace(int log_level, int module_id, const char* file_path, int line_number,
              const char* function_name, const char* format, ...) {
  if (log_level < bl::BlLogManager::Instance().GetOutputLevel()) return;
  va_list args;
  va_start(args, format);
  const std::string msg = FormatMessage(format, args);
  va_end(args);
  bl::LogLineWriter line;
  // Null names become empty texts, since a std::string must not be built from a null pointer.
  line.Own("L=" + std::to_string(log_level) + ":" + GetNowTime() + "  ")
      .Value(ShortFileName(file_path != nullptr ? file_path : ""))
      .Own("[" + std::to_string(line_number) + "]  ")
      .Value(function_name != nullptr ? function_name : "")
      .Own(":\r\n\t")
      .Value(msg)
      .Write(log_level, module_id);
}
