/*
 * Keeps the agents' settings in the inherited key=value store and the client identity in a file of
 * its own. The constructor loads the settings file, getters look keys up in the loaded copy, and
 * setters change that copy, which reaches the disk only through SaveConfig. The host-id functions
 * work on the disk at once and need no SaveConfig. The two warning functions report keys that
 * would otherwise go unused in silence, and the path functions work from the install path, not
 * from settings.
 */
#include "zo_agent_config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "bl_util.h"

namespace {

const char kConfFile[] = "/etc/zo_agent/cd_agent.conf";
const char kHostidDir[] = "/etc/opt/vintrel";
const char kHostidFile[] = "/etc/opt/vintrel/hostid";
const char kClientVersion[] = "7.2.1103.104";
const size_t kHostidMaxLen = 32;

}  // namespace

ZoSysConfig::ZoSysConfig() {
  std::string path = GetCdConfFile();
  InitConfig(const_cast<char*>(path.c_str()));
}

ZoSysConfig::~ZoSysConfig() {
  UnInitConfig(nullptr);
}

void ZoSysConfig::SaveConfig() {
  UpdateConfig(bl::UM_WRITE);
}

namespace {

std::string TextSetting(bl::BlConfigFile& config, const char* key) {
  std::string value;
  config.GetValueAsString(key, &value);
  return value;
}

}  // namespace

std::string ZoSysConfig::GetServerIP() { return TextSetting(*this, "ServerIP"); }
std::string ZoSysConfig::GetUserName() { return TextSetting(*this, "UserName"); }
std::string ZoSysConfig::GetClientName() { return TextSetting(*this, "ClientName"); }
std::string ZoSysConfig::GetAPIKey() { return TextSetting(*this, "ApiKey"); }
std::string ZoSysConfig::GetControlIP() { return TextSetting(*this, "ControlIP"); }
std::string ZoSysConfig::GetDataIP() { return TextSetting(*this, "DataIP"); }

// A ClientUuid that is not empty wins over the host-id file. The file's text is cut at its first
// CR or LF: "abc\r\n" gives "abc", so a closing line break does not become part of the identity.
std::string ZoSysConfig::GetClientUUID() {
  std::string uuid = TextSetting(*this, "ClientUuid");
  if (!uuid.empty()) return uuid;
  std::string hostid = GetHostid();
  size_t end = hostid.find_first_of("\r\n");
  return end == std::string::npos ? hostid : hostid.substr(0, end);
}

// Absent means on, so dropping the line from the file does not switch encryption off. A value that
// is there must read as exactly 1: "0" and "2" both mean off.
bool ZoSysConfig::IsCryptoEnabled() {
  std::string value;
  if (!GetValueAsString("EnableCrypto", &value)) return true;
  return bl::BlUtil::BlStringToNum<int>(value) == 1;
}

bool ZoSysConfig::IsSafeEnabled() {
  std::string value;
  if (!GetValueAsString("SafeEnable", &value)) return false;
  return bl::BlUtil::BlStringToNum<int>(value) != 0;
}

int ZoSysConfig::GetClientType() {
  std::string value;
  if (!GetValueAsString("ClientType", &value) || value.empty()) return 1;
  return bl::BlUtil::BlStringToNum<int>(value);
}

namespace {

// A positive decimal number under key, else fallback. A value that is there but no such
// number ("abc", "0", "-5", "8x", one beyond int) is named in *warning, so that a typo
// does not pass for the default unnoticed.
int PositiveSetting(bl::BlConfigFile& config, const char* key, int fallback,
                    std::string* warning) {
  std::string value;
  if (!config.GetValueAsString(key, &value) || value.empty()) return fallback;
  long long number = 0;
  // INT_MAX, 2147483647, has ten digits, and the largest ten-digit number, 9999999999, fits a long
  // long, so the loop cannot overflow and the range check below sees the true value. Leading zeros
  // count toward the ten: "0000000064" gives 64, while an eleventh character makes the value
  // invalid.
  bool valid = value.size() <= 10;
  for (size_t i = 0; valid && i < value.size(); ++i) {
    valid = value[i] >= '0' && value[i] <= '9';
    number = number * 10 + (value[i] - '0');
  }
  if (valid && number >= 1 && number <= INT_MAX) return static_cast<int>(number);
  if (warning != nullptr) {
    *warning = std::string(key) + " \"" + value + "\" in " + kConfFile +
               " is not a positive number, using the default " + std::to_string(fallback);
  }
  return fallback;
}

}  // namespace

