// Byte counting, speeds and rate limiting for the copy tasks.
// bs::BsSpeedCalactor counts bytes and reports the average speed since it was
// last asked; bs::BsSpeedLimit admits bytes in one-second windows up to a
// limit; both chain to a parent that they do not own and that must outlive
// them. bs::BsSpeed keeps a processed and a transferred count against a total.
// Clock: the wall clock in milliseconds (bs::BsTime::ToMilliSecond).
#ifndef BS_SPEED_H
#define BS_SPEED_H

#include <atomic>
#include <cstdint>
#include <mutex>

namespace bs {

// Counting takes no lock; queries of one calculator are serialised by its own
// mutex, so a calculator shared by several tasks may be queried from any thread.
class BsSpeedCalactor {
 public:
  explicit BsSpeedCalactor(BsSpeedCalactor* parent);
  ~BsSpeedCalactor() {}
  // Adds size here and to every calculator up the chain.
  void AddSize(int64_t size);
  // size: bytes counted so far; speed: bytes per second since the last query
  // (0 when no time has passed). Moves the baseline.
  void Query(int64_t& size, int64_t& speed);

 private:
  std::atomic<int64_t> _size;
  std::atomic<int64_t> _last_size;
  int64_t _last_stat_time;
  BsSpeedCalactor* _parent;
  std::mutex _query_mutex;
};

// A window lasts 1000 ms from its first admission; a chunk is admitted while
// the window's count is below the limit, and the first chunk of a new window
// always passes. Limit 0 admits everything at once. The window state is
// guarded, so a limiter shared by several tasks is safe; the wait itself is
// made without holding the guard.
class BsSpeedLimit {
 public:
  explicit BsSpeedLimit(BsSpeedLimit* parent);
  ~BsSpeedLimit() {}
  void SetSpeed(int64_t speed);
  // Admits size bytes, sleeping out the window first when its share is used
  // up, then applies the same size up the chain.
  void Apply(int64_t size);

 private:
  int64_t _token_time;
  int64_t _speed_limit;
  int64_t _cur_speed_process;
  BsSpeedLimit* _parent;
  std::mutex _mutex;
};

struct BsSpeedInfo {
  int64_t total_size = 0;
  int64_t proc_size = 0;
  int64_t trans_size = 0;
  int64_t proc_speed = 0;
  int64_t trans_speed = 0;
};

class BsSpeed {
 public:
  BsSpeed();
  ~BsSpeed() {}
  void SetTotalSize(int64_t total_size);
  void AddTransSize(int64_t size);
  void AddProcSize(int64_t size);
  // Queries are made by one thread at a time.
  void Query(BsSpeedInfo& info);

 private:
  std::atomic<int64_t> _proc_size;
  std::atomic<int64_t> _trans_size;
  int64_t _total_size;
  int64_t _last_proc_size;
  int64_t _last_trans_size;
  int64_t _last_stat_time;
};

}  // namespace bs

#endif  // BS_SPEED_H
