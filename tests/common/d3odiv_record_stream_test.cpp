// A file's stream received a record ahead of its writes: records handed out in order,
// nothing read past the record that ends the stream, the socket left as it was found,
// and a caller that stops early never waiting for the peer.
#include "d3odiv_record_stream.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
      D3ODivRecordStream stream(pair.receiver);
      seen = ReadStream(&stream);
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

std::atomic<int> peer_waits{0};
std::atomic<int> peer_waits_done{0};
std::thread::id caller;

void CountPeerWait() {
  if (std::this_thread::get_id() == caller) ++peer_waits;
}
void CountPeerDone() {
  if (std::this_thread::get_id() == caller) ++peer_waits_done;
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
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  EXPECT_GE(peer_waits.load(), 1);
  EXPECT_EQ(peer_waits.load(), peer_waits_done.load());
}

}  // namespace
