// The agent object, the accept thread, the connection worker and the dispatch by control
// code; the request reader is in d3odiv_agent_intake, the set of frames being read in
// d3odiv_agent_intake_set.
#include "d3odiv_agent.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bl_function.h"
#include "bl_idle_threads.h"
#include "bl_log_manager.h"
#include "bl_process.h"
#include "bl_sanitizer.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_boot_files.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_dedup.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_intake_set.h"
#include "d3odiv_common_qemu.h"
#include "d3odiv_message.h"
#include "lun_mount_dir.h"
#include "zo_agent_config.h"
#include "zo_common_error_codes.h"
#include "zo_log.h"
#include "zo_vm_function.h"

D3ODIV_LOG d3odivLog;

namespace {

// Pause of accepting when the process is out of descriptors or memory, so that a full
// table does not turn the loop into a busy spin.
const int kAcceptBackoffMs = 100;
// Connections accepted in one turn of the accept loop at most, before it reads again.
const int kAcceptsPerTurn = 64;
// Refused peers: one log line per address a minute at most, for this many addresses;
// refusals of others are counted together.
const size_t kRefusalLogAddresses = 1024;
const int64_t kRefusalLogIntervalMs = 60 * 1000;

// How long the detached process waits for the process that forked it to be gone.
const int kParentExitWaitMs = 10000;

// The signals that only the main thread takes, through sigwait.
void StopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGALRM);
  sigaddset(set, SIGPIPE);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGKILL);
}

// fcntl locks are not inherited across fork: the detached process takes the pid-file
// lock again once the process that held it has exited, and writes its own pid.
bool RetakeInstanceLock(pid_t forking_pid) {
  for (int waited = 0; getppid() == forking_pid; ++waited) {
    if (waited >= kParentExitWaitMs) {
      return false;
    }
    bl::BlFunction::BlMSleep(1);
  }
  return !bl::BlProcess::IsAlreadyRunning();
}

// Closes a connection's descriptor once: explicitly as soon as the request is done, or
// when the worker ends, whatever path it takes.
class ConnectionCloser {
 public:
  explicit ConnectionCloser(int fd) : _fd(fd) {}
  ~ConnectionCloser() { Close(); }
  void Close() {
    if (_fd >= 0) {
      bl::BlNetwork::NetShutdown(_fd);
    }
    _fd = -1;
  }
  // Another owner (a worker) closes it.
  void Release() { _fd = -1; }

 private:
  int _fd;
};

// Counts a worker out of the requests in progress when it ends.
class InProgressSlot {
 public:
  explicit InProgressSlot(R3IDizOreri* agent) : _agent(agent) {}
  ~InProgressSlot() {
    if (_agent != nullptr) {
      _agent->ReleaseSlot();
    }
  }

 private:
  R3IDizOreri* _agent;
};

// A send on the connection fails once the peer has accepted no byte for this long, so a
// peer that stops reading cannot pin its worker.
void SetSendTimeout(int fd, int seconds) {
  timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    ZO_LOG(Error, "set send time-out failed, err:%d", errno);
  }
}

// The control codes whose operations call libvirt. Codes 17, 19, 20 and 25 use nothing
// of it, and a code no operation serves needs no connection either.
bool NeedsLibvirt(int ctl_code) {
  switch (ctl_code) {
    case ZOD_CTL_GET_BACKUP_SIZE:
    case ZOD_CTL_WHOLE_VM_RECOVERY:
    case ZOD_CTL_MOUNT_RECOVERY:
    case ZOD_CTL_OS_MOUNT_RECOVERY:
    case ZOD_CTL_GET_VM_XML:
    case ZOD_CTL_COMPARE_DATA:
    case ZOD_CTL_DOWNLOAD_DISK:
    case ZOD_CTL_GET_DISK_INFO:
    case ZOD_CTL_SOURCE_DEDUP_BACKUP:
    case ZOD_CTL_MOUNT_LUN:
    case ZOD_CTL_GET_LUN_BACKUP_POINT:
    case ZOD_CTL_DEL_LUN_BACKUP_POINT:
      return true;
    default:
      return false;
  }
}

// The control codes whose server may still be sending when the answer goes: code 6
// receives its points' streams after the request, and any answer may come mid-stream.
bool AnswersMidStream(int ctl_code) { return ctl_code == ZOD_CTL_WHOLE_VM_RECOVERY; }

