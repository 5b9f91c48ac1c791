// The D3ODIV_DATA record stream over a real socket pair: what TransmitFile puts
// on the wire for a file, what ReceiveFile makes of a stream (well-formed or
// not), and the single-record functions.
#include "d3odiv_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zo_test_support.h"

namespace {

using zotest::ReadFile;
using zotest::WriteFile;

const uint64_t kBlock = 2 * 1024 * 1024;
const uint64_t kTwoPow63 = 1ULL << 63;

struct Record {
  uint64_t offset;
  uint64_t len;
  int32_t finish;
  bool operator==(const Record& o) const {
    return offset == o.offset && len == o.len && finish == o.finish;
  }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.offset << "," << r.len << "," << r.finish << "}";
}

bool ReadExactly(int fd, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += n;
  }
}

std::string RecordBytes(uint64_t offset, uint64_t len, int32_t finish, uint32_t reserved = 0) {
  std::string bytes(24, '\0');
  memcpy(&bytes[0], &offset, 8);
  memcpy(&bytes[8], &len, 8);
  memcpy(&bytes[16], &finish, 4);
  memcpy(&bytes[20], &reserved, 4);
  return bytes;
}

// A file stream as the peer sees it: records up to the first one that does not
// announce payload, and the payloads of the data records.
struct Stream {
  std::vector<Record> records;
  std::vector<std::string> payloads;
};

Stream ReadStream(int fd) {
  Stream stream;
  for (;;) {
    char raw[24];
    if (!ReadExactly(fd, raw, sizeof(raw))) break;
    Record r;
    memcpy(&r.offset, raw, 8);
    memcpy(&r.len, raw + 8, 8);
    memcpy(&r.finish, raw + 16, 4);
    stream.records.push_back(r);
    if (r.finish != TRANSMITTING) break;
    std::string payload(r.len, '\0');
    if (!ReadExactly(fd, &payload[0], r.len)) break;
    stream.payloads.push_back(payload);
  }
  return stream;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

class D3ODivStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made afresh for every SetUp: table loops call TearDown() and SetUp() between cases.
    dir_.reset(new zotest::TempDir("d3odiv_stream"));
    ASSERT_FALSE(dir_->path().empty());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine_ = fds[0];
    peer_ = fds[1];
  }
  void TearDown() override {
    close(mine_);
    ClosePeer();
    dir_.reset();
  }
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  std::string Path(const std::string& name) const { return *dir_ / name; }
  int Unread() const {
    int n = -1;
    ioctl(mine_, FIONREAD, &n);
    return n;
  }

  std::unique_ptr<zotest::TempDir> dir_;
  int mine_ = -1;
  int peer_ = -1;
};

// What the stream of content from offset is on the wire, byte for byte: a 24-byte
// record before each block of 2 MiB (the last one shorter), reserved bytes zero, then
// the end record.
std::string ExpectedWire(const std::string& content, uint64_t offset) {
  std::string wire;
  for (uint64_t at = offset; at < content.size(); at += kBlock) {
    const uint64_t len = std::min<uint64_t>(kBlock, content.size() - at);
    wire += RecordBytes(at, len, TRANSMITTING) + content.substr(at, len);
  }
  return wire + RecordBytes(0, 0, TRANSMITTED);
}

// Every byte until the peer's end closes.
std::string ReadAll(int fd) {
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

// Two connected stream sockets of the kind named; closed with the object.
struct SocketPair {
  explicit SocketPair(bool tcp) {
    if (tcp) {
      zotest::LoopbackTcpPair(&sender, &receiver);
    } else {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        sender = fds[0];
        receiver = fds[1];
      }
    }
  }
  ~SocketPair() {
    if (sender >= 0) close(sender);
    if (receiver >= 0) close(receiver);
  }
  void CloseSender() {
    close(sender);
    sender = -1;
  }
  // The sender gives a send up after a second without progress.
  bool SendTimeOutOfASecond() {
    const timeval one_second = {1, 0};
    return setsockopt(sender, SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof(one_second)) == 0;
  }
  int sender = -1;
  int receiver = -1;
};

