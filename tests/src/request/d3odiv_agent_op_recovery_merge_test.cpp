// Merging a LAN-free diff into a full copy: diffs made by this project's LAN-free backup
// code from two versions of a file, merged back onto the old version; crafted bitmaps
// that must be refused before anything is written; progress records on a socket pair.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "d3odiv_agent_op_lanfree.h"
#include "d3odiv_agent_op_recovery_roads.h"
#include "zo_common_error_codes.h"
#include "zo_test_support.h"

namespace {

const uint64_t kB = D3ODIV_LANFREE_BLOCK_SIZE;

// The same length and seed give the same bytes on each run, so a test can rebuild the content it
// expects. The byte is taken from the top of the state because the low bits of such a generator
// repeat after short cycles.
std::string Pattern(uint64_t len, uint32_t seed) {
  std::string data(len, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

// The bitmap file is the bare array of records, offset then length, with no header. A test can
// therefore append stray bytes to break its length.
std::string Records(const std::vector<D3ODIV_Bitmap>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()),
                     records.size() * sizeof(D3ODIV_Bitmap));
}

using zotest::Exists;

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  // A test that closes the server's end itself must set fds_[1] to -1. A second close could hit a
  // descriptor number that has been reused since.
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void Write(const std::string& name, const std::string& data) {
    ASSERT_TRUE(zotest::WriteFile(dir_ / name, data)) << name;
  }
  std::string Read(const std::string& name) { return zotest::ReadFile(dir_ / name); }
  // The defaults switch off two things: a clock fixed at 0 never reaches the progress interval,
  // and a cap of UINT64_MAX sets no practical limit on the disk's size.
  int Merge(const D3ODivMsClock& clock = [] { return 0; }, uint64_t cap = UINT64_MAX) {
    return D3ODivMergeDiffFile(fds_[0], dir_ / "diff", dir_ / "diff.bit", dir_ / "disk", clock,
                               cap);
  }
  // Every record waiting on the server's end.
  std::vector<D3ODIV_DATA> Progress() {
    // MSG_DONTWAIT ends the loop once the queue is empty, where a plain recv would hang. Records
    // read here are consumed, so a second call returns just what came later.
    std::vector<D3ODIV_DATA> got;
    D3ODIV_DATA rec;
    while (recv(fds_[1], &rec, sizeof(rec), MSG_DONTWAIT) == sizeof(rec)) got.push_back(rec);
    return got;
  }

  zotest::TempDir dir_{"zo-gt-merge"};
  int fds_[2] = {-1, -1};
};

TEST_F(MergeTest, DiffOfTwoVersionsMergedOntoTheOldGivesTheNew) {
  // Three whole blocks and a tail of 4096 bytes, so the last block compared is a partial one.
  const std::string old_data = Pattern(3 * kB + 4096, 1);
  struct Case {
    const char* what;
    std::string new_data;
  } cases[] = {
      {"unchanged: empty diff", old_data},
      {"bytes changed across a block boundary", old_data},
      {"grown by a block and a half", old_data + Pattern(kB + kB / 2, 2)},
      {"last partial block changed", old_data},
  };
  // Bytes kB - 10 to kB + 9 change: ten at the end of block 0 and ten at the start of block 1, so
  // both blocks must reach the diff.
  cases[1].new_data.replace(kB - 10, 20, std::string(20, 'x'));
  cases[3].new_data.replace(3 * kB + 100, 5, "tail!");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("full", old_data);
    Write("disk", old_data);  // the full copy restored onto the volume
    Write("new", c.new_data);
    ASSERT_EQ(D3ODivLanfreeWriteDiff("prev/disk", dir_ / "full", dir_ / "new", dir_ / "diff",
                                     dir_ / "diff.bit"),
              ZO_ERROR_SUCCESS);
    ASSERT_EQ(Merge(), ZO_ERROR_SUCCESS);
    EXPECT_TRUE(Read("disk") == c.new_data);
  }
  // A clock that never moves sends no progress.
  EXPECT_TRUE(Progress().empty());
}

TEST_F(MergeTest, LaterRecordForTheSameBlockWins) {
  Write("disk", Pattern(kB, 3));
  // The diff holds the records' data back to back in bitmap order: the first kB bytes belong to
  // record 0, the next kB to record 1. Both records name offset 0, so the 'b' block has to land
  // last.
  Write("diff", std::string(kB, 'a') + std::string(kB, 'b'));
  Write("diff.bit", Records({{0, kB}, {0, kB}}));
  ASSERT_EQ(Merge(), ZO_ERROR_SUCCESS);
  EXPECT_TRUE(Read("disk") == std::string(kB, 'b'));
}

TEST_F(MergeTest, ProgressGoesOutWhenTheIntervalIsCrossed) {
  Write("disk", std::string(3 * kB, '0'));
  Write("diff", std::string(3 * kB, '1'));
  Write("diff.bit", Records({{0, kB}, {kB, kB}, {2 * kB, kB}}));
  int64_t now = 0;
  // 200 ms per block: the interval is crossed at the second block only.
  ASSERT_EQ(Merge([&now] { return now += 200; }), ZO_ERROR_SUCCESS);
  const std::vector<D3ODIV_DATA> got = Progress();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offset, kB);
  // A length of 0 means that no data follows the record on the stream.
  EXPECT_EQ(got[0].len, 0u);
  EXPECT_EQ(got[0].finish, TRANSMITTING);
  // The server gone: the progress record cannot be sent.
  close(fds_[1]);
  fds_[1] = -1;
  // The failed send has to come back as an error code: an unsuppressed SIGPIPE would by default
  // end the whole test process.
  EXPECT_EQ(Merge([&now] { return now += 400; }), ZO_ERROR_FLOP_WRITE_FAILED);
}

