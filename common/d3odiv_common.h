// The control protocol's shared vocabulary: the three frame headers, message
// types and control codes, the records that requests and acknowledgements carry,
// and the D3ODIV_DATA record stream that moves file contents over the control
// connection in either direction.
//
// Every wire structure here is sent and received exactly as it lies in memory:
// packed, little-endian, no conversion. The stream functions never open, shut
// down or close the socket they are given; the caller owns it.
#ifndef COMMON_D3ODIV_COMMON_H_
#define COMMON_D3ODIV_COMMON_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire structures are sent as they lie in memory: little-endian hosts only");

// ---------------------------------------------------------------------------
// Frame of a control message: packet header, module header, message header,
// then the body (JSON text and one NUL byte).

const uint32_t D3ODIV_PACKET_MAGIC_NUM = 881004;

// Snapshot naming of the product; kept for the server side, read by nothing here.
const char* const D3U_SNAP_PREFIX = "qor_";
const char* const D3U_SNAP_DESC = "vintrel_snap";

// Real requests are a few KiB. A stated body length above this is refused
// before anything is allocated or read.
const int32_t D3ODIV_MAX_BODY_LEN = 4 * 1024 * 1024;

// What a body may hold before a tree is built for it; a value costs the tree about 100 to
// 160 bytes, so a body of small values within the length above would cost a hundred
// times its size. The widest real request (a dedup backup's dozen keys and one target
// name per disk of the VM) holds some 1 050 values for 1 024 disks, and nothing that
// travels nests deeper than 4 (the chains of an acknowledgement): the bounds are four and
// eight times those, and a tree within them costs at most about 0.6 MiB. A body beyond
// them is refused as one that is not JSON.
const size_t D3ODIV_MAX_BODY_VALUES = 4096;
const size_t D3ODIV_MAX_BODY_DEPTH = 32;

#pragma pack(push, 1)
struct ZodPacketHeader {
  uint8_t uuid[40];
  uint64_t sequence_num;
  uint32_t magic_num;
  int32_t body_len;  // module header + message header + body: B + 64
};

struct ZodModuleHeader {
  uint32_t module_version;
  uint8_t module_type;
  uint8_t source;
  uint8_t destination;
  int8_t _reserved1[1];
  uint8_t uuid[40];
  int32_t _reserved2;
  int32_t body_len;  // message header + body: B + 8
};

struct ZodMsgHeader {
  int32_t type;  // a ZodMsgType
  int32_t len;   // body bytes that follow: B
};
#pragma pack(pop)

static_assert(sizeof(ZodPacketHeader) == 56, "packet header is 56 bytes on the wire");
static_assert(offsetof(ZodPacketHeader, uuid) == 0, "packet header layout");
static_assert(offsetof(ZodPacketHeader, sequence_num) == 40, "packet header layout");
static_assert(offsetof(ZodPacketHeader, magic_num) == 48, "packet header layout");
static_assert(offsetof(ZodPacketHeader, body_len) == 52, "packet header layout");
static_assert(sizeof(ZodModuleHeader) == 56, "module header is 56 bytes on the wire");
static_assert(offsetof(ZodModuleHeader, module_version) == 0, "module header layout");
static_assert(offsetof(ZodModuleHeader, module_type) == 4, "module header layout");
static_assert(offsetof(ZodModuleHeader, source) == 5, "module header layout");
static_assert(offsetof(ZodModuleHeader, destination) == 6, "module header layout");
static_assert(offsetof(ZodModuleHeader, _reserved1) == 7, "module header layout");
static_assert(offsetof(ZodModuleHeader, uuid) == 8, "module header layout");
static_assert(offsetof(ZodModuleHeader, _reserved2) == 48, "module header layout");
static_assert(offsetof(ZodModuleHeader, body_len) == 52, "module header layout");
static_assert(sizeof(ZodMsgHeader) == 8, "message header is 8 bytes on the wire");
static_assert(offsetof(ZodMsgHeader, type) == 0, "message header layout");
static_assert(offsetof(ZodMsgHeader, len) == 4, "message header layout");

// The three headers together; a frame is this plus the body.
const uint64_t D3ODIV_FRAME_HEADERS_LEN =
    sizeof(ZodPacketHeader) + sizeof(ZodModuleHeader) + sizeof(ZodMsgHeader);
static_assert(D3ODIV_FRAME_HEADERS_LEN == 120, "frame headers are 120 bytes");

// Protocol enumerations carry a fixed 32-bit type: values come off the wire
// as they are, and any int32 must be storable without undefined behaviour.
enum ZodMsgType : int32_t {
  ZOD_MT_HANDSHAKE = 0,
  ZOD_MT_CONTRL = 1,
  ZOD_MT_ACK = 2,
};