// A dispatched request ended by an exception: its failure is its answer, unless it
// answered already (a stream may be under way after it).
void AnswerFailure(R3IDizOreriOP& op) {
  op.SetErrorCode(ZO_ERROR_FAILURE);
  if (op._socket_fd < 0 || op.Answered()) return;
  try {
    ZAVIvidado ack;
    ack.FormatAckMsg(ZO_ERROR_FAILURE);
    op.SendAck(ack);
  } catch (...) {
    // No memory left for even that: the connection closes without an answer.
  }
  op.SetErrorCode(ZO_ERROR_FAILURE);
}

// Gives what the threads' allocator arenas hold free back to the system. Built with
// AddressSanitizer the allocator is the sanitizer's: the C library's arenas hold nothing,
// and its first trim would set them up without a lock, racing with another request's.
void TrimHeap() {
#if !BL_ADDRESS_SANITIZER
  malloc_trim(0);
#endif
}

// Steps of one request from its received frame body up to its dispatch; ctl_code and
// task_id are set as far as the steps get, for the result line; false when the code has
// no operation (the connection closes without a reply). The libvirt connection is opened
// once the request is read, and only for a code that uses it: a libvirtd that does not
// answer must leave every other request served, and the one that needs it answered
// (1813).
bool ServeRequest(int socket_fd, std::string body, D3ODivIntakeCharge charge, ZAVIvidado& msg,
                  R3IDizOreriOP& op, int& ctl_code, int& task_id) {
  // The body is held once, by msg: a request of a few MiB costs no more than that.
  std::string text = D3ODivRequestText(std::move(body));
  ZO_LOG(Info, "receive json: %s", text.c_str());
  if (!msg.pushMessage(std::move(text))) {
    ZO_LOG(Error, "D3ODIVRecvMsg failed");
    op.SetErrorCode(ZO_ERROR_NETWORK_RECV_FAILED);
    return true;
  }
  const bool parsed = msg.ParseCtlCode(ctl_code);
  // The body is parsed once, here: its text is gone, and its tree holds at most one copy
  // of its texts until the request ends (the charge with it).
  charge.Keep(charge.Bytes() / kD3ODivFrameByteCharge);
  if (!parsed) {
    ZO_LOG(Error, "ParseCtlCode failed");
    op.SetErrorCode(ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE);
    return true;
  }
  op._socket_fd = socket_fd;
  if (AnswersMidStream(ctl_code)) op.DrainAfterAnswer();
  // The text is JSON here, so a refusal means a "task_id" that is no 32-bit integer.
  if (!msg.ParseMsgId(task_id)) {
    ZO_LOG(Error, "ParseMsgId failed");
    op.SetErrorCode(ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE);
    return true;
  }
  op.SetTaskId(task_id);
  ZO_LOG(Info, "requests received: [control_code = %d, task_id = %d]", ctl_code, task_id);
  if (NeedsLibvirt(ctl_code) && op.Init() != 0) {
    // The code alone: the one key every acknowledgement's reader takes.
    ZAVIvidado ack;
    ack.FormatAckMsg(static_cast<int>(op.GetErrorCode()));
    op.SendAck(ack);
    return true;
  }
  if (D3ODivTestFaultDue("request " + std::to_string(ctl_code))) throw std::bad_alloc();
  const bool known = HandleMsg(ctl_code, &msg, &op);
  op.BlameLostLibvirt();
  return known;
}

}  // namespace

// ---------------------------------------------------------------------------
// The agent object.

R3IDizOreri::R3IDizOreri()
    : _error_code(0),
      _is_normal_quit(false),
      _client_quit_flag(false),
      _run_in_background(false),
      _listen_net(new bl::BlNetwork()),
      _d3odiv_agent_server(kZoNoThread),
      _max_requests(kD3ODivDefaultMaxRequests),
      _max_intake(kD3ODivMaxIntake),
      _frame_timeout_sec(kD3ODivDefaultFrameTimeoutSec),
      _send_timeout_sec(kD3ODivDefaultSendTimeoutSec),
      _requests_in_progress(0),
      _wake_fd(-1),
      _at_request_bound(false),
      _refusal_log(kRefusalLogAddresses, kRefusalLogIntervalMs) {
  _listen_net->NetSetCommWay(1);
}

R3IDizOreri::~R3IDizOreri() {
  delete _listen_net;
  if (_wake_fd >= 0) close(_wake_fd);
}

