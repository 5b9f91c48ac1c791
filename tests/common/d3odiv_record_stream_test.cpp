// A file's stream received records ahead of its writes: records handed out in order,
// nothing read past the record that ends the stream, the socket left as it was found,
// and a caller that stops early never waiting for the peer; the same without a thread
// of its own, after a failure in that thread, and over streams of random shapes.
#include "d3odiv_record_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zo_test_support.h"

namespace {

const uint64_t kBlock = D3ODIV_DATA_BLOCK_SIZE;

std::string RecordBytes(uint64_t offset, uint64_t len, uint32_t finish) {
  D3ODIV_DATA record = {};
  record.offset = offset;
  record.len = len;
  record.finish = static_cast<TransmitStatus>(finish);
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

// A connected loopback TCP pair, the agent's kind of connection; closed with the object.
struct TcpPair {
  TcpPair() { zotest::LoopbackTcpPair(&sender, &receiver); }
  ~TcpPair() {
    CloseSender();
    if (receiver >= 0) close(receiver);
  }
  void CloseSender() {
    if (sender >= 0) close(sender);
    sender = -1;
  }
  void Send(const std::string& bytes) const {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(sender, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  int Unread() const {
    int n = -1;
    ioctl(receiver, FIONREAD, &n);
    return n;
  }
  int LowWater() const {
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(receiver, SOL_SOCKET, SO_RCVLOWAT, &value, &len);
    return value;
  }
  int sender = -1;
  int receiver = -1;
};

std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 4096);
  return bytes;
}

// While it lives (hold: true), no descriptor more opens: the process's limit is held at
// the lowest free one. A stream started meanwhile gets no wake descriptor and is received
// in the caller's thread, as when its thread cannot start.
class NoNewDescriptors {
 public:
  explicit NoNewDescriptors(bool hold) {
    if (!hold || getrlimit(RLIMIT_NOFILE, &_before) != 0) return;
    const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) return;
    close(lowest_free);
    rlimit held = _before;
    held.rlim_cur = static_cast<rlim_t>(lowest_free);
    _set = setrlimit(RLIMIT_NOFILE, &held) == 0;
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    _held = _set && probe < 0;
    if (probe >= 0) close(probe);
  }
  ~NoNewDescriptors() {
    if (_set) setrlimit(RLIMIT_NOFILE, &_before);
  }
  bool held() const { return _held; }

 private:
  rlimit _before = {};
  bool _set = false;
  bool _held = false;
};

struct Seen {
  D3ODivRecordStream::Got got;
  uint64_t offset;
  std::string payload;
};

// Every record up to the first that is no data.
std::vector<Seen> ReadStream(D3ODivRecordStream* stream) {
  std::vector<Seen> seen;
  for (;;) {
    uint64_t offset = 0, len = 0;
    const char* data = nullptr;
    const D3ODivRecordStream::Got got = stream->Next(&offset, &len, &data);
    seen.push_back(
        {got, offset,
         got == D3ODivRecordStream::Got::kData ? std::string(data, static_cast<size_t>(len)) : ""});
    if (got != D3ODivRecordStream::Got::kData) return seen;
  }
}

TEST(RecordStream, HandsEachRecordInOrderAndReadsNothingPastTheEnd) {
  typedef D3ODivRecordStream::Got Got;
  const std::string full = Pattern(kBlock, 'a');
  const std::string odd = Pattern(kBlock - 4095, 'b');
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> records;  // sent before the last record
    std::string last;                                       // the record that ends it
    bool close_after;
    Got ends_with;
    int unread;
  } cases[] = {
      {"more records than blocks, then the end and more bytes",
       {{0, full}, {kBlock, odd}, {9, "x"}, {3 * kBlock, full}, {0, std::string(4096, '\0')}},
       RecordBytes(0, 0, TRANSMITTED) + "after",
       false,
       Got::kEnd,
       5},
      {"an end record's length is not read as payload",
       {{0, "abc"}},
       RecordBytes(7, 3, TRANSMITTED) + "tail",
       false,
       Got::kEnd,
       4},
      {"a record above one block: its payload unread",
       {{0, full}},
       RecordBytes(0, kBlock + 1, 0) + "abc",
       false,
       Got::kTooLong,
       3},
      {"a record without payload that ends nothing",
       {{0, "abc"}},
       RecordBytes(0, 0, 2) + "z",
       false,
       Got::kNoPayload,
       1},
      {"the peer closes inside a payload",
       {{0, odd}},
       RecordBytes(0, 10, 0) + "12345",
       true,
       Got::kNoPayload,
       0},
      {"the peer closes inside a record",
       {{0, full}},
       RecordBytes(0, 10, 0).substr(0, 10),
       true,
       Got::kNoRecord,
       0},
  };
  for (const bool own_thread : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (own_thread ? "" : ", without a thread of its own"));
      TcpPair pair;
      ASSERT_GE(pair.receiver, 0);
      std::thread peer([&] {
        for (const auto& record : c.records) {
          pair.Send(RecordBytes(record.first, record.second.size(), 0) + record.second);
        }
        pair.Send(c.last);
        if (c.close_after) pair.CloseSender();
      });
      std::vector<Seen> seen;
      {
        const NoNewDescriptors fallback(!own_thread);
        D3ODivRecordStream stream(pair.receiver);
        seen = ReadStream(&stream);
        EXPECT_EQ(fallback.held(), !own_thread);
      }
      peer.join();
      ASSERT_EQ(seen.size(), c.records.size() + 1);
      for (size_t i = 0; i < c.records.size(); ++i) {
        EXPECT_EQ(seen[i].got, Got::kData) << i;
        EXPECT_EQ(seen[i].offset, c.records[i].first) << i;
        EXPECT_TRUE(seen[i].payload == c.records[i].second) << i;
      }
      EXPECT_EQ(seen.back().got, c.ends_with);
      if (!c.close_after) {
        EXPECT_EQ(pair.Unread(), c.unread);
      }
      // A later receive on the connection (the next message) is not held back.
      EXPECT_EQ(pair.LowWater(), 1);
    }
  }
}