enum ZodCtlCode : int32_t {
  ZOD_CTL_UNKNOWN = 0,
  ZOD_CTL_GET_BACKUP_SIZE = 2,
  ZOD_CTL_START_BACKUP = 3,
  ZOD_CTL_WHOLE_VM_RECOVERY = 6,
  ZOD_CTL_MOUNT_RECOVERY = 7,
  ZOD_CTL_OS_MOUNT_RECOVERY = 9,
  ZOD_CTL_GET_VM_XML = 12,
  ZOD_CTL_COMPARE_DATA = 13,
  ZOD_CTL_DOWNLOAD_DISK = 14,
  ZOD_CTL_GET_DISK_INFO = 15,
  ZOD_CTL_SOURCE_DEDUP_BACKUP = 16,
  ZOD_CTL_GET_WWN = 17,
  ZOD_CTL_MOUNT_LUN = 18,
  ZOD_CTL_UNMOUNT_LUN = 19,
  ZOD_CTL_CHECK_LUN_MOUNTED = 20,
  ZOD_CTL_SAN_BACKUP = 21,
  ZOD_CTL_GET_LUN_BACKUP_POINT = 22,
  ZOD_CTL_DEL_LUN_BACKUP_POINT = 23,
  ZOD_CTL_GET_CUSTOMISED_AGENT_IP = 25,
};

enum SnapshotAction : int32_t {
  CREATE_EXTERNAL_SNAP = 0,
  DELETE_EXTERNAL_SNAP = 1,
};

// ---------------------------------------------------------------------------
// Data record stream.

enum TransmitStatus : int32_t {
  TRANSMITTING = 0,  // a data record: len payload bytes follow
  TRANSMITTED = 1,   // end record: the file is complete
  TRANS_FAILED = 2,  // end record: the sender gave up
};

struct D3ODIV_DATA {
  uint64_t offset;
  uint64_t len;
  TransmitStatus finish;
  uint32_t reserved;  // no meaning; sent as zero, ignored when received
};

static_assert(sizeof(D3ODIV_DATA) == 24, "data record is 24 bytes on the wire");
static_assert(offsetof(D3ODIV_DATA, offset) == 0, "data record layout");
static_assert(offsetof(D3ODIV_DATA, len) == 8, "data record layout");
static_assert(offsetof(D3ODIV_DATA, finish) == 16, "data record layout");
static_assert(offsetof(D3ODIV_DATA, reserved) == 20, "data record layout");
static_assert(sizeof(TransmitStatus) == 4, "finish is 32 bits on the wire");

// Diff bitmap record: one changed range of a LAN-free diff file, as stored in
// its ".bit" file (16 bytes, little-endian, no conversion).
#pragma pack(push, 1)
struct D3ODIV_Bitmap {
  uint64_t offset;
  uint64_t len;
};
#pragma pack(pop)

static_assert(sizeof(D3ODIV_Bitmap) == 16, "bitmap record is 16 bytes on disk");
static_assert(offsetof(D3ODIV_Bitmap, offset) == 0, "bitmap record layout");
static_assert(offsetof(D3ODIV_Bitmap, len) == 8, "bitmap record layout");

// Files travel in blocks of this size; a record never announces more.
const uint64_t D3ODIV_DATA_BLOCK_SIZE = 2 * 1024 * 1024;

// Blocks go into files through write calls of at most this size: on ext4, writes of
// 1 or 2 MiB into the page cache take several times as long as 256 KiB ones, and
// 128 KiB ones cost a restore about a tenth more CPU (on tmpfs the size makes no
// difference). The blocks themselves stay 2 MiB.
const uint64_t D3ODIV_WRITE_CALL_SIZE = 256 * 1024;
static_assert(D3ODIV_DATA_BLOCK_SIZE % D3ODIV_WRITE_CALL_SIZE == 0,
              "a block is split into whole write calls");

// A block buffer: aligned to its own size (a huge page where the system gives them to
// those who ask), since copies into the page cache from a buffer that is not
// page-aligned take up to twice as long. Mapped for itself and unmapped when freed: a
// block kept in the allocator's per-thread pools would hold memory after a burst of
// requests.
struct D3ODivBlockFree {
  void operator()(char* block) const;
};
typedef std::unique_ptr<char[], D3ODivBlockFree> D3ODivBlock;
// One block buffer of D3ODIV_DATA_BLOCK_SIZE bytes; null when there is no memory.
D3ODivBlock D3ODivNewBlock();

