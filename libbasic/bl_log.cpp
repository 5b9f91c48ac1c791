/*
 * Appends log lines to a file named after the local date. Write drives the work under the object's
 * mutex: it compares the date kept by Open with today's, changes the file when they differ, opens
 * one when none is open, then writes the line to the file and, in the foreground, to standard
 * error. SetFileInfo has to come first, since Open refuses an empty prefix.
 */
#include "bl_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "bl_function.h"
#include "bl_time.h"

namespace bl {

namespace {

std::string LocalDate() {
  std::string now = BlTime::GetTimeString();
  size_t blank = now.find(' ');
  return blank == std::string::npos ? now : now.substr(0, blank);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or no progress
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

BlLog::BlLog() : _fd(-1), _run_in_background(false) {}

BlLog::~BlLog() { Close(); }

void BlLog::SetFileInfo(const std::string& file_name, bool is_background) {
  _file_pre_path = file_name;
  _run_in_background = is_background;
}

void BlLog::SetUserGroup(const std::string& user_group) { _user_group = user_group; }

bool BlLog::Open() {
  if (_file_pre_path.empty()) return false;
  if (_fd >= 0 && !Close()) return false;
  std::string date = LocalDate();
  _file_full_path = _file_pre_path + "_" + date + ".log";
  _fd = open(_file_full_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (_fd < 0) {
    std::printf("BlFileLogger: can not open %s\n", _file_full_path.c_str());
    std::fflush(stdout);
    return false;
  }
  // The umask narrows the mode given to open, and a file that exists keeps its own, so the mode is
  // set here in both cases.
  fchmod(_fd, 0640);
  ChangeUserGroup();
  _date = date;
  return true;
}

bool BlLog::IsOpen() const { return _fd >= 0 && !_file_pre_path.empty(); }

bool BlLog::Close() {
  if (_fd < 0) return true;
  int rc = close(_fd);
  // Reset even when close fails, so that the same number is not closed twice.
  _fd = -1;
  return rc == 0;
}

void BlLog::ChangeUserGroup() {
  if (_user_group.empty()) return;
  std::vector<std::string> argv = {"chown", "--", _user_group, _file_full_path};
  BlFunction::CommandTimeLimit quick(BlFunction::kQueryCommandLimitSec);
  BlFunction::ExeArgvOk(argv);
}

bool BlLog::Write(const std::string& message) {
  if (!_mutex.Lock()) return false;
  // The whole date, so a file of an earlier month is never reused.
  if (_date != LocalDate()) {
    // The results are not needed here: after a failed Open _fd is -1, and the test below tries
    // once more.
    Close();
    Open();
  }
  if (!IsOpen() && !Open()) {
    _mutex.Unlock();
    return false;
  }
  std::string line = message;
  line += '\n';
  if (!WriteAll(_fd, line)) {
    // Closed so that the next line opens the file again.
    Close();
    _mutex.Unlock();
    return false;
  }
  if (!_run_in_background && !WriteAll(STDERR_FILENO, line)) {
    _mutex.Unlock();
    return false;
  }
  return _mutex.Unlock();
}

}  // namespace bl