// A misspelt key keeps its setting at the default: said once at start-up, by name.
static void WarnUnknownSettings() {
  ZoSysConfig config;
  bl::BlLogManager& log = bl::BlLogManager::Instance();
  for (std::string warning : config.UnknownKeyWarnings()) {
    // A nearest name the log would hide leaves the misspelt name itself to be said.
    const size_t nearest = warning.find("; the nearest known one is ");
    if (log.FilterLog(warning) && nearest != std::string::npos) {
      warning = warning.substr(0, nearest) + "; the log hides the nearest known one's name";
    }
    if (log.FilterLog(warning)) {
      // The log drops lines holding words of secrets; this one must not go unseen.
      ZO_LOG(Warn, "an unknown setting in %s whose name the log hides is ignored",
             config.GetCdConfFile().c_str());
    } else {
      ZO_LOG(Warn, "%s", warning.c_str());
    }
  }
}

// A key given twice keeps its first value: said once at start-up, with both values.
static void WarnRepeatedSettings() {
  ZoSysConfig config;
  bl::BlLogManager& log = bl::BlLogManager::Instance();
  for (const std::string& warning : config.RepeatedKeyWarnings()) {
    if (log.FilterLog(warning)) {
      // The log drops lines holding words of secrets: neither name nor values are said.
      ZO_LOG(Warn, "a setting in %s whose name or value the log hides is given more than "
             "once: its first value is taken", config.GetCdConfFile().c_str());
    } else {
      ZO_LOG(Warn, "%s", warning.c_str());
    }
  }
}

int R3IDizOreri::InitAgentInfo() {
  _error_code = 0;
  signal(SIGPIPE, SIG_IGN);
  d3odivLog.InitLog();
  WarnUnknownSettings();
  WarnRepeatedSettings();
  InitRequestLimits();
  if (!InitAllowedPeers() || !InitLunMountRoots() || !InitBootFileDirs()) {
    return -1;
  }
  if (!_run_in_background) {
    return 0;
  }
  const pid_t forking_pid = getpid();
  if (!RunAsDaemon()) {
    _error_code = 1;
    return -1;
  }
  if (!RetakeInstanceLock(forking_pid)) {
    ZO_LOG(Error, "daemon can't take the pid file lock");
    return -1;
  }
  return 0;
}

// VMs of mount and OS-mount recovery run on files of the backup server's export, which
// the server can rewrite while they run: only a security driver keeps qemu to the files
// a definition names. Said once, on the first connection that can tell.
static void WarnWhenQemuIsUnconfined(R3IDizOreriInterface& intf) {
  static std::atomic<bool> said{false};
  std::string model;
  if (said || !intf.GetSecurityModel(model) || said.exchange(true)) return;
  if (model.empty() || model == "none") {
    ZO_LOG(Warn,
           "libvirt confines qemu with no security driver: VMs of mount and "
           "OS-mount recovery run on files the backup server can rewrite");
  } else {
    ZO_LOG(Info, "libvirt confines qemu with the %s security driver", model.c_str());
  }
}

// Interrupted work (restores, LAN-free and dedup backups) is finished or undone; what
// cannot be now (libvirtd down, a pool inactive, a LUN or export not mounted) stays
// recorded. A connection that fails is logged once per outage.
static void ReplayInterruptedWork() {
  static std::atomic<bool> outage{false};
  R3IDizOreriInterface intf;
  bool connected;
  {
    D3ODivOffStorage off;  // libvirt's bounds, not a record's
    connected = intf.Init(!outage) == 0;
    if (!connected && !outage) {
      ZO_LOG(Error, "no libvirt connection: interrupted restores are left as they are");
    } else if (connected && outage) {
      ZO_LOG(Info, "libvirt connection back: interrupted restores are replayed");
    }
    outage = !connected;
    if (connected) WarnWhenQemuIsUnconfined(intf);
  }
  // The one thread that tries again records whose replay met a hung command.
  D3ODivReplayRecords(connected ? &intf : nullptr, D3ODIV_RECORD_DIR, "", true);
  D3ODivRemoveLateDomains(connected ? &intf : nullptr, D3ODivLateDefineDir(D3ODIV_RECORD_DIR));
}

// Seconds between two replays of records that are still pending.
const unsigned kRecordRetrySec = 10;