TEST_F(MergeTest, UnsoundInputIsRefusedBeforeAnythingIsWritten) {
  // Several bitmaps below start with a valid record {0, 10}. A merge that checked records while
  // writing would leave ten 'd' bytes at the start of the disk before it met the bad one, and the
  // comparison at the end would show it.
  const std::string disk = Pattern(2 * kB, 4);
  const std::string diff(2 * kB, 'd');
  struct Case {
    const char* what;
    const char* missing;  // a file left out
    std::string bitmap;
    int code;
    uint64_t cap = UINT64_MAX;  // the most the full copy may hold
  } const kCases[] = {
      {"no bitmap", "diff.bit", Records({{0, 10}}), ZO_ERROR_FLOP_OPEN_FAILED},
      {"no diff", "diff", Records({{0, 10}}), ZO_ERROR_FLOP_OPEN_FAILED},
      {"no full copy", "disk", Records({{0, 10}}), ZO_ERROR_FLOP_OPEN_FAILED},
      {"bitmap length not a multiple of 16", "", Records({{0, 10}}) + "xyz", ZO_ERROR_FLOP_READ_FAILED},
      {"record above a block", "", Records({{0, kB + 1}}), ZO_ERROR_FLOP_READ_FAILED},
      {"record of no bytes", "", Records({{0, 10}, {kB, 0}}), ZO_ERROR_FLOP_READ_FAILED},
      {"record off the block grid", "", Records({{0, 10}, {4096, 10}}), ZO_ERROR_FLOP_READ_FAILED},
      {"records past the diff's end", "", Records({{0, kB}, {kB, kB}, {2 * kB, 1}}),
       ZO_ERROR_FLOP_READ_FAILED},
      {"offset that overflows", "", Records({{0xFFFFFFFFFFE00000ULL, 10}}), ZO_ERROR_FLOP_READ_FAILED},
      {"record ending past the file's cap", "", Records({{0, 10}, {kB, 10}}),
       ZO_ERROR_FLOP_READ_FAILED, kB + 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // All three inputs are written again for each case, since an earlier one may have unlinked any
    // of them.
    Write("disk", disk);
    Write("diff", diff);
    Write("diff.bit", c.bitmap);
    // An empty name means that no file is left out.
    if (*c.missing) {
      ASSERT_EQ(unlink((dir_ / c.missing).c_str()), 0);
    }
    EXPECT_EQ(Merge([] { return 0; }, c.cap), c.code);
    if (*c.missing) {
      EXPECT_FALSE(Exists(dir_ / c.missing)) << "an input was created";
    } else {
      EXPECT_TRUE(Read("disk") == disk) << "the full copy was changed";
    }
  }
}

// ---------------------------------------------------------------------------
// The first stream into a new volume.

TEST_F(MergeTest, StreamIntoANewVolumeReplacesItsContentAndEndsAtLeastAtTheGivenSize) {
  // Two and a half blocks with zeros in the middle one, sent as records of kB, kB and kB / 2
  // bytes.
  const std::string data = Pattern(kB, 7) + std::string(kB, '\0') + Pattern(kB / 2, 8);
  const struct {
    const char* name;
    std::string before;  // what the volume held when it was made
    uint64_t min_size;
    uint64_t length;
  } cases[] = {
      {"longer volume, cut to the stream", Pattern(5 * kB, 1), 0, data.size()},
      {"shorter volume", Pattern(64 * 1024, 2), 0, data.size()},
      {"raw disk of a larger capacity", Pattern(kB, 3), 4 * kB, 4 * kB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("disk", c.before);
    // The sender needs its own thread: the stream can exceed the socket's buffer, and send would
    // then block before the receiver had started.
    std::thread server([&] {
      for (uint64_t at = 0; at < data.size(); at += kB) {
        const uint64_t len = std::min<uint64_t>(kB, data.size() - at);
        D3ODIV_DATA rec{at, len, TRANSMITTING, 0};
        send(fds_[1], &rec, sizeof(rec), MSG_NOSIGNAL);
        send(fds_[1], data.data() + at, len, MSG_NOSIGNAL);
      }
      // This record alone marks the end. The socket stays open, so the receiver gets no end of
      // file to stop at.
      D3ODIV_DATA end{0, 0, TRANSMITTED, 0};
      send(fds_[1], &end, sizeof(end), MSG_NOSIGNAL);
    });
    // EXPECT and not ASSERT: leaving the test before the join would destroy a running thread
    // object, which terminates the process.
    EXPECT_EQ(D3ODivReceiveIntoNewFile(fds_[0], dir_ / "disk", c.min_size), 0);
    server.join();
    std::string want = data;
    // Adds zeros just in the raw disk case, from 2.5 to 4 blocks; in the others the length is
    // already that of the stream.
    want.resize(c.length, '\0');
    EXPECT_TRUE(Read("disk") == want);
    // The zero block and everything past the stream are holes, not old data.
    struct stat st;
    ASSERT_EQ(stat((dir_ / "disk").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The data that is not zero takes 1.5 blocks, and 64 KiB
    // are allowed for the file system's own overhead; writing the zero block out would bring it to
    // 2.5.
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, kB + kB / 2 + 64 * 1024);
  }
}

}  // namespace
