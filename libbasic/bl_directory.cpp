/*
 * Splits and joins directory paths as plain text, and tests, creates and locates directories on
 * disk. The text helpers strip one trailing separator before looking for the last one, and do not
 * touch the file system. Creation builds a path prefix by prefix and falls back on the mkdir
 * command.
 */
#include "bl_directory.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bl_function.h"

namespace bl {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Index of the separator before the last component of an already stripped path.
size_t LastSeparator(const std::string& path) {
  // A backslash counts only when the path has no '/' at all.
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) pos = path.rfind('\\');
  return pos;
}

}  // namespace

std::string BlDirectory::BlAppendBackSlash(const std::string& dir_path) {
  if (dir_path.empty()) return std::string();
  if (IsSeparator(dir_path.back())) return dir_path;
  return dir_path + "/";
}

std::string BlDirectory::BlRemoveBackSlash(const std::string& dir_path) {
  if (dir_path.empty()) return std::string();
  if (IsSeparator(dir_path.back())) return dir_path.substr(0, dir_path.size() - 1);
  return dir_path;
}

// "/a/b/" gives "/a"; both "/a" and "a" give an empty string.
std::string BlDirectory::BlGetParentPath(const std::string& path) {
  std::string stripped = BlRemoveBackSlash(path);
  size_t pos = LastSeparator(stripped);
  if (pos == std::string::npos) return std::string();
  return stripped.substr(0, pos);
}

// Returns the last component, not the working directory: "/a/b/" gives "b".
std::string BlDirectory::BlGetCurrentPath(const std::string& path) {
  std::string stripped = BlRemoveBackSlash(path);
  size_t pos = LastSeparator(stripped);
  if (pos == std::string::npos) return stripped;
  return stripped.substr(pos + 1);
}

bool BlDirectory::BlDirIsExist(const std::string& dir_path) {
  struct stat st;
  return stat(dir_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BlDirectory::BlDirCreate(const std::string& create_path) {
  if (create_path.empty()) return false;
  // The added '/' makes the last component a prefix too, so the loop creates it as well: "a/b/"
  // yields "a", then "a/b".
  std::string path = BlAppendBackSlash(create_path);
  bool walked = true;
  // From the second character on, so a leading '/' never ends a prefix.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (BlDirIsExist(prefix)) continue;
    // A creator that won the race leaves the prefix in place: that is fine.
    if (mkdir(prefix.c_str(), 0750) != 0 && !(errno == EEXIST && BlDirIsExist(prefix))) {
      walked = false;
      break;
    }
  }
  if (walked && BlDirIsExist(path)) return true;
  // "--" keeps a path that begins with '-' from being read as an option.
  std::vector<std::string> argv = {"mkdir", "-p", "--", path};
  BlFunction::ExeArgvOk(argv);
  // The directory's presence decides the result, not the command's outcome.
  return BlDirIsExist(path);
}

bool BlDirectory::BlDirPathIsValid(const std::string& /*dir_path*/) { return true; }

// Gives the directory of the running executable, not the process's working directory.
std::string BlDirectory::BlDirGetCurrent() {
  std::vector<char> buf(1024);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink adds no terminator and cuts silently, so a full buffer may be a cut path and is
    // doubled.
    if (static_cast<size_t>(n) < buf.size()) {
      buf[n] = '\0';
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // dirname may alter its argument and return a pointer into it, so the result is copied while buf
  // still lives.
  return std::string(dirname(buf.data()));
}

}  // namespace bl
