// The request reader; see d3odiv_agent_intake.h.
#include "d3odiv_agent_intake.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "bl_log_manager.h"
#include "d3odiv_message.h"
#include "zo_common_info.h"

// Reads one framed request from a connected socket and hands its text to the caller's message
// object. Three fixed-size headers arrive first, in the order packet, module, message, and the
// last one's length sets how much body follows. Every read goes through one polling receive helper
// and shares one deadline. A negative result at any stage ends the read, and no message is pushed
// then.
#define INTAKE_LOG(level, ...) \
  CommonLog(level, D3U_LOG, "", "", "d3odiv_agent", __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

const int kInfo = 2;
const int kError = 4;

// The body is received in pieces of at most this size, each appended as it arrives.
const size_t kBodyChunk = 64 * 1024;

// A monotonic clock, so setting the system time neither shortens nor stretches a deadline.
typedef std::chrono::steady_clock Clock;

// Up to `len` bytes, waiting no later than `deadline`. The count received (> 0), -1 for
// an error or the deadline, -2 when the peer closed.
int RecvSome(int fd, char* buf, size_t len, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      INTAKE_LOG(kError, "request not received within %d s", kD3ODivRequestDeadlineSec);
      return -1;
    }
    pollfd pfd = {fd, POLLIN, 0};
    // The 60000 ms cap keeps the value within poll's int; a wait that runs out just loops. With
    // 150 s left and a silent peer, the waits are about 60, 60 and 30 s.
    const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    // MSG_DONTWAIT matters because poll can report data that is then gone; a blocking recv would
    // wait past the deadline.
    const ssize_t got = recv(fd, buf, len, MSG_DONTWAIT);
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return -2;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

// Returns 0 only with all len bytes in buf; otherwise RecvSome's -1 or -2 passes through and buf
// may be partly filled.
int RecvExact(int fd, char* buf, size_t len, Clock::time_point deadline) {
  size_t done = 0;
  while (done < len) {
    const int got = RecvSome(fd, buf + done, len - done, deadline);
    if (got < 0) return got;
    done += static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

int D3uCheckPacketHeadValid(ZodPacketHeader& packet_header) {
  if (packet_header.magic_num != D3ODIV_PACKET_MAGIC_NUM) {
    INTAKE_LOG(kError, "magic_num of packet header is invalid");
    return -1;
  }
  if (packet_header.body_len <= 0) {
    INTAKE_LOG(kError, "body_len is invalid");
    return -1;
  }
  return 0;
}

int D3ODIVRecvMsg(int socket_fd, ZAVIvidado* msg) {
  return D3ODIVRecvMsgWithin(socket_fd, msg, kD3ODivRequestDeadlineSec);
}

int D3ODIVRecvMsgWithin(int socket_fd, ZAVIvidado* msg, int deadline_sec) {
  // Fixed once for headers and body together, so a peer sending single bytes gains no extra time.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(deadline_sec);
  ZodPacketHeader packet_header;
  int ret = RecvExact(socket_fd, reinterpret_cast<char*>(&packet_header), sizeof(packet_header),
                      deadline);
  if (ret != 0) {
    INTAKE_LOG(kError, "NetRecv msg failed for packet header");
    return ret;
  }
  if (D3uCheckPacketHeadValid(packet_header) != 0) {
    return -1;
  }

  ZodModuleHeader module_header;
  ret = RecvExact(socket_fd, reinterpret_cast<char*>(&module_header), sizeof(module_header),
                  deadline);
  if (ret != 0) {
    return ret;
  }
  if (module_header.body_len <= 0) {
    return -1;
  }

  ZodMsgHeader msg_header;
  ret = RecvExact(socket_fd, reinterpret_cast<char*>(&msg_header), sizeof(msg_header), deadline);
  if (ret != 0) {
    return ret;
  }
  if (msg_header.len <= 0) {
    return -1;
  }
  // The stated length is not trusted: nothing is read beyond what a request holds.
  if (msg_header.len > D3ODIV_MAX_BODY_LEN) {
    INTAKE_LOG(kError, "body len %d is above the limit %d", msg_header.len, D3ODIV_MAX_BODY_LEN);
    return -1;
  }

  // The length is now between 1 and D3ODIV_MAX_BODY_LEN, so the cast cannot turn a negative value
  // into a huge size.
  const size_t body_len = static_cast<size_t>(msg_header.len);
  std::string body;
  char chunk[kBodyChunk];
  while (body.size() < body_len) {
    // Asking for no more than the remainder leaves later bytes in the socket: for 150000 bytes,
    // full chunks give 65536, 65536, then 18928.
    const int got = RecvSome(socket_fd, chunk, std::min(kBodyChunk, body_len - body.size()),
                             deadline);
    if (got < 0) {
      return got;
    }
    body.append(chunk, static_cast<size_t>(got));
  }
  // The text ends at the first NUL byte, which the sender counts in len.
  body.resize(strnlen(body.c_str(), body.size()));
  INTAKE_LOG(kInfo, "receive json: %s", body.c_str());
  return msg->pushMessage(body) ? 0 : -1;
}
