// A file's stream received records ahead of its writes, by a thread that ends with the
// stream object.
#include "d3odiv_record_stream.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "bl_log_manager.h"
#include "zo_common_error_codes.h"
#include "zo_log.h"

D3ODivRecordStream::~D3ODivRecordStream() {
  if (_threaded) {
    {
      std::lock_guard<std::mutex> guard(_lock);
      _stop = true;
    }
    _freed.notify_one();
    const uint64_t one = 1;
    // Wakes a wait for the peer; the flag alone ends any other.
    (void)!write(_wake_fd, &one, sizeof(one));
    _thread.join();
  }
  if (_wake_fd >= 0) close(_wake_fd);
}

void D3ODivRecordStream::_Start() {
  _started = true;
  _slots[0].block = D3ODivNewBlock();
  if (!_slots[0].block) return;
  // Without the other blocks, a wake descriptor or a thread the stream is received in
  // the caller's thread, a record at a time, as it always could be.
  for (int i = 1; i < kAhead; ++i) {
    _slots[i].block = D3ODivNewBlock();
    if (!_slots[i].block) return;
  }
  _wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake_fd < 0) return;
  try {
    _thread = std::thread([this] {
      try {
        _Run();
      } catch (const std::exception& error) {
        ZO_LOG(Error, "stream receive failed: %s", error.what());
        _EndFailed();
      } catch (...) {
        ZO_LOG(Error, "stream receive failed");
        _EndFailed();
      }
    });
    _threaded = true;
  } catch (const std::system_error& error) {
    ZO_LOG(Warn, "stream received without a thread of its own: %s", error.what());
  }
}

bool D3ODivRecordStream::_Receive(Slot* slot, int wake_fd) {
  D3ODIV_DATA record;
  const int ret = D3ODivRecvAll(_socket_fd, reinterpret_cast<char*>(&record), sizeof(record),
                                std::chrono::steady_clock::time_point::max(), wake_fd);
  if (ret != 0) {
    // A wait the caller ended is no failure of the peer's.
    if (wake_fd < 0 || !_Stopping()) {
      ZO_LOG(Error, "net recv failed,sockfd[%d] err[%d].\r\n", _socket_fd, ret);
    }
    slot->got = Got::kNoRecord;
    return false;
  }
  slot->offset = record.offset;
  slot->len = record.len;
  if (record.finish == TRANSMITTED) {
    slot->got = Got::kEnd;
  } else if (record.len > D3ODIV_DATA_BLOCK_SIZE) {
    slot->got = Got::kTooLong;
  } else if (record.len == 0) {
    slot->got = Got::kNoPayload;
  } else {
    slot->got =
        _ReceivePayload(slot->block.get(), record.len, wake_fd) ? Got::kData : Got::kNoPayload;
    if (slot->got == Got::kData) {
      slot->nonzero = D3ODivRestoreWriter::MarkZeroPages(slot->block.get(), record.len, slot->zero);
    }
  }
  return slot->got == Got::kData;
}

bool D3ODivRecordStream::_ReceivePayload(char* buf, uint64_t len, int wake_fd) {
  uint64_t done = 0;
  while (done < len) {
    // A wait ends once a good part of what is missing is there, not with every segment
    // (the peer sends a payload without waiting for anything), and never later than
    // kLowWaterWait: a peer that trickles is then read as its bytes come, its receive
    // time-out counting from about its last byte as always.
    _SetLowWater(static_cast<int>(std::min<uint64_t>(len - done, kLowWater)));
    const size_t want = static_cast<size_t>(len - done);
    int got = D3ODivRecvSome(_socket_fd, buf + done, want,
                             std::chrono::steady_clock::now() + kLowWaterWait, wake_fd);
    if (got == -3) {
      _SetLowWater(1);
      got = D3ODivRecvSome(_socket_fd, buf + done, want,
                           std::chrono::steady_clock::time_point::max(), wake_fd);
    }
    if (got < 0) break;
    done += static_cast<uint64_t>(got);
  }
  _SetLowWater(1);
  return done == len;
}

void D3ODivRecordStream::_SetLowWater(int bytes) {
  if (bytes == _low_water) return;
  // Advice only: without it each wait ends with the first segment.
  if (setsockopt(_socket_fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes)) == 0) {
    _low_water = bytes;
  }
}

void D3ODivRecordStream::_Run() {
  int at = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(_lock);
      _freed.wait(guard, [this] { return _stop || _filled + (_handed >= 0) < kAhead; });
      if (_stop) return;
    }
    // The slot after the last filled one is free: the caller holds at most the one
    // before it.
    const bool more = _Receive(&_slots[at], _wake_fd);
    {
      std::lock_guard<std::mutex> guard(_lock);
      ++_filled;
      _ended = !more;
    }
    _arrived.notify_one();
    if (!more) return;
    at = (at + 1) % kAhead;
  }
}

void D3ODivRecordStream::_EndFailed() {
  // An exception inside a payload left the mark raised: the next message's receive
  // would wait for that much.
  _SetLowWater(1);
  // What was received stays the caller's; the stream ends there, as failed.
  {
    std::lock_guard<std::mutex> guard(_lock);
    _ended = true;
  }
  _arrived.notify_one();
}

bool D3ODivRecordStream::_Stopping() {
  std::lock_guard<std::mutex> guard(_lock);
  return _stop;
}

D3ODivRecordStream::Got D3ODivRecordStream::Next(uint64_t* offset, uint64_t* len,
                                                 const char** data) {
  if (!_started) _Start();
  if (!_threaded) {
    if (!_slots[0].block) return Got::kNoMemory;
    _Receive(&_slots[0], -1);
    return _Hand(_slots[0], offset, len, data);
  }
  {
    // The slot handed out last is the thread's again.
    std::lock_guard<std::mutex> guard(_lock);
    _handed = -1;
  }
  _freed.notify_one();
  std::unique_lock<std::mutex> guard(_lock);
  if (_filled == 0 && !_ended) {
    // A wait for the peer's bytes, as the receive's own poll is; the hooks are called
    // without the lock.
    const D3ODivStorageCallHooks& hooks = D3ODivGetStorageCallHooks();
    guard.unlock();
    if (hooks.peer_wait != nullptr) hooks.peer_wait();
    guard.lock();
    _arrived.wait(guard, [this] { return _filled > 0 || _ended; });
    guard.unlock();
    if (hooks.peer_done != nullptr) hooks.peer_done();
    guard.lock();
  }
  // Nothing after a record that ended the stream (or a thread that failed).
  if (_filled == 0) return Got::kNoRecord;
  _handed = _first_filled;
  _first_filled = (_first_filled + 1) % kAhead;
  --_filled;
  return _Hand(_slots[_handed], offset, len, data);
}

D3ODivRecordStream::Got D3ODivRecordStream::_Hand(const Slot& slot, uint64_t* offset, uint64_t* len,
                                                  const char** data) {
  *offset = slot.offset;
  *len = slot.len;
  *data = slot.block.get();
  _current = &slot;
  return slot.got;
}

int D3ODivRecordStream::WriteTo(D3ODivRestoreWriter* writer) {
  if (_current == nullptr || _current->got != Got::kData) return ZO_ERROR_FLOP_OPEN_FAILED;
  return writer->WriteMarked(_current->block.get(), _current->offset, _current->len, _current->zero,
                             _current->nonzero);
}
