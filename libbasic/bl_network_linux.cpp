// Linux part of bl::BlNetwork: socket set-up, listen, accept, local sockets,
// shutdown and the send/receive loops. Every socket is close-on-exec.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "bl_log_manager.h"
#include "bl_network.h"

namespace bl {

namespace {

// A local address record in storage large enough for any length the caller
// asks for, so an over-long path is refused by the kernel, never over-read.
union LocalAddr {
  // Both members share the same bytes; storage only adds room behind sun_path.
  sockaddr_un un;
  sockaddr_storage storage;
};

// Returns the address length for bind or connect: 2 bytes of sun_family plus the path, without a
// terminator, so a 14-byte path gives 16. The copy stops at the size of sun_path, but the returned
// length stays that of the full path, which is what makes the kernel refuse a longer one.
socklen_t FillLocalAddr(const std::string& path, LocalAddr* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->un.sun_family = AF_UNIX;
  std::memcpy(addr->un.sun_path, path.data(),
              std::min(path.size(), sizeof(addr->un.sun_path)));
  return static_cast<socklen_t>(path.size() + 2);
}

// A stream socket of `family` with address reuse (and, for AF_INET6, IPv6 only unless
// `v6_only` is false) bound to `addr`; -1 when a step fails, traced in the name of
// `function`, the caller. errno of a failed socket() is kept for the caller.
int BoundSocket(int family, const sockaddr* addr, socklen_t len, const char* function,
                bool v6_only = true) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved because tracing may change errno, and NetInitDualStack() decides on its value.
    const int err = errno;
    TraceLog(__FILE__, __LINE__, function, "[NetInit] create socket failed, err:%d", err);
    errno = err;
    return -1;
  }
  int on = 1;
  int v6_only_value = v6_only ? 1 : 0;
  // Both options must be set before bind, as that is where they take effect. Address reuse lets a
  // restarted server take its port again while old connections linger in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only_value,
                                        sizeof(v6_only_value)) != 0)) {
    TraceLog(__FILE__, __LINE__, function, "[NetInit] setsockopt failed, err:%d", errno);
    // The descriptor has not reached any object yet, so it has to be closed here.
    close(fd);
    return -1;
  }
  if (bind(fd, addr, len) != 0) {
    TraceLog(__FILE__, __LINE__, function, "[NetInit] bind failed, err:%d", errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int BlNetwork::NetInitV4(const char* ip, int port) {
  // In way 2 no socket is made: only the flags and the counter are set, and ip is not looked at.
  if (_comm_way == 2) {
    _is_ipv6 = false;
    _is_net_ok = true;
    _ResetAckWaitCounter();
    return 0;
  }
  if (_comm_way != 1 || ip == nullptr) return -1;

  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = inet_addr(ip);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A failure stores -1, so the destructor has nothing to close.
  _socket_fd = BoundSocket(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), __FUNCTION__);
  if (_socket_fd < 0) return -1;
  _is_ipv6 = false;
  _is_net_ok = true;
  _ResetAckWaitCounter();
  return 0;
}

int BlNetwork::NetInitV6(const char* ipv6, int port) {
  if (ipv6 == nullptr) return -1;
  std::string text = ipv6;
  // Strips the brackets by dropping the first and last character: "[::]" has 4 characters and
  // becomes "::". A lone "[" becomes an empty text, which inet_pton refuses below.
  if (text.find('[') != std::string::npos) {
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
  }
  if (_comm_way == 2) {
    _is_ipv6 = true;
    _is_net_ok = true;
    _ResetAckWaitCounter();
    return 0;
  }
  if (_comm_way != 1) return -1;

  sockaddr_in6 addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  // An address that does not parse must not fall back to the any-address.
  if (inet_pton(AF_INET6, text.c_str(), &addr.sin6_addr) != 1) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit] invalid ipv6 address:%s", ipv6);
    return -1;
  }

  _socket_fd =
      BoundSocket(AF_INET6, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), __FUNCTION__);
  if (_socket_fd < 0) return -1;
  _is_ipv6 = true;
  _is_net_ok = true;
  _ResetAckWaitCounter();
  return 0;
}

