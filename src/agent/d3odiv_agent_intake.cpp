// The request reader; see d3odiv_agent_intake.h.
#include "d3odiv_agent_intake.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "bl_log_manager.h"
#include "bl_network.h"
#include "d3odiv_message.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// The body is received in pieces of at most this size, each appended as it arrives.
const size_t kBodyChunk = 64 * 1024;

typedef std::chrono::steady_clock Clock;

// A failed receive past the deadline is the request frame's own time-out.
int ReportDeadline(int fd, int result, Clock::time_point deadline) {
  if (result == -1 && Clock::now() >= deadline) {
    ZO_LOG(Error, "request from peer %s not received within the deadline",
           bl::BlNetwork::NetPeerText(fd).c_str());
  }
  return result;
}

// Up to `len` bytes, waiting no later than `deadline` and no longer than the receive
// time-out without a byte. The count received (> 0), -1 for an error or a time-out, -2
// when the peer closed.
int RecvSome(int fd, char* buf, size_t len, Clock::time_point deadline) {
  const int got = D3ODivRecvSome(fd, buf, len, deadline);
  return ReportDeadline(fd, got == -3 ? -1 : got, deadline);
}

int RecvExact(int fd, char* buf, size_t len, Clock::time_point deadline) {
  return ReportDeadline(fd, D3ODivRecvAll(fd, buf, len, deadline), deadline);
}

}  // namespace

int D3uCheckPacketHeadValid(ZodPacketHeader& packet_header) {
  if (packet_header.magic_num != D3ODIV_PACKET_MAGIC_NUM) {
    ZO_LOG(Error, "magic_num of packet header is invalid");
    return -1;
  }
  if (packet_header.body_len <= 0) {
    ZO_LOG(Error, "body_len is invalid");
    return -1;
  }
  return 0;
}

int D3ODIVRecvMsg(int socket_fd, ZAVIvidado* msg) {
  return D3ODIVRecvMsgWithin(socket_fd, msg, kD3ODivRequestDeadlineSec);
}

int D3ODIVRecvMsgWithin(int socket_fd, ZAVIvidado* msg, int deadline_sec) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(deadline_sec);
  ZodPacketHeader packet_header;
  int ret = RecvExact(socket_fd, reinterpret_cast<char*>(&packet_header), sizeof(packet_header),
                      deadline);
  if (ret != 0) {
    ZO_LOG(Error, "NetRecv msg failed for packet header");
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
    ZO_LOG(Error, "body len %d is above the limit %d", msg_header.len, D3ODIV_MAX_BODY_LEN);
    return -1;
  }

  const size_t body_len = static_cast<size_t>(msg_header.len);
  std::string body;
  char chunk[kBodyChunk];
  while (body.size() < body_len) {
    const int got = RecvSome(socket_fd, chunk, std::min(kBodyChunk, body_len - body.size()),
                             deadline);
    if (got < 0) {
      return got;
    }
    body.append(chunk, static_cast<size_t>(got));
  }
  // The text ends at the first NUL byte, which the sender counts in len.
  body.resize(strnlen(body.c_str(), body.size()));
  ZO_LOG(Info, "receive json: %s", body.c_str());
  return msg->pushMessage(body) ? 0 : -1;
}
