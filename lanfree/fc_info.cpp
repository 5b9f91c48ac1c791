// FC_Info over the HBA API library; see fc_info.h.
#include "fc_info.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bl_log_manager.h"

#define FC_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

// One mutex for the whole process, shared by every FC_Info object, because loading and freeing the
// HBA library affects all of its users. It is created on first use, which the language makes
// thread-safe.
std::mutex& HbaLibraryLock() {
  static std::mutex lock;
  return lock;
}

// Text of a fixed-size character field: up to its first NUL or its end.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at the array's end, so a field filled completely without a NUL is still read
  // within bounds: a 4-byte field holding "ABCD" gives four characters, one holding "AB" and two
  // NULs gives "AB".
  return std::string(field, strnlen(field, N));
}

}  // namespace

// The hold on the library lock is created unlocked. It is taken in init() and kept until free()
// succeeds, so building an object never blocks.
FC_Info::FC_Info()
    : _version(0), _adapter_num(0), _loaded(false), _library_hold(HbaLibraryLock(), std::defer_lock) {
  // The mapping buffer must read as the library's own record with room for more entries.
  static_assert(offsetof(decltype(_mapu.fcp_tmapi), cnt) ==
                    offsetof(HBA_FCPTARGETMAPPING, NumberOfEntries),
                "mapping count out of place");
  static_assert(offsetof(decltype(_mapu.fcp_tmapi), entry) == offsetof(HBA_FCPTARGETMAPPING, entry),
                "mapping entries out of place");
}

// Must run on the thread that called init() if the library is still loaded, since a std::mutex has
// to be unlocked by the thread that locked it. If freeing fails, the destruction of _library_hold
// still releases the lock.
FC_Info::~FC_Info() { free(); }

// Gives each query the lock for its own duration. Between init() and free() the object already
// holds it, and locking a std::mutex twice on one thread would deadlock, so an empty lock is
// returned instead. Queries of other objects wait until this one is freed.
std::unique_lock<std::mutex> FC_Info::_QueryLock() {
  if (_library_hold.owns_lock()) return std::unique_lock<std::mutex>();
  return std::unique_lock<std::mutex>(HbaLibraryLock());
}

bool FC_Info::init() {
  // Taken before loading, so that no other object can load, query or free meanwhile. A second
  // object calling init() waits until this one frees the library; on the same thread that wait
  // would never end.
  if (!_library_hold.owns_lock()) _library_hold.lock();
  const HBA_STATUS status = HBA_LoadLibrary();
  if (status != HBA_STATUS_OK) {
    FC_TRACE("Failed to load HBA api, status=%d\n", static_cast<int>(status));
    // If an earlier init() succeeded, its load is still in force, so the lock stays held for it
    // and only a first failed attempt gives it back.
    if (!_loaded) _library_hold.unlock();
    return false;
  }
  _loaded = true;
  _version = static_cast<int32_t>(HBA_GetVersion());
  // The count is read once here, and get_adapter_info() walks this stored number. Adapters that
  // appear later are not seen until init() runs again.
  _adapter_num = static_cast<int32_t>(HBA_GetNumberOfAdapters());
  return true;
}

bool FC_Info::free() {
  if (!_loaded) {
    FC_TRACE("the lib is not loaded,so don't need to free lib");
    return true;
  }
  const HBA_STATUS status = HBA_FreeLibrary();
  if (status != HBA_STATUS_OK) {
    FC_TRACE("Failed to free HBA api, status=%d\n", static_cast<int>(status));
    // _loaded and the lock are left as they were, so the object still counts as loaded and free()
    // can be called again.
    return false;
  }
  _loaded = false;
  // Released only after the library is freed, so a waiting object cannot load it halfway through.
  _library_hold.unlock();
  return true;
}

std::string FC_Info::adapter_name(int32_t adapter_num) {
  // The lock lives in this local until the function returns, so it also covers the copying of the
  // result.
  auto query = _QueryLock();
  char name[1024] = {0};
  const HBA_STATUS status = HBA_GetAdapterName(static_cast<HBA_UINT32>(adapter_num), name);
  if (status != HBA_STATUS_OK) {
    FC_TRACE("Failed to get adapter %d name\n", adapter_num);
    // An empty name is the failure signal, and get_adapter_info() skips such an adapter.
    return "";
  }
  return FieldText(name);
}

