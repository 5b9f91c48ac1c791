// The address lines of the Red Hat 7 interface files ("ifcfg-" + label under
// /etc/sysconfig/network-scripts/), written and removed in the process: a file is
// read, filtered and replaced by a renamed temporary file that keeps its mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "bl_net_check.h"
#include "bl_network_mgt.h"

#define NETMGT_LOG(...) TraceLog("bl_network_mgt_linux.cpp", __LINE__, __FUNCTION__, __VA_ARGS__)

namespace bl {

namespace {

const char kConfigDir[] = "/etc/sysconfig/network-scripts/";

bool ReadExisting(const std::string& path, std::string* content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  content->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file by a temporary file beside it, so a reader never sees half a
// file and a failed write leaves the old one whole. Mode and owner are kept.
bool ReplaceFile(const std::string& path, const std::string& content) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // A hidden name without "ifcfg-", so a temporary file left by a crash is never
  // read as an interface file.
  const size_t slash = path.rfind('/');
  std::string tmp = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
                    "/.bl_edit.XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content) && fchmod(fd, st.st_mode & 07777) == 0;
  if (ok && fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Owner cannot be kept (not root): the content matters more.
  }
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// KEY=value of one line; the value without blanks and one pair of enclosing quotes.
bool SplitKeyValue(const std::string& line, std::string* key, std::string* value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  if (value->size() >= 2 && (value->front() == '"' || value->front() == '\'') &&
      value->back() == value->front()) {
    *value = value->substr(1, value->size() - 2);
  }
  return true;
}

// The number part of an IPADDR key ("" for IPADDR itself); false for other keys.
bool IpaddrSuffix(const std::string& key, std::string* suffix) {
  static const std::string kPrefix = "IPADDR";
  if (key.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  *suffix = key.substr(kPrefix.size());
  for (char c : *suffix) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The lines of a text, each with its own line end (the last one may have none).
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t lf = content.find('\n', start);
    size_t end = lf == std::string::npos ? content.size() : lf + 1;
    lines.push_back(content.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace

std::string GetFrontStrByCondition(const std::string& source_str,
                                   const std::string& delete_condition) {
  if (delete_condition.empty()) return "";
  size_t pos = source_str.find(delete_condition);
  return pos == std::string::npos ? source_str : source_str.substr(0, pos);
}

namespace NetWorkMgt {

bool _WithoutAddress(const std::string& content, const std::string& ip, std::string* out) {
  const std::vector<std::string> lines = Lines(content);
  std::vector<std::string> suffixes;
  std::string key, value, suffix;
  for (const std::string& line : lines) {
    if (SplitKeyValue(line, &key, &value) && IpaddrSuffix(key, &suffix) && value == ip) {
      suffixes.push_back(suffix);
    }
  }
  if (suffixes.empty()) return false;

  out->clear();
  for (const std::string& line : lines) {
    bool drop = false;
    if (SplitKeyValue(line, &key, &value)) {
      for (const std::string& s : suffixes) {
        drop = drop || (key == "IPADDR" + s && value == ip) || key == "NETMASK" + s ||
               key == "PREFIX" + s;
      }
    }
    if (!drop) *out += line;
  }
  return true;
}

}  // namespace NetWorkMgt

bool DeleteFileLineByCondition(const std::string& file_path, const std::string& condition) {
  const std::string cut = GetFrontStrByCondition(GetFrontStrByCondition(condition, "\n"), "\r");
  std::string content;
  if (!ReadExisting(file_path, &content)) {
    NETMGT_LOG("read %s failed, errno = %d", file_path.c_str(), errno);
    return false;
  }
  if (cut.empty()) return true;
  std::string kept;
  bool changed = false;
  for (const std::string& line : Lines(content)) {
    if (line.find(cut) != std::string::npos) {
      changed = true;
    } else {
      kept += line;
    }
  }
  if (changed && !ReplaceFile(file_path, kept)) {
    NETMGT_LOG("delete [%s] line failed", cut.c_str());
    return false;
  }
  return true;
}

bool DelFileLineByCondition(const char* file_path, const char* ip_addr) {
  if (file_path == nullptr || ip_addr == nullptr) return false;
  std::string content;
  if (!ReadExisting(file_path, &content)) {
    NETMGT_LOG("read %s failed, errno = %d", file_path, errno);
    return false;
  }
  std::string kept;
  if (!NetWorkMgt::_WithoutAddress(content, ip_addr, &kept)) return true;
  if (!ReplaceFile(file_path, kept)) {
    NETMGT_LOG("delete [%s] line failed", ip_addr);
    return false;
  }
  return true;
}

bool DeleteNicIpaddrRecord(const std::string& config_dir, const std::string& ip_addr) {
  std::vector<std::string> files;
  if (!BlDirectory::BlGetFileNameList(config_dir, &files)) {
    NETMGT_LOG("get file nam list failed");
    return false;
  }
  for (const std::string& path : files) {
    if (path.find("ifcfg-") == std::string::npos) continue;
    if (!DelFileLineByCondition(path.c_str(), ip_addr.c_str())) {
      NETMGT_LOG("delete record ip (%s) failed", ip_addr.c_str());
      return false;
    }
  }
  return true;
}

bool DelIPInfoFromFileForRH7(const char* /*ifname*/, const char* ip_addr) {
  if (!BlDirectory::BlDirIsExist(kConfigDir)) {
    NETMGT_LOG("the dir %s is not exist , so return ", kConfigDir);
    return true;
  }
  return DeleteNicIpaddrRecord(kConfigDir, ip_addr == nullptr ? "" : ip_addr);
}

bool AddIPInfoToFileForRH7(const char* ifname, const char* IPaddr, const char* IPmask,
                           const char* Gateway) {
  // The label names the file and the values become lines: each is checked, so no
  // path leaves the directory and no value adds a line of its own.
  if (ifname == nullptr || IPaddr == nullptr || IPmask == nullptr || Gateway == nullptr ||
      !BlNetCheck::IsIfName(ifname) || !BlNetCheck::IsIPv4(IPaddr) ||
      !BlNetCheck::IsIPv4(IPmask) || (Gateway[0] != '\0' && !BlNetCheck::IsIPv4(Gateway))) {
    NETMGT_LOG("errno = %d\n", EINVAL);
    return false;
  }
  const std::string path = std::string(kConfigDir) + "ifcfg-" + ifname;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    NETMGT_LOG("errno = %d\n", errno);
    return false;
  }
  const std::string lines[] = {
      std::string("DEVICE=") + ifname + "\n", "NM_CONTROLLED=yes\n", "ONBOOT=yes\n",
      "IPV6INIT=yes\n", std::string("IPADDR=") + IPaddr + "\n", "BOOTPROTO=static\n",
      std::string("NETMASK=") + IPmask + "\n", std::string("GATEWAY=") + Gateway + "\n"};
  for (const std::string& line : lines) {
    ssize_t n = write(fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      NETMGT_LOG("errno = %d\n", errno);
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace bl
