// FC_Info: the agent's one window onto the host's Fibre Channel HBAs through the HBA
// API library (which loads the vendor libraries /etc/hba.conf lists). It loads and
// frees that library and turns its fixed-layout records into plain records of text and
// integers, WWNs written as "0x" and upper-case hex digits. Every query opens the
// adapter by name, asks once and closes it again: no adapter handle outlives a call.
//
// The library is one per process and not thread-safe: while an FC_Info has it loaded,
// the object holds one process-wide lock, so a second request waits for the first to
// free the library instead of being refused or having it freed under it. Queries made
// while not loaded take the same lock for the length of the call. An object is used by
// one thread; one operation keeps at most one FC_Info.
#ifndef LANFREE_FC_INFO_H_
#define LANFREE_FC_INFO_H_

#include <time.h>  // hbaapi.h uses struct tm without including it

#include <hbaapi.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct Adapter_Attributes {
  std::string adapter_name;
  std::string manufacturer;
  std::string serial_number;
  std::string model;
  std::string model_desc;
  std::string node_wwn;
  std::string node_symbolic_name;
  std::string hardware_version;
  std::string driver_version;
  std::string option_rom_version;
  std::string firmware_version;
  uint32_t vendor_specific_id = 0;
  uint32_t ports = 0;  // port indices are 0 .. ports - 1
  std::string driver_name;
};

// A local port of an adapter, or a remote port discovered through one.
struct Adapter_Port_Attributes {
  std::string node_wwn;
  std::string port_wwn;
  std::string port_fc_id;
  uint32_t port_type = 0;
  uint32_t port_state = 0;  // HBA_PORTSTATE_ONLINE (2) for an online port
  uint32_t port_supported_class_of_service = 0;
  std::string port_supported_fc4_types;
  std::string port_active_fc4_types;
  std::string port_symbolic_name;
  std::string os_device_name;
  uint32_t port_supported_speed = 0;
  uint32_t port_speed = 0;
  uint32_t port_max_frame_size = 0;
  std::string fabric_name;
  uint32_t number_of_discovered_ports = 0;
};

struct Adapter_Port_Statistics {
  int64_t seconds_since_last_reset = 0;
  int64_t tx_frames = 0;
  int64_t tx_words = 0;
  int64_t rx_frames = 0;
  int64_t rx_words = 0;
  int64_t lip_count = 0;
  int64_t nos_count = 0;
  int64_t error_frames = 0;
  int64_t dumped_frames = 0;
  int64_t link_failure_count = 0;
  int64_t loss_of_sync_count = 0;
  int64_t loss_of_signal_count = 0;
  int64_t primitive_seq_protocol_err_count = 0;
  int64_t invalid_tx_word_count = 0;
  int64_t invalid_crc_count = 0;
};

// One LUN of a remote target port that the HBA driver bound to an OS SCSI device.
struct Target_Mapping_Info {
  std::string os_device_name;  // as the driver gives it; may be empty
  int32_t scsi_bus_num = 0;
  int32_t scsi_target_num = 0;
  uint32_t scsi_os_lun = 0;
  std::string fc_id;
  std::string node_wwn;
  std::string port_wwn;  // the remote target port
  std::string fcp_lun;
};

class FC_Info {
 public:
  // Not loaded; the mapping buffer is left uninitialised.
  FC_Info();
  // Frees the library when this object still has it loaded.
  ~FC_Info();

  // Loads the HBA library; records its version and adapter count on success.
  bool init();
  // Frees the library when loaded; true also when there was nothing to free.
  bool free();
  int32_t hba_version() const { return _version; }
  int32_t adapter_number() const { return _adapter_num; }

  // The adapter's name by index, "" when it cannot be read.
  std::string adapter_name(int32_t adapter_num);
  // The queries leave the caller's record or vector untouched when they fail.
  bool adapter_attributes(const char* name, Adapter_Attributes& attrs);
  bool adapter_port_attributes(const char* name, int32_t port, Adapter_Port_Attributes& attrs);
  // Also sends a REPORT LUNS to the discovered port; its outcome is not looked at.
  bool get_discovered_port_attributes(const char* name, int32_t local_port, int32_t remote_port,
                                      Adapter_Port_Attributes& attrs);
  bool adapter_port_statistics(const char* name, int32_t port, Adapter_Port_Statistics& attrs);
  // Appends the adapter's FCP target mapping (at most 512 entries) to infos.
  bool get_target_mapping(const char* name, std::vector<Target_Mapping_Info>& infos);
  // Appends the attributes of every adapter (as counted at the last load) that can be
  // named and read; false only when that count is 0.
  bool get_adapter_info(std::vector<Adapter_Attributes>& adapter_infos);

 private:
  FC_Info(const FC_Info&) = delete;
  FC_Info& operator=(const FC_Info&) = delete;

  void set_adapter_port_attributes(const HBA_PORTATTRIBUTES& hba_portattrs,
                                   Adapter_Port_Attributes& attrs);
  // "0x" and two upper-case hex digits per byte, first byte first.
  static std::string convert_wwn(const uint8_t* data, int32_t len);
  // "0x" and the value as unsigned 64-bit upper-case hex, zero-padded to at least len
  // digits and never cut.
  static std::string convert_int2hex(int64_t data, int32_t len);
  // The process-wide lock for one query when this object does not hold it already.
  std::unique_lock<std::mutex> _QueryLock();

  static const int kMappingEntries = 512;

  int32_t _version;
  int32_t _adapter_num;
  union {
    HBA_FCPTARGETMAPPING fcp_tmap;
    struct {
      HBA_UINT32 cnt;
      HBA_FCPSCSIENTRY entry[kMappingEntries];
    } fcp_tmapi;
  } _mapu;
  bool _loaded;
  std::unique_lock<std::mutex> _library_hold;  // owned from a successful init to free
};

#endif  // LANFREE_FC_INFO_H_
