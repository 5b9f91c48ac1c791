// The agent's request reader: one framed request from a connection, bounded in time and
// memory. The caller owns the socket; the reader never closes it.
#ifndef SRC_D3ODIV_AGENT_INTAKE_H_
#define SRC_D3ODIV_AGENT_INTAKE_H_

#include <cstddef>
#include <string>
#include <utility>

#include "d3odiv_common.h"

class ZAVIvidado;

// The whole request frame (headers and body) must arrive within this many seconds of the
// connect, however the peer spreads its bytes, unless the configuration ("FrameTimeout")
// sets another bound. A server sends its frame at once; a data stream that follows keeps
// its own time-outs.
const int kD3ODivDefaultFrameTimeoutSec = 5;

// One request frame assembled from the bytes as they arrive, in pieces of any size. The
// headers are checked as soon as each is whole, and nothing past the frame is asked for:
// the data records that may follow it stay in the socket for the request.
class D3ODivFrameReader {
 public:
  enum Result { kMore, kComplete, kRefused };

  D3ODivFrameReader();

  // How many bytes to receive next, at most: never beyond the end of the current header
  // or of the frame.
  size_t Wanted() const;
  // Takes len bytes (1 to Wanted()). kRefused for a header that fails its checks, a
  // stated body length above D3ODIV_MAX_BODY_LEN or an empty text; kComplete once the
  // whole frame is in; kMore otherwise.
  Result Take(const char* data, size_t len);
  // After kRefused: the line that says why, or "" where none is written. The reader logs
  // nothing itself: its caller decides whether a peer's failure gets its lines.
  const std::string& Refusal() const { return _refusal; }
  // Still within the packet header: its receive failing is the peer's first failure.
  bool InPacketHeader() const { return _header_bytes < sizeof(ZodPacketHeader); }
  // Bytes received so far. The body grows with them, never ahead of them from the stated
  // length.
  size_t Received() const { return _header_bytes + _body.size(); }
  // After kComplete: the body as received, its text's terminating NUL and anything the
  // sender put after it included. The request's text ends at the first NUL byte.
  std::string TakeBody() { return std::move(_body); }

 private:
  static const size_t kHeadersSize =
      sizeof(ZodPacketHeader) + sizeof(ZodModuleHeader) + sizeof(ZodMsgHeader);
  static_assert(kHeadersSize == 120, "a frame's three headers are 120 bytes on the wire");

  Result HeaderDone();

  char _headers[kHeadersSize];
  size_t _header_bytes;
  size_t _body_len;
  std::string _body;
  std::string _refusal;
};

// The text of a request body: the bytes up to the first NUL, all of them when there is none.
// Cut in place: a body moved in is not copied.
std::string D3ODivRequestText(std::string body);

// Receives one framed request into msg. 0; -1 for a header that fails its checks, a
// stated body length above D3ODIV_MAX_BODY_LEN, an empty text, an error or the deadline
// passing; -2 when the peer closed first.
int D3ODIVRecvMsg(int socket_fd, ZAVIvidado* msg);
// The same with a deadline of deadline_sec seconds.
int D3ODIVRecvMsgWithin(int socket_fd, ZAVIvidado* msg, int deadline_sec);
// 0 when the magic number is right and the stated length positive, else -1 (logged).
int D3uCheckPacketHeadValid(ZodPacketHeader& packet_header);

#endif  // SRC_D3ODIV_AGENT_INTAKE_H_