int ZoSysConfig::GetMaxRequests(std::string* warning) {
  return PositiveSetting(*this, "MaxRequests", 64, warning);
}
int ZoSysConfig::GetSendTimeout(std::string* warning) {
  return PositiveSetting(*this, "SendTimeout", 600, warning);
}
int ZoSysConfig::GetRecvTimeout(std::string* warning) {
  return PositiveSetting(*this, "RecvTimeout", 300, warning);
}
int ZoSysConfig::GetFrameTimeout(std::string* warning) {
  return PositiveSetting(*this, "FrameTimeout", 5, warning);
}
int ZoSysConfig::GetReplayTimeout(std::string* warning) {
  return PositiveSetting(*this, "ReplayTimeout", 120, warning);
}
std::string ZoSysConfig::GetAllowedPeers() { return TextSetting(*this, "AllowedPeers"); }
std::string ZoSysConfig::GetLunMountRoots() { return TextSetting(*this, "LunMountRoots"); }
bool ZoSysConfig::GetBootFileDirs(std::string* value) {
  // Cleared first, so a caller's old text cannot pass for the setting when the key is absent.
  value->clear();
  return GetValueAsString("BootFileDirs", value);
}

namespace {

// Every key a reader of this class looks up: this agent's first, then the product's.
const char* const kKnownKeys[] = {
    "MaxRequests", "SendTimeout", "RecvTimeout", "FrameTimeout", "ReplayTimeout",
    "LunMountRoots", "AllowedPeers", "BootFileDirs",
    "ServerIP", "UserName", "ClientName", "ApiKey", "ControlIP", "DataIP", "LogPath",
    "ClientUuid", "EnableCrypto", "SafeEnable", "ServerPort", "ClientType"};

// Edits (insert, delete, replace) from a to b, letter case ignored: "allowedpeers" is
// nearest to AllowedPeers.
size_t EditDistance(const std::string& a, const std::string& b) {
  // row[j] holds the edits from the part of a handled so far to the first j characters of b, so
  // one row does the work of the full table.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal keeps the previous row's value one column to the left, which is overwritten before
    // it is needed. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1: distance 1, the deletion
    // of "a".
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// A new setting must be added to kKnownKeys as well, or a file that spells it correctly is
// reported here.
std::vector<std::string> ZoSysConfig::UnknownKeyWarnings() {
  std::vector<std::string> warnings;
  for (const std::string& key : Keys()) {
    const char* nearest = kKnownKeys[0];
    size_t best = SIZE_MAX;
    bool known = false;
    for (const char* candidate : kKnownKeys) {
      // A match must be exact, letter case included, while EditDistance ignores case:
      // "allowedpeers" is at distance 0 from AllowedPeers and is still reported, with that name as
      // the hint.
      known = known || key == candidate;
      const size_t distance = EditDistance(key, candidate);
      if (distance < best) {
        best = distance;
        nearest = candidate;
      }
    }
    // "setting", not "key": the log drops every line that holds that word.
    if (!known) {
      warnings.push_back("unknown setting \"" + key + "\" in " + kConfFile +
                         " is ignored; the nearest known one is " + nearest);
    }
  }
  return warnings;
}

std::vector<std::string> ZoSysConfig::RepeatedKeyWarnings() {
  std::vector<std::string> warnings;
  for (const Repeat& repeat : Repeats()) {
    warnings.push_back("setting " + repeat.key + " is given more than once in " + kConfFile +
                       ": its first value \"" + repeat.taken + "\" is taken, \"" +
                       repeat.ignored + "\" is ignored");
  }
  return warnings;
}

void ZoSysConfig::SetServerIP(const std::string& server_ip) { SetKeyValue("ServerIP", server_ip); }
void ZoSysConfig::SetUserName(const std::string& user_name) { SetKeyValue("UserName", user_name); }
void ZoSysConfig::SetClientName(const std::string& client_name) {
  SetKeyValue("ClientName", client_name);
}
void ZoSysConfig::SetAPIKey(const std::string& api_key) { SetKeyValue("ApiKey", api_key); }
void ZoSysConfig::SetControlIP(const std::string& ip) { SetKeyValue("ControlIP", ip); }
void ZoSysConfig::SetDataIP(const std::string& ip) { SetKeyValue("DataIP", ip); }
void ZoSysConfig::SetLogPath(const std::string& log_path) { SetKeyValue("LogPath", log_path); }

// The identity goes to disk at once, the emptied ClientUuid only with SaveConfig. Until then an
// old ClientUuid in the file still wins in GetClientUUID for the next object that loads it.
void ZoSysConfig::SetClientUuid(const std::string& client_uuid) {
  // The identity lives in the host-id file, not in the settings file.
  SetKeyValue("ClientUuid", "");
  SetHostid(client_uuid);
}

void ZoSysConfig::SetCryptoEnabled(bool enbaled) {
  SetKeyValue("EnableCrypto", enbaled ? "1" : "0");
}

void ZoSysConfig::SetServerPort(int server_port) {
  SetKeyValue("ServerPort", bl::BlUtil::BlNumToString<int>(server_port));
}

std::string ZoSysConfig::GetCdConfFile() { return kConfFile; }

std::string ZoSysConfig::GetInstallPath() {
  return bl::BlDirectory::BlAppendBackSlash(bl::BlDirectory::BlDirGetCurrent());
}

std::string ZoSysConfig::_GetRelativePath() {
  // "opt" counts wherever it occurs, inside a longer directory name too.
  const std::string install = GetInstallPath();
  // In "/opt/zo_agent/bin/" the match is at 1, so the result starts at 5: "zo_agent/bin/". The
  // bound in the next line keeps substr from throwing when the path ends right after "opt".
  size_t at = install.find("opt");
  if (at == std::string::npos || at + 4 > install.size()) return std::string();
  return install.substr(at + 4);
}

std::string ZoSysConfig::_GetCommonRootPath() {
  return bl::BlDirectory::BlGetParentPath(bl::BlDirectory::BlGetParentPath(GetInstallPath()));
}

std::string ZoSysConfig::GetConfigPath() { return "/etc/" + _GetRelativePath(); }

// A relative path that holds zo_agent is replaced as a whole: "zo_agent/bin/" gives
// "/var/log/vintrel/", while "other/bin/" gives "/var/log/other/bin/".
std::string ZoSysConfig::GetLogPath() {
  std::string relative = _GetRelativePath();
  if (relative.find("zo_agent") != std::string::npos) relative = "vintrel/";
  return "/var/log/" + relative;
}

std::string ZoSysConfig::GetClientVerion() { return kClientVersion; }

// Asking for the path has a side effect, the missing directory's creation, also when the caller
// only wants to read or delete the file.
std::string ZoSysConfig::GetHostidPath() {
  if (!bl::BlDirectory::BlDirIsExist(kHostidDir)) bl::BlDirectory::BlDirCreate(kHostidDir);
  return kHostidFile;
}

std::string ZoSysConfig::GetHostid() {
  const std::string path = GetHostidPath();
  if (!bl::BlFile::BlFileIsExist(path)) return std::string();
  char buffer[kHostidMaxLen + 1];
  // Zeroed, and one byte longer than the read, so the text ends in NUL even when the file fills
  // all 32 bytes. When the open fails, the result is the empty string.
  memset(buffer, 0, sizeof(buffer));
  int64_t got = 0;
  bl::BlDataFile file;
  // Read-only: reading the identity never creates the file.
  if (!file.Open(path, true, false, false) ||
      !file.Read(buffer, 0, static_cast<int64_t>(kHostidMaxLen), &got) || got <= 0) {
    TraceLog(__FILE__, __LINE__, "GetHostid", "get hostid failed");
  }
  file.Close();
  return std::string(buffer);
}

void ZoSysConfig::SetHostid(std::string hostid) {
  const std::string path = GetHostidPath();
  if (!bl::BlFile::BlFileIsExist(path)) bl::BlFile::BlFileCreate(path);
  int64_t written = 0;
  bl::BlDataFile file;
  // An empty hostid fails here before the file is opened, so it cannot wipe a stored identity. A
  // write of fewer bytes than asked counts as a failure too.
  bool ok = !hostid.empty() && file.Open(path, false, false, false) &&
            file.Write(hostid.data(), 0, static_cast<int64_t>(hostid.size()), &written) &&
            written == static_cast<int64_t>(hostid.size());
  // A shorter identity must not keep the tail of the previous one.
  if (ok && ftruncate(file.GetFileHandle(), written) != 0) ok = false;
  if (!ok) {
    TraceLog(__FILE__, __LINE__, "SetHostid", "set hostid failed, hostid=%s", hostid.c_str());
  }
  file.Close();
}

// The second deletion is tried whatever the first comes to. The settings loaded in this object
// stay in memory, so a later SaveConfig writes them out again.
bool ZoSysConfig::ResetClientInfo() {
  const std::string hostid_path = GetHostidPath();
  TraceLog(__FILE__, __LINE__, "ResetClientInfo", "hostid_file_path:%s", hostid_path.c_str());
  bl::BlFile::BlFileDelete(hostid_path);
  const std::string conf_path = GetCdConfFile();
  TraceLog(__FILE__, __LINE__, "ResetClientInfo", "file_path:%s", conf_path.c_str());
  bl::BlFile::BlFileDelete(conf_path);
  return true;
}
