// D3ODivIntakeSet: the connections whose request frames are still arriving, read by one
// thread without a request slot, so that peers that trickle their bytes keep no complete
// request waiting. Bounded in connections, in bytes and in time: each frame must be whole
// within the frame time-out of its connection being added. The bytes a frame is counted
// for stay counted after it is handed over, until its request's parse has ended.
//
// Ownership: the set owns every connection added until it hands it over complete
// (TakeComplete, after which the caller owns the descriptor) or closes it. Descriptors
// given to Watch stay the caller's.
#ifndef SRC_AGENT_D3ODIV_AGENT_INTAKE_SET_H_
#define SRC_AGENT_D3ODIV_AGENT_INTAKE_SET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "d3odiv_agent_intake.h"
#include "zo_refusal_log.h"

// Connections that end without a whole frame are logged per peer address and stretch (a
// minute from the first one's line): the first few each with their lines and their result
// line, the rest counted and logged as one line when the minute is over. Addresses beyond
// the table's bound are counted together.
const size_t kD3ODivFailureLogAddresses = 1024;
const int64_t kD3ODivFailureLogIntervalMs = 60 * 1000;
const uint64_t kD3ODivFailureLinesPerInterval = 5;

// While a body is parsed it is held up to three times: its text, the library reader's
// decoded copy of the text it is reading, and the tree's copies of the texts read. Each
// frame byte counts that many times against the intake's byte bound, from its arrival
// until its request's parse has ended; once, for the tree's copies, until the request
// ends.
const size_t kD3ODivFrameByteCharge = 3;

// The part of an intake's byte bound that a request handed over still holds; given back
// by Release or when it is destroyed, from any thread. Move-only.
class D3ODivIntakeCharge {
 public:
  D3ODivIntakeCharge() : _bytes(0) {}
  D3ODivIntakeCharge(std::shared_ptr<std::atomic<size_t>> held, size_t bytes)
      : _held(std::move(held)), _bytes(bytes) {}
  D3ODivIntakeCharge(D3ODivIntakeCharge&& other) noexcept
      : _held(std::move(other._held)), _bytes(other._bytes) {
    other._bytes = 0;
  }
  D3ODivIntakeCharge& operator=(D3ODivIntakeCharge&& other) noexcept {
    if (this != &other) {
      Release();
      _held = std::move(other._held);
      _bytes = other._bytes;
      other._bytes = 0;
    }
    return *this;
  }
  ~D3ODivIntakeCharge() { Release(); }

  size_t Bytes() const { return _bytes; }
  // Gives back all but `bytes` of the charge (nothing when it holds no more).
  void Keep(size_t bytes) {
    if (!_held || bytes >= _bytes) return;
    *_held -= _bytes - bytes;
    _bytes = bytes;
  }
  void Release() { Keep(0); }

 private:
  D3ODivIntakeCharge(const D3ODivIntakeCharge&);
  D3ODivIntakeCharge& operator=(const D3ODivIntakeCharge&);

  // Shared with the set, which may end first.
  std::shared_ptr<std::atomic<size_t>> _held;
  size_t _bytes;
};

class D3ODivIntakeSet {
 public:
  typedef std::chrono::steady_clock Clock;

  // A request whose frame is whole: its connection, its body as received, and its part of
  // the byte bound, held by the request (kD3ODivFrameByteCharge).
  struct Request {
    int fd;
    std::string body;
    D3ODivIntakeCharge charge;
  };

  // At most max_connections connections held (being read, or complete and not yet taken)
  // and max_bytes counted for their frames and for the requests handed over whose charge
  // is not yet released (kD3ODivFrameByteCharge for each frame byte). given_up is called
  // for each connection the set closes because its frame failed (a refused header, the
  // peer gone, the time-out passed), after its lines; logged is false when it was only
  // counted in its peer's stretch.
  D3ODivIntakeSet(size_t max_connections, size_t max_bytes,
                  std::chrono::milliseconds frame_timeout,
                  std::function<void(bool logged)> given_up);
  // Closes every connection still held.
  ~D3ODivIntakeSet();