// Replays the records left at start-up while the agent already listens (a restore whose
// own record is being replayed waits for it; other requests go on), then retries those
// still pending: libvirt's connection returns, a pool becomes active, a LUN is mounted
// again. Nothing of libvirt runs before the listener: a libvirtd that does not answer
// delays no request that needs none of it.
// A temp_path others could rename the scratch directories in is refused by every request
// that needs one; the line at start tells the operator first. Judged beside the
// listener: storage that does not answer there holds up no request that needs none.
static void* JudgeTempPathAtStart(void*) {
  try {
    D3ODivJudgeTempPath();
  } catch (const std::exception& e) {
    ZO_LOG(Error, "temp_path not judged at start: %s", e.what());
  } catch (...) {
    ZO_LOG(Error, "temp_path not judged at start");
  }
  return nullptr;
}

static void* RetryInterruptedWork(void*) {
  // Each pass is bounded work: a pass that hangs on one record (its export does not
  // answer) is left to it, and the next pass, which passes over that record, goes on
  // with the others. A pass ended by an exception is logged; the next one tries again.
  for (bool first = true;; first = false) {
    try {
      if (!first) {
        sleep(kRecordRetrySec);
        if (D3ODivPendingRecords() == 0 &&
            !D3ODivLateDomainsWatched(D3ODivLateDefineDir(D3ODIV_RECORD_DIR))) {
          continue;
        }
      }
      D3ODivRunBounded("", "", D3ODivReplayTimeout(), nullptr, ReplayInterruptedWork);
    } catch (const std::exception& e) {
      ZO_LOG(Error, "replay of interrupted work ended by exception: %s", e.what());
    } catch (...) {
      ZO_LOG(Error, "replay of interrupted work ended by exception");
    }
  }
  return nullptr;
}

void D3ODivInstallRecordSteps() {
  D3ODivInstallStorageCallHooks();
  D3ODivInstallMountRecordSteps();
  D3ODivInstallRestoreRecordSteps();
  DedupInstallRecordSteps();
}

int R3IDizOreri::StartListen() {
  // A record's lock tells a running request's record from one a crash left: where a
  // second lock is granted, every replay would undo the work of running requests.
  std::string why;
  if (!D3ODivRecordLocksHold(D3ODIV_RECORD_DIR, &why)) {
    ZO_LOG(Error, "the agent does not start: %s; its records of interrupted work need a "
           "file system whose locks hold", why.c_str());
    return -1;
  }
  // Before any request: an empty record now is one whose request was cut short right
  // after its link, never one a request is about to lock.
  D3ODivRemoveRecordsCutShort();
  // Before any thread may replay a record.
  D3ODivInstallRecordSteps();
  sigset_t set;
  StopSignals(&set);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    return -1;
  }
  int ret = _listen_net->NetInitDualStack(kD3ODivListenPort);
  if (ret != 0) {
    return ret;
  }
  ret = _listen_net->NetListen(kD3ODivListenBacklog);
  if (ret != 0) {
    return ret;
  }
  // The accept thread accepts only what its readiness reports, and never blocks in it.
  if (bl::BlNetwork::NetSetNonblocking(_listen_net->NetGetFd()) != 0) {
    ZO_LOG(Error, "set the listener non-blocking failed, err:%d", errno);
    return -1;
  }
  _wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake_fd < 0) {
    ZO_LOG(Error, "eventfd failed, err:%d", errno);
    return -1;
  }
  _d3odiv_agent_server = ZoVmFunction::ZoCreateThread(R3IDizOreriServer, this);
  if (_d3odiv_agent_server == kZoNoThread) {
    ZO_LOG(Error, "create accept thread failed");
    return -1;
  }
  // Started with the stop signals blocked, as every thread but the main one.
  const ZoThreadHandle judge = ZoVmFunction::ZoCreateThread(JudgeTempPathAtStart, nullptr);
  if (judge == kZoNoThread) {
    ZO_LOG(Error, "create temp_path judge thread failed");
  } else {
    pthread_detach(judge);
  }
  const ZoThreadHandle retry = ZoVmFunction::ZoCreateThread(RetryInterruptedWork, nullptr);
  if (retry == kZoNoThread) {
    ZO_LOG(Error, "create record retry thread failed");
  } else {
    pthread_detach(retry);
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) {
      continue;
    }
    if (sig == SIGINT || sig == SIGTERM || sig == SIGKILL) {
      break;
    }
    if (sig != SIGPIPE && sig != SIGALRM) {
      ZO_LOG(Error, "wrong signal: %d", sig);
    }
  }

  ZO_LOG(Info, "set quit flag");
  _client_quit_flag = true;
  WakeAcceptThread();
  _listen_net->NetShutdown();  // wakes an accept that waits for a connection
  ZoVmFunction::ZoWaitForObject(_d3odiv_agent_server, -1, -1);
  return 0;
}