// Needs way 1; unlike NetInitV4() and NetInitV6(), it also refuses way 2.
int BlNetwork::NetInitDualStack(int port) {
  if (_comm_way != 1) return -1;
  sockaddr_in6 addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  // The final false turns off the IPv6-only option, which lets IPv4 peers reach the same socket.
  _socket_fd = BoundSocket(AF_INET6, reinterpret_cast<sockaddr*>(&addr), sizeof(addr),
                           __FUNCTION__, false);
  if (_socket_fd < 0) {
    // Only a host without IPv6 falls back; a port in use fails as it would for IPv4.
    if (errno == EAFNOSUPPORT) return NetInitV4("0.0.0.0", port);
    return -1;
  }
  _is_ipv6 = true;
  _is_net_ok = true;
  _ResetAckWaitCounter();
  return 0;
}

int BlNetwork::NetInit2(const std::string& sock_path) {
  if (sock_path.empty()) return -1;
  // bind fails if the path already exists, for instance as a socket file left by an earlier run.
  // Whatever file has this name is removed.
  unlink(sock_path.c_str());
  _socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_socket_fd < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit2] create socket failed, err:%d", errno);
    _socket_fd = -1;
    return -1;
  }
  LocalAddr addr;
  socklen_t len = FillLocalAddr(sock_path, &addr);
  if (bind(_socket_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetInit2] bind path[%s] failed, err:%d",
             sock_path.c_str(), errno);
    // Closed and set back to -1, so that the destructor cannot close a number that has since been
    // given to another file.
    close(_socket_fd);
    _socket_fd = -1;
    return -1;
  }
  // bind creates the file, so its mode can only be set afterwards: read and write for owner and
  // group, nothing for others.
  chmod(sock_path.c_str(), 0660);
  _is_net_ok = true;
  return 0;
}

int BlNetwork::NetListen() { return NetListen(_kMAX_CONN_QUEUE_NUM); }

int BlNetwork::NetListen(int backlog) {
  // The way is tested first, so an endpoint whose way is still 0 fails without listen being
  // called.
  if ((_comm_way != 1 && _comm_way != 2) || listen(_socket_fd, backlog) != 0) {
    _is_net_ok = false;
    return -1;
  }
  SetNetError(NET_ERR_OK);
  return 0;
}

namespace {

// Whether an accept failure means the listening socket is gone.
bool ListenerGone(int err) { return err == EBADF || err == ENOTSOCK || err == EOPNOTSUPP; }

}  // namespace

int BlNetwork::NetAccept(sockaddr* client_addr) {
  // The size of a sockaddr_in. The kernel cuts a longer address, such as an IPv6 one, to fit;
  // NetAcceptPeer() has room for all of it.
  socklen_t len = 16;
  return _Accepted(
      accept4(_socket_fd, client_addr, client_addr != nullptr ? &len : nullptr, SOCK_CLOEXEC));
}

int BlNetwork::NetAcceptPeer(sockaddr_storage* peer) {
  socklen_t len = sizeof(*peer);
  // peer must not be null. It is cleared so that bytes the kernel does not fill read as zero.
  std::memset(peer, 0, sizeof(*peer));
  return _Accepted(accept4(_socket_fd, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC));
}

// Has to run directly after accept4, since it reads errno. An interrupted call or a lack of
// descriptors returns -1 but leaves CheckNet() true, so the caller can tell a passing failure from
// a lost listener.
int BlNetwork::_Accepted(int fd) {
  // Descriptor 0 is a connection like any other when standard input is closed.
  if (fd >= 0) {
    _ResetAckWaitCounter();
    _is_net_ok = true;
    return fd;
  }
  _is_net_ok = !ListenerGone(errno);
  return -1;
}

