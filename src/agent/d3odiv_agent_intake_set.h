// D3ODivIntakeSet: the connections whose request frames are still arriving, read by one
// thread without a request slot, so that peers that trickle their bytes keep no complete
// request waiting. Bounded in connections, in bytes and in time: each frame must be whole
// within the frame time-out of its connection being added.
//
// Ownership: the set owns every connection added until it hands it over complete
// (TakeComplete, after which the caller owns the descriptor) or closes it. Descriptors
// given to Watch stay the caller's.
#ifndef SRC_AGENT_D3ODIV_AGENT_INTAKE_SET_H_
#define SRC_AGENT_D3ODIV_AGENT_INTAKE_SET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "d3odiv_agent_intake.h"

class D3ODivIntakeSet {
 public:
  typedef std::chrono::steady_clock Clock;

  // A request whose frame is whole: its connection and its body as received.
  struct Request {
    int fd;
    std::string body;
  };

  // At most max_connections connections held (being read, or complete and not yet taken)
  // and max_bytes of their frames. given_up is called for each connection the set closes
  // because its frame failed: a refused header, the peer gone, the time-out passed.
  D3ODivIntakeSet(size_t max_connections, size_t max_bytes,
                  std::chrono::milliseconds frame_timeout, std::function<void()> given_up);
  // Closes every connection still held.
  ~D3ODivIntakeSet();

  // False when the set could not be set up (no epoll descriptor); nothing works then.
  bool Usable() const { return _epoll_fd >= 0; }
  // Whether Add may take a connection: one is free, or an incomplete one can make room.
  bool CanAdd() const;
  // Takes fd, just accepted, and reads what has already arrived. At the bound the oldest
  // incomplete connection is closed for it: a server sends its frame at once, so the
  // oldest one is the one least likely to be one.
  void Add(int fd);
  // Watches another descriptor for reading (the listener, a wake-up), or stops watching it.
  bool Watch(int fd, bool on);
  // Waits until data arrives, a watched descriptor is readable or the oldest frame's time
  // runs out, but no longer than max_wait_ms (-1: no bound of its own); reads what
  // arrived and closes the connections whose time ran out. Returns the watched
  // descriptors that are readable.
  std::vector<int> Wait(int max_wait_ms);

  bool HasComplete() const { return !_complete.empty(); }
  // The oldest complete request; only when HasComplete().
  Request TakeComplete();
  // Connections held, complete ones included.
  size_t Held() const { return _reading.size() + _complete.size(); }
  // Connections closed to make room for newer ones, since the set was made.
  uint64_t Evicted() const { return _evicted; }

 private:
  struct Pending {
    int fd;
    Clock::time_point deadline;
    D3ODivFrameReader frame;
  };
  typedef std::list<Pending>::iterator PendingRef;

  D3ODivIntakeSet(const D3ODivIntakeSet&);
  D3ODivIntakeSet& operator=(const D3ODivIntakeSet&);

  void ReadFrom(PendingRef pending);
  // Closes the oldest incomplete connections but keep until `bytes` more fit; false when
  // they cannot.
  bool MakeRoom(size_t bytes, PendingRef keep);
  void Evict(PendingRef pending);
  void GiveUp(PendingRef pending);
  void Forget(PendingRef pending);
  void CloseExpired();

  const size_t _max_connections;
  const size_t _max_bytes;
  const std::chrono::milliseconds _frame_timeout;
  const std::function<void()> _given_up;
  int _epoll_fd;
  // Oldest first, which is also the order of their deadlines.
  std::list<Pending> _reading;
  std::unordered_map<int, PendingRef> _by_fd;
  // With the bytes each holds.
  std::deque<std::pair<Request, size_t>> _complete;
  std::vector<int> _watched;
  // Frame bytes received and held, of connections being read and of complete ones.
  size_t _bytes;
  uint64_t _evicted;
  // Evictions since the last connection that found room without one; logged per stretch.
  uint64_t _evicted_in_stretch;
};

#endif  // SRC_AGENT_D3ODIV_AGENT_INTAKE_SET_H_