bool FC_Info::adapter_attributes(const char* name, Adapter_Attributes& attrs) {
  auto query = _QueryLock();
  const HBA_HANDLE handle = HBA_OpenAdapter(const_cast<char*>(name));
  if (handle == HBA_HANDLE_INVALID) {
    FC_TRACE("Failed to open adapter: %s\n", name);
    return false;
  }
  HBA_ADAPTERATTRIBUTES hba;
  // Zeroed so that fields the library does not fill read as 0 or empty text instead of stack
  // contents.
  memset(&hba, 0, sizeof(hba));
  const HBA_STATUS status = HBA_GetAdapterAttributes(handle, &hba);
  // Closed before the status is checked, so the handle is released on success and failure alike.
  HBA_CloseAdapter(handle);
  if (status != HBA_STATUS_OK) {
    FC_TRACE("Failed to get adapter %s attributes\n", name);
    return false;
  }
  // attrs is written only from here on, so a false return leaves the caller's record unchanged.
  // The name stored is the one passed in, not one reported by the library.
  attrs.adapter_name = name;
  attrs.manufacturer = FieldText(hba.Manufacturer);
  attrs.serial_number = FieldText(hba.SerialNumber);
  attrs.model = FieldText(hba.Model);
  attrs.model_desc = FieldText(hba.ModelDescription);
  attrs.node_wwn = convert_wwn(hba.NodeWWN.wwn, sizeof(hba.NodeWWN.wwn));
  attrs.node_symbolic_name = FieldText(hba.NodeSymbolicName);
  attrs.hardware_version = FieldText(hba.HardwareVersion);
  attrs.driver_version = FieldText(hba.DriverVersion);
  attrs.option_rom_version = FieldText(hba.OptionROMVersion);
  attrs.firmware_version = FieldText(hba.FirmwareVersion);
  attrs.vendor_specific_id = hba.VendorSpecificID;
  attrs.ports = hba.NumberOfPorts;
  attrs.driver_name = FieldText(hba.DriverName);
  return true;
}

bool FC_Info::adapter_port_attributes(const char* name, int32_t port,
                                      Adapter_Port_Attributes& attrs) {
  auto query = _QueryLock();
  const HBA_HANDLE handle = HBA_OpenAdapter(const_cast<char*>(name));
  if (handle == HBA_HANDLE_INVALID) {
    FC_TRACE("Failed to open adapter: %s\n", name);
    return false;
  }
  HBA_PORTATTRIBUTES hba;
  memset(&hba, 0, sizeof(hba));
  const HBA_STATUS status =
      HBA_GetAdapterPortAttributes(handle, static_cast<HBA_UINT32>(port), &hba);
  HBA_CloseAdapter(handle);
  if (status != HBA_STATUS_OK) {
    FC_TRACE("Failed to get adapter port attributes for pi=%d, status=%d\n", port,
             static_cast<int>(status));
    return false;
  }
  set_adapter_port_attributes(hba, attrs);
  return true;
}

bool FC_Info::get_discovered_port_attributes(const char* name, int32_t local_port,
                                             int32_t remote_port, Adapter_Port_Attributes& attrs) {
  auto query = _QueryLock();
  const HBA_HANDLE handle = HBA_OpenAdapter(const_cast<char*>(name));
  if (handle == HBA_HANDLE_INVALID) {
    FC_TRACE("Failed to open adapter: %s\n", name);
    return false;
  }
  HBA_PORTATTRIBUTES hba;
  memset(&hba, 0, sizeof(hba));
  const HBA_STATUS status = HBA_GetDiscoveredPortAttributes(
      handle, static_cast<HBA_UINT32>(local_port), static_cast<HBA_UINT32>(remote_port), &hba);
  if (status != HBA_STATUS_OK) {
    // The handle cannot be closed before this check as in the other queries, because the success
    // path still needs it for the LUN request. Each path therefore closes it itself.
    HBA_CloseAdapter(handle);
    FC_TRACE("Failed to get discovered port attributes for pi=%d, dpi=%d, status=%d\n",
             local_port, remote_port, static_cast<int>(status));
    return false;
  }
  set_adapter_port_attributes(hba, attrs);
  // Asking the target for its LUNs makes some drivers bind them; the answer is not used.
  char response[1024];
  char sense[1024];
  // Sent to the port name that was just read for the remote port. Its status is ignored, so a
  // target that refuses the request does not turn the query into a failure.
  HBA_SendReportLUNs(handle, hba.PortWWN, response, sizeof(response), sense, sizeof(sense));
  HBA_CloseAdapter(handle);
  return true;
}