// Identifies the client by the file its own socket is bound to, so a client has to bind to a path
// before it connects.
int BlNetwork::NetAccept2() {
  LocalAddr addr;
  std::memset(&addr, 0, sizeof(addr));
  // The size of sockaddr_un: 2 bytes of family and 108 of path.
  socklen_t len = 110;
  int fd = accept4(_socket_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    _is_net_ok = !ListenerGone(err);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetAccept2] accept failed, fd:%d, err:%d",
             _socket_fd, err);
    return -1;
  }
  // An unnamed client reports just the family, giving an empty path that stat refuses below. For a
  // bound one the kernel may count a terminator, which strnlen drops: a path of 11 characters
  // reported with length 14 gives 12, then 11.
  size_t path_len = len > 2 ? len - 2 : 0;
  if (path_len > sizeof(addr.un.sun_path)) path_len = sizeof(addr.un.sun_path);
  std::string path(addr.un.sun_path, strnlen(addr.un.sun_path, path_len));

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetAccept2] stat[%s] failed, err:%d",
             path.c_str(), errno);
    // The caller never sees this descriptor, so every refusal closes it. The listener itself is
    // fine, and _is_net_ok is left alone.
    close(fd);
    return -1;
  }
  time_t limit = time(nullptr) - 30;
  // All three times must be recent. If now is 1000 the limit is 970: a file last modified at 970
  // passes, one at 969 is refused even if it was just read.
  if (st.st_atime >= limit && st.st_ctime >= limit && st.st_mtime >= limit) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetAccept2] client socket[%s]", path.c_str());
    _ResetAckWaitCounter();
    _is_net_ok = true;
    return fd;
  }
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetAccept2] socket[%s] is too old", path.c_str());
  close(fd);
  return -1;
}

// Unlike NetConnect(), it neither creates a socket nor touches the state flags; a local socket
// must already be in _socket_fd. For a server using NetAccept2(), that socket must also be bound
// to a path, as NetInit2() does.
int BlNetwork::NetConnect2(const std::string& sock_path) {
  if (sock_path.empty()) return -1;
  LocalAddr addr;
  socklen_t len = FillLocalAddr(sock_path, &addr);
  if (connect(_socket_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[NetConnect2] connect[%s] failed, err:%d",
             sock_path.c_str(), errno);
    return -1;
  }
  return 0;
}

int BlNetwork::NetSetNonblocking() { return NetSetNonblocking(_socket_fd); }

int BlNetwork::NetSetNonblocking(int fd) {
  // The present flags are read first, so that adding O_NONBLOCK does not clear the others.
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
  return 0;
}

// shutdown ends the connection itself, even if the descriptor was duplicated; close then releases
// this number. Setting _socket_fd to -1 keeps the destructor from closing it twice and makes a
// second call return -1.
int BlNetwork::NetShutdown() {
  _is_net_ok = false;
  if (_socket_fd < 0) return -1;
  shutdown(_socket_fd, SHUT_RDWR);
  close(_socket_fd);
  // Kept as a bare number for NetGetOldFd(); the kernel may already have reused it.
  _old_sockfd = _socket_fd;
  _socket_fd = -1;
  return 0;
}

// Also closes sock_fd, so the caller must not use or close it afterwards.
int BlNetwork::NetShutdown(int sock_fd) {
  if (sock_fd < 0) return -1;
  shutdown(sock_fd, SHUT_RDWR);
  close(sock_fd);
  return 0;
}

// Waits with poll and discards input until the peer closes, pauses or the time is up; end records
// which of the three it was. idle_ms must not be negative, since poll takes a negative value as no
// limit.
bool BlNetwork::NetDrainAfterAnswer(int sock_fd, int seconds, int idle_ms) {
  // Recognised below by its address, not its text, so the closing branch has to assign this very
  // array.
  static const char kClosed[] = "then it closed";
  if (sock_fd < 0) return false;
  shutdown(sock_fd, SHUT_WR);
  using Clock = std::chrono::steady_clock;
  // A steady clock, so that changing the system time cannot move the bound.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  char dropped[65536];
  uint64_t total = 0;
  const char* end = nullptr;  // how the peer's stream ended; null: it was still coming
  while (end == nullptr) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - Clock::now()).count();
    // Leaves end null, which marks the peer as still sending and leads to the reset below. Less
    // than a full millisecond counts as nothing left.
    if (left <= 0) break;
    pollfd ready = {sock_fd, POLLIN, 0};
    // The shorter of the two waits applies: with idle_ms 500 and 200 ms left, poll waits 200. A
    // silent wait ends as a pause even when the deadline shortened it.
    const int found = poll(&ready, 1, static_cast<int>(std::min<int64_t>(idle_ms, left)));
    if (found < 0 && errno == EINTR) continue;
    if (found == 0) {
      end = "then it paused";
      continue;
    }
    // Another thread may read the same socket: never wait here.
    const ssize_t got = found < 0 ? -1 : recv(sock_fd, dropped, sizeof(dropped), MSG_DONTWAIT);
    // Data that poll announced may be gone by now; going round again also checks the deadline
    // again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // An end of stream, a receive error such as a reset, and a failed poll are all treated as
    // closed.
    if (got <= 0) {
      end = kClosed;
      continue;
    }
    total += static_cast<uint64_t>(got);
  }
  shutdown(sock_fd, SHUT_RD);
  if (end == nullptr) {
    // Reading stops with its window maybe shut, and a peer waiting on a shut window sends
    // nothing that would make the kernel reset the connection: it is reset here.
    sockaddr none = {};
    // On Linux, connecting a TCP socket to an AF_UNSPEC address dissolves its connection while the
    // descriptor stays open for its owner.
    none.sa_family = AF_UNSPEC;
    connect(sock_fd, &none, sizeof(none));
    end = "it still sent: the connection is reset";
  }
  const bool closed = end == kClosed;
  // The ordinary case, a peer that closed without sending more, leaves no trace line.
  if (total > 0 || !closed) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "after the answer, %llu bytes of the peer dropped, %s",
             static_cast<unsigned long long>(total), end);
  }
  return closed;
}

