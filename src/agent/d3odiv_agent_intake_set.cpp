// The connections whose request frames are still arriving; see d3odiv_agent_intake_set.h.
#include "d3odiv_agent_intake_set.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>

#include "bl_log_manager.h"
#include "bl_network.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Events taken from one epoll_wait; the rest wait for the next.
const int kEventsPerWait = 256;
// A frame is received in pieces of at most this size.
const size_t kReadChunk = 64 * 1024;

// Uses the same clock as the frame deadlines; the times given to _failures all come from here.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             D3ODivIntakeSet::Clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The limit is raised to at least 1, since with 0 every connection would be turned away. The
// _handed_over counter is shared because TakeComplete() passes it to the charge of each request it
// gives out.
D3ODivIntakeSet::D3ODivIntakeSet(size_t max_connections, size_t max_bytes,
                                 std::chrono::milliseconds frame_timeout,
                                 std::function<void(bool logged)> given_up)
    : _max_connections(std::max<size_t>(max_connections, 1)),
      _max_bytes(max_bytes),
      _frame_timeout(frame_timeout),
      _given_up(std::move(given_up)),
      _epoll_fd(epoll_create1(EPOLL_CLOEXEC)),
      _bytes(0),
      _handed_over(std::make_shared<std::atomic<size_t>>(0)),
      _evicted(0),
      _evicted_in_stretch(0),
      _failures(kD3ODivFailureLogAddresses, kD3ODivFailureLogIntervalMs,
                kD3ODivFailureLinesPerInterval) {
  if (_epoll_fd < 0) {
    ZO_LOG(Error, "epoll_create1 failed, err:%d", errno);
  }
}

// Closes the sockets the set still owns: those being read and those complete but not yet taken.
// Requests given out by TakeComplete() and watched descriptors are left to their owners.
D3ODivIntakeSet::~D3ODivIntakeSet() {
  for (const Pending& pending : _reading) bl::BlNetwork::NetShutdown(pending.fd);
  for (const auto& complete : _complete) bl::BlNetwork::NetShutdown(complete.first.fd);
  if (_epoll_fd >= 0) close(_epoll_fd);
}

// A full set can still accept while an incomplete request is there to be evicted. With a limit of
// 4, three complete and one incomplete leave room for a newcomer; four complete do not.
bool D3ODivIntakeSet::CanAdd() const {
  return Usable() && (Held() < _max_connections || !_reading.empty());
}

// Takes over fd: the set either closes it or passes it on in a Request. The first read happens in
// here, so on return the request may already be complete, or the connection closed.
void D3ODivIntakeSet::Add(int fd) {
  const std::string peer = bl::BlNetwork::NetPeerText(fd);
  // False while this peer's failures are being counted instead of logged one by one; the lines
  // about this connection are then held back.
  const bool heard = !_failures.Counting(peer, NowMs());
  if (heard) ZO_LOG(Info, "new NetAccept!");
  if (Held() >= _max_connections) {
    if (_reading.empty()) {
      // Every place holds a complete request (the caller should have waited): turned away.
      TurnAway(fd, peer, heard);
      return;
    }
    Evict(_reading.begin());
  } else if (_evicted_in_stretch != 0) {
    // The first connection to find a free place ends the stretch. Its total is logged, and the
    // reset lets Evict() announce the next one.
    ZO_LOG(Info, "%llu incomplete requests were closed for newer connections",
           static_cast<unsigned long long>(_evicted_in_stretch));
    _evicted_in_stretch = 0;
  }
  // end() stands for "not inserted yet", so the handler below knows whether a list entry has to be
  // taken back when either insertion throws.
  PendingRef pending = _reading.end();
  try {
    // Appending keeps _reading in deadline order, as each entry gets the same _frame_timeout.
    // Wait(), CloseExpired() and both evictions count on the front being the oldest.
    pending = _reading.insert(_reading.end(), Pending{fd, Clock::now() + _frame_timeout, peer,
                                                      heard, D3ODivFrameReader()});
    _by_fd[fd] = pending;
  } catch (const std::exception& e) {
    // Out of memory: the connection is turned away, the set stays as it was.
    if (heard) ZO_LOG(Error, "no room for a connection: %s", e.what());
    if (pending != _reading.end()) _reading.erase(pending);
    TurnAway(fd, peer, heard);
    return;
  }
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  if (epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    if (heard) ZO_LOG(Error, "epoll_ctl add failed, sockfd[%d] err[%d]", fd, errno);
    GiveUp(pending, heard);
    return;
  }
  // A server's frame is often there already: it never waits for a turn of the loop.
  ReadFrom(pending);
}