// A caller that stops after a record (a write failed, say) while the peer sends nothing
// more ends the stream at once, not after the receive time-out.
TEST(RecordStream, ACallerThatStopsNeverWaitsForThePeer) {
  TcpPair pair;
  ASSERT_GE(pair.receiver, 0);
  const std::string payload = Pattern(kBlock, 'c');
  // The second record's payload stops short: the thread waits inside it.
  pair.Send(RecordBytes(0, kBlock, 0) + payload + RecordBytes(kBlock, kBlock, 0) + "abc");
  auto stream = std::make_unique<D3ODivRecordStream>(pair.receiver);
  uint64_t offset = 0, len = 0;
  const char* data = nullptr;
  ASSERT_EQ(stream->Next(&offset, &len, &data), D3ODivRecordStream::Got::kData);
  EXPECT_TRUE(std::string(data, len) == payload);
  auto ended = std::async(std::launch::async, [&] { stream.reset(); });
  // The receive time-out is 300 s: an end within a minute is one that did not wait.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(pair.LowWater(), 1);
}

// Without a thread of its own the stream receives each record when the caller asks for
// it, nothing ahead.
TEST(RecordStream, WithoutAThreadOfItsOwnNothingIsReceivedAhead) {
  TcpPair pair;
  ASSERT_GE(pair.receiver, 0);
  const std::string record = RecordBytes(0, 3, 0) + "abc";
  pair.Send(record + record + RecordBytes(0, 0, TRANSMITTED));
  D3ODivRecordStream stream(pair.receiver);
  uint64_t offset = 0, len = 0;
  const char* data = nullptr;
  {
    const NoNewDescriptors fallback(true);
    ASSERT_TRUE(fallback.held());
    ASSERT_EQ(stream.Next(&offset, &len, &data), D3ODivRecordStream::Got::kData);
  }
  EXPECT_EQ(pair.Unread(), static_cast<int>(record.size() + sizeof(D3ODIV_DATA)));
  ASSERT_EQ(stream.Next(&offset, &len, &data), D3ODivRecordStream::Got::kData);
  EXPECT_EQ(std::string(data, len), "abc");
  EXPECT_EQ(pair.Unread(), static_cast<int>(sizeof(D3ODIV_DATA)));
  EXPECT_EQ(stream.Next(&offset, &len, &data), D3ODivRecordStream::Got::kEnd);
}

std::thread::id caller;