std::string BlNetwork::NetAddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr != nullptr && addr->sa_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) != nullptr) return text;
  } else if (addr != nullptr && addr->sa_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // A mapped address carries the IPv4 address in its last four bytes, 12 to 15.
      if (inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text)) != nullptr) {
        return text;
      }
    } else if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) != nullptr) {
      return text;
    }
  }
  return "unknown";
}

std::string BlNetwork::NetPeerText(int sock_fd) {
  sockaddr_storage peer;
  socklen_t len = sizeof(peer);
  std::memset(&peer, 0, sizeof(peer));
  // Fails, for example, when the socket is not connected. A local socket gets past this but has no
  // numeric text, so it reads as "unknown" too.
  if (getpeername(sock_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "unknown";
  return NetAddressText(reinterpret_cast<const sockaddr*>(&peer));
}

namespace {

// Shared by both time-out setters. 5 seconds are stored as 5000; 3,000,000 seconds would be
// 3,000,000,000 ms and are stored as 2,147,483,647, while the socket still gets the full seconds.
bool SetTimeoutOption(int fd, int option, int timeout, int32_t* stored_ms) {
  if (timeout < 0) return false;
  // Stored in milliseconds; a time-out beyond that range is kept at the maximum.
  int64_t ms = static_cast<int64_t>(timeout) * 1000;
  *stored_ms = ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
  // Zero has been stored by now but the socket option is left as it was; for sending this means
  // NetSend() stops setting the time-out again.
  if (*stored_ms <= 0) return false;
  timeval tv;
  tv.tv_sec = timeout;
  tv.tv_usec = 0;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

}  // namespace

bool BlNetwork::SetRecvTimeout(int timeout) {
  return SetTimeoutOption(_socket_fd, SO_RCVTIMEO, timeout, &_recv_timeout);
}

bool BlNetwork::SetSendTimeout(int timeout) {
  return SetTimeoutOption(_socket_fd, SO_SNDTIMEO, timeout, &_send_timeout);
}

// Sends the whole buffer, however many send calls that takes. After -1 part of the data may
// already be out, so repeating the call could duplicate bytes in the stream.
int BlNetwork::NetSend(int data_len, const char* data_buf, bool need_ack) {
  if (data_len < 0 || (data_buf == nullptr && data_len > 0)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid send length:%d", data_len);
    return -1;
  }
  if (!_CheckAckCounter()) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "check ack counter failed");
    return -1;
  }
  // Counted before sending, so a send that then fails also counts.
  if (need_ack) _IncrAckWaitCounter();
  // May sleep when a send limit is set, which delays this call before its first byte.
  _UpdateSendSize(static_cast<uint64_t>(data_len));

  const char* p = data_buf;
  int remaining = data_len;
  do {
    // Applied again before each send call, turning the stored milliseconds into seconds and
    // microseconds.
    if (_send_timeout > 0) {
      timeval tv;
      tv.tv_sec = _send_timeout / 1000;
      tv.tv_usec = (_send_timeout % 1000) * 1000;
      setsockopt(_socket_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    // With MSG_NOSIGNAL a closed connection gives an error here instead of a SIGPIPE that would
    // end the process by default.
    ssize_t sent = send(_socket_fd, p, static_cast<size_t>(remaining), MSG_NOSIGNAL);
    if (sent < 0) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "send  failed, err:%d", errno);
      SetNetError(NET_ERR_FAIL);
      return -1;
    }
    remaining -= static_cast<int>(sent);
    p += sent;
  } while (remaining >= 1);
  return 0;
}

// Loops until data_len bytes are in. The time-out bounds each single recv, so a slow but steady
// peer can take longer in total.
int BlNetwork::NetRecv(int data_len, char* data_buf, uint32_t timeout) {
  if (data_len < 0 || (data_buf == nullptr && data_len > 0)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid recv length:%d", data_len);
    return -1;
  }
  _UpdateRecvSize(static_cast<uint64_t>(data_len));
  // Limits the unsigned value to what an int holds: 3,000,000,000 becomes 2,147,483,647 instead of
  // turning negative.
  if (timeout != 0) SetRecvTimeout(timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout));

  char* p = data_buf;
  int remaining = data_len;
  do {
    ssize_t got = recv(_socket_fd, p, static_cast<size_t>(remaining), 0);
    // The end of the stream gives -2 even if some bytes have already been stored in data_buf.
    if (got == 0) {
      SetNetError(NET_ERR_PEER_CLOSE);
      return -2;
    }
    if (got < 0) {
      int err = errno;
      // In a do-while loop, continue jumps to the condition; remaining is unchanged, so the read
      // is tried again.
      if (err == EINTR) continue;
      // An expired receive time-out appears as EAGAIN. A non-blocking socket without data looks
      // the same and is also reported as a time-out.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        SetNetError(NET_ERR_TIMEOUT);
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "recv data failed, err:timeout");
        return -1;
      }
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BlNetwork::NetRecv] recv len:%d, error:%d",
               static_cast<int>(got), err);
      SetNetError(NET_ERR_FAIL);
      return -1;
    }
    remaining -= static_cast<int>(got);
    p += got;
  } while (remaining > 0);
  // Only a completed receive counts as the peer's acknowledgement and lets NetSend() go on.
  _ResetAckWaitCounter();
  return 0;
}

