// The agent's request reader: one framed request from a connection, bounded in time and
// memory. The caller owns the socket; the reader never closes it.
#ifndef SRC_D3ODIV_AGENT_INTAKE_H_
#define SRC_D3ODIV_AGENT_INTAKE_H_

#include "d3odiv_common.h"

class ZAVIvidado;

// The whole request frame (headers and body) must arrive within this many seconds, however
// the peer spreads its bytes; a data stream that follows keeps its own time-outs.
const int kD3ODivRequestDeadlineSec = 60;

// Receives one framed request into msg. 0; -1 for a header that fails its checks, a
// stated body length above D3ODIV_MAX_BODY_LEN, an empty text, an error or the deadline
// passing; -2 when the peer closed first. The body buffer grows with the bytes received,
// never ahead of them from the stated length.
int D3ODIVRecvMsg(int socket_fd, ZAVIvidado* msg);
// The same with a deadline of deadline_sec seconds.
int D3ODIVRecvMsgWithin(int socket_fd, ZAVIvidado* msg, int deadline_sec);
// 0 when the magic number is right and the stated length positive, else -1.
int D3uCheckPacketHeadValid(ZodPacketHeader& packet_header);

#endif  // SRC_D3ODIV_AGENT_INTAKE_H_