bool R3IDizOreri::GetAgentQuitFlag() const { return _client_quit_flag; }

bool R3IDizOreri::SetAgentQuitFlag(bool new_value) { return _client_quit_flag.exchange(new_value); }

bool R3IDizOreri::RunAsDaemon() { return daemon(1, 0) == 0; }

void R3IDizOreri::InitRequestLimits() {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
      ZO_LOG(Error, "raise descriptor limit failed, err:%d", errno);
    }
  }
  long long fd_limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    fd_limit = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > INT_MAX
                   ? INT_MAX
                   : static_cast<long long>(files.rlim_cur);
  }
  ZoSysConfig config;
  std::string warnings[5];
  const int max_requests = config.GetMaxRequests(&warnings[0]);
  _send_timeout_sec = config.GetSendTimeout(&warnings[1]);
  const int recv_timeout_sec = config.GetRecvTimeout(&warnings[2]);
  const int command_limit_sec = config.GetReplayTimeout(&warnings[3]);
  _frame_timeout_sec = config.GetFrameTimeout(&warnings[4]);
  D3ODivSetReplayTimeout(command_limit_sec);
  // A request's own header-only qemu-img runs get the limit of an undo's commands.
  SetQemuHeaderTimeLimit(command_limit_sec);
  for (const std::string& warning : warnings) {
    if (!warning.empty()) ZO_LOG(Warn, "%s", warning.c_str());
  }
  // A connection being read holds one descriptor; a request in progress up to
  // kD3ODivFdsPerRequest.
  const long long spare = std::max<long long>(0, fd_limit - kD3ODivFdsReserved);
  _max_intake = static_cast<int>(
      std::max<long long>(1, std::min<long long>(kD3ODivMaxIntake, spare / 4)));
  const long long affordable = (spare - _max_intake) / kD3ODivFdsPerRequest;
  _max_requests = static_cast<int>(
      std::max<long long>(1, std::min<long long>(max_requests, affordable)));
  D3ODivSetRecvTimeout(static_cast<uint32_t>(recv_timeout_sec));
  ZO_LOG(Info,
         "descriptor limit %lld, at most %d requests in progress, send time-out %d s, "
         "receive time-out %d s, request frames within %d s of the connect, at most %d "
         "connections sending theirs",
         fd_limit, _max_requests, _send_timeout_sec, recv_timeout_sec, _frame_timeout_sec,
         _max_intake);
}

bool R3IDizOreri::InitAllowedPeers() {
  ZoSysConfig config;
  std::string bad_entry;
  if (!_allowed_peers.Parse(config.GetAllowedPeers(), &bad_entry)) {
    ZO_LOG(Error, "AllowedPeers entry \"%s\" is no address or prefix, the agent does not start",
           bad_entry.c_str());
    return false;
  }
  if (_allowed_peers.AllowsEveryone()) {
    ZO_LOG(Warn, "AllowedPeers is not set: every peer is trusted");
  } else {
    ZO_LOG(Info, "serving only the peers of AllowedPeers: %s", config.GetAllowedPeers().c_str());
  }
  for (const std::string& entry : _allowed_peers.LoopbackEntries()) {
    ZO_LOG(Warn,
           "AllowedPeers entry %s admits a loopback address: any guest with user-mode "
           "networking on this host reaches the agent as that peer",
           entry.c_str());
  }
  return true;
}

bool R3IDizOreri::InitLunMountRoots() {
  ZoSysConfig config;
  std::vector<std::string> roots;
  std::string bad_entry;
  if (!ParseLunMountRoots(config.GetLunMountRoots(), &roots, &bad_entry)) {
    ZO_LOG(Error,
           "LunMountRoots entry \"%s\" is no absolute directory, the agent does not "
           "start",
           bad_entry.c_str());
    return false;
  }
  SetLunMountRoots(roots);
  ZO_LOG(Info, "%s", LunMountRootsLine(config.GetLunMountRoots(), roots).c_str());
  return true;
}