// ---------------------------------------------------------------------------
// TransmitFile.

TEST_F(D3ODivStream, TransmitFileSendsBlocksFromTheStartOffsetThenOneEndRecord) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t offset;
    std::vector<Record> records;
  } cases[] = {
      {"empty file", 0, 0, {{0, 0, TRANSMITTED}}},
      {"one full block", kBlock, 0, {{0, kBlock, TRANSMITTING}, {0, 0, TRANSMITTED}}},
      {"one byte more",
       kBlock + 1,
       0,
       {{0, kBlock, TRANSMITTING}, {kBlock, 1, TRANSMITTING}, {0, 0, TRANSMITTED}}},
      {"offset inside",
       kBlock + 1000,
       999,
       {{999, kBlock, TRANSMITTING}, {kBlock + 999, 1, TRANSMITTING}, {0, 0, TRANSMITTED}}},
      {"offset at the end", 100, 100, {{0, 0, TRANSMITTED}}},
      {"offset past the end", 100, 5000, {{0, 0, TRANSMITTED}}},
  };
  for (const Case& c : cases) {
    const std::string path = Path("src");
    const std::string content = Pattern(c.size);
    WriteFile(path, content);
    Stream stream;
    std::thread reader([&] { stream = ReadStream(peer_); });
    EXPECT_EQ(TransmitFile(mine_, path, c.offset), 0) << c.name;
    reader.join();
    EXPECT_EQ(stream.records, c.records) << c.name;
    ASSERT_EQ(stream.payloads.size() + 1, c.records.size()) << c.name;
    for (size_t i = 0; i < stream.payloads.size(); ++i) {
      EXPECT_TRUE(stream.payloads[i] == content.substr(c.records[i].offset, c.records[i].len))
          << c.name << " payload " << i;
    }
    EXPECT_EQ(ReadFile(path), content) << c.name;
  }
}

TEST_F(D3ODivStream, TransmitFileFailuresSendALoneFailedEndRecord) {
  WriteFile(Path("src"), "0123456789");
  struct Case {
    const char* name;
    std::string path;
    uint64_t offset;
    int result;
  } cases[] = {
      {"missing file", Path("missing"), 0, 63},
      {"missing directory", Path("no/such/file"), 0, 63},
      {"offset of 2^63", Path("src"), kTwoPow63, 65},
  };
  for (const Case& c : cases) {
    Stream stream;
    std::thread reader([&] { stream = ReadStream(peer_); });
    EXPECT_EQ(TransmitFile(mine_, c.path, c.offset), c.result) << c.name;
    reader.join();
    EXPECT_EQ(stream.records, (std::vector<Record>{{0, 0, TRANS_FAILED}})) << c.name;
  }
  // Reading a file never creates it.
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
  EXPECT_FALSE(std::filesystem::exists(Path("no")));
}

TEST_F(D3ODivStream, TransmitFileToAClosedPeerFailsWithASendError) {
  WriteFile(Path("src"), Pattern(kBlock + 1));
  ClosePeer();
  EXPECT_EQ(TransmitFile(mine_, Path("src"), 0), 24);
}

TEST_F(D3ODivStream, TransmitFileToAPeerThatClosesMidStreamFailsWithoutASignal) {
  // A payload far larger than the socket buffer: the send is under way when the peer
  // goes. A send into a closed socket would raise SIGPIPE, which ends this process: none
  // is raised, and the thread's signal mask is as it was.
  WriteFile(Path("src"), Pattern(4 * kBlock));
  SocketPair pair(false);
  ASSERT_GE(pair.receiver, 0);
  int result = -1;
  int blocked = -1;
  int pending = -1;
  std::thread sender([&] {
    result = TransmitFile(pair.sender, Path("src"), 0);
    sigset_t mask, raised;
    if (pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0) blocked = sigismember(&mask, SIGPIPE);
    if (sigpending(&raised) == 0) pending = sigismember(&raised, SIGPIPE);
  });
  char first[24];
  EXPECT_TRUE(ReadExactly(pair.receiver, first, sizeof(first)));
  close(pair.receiver);
  pair.receiver = -1;
  sender.join();
  EXPECT_EQ(result, 24);
  EXPECT_EQ(blocked, 0);
  EXPECT_EQ(pending, 0);
}

