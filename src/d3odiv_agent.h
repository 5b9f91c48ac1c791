// R3IDizOreri: the agent process's one agent object (listening endpoint, accept thread,
// quit flag), and the connection intake: the accept thread, which also reads every
// request frame (d3odiv_agent_intake_set) before the request takes a slot, one detached
// worker per complete request, and the dispatch by control code.
//
// Ownership: the agent owns its listening endpoint and its wake-up descriptor. A worker
// owns its connection's descriptor (closed on every path), its start record, the
// request's ZAVIvidado and its R3IDizOreriOP.
#ifndef SRC_D3ODIV_AGENT_H_
#define SRC_D3ODIV_AGENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bl_network.h"
#include "d3odiv_agent_intake.h"
#include "d3odiv_agent_intake_set.h"
#include "d3odiv_common.h"
#include "z3orar_ide.h"
#include "zo_allowed_peers.h"
#include "zo_refusal_log.h"
#include "zo_common_info.h"

// Installs every road's replay steps with the record module (moves and rebases of the
// export, the completion of a swap's definition): before the first record is replayed.
void D3ODivInstallRecordSteps();

class ZAVIvidado;
class R3IDizOreriOP;

// The agent listens on every local address, IPv4 and IPv6, at this port; no setting
// changes it.
const int kD3ODivListenPort = 12467;
// Connections the kernel completes and holds while every request slot is taken, or while
// the frames being read are at their bound; a burst waits there instead of being turned
// away.
const int kD3ODivListenBacklog = 1024;
// Connections whose request frame is still arriving, at most (fewer when the descriptor
// limit is low: a quarter of what it affords). They hold no request slot; at the bound the
// oldest incomplete one is closed for a new connection.
const int kD3ODivMaxIntake = 256;
// Bytes counted for request bodies at most, from their first byte until their requests
// end: sixteen bodies of the largest size a request may have, each counted three times
// until it is parsed (kD3ODivFrameByteCharge), 192 MiB.
const size_t kD3ODivIntakeBytes =
    kD3ODivFrameByteCharge * 16 * static_cast<size_t>(D3ODIV_MAX_BODY_LEN);
// Requests in progress at most, unless the configuration sets another bound.
const int kD3ODivDefaultMaxRequests = 64;
// A send fails when the peer has accepted no byte for this long, unless configured.
const int kD3ODivDefaultSendTimeoutSec = 600;
// Descriptors one request may hold at its peak (its connection, its libvirt connection,
// the files it copies, a qemu-img run's pipe, spawner socket and pidfd) and those the
// process keeps besides (listener, logs, pid file, the spawner's channel, libvirt's own):
// the bound on requests in progress is kept low enough that libvirt never runs out of
// descriptors.
const int kD3ODivFdsPerRequest = 16;
const int kD3ODivFdsReserved = 64;

class R3IDizOreri {
 public:
  // Both flags false; the endpoint is created with communication way 1 (own TCP socket).
  R3IDizOreri();
  ~R3IDizOreri();

  // Ignores SIGPIPE, sets up the log, reads the request limits, AllowedPeers,
  // LunMountRoots and BootFileDirs and, in the daemon mode, detaches. 0, or -1 when one of
  // those three does not parse, detaching
  // failed or the detached process cannot take the pid-file lock again.
  int InitAgentInfo();
  // Listens on port 12467 (IPv4 and IPv6), starts the accept thread and waits for
  // SIGINT or SIGTERM.
  // 0 after a stop; -1 when the signal mask or the accept thread cannot be set up; the
  // endpoint's non-zero result when binding or listening fails.
  int StartListen();
  bool GetAgentQuitFlag() const;
  // Returns the value the flag held before.
  bool SetAgentQuitFlag(bool new_value);
  // True when daemon(1, 0) succeeded.
  bool RunAsDaemon();
  // Raises the soft descriptor limit to the hard one and sets the bounds on requests in
  // progress and on frames being read, and the frame, send and receive time-outs from the
  // configuration; logs what it set.
  void InitRequestLimits();
  // Reads "AllowedPeers". False, logged with the entry, when the list does not parse:
  // the agent must not start trusting everyone because of a typo. An empty list is
  // logged as a warning.
  bool InitAllowedPeers();
  // Reads "LunMountRoots" (the default when empty). False, logged with the entry, when
  // an entry is no absolute path: LUNs must not land where the operator did not mean.
  bool InitLunMountRoots();
  // Reads "BootFileDirs" (absent: libvirt's boot directory; empty: none). False, logged
  // with the entry, when an entry is no absolute path, as for LunMountRoots.
  bool InitBootFileDirs();
  // Accept thread: whether fewer than _max_requests requests are in progress.
  bool SlotFree();
  // Worker: counts a request out and wakes the accept thread.
  void ReleaseSlot();
  // Wakes the accept thread from its wait: a slot was freed, or the stop.
  void WakeAcceptThread();

  uint64_t _error_code;
  bool _is_normal_quit;
  // Written once by the main thread, read by the accept thread before every accept.
  std::atomic<bool> _client_quit_flag;
  bool _run_in_background;
  bl::BlNetwork* _listen_net;
  ZoThreadHandle _d3odiv_agent_server;
  // At this many requests in progress nothing more is accepted until one ends; new
  // connections wait in the listen backlog.
  int _max_requests;
  // Connections whose frames are being read at most, and the seconds from the connect in
  // which a frame must be whole.
  int _max_intake;
  int _frame_timeout_sec;
  int _send_timeout_sec;
  // Workers that have not ended yet; counted up by the accept thread, down by the worker
  // once its connection and its libvirt connection are closed, which then wakes the
  // accept thread through _wake_fd.
  std::atomic<int> _requests_in_progress;
  // An eventfd the accept thread waits on beside its connections; -1 when none could be
  // made (the accept thread then does not start).
  int _wake_fd;
  // Whether the accept thread last found every slot taken; accept thread only.
  bool _at_request_bound;
  // Peers that are served; a connection from any other address is closed at accept.
  ZoAllowedPeers _allowed_peers;
  // Accept thread only: refusals are logged once a minute per address, with a count.
  ZoRefusalLog _refusal_log;

 private:
  R3IDizOreri(const R3IDizOreri&);
  R3IDizOreri& operator=(const R3IDizOreri&);
};

// A worker's start record; the worker owns it and frees it at its end. Without an agent
// the worker counts nothing and uses the default send time-out.
struct R3IDizOreriReqProcParam {
  int _socket_fd;
  R3IDizOreri* _agent;
  // The request frame's body as received (D3ODivFrameReader::TakeBody).
  std::string _body;
  // Its part of the intake's byte bound, lowered once the body is parsed.
  D3ODivIntakeCharge _charge;
};

// The process's request result log.
extern D3ODIV_LOG d3odivLog;

// Accept thread; the argument is the R3IDizOreri. Ends when it finds the quit flag set.
void* R3IDizOreriServer(void* agent);
// Worker of one connection; the argument is its R3IDizOreriReqProcParam.
void* R3IDizOreriReqProc(void* req_param);
// Calls the operation of ctl_code; false for a code without one, which is logged and
// answered with nothing.
bool HandleMsg(int ctl_code, ZAVIvidado* msg, R3IDizOreriOP* zod_op);

#endif  // SRC_D3ODIV_AGENT_H_
