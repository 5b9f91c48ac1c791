// The records of one file's stream as a restore takes them: a thread of the stream's own
// receives the next record while the caller writes the one before, so that the copy out
// of the socket and the copy into the file run at once. The socket stays the caller's.
#ifndef D3ODIV_RECORD_STREAM_H
#define D3ODIV_RECORD_STREAM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "d3odiv_common.h"

class D3ODivRecordStream {
 public:
  // What Next found.
  enum class Got {
    kData,       // a record and its payload
    kEnd,        // the end record: nothing after it is read
    kNoRecord,   // its 24 bytes did not arrive (logged)
    kTooLong,    // a record above one block: its payload is not read
    kNoPayload,  // a record without payload that ends nothing, or its payload did not arrive
    kNoMemory,   // no block to receive into
  };

  explicit D3ODivRecordStream(int socket_fd) : _socket_fd(socket_fd) {}
  // Stops the receiving thread (a wait for the peer included) and joins it.
  ~D3ODivRecordStream();
  D3ODivRecordStream(const D3ODivRecordStream&) = delete;
  D3ODivRecordStream& operator=(const D3ODivRecordStream&) = delete;

  // The next record; *data holds its payload until the next call. After anything but
  // kData the stream reads nothing more. The wait for it counts as the peer's (the
  // storage hooks' peer_wait), never as the storage's.
  Got Next(uint64_t* offset, uint64_t* len, const char** data);
  // The record of the last kData written by writer, its pages marked as it was received
  // (D3ODivRestoreWriter::WriteMarked, and its results).
  int WriteTo(D3ODivRestoreWriter* writer);

  // Blocks of a stream, the one the caller holds included: the thread may be three
  // records ahead, so that a busy host's late wake-ups stall neither side (8 MiB in
  // all, given back when the stream ends).
  static constexpr int kAhead = 4;

 private:
  struct Slot {
    D3ODivBlock block;
    uint64_t offset = 0;
    uint64_t len = 0;
    Got got = Got::kData;
    // Its zero pages, marked while the bytes are in the receiving thread's cache.
    bool zero[D3ODivRestoreWriter::kPages];
    uint64_t nonzero = 0;
  };

  // The thread, or the first block alone when it cannot start (received in Next).
  void _Start();
  // Receives one record into slot; false when the stream ends with it.
  bool _Receive(Slot* slot, int wake_fd);
  void _Run();
  // All len bytes of a payload into buf.
  bool _ReceivePayload(char* buf, uint64_t len, int wake_fd);
  // The socket's receive low-water mark, 1 (the default) again before the stream ends.
  void _SetLowWater(int bytes);
  bool _Stopping();
  // The thread's end by an exception: the low-water mark back to 1, and the caller gets
  // no record more.
  void _EndFailed();
  Got _Hand(const Slot& slot, uint64_t* offset, uint64_t* len, const char** data);

  // A wait for a payload ends once this much of it (or all of a shorter one) is there.
  static constexpr uint64_t kLowWater = D3ODIV_DATA_BLOCK_SIZE;
  static constexpr std::chrono::milliseconds kLowWaterWait{250};

  const int _socket_fd;
  int _low_water = 1;
  bool _started = false;
  bool _threaded = false;
  Slot _slots[kAhead];
  // Threaded: slots filled and not taken, in order; the one handed out by Next.
  std::mutex _lock;
  std::condition_variable _freed;    // the thread waits for a slot
  std::condition_variable _arrived;  // the caller waits for a record
  int _first_filled = 0;
  int _filled = 0;
  int _handed = -1;
  const Slot* _current = nullptr;  // the record Next returned last
  bool _stop = false;
  bool _ended = false;  // the thread received a record that ends the stream
  int _wake_fd = -1;    // readable once the thread is to stop, waking its wait for the peer
  std::thread _thread;
};

#endif  // D3ODIV_RECORD_STREAM_H