bool FC_Info::adapter_port_statistics(const char* name, int32_t port,
                                      Adapter_Port_Statistics& attrs) {
  auto query = _QueryLock();
  const HBA_HANDLE handle = HBA_OpenAdapter(const_cast<char*>(name));
  if (handle == HBA_HANDLE_INVALID) {
    FC_TRACE("Failed to open adapter: %s\n", name);
    return false;
  }
  HBA_PORTSTATISTICS hba;
  memset(&hba, 0, sizeof(hba));
  const HBA_STATUS status = HBA_GetPortStatistics(handle, static_cast<HBA_UINT32>(port), &hba);
  HBA_CloseAdapter(handle);
  if (status != HBA_STATUS_OK) {
    FC_TRACE("Failed to get HBA port statistics for pi=%d,status=%d\n", port,
             static_cast<int>(status));
    return false;
  }
  attrs.seconds_since_last_reset = hba.SecondsSinceLastReset;
  attrs.tx_frames = hba.TxFrames;
  attrs.tx_words = hba.TxWords;
  attrs.rx_frames = hba.RxFrames;
  attrs.rx_words = hba.RxWords;
  attrs.lip_count = hba.LIPCount;
  attrs.nos_count = hba.NOSCount;
  attrs.error_frames = hba.ErrorFrames;
  attrs.dumped_frames = hba.DumpedFrames;
  attrs.link_failure_count = hba.LinkFailureCount;
  attrs.loss_of_sync_count = hba.LossOfSyncCount;
  attrs.loss_of_signal_count = hba.LossOfSignalCount;
  attrs.primitive_seq_protocol_err_count = hba.PrimitiveSeqProtocolErrCount;
  attrs.invalid_tx_word_count = hba.InvalidTxWordCount;
  attrs.invalid_crc_count = hba.InvalidCRCCount;
  return true;
}

bool FC_Info::get_target_mapping(const char* name, std::vector<Target_Mapping_Info>& infos) {
  auto query = _QueryLock();
  const HBA_HANDLE handle = HBA_OpenAdapter(const_cast<char*>(name));
  if (handle == HBA_HANDLE_INVALID) {
    FC_TRACE("Failed to open adapter: %s\n", name);
    return false;
  }
  // The count works both ways: it tells the library how many entries fit, and comes back as the
  // number reported. It has to be set before each call because the previous answer is still in the
  // buffer.
  _mapu.fcp_tmapi.cnt = kMappingEntries;
  // The library fills the buffer through its own record type, and the code below reads the same
  // memory through the view that has room for kMappingEntries entries.
  const HBA_STATUS status = HBA_GetFcpTargetMapping(handle, &_mapu.fcp_tmap);
  HBA_CloseAdapter(handle);
  if (status != HBA_STATUS_OK) {
    FC_TRACE("Failed to get HBA Fcp Target mapping, status=%d\n", static_cast<int>(status));
    return false;
  }
  // A library that reports more than the buffer holds has not written past it.
  const int count = _mapu.fcp_tmapi.cnt < static_cast<HBA_UINT32>(kMappingEntries)
                        ? static_cast<int>(_mapu.fcp_tmapi.cnt)
                        : kMappingEntries;
  for (int i = 0; i < count; ++i) {
    FC_TRACE("ti %d entries %d", i, count);
    const HBA_FCPSCSIENTRY& entry = _mapu.fcp_tmapi.entry[i];
    Target_Mapping_Info info;
    info.os_device_name = FieldText(entry.ScsiId.OSDeviceName);
    info.scsi_bus_num = static_cast<int32_t>(entry.ScsiId.ScsiBusNumber);
    info.scsi_target_num = static_cast<int32_t>(entry.ScsiId.ScsiTargetNumber);
    info.scsi_os_lun = entry.ScsiId.ScsiOSLun;
    // Padded to six digits, so an FcId of 0x10400 becomes "0x010400".
    info.fc_id = convert_int2hex(entry.FcpId.FcId, 6);
    info.node_wwn = convert_wwn(entry.FcpId.NodeWWN.wwn, sizeof(entry.FcpId.NodeWWN.wwn));
    info.port_wwn = convert_wwn(entry.FcpId.PortWWN.wwn, sizeof(entry.FcpId.PortWWN.wwn));
    info.fcp_lun = convert_int2hex(entry.FcpId.FcpLun, 13);
    // Entries are appended and infos is never cleared, so a caller can gather several adapters in
    // one vector.
    infos.push_back(info);
    FC_TRACE("wwn %s dev %s", info.port_wwn.c_str(), info.os_device_name.c_str());
  }
  return true;
}

