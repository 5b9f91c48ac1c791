// qemu-img command functions and the newest-backup-directory lookup.
#include "d3odiv_common_qemu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <json/json.h>

#include "bl_directory.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "d3odiv_json_reader.h"
#include "zo_log.h"

namespace {

const int kQemuAttempts = 5;

// Serialises reverts: a revert holds it across its check, apply and delete runs.
std::mutex mtx;

std::atomic<int> header_limit_sec{120};

bool ExitedCleanly(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RunWithRetries(const std::vector<std::string>& argv, const std::string& shown) {
  // A commit of a large image may run long: it is cut only once it stands still.
  bl::BlFunction::CommandProgressBound long_run;
  std::string output;
  for (int left = kQemuAttempts; left > 0; --left) {
    ZO_LOG_AS("ExecQemuCmd", Info, "exec cmd: %s", shown.c_str());
    int status = -1;
    // A failed image operation must not count: callers delete the overlay after a
    // commit and the snapshot after a revert.
    const bool ran = !argv.empty() && bl::BlFunction::ExeArgv(argv, output, status);
    if (ran && ExitedCleanly(status)) return true;
    if (!ran && errno == ETIMEDOUT) {
      // Killed for its time (a hung export): trying again would hang as long again.
      ZO_LOG_AS("ExecQemuCmd", Error, "%s did not end in time: killed", shown.c_str());
      return false;
    }
    ZO_LOG_AS("ExecQemuCmd", Error, "%s", output.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ZO_LOG_AS("ExecQemuCmd", Error, "loop count reached to 20 and exit.");
  return false;
}

std::vector<std::string> SplitAtBlanks(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A qcow2 image for qemu-img subcommands that take no format option: the format is
// named rather than probed, and no backing file is opened (what the image names as its
// backing file is never touched). Applying, deleting and checking internal snapshots
// need nothing of the backing chain.
std::string Qcow2ImageAlone(const std::string& path) {
  std::string quoted;
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return "json:{\"driver\":\"qcow2\",\"file\":{\"driver\":\"file\",\"filename\":\"" + quoted +
         "\"},\"backing\":null}";
}

// Where qemu-img looks for a backing file named relative to its overlay.
std::string BackingPathSeenFrom(const std::string& disk_file, const std::string& backing) {
  if (backing.empty() || backing[0] == '/') return backing;
  size_t slash = disk_file.rfind('/');
  if (slash == std::string::npos) return backing;
  return disk_file.substr(0, slash + 1) + backing;
}

}  // namespace

bool ExecQemuArgv(const std::vector<std::string>& argv) {
  return RunWithRetries(argv, bl::BlFunction::JoinArgv(argv));
}

void SetQemuHeaderTimeLimit(int seconds) { header_limit_sec = std::max(seconds, 1); }

bool ExecQemuHeaderArgv(const std::vector<std::string>& argv) {
  bl::BlFunction::CommandTimeLimit limit(header_limit_sec.load());
  return ExecQemuArgv(argv);
}

bool ExecQemuCmd(std::string cmd) {
  return RunWithRetries(SplitAtBlanks(cmd), cmd);
}

bool ParseQemuImageInfo(const std::string& output, QemuImageInfo* info) {
  const size_t open = output.find('{');
  if (open == std::string::npos) return false;
  Json::Value root;
  if (!D3ODivJson::ParseText(output.substr(open), root) || !root.isObject()) return false;
  QemuImageInfo read;
  const char* const keys[] = {"format", "backing-filename", "full-backing-filename",
                              "backing-filename-format"};
  std::string* const fields[] = {&read.format, &read.backing_name, &read.backing_full,
                                 &read.backing_format};
  for (size_t i = 0; i < 4; ++i) {
    const Json::Value* value = nullptr;
    if (!D3ODivJson::Member(root, keys[i], value) || !(value->isNull() || value->isString())) {
      return false;
    }
    *fields[i] = value->isString() ? value->asString() : std::string();
  }
  *info = read;
  return true;
}

bool QueryQemuImageInfo(const std::string& image, const std::string& format,
                        QemuImageInfo* info, std::string* output) {
  std::vector<std::string> argv = {"qemu-img", "info", "-U"};
  if (!format.empty()) {
    argv.push_back("-f");
    argv.push_back(format);
  }
  argv.push_back("--output=json");
  argv.push_back(image);
  int status = -1;
  bl::BlFunction::CommandTimeLimit limit(header_limit_sec.load());
  return bl::BlFunction::ExeArgv(argv, *output, status) && ExitedCleanly(status) &&
         ParseQemuImageInfo(*output, info);
}

std::string ProbeImageFormat(const std::string& image) {
  QemuImageInfo info;
  std::string output;
  if (!QueryQemuImageInfo(image, std::string(), &info, &output)) {
    ZO_LOG(Error, "get format of %s failed: %s", image.c_str(), output.c_str());
    return std::string();
  }
  if (info.format.empty()) {
    ZO_LOG(Error, "no format in info of %s: %s", image.c_str(), output.c_str());
  }
  return info.format;
}

int64_t Qcow2FullyAllocatedSize(uint64_t capacity) {
  std::string output;
  int status = -1;
  const std::vector<std::string> argv = {"qemu-img", "measure", "--output=json", "-O",
                                         "qcow2", "--size", std::to_string(capacity)};
  // It opens no file, but a program on a request's road never runs unbounded.
  bl::BlFunction::CommandTimeLimit limit(header_limit_sec.load());
  if (!bl::BlFunction::ExeArgv(argv, output, status) || !ExitedCleanly(status)) {
    ZO_LOG(Error, "measure of %llu bytes failed: %s", static_cast<unsigned long long>(capacity),
           output.c_str());
    return -1;
  }
  const size_t open = output.find('{');
  const size_t close = output.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return -1;
  Json::Value root;
  const Json::Value* allocated = nullptr;
  int64_t size = -1;
  if (D3ODivJson::ParseText(output.substr(open, close - open + 1), root) && root.isObject() &&
      D3ODivJson::Member(root, "fully-allocated", allocated) && allocated->isIntegral() &&
      D3ODivJson::ToInt64(*allocated, size) && size >= 0) {
    return size;
  }
  return -1;
}

bool RebaseBackingstore(std::string backingFile, std::string diskFile, std::string backingFormat,
                        std::string diskFormat) {
  if (backingFile.empty()) return true;
  if (backingFormat.empty()) {
    backingFormat = ProbeImageFormat(BackingPathSeenFrom(diskFile, backingFile));
    if (backingFormat.empty()) return false;
  }
  // The overlay's format is given, never probed: a file taken as raw elsewhere must not
  // be opened here as whatever its first bytes claim.
  return ExecQemuHeaderArgv({"qemu-img", "rebase", "-u", "-f", diskFormat, "-b", backingFile,
                             "-F", backingFormat, diskFile});
}

bool CommitOverlay(std::string diskFile) {
  return ExecQemuArgv({"qemu-img", "commit", "-f", "qcow2", diskFile});
}

bool RevertToInternalSnapshot(const std::string dest_path, const std::string snapshot_name) {
  std::lock_guard<std::mutex> lock(mtx);
  // Internal snapshots exist only in qcow2 images: the image is opened as qcow2 and
  // alone, never as whatever its first bytes or its backing name claim.
  const std::string image = Qcow2ImageAlone(dest_path);
  ExecQemuArgv({"qemu-img", "check", "-f", "qcow2", "-r", "all", image});
  bool reverted = ExecQemuArgv({"qemu-img", "snapshot", "-a", snapshot_name, image});
  if (!reverted) return false;
  return ExecQemuArgv({"qemu-img", "snapshot", "-d", snapshot_name, image});
}

bool CheckExecStatus(int status) {
  if (status == -1) {
    perror("exec failed");
    return false;
  }
  if ((status & 0x7f) != 0 || ((status >> 8) & 0xff) != 0) {
    ZO_LOG(Error, "exit status = [%d]\n", (status >> 8) & 0xff);
    return false;
  }
  ZO_LOG(Info, "exec cmd successfully.");
  return true;
}

int pox_system(const char* cmd_line) {
  if (cmd_line == nullptr) return -1;
  std::string output;
  int status = -1;
  if (!bl::BlFunction::ExeArgv({"/bin/sh", "-c", cmd_line}, output, status)) return -1;
  if (!output.empty()) ZO_LOG(Debug, "%s", output.c_str());
  return status;
}

std::string RemoveSpace(const std::string& old_str) {
  std::string kept;
  kept.reserve(old_str.size());
  for (char c : old_str) {
    if (c != ' ' && c != '\t' && c != '\n') kept.push_back(c);
  }
  return kept;
}

std::string GetAbsApiBackupDir(const std::string& backup_dir) {
  // The path form lists as the directory functions do: a link that leads to a directory
  // counts, and its target's time is what is compared (stat follows it).
  std::vector<std::string> dirs;
  bl::BlDirectory::BlDirGetSubDirsAndFiles(backup_dir, &dirs, nullptr);
  time_t latest = 0;
  std::string newest;
  for (const std::string& name : dirs) {
    const std::string path = backup_dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (st.st_mtime > latest) {
      latest = st.st_mtime;
      newest = path;
    }
  }
  ZO_LOG(Info, "GetApiBackupDir dir = %s", newest.c_str());
  return newest;
}

std::string GetAbsApiBackupDirAt(int dir_fd, const std::string& backup_dir) {
  std::vector<std::string> dirs;
  if (dir_fd >= 0) bl::BlDirectory::BlDirGetSubDirsAt(dir_fd, &dirs);
  time_t latest = 0;
  std::string newest;
  for (const std::string& name : dirs) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    if (st.st_mtime > latest) {
      latest = st.st_mtime;
      newest = backup_dir + "/" + name;
    }
  }
  ZO_LOG(Info, "GetApiBackupDir dir = %s", newest.c_str());
  return newest;
}

std::string GetAbsApiBackupDir(const std::string& backup_dir, std::vector<std::string>& dir_list) {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  bl::BlDirectory::BlDirGetSubDirsAndFiles(backup_dir, &dirs, &files);
  for (const std::string& name : dirs) {
    bool listed = false;
    for (const std::string& known : dir_list) {
      if (known == name) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      ZO_LOG(Info, "GetApiBackupDir dir = %s", name.c_str());
      return name;
    }
  }
  ZO_LOG(Info, "not found d3u backup dir");
  return std::string();
}