bool R3IDizOreri::InitBootFileDirs() {
  ZoSysConfig config;
  std::string text;
  const bool present = config.GetBootFileDirs(&text);
  std::vector<std::string> dirs;
  std::string bad_entry;
  if (!D3ODivParseBootFileDirs(present, text, &dirs, &bad_entry)) {
    ZO_LOG(Error,
           "BootFileDirs entry \"%s\" is no absolute directory, the agent does not start",
           bad_entry.c_str());
    return false;
  }
  D3ODivSetBootFileDirs(dirs);
  std::string list;
  for (const std::string& dir : dirs) list += (list.empty() ? "" : ",") + dir;
  if (dirs.empty()) {
    ZO_LOG(Info, "BootFileDirs is empty: a restored VM keeps only the boot files it boots "
           "from now and those in pools");
  } else {
    ZO_LOG(Info, "restored VMs may keep boot files below %s", list.c_str());
  }
  return true;
}

bool R3IDizOreri::SlotFree() {
  const int in_progress = _requests_in_progress;
  const bool full = in_progress >= _max_requests;
  // Logged once for each stretch of time at the bound, not for every connection in it.
  if (full && !_at_request_bound && !_client_quit_flag) {
    ZO_LOG(Info, "%d requests in progress, new connections wait in the listen backlog",
           in_progress);
  }
  _at_request_bound = full;
  return !full;
}

void R3IDizOreri::ReleaseSlot() {
  // Counted out before the wake-up, so that the woken accept thread sees the free slot.
  --_requests_in_progress;
  WakeAcceptThread();
}

void R3IDizOreri::WakeAcceptThread() {
  if (_wake_fd < 0) return;
  const uint64_t one = 1;
  const ssize_t written = write(_wake_fd, &one, sizeof(one));
  // Refused only when the counter is full, which wakes the thread just as well.
  (void)written;
}

// ---------------------------------------------------------------------------
// Accept thread.

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void LogRefusalLines(const std::vector<ZoRefusalLog::Line>& lines) {
  for (const ZoRefusalLog::Line& line : lines) {
    const unsigned long long refusals = line.refusals;
    if (line.address.empty()) {
      ZO_LOG(Warn,
             "%llu connections from further addresses refused: not in AllowedPeers "
             "(more than %zu addresses refused)",
             refusals, kRefusalLogAddresses);
    } else if (refusals == 1) {
      ZO_LOG(Warn, "connection from %s refused: not in AllowedPeers", line.address.c_str());
    } else {
      ZO_LOG(Warn,
             "connection from %s refused: not in AllowedPeers (%llu refusals since "
             "the last line)",
             line.address.c_str(), refusals);
    }
  }
}

// A refused peer can connect as fast as it likes: its lines are thinned out by `log`.
void LogRefusal(ZoRefusalLog& log, const std::string& address) {
  LogRefusalLines(log.Refused(address, NowMs()));
}

// How long the accept thread may wait before the refusal log's next count is due; -1
// when none is held.
int RefusalCountWaitMs(const ZoRefusalLog& log) {
  if (log.NextDueMs() == std::numeric_limits<int64_t>::max()) return -1;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(0, log.NextDueMs() - NowMs()),
                                            std::numeric_limits<int>::max()));
}

// A connection whose frame failed (refused header, peer gone, time-out) never reaches a
// worker: its result line is written here, unless it was only counted in its peer's
// stretch.
void ReportFrameNotReceived(bool logged) {
  if (!logged) return;
  ZO_LOG(Error, "D3ODIVRecvMsg failed");
  d3odivLog.RqRtRecord(0, ZO_ERROR_NETWORK_RECV_FAILED, 0);
}

// Starts a worker for each complete request while a request slot is free. A connection
// no worker took is closed here, whatever ends this.
void StartWorkers(R3IDizOreri* agent, D3ODivIntakeSet& intake) {
  while (intake.HasComplete() && agent->SlotFree()) {
    D3ODivIntakeSet::Request request = intake.TakeComplete();
    ConnectionCloser closer(request.fd);
    std::unique_ptr<R3IDizOreriReqProcParam> param(new (std::nothrow) R3IDizOreriReqProcParam);
    if (!param) {
      ZO_LOG(Error, "malloc failed");
      continue;
    }
    param->_socket_fd = request.fd;
    param->_agent = agent;
    param->_body = std::move(request.body);
    param->_charge = std::move(request.charge);
    ++agent->_requests_in_progress;
    // A parked worker is woken where there is one: a thread started anew waits longer
    // for its first turn on a busy host.
    R3IDizOreriReqProcParam* taken = param.get();
    if (!bl::BlRunOnIdleThread("a request worker", [taken] { R3IDizOreriReqProc(taken); })) {
      ZO_LOG(Error, "create worker thread failed");
      --agent->_requests_in_progress;
      continue;
    }
    // The worker owns the record and the connection now.
    param.release();
    closer.Release();
  }
}