// Writes all len bytes of data at offset of the open descriptor fd, through pwrite
// calls of at most D3ODIV_WRITE_CALL_SIZE bytes (EINTR retried). False when a call
// fails or moves nothing, when len is 0, or when the range does not fit an off_t.
bool D3ODivWriteAt(int fd, const char* data, uint64_t offset, uint64_t len);

// A restore writing a regular file leaves its file system at least this reserve free (for
// unprivileged writers, such as the VMs whose disks share it): a hundredth of the file
// system, at most D3ODIV_RESTORE_RESERVE_MAX bytes.
const uint64_t D3ODIV_RESTORE_RESERVE_MAX = 256ULL * 1024 * 1024;
// The free space is looked at again after this many bytes at most (fstatvfs on the
// descriptor written), and whenever a write would take more than was free at the last look.
const uint64_t D3ODIV_RESTORE_SPACE_CHECK_BYTES = 8ULL * 1024 * 1024;
// The reserve kept on a file system of total bytes.
uint64_t D3ODivRestoreReserve(uint64_t total);
// What a restore may still write to the file system of path: what an unprivileged writer
// may use of it, less its reserve. The figure every space check of a restore goes by, the
// writer's own included. False (logged) when the free space is unknown.
bool D3ODivFileSystemRoom(const std::string& path, uint64_t* room);
// Whether the file system of path takes bytes more and keeps its reserve; false (with a
// line logged) when it does not or its free space is unknown.
bool D3ODivRoomAboveReserve(const std::string& path, uint64_t bytes);

// Called around each call a restore makes on the file it writes, which may hang on
// network storage: enter before it, leave after it. leave answers false when the
// request gave the work up meanwhile: the write then fails (ETIMEDOUT). None by
// default; set before requests are served.
// peer runs a send on the request's connection: not at all once the request gave the
// work up (false, the connection may be closed and its number another's), and holding
// the request's answer while it runs (the peer's time, bounded by the socket's own).
// peer_wait and peer_done are called around each wait for a peer's bytes
// (D3ODivRecvSome's poll): that wait is bounded by the receive time-out, and counts for
// no storage.
struct D3ODivStorageCallHooks {
  void (*enter)() = nullptr;
  bool (*leave)() = nullptr;
  bool (*peer)(const std::function<bool()>& send) = nullptr;
  void (*peer_wait)() = nullptr;
  void (*peer_done)() = nullptr;
};
// The hooks set (those D3ODivRecvSome calls).
const D3ODivStorageCallHooks& D3ODivGetStorageCallHooks();
void D3ODivSetStorageCallHooks(const D3ODivStorageCallHooks& hooks);

// Runs call between the hooks: false when the work was given up meanwhile (errno
// ETIMEDOUT), else call's own result.
bool D3ODivStorageCall(const std::function<bool()>& call);

// Runs send, a send to the request's peer, through the peer hook: false without running
// it once the work was given up (errno ETIMEDOUT), else send's own result.
bool D3ODivPeerCall(const std::function<bool()>& send);

// One pass (a stream, a copy or a merge) writing a restored file. What a peer can make
// the host allocate is bounded, not how long the file is: all-zero pages never take
// space (skipped where the file already reads zeros, `fresh`, else punched out, or
// written on a device that cannot punch), the non-zero bytes of the pass may not
// exceed the data budget, and a regular file's file system never falls below its
// reserve, whatever a description promised. The descriptor stays the caller's.
class D3ODivRestoreWriter {
 public:
  D3ODivRestoreWriter(int fd, bool fresh, uint64_t max_end, uint64_t data_budget)
      : _fd(fd), _fresh(fresh), _max_end(max_end), _data_left(data_budget) {}
  // 0; 63 with nothing written when the record ends past max_end, is longer than a block
  // (D3ODIV_DATA_BLOCK_SIZE) or its non-zero bytes exceed what is left of the budget; 200
  // with nothing written (and a line logged) when they would take the file system below
  // its reserve; 66 when a write fails (errno kept).
  int Write(const char* data, uint64_t offset, uint64_t len);
  // Write for a record whose pages MarkZeroPages marked already (where the bytes were
  // still in a cache, say); the same results.
  int WriteMarked(const char* data, uint64_t offset, uint64_t len, const bool* zero,
                  uint64_t nonzero);
  // Which pages of len bytes of data (one block at most) are all zero, into zero (a page
  // each, a short last one too); the count of bytes in the others.
  static uint64_t MarkZeroPages(const char* data, uint64_t len, bool* zero);
  // A regular file shorter than the furthest record's end is extended to it (a zero
  // tail was not written). False when that fails.
  bool Extend();
  uint64_t end() const { return _end; }