int BlNetwork::NetSend(int sock_fd, int data_len, const char* data_buf) {
  return NetSend(sock_fd, data_len, data_buf, 0);
}

// Works on a plain descriptor: no acknowledgement counter, rate window or stored error is
// involved.
int BlNetwork::NetSend(int sock_fd, int data_len, const char* data_buf, int flags) {
  if (data_len < 0 || (data_buf == nullptr && data_len > 0)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid send length:%d", data_len);
    return -1;
  }
  const char* p = data_buf;
  int remaining = data_len;
  for (;;) {
    ssize_t sent = send(sock_fd, p, static_cast<size_t>(remaining), MSG_NOSIGNAL | flags);
    if (sent < 0) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "send data failed, err:%d", errno);
      return -1;
    }
    remaining -= static_cast<int>(sent);
    p += sent;
    // Tested after sending, so a length of 0 still makes one send call.
    if (remaining <= 0) return 0;
  }
}

int BlNetwork::NetRecv(int sock_fd, int data_len, char* data_buf, uint32_t timeout) {
  if (data_len < 0 || (data_buf == nullptr && data_len > 0)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid recv length:%d", data_len);
    return -1;
  }
  timeval saved;
  socklen_t saved_len = sizeof(saved);
  if (timeout != 0) {
    // The old time-out must be read before it is replaced. If either step fails, the function
    // returns before any data is consumed.
    if (getsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &saved, &saved_len) != 0) return -1;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(timeout);
    tv.tv_usec = 0;
    if (setsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return -1;
  }

  int result = 0;
  char* p = data_buf;
  int remaining = data_len;
  do {
    ssize_t got = recv(sock_fd, p, static_cast<size_t>(remaining), 0);
    if (got == 0) {
      // Leaves by break rather than return, as does the error branch, so that the time-out is
      // restored below on every path out of the loop.
      result = -2;
      break;
    }
    if (got < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "recv data failed, err:timeout");
      } else {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BlNetwork::NetRecv] recv len:%d, error:%d",
                 static_cast<int>(got), err);
      }
      result = -1;
      break;
    }
    remaining -= static_cast<int>(got);
    p += got;
  } while (remaining > 0);

  // saved is filled only when a time-out was given, hence the same condition as above.
  if (timeout != 0) setsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &saved, saved_len);
  return result;
}

}  // namespace bl
