// bl::BlLog: the daily log file of one log module, <prefix>_YYYY-MM-DD.log (mode 0640),
// switched when the local date changes. Each line is appended with a newline, written
// through at once, and echoed to standard error unless the object runs in the
// background. One mutex per object keeps lines whole. Owns its descriptor.
#ifndef LIBBASIC_BL_LOG_H_
#define LIBBASIC_BL_LOG_H_

#include <string>

#include "bl_mutex.h"

namespace bl {

class BlLog {
 public:
  BlLog();
  virtual ~BlLog();

  // Before the first Write: the path prefix <log dir>/<module name>, and whether the
  // echo to standard error is off.
  void SetFileInfo(const std::string& file_name, bool is_background);
  // user:group for chown of each newly opened file; empty leaves the owner alone.
  void SetUserGroup(const std::string& user_group);

  // Opens (creating or appending to) the file of the current local date.
  bool Open();
  bool IsOpen() const;
  bool Close();
  void ChangeUserGroup();
  // Appends message and a newline. A file that failed is reopened by the next Write.
  bool Write(const std::string& message);

 private:
  BlLog(const BlLog&);
  BlLog& operator=(const BlLog&);

  std::string _file_pre_path;
  int _fd;
  bool _run_in_background;
  BlMutex _mutex;
  // Local date (YYYY-MM-DD) of the open file; empty before the first open.
  std::string _date;
  std::string _user_group;
  std::string _file_full_path;
};

}  // namespace bl

#endif  // LIBBASIC_BL_LOG_H_