  // Zero pages are recognised at this size, the smallest block a file system allocates.
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kPages = D3ODIV_DATA_BLOCK_SIZE / kPage;  // in a block

 private:
  // Whether nonzero more bytes of a record ending at end leave the file system its
  // reserve, looking again when due.
  bool _HasRoom(uint64_t end, uint64_t nonzero);
  // Whether a record stays within max_end and one block (a line logged when not).
  bool _InBounds(uint64_t offset, uint64_t len) const;
  int _WriteMarked(const char* data, uint64_t offset, uint64_t len, const bool* zero,
                   uint64_t nonzero);
  // Write's calls on the file, for a checked record of nonzero non-zero bytes.
  int _Store(const char* data, uint64_t offset, uint64_t len, const bool* zero,
             uint64_t nonzero);

  int _fd;
  bool _fresh;
  uint64_t _max_end;
  uint64_t _data_left;
  uint64_t _end = 0;
  int _regular = -1;           // whether _fd is a regular file; -1 not known yet
  uint64_t _allocated = 0;     // the length of a regular file allocated whole, else 0
  bool _looked = false;        // the free space was looked at
  uint64_t _room = 0;          // free above the reserve at the last look, less what went since
  uint64_t _since_look = 0;    // bytes written since the last look
  // Which pages of the record in hand are all zero.
  bool _zero[kPages];
};

// A receive of what the peer streams (record headers, payloads, file-information
// messages) fails once the peer has sent nothing for this many seconds.
const uint32_t D3ODIV_DEFAULT_RECV_TIMEOUT_SEC = 300;
// Sets that time-out for every later receive of the process; 0 counts as 1.
void D3ODivSetRecvTimeout(uint32_t seconds);
uint32_t D3ODivGetRecvTimeout();
// Up to len bytes into buf, waiting for the first of them until the receive time-out
// passes without a byte or until deadline. The count received (at least 1, at most
// INT_MAX); -1 for an error; -2 when the peer closed; -3 for a time-out, or when wake_fd
// (when not -1) turned readable during a wait. A receive time-out is logged with the
// peer's address; a deadline or a wake is the caller's to report.
int D3ODivRecvSome(int socket_fd, char* buf, size_t len,
                   std::chrono::steady_clock::time_point deadline =
                       std::chrono::steady_clock::time_point::max(),
                   int wake_fd = -1);
// Exactly len bytes, each wait bounded by the receive time-out and all of them by
// deadline (and wake_fd as for D3ODivRecvSome): 0; -1 for an error, a time-out or a
// wake; -2 when the peer closed first.
int D3ODivRecvAll(int socket_fd, char* buf, size_t len,
                  std::chrono::steady_clock::time_point deadline =
                      std::chrono::steady_clock::time_point::max(),
                  int wake_fd = -1);

// Sends one record by itself; the caller decides whether payload follows.
bool SetSendDataInfo(int sockfd, uint64_t offset, uint64_t len, TransmitStatus finish);
// Receives one record; the outputs are set only when all 24 bytes arrived.
bool GetSendDataInfo(int sockfd, uint64_t& offset, uint64_t& len, TransmitStatus& finish);
// Sends blocksize bytes of pBuffer without a record: 0 sent, -1 not sent.
int WriteData(int sockfd, uint64_t blocksize, char* pBuffer);
// Streams src_path from offset as data records and one end record, each block read
// into one page-aligned buffer and sent from it; what was read is dropped from the page
// cache as it goes.
// Result code: 0, 24 (send), 63 (open; a lone TRANS_FAILED record is sent), 65 (read),
// 240 (no block buffer).
int TransmitFile(int socket, const std::string& src_path, uint64_t offset);
// Receives one file's stream, writing each payload at its record's offset
// (the file is created when missing, never truncated).
// Zero pages are punched, not written, and the non-zero bytes of the stream may not
// exceed data_budget (see D3ODivRestoreWriter).
// Result code: 0, 25 (receive, or a record above one block), 63 (open, or a record
// ending past max_end or past the budget: nothing of it is written), 66 (write), 200
// (the file system would fall below its reserve), 240 (no block buffer).
int ReceiveFile(int socket_fd, const std::string& file_path, uint64_t max_end = UINT64_MAX,
                uint64_t data_budget = UINT64_MAX);
// The file-information control message (path and bitmap flag).
bool SendFileInfo(int socket_fd, std::string file_path, int bitmap);
bool GetFileInfo(int socket_fd, std::string& file_path, int& bitmap);

// ---------------------------------------------------------------------------
// Records of the backup requests.