// An exception in the receiving thread, thrown where it waits for the peer's bytes (the
// storage hooks' peer_wait, which the agent's bounded work installs).
struct Thrown {};
void ThrowStandard() {
  if (std::this_thread::get_id() != caller) throw std::runtime_error("thrown in the thread");
}
void ThrowOther() {
  if (std::this_thread::get_id() != caller) throw Thrown();
}

// The records received before stay the caller's; then the stream ends as failed, and the
// process, the socket's low-water mark and the caller's wait are as without the failure.
TEST(RecordStream, AnExceptionInTheReceivingThreadEndsTheStreamAsFailed) {
  const struct {
    const char* name;
    void (*peer_wait)();
    std::string after;  // sent after the first record: where the thread waits
  } cases[] = {
      {"a standard exception, waiting for a record", ThrowStandard, ""},
      {"another exception, waiting for a record", ThrowOther, ""},
      {"a standard exception inside a payload", ThrowStandard,
       RecordBytes(3, kBlock, 0) + Pattern(100, 'd')},
      {"another exception inside a payload", ThrowOther,
       RecordBytes(3, kBlock, 0) + Pattern(100, 'd')},
  };
  caller = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    ASSERT_GE(pair.receiver, 0);
    pair.Send(RecordBytes(0, 3, 0) + "abc" + c.after);
    D3ODivStorageCallHooks hooks;
    hooks.peer_wait = c.peer_wait;
    D3ODivSetStorageCallHooks(hooks);
    std::vector<Seen> seen;
    {
      D3ODivRecordStream stream(pair.receiver);
      seen = ReadStream(&stream);
    }
    D3ODivSetStorageCallHooks(D3ODivStorageCallHooks());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload, "abc");
    EXPECT_EQ(seen[1].got, D3ODivRecordStream::Got::kNoRecord);
    EXPECT_EQ(pair.LowWater(), 1);
  }
}

std::mutex peer_wait_lock;
std::condition_variable peer_waited;
int peer_waits = 0;
int peer_waits_done = 0;

void CountPeerWait() {
  if (std::this_thread::get_id() != caller) return;
  {
    std::lock_guard<std::mutex> guard(peer_wait_lock);
    ++peer_waits;
  }
  peer_waited.notify_all();
}
void CountPeerDone() {
  if (std::this_thread::get_id() != caller) return;
  std::lock_guard<std::mutex> guard(peer_wait_lock);
  ++peer_waits_done;
}

// The caller's wait for a record is a wait for the peer (bounded by the receive
// time-out), never time spent on the storage it writes to.
TEST(RecordStream, TheCallersWaitForARecordCountsAsThePeers) {
  TcpPair pair;
  ASSERT_GE(pair.receiver, 0);
  caller = std::this_thread::get_id();
  D3ODivStorageCallHooks hooks;
  hooks.peer_wait = CountPeerWait;
  hooks.peer_done = CountPeerDone;
  D3ODivSetStorageCallHooks(hooks);
  // The peer sends once the caller waits for it.
  std::thread peer([&] {
    std::unique_lock<std::mutex> guard(peer_wait_lock);
    peer_waited.wait(guard, [] { return peer_waits > 0; });
    guard.unlock();
    pair.Send(RecordBytes(0, 3, 0) + "abc" + RecordBytes(0, 0, TRANSMITTED));
  });
  std::vector<Seen> seen;
  {
    D3ODivRecordStream stream(pair.receiver);
    seen = ReadStream(&stream);
  }
  peer.join();
  D3ODivSetStorageCallHooks(D3ODivStorageCallHooks());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload, "abc");
  EXPECT_EQ(seen[1].got, D3ODivRecordStream::Got::kEnd);
  std::lock_guard<std::mutex> guard(peer_wait_lock);
  EXPECT_GE(peer_waits, 1);
  EXPECT_EQ(peer_waits, peer_waits_done);
}

