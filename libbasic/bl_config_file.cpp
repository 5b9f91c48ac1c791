#include "bl_config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "bl_auto_locker.h"
#include "bl_log_manager.h"

namespace bl {

namespace {

const char kBlanks[] = " \t\n\r";

// Writes all of text to fd; false on any failed or stalled write.
bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

BlConfigFile::BlConfigFile() {}

BlConfigFile::~BlConfigFile() {}

bool BlConfigFile::InitConfig(void* context) {
  _config_path = context == nullptr ? GetDefaultPath() : std::string(static_cast<const char*>(context));
  return InitFromConfig();
}

bool BlConfigFile::UnInitConfig(void* /*context*/) { return true; }

std::string BlConfigFile::GetDefaultPath() { return std::string("./conf/") + "config.xml"; }

std::string BlConfigFile::LTrim(const std::string& input) {
  size_t start = input.find_first_not_of(kBlanks);
  return start == std::string::npos ? std::string() : input.substr(start);
}

std::string BlConfigFile::RTrim(const std::string& input) {
  size_t end = input.find_last_not_of(kBlanks);
  return end == std::string::npos ? std::string() : input.substr(0, end + 1);
}

std::string BlConfigFile::Trim(const std::string& input) { return LTrim(RTrim(input)); }

bool BlConfigFile::InitFromConfig() {
  BlAutoLocker lock(&_mutex);
  _kv_map.clear();
  _repeats.clear();
  if (_config_path.empty()) return false;

  // "e": close-on-exec; reading never creates the file.
  FILE* file = std::fopen(_config_path.c_str(), "rbe");
  if (file == nullptr) return false;

  // Lines of any length are read whole.
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t len;
  while ((len = getline(&line, &capacity, file)) >= 0) {
    std::string text(line, static_cast<size_t>(len));
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    // insert() keeps the first occurrence of a key.
    const auto added =
        _kv_map.insert(BlKVMap::value_type(Trim(text.substr(0, eq)), Trim(text.substr(eq + 1))));
    if (!added.second) {
      _repeats.push_back(
          Repeat{added.first->first, added.first->second, Trim(text.substr(eq + 1))});
    }
  }
  free(line);
  std::fclose(file);
  return true;
}

bool BlConfigFile::GetValueAsString(const std::string& key, std::string* value) {
  BlKVMap::const_iterator it = _kv_map.find(key);
  if (it == _kv_map.end()) return false;
  if (value != nullptr) *value = Trim(it->second);
  return true;
}

std::vector<std::string> BlConfigFile::Keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : _kv_map) keys.push_back(entry.first);
  return keys;
}

bool BlConfigFile::SetKeyValue(const std::string& key, const std::string& value) {
  _kv_map[key] = value;
  return true;
}

bool BlConfigFile::UpdateConfig(int updateMethod) {
  if (updateMethod == UM_READ) return InitFromConfig();
  return WriteToConfig();
}

bool BlConfigFile::WriteToConfig() {
  BlAutoLocker lock(&_mutex);

  // A symbolic link is kept and the file it names is replaced, so resolve it
  // first; mode and owner are those of the file that is replaced.
  std::string target = _config_path;
  mode_t mode = 0640;
  uid_t uid = 0;
  gid_t gid = 0;
  struct stat st;
  if (lstat(_config_path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (realpath(_config_path.c_str(), resolved) != nullptr) {
        target = resolved;
        if (stat(resolved, &st) != 0) st.st_mode = 0640, st.st_uid = 0, st.st_gid = 0;
      } else {
        st.st_mode = 0640, st.st_uid = 0, st.st_gid = 0;
      }
    }
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
  }

  std::string text;
  for (BlKVMap::const_iterator it = _kv_map.begin(); it != _kv_map.end(); ++it) {
    text += it->first + " = " + it->second + "\n";
  }

  // The new contents go to a temporary file beside the old one, which is
  // renamed over it only once fully written, so a failure keeps the old file.
  std::string temp = target + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open Config file failed: %s",
             _config_path.c_str());
    return false;
  }
  bool ok = WriteAll(fd, text) && fchmod(fd, mode) == 0;
  if (ok && uid != 0 && gid != 0) ok = fchown(fd, uid, gid) == 0;
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Write Config file failed: %s, err:%d",
             _config_path.c_str(), errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace bl