// Accepts from the listen backlog as far as the intake takes connections; false when the
// process is out of descriptors or memory.
bool AcceptSome(R3IDizOreri* agent, D3ODivIntakeSet& intake) {
  for (int i = 0; i < kAcceptsPerTurn && intake.CanAdd() && !agent->_client_quit_flag; ++i) {
    sockaddr_storage peer;
    const int fd = agent->_listen_net->NetAcceptPeer(&peer);
    if (fd < 0) {
      const int err = errno;
      return err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM;
    }
    // Refused before a byte is read: the request never reaches a worker.
    if (!agent->_allowed_peers.Allows(reinterpret_cast<const sockaddr*>(&peer))) {
      bl::BlNetwork::NetShutdown(fd);
      LogRefusal(agent->_refusal_log,
                 bl::BlNetwork::NetAddressText(reinterpret_cast<const sockaddr*>(&peer)));
      continue;
    }
    intake.Add(fd);
  }
  return true;
}

void DrainWakeUps(int wake_fd) {
  uint64_t count;
  while (read(wake_fd, &count, sizeof(count)) > 0) {
  }
}

}  // namespace

void* R3IDizOreriServer(void* agent_arg) {
  R3IDizOreri* agent = static_cast<R3IDizOreri*>(agent_arg);
  ZO_LOG(Info, "R3IDizOreriServer running...");
  // Frames are read here, before a request takes a slot: a connection that trickles its
  // bytes holds a place in the intake, never a slot a complete request needs.
  D3ODivIntakeSet intake(static_cast<size_t>(agent->_max_intake), kD3ODivIntakeBytes,
                         std::chrono::seconds(agent->_frame_timeout_sec),
                         ReportFrameNotReceived);
  const int listen_fd = agent->_listen_net->NetGetFd();
  if (!intake.Usable() || !intake.Watch(agent->_wake_fd, true)) {
    ZO_LOG(Error, "the intake of requests cannot be set up: nothing is accepted");
    return nullptr;
  }
  bool listening = false;
  std::chrono::steady_clock::time_point paused_until;
  while (!agent->_client_quit_flag) {
    try {
      StartWorkers(agent, intake);
      // A slot is free before a connection is taken, so nothing is spent on a connection
      // (its libvirt connection above all) that could not be served.
      const bool paused = std::chrono::steady_clock::now() < paused_until;
      const bool take = !paused && agent->SlotFree() && intake.CanAdd();
      if (take != listening && intake.Watch(listen_fd, take)) {
        listening = take;
      }
      int wait_ms = RefusalCountWaitMs(agent->_refusal_log);
      if (paused && (wait_ms < 0 || wait_ms > kAcceptBackoffMs)) wait_ms = kAcceptBackoffMs;
      for (int fd : intake.Wait(wait_ms)) {
        if (fd == agent->_wake_fd) {
          DrainWakeUps(fd);
        } else if (fd == listen_fd && !AcceptSome(agent, intake)) {
          paused_until =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptBackoffMs);
        }
      }
      LogRefusalLines(agent->_refusal_log.Due(NowMs()));
    } catch (const std::exception& e) {
      // Out of memory, most likely: the connections held stay, and accepting pauses.
      ZO_LOG(Error, "a turn of the intake ended by exception: %s", e.what());
      paused_until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptBackoffMs);
    } catch (...) {
      ZO_LOG(Error, "a turn of the intake ended by exception");
      paused_until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptBackoffMs);
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Connection worker.

