// Fuzz target over the intake the accept thread runs (D3ODivIntakeSet): the input is a
// script of peers that connect, send bytes in chunks, send whole frames, go away, and
// of turns of the accept loop (reading, handing complete requests over, time passing).
// After every step the set must hold its bounds and account for every connection: each
// one is held, handed over with exactly the frame its peer sent (what followed left in
// the socket), or closed, counted as given up or evicted.
//
// Script: byte 0 sets the bounds (connections 1-8, bytes, frame time-out); then steps of
// one byte, its low 3 bits the kind, its high 5 bits the peer it concerns:
//   0 connect (as the accept thread: only when the set can take it, unless bit 3 is set)
//   1 send the next n bytes as they are (n: the following byte)
//   2 send a whole frame whose body is the next n bytes (n: the following byte), a NUL after
//   3 the peer shuts its sending side    4 the peer closes
//   5 a turn of the loop (Wait(0))       6 hand every complete request over
//   7 1 ms passes (once an input), then a turn
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "d3odiv_agent_intake_set.h"
#include "d3odiv_common.h"

namespace {

const size_t kMaxPeers = 64;
// Time passes at most once an input: fuzzing waits for nothing else.
const int kMaxSleeps = 1;
const size_t kByteBounds[] = {128, 1024, 4096, 64 * 1024};
// 0: every frame not whole at once is closed at the next turn.
const int kTimeoutsMs[] = {0, 1, 3600 * 1000, 3600 * 1000};

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

struct Peer {
  int peer_end = -1;
  // The set's end, as long as it may be the set's (or the request's once handed over).
  int agent_end = -1;
  std::string sent;
  bool closed_by_peer = false;
  bool taken = false;
};

// Whether the set closed its end: the peer reads the end of the stream (the set never
// writes).
bool ClosedBySet(const Peer& peer) {
  char byte;
  const ssize_t got = recv(peer.peer_end, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void SendSome(Peer& peer, const char* data, size_t len) {
  if (peer.closed_by_peer || len == 0) return;
  const ssize_t n = send(peer.peer_end, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) peer.sent.append(data, static_cast<size_t>(n));
}

std::string WholeFrame(const uint8_t* body, size_t len) {
  std::string text(reinterpret_cast<const char*>(body), len);
  text.push_back('\0');
  ZodPacketHeader packet = {};
  ZodModuleHeader module = {};
  ZodMsgHeader msg = {};
  packet.magic_num = D3ODIV_PACKET_MAGIC_NUM;
  packet.body_len = static_cast<int32_t>(sizeof(module) + sizeof(msg) + text.size());
  module.body_len = static_cast<int32_t>(sizeof(msg) + text.size());
  msg.type = ZOD_MT_CONTRL;
  msg.len = static_cast<int32_t>(text.size());
  std::string frame(reinterpret_cast<const char*>(&packet), sizeof(packet));
  frame.append(reinterpret_cast<const char*>(&module), sizeof(module));
  frame.append(reinterpret_cast<const char*>(&msg), sizeof(msg));
  return frame + text;
}

int32_t ReadI32(const std::string& bytes, size_t at) {
  int32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

class Run {
 public:
  explicit Run(uint8_t config)
      : _max_connections(1 + (config & 7)),
        _max_bytes(kByteBounds[(config >> 3) & 3]),
        _set(new D3ODivIntakeSet(_max_connections, _max_bytes,
                                 std::chrono::milliseconds(kTimeoutsMs[(config >> 5) & 3]),
                                 [this](bool) { ++_given_up; })) {
    CHECK(_set->Usable());
  }

  ~Run() {
    for (Peer& peer : _peers) {
      if (peer.taken) close(peer.agent_end);
      close(peer.peer_end);
    }
  }

  void Connect(bool even_at_the_bound) {
    if (_peers.size() >= kMaxPeers || (!_set->CanAdd() && !even_at_the_bound)) return;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    Peer peer;
    peer.agent_end = fds[0];
    peer.peer_end = fds[1];
    _peers.push_back(peer);
    ++_added;
    _set->Add(fds[0]);
  }

  Peer* At(uint8_t step) {
    if (_peers.empty()) return nullptr;
    return &_peers[(step >> 3) % _peers.size()];
  }

  void PeerCloses(Peer& peer, bool whole) {
    if (peer.closed_by_peer) return;
    if (whole) {
      // From here on the checks cannot tell whether the set closed its end.
      shutdown(peer.peer_end, SHUT_RDWR);
      peer.closed_by_peer = true;
    } else {
      shutdown(peer.peer_end, SHUT_WR);
    }
  }

  void Turn() { _set->Wait(0); }

  void TakeAll() {
    while (_set->HasComplete()) {
      D3ODivIntakeSet::Request request = _set->TakeComplete();
      Peer* owner = nullptr;
      // The newest peer with that number: an older one's was closed and reused.
      for (size_t i = _peers.size(); i-- > 0;) {
        if (_peers[i].agent_end == request.fd && !_peers[i].taken) {
          owner = &_peers[i];
          break;
        }
      }
      CHECK(owner != nullptr);
      owner->taken = true;
      ++_taken;
      // Exactly the frame its peer sent: valid headers, the stated body, nothing more.
      const std::string& sent = owner->sent;
      CHECK(sent.size() >= 120);
      CHECK(static_cast<uint32_t>(ReadI32(sent, 48)) == D3ODIV_PACKET_MAGIC_NUM);
      CHECK(ReadI32(sent, 52) > 0 && ReadI32(sent, 108) > 0);
      const int32_t len = ReadI32(sent, 116);
      CHECK(len > 0 && len <= D3ODIV_MAX_BODY_LEN);
      CHECK(sent.size() >= 120 + static_cast<size_t>(len));
      CHECK(request.body == sent.substr(120, static_cast<size_t>(len)));
      CHECK(request.body[0] != '\0');
      if (!owner->closed_by_peer) {
        // What followed the frame is still in the socket for the request.
        std::string rest;
        char buf[4096];
        ssize_t n;
        while ((n = recv(request.fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) rest.append(buf, n);
        CHECK(rest == sent.substr(120 + static_cast<size_t>(len)));
      }
    }
  }

  void Check() {
    CHECK(_set->Held() <= _max_connections);
    CHECK(_set->HeldBytes() <= _max_bytes);
    CHECK(_added == _given_up + _set->Evicted() + _taken + _set->Held());
    // Every connection is held, handed over or closed by the set.
    size_t open = 0, unknown = 0;
    for (const Peer& peer : _peers) {
      if (peer.taken) continue;
      if (peer.closed_by_peer) {
        ++unknown;
      } else if (!ClosedBySet(peer)) {
        ++open;
      }
    }
    CHECK(open <= _set->Held() && _set->Held() <= open + unknown);
  }

  // At the end: whatever stays held is closed with the set.
  void End() {
    TakeAll();
    Check();
    std::vector<bool> held;
    for (const Peer& peer : _peers) {
      held.push_back(!peer.taken && !peer.closed_by_peer && !ClosedBySet(peer));
    }
    _set.reset();
    for (size_t i = 0; i < _peers.size(); ++i) {
      if (held[i]) CHECK(ClosedBySet(_peers[i]));
    }
  }

  size_t _max_connections;
  size_t _max_bytes;
  std::unique_ptr<D3ODivIntakeSet> _set;
  std::vector<Peer> _peers;
  uint64_t _added = 0;
  uint64_t _given_up = 0;
  uint64_t _taken = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Run run(data[0]);
  int sleeps = 0;
  size_t at = 1;
  while (at < size) {
    const uint8_t step = data[at++];
    Peer* peer = run.At(step);
    switch (step & 7) {
      case 0:
        run.Connect((step & 8) != 0);
        break;
      case 1:
      case 2: {
        const size_t n = at < size ? data[at++] : 0;
        const size_t len = std::min(n, size - at);
        if (peer != nullptr && (step & 7) == 1) {
          SendSome(*peer, reinterpret_cast<const char*>(data + at), len);
        } else if (peer != nullptr) {
          const std::string frame = WholeFrame(data + at, len);
          SendSome(*peer, frame.data(), frame.size());
        }
        at += len;
        break;
      }
      case 3:
      case 4:
        if (peer != nullptr) run.PeerCloses(*peer, (step & 7) == 4);
        break;
      case 5:
        run.Turn();
        break;
      case 6:
        run.TakeAll();
        break;
      case 7:
        if (sleeps++ < kMaxSleeps) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run.Turn();
        break;
    }
    run.Check();
  }
  run.End();
  return 0;
}
