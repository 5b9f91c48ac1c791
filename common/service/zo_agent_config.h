// ZoSysConfig: the agents' settings (key=value file "/etc/zo_agent/cd_agent.conf"), the
// client identity in the host-id file, and the install, configuration and log
// directories derived from where the running executable lies.
#ifndef COMMON_SERVICE_ZO_AGENT_CONFIG_H_
#define COMMON_SERVICE_ZO_AGENT_CONFIG_H_

#include <string>
#include <vector>

#include "bl_config_file.h"

class ZoSysConfig : public bl::BlConfigFile {
 public:
  // Loads the settings file; a missing or unreadable one leaves every setting absent.
  ZoSysConfig();
  // Discards unsaved changes.
  ~ZoSysConfig() override;

  // Rewrites the settings file from the in-memory settings.
  void SaveConfig();

  // Text settings come back trimmed; absent ones as the empty text.
  std::string GetServerIP();
  std::string GetUserName();
  std::string GetClientName();
  std::string GetAPIKey();
  std::string GetControlIP();
  std::string GetDataIP();
  // "ClientUuid", or the host-id file's text up to its first line break when that is empty.
  std::string GetClientUUID();
  // True when "EnableCrypto" is absent or reads as 1.
  bool IsCryptoEnabled();
  // True when "SafeEnable" reads as a number other than 0.
  bool IsSafeEnabled();
  // "ClientType" as a number; 1 when absent or empty.
  int GetClientType();
  // The numbers are decimal digits from 1 up; for a value that is present but none
  // (text, 0, a sign, too large) the default is returned and, when warning is given, a
  // line naming the key, the value and the default is stored there (untouched otherwise).
  // "MaxRequests": requests the agent serves at once; default 64.
  int GetMaxRequests(std::string* warning = nullptr);
  // "SendTimeout": seconds a send waits for the peer to accept a byte; default 600.
  int GetSendTimeout(std::string* warning = nullptr);
  // "RecvTimeout": seconds a receive of request data waits for the peer's next byte;
  // default 300.
  int GetRecvTimeout(std::string* warning = nullptr);
  // "FrameTimeout": seconds from the connect within which a request's whole frame must
  // arrive; default 5.
  int GetFrameTimeout(std::string* warning = nullptr);
  // "ReplayTimeout": seconds each command that the replay of interrupted work runs may
  // take before it is killed and the work kept for a later retry; default 120.
  int GetReplayTimeout(std::string* warning = nullptr);
  // "AllowedPeers": the addresses and prefixes the agent serves, as written (see
  // ZoAllowedPeers); empty when absent.
  std::string GetAllowedPeers();
  // "LunMountRoots": the directories below which LUNs may be mounted, as written;
  // empty when absent.
  std::string GetLunMountRoots();
  // "BootFileDirs": the directories below which a restored VM's boot files may lie, as
  // written; false when the setting is absent (an empty value is there).
  bool GetBootFileDirs(std::string* value);

  // One line for each key of the file that no setting reads, naming it and the known
  // key nearest to it (a misspelt AllowedPeers would leave every peer trusted unnoticed).
  std::vector<std::string> UnknownKeyWarnings();
  // One line for each later line of a key the file gives before, naming both values and
  // the one taken: the first (AllowedPeers= then AllowedPeers=192.0.2.10 serves every
  // peer).
  std::vector<std::string> RepeatedKeyWarnings();

  // Setters change the in-memory settings only; SaveConfig writes them.
  void SetServerIP(const std::string& server_ip);
  void SetUserName(const std::string& user_name);
  void SetClientName(const std::string& client_name);
  void SetAPIKey(const std::string& api_key);
  void SetControlIP(const std::string& ip);
  void SetDataIP(const std::string& ip);
  void SetLogPath(const std::string& log_path);
  // Stores an empty "ClientUuid" and writes client_uuid to the host-id file.
  void SetClientUuid(const std::string& client_uuid);
  void SetCryptoEnabled(bool enbaled);
  void SetServerPort(int server_port);

  std::string GetCdConfFile();
  // The executable's directory with a trailing "/"; empty when it cannot be read.
  std::string GetInstallPath();
  // "/etc/" + the relative path.
  std::string GetConfigPath();
  // "/var/log/" + the relative path, or "/var/log/vintrel/" when it names zo_agent.
  std::string GetLogPath();
  // The agent's version; reads no setting.
  static std::string GetClientVerion();
  // "/etc/opt/vintrel/hostid"; creates its directory when missing.
  std::string GetHostidPath();
  // At most the first 32 bytes of the host-id file, up to the first NUL.
  std::string GetHostid();
  // Writes hostid as the whole host-id file.
  void SetHostid(std::string hostid);
  // Deletes the host-id file and the settings file; always true.
  bool ResetClientInfo();

 private:
  friend class ZoSysConfigTestPeer;

  // Two levels above the executable's directory.
  std::string _GetCommonRootPath();
  // The install path after its first "opt" and the character that follows it.
  std::string _GetRelativePath();
};

#endif  // COMMON_SERVICE_ZO_AGENT_CONFIG_H_
