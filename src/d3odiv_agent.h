// R3IDizOreri: the agent process's one agent object (listening endpoint, accept thread,
// quit flag), and the connection intake: the accept thread, one detached worker per
// connection, the request reader and the dispatch by control code.
//
// Ownership: the agent owns its listening endpoint. A worker owns its connection's
// descriptor (closed on every path), its start record, the request's ZAVIvidado and
// its R3IDizOreriOP.
#ifndef SRC_D3ODIV_AGENT_H_
#define SRC_D3ODIV_AGENT_H_

#include <atomic>
#include <cstdint>

#include "bl_network.h"
#include "d3odiv_common.h"
#include "z3orar_ide.h"
#include "zo_common_info.h"

class ZAVIvidado;
class R3IDizOreriOP;

// The agent's listening address and port; fixed, no setting changes them.
extern const char kD3ODivListenAddress[];
const int kD3ODivListenPort = 12467;
// Each receive call of a request waits at most this long for data.
const unsigned kD3ODivRecvTimeoutSec = 3600;

class R3IDizOreri {
 public:
  // Both flags false; the endpoint is created with communication way 1 (own TCP socket).
  R3IDizOreri();
  ~R3IDizOreri();

  // Ignores SIGPIPE, sets up the log and, in the daemon mode, detaches. 0, or -1 when
  // detaching failed or the detached process cannot take the pid-file lock again.
  int InitAgentInfo();
  // Listens on port 12467, starts the accept thread and waits for SIGINT or SIGTERM.
  // 0 after a stop; -1 when the signal mask or the accept thread cannot be set up; the
  // endpoint's non-zero result when binding or listening fails.
  int StartListen();
  bool GetAgentQuitFlag() const;
  // Returns the value the flag held before.
  bool SetAgentQuitFlag(bool new_value);
  // True when daemon(1, 0) succeeded.
  bool RunAsDaemon();

  uint64_t _error_code;
  bool _is_normal_quit;
  // Written once by the main thread, read by the accept thread before every accept.
  std::atomic<bool> _client_quit_flag;
  bool _run_in_background;
  bl::BlNetwork* _listen_net;
  ZoThreadHandle _d3odiv_agent_server;

 private:
  R3IDizOreri(const R3IDizOreri&);
  R3IDizOreri& operator=(const R3IDizOreri&);
};

// A worker's start record; the worker owns it and frees it at its end.
struct R3IDizOreriReqProcParam {
  int _socket_fd;
  R3IDizOreri* _agent;
};

// The process's request result log.
extern D3ODIV_LOG d3odivLog;

// Accept thread; the argument is the R3IDizOreri. Ends when it finds the quit flag set.
void* R3IDizOreriServer(void* agent);
// Worker of one connection; the argument is its R3IDizOreriReqProcParam.
void* R3IDizOreriReqProc(void* req_param);
// Receives one framed request into msg. 0; -1 for a header that fails its checks, a
// stated body length above D3ODIV_MAX_BODY_LEN or an empty text; else the failed
// receive's result (-1 error or time-out, -2 peer closed).
int D3ODIVRecvMsg(int socket_fd, ZAVIvidado* msg);
// 0 when the magic number is right and the stated length positive, else -1.
int D3uCheckPacketHeadValid(ZodPacketHeader& packet_header);
// Calls the operation of ctl_code; an unknown code is logged and answered with nothing.
bool HandleMsg(int ctl_code, ZAVIvidado* msg, R3IDizOreriOP* zod_op);

#endif  // SRC_D3ODIV_AGENT_H_
