// Whole transfers on a connected socket for the plain sides of the benchmarks.
#ifndef BENCH_ZO_BENCH_SOCKET_H_
#define BENCH_ZO_BENCH_SOCKET_H_

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

// Sends or receives all len bytes; false when the peer is gone or a call fails.
inline bool ZoSendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

inline bool ZoRecvAll(int fd, char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = recv(fd, data, len, MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

#endif  // BENCH_ZO_BENCH_SOCKET_H_