bool FC_Info::get_adapter_info(std::vector<Adapter_Attributes>& adapter_infos) {
  // The count is 0 before init() as well as when the library reports no adapter, so both cases
  // return false.
  if (_adapter_num == 0) {
    FC_TRACE("adapter number is invalid");
    return false;
  }
  Adapter_Attributes attrs;
  for (int32_t i = 0; i < _adapter_num; ++i) {
    const std::string name = adapter_name(i);
    // An adapter that cannot be named or read is left out and the walk goes on. True can therefore
    // come with fewer records than adapters, or with none.
    if (name.empty()) continue;
    if (adapter_attributes(name.c_str(), attrs)) adapter_infos.push_back(attrs);
  }
  return true;
}

// Shared by the queries for local and discovered ports, so both give the same text forms. Type,
// state, speed and class of service are passed on as the library's raw numbers.
void FC_Info::set_adapter_port_attributes(const HBA_PORTATTRIBUTES& hba,
                                          Adapter_Port_Attributes& attrs) {
  attrs.node_wwn = convert_wwn(hba.NodeWWN.wwn, sizeof(hba.NodeWWN.wwn));
  attrs.port_wwn = convert_wwn(hba.PortWWN.wwn, sizeof(hba.PortWWN.wwn));
  attrs.port_fc_id = convert_int2hex(hba.PortFcId, 6);
  attrs.port_type = hba.PortType;
  attrs.port_state = hba.PortState;
  attrs.port_supported_class_of_service = hba.PortSupportedClassofService;
  // The FC-4 type set is a byte array too, so convert_wwn() serves as a plain hex dump of it, in
  // array order.
  attrs.port_supported_fc4_types =
      convert_wwn(hba.PortSupportedFc4Types.bits, sizeof(hba.PortSupportedFc4Types.bits));
  attrs.port_active_fc4_types =
      convert_wwn(hba.PortActiveFc4Types.bits, sizeof(hba.PortActiveFc4Types.bits));
  attrs.port_symbolic_name = FieldText(hba.PortSymbolicName);
  attrs.os_device_name = FieldText(hba.OSDeviceName);
  attrs.port_supported_speed = hba.PortSupportedSpeed;
  attrs.port_speed = hba.PortSpeed;
  attrs.port_max_frame_size = hba.PortMaxFrameSize;
  attrs.fabric_name = convert_wwn(hba.FabricName.wwn, sizeof(hba.FabricName.wwn));
  attrs.number_of_discovered_ports = hba.NumberofDiscoveredPorts;
}

// Writes the bytes in memory order, two upper-case digits each: 10, 00, 0A in hex gives
// "0x10000A". A len of 0 gives just "0x".
std::string FC_Info::convert_wwn(const uint8_t* data, int32_t len) {
  std::string text = "0x";
  // Two digits and the terminating NUL.
  char pair[3];
  for (int32_t i = 0; i < len; ++i) {
    snprintf(pair, sizeof(pair), "%02X", data[i]);
    text += pair;
  }
  return text;
}

// len is a minimum number of digits, not a limit: 0x2A with len 6 gives "0x00002A", while a longer
// value keeps all its digits. A negative len counts as 0, because printf would read a negative
// width as left alignment. Negative data prints as its 64-bit two's complement, so -1 gives
// sixteen F digits.
std::string FC_Info::convert_int2hex(int64_t data, int32_t len) {
  char digits[32];
  snprintf(digits, sizeof(digits), "0x%0*llX", len < 0 ? 0 : len,
           static_cast<unsigned long long>(data));
  return digits;
}
