// Platform-neutral part of bl::BlNetwork: construction, state, TCP connect,
// the acknowledgement counter and the rate windows.
#include "bl_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bl_auto_locker.h"
#include "bl_function.h"
#include "bl_log_manager.h"

namespace bl {

namespace {

const int32_t kAckWaitLimit = 10;
// The rate windows run on the monotonic clock so that a clock set backwards
// cannot stretch a window (and its sleep) by the size of the jump.
const int64_t kWindowMs = 1000;

}  // namespace

// The error code starts as NET_ERR_FAIL, so GetNetError() reports a failure until a connect or
// listen sets NET_ERR_OK.
BlNetwork::BlNetwork()
    : _socket_fd(-1),
      _old_sockfd(-1),
      _comm_way(0),
      _is_ipv6(false),
      _recv_timeout(0),
      _send_timeout(0),
      _error_code(NET_ERR_FAIL),
      _ack_wait_counter(0),
      _send_limit(0),
      _send_size(0),
      _send_start_time(BlTime::Now(BlTime::MONOTONIC)),
      _recv_limit(0),
      _recv_size(0),
      _recv_start_time(BlTime::Now(BlTime::MONOTONIC)),
      _wsa_init(false),
      _is_net_ok(false) {}

// The destructor will close fd. The communication way stays 0 and CheckNet() false, so NetListen()
// refuses until NetSetCommWay() was called.
BlNetwork::BlNetwork(int fd) : BlNetwork() { _socket_fd = fd; }

BlNetwork::~BlNetwork() {
  if (_socket_fd >= 0) {
    close(_socket_fd);
    _socket_fd = -1;
  }
}

int BlNetwork::NetSetCommWay(char code) {
  if (code != 1 && code != 2) return -1;
  _comm_way = code;
  return 0;
}

int BlNetwork::NetInit(int fd) {
  if (fd <= 0) return -1;
  _socket_fd = fd;
  _ResetAckWaitCounter();
  _is_net_ok = true;
  return 0;
}

int BlNetwork::NetInit(const std::string& address, int port) {
  // Way 1 is the default here, whereas a direct call of NetInitV4() or NetInitV6() needs the way
  // set beforehand.
  if (_comm_way != 2) _comm_way = 1;
  // Tested before the address family, so a socket path containing ':' is still taken as a path.
  if (port == -1) return NetInit2(address);
  if (IsIPv6(address)) return NetInitV6(address.c_str(), port);
  return NetInitV4(address.c_str(), port);
}

bool BlNetwork::IsIPv6(const std::string& ip) { return ip.find(':') != std::string::npos; }

int BlNetwork::NetConnect(const char* server_ip, int server_port) {
  if (server_ip == nullptr) return -1;
  if (_socket_fd < 0) {
    // Without a socket, one is bound to the any-address of the server's family; port 0 lets the
    // kernel pick a local port. In way 2 this succeeds and _socket_fd stays negative.
    int ret = IsIPv6(server_ip) ? NetInitV6("::", 0) : NetInitV4("0.0.0.0", 0);
    if (ret < 0) return ret;
  }
  if (_comm_way == 1) {
    int ret;
    // The family follows the socket made earlier, not the text of server_ip.
    if (_is_ipv6) {
      sockaddr_in6 addr;
      std::memset(&addr, 0, sizeof(addr));
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(server_port));
      inet_pton(AF_INET6, server_ip, &addr.sin6_addr);
      ret = connect(_socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
      sockaddr_in addr;
      std::memset(&addr, 0, sizeof(addr));
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = inet_addr(server_ip);
      addr.sin_port = htons(static_cast<uint16_t>(server_port));
      ret = connect(_socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    if (ret != 0) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Connect {%s:%d} failed, err:%d", server_ip,
               server_port, errno);
      return -1;
    }
  } else if (_comm_way != 2) {
    return -1;
  }
  _ResetAckWaitCounter();
  SetNetError(NET_ERR_OK);
  _is_net_ok = true;
  return 0;
}

int BlNetwork::GetNetError() {
  BlAutoLocker lock(&_error_code_lock);
  return _error_code;
}

void BlNetwork::SetNetError(int err) {
  if (err < NET_ERR_OK || err > NET_ERR_AUTH_FAIL) return;
  BlAutoLocker lock(&_error_code_lock);
  // Only a change from or to NET_ERR_OK is stored. After a time-out (3), a later peer close (2)
  // leaves 3 in place, so the first cause stays visible.
  if (_error_code == NET_ERR_OK || err == NET_ERR_OK) _error_code = err;
}

void BlNetwork::_ResetAckWaitCounter() {
  BlAutoLocker lock(&_ack_wait_counter_lock);
  _ack_wait_counter = 0;
}

void BlNetwork::_IncrAckWaitCounter() {
  BlAutoLocker lock(&_ack_wait_counter_lock);
  ++_ack_wait_counter;
}

// Values up to 10 pass. NetSend() checks before it counts, so the eleventh acknowledged send still
// goes out and the next send, acknowledged or not, is refused until a receive completes.
bool BlNetwork::_CheckAckCounter() {
  BlAutoLocker lock(&_ack_wait_counter_lock);
  if (_ack_wait_counter > kAckWaitLimit) {
    std::fprintf(stderr, "Check ACK wait counter failed.\n");
    return false;
  }
  return true;
}

// Charges a whole send to the current window before its bytes go out. With a limit of 1000 and
// calls of 600, the first two pass (600, then 1200); a third at 300 ms sleeps 700 ms and opens a
// new window with 600. One call is never split, so a window can exceed the limit.
void BlNetwork::_UpdateSendSize(uint64_t size) {
  if (_send_limit == 0) return;
  BlAutoLocker lock(&_send_lock);
  BlTime now = BlTime::Now(BlTime::MONOTONIC);
  int64_t elapsed = now.ToMilliSeconds() - _send_start_time.ToMilliSeconds();
  if (elapsed >= kWindowMs) {
    _send_start_time = now;
    _send_size = size;
  } else if (_send_size < _send_limit) {
    _send_size += size;
  } else {
    // elapsed is below 1000 here, so the sleep is positive. _send_lock stays held meanwhile, which
    // makes other senders wait as well.
    BlFunction::BlMSleep(kWindowMs - elapsed);
    _send_size = size;
    // The clock is read again because now dates from before the sleep.
    _send_start_time = BlTime::Now(BlTime::MONOTONIC);
  }
}

// Same window scheme as _UpdateSendSize(), with its own lock and counters. NetRecv() charges the
// requested length before any byte has arrived.
void BlNetwork::_UpdateRecvSize(uint64_t size) {
  if (_recv_limit == 0) return;
  BlAutoLocker lock(&_recv_lock);
  BlTime now = BlTime::Now(BlTime::MONOTONIC);
  int64_t elapsed = now.ToMilliSeconds() - _recv_start_time.ToMilliSeconds();
  if (elapsed >= kWindowMs) {
    _recv_start_time = now;
    _recv_size = size;
  } else if (_recv_size < _recv_limit) {
    _recv_size += size;
  } else {
    BlFunction::BlMSleep(kWindowMs - elapsed);
    _recv_size = size;
    _recv_start_time = BlTime::Now(BlTime::MONOTONIC);
    std::printf("sleep and reset:%llu\n", static_cast<unsigned long long>(_recv_size));
  }
}

}  // namespace bl