void* R3IDizOreriReqProc(void* req_param) {
  if (req_param == nullptr) {
    ZO_LOG(Error, "req_param is null");
    return reinterpret_cast<void*>(-1);
  }
  std::unique_ptr<R3IDizOreriReqProcParam> param(
      static_cast<R3IDizOreriReqProcParam*>(req_param));
  const int socket_fd = param->_socket_fd;
  // Declared first, so it counts the worker out last: after the connection and the
  // libvirt connection are closed.
  InProgressSlot slot(param->_agent);
  ConnectionCloser closer(socket_fd);
  SetSendTimeout(socket_fd, param->_agent != nullptr ? param->_agent->_send_timeout_sec
                                                     : kD3ODivDefaultSendTimeoutSec);

  // A request that provokes an exception anywhere (a library fault, an exhausted heap)
  // is refused with a failure code; the process goes on serving.
  try {
    std::unique_ptr<ZAVIvidado> msg(new ZAVIvidado());
    // Shared: work on an export that hangs keeps it after the request answered.
    std::shared_ptr<R3IDizOreriOP> op(new R3IDizOreriOP());
    op->zod_intf = new (std::nothrow) R3IDizOreriInterface();
    int ctl_code = 0;
    int task_id = 0;
    bool known = true;
    try {
      known = ServeRequest(socket_fd, std::move(param->_body), std::move(param->_charge), *msg,
                           *op, ctl_code, task_id);
    } catch (const std::exception& e) {
      ZO_LOG(Error, "request ended by exception: %s", e.what());
      AnswerFailure(*op);
    } catch (...) {
      ZO_LOG(Error, "request ended by exception");
      AnswerFailure(*op);
    }
    if (known) {
      d3odivLog.RqRtRecord(static_cast<uint32_t>(ctl_code), op->GetErrorCode(), task_id);
    } else {
      d3odivLog.RqUnknownRecord(static_cast<uint32_t>(ctl_code), task_id);
    }
    // The peer is let go before the operation object is deleted: closing its libvirt
    // connection waits for the process-wide libvirt lock.
    closer.Close();
  } catch (...) {
    ZO_LOG(Error, "request ended by exception");
  }
  // What a thread frees stays in its allocator arena for later use: the bodies and trees
  // of a burst of requests would stay resident for good. Given back as each one ends.
  TrimHeap();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Dispatch.

bool HandleMsg(int ctl_code, ZAVIvidado* msg, R3IDizOreriOP* zod_op) {
  switch (ctl_code) {
    case ZOD_CTL_GET_BACKUP_SIZE:
      zod_op->GetBackupTotalSize(msg);
      break;
    case ZOD_CTL_WHOLE_VM_RECOVERY:
      zod_op->DoFullRecoveryTask(msg);
      break;
    case ZOD_CTL_MOUNT_RECOVERY:
      zod_op->DoMountRecoveryTask(msg);
      break;
    case ZOD_CTL_OS_MOUNT_RECOVERY:
      zod_op->DoOSMountRecoveryTask(msg);
      break;
    case ZOD_CTL_GET_VM_XML:
      zod_op->SaveVmXML(msg);
      break;
    case ZOD_CTL_COMPARE_DATA:
    case ZOD_CTL_DOWNLOAD_DISK:
      zod_op->DoBackupVmDisk(msg);
      break;
    case ZOD_CTL_GET_DISK_INFO:
      zod_op->GetVMDiskInfo(msg);
      break;
    case ZOD_CTL_SOURCE_DEDUP_BACKUP:
      zod_op->SourceDedupBackupVmDisk(msg);
      break;
    case ZOD_CTL_GET_WWN:
      zod_op->GetWwn();
      break;
    case ZOD_CTL_MOUNT_LUN:
      zod_op->MountLun(msg);
      break;
    case ZOD_CTL_UNMOUNT_LUN:
      zod_op->UnmountLun(msg);
      break;
    case ZOD_CTL_CHECK_LUN_MOUNTED:
      zod_op->CheckLunMounted(msg);
      break;
    case ZOD_CTL_GET_LUN_BACKUP_POINT:
      zod_op->GetLunBackupPoint(msg);
      break;
    case ZOD_CTL_DEL_LUN_BACKUP_POINT:
      zod_op->DelLunBackupPoint(msg);
      break;
    case ZOD_CTL_GET_CUSTOMISED_AGENT_IP:
      zod_op->HandleGetCustomisedAgentIpMsg();
      break;
    default:
      // No reply; the result line must not read as success.
      ZO_LOG(Error, "Unknown control code : %d", ctl_code);
      zod_op->SetErrorCode(ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE);
      return false;
  }
  return true;
}