// The most a domain definition may hold where libvirt gives or takes one: the largest
// string its remote protocol passes. A restore reads a point's definition up to it, and
// the definition it defines must fit it as well.
const uint64_t D3ODIV_DEFINITION_MAX_BYTES = 4 << 20;
// The most a definition backed up may hold: a restore's filter adds to it (a title, the
// restored disks' chains and labels, an interface's source) and what it defines must
// still fit the bound above, or the backup acknowledged would not restore.
const uint64_t D3ODIV_BACKUP_DEFINITION_MAX_BYTES = 3 << 20;
// "definition over 4 MiB": the words of every refusal by one of these bounds.
inline std::string D3ODivDefinitionOverBound(uint64_t bound = D3ODIV_DEFINITION_MAX_BYTES) {
  return "definition over " + std::to_string(bound >> 20) + " MiB";
}

// One image file of a VM disk's backing chain. Sizes are decimal text.
class D3ODivDisk {
 public:
  std::string _disk_type;      // "format"
  std::string _path;           // "path"
  std::string _capacity;       // "capacity"
  std::string _allocation;     // "allocation"
  std::string _backing_store;  // "backing_store": "/" + backing file name, or empty
  int64_t _physical = 0;       // carried by no message
  // Why the agent's header reader refused the file when the chain walk read it ("" when
  // it took it: a file every restore road takes); carried by no message.
  std::string _header_refused;
};

// One inner list per VM disk (domain XML order), newest file first.
typedef std::vector<std::vector<D3ODivDisk> > D3ODivDiskChainList;

enum DiskDownlodType : int32_t {
  GET_DISKS_AND_TRANS_DISKS = 0,
  GET_DISKS = 1,
  TRANS_DISK = 2,
};

struct DiskDownlodMsg {
  DiskDownlodType download_type = GET_DISKS_AND_TRANS_DISKS;
  std::string disk_path;  // TRANS_DISK only
  uint64_t offset = 0;    // TRANS_DISK only
};

enum VM_DATA_TRANS_MODE : int32_t {
  LOCAL_FILE_ACCESS = 1,
  NFC_MODE = 2,
  NFC_SSL = 3,
  SAN_MODE = 4,
  HOT_ADD_MODE = 5,
  ADAPTED_SELECTED = 6,
  LUN_FREE = 7,
};

enum ZO_TASK_MODEL : int32_t {
  ZO_TM_UNKOWN = 0,
  ZO_TM_FULL = 1,
  ZO_TM_INC = 2,
  ZO_TM_DIFF = 3,
  ZO_TM_REALTIME = 4,
  ZO_TM_MERGE = 6,
};

typedef struct _ZodSourceDedupInfo {
  std::string vm_uuid;
  std::string server_ip;
  std::string pool_uuid;
  int32_t task_id = 0;
  int32_t server_data_port = 0;
  int32_t server_type = 0;
  std::string task_start_time;
  int32_t task_mode = 0;  // a ZO_TASK_MODEL
  std::string full_backup_timepoint;
  std::string snapshot_name;
  bool is_external = false;
} ZodSourceDedupInfo;

// ---------------------------------------------------------------------------
// Records of the recovery requests.

enum ZodRecoveryMode : int32_t {
  ORIGIN = 0,
  REBUILD = 1,
  MOUNT = 2,
  UNKNOWN_MODE = 3,
};

// A parsed whole-VM recovery request. A record that no parse has filled
// holds UNKNOWN_MODE, so it is never taken for a recovery in place.
struct D3ODIV_RECOVERY_VMINFO {
  std::string uuid;
  std::string timestamp;
  std::vector<std::string> bkpoint_storage_path;
  std::vector<std::vector<std::string> > disks_backing_chain;
  std::string d3u_api_backup_id;
  ZodRecoveryMode mode = UNKNOWN_MODE;
  std::string rcv_vm_name;
  std::string dest_host_ip;
  uint32_t point_id = 0;
  std::string dest_network_info;
  std::string storage_pool;
  int32_t backup_flag = 0;
  int32_t backup_type = 0;
  int32_t backup_mode = 0;
  int32_t transport_mode = 0;
  int64_t vm_size = 0;
  bool is_external_snapshot = false;
  std::string backup_point_path;
  std::string diff_backup_directory;
};

// ---------------------------------------------------------------------------
// LAN-free requests.

enum BackupType : int32_t {
  Z3OVIR = 0,
  LIBVIRT = 1,
};

// The module's qemu-img functions and backup-directory lookup.
#include "d3odiv_common_qemu.h"

#endif  // COMMON_D3ODIV_COMMON_H_
