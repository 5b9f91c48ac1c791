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

// Offsets in _headers at which the packet header, then the module header, are whole. HeaderDone()
// tests for equality with them, which works because Wanted() never asks for bytes across one.
const size_t kPacketEnd = sizeof(ZodPacketHeader);
const size_t kModuleEnd = kPacketEnd + sizeof(ZodModuleHeader);

typedef std::chrono::steady_clock Clock;

// Why a packet header is refused; null when it is not.
const char* PacketHeaderFault(const ZodPacketHeader& packet_header) {
  if (packet_header.magic_num != D3ODIV_PACKET_MAGIC_NUM) {
    return "magic_num of packet header is invalid";
  }
  if (packet_header.body_len <= 0) return "body_len is invalid";
  return nullptr;
}

}  // namespace

// Applies the same rules as the frame reader, through PacketHeaderFault(), but logs the reason
// itself.
int D3uCheckPacketHeadValid(ZodPacketHeader& packet_header) {
  const char* fault = PacketHeaderFault(packet_header);
  if (fault == nullptr) return 0;
  ZO_LOG(Error, "%s", fault);
  return -1;
}

D3ODivFrameReader::D3ODivFrameReader() : _header_bytes(0), _body_len(0) {}

// Stops at the next boundary so that every header can be checked before more is read. With full
// receives, a body of 100000 bytes is asked for as 65536 and then 34464.
size_t D3ODivFrameReader::Wanted() const {
  if (_header_bytes < kPacketEnd) return kPacketEnd - _header_bytes;
  if (_header_bytes < kModuleEnd) return kModuleEnd - _header_bytes;
  if (_header_bytes < kHeadersSize) return kHeadersSize - _header_bytes;
  return std::min(kBodyChunk, _body_len - _body.size());
}

D3ODivFrameReader::Result D3ODivFrameReader::Take(const char* data, size_t len) {
  if (_header_bytes < kHeadersSize) {
    // Relies on len staying within Wanted(), which keeps the copy inside _headers and ends it at a
    // header boundary at the latest.
    std::memcpy(_headers + _header_bytes, data, len);
    _header_bytes += len;
    return HeaderDone();
  }
  _body.append(data, len);
  if (_body.size() < _body_len) return kMore;
  // The text ends at the first NUL byte, which the sender counts in len.
  return _body[0] == '\0' ? kRefused : kComplete;
}

// Checks the header that has just become whole, if one has.
D3ODivFrameReader::Result D3ODivFrameReader::HeaderDone() {
  if (_header_bytes == kPacketEnd) {
    ZodPacketHeader packet_header;
    std::memcpy(&packet_header, _headers, sizeof(packet_header));
    const char* fault = PacketHeaderFault(packet_header);
    if (fault == nullptr) return kMore;
    _refusal = fault;
    return kRefused;
  }
  if (_header_bytes == kModuleEnd) {
    ZodModuleHeader module_header;
    std::memcpy(&module_header, _headers + kPacketEnd, sizeof(module_header));
    // Refused with _refusal left empty, so the callers write no reason for it; a non-positive
    // message length and an empty text are handled alike.
    return module_header.body_len > 0 ? kMore : kRefused;
  }
  if (_header_bytes < kHeadersSize) return kMore;
  ZodMsgHeader msg_header;
  std::memcpy(&msg_header, _headers + kModuleEnd, sizeof(msg_header));
  // Has to precede the conversion to size_t below, where a negative length would become a huge
  // one.
  if (msg_header.len <= 0) return kRefused;
  // The stated length is not trusted: nothing is read beyond what a request holds.
  if (msg_header.len > D3ODIV_MAX_BODY_LEN) {
    _refusal = "body len " + std::to_string(msg_header.len) + " is above the limit " +
               std::to_string(D3ODIV_MAX_BODY_LEN);
    return kRefused;
  }
  _body_len = static_cast<size_t>(msg_header.len);
  return kMore;
}

std::string D3ODivRequestText(std::string body) {
  // The search is bounded by the size, so a body without a NUL keeps its full length. The five
  // bytes '{', '}', NUL, 'a', 'b' shrink to two.
  body.resize(strnlen(body.c_str(), body.size()));
  return body;
}

int D3ODIVRecvMsg(int socket_fd, ZAVIvidado* msg) {
  return D3ODIVRecvMsgWithin(socket_fd, msg, kD3ODivDefaultFrameTimeoutSec);
}

int D3ODIVRecvMsgWithin(int socket_fd, ZAVIvidado* msg, int deadline_sec) {
  // Fixed once for the whole frame: a peer that sends a byte now and then does not extend it.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(deadline_sec);
  D3ODivFrameReader frame;
  char chunk[kBodyChunk];
  for (;;) {
    const bool in_packet_header = frame.InPacketHeader();
    int got = D3ODivRecvSome(socket_fd, chunk, std::min(sizeof(chunk), frame.Wanted()), deadline);
    if (got < 0) {
      // Callers are told of 0, -1 and -2, so -3 becomes -1 here, ahead of the deadline test, which
      // thereby covers it too.
      if (got == -3) got = -1;
      if (got == -1 && Clock::now() >= deadline) {
        ZO_LOG(Error, "request from peer %s not received within the deadline",
               bl::BlNetwork::NetPeerText(socket_fd).c_str());
      }
      if (in_packet_header) ZO_LOG(Error, "NetRecv msg failed for packet header");
      return got;
    }
    switch (frame.Take(chunk, static_cast<size_t>(got))) {
      case D3ODivFrameReader::kMore:
        break;
      case D3ODivFrameReader::kRefused:
        if (!frame.Refusal().empty()) ZO_LOG(Error, "%s", frame.Refusal().c_str());
        return -1;
      case D3ODivFrameReader::kComplete: {
        std::string text = D3ODivRequestText(frame.TakeBody());
        ZO_LOG(Info, "receive json: %s", text.c_str());
        return msg->pushMessage(std::move(text)) ? 0 : -1;
      }
    }
  }
}