  // False when the set could not be set up (no epoll descriptor); nothing works then.
  bool Usable() const { return _epoll_fd >= 0; }
  // Whether Add may take a connection: one is free, or an incomplete one can make room.
  bool CanAdd() const;
  // Takes fd, just accepted, logs it ("new NetAccept!") and reads what has already
  // arrived. At the bound the oldest incomplete connection is closed for it: a server
  // sends its frame at once, so the oldest one is the one least likely to be one. While
  // its peer's failures are being counted, its line waits until its frame is whole.
  void Add(int fd);
  // Watches another descriptor for reading (the listener, a wake-up), or stops watching it.
  bool Watch(int fd, bool on);
  // Waits until data arrives, a watched descriptor is readable, the oldest frame's time
  // runs out or a stretch's count falls due, but no longer than max_wait_ms (-1: no bound
  // of its own); reads what arrived, closes the connections whose time ran out and logs
  // the counts due. Returns the watched descriptors that are readable.
  std::vector<int> Wait(int max_wait_ms);

  bool HasComplete() const { return !_complete.empty(); }
  // The oldest complete request; only when HasComplete().
  Request TakeComplete();
  // Connections held, complete ones included.
  size_t Held() const { return _reading.size() + _complete.size(); }
  // Bytes counted against the bound: of those connections' frames and of the requests
  // handed over whose charge is not yet released.
  size_t HeldBytes() const { return _bytes + *_handed_over; }
  // Connections closed to make room for newer ones, since the set was made.
  uint64_t Evicted() const { return _evicted; }

 private:
  struct Pending {
    int fd;
    Clock::time_point deadline;
    // Its address, as its lines name it.
    std::string peer;
    // Whether "new NetAccept!" was written for it.
    bool accept_logged;
    D3ODivFrameReader frame;
  };
  typedef std::list<Pending>::iterator PendingRef;

  D3ODivIntakeSet(const D3ODivIntakeSet&);
  D3ODivIntakeSet& operator=(const D3ODivIntakeSet&);

  void ReadFrom(PendingRef pending);
  // Whether the lines of pending's failure are written now: its peer's stretch has
  // lines left. Asked before the first of them.
  bool Heard(const Pending& pending) const;
  // Closes the oldest incomplete connections but keep until `bytes` more count; false when
  // they cannot.
  bool MakeRoom(size_t bytes, PendingRef keep);
  void Evict(PendingRef pending);
  // Closes pending, whose frame failed, and counts it in its peer's stretch; logged is
  // what Heard said before its lines.
  void GiveUp(PendingRef pending, bool logged);
  // The same for a connection the set has not taken.
  void TurnAway(int fd, const std::string& peer, bool logged);
  void CountFailure(const std::string& peer, bool logged);
  void LogCount(const std::string& peer, uint64_t connections);
  void Forget(PendingRef pending);
  void CloseExpired();

  const size_t _max_connections;
  const size_t _max_bytes;
  const std::chrono::milliseconds _frame_timeout;
  const std::function<void(bool logged)> _given_up;
  int _epoll_fd;
  // Oldest first, which is also the order of their deadlines.
  std::list<Pending> _reading;
  std::unordered_map<int, PendingRef> _by_fd;
  // With the bytes each is counted for.
  std::deque<std::pair<Request, size_t>> _complete;
  std::vector<int> _watched;
  // Bytes counted for the frames received and held, of connections being read and of
  // complete ones.
  size_t _bytes;
  // Bytes counted for the requests handed over, given back by their charges.
  std::shared_ptr<std::atomic<size_t>> _handed_over;
  uint64_t _evicted;
  // Evictions since the last connection that found room without one; logged per stretch.
  uint64_t _evicted_in_stretch;
  // Connections closed without a whole frame, per peer address and minute.
  ZoRefusalLog _failures;
};

#endif  // SRC_AGENT_D3ODIV_AGENT_INTAKE_SET_H_