// Asking for the state a descriptor already has succeeds without a system call. _watched changes
// after epoll_ctl() has succeeded, so that the list and the epoll set stay in step.
bool D3ODivIntakeSet::Watch(int fd, bool on) {
  const auto at = std::find(_watched.begin(), _watched.end(), fd);
  if (on == (at != _watched.end())) return true;
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(_epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &event) != 0) {
    ZO_LOG(Error, "epoll_ctl on descriptor %d failed, err[%d]", fd, errno);
    return false;
  }
  if (on) {
    _watched.push_back(fd);
  } else {
    _watched.erase(at);
  }
  return true;
}

// Sleeps until an event or the earliest of three limits: the caller's (negative for none), the
// oldest frame's deadline and the next due failure count. With 1000 ms from the caller, a deadline
// 250.4 ms away and a count due in 400 ms, it waits at most 251 ms. It may thus return early with
// an empty list.
std::vector<int> D3ODivIntakeSet::Wait(int max_wait_ms) {
  long long wait_ms = max_wait_ms < 0 ? -1 : max_wait_ms;
  if (!_reading.empty()) {
    // Rounded up, so that the wait never ends just short of the deadline and spins.
    const long long to_deadline =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   _reading.front().deadline - Clock::now())
                                       .count() +
                                   1);
    wait_ms = wait_ms < 0 ? to_deadline : std::min(wait_ms, to_deadline);
  }
  if (_failures.NextDueMs() != std::numeric_limits<int64_t>::max()) {
    const long long to_due = std::max<long long>(0, _failures.NextDueMs() - NowMs());
    wait_ms = wait_ms < 0 ? to_due : std::min(wait_ms, to_due);
  }
  epoll_event events[kEventsPerWait];
  const int count =
      epoll_wait(_epoll_fd, events, kEventsPerWait, static_cast<int>(std::min<long long>(
                                                        wait_ms, INT_MAX)));
  // An interrupted wait is no error: the negative count skips the event loop, and deadlines and
  // due counts are still handled.
  if (count < 0 && errno != EINTR) {
    ZO_LOG(Error, "epoll_wait failed, err[%d]", errno);
  }
  std::vector<int> readable;
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    if (std::find(_watched.begin(), _watched.end(), fd) != _watched.end()) {
      readable.push_back(fd);
      continue;
    }
    // A connection closed earlier in this batch is no longer there.
    const auto found = _by_fd.find(fd);
    if (found != _by_fd.end()) ReadFrom(found->second);
  }
  // Runs after the reads, so that a frame whose last bytes came with this batch can complete
  // instead of expiring.
  CloseExpired();
  for (const ZoRefusalLog::Line& line : _failures.Due(NowMs())) {
    LogCount(line.address, line.refusals);
  }
  return readable;
}

// There must be a complete request. Its charge moves from _bytes to _handed_over, which leaves the
// sum tested by MakeRoom() unchanged: 300 and 0 become 200 and 100 for a request charged with 100.
D3ODivIntakeSet::Request D3ODivIntakeSet::TakeComplete() {
  Request request = std::move(_complete.front().first);
  const size_t counted = _complete.front().second;
  _complete.pop_front();
  _bytes -= counted;
  *_handed_over += counted;
  request.charge = D3ODivIntakeCharge(_handed_over, counted);
  return request;
}