TEST_F(D3ODivStream, TransmitFilePutsEveryShapeOfDiskOnTheWireAsItReads) {
  // Files of every shape a disk has: written whole, sparse, not a multiple of a block.
  struct Shape {
    const char* name;
    uint64_t size;
    std::vector<std::pair<uint64_t, std::string>> data;  // (offset, bytes) written
    uint64_t offset;
  } shapes[] = {
      {"empty", 0, {}, 0},
      {"one byte", 1, {{0, "x"}}, 0},
      {"one full block", kBlock, {{0, Pattern(kBlock)}}, 0},
      {"a block and a byte", kBlock + 1, {{0, Pattern(kBlock + 1)}}, 0},
      {"not a multiple of a block", 3 * kBlock + 12345, {{0, Pattern(3 * kBlock + 12345)}}, 0},
      {"from inside a page", 3 * kBlock + 12345, {{0, Pattern(3 * kBlock + 12345)}}, 999},
      {"sparse, holes around data",
       5 * kBlock + 777,
       {{kBlock / 2, Pattern(100)}, {4 * kBlock + 5, Pattern(3000)}},
       0},
      {"sparse, all hole", 2 * kBlock + 4096, {}, 4096},
  };
  const std::string path = Path("disk");
  for (const Shape& shape : shapes) {
    // Made as a disk file is: its size first, then its data; the rest are holes.
    {
      std::filesystem::remove(path);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(shape.size)), 0);
      for (const auto& piece : shape.data) {
        ASSERT_EQ(pwrite(fd, piece.second.data(), piece.second.size(),
                         static_cast<off_t>(piece.first)),
                  static_cast<ssize_t>(piece.second.size()));
      }
      close(fd);
    }
    const std::string content = ReadFile(path);
    ASSERT_EQ(content.size(), shape.size) << shape.name;
    const std::string expected = ExpectedWire(content, shape.offset);
    for (bool tcp : {false, true}) {
      SocketPair pair(tcp);
      ASSERT_GE(pair.receiver, 0);
      std::string wire;
      std::thread reader([&] { wire = ReadAll(pair.receiver); });
      const int result = TransmitFile(pair.sender, path, shape.offset);
      pair.CloseSender();
      reader.join();
      const std::string what = std::string(shape.name) + (tcp ? ", tcp" : ", unix socket");
      EXPECT_EQ(result, 0) << what;
      EXPECT_EQ(wire.size(), expected.size()) << what;
      EXPECT_TRUE(wire == expected) << what;
    }
  }
}

TEST_F(D3ODivStream, TransmitFileOfAFileThatChangesSizeEndsWhereTheFileEnds) {
  // The sender cannot run more than a block or two ahead of a reader that has taken
  // only the first block (the socket buffer is far smaller): the file changes beyond
  // what it can have read, and the stream is that of the file as it then is.
  const std::string path = Path("src");
  const std::string original = Pattern(8 * kBlock);
  const std::string appended = Pattern(3 * kBlock + 321).substr(7);
  struct Case {
    const char* name;
    std::string after;  // the file once changed
  } cases[] = {
      {"grows", original + appended},
      {"shrinks", original.substr(0, 5 * kBlock + 100)},
  };
  for (const Case& c : cases) {
    WriteFile(path, original);
    SocketPair pair(false);
    ASSERT_GE(pair.receiver, 0);
    int result = -1;
    std::thread sender([&] {
      result = TransmitFile(pair.sender, path, 0);
      pair.CloseSender();
    });
    std::string first(24 + kBlock, '\0');
    const bool took_first = ReadExactly(pair.receiver, &first[0], first.size());
    if (c.after.size() > original.size()) {
      std::ofstream(path, std::ios::binary | std::ios::app) << appended;
    } else {
      std::filesystem::resize_file(path, c.after.size());
    }
    const std::string rest = ReadAll(pair.receiver);
    sender.join();
    EXPECT_TRUE(took_first) << c.name;
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_TRUE(first + rest == ExpectedWire(c.after, 0))
        << c.name << ": " << first.size() + rest.size() << " bytes";
  }
}

