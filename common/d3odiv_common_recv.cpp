// Receiving what a peer streams to the agent: every wait bounded by the process's
// receive time-out, so that a peer that stops sending cannot hold its request for long.
#include "d3odiv_common.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "bl_log_manager.h"
#include "bl_network.h"
#include "zo_log.h"

namespace {

std::atomic<uint32_t> g_recv_timeout_sec(D3ODIV_DEFAULT_RECV_TIMEOUT_SEC);

// Here, beside the receive that calls them, so that what links only the receive (the
// intake) has them too.
D3ODivStorageCallHooks storage_call_hooks;

typedef std::chrono::steady_clock Clock;

}  // namespace

void D3ODivSetStorageCallHooks(const D3ODivStorageCallHooks& hooks) { storage_call_hooks = hooks; }

const D3ODivStorageCallHooks& D3ODivGetStorageCallHooks() { return storage_call_hooks; }

void D3ODivSetRecvTimeout(uint32_t seconds) { g_recv_timeout_sec = std::max<uint32_t>(seconds, 1); }

uint32_t D3ODivGetRecvTimeout() { return g_recv_timeout_sec; }

int D3ODivRecvSome(int socket_fd, char* buf, size_t len, Clock::time_point deadline,
                   int wake_fd) {
  const uint32_t idle_sec = D3ODivGetRecvTimeout();
  const Clock::time_point idle_end = Clock::now() + std::chrono::seconds(idle_sec);
  len = std::min<size_t>(len, INT_MAX);
  for (;;) {
    // Data already there is taken without a poll: a stream's steady state.
    const ssize_t got = recv(socket_fd, buf, len, MSG_DONTWAIT);
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return -2;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ZO_LOG(Error, "recv failed, sockfd[%d] err[%d]", socket_fd, errno);
      return -1;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point end = std::min(idle_end, deadline);
    if (now >= end) {
      if (now >= idle_end) {
        ZO_LOG(Error, "no data from peer %s for %u s, receive given up",
               bl::BlNetwork::NetPeerText(socket_fd).c_str(), idle_sec);
      }
      return -3;
    }
    // Rounded up, so that the wait never ends just short of the time-out and spins.
    const long long wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    pollfd pfd[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const D3ODivStorageCallHooks& hooks = D3ODivGetStorageCallHooks();
    if (hooks.peer_wait != nullptr) hooks.peer_wait();
    const int polled = poll(pfd, wake_fd >= 0 ? 2 : 1,
                            static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    const int err = errno;
    if (hooks.peer_done != nullptr) hooks.peer_done();
    if (polled < 0 && err != EINTR) {
      ZO_LOG(Error, "poll failed, sockfd[%d] err[%d]", socket_fd, err);
      return -1;
    }
    if (polled > 0 && pfd[1].revents != 0) return -3;
  }
}

int D3ODivRecvAll(int socket_fd, char* buf, size_t len, Clock::time_point deadline,
                  int wake_fd) {
  size_t done = 0;
  while (done < len) {
    const int got = D3ODivRecvSome(socket_fd, buf + done, len - done, deadline, wake_fd);
    if (got < 0) return got == -2 ? -2 : -1;
    done += static_cast<size_t>(got);
  }
  return 0;
}

