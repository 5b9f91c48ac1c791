// bl::BlNetwork: one stream socket endpoint (TCP over IPv4 or IPv6, or a local
// socket at a file path) with exact-length send/receive, per-call time-outs,
// an acknowledgement counter and optional rate windows. The endpoint owns its
// own socket and closes it in the destructor; descriptors returned by
// NetAccept/NetAccept2 belong to the caller. The static functions work on
// plain descriptors and keep no state.
#ifndef LIBBASIC_BL_NETWORK_H_
#define LIBBASIC_BL_NETWORK_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "bl_mutex.h"
#include "bl_time.h"

namespace bl {

class BlNetwork {
 public:
  enum NetErrorCode : int32_t {
    NET_ERR_OK = 0,
    NET_ERR_FAIL = 1,
    NET_ERR_PEER_CLOSE = 2,
    NET_ERR_TIMEOUT = 3,
    NET_ERR_AUTH_FAIL = 4,
    NET_ERR_UNKNOWN = 5,
  };

  BlNetwork();
  explicit BlNetwork(int fd);
  ~BlNetwork();

  // 1: the endpoint makes its own socket; 2: the link is provided elsewhere
  // (set-up and connect succeed without a socket). Other values: -1.
  int NetSetCommWay(char code);

  int NetInit(int fd);
  // Port -1 binds a local socket at the path `address`; an address with ':'
  // binds IPv6 only; anything else IPv4.
  int NetInit(const std::string& address, int port);
  int NetInitV4(const char* ip, int port);
  int NetInitV6(const char* ipv6, int port);
  int NetInit2(const std::string& sock_path);
  // Every local address, IPv4 and IPv6 alike on one socket (IPv4 peers appear as
  // IPv4-mapped IPv6 addresses); a host without IPv6 gets an IPv4 socket instead.
  int NetInitDualStack(int port);
  static bool IsIPv6(const std::string& ip);

  int NetListen();
  // listen with a queue of `backlog` connections that the kernel completes while
  // nobody accepts (capped by the kernel's own bound).
  int NetListen(int backlog);
  // Blocking accept; client_addr, when given, receives at most 16 bytes.
  int NetAccept(sockaddr* client_addr);
  // Blocking accept that stores the peer's address, of any family, in *peer.
  int NetAcceptPeer(sockaddr_storage* peer);
  // Accepts a local client only if its own socket file is at most 30 s old.
  int NetAccept2();
  int NetConnect(const char* server_ip, int server_port);
  int NetConnect2(const std::string& sock_path);
  int NetSetNonblocking();
  static int NetSetNonblocking(int fd);
  int NetShutdown();

  int NetGetFd() const { return _socket_fd; }
  int NetGetOldFd() const { return _old_sockfd; }
  int GetNetError();
  // The first error after a success sticks until NET_ERR_OK clears it.
  void SetNetError(int err);
  bool CheckNet() const { return _is_net_ok; }

  // Time-outs in seconds; 0 or less answers false.
  bool SetRecvTimeout(int timeout);
  bool SetSendTimeout(int timeout);
  // Bytes per 1000 ms; 0 switches the limit off.
  void SetSendLimit(uint64_t size) { _send_limit = size; }
  void SetRecvLimit(uint64_t size) { _recv_limit = size; }

  // 0: all data_len bytes sent; -1: failure, or more than 10 acknowledged
  // sends without a completed receive.
  int NetSend(int data_len, const char* data_buf, bool need_ack);
  // 0: all bytes in; -1: error or time-out; -2: the peer closed. timeout in
  // seconds, 0 keeps the socket's current time-out (a given one stays set).
  int NetRecv(int data_len, char* data_buf, uint32_t timeout);

  static int NetSend(int sock_fd, int data_len, const char* data_buf);
  // As above, with send flags besides MSG_NOSIGNAL (MSG_MORE: more follows at once, so
  // the kernel may hold these bytes back to share a segment with it).
  static int NetSend(int sock_fd, int data_len, const char* data_buf, int flags);
  // As the member receive; a given timeout bounds each recv call and the
  // socket's previous receive time-out is restored afterwards.
  static int NetRecv(int sock_fd, int data_len, char* data_buf, uint32_t timeout);
  static int NetShutdown(int sock_fd);
  // Ends a connection whose last answer went out while the peer may still be sending (a
  // stream the request stopped reading): the sending side is shut (the answer, then the
  // end) and what the peer sends is read and dropped until it closes, sends nothing for
  // idle_ms, or `seconds` passed; then reading stops too, and a peer still sending at
  // the bound is reset. So a peer that writes its whole stream before it reads gets to
  // the answer, and one that never stops sees the end. True when the peer closed.
  // sock_fd stays open: its owner closes it.
  static bool NetDrainAfterAnswer(int sock_fd, int seconds, int idle_ms);
  // Numeric text of an IPv4 or IPv6 address; an IPv4-mapped IPv6 address reads as
  // plain IPv4. "unknown" for any other family.
  static std::string NetAddressText(const sockaddr* addr);
  // The address of the peer of a connected socket, as NetAddressText; "unknown" when
  // it cannot be read.
  static std::string NetPeerText(int sock_fd);

 private:
  BlNetwork(const BlNetwork&);
  BlNetwork& operator=(const BlNetwork&);

  // The result of an accept: the new descriptor, or -1 (noting whether the listening
  // socket is gone).
  int _Accepted(int fd);
  void _ResetAckWaitCounter();
  void _IncrAckWaitCounter();
  bool _CheckAckCounter();
  void _UpdateSendSize(uint64_t size);
  void _UpdateRecvSize(uint64_t size);

  static const int32_t _kMAX_CONN_QUEUE_NUM = 20;

  int32_t _socket_fd;
  int32_t _old_sockfd;
  char _comm_way;
  bool _is_ipv6;
  int32_t _recv_timeout;
  int32_t _send_timeout;
  int32_t _error_code;
  BlMutex _error_code_lock;
  int32_t _ack_wait_counter;
  BlMutex _ack_wait_counter_lock;
  uint64_t _send_limit;
  uint64_t _send_size;
  BlTime _send_start_time;
  BlMutex _send_lock;
  uint64_t _recv_limit;
  uint64_t _recv_size;
  BlTime _recv_start_time;
  BlMutex _recv_lock;
  bool _wsa_init;
  bool _is_net_ok;
};

}  // namespace bl

#endif  // LIBBASIC_BL_NETWORK_H_