// Reads until the socket is empty or the entry has left _reading. GiveUp() and completion both
// erase the entry, which invalidates pending, so each such branch returns at once and callers must
// not use it afterwards.
void D3ODivIntakeSet::ReadFrom(PendingRef pending) {
  char chunk[kReadChunk];
  for (;;) {
    const bool in_packet_header = pending->frame.InPacketHeader();
    const ssize_t got = recv(pending->fd, chunk, std::min(sizeof(chunk), pending->frame.Wanted()),
                             MSG_DONTWAIT);
    // Saved at once, because the calls below may change errno before it is logged.
    const int err = errno;
    if (got < 0 && err == EINTR) continue;
    if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
    // Zero means that the peer closed: an unfinished frame has a Wanted() above 0, so recv() was
    // not asked for nothing.
    if (got <= 0) {
      const bool heard = Heard(*pending);
      if (heard && got < 0) ZO_LOG(Error, "recv failed, sockfd[%d] err[%d]", pending->fd, err);
      if (heard && in_packet_header) ZO_LOG(Error, "NetRecv msg failed for packet header");
      GiveUp(pending, heard);
      return;
    }
    const size_t counted = static_cast<size_t>(got) * kD3ODivFrameByteCharge;
    if (!MakeRoom(counted, pending)) {
      const bool heard = Heard(*pending);
      if (heard) {
        ZO_LOG(Error, "request from peer %s does not fit beside the requests being received",
               pending->peer.c_str());
      }
      GiveUp(pending, heard);
      return;
    }
    D3ODivFrameReader::Result result;
    try {
      result = pending->frame.Take(chunk, static_cast<size_t>(got));
    } catch (const std::exception& e) {
      // Out of memory for the body: this request fails, the others go on.
      const bool heard = Heard(*pending);
      if (heard) {
        ZO_LOG(Error, "request from peer %s cannot be held: %s", pending->peer.c_str(),
               e.what());
      }
      GiveUp(pending, heard);
      return;
    }
    // Charged after Take() but before the result is acted on, because Forget() gives back what
    // Received() reports. A body append that throws leaves the size as it was, whereas a refused
    // header's bytes have been added.
    _bytes += counted;
    switch (result) {
      case D3ODivFrameReader::kMore:
        break;
      case D3ODivFrameReader::kRefused: {
        const bool heard = Heard(*pending);
        if (heard && !pending->frame.Refusal().empty()) {
          ZO_LOG(Error, "%s", pending->frame.Refusal().c_str());
        }
        GiveUp(pending, heard);
        return;
      }
      case D3ODivFrameReader::kComplete: {
        // A request is never served without its line.
        if (!pending->accept_logged) ZO_LOG(Info, "new NetAccept!");
        // Worked out before TakeBody() moves the body away, since Received() counts the body's
        // size.
        const size_t held = pending->frame.Received() * kD3ODivFrameByteCharge;
        // The request's own worker reads its data stream, if one follows.
        epoll_ctl(_epoll_fd, EPOLL_CTL_DEL, pending->fd, nullptr);
        _complete.emplace_back(
            Request{pending->fd, pending->frame.TakeBody(), D3ODivIntakeCharge()}, held);
        // Not done through Forget(), which would close the socket and return the bytes: both now
        // belong to the entry in _complete.
        _by_fd.erase(pending->fd);
        _reading.erase(pending);
        return;
      }
    }
  }
}

// Evicts the oldest incomplete requests until the new bytes fit, sparing keep. With a limit of
// 1000, 900 in use and 200 wanted, dropping one of 150 gives 950. Complete and handed-over
// requests count but cannot be evicted, so it can fail, and evictions made by then stand.
bool D3ODivIntakeSet::MakeRoom(size_t bytes, PendingRef keep) {
  PendingRef oldest = _reading.begin();
  while (_bytes + *_handed_over + bytes > _max_bytes) {
    if (oldest == keep) ++oldest;
    if (oldest == _reading.end()) return false;
    // Steps on before Evict() erases the entry it pointed to.
    Evict(oldest++);
  }
  return true;
}