// Streams of random shapes, each from its seed: records of any length up to a block
// (zero pages among their bytes), sent in pieces with pauses between some, ended by the
// end record, by the peer closing anywhere, or by the caller stopping after a record;
// with a thread of its own or without. The file written holds exactly the records the
// caller was handed.
TEST(RecordStream, RandomStreamsWriteTheBytesTheyCarry) {
  typedef D3ODivRecordStream::Got Got;
  zotest::TempDir dir("zo-gt-record-stream");
  ASSERT_FALSE(dir.path().empty());
  const std::string bytes_pool = Pattern(2 * kBlock, 'r');  // payloads are cut from it
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto below = [&random](uint64_t bound) {
      return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random);
    };
    // The records, each at or past the end of the one before.
    const int count = 1 + static_cast<int>(below(10));
    std::vector<std::pair<uint64_t, std::string>> records;
    uint64_t at = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t lengths[] = {1, 1 + below(4096), 1 + below(kBlock), kBlock,
                                  D3ODivRestoreWriter::kPage * (1 + below(kBlock / 4096))};
      const uint64_t len = lengths[below(5)];
      std::string payload = bytes_pool.substr(below(kBlock), len);
      for (uint64_t page = 0; page * 4096 < len; ++page) {
        if (below(3) == 0) {
          payload.replace(page * 4096, std::min<uint64_t>(4096, len - page * 4096),
                          std::min<uint64_t>(4096, len - page * 4096), '\0');
        }
      }
      at += below(3) == 0 ? below(3 * kBlock) : 0;
      records.emplace_back(at, payload);
      at += len;
    }
    // How it ends: 0 the end record, 1 the peer closes at a random byte, 2 the caller
    // stops after a random record.
    const int how = static_cast<int>(below(3));
    std::string bytes;
    std::vector<size_t> record_ends;
    for (const auto& record : records) {
      bytes += RecordBytes(record.first, record.second.size(), 0) + record.second;
      record_ends.push_back(bytes.size());
    }
    if (how == 1) {
      bytes.resize(below(bytes.size()));
    } else {
      bytes += RecordBytes(0, 0, TRANSMITTED);
    }
    const size_t stop_after = how == 2 ? below(records.size() + 1) : SIZE_MAX;
    const bool own_thread = below(4) != 0;
    size_t expected = 0;  // the records the caller is handed
    while (expected < records.size() && expected < stop_after &&
           record_ends[expected] <= bytes.size()) {
      ++expected;
    }

    TcpPair pair;
    ASSERT_GE(pair.receiver, 0);
    const std::string path = dir / ("file" + std::to_string(seed));
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::thread peer([&pair, &bytes, how, seed] {
      std::mt19937 pieces(seed);
      const auto below = [&pieces](uint64_t bound) {
        return std::uniform_int_distribution<uint64_t>(0, bound - 1)(pieces);
      };
      for (size_t done = 0; done < bytes.size();) {
        const size_t piece = std::min<size_t>(bytes.size() - done, 1 + below(kBlock + 100));
        pair.Send(bytes.substr(done, piece));
        done += piece;
        if (below(4) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(below(3)));
      }
      if (how == 1) pair.CloseSender();
    });
    size_t handed = 0;
    Got last = Got::kData;
    D3ODivRestoreWriter writer(fd, true, UINT64_MAX, UINT64_MAX);
    {
      const NoNewDescriptors fallback(!own_thread);
      D3ODivRecordStream stream(pair.receiver);
      while (handed < stop_after) {
        uint64_t offset = 0, len = 0;
        const char* data = nullptr;
        last = stream.Next(&offset, &len, &data);
        if (last != Got::kData) break;
        EXPECT_EQ(stream.WriteTo(&writer), 0);
        ++handed;
      }
      EXPECT_EQ(fallback.held(), !own_thread);
    }
    // A caller that stopped leaves the rest unread: the peer's sends end with the socket.
    close(pair.receiver);
    pair.receiver = -1;
    peer.join();
    EXPECT_EQ(handed, expected);
    if (how == 0 && handed == records.size()) {
      EXPECT_EQ(last, Got::kEnd);
    }
    if (how == 1) {
      EXPECT_NE(last, Got::kData);
    }
    EXPECT_TRUE(writer.Extend());
    const bool rewound = lseek(fd, 0, SEEK_SET) == 0;
    const std::string got = zotest::ReadToEnd(fd);
    close(fd);
    std::string want;
    for (size_t i = 0; i < handed; ++i) {
      want.resize(records[i].first, '\0');
      want += records[i].second;
    }
    EXPECT_TRUE(rewound && got == want) << "the file differs from the records";
  }
}

}  // namespace
