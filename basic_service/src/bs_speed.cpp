// Speed calculators, rate limiters and the two-counter speed record.
#include "bs_speed.h"

#include "bs_time.h"

namespace bs {

// Measures throughput and holds callers to a rate. Transfer code reports sizes through the Add
// methods and Query turns the growth since the previous Query into units per second, so its result
// depends on how often it is called. Calculators and limiters can be chained to a parent, which is
// not owned and must outlive them.
BsSpeedCalactor::BsSpeedCalactor(BsSpeedCalactor* parent)
    : _size(0), _last_size(0), _last_stat_time(BsTime::ToMilliSecond()), _parent(parent) {}

void BsSpeedCalactor::AddSize(int64_t size) {
  _size += size;
  if (_parent != nullptr) _parent->AddSize(size);
}

void BsSpeedCalactor::Query(int64_t& size, int64_t& speed) {
  std::lock_guard<std::mutex> lock(_query_mutex);
  int64_t now = BsTime::ToMilliSecond();
  int64_t diff = now - _last_stat_time;
  // 5000 bytes in 2000 ms give 5000 * 1000 / 2000 = 2500 per second.
  speed = diff <= 0 ? 0 : (_size.load() - _last_size.load()) * 1000 / diff;
  size = _size.load();
  _last_size = size;
  _last_stat_time = now;
}

BsSpeedLimit::BsSpeedLimit(BsSpeedLimit* parent)
    : _token_time(BsTime::ToMilliSecond()), _speed_limit(0), _cur_speed_process(0),
      _parent(parent) {}

void BsSpeedLimit::SetSpeed(int64_t speed) {
  std::lock_guard<std::mutex> lock(_mutex);
  _speed_limit = speed;
}

void BsSpeedLimit::Apply(int64_t size) {
  for (;;) {
    int wait_ms = 0;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // A limit of 0 means unlimited.
      if (_speed_limit == 0) break;
      int64_t now = BsTime::ToMilliSecond();
      int64_t d = now - _token_time;
      if (d > 1000) {
        _token_time = now;
        _cur_speed_process = size;
        break;
      }
      // The check precedes the charge, so a request may overshoot: with limit 1000 and requests of
      // 800, two pass in one window and the third waits.
      if (_cur_speed_process < _speed_limit) {
        _cur_speed_process += size;
        break;
      }
      wait_ms = static_cast<int>(1000 - d);
    }
    // Sleeps with the mutex released, so SetSpeed and other callers can proceed.
    time_helper::MSleep(wait_ms);
  }
  if (_parent != nullptr) _parent->Apply(size);
}

BsSpeed::BsSpeed()
    : _proc_size(0), _trans_size(0), _total_size(0), _last_proc_size(0), _last_trans_size(0),
      _last_stat_time(BsTime::ToMilliSecond()) {}

void BsSpeed::SetTotalSize(int64_t total_size) { _total_size = total_size; }

void BsSpeed::AddTransSize(int64_t size) { _trans_size += size; }

void BsSpeed::AddProcSize(int64_t size) { _proc_size += size; }

// Takes no lock around the last-sample fields, so call it from one thread at a time.
void BsSpeed::Query(BsSpeedInfo& info) {
  int64_t now = BsTime::ToMilliSecond();
  int64_t diff = now - _last_stat_time;
  if (diff <= 0) {
    info.trans_speed = 0;
    info.proc_speed = 0;
  } else {
    info.trans_speed = (_trans_size.load() - _last_trans_size) * 1000 / diff;
    info.proc_speed = (_proc_size.load() - _last_proc_size) * 1000 / diff;
  }
  info.total_size = _total_size;
  info.proc_size = _proc_size.load();
  info.trans_size = _trans_size.load();
  _last_proc_size = _proc_size.load();
  _last_trans_size = _trans_size.load();
  _last_stat_time = now;
}

}  // namespace bs