TEST_F(D3ODivStream, TransmitFileWhoseReadFailsAfterSomeBlocksEndsWithTheBlocksReadThenFailed) {
  // The process's own memory read through /proc/self/mem: three blocks mapped, the fourth
  // not, so that the read of the fourth fails (EIO).
  const size_t kMapped = 3 * kBlock;
  char* const region = static_cast<char*>(
      mmap(nullptr, kMapped + kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  ASSERT_EQ(munmap(region + kMapped, kBlock), 0);
  const std::string content = Pattern(kMapped);
  memcpy(region, content.data(), kMapped);
  const uint64_t start = reinterpret_cast<uintptr_t>(region);
  SocketPair pair(true);
  ASSERT_GE(pair.receiver, 0);
  Stream stream;
  std::thread reader([&] { stream = ReadStream(pair.receiver); });
  const int result = TransmitFile(pair.sender, "/proc/self/mem", start);
  pair.CloseSender();
  reader.join();
  EXPECT_EQ(result, 65);
  EXPECT_EQ(stream.records, (std::vector<Record>{{start, kBlock, TRANSMITTING},
                                                 {start + kBlock, kBlock, TRANSMITTING},
                                                 {start + 2 * kBlock, kBlock, TRANSMITTING},
                                                 {0, 0, TRANS_FAILED}}));
  ASSERT_EQ(stream.payloads.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(stream.payloads[i] == content.substr(i * kBlock, kBlock)) << "block " << i;
  }
  munmap(region, kMapped);
}

TEST_F(D3ODivStream, TransmitFileOfAFileWhoseSizeStatDoesNotTellStreamsWhatItReads) {
  // procfs gives this file a size of 0: the stream goes by what the reads return.
  const std::string path = "/proc/self/environ";
  const std::string content = ReadFile(path);
  ASSERT_FALSE(content.empty());
  std::string wire;
  std::thread reader([&] { wire = ReadAll(peer_); });
  EXPECT_EQ(TransmitFile(mine_, path, 0), 0);
  close(mine_);
  mine_ = -1;
  reader.join();
  EXPECT_TRUE(wire == ExpectedWire(content, 0)) << wire.size();
}

TEST_F(D3ODivStream, TransmitFileToAStalledReaderFailsWithinTheSendTimeOut) {
  // Far more than both socket buffers hold: the sender must wait on the reader.
  WriteFile(Path("src"), Pattern(16 * kBlock));
  for (bool tcp : {false, true}) {
    const std::string what = tcp ? "tcp" : "unix socket";
    SocketPair pair(tcp);
    ASSERT_GE(pair.receiver, 0) << what;
    ASSERT_TRUE(pair.SendTimeOutOfASecond()) << what;
    // The reader takes the first record and then stops, still connected.
    char first[24];
    std::promise<int> sent;
    std::future<int> result = sent.get_future();
    std::thread sender([&] { sent.set_value(TransmitFile(pair.sender, Path("src"), 0)); });
    ASSERT_TRUE(ReadExactly(pair.receiver, first, sizeof(first))) << what;
    // Bounded by the send time-out, not by the reader: the wait here only keeps a
    // sender that never gave up from hanging the test.
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) shutdown(pair.receiver, SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(ended) << what;
    EXPECT_EQ(result.get(), 24) << what;
  }
}

// The peer hook of the test below: counts the sends after one failed and, once one
// has, empties the reader's buffer, so that anything sent later would reach the reader.
struct DrainAfterFailedSend {
  static int reader;
  static bool failed;
  static int sends_after;
  static std::string drained;
  static bool Run(const std::function<bool()>& send) {
    if (failed) ++sends_after;
    const bool ok = send();
    failed = failed || !ok;
    char buf[1 << 16];
    ssize_t n;
    while (failed && (n = recv(reader, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
      drained.append(buf, n);
    }
    return ok;
  }
};
int DrainAfterFailedSend::reader = -1;
bool DrainAfterFailedSend::failed = false;
int DrainAfterFailedSend::sends_after = 0;
std::string DrainAfterFailedSend::drained;

TEST_F(D3ODivStream, TransmitFileSendsNothingMoreAfterAPayloadSendFailedPartWay) {
  const std::string content = Pattern(4 * kBlock);
  WriteFile(Path("src"), content);
  std::string stream = ExpectedWire(content, 0);
  stream.resize(stream.size() - 24);  // without its end record
  for (bool tcp : {false, true}) {
    const std::string what = tcp ? "tcp" : "unix socket";
    SocketPair pair(tcp);
    ASSERT_GE(pair.receiver, 0) << what;
    ASSERT_TRUE(pair.SendTimeOutOfASecond()) << what;
    DrainAfterFailedSend::reader = pair.receiver;
    DrainAfterFailedSend::failed = false;
    DrainAfterFailedSend::sends_after = 0;
    DrainAfterFailedSend::drained.clear();
    D3ODivStorageCallHooks hooks;
    hooks.peer = DrainAfterFailedSend::Run;
    D3ODivSetStorageCallHooks(hooks);
    // The reader reads nothing until a payload's send has given up part-way.
    const int result = TransmitFile(pair.sender, Path("src"), 0);
    D3ODivSetStorageCallHooks(D3ODivStorageCallHooks());
    pair.CloseSender();
    const std::string wire = DrainAfterFailedSend::drained + ReadAll(pair.receiver);
    EXPECT_EQ(result, 24) << what;
    EXPECT_TRUE(DrainAfterFailedSend::failed) << what;
    // The stream up to the failed payload's part, and nothing after it: no end record
    // lands inside the payload.
    EXPECT_EQ(DrainAfterFailedSend::sends_after, 0) << what;
    ASSERT_LT(wire.size(), stream.size()) << what;
    EXPECT_TRUE(wire == stream.substr(0, wire.size())) << what << " " << wire.size();
  }
}

// ---------------------------------------------------------------------------
// ReceiveFile.

TEST_F(D3ODivStream, ReceiveFileRebuildsWhatTransmitFileSends) {
  for (uint64_t size : {uint64_t(0), kBlock, kBlock + 1, 2 * kBlock + 12345}) {
    const std::string content = Pattern(size);
    WriteFile(Path("src"), content);
    std::filesystem::remove(Path("dst"));
    int sent = -1;
    std::thread sender([&] { sent = TransmitFile(peer_, Path("src"), 0); });
    EXPECT_EQ(ReceiveFile(mine_, Path("dst")), 0) << size;
    sender.join();
    EXPECT_EQ(sent, 0) << size;
    EXPECT_TRUE(ReadFile(Path("dst")) == content) << size;
  }
}

TEST_F(D3ODivStream, ReceiveFileTakesEachRecordAsItComes) {
  const std::string kNoFile = "<no file>";
  struct Case {
    const char* name;
    std::string existing;  // kNoFile: none before
    std::string wire;
    bool peer_closes;
    int result;
    std::string file;
    int unread;
  } cases[] = {
      {"out of order, hole left as zeros", kNoFile,
       RecordBytes(4, 3, TRANSMITTING) + "xyz" + RecordBytes(0, 2, TRANSMITTING) + "ab" +
           RecordBytes(0, 0, TRANSMITTED),
       false, 0, std::string("ab\0\0xyz", 7), 0},
      {"existing file is not truncated", "0123456789",
       RecordBytes(2, 2, TRANSMITTING) + "AB" + RecordBytes(0, 0, TRANSMITTED), false, 0,
       "01AB456789", 0},
      {"empty stream creates an empty file", kNoFile, RecordBytes(0, 0, TRANSMITTED), false, 0, "",
       0},
      {"the sender gave up", kNoFile,
       RecordBytes(0, 2, TRANSMITTING) + "ab" + RecordBytes(0, 0, TRANS_FAILED), false, 25, "ab",
       0},
      {"a failed-state record with payload is data", kNoFile,
       RecordBytes(0, 3, TRANS_FAILED) + "abc" + RecordBytes(3, 1, 7) + "d" +
           RecordBytes(0, 0, TRANSMITTED),
       false, 0, "abcd", 0},
      {"end record ends at once, the rest unread", kNoFile,
       RecordBytes(5, 3, TRANSMITTED) + "tail", false, 0, "", 4},
      {"reserved bytes are ignored", kNoFile,
       RecordBytes(0, 1, TRANSMITTING, 0xFFFFFFFF) + "z" +
           RecordBytes(0, 0, TRANSMITTED, 0xFFFFFFFF),
       false, 0, "z", 0},
      {"peer closes inside a payload", kNoFile, RecordBytes(0, 10, TRANSMITTING) + "12345", true,
       25, "", 0},
      {"peer closes inside a record", kNoFile, RecordBytes(0, 10, TRANSMITTING).substr(0, 10),
       true, 25, "", 0},
      {"peer closes between records", kNoFile, RecordBytes(0, 2, TRANSMITTING) + "ab", true, 25,
       "ab", 0},
      {"record above one block refused unread", kNoFile,
       RecordBytes(0, kBlock + 1, TRANSMITTING) + "abc", false, 25, "", 3},
      {"a full block is accepted", kNoFile,
       RecordBytes(0, kBlock, TRANSMITTING) + std::string(kBlock, 'q') +
           RecordBytes(0, 0, TRANSMITTED),
       false, 0, std::string(kBlock, 'q'), 0},
      {"offset of 2^63 cannot be written", kNoFile, RecordBytes(kTwoPow63, 1, TRANSMITTING) + "x",
       false, 66, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.existing != kNoFile) WriteFile(Path("dst"), c.existing);
    std::thread writer([&] {
      WriteAll(peer_, c.wire);
      if (c.peer_closes) ClosePeer();
    });
    int result = ReceiveFile(mine_, Path("dst"));
    writer.join();
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(ReadFile(Path("dst")) == c.file) << ReadFile(Path("dst")).size();
    EXPECT_EQ(Unread(), c.unread);
  }
}

// A restored file's bounds: a peer's zero pages never take space, and its non-zero
// bytes are held to the budget (the largest benign stream still passes).
TEST_F(D3ODivStream, ReceiveFileHoldsNonZeroDataToItsBudgetAndPunchesZeroPages) {
  const uint64_t kPage = 4096;
  const std::string data(2 * kPage, 'd');
  const std::string zeros(2 * kPage, '\0');
  // Zero pages but for one byte: the last of a page, the first past 64 bytes, the last of
  // a short tail; a whole zero page between them.
  std::string sparse(3 * kPage + 100, '\0');
  sparse[kPage - 1] = 's';
  sparse[kPage + 64] = 's';
  sparse.back() = 's';
  const uint64_t sparse_data = 2 * kPage + 100;
  struct Case {
    const char* name;
    std::string existing;
    std::string wire;
    uint64_t budget;
    int result;
    std::string file;
    uint64_t max_allocated;  // bytes the file may take on disk afterwards
  } cases[] = {
      {"non-zero bytes up to the budget pass", "",
       RecordBytes(0, data.size(), TRANSMITTING) + data + RecordBytes(0, 0, TRANSMITTED),
       data.size(), 0, data, 2 * data.size()},
      {"one byte past the budget is refused, nothing written", "",
       RecordBytes(0, data.size(), TRANSMITTING) + data, data.size() - 1, 63, "", 0},
      {"zero pages cost no budget and stay holes", "",
       RecordBytes(0, zeros.size(), TRANSMITTING) + zeros +
           RecordBytes(zeros.size(), data.size(), TRANSMITTING) + data +
           RecordBytes(0, 0, TRANSMITTED),
       data.size(), 0, zeros + data, 2 * data.size()},
      {"zero pages over older data are punched out", data + data,
       RecordBytes(0, zeros.size(), TRANSMITTING) + zeros + RecordBytes(0, 0, TRANSMITTED), 0, 0,
       zeros + data, 2 * data.size()},
      {"one non-zero byte makes its page data, a short tail's too", "",
       RecordBytes(0, sparse.size(), TRANSMITTING) + sparse + RecordBytes(0, 0, TRANSMITTED),
       sparse_data, 0, sparse, 3 * kPage},
      {"the budget counts those pages whole", "",
       RecordBytes(0, sparse.size(), TRANSMITTING) + sparse, sparse_data - 1, 63, "", 0},
      {"a trailing zero record still lengthens the file", "",
       RecordBytes(kPage, zeros.size(), TRANSMITTING) + zeros + RecordBytes(0, 0, TRANSMITTED), 0,
       0, std::string(kPage, '\0') + zeros, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.existing.empty()) WriteFile(Path("dst"), c.existing);
    std::thread writer([&] { WriteAll(peer_, c.wire); });
    const int result = ReceiveFile(mine_, Path("dst"), UINT64_MAX, c.budget);
    writer.join();
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(ReadFile(Path("dst")) == c.file) << ReadFile(Path("dst")).size();
    struct stat st;
    ASSERT_EQ(stat(Path("dst").c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, c.max_allocated);
  }
}

// A caller's record is one block at most, whatever its bounds allow: a longer one is
// refused before anything is written, one block of data is taken.
TEST_F(D3ODivStream, RestoreWriterTakesRecordsOfOneBlockAtMost) {
  const std::string data = Pattern(kBlock + 1);
  for (const uint64_t len : {kBlock + 1, kBlock}) {
    SCOPED_TRACE(len);
    const int fd = open(Path("dst").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    D3ODivRestoreWriter writer(fd, true, UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(writer.Write(data.data(), 0, len), len > kBlock ? 63 : 0);
    close(fd);
    EXPECT_TRUE(ReadFile(Path("dst")) == (len > kBlock ? "" : data.substr(0, len)));
  }
}

TEST_F(D3ODivStream, ReceiveFileThatCannotCreateItsFileReadsNothing) {
  const std::string wire = RecordBytes(0, 1, TRANSMITTING) + "x" + RecordBytes(0, 0, TRANSMITTED);
  WriteAll(peer_, wire);
  EXPECT_EQ(ReceiveFile(mine_, Path("no/such/dir")), 63);
  EXPECT_EQ(Unread(), static_cast<int>(wire.size()));
}

// A peer that keeps sending, however slowly, keeps its stream alive; one that stops
// fails the reception once the receive time-out passes without a byte.
TEST_F(D3ODivStream, ReceiveTimeOutCountsFromTheLastByte) {
  D3ODivSetRecvTimeout(1);
  const std::string payload = "trickle";
  // The agent's own kind of connection and a local one: a TCP receive waits for more
  // than one byte of a payload at a time.
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix socket");
    SocketPair pair(tcp);
    ASSERT_GE(pair.receiver, 0);
    std::thread trickler([&] {
      WriteAll(pair.sender, RecordBytes(0, payload.size(), TRANSMITTING));
      for (char c : payload) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        WriteAll(pair.sender, std::string(1, c));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      WriteAll(pair.sender, RecordBytes(0, 0, TRANSMITTED));
    });
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::remove(Path("slow"));
    EXPECT_EQ(ReceiveFile(pair.receiver, Path("slow")), 0);
    trickler.join();
    // Far longer than the time-out in all, never that long without a byte.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(ReadFile(Path("slow")), payload);

    // Stalls inside a payload and inside a record header; the peer stays connected.
    for (const std::string& sent : {RecordBytes(0, 6, TRANSMITTING) + "abc",
                                    RecordBytes(0, 6, TRANSMITTING).substr(0, 10)}) {
      WriteAll(pair.sender, sent);
      EXPECT_EQ(ReceiveFile(pair.receiver, Path("stalled")), 25);
    }
  }
  D3ODivSetRecvTimeout(D3ODIV_DEFAULT_RECV_TIMEOUT_SEC);
  EXPECT_EQ(D3ODivGetRecvTimeout(), 300u);
}

// ---------------------------------------------------------------------------
// Single records and raw buffers.

TEST_F(D3ODivStream, SetSendDataInfoSendsTheTwentyFourLittleEndianBytes) {
  ASSERT_TRUE(SetSendDataInfo(mine_, 0x0102030405060708ULL, kBlock, TRANS_FAILED));
  unsigned char raw[24];
  ASSERT_TRUE(ReadExactly(peer_, raw, sizeof(raw)));
  const unsigned char expected[24] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                      0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(memcmp(raw, expected, sizeof(raw)), 0);
}

TEST_F(D3ODivStream, GetSendDataInfoTakesAnyFinishValueAndKeepsOutputsOnFailure) {
  WriteAll(peer_, RecordBytes(8589934592ULL, 17, 7, 0xABCDEF01));
  uint64_t offset = 1, len = 1;
  TransmitStatus finish = TRANSMITTING;
  ASSERT_TRUE(GetSendDataInfo(mine_, offset, len, finish));
  EXPECT_EQ(offset, 8589934592ULL);
  EXPECT_EQ(len, 17u);
  EXPECT_EQ(static_cast<int32_t>(finish), 7);

  WriteAll(peer_, RecordBytes(5, 5, TRANSMITTED).substr(0, 20));
  ClosePeer();
  EXPECT_FALSE(GetSendDataInfo(mine_, offset, len, finish));
  EXPECT_EQ(offset, 8589934592ULL);
  EXPECT_EQ(len, 17u);
}

TEST_F(D3ODivStream, WriteDataSendsTheBufferAlone) {
  char hello[] = "hello";
  EXPECT_EQ(WriteData(-1, 5, hello), -1);
  EXPECT_EQ(WriteData(mine_, 5, hello), 0);
  char got[5];
  ASSERT_TRUE(ReadExactly(peer_, got, 5));
  EXPECT_EQ(std::string(got, 5), "hello");
  EXPECT_EQ(WriteData(mine_, 1ULL << 32, hello), -1);
}

TEST_F(D3ODivStream, WriteAtPutsABlockWholeAtItsOffsetAndRefusesWhatCannotBeWritten) {
  const std::string block = Pattern(kBlock + 3);  // more than one write call, odd tail
  const int fd = open(Path("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(D3ODivWriteAt(fd, block.data(), 5, block.size()));
  EXPECT_FALSE(D3ODivWriteAt(fd, block.data(), 0, 0));
  EXPECT_FALSE(D3ODivWriteAt(fd, block.data(), INT64_MAX - 2, 3));
  close(fd);
  EXPECT_TRUE(ReadFile(Path("f")) == std::string(5, '\0') + block);
  EXPECT_FALSE(D3ODivWriteAt(fd, block.data(), 0, 1)) << "a closed descriptor";
}

// The address space the process has mapped, from /proc/self/status.
uint64_t MappedKiB() {
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

TEST(D3ODivBlocks, ABlockIsAlignedToItsSizeAndGivesAllItsMappingBack) {
  const uint64_t before = MappedKiB();
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 64; ++i) {
    D3ODivBlock block = D3ODivNewBlock();
    ASSERT_TRUE(block);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block.get()) % D3ODIV_DATA_BLOCK_SIZE, 0u);
    memset(block.get(), i, D3ODIV_DATA_BLOCK_SIZE);  // all of it writable
    ASSERT_EQ(block[D3ODIV_DATA_BLOCK_SIZE - 1], static_cast<char>(i));
  }
  // Trimmed ends left mapped would add 2 MiB a block: 128 MiB here.
  EXPECT_LT(MappedKiB(), before + 8 * 1024);
}

}  // namespace