// Unlike GiveUp(), this counts no failure against the peer and does not call _given_up. The line
// is written for the first eviction of a stretch; Add() reports the total when the stretch ends.
void D3ODivIntakeSet::Evict(PendingRef pending) {
  if (_evicted_in_stretch++ == 0) {
    ZO_LOG(Warn,
           "%zu connections are sending requests: the oldest incomplete one is closed for "
           "each newer one",
           Held());
  }
  ++_evicted;
  Forget(pending);
}

// Asked anew at the time of failure, because other connections from the same peer may have started
// the counting since this one was accepted.
bool D3ODivIntakeSet::Heard(const Pending& pending) const {
  return !_failures.Counting(pending.peer, NowMs());
}

void D3ODivIntakeSet::GiveUp(PendingRef pending, bool logged) {
  // Copied because Forget() destroys the entry that holds it.
  const std::string peer = pending->peer;
  Forget(pending);
  CountFailure(peer, logged);
  _given_up(logged);
}

// For a connection with no entry in the set: there are no bytes to give back, so Forget() is not
// involved.
void D3ODivIntakeSet::TurnAway(int fd, const std::string& peer, bool logged) {
  bl::BlNetwork::NetShutdown(fd);
  CountFailure(peer, logged);
  _given_up(logged);
}

void D3ODivIntakeSet::CountFailure(const std::string& peer, bool logged) {
  const std::vector<ZoRefusalLog::Line> lines = _failures.Refused(peer, NowMs());
  for (const ZoRefusalLog::Line& line : lines) {
    // The last line may be this connection's own (its address, or "" beyond the table's
    // bound), counting it and those before it since the address's last line.
    const bool own = &line == &lines.back() && (line.address == peer || line.address.empty());
    // A connection that had its own lines is left out of the count: 5 refusals are reported as 4,
    // and a single one gives no line.
    const uint64_t before = own && logged ? line.refusals - 1 : line.refusals;
    if (before > 0) LogCount(line.address, before);
  }
  // Holds at the moment of change: this failure was still logged, and the peer is now being
  // counted. Later failures arrive with logged false, so the notice is not repeated for them.
  if (logged && _failures.Counting(peer, NowMs())) {
    ZO_LOG(Warn,
           "connections from peer %s keep closing without a whole request frame: the next "
           "ones are counted, one line a minute",
           peer.c_str());
  }
}

void D3ODivIntakeSet::LogCount(const std::string& peer, uint64_t connections) {
  if (peer.empty()) {
    ZO_LOG(Warn,
           "%llu connections from further addresses closed without a whole request frame "
           "since the last line (more than %zu addresses)",
           static_cast<unsigned long long>(connections), kD3ODivFailureLogAddresses);
  } else {
    ZO_LOG(Warn,
           "%llu connections from peer %s closed without a whole request frame since its "
           "last line",
           static_cast<unsigned long long>(connections), peer.c_str());
  }
}

// Returns exactly what ReadFrom() charged for the bytes received. The list entry goes last, since
// the steps before it read the frame and the descriptor from it.
void D3ODivIntakeSet::Forget(PendingRef pending) {
  _bytes -= pending->frame.Received() * kD3ODivFrameByteCharge;
  // Closing it takes it out of the epoll set as well.
  bl::BlNetwork::NetShutdown(pending->fd);
  _by_fd.erase(pending->fd);
  _reading.erase(pending);
}

void D3ODivIntakeSet::CloseExpired() {
  const Clock::time_point now = Clock::now();
  // The front has the earliest deadline, so the first entry still in time ends the pass. It is
  // fetched anew each round because GiveUp() erases it.
  while (!_reading.empty() && _reading.front().deadline <= now) {
    const PendingRef pending = _reading.begin();
    const bool heard = Heard(*pending);
    if (heard) {
      ZO_LOG(Error, "request from peer %s not received within the deadline",
             pending->peer.c_str());
      if (pending->frame.InPacketHeader()) ZO_LOG(Error, "NetRecv msg failed for packet header");
    }
    GiveUp(pending, heard);
  }
}
