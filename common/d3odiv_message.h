// ZAVIvidado: one control message of the protocol between the backup server
// and the agent: the JSON text received, the value parsed from it and the
// value to send, with the framing of a message and the Format (sender) and
// Parse (receiver) operations of every request and acknowledgement. The agent
// parses requests and formats acknowledgements; the server's half (formatting
// requests, parsing acknowledgements) lives in the same class.
//
// Ownership: the object owns its text and JSON values, never the socket in
// _sock_fd. One object serves one thread.
//
// Parse operations: false when the text is not JSON, and false when a value
// cannot be converted to its output (text where a number is wanted, an array
// where text is wanted, a number out of range, a key looked up in a
// non-object, nesting of 1000 levels): the message is refused and goes no
// further. Outputs are assigned key by key in the order of the message, so a
// refused message may have set the outputs read before the bad key. No
// exception leaves a Format or Parse operation.
#ifndef COMMON_D3ODIV_MESSAGE_H_
#define COMMON_D3ODIV_MESSAGE_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "d3odiv_common.h"

struct MountArgs;

class ZAVIvidado {
 public:
  ZAVIvidado();
  ~ZAVIvidado();

  // Framing (control message and acknowledgement).
  // Takes the text to parse; a caller done with its own text moves it in, so a body is
  // held once.
  bool pushMessage(std::string msg);
  // The styled text of the body to send: tab indentation, keys in byte order,
  // a final newline.
  std::string getWriteMsg();
  // A new frame (release it with free) around data_len bytes of data; null for
  // no data or a body the length fields cannot hold. msg_len gets its length.
  char* AddMsgHeaders(int type, const char* data, uint64_t data_len, uint64_t& msg_len);
  // The result code of the body to send: its "error_code", or "err_code" (codes 17
  // and 20); 0 when it holds neither.
  int WrittenResultCode();
  // Puts code in place of that result code, under the key the body holds.
  void ReplaceWrittenResultCode(int code);
  // Reads one frame from _sock_fd; data gets the body text up to its first NUL.
  bool RcvMsgData(std::string& data);

  bool ParseCtlCode(int& ctl_code);
  bool ParseMsgId(int& task_id);

  // The generic acknowledgement.
  bool FormatAckMsg(int error_code);
  // Not JSON or refused: error_code 250 and false.
  bool ParseAckMsg(int& error_code);
  void FormatStartBackupAckMsg(int error_code);
  bool ParseStartBackupAckMsg(int& error_code);
  void FormatSaveVmXMLAckMsg(int error_code);
  bool ParseSaveVmXMLAckMsg(int& error_code);
  // Sets "task_id" and "ctl_code" on top of what the body holds.
  bool FormatSendMsg(int task_id, ZodCtlCode code);
  // Reads nothing: always false.
  bool ParseSendMsg(int& task_id, ZodCtlCode& code);

  // JSON form of a data record and the file-information message.
  bool FormatSendDataMsg(uint64_t offset, uint64_t len, int is_finish);
  bool ParseSendDataMsg(uint64_t& offset, uint64_t& len, int& is_finish);
  bool FormatFileInfoMsg(std::string file_path, int bitmap);
  bool ParseFileInfoMsg(std::string& file_path, int& bitmap);

  // Backup requests (codes 2, 3, 12, 13, 14, 15, 16) and acknowledgements.
  void FormatGetBackupSizeMsg(const std::string& uuid, const std::vector<std::string>& backupDisks);
  bool ParseGetBackupSizeMsg(std::string& uuid, std::unordered_set<std::string>& backup_disks);
  void FormatGetBackupSizeAckMsg(int error_code, uint64_t bksize, bool raw_format,
                                 uint64_t real_total_size);
  // A non-zero "error_code" is stored and answers false; the sizes are then not read.
  bool ParseGetBackupSizeAckMsg(int& error_code, uint64_t& bksize, bool& raw_format,
                                uint64_t& real_total_size);
  void FormatStartBackupMsg(int task_id, const std::string& user_name, const std::string& uuid,
                            uint64_t backup_timestamp, const std::string& ip,
                            const std::string& backup_storage_path);
  bool ParseStartBackupMsg(int& task_id, std::string& user_name, std::string& uuid,
                           uint64_t& backup_timestamp, std::string& ip,
                           std::string& backup_storage_path);
  void FormatSaveVmXMLMsg(const std::string& vm_uuid, const std::vector<std::string>& backup_disks);
  bool ParseSaveVmXMLMsg(std::string& vm_uuid, std::unordered_set<std::string>& backup_disks);
  void FormatVmDiskInfoMsg(const std::string& vm_uuid, const std::string& snapshot_name);
  bool ParseVmDiskInfoMsg(std::string& vm_uuid, std::string& snapshot_name);
  void FormatVmDiskInfoAckMsg(int error_code, const std::vector<std::string>& disk_path);
  // Appends to disk_path.
  bool ParseVmDiskInfoAckMsg(int& error_code, std::vector<std::string>& disk_path);
  void FormatDownloadDiskMsg(const std::string& vm_uuid, const std::string& snapshot_name,
                             int transport_mode, const std::string& lanfree_backup_dir,
                             const std::string& prev_full_backup_dir, bool external_snap,
                             const DiskDownlodMsg& disk_msg,
                             const std::vector<std::string>& backupDisks, bool is_full);
  // "disk_path" and "offset" are read only for download type TRANS_DISK.
  bool ParseDownloadDiskMsg(std::string& vm_uuid, std::string& snapshot_name, int& transport_mode,
                            std::string& lanfree_backup_dir, std::string& prev_full_backup_dir,
                            bool& external_snap, DiskDownlodMsg& disk_msg, bool& is_full,
                            std::unordered_set<std::string>& disks);
  void FormatDownloadDiskAckMsg(int error_code, const D3ODivDiskChainList& disks_backing_chain);
  bool ParseDownloadDiskAckMsg(int& error_code, D3ODivDiskChainList& disks_backing_chain);
  void FormatGetVmDiskInfoMsg(const std::string& vm_uuid, const std::vector<std::string>& backupDisk);
  bool ParseGetVmDiskInfoMsg(std::string& vm_uuid, std::unordered_set<std::string>& devices);
  void FormatSourceDedupBackupDiskMsg(const ZodSourceDedupInfo& info,
                                      const std::vector<std::string>& backupDisks);
  bool ParseSourceDedupBackupDiskMsg(ZodSourceDedupInfo& info,
                                     std::unordered_set<std::string>& disks);

  // Recovery requests (codes 6, 7, 9) and acknowledgements.
  void FormatWholeVMRecoveryMsg(int task_id, std::string ip, D3ODIV_RECOVERY_VMINFO& recover_info,
                                int transport_mode, int recovery_type);
  // A "recovery_mode" other than ORIGIN or REBUILD is stored, then refused.
  bool ParseWholeVMRecoveryMsg(int& task_id, D3ODIV_RECOVERY_VMINFO& recover_info);
  void FormatMountRecoveryMsg(std::string local_nfs_root_path, std::string uuid,
                              std::string timestamp, std::string new_vm_name,
                              std::string network_info, bool power_on_flag);
  bool ParseMountRecoveryMsg(std::string& local_nfs_root_path, std::string& uuid,
                             std::string& timestamp, std::string& new_vm_name,
                             std::string& network_info, bool& power_on_flag);
  void FormatMountRecoveryAckMsg(int error_code, std::string new_vm_uuid);
  bool ParseMountRecoveryAckMsg(int& error_code, std::string& new_vm_uuid);
  void FormatOSMountRecoveryMsg(std::string local_nfs_root_path, std::string uuid,
                                std::string timestamp, std::string new_vm_name,
                                std::string vswitch);
  bool ParseOSMountRecoveryMsg(std::string& local_nfs_root_path, std::string& uuid,
                               std::string& timestamp, std::string& new_vm_name,
                               std::string& vswitch);
  void FormatOSMountRecoveryAckMsg(int error_code, std::string new_vm_uuid);
  bool ParseOSMountRecoveryAckMsg(int& error_code, std::string& new_vm_uuid);

  // LAN-free requests (codes 17 to 23) and the agent address (25).
  void FormatGetWwnMsg();
  void FormatGetWwnAckMsg(int err, const std::vector<std::string>& wwns);
  // Replaces wwns after a successful parse.
  bool ParseGetWwnAckMsg(int& err, std::vector<std::string>& wwns);
  void FormatMountLunMsg(const MountArgs& args);
  bool ParseMountLunMsg(MountArgs& args);
  void FormatUmountLunMsg(const std::string& mount_dir);
  bool ParseUnmountLunMsg(std::string& mount_dir);
  void FormatCheckLunMsg(const std::string& mount_dir);
  bool ParseCheckLunMsg(std::string& mount_dir);
  void FormatCheckLunAckMsg(int err, int mounted);
  bool ParseCheckLunAckMsg(int& err, int& mounted);
  void FormatGetLunBackupPointMsg(const std::string& backup_dir, BackupType api_type);
  bool ParseGetLunBackupPointMsg(std::string& backup_dir, BackupType& api_type);
  void FormatGetLunBackupPointAckMsg(int err, const std::string& backup_point, int64_t size);
  bool ParseGetLunBackupPointAckMsg(int& err, std::string& backup_point, int64_t& size);
  void FormatDelLunBackupPointMsg(const std::string& backup_point);
  bool ParseDelLunBackupPointMsg(std::string& backup_point);
  // Sets its keys on top of what the body holds.
  void FormatGetCustomisedIpAckMsg(int err, const std::string& agent_ip);
  bool ParseGetCustomisedIpAckMsg(int& err, std::string& agent_ip);

 private:
  ZAVIvidado(const ZAVIvidado&);
  ZAVIvidado& operator=(const ZAVIvidado&);

  bool _ParseMessage();
  // Runs one Format body; a library fault leaves writeValue null.
  template <typename Fn>
  void _Formatted(const char* operation, Fn fn);
  bool _ParseErrorCodeOnly(int& error_code);
  void _FormatErrorCodeOnly(int error_code);
  void _FormatMountRecoveryAck(int error_code, const std::string& new_vm_uuid);
  bool _ParseMountRecoveryAck(int& error_code, std::string& new_vm_uuid);
  void _FormatMountDirMsg(ZodCtlCode code, const std::string& mount_dir);

  std::string message;
  // Whether message has been parsed into value since it was pushed, and how that went.
  bool _parsed;
  bool _parse_ok;
  Json::Value value;
  Json::Value writeValue;

 public:
  int _sock_fd;
  int _task_id;
};

#endif  // COMMON_D3ODIV_MESSAGE_H_
