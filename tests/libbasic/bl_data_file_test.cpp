// The positioned data file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_data_file.h"
#include "zo_test_support.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, so that files of the same name in different tests
// do not meet.
class BlDataFileTest : public ::testing::Test {
 protected:
  // Creates a file whose byte at offset i is the letter 'a' + i % 26, which lets a test work out
  // the expected content from the offset alone. The stream closes on return, so the caller finds
  // the whole file on disk.
  std::string Existing(const std::string& name, size_t size) {
    std::string path = tmp_ / name;
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return path;
  }
  zotest::TempDir tmp_;
};

TEST_F(BlDataFileTest, ReadOnlyOpenOfAMissingFileFailsAndCreatesNothing) {
  std::string path = tmp_ / "missing";
  bl::BlDataFile file;
  testing::internal::CaptureStderr();
  // The first flag asks for read-only access. With it a missing file is an error, while without it
  // the same call creates the file.
  EXPECT_FALSE(file.Open(path, true, false, false));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Open failed: volume name = " + path), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(path));
  char buf[4];
  int64_t got = -1;
  testing::internal::CaptureStderr();
  // After a failed Open the object has no file, so Read must fail too. Its message is captured to
  // keep it out of the test output.
  EXPECT_FALSE(file.Read(buf, 0, sizeof(buf), &got));
  testing::internal::GetCapturedStderr();
}

TEST_F(BlDataFileTest, ReadWriteOpenCreatesAMissingFile) {
  std::string path = tmp_ / "new";
  bl::BlDataFile file;
  ASSERT_TRUE(file.Open(path, false, false, false));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(file.GetFilePath(), path);
  EXPECT_EQ(file.GetFileLength(), 0);
  EXPECT_GT(file.GetFileHandle(), 0);
  char buf[8];
  int64_t got = -1;
  // Reading at the end of the file is a success with a count of 0, not an error. Callers have to
  // look at the count to notice the end.
  EXPECT_TRUE(file.Read(buf, 0, sizeof(buf), &got));
  EXPECT_EQ(got, 0);
}

TEST_F(BlDataFileTest, CreationInAMissingDirectoryFails) {
  bl::BlDataFile file;
  std::string path = tmp_ / "no/such/dir";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(file.Open(path, false, false, false));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("create file failed: volume name = " + path), std::string::npos) << err;
  EXPECT_FALSE(file.Open("", false, false, false));
}

TEST_F(BlDataFileTest, WriteAtAnOffsetLeavesAHole) {
  std::string path = tmp_ / "holey";
  bl::BlDataFile file;
  ASSERT_TRUE(file.Open(path, false, false, false));
  int64_t written = -1;
  // The file is empty, so a write of 10 bytes at offset 1000 makes it 1010 bytes long, and the gap
  // before it reads back as zeros.
  EXPECT_TRUE(file.Write("0123456789", 1000, 10, &written));
  EXPECT_EQ(written, 10);
  EXPECT_EQ(file.GetFileLength(), 1010);
  std::vector<char> back(1010);
  int64_t got = 0;
  EXPECT_TRUE(file.Read(back.data(), 0, 1010, &got));
  EXPECT_EQ(got, 1010);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 1000), std::string(1000, '\0'));
  EXPECT_EQ(std::string(back.begin() + 1000, back.end()), "0123456789");
}

TEST_F(BlDataFileTest, WritesKeepTheRestOfAnExistingFile) {
  std::string path = Existing("data", 100);
  bl::BlDataFile file;
  ASSERT_TRUE(file.Open(path, false, false, false));
  int64_t written = 0;
  EXPECT_TRUE(file.Write("XYZ", 10, 3, &written));
  // Closed first, because the check below reads the file by its path and not through this object.
  file.Close();
  const std::string content = zotest::ReadFile(path);
  EXPECT_EQ(content.size(), 100u);
  // Offsets 10 to 12 held k, l and m. The slice from 8 to 14 shows that their neighbours i, j, n
  // and o are unchanged, and the size check shows that opening did not truncate the file.
  EXPECT_EQ(content.substr(8, 7), "ijXYZno");
}

TEST_F(BlDataFileTest, ReadCounts) {
  std::string path = Existing("data", 120);
  bl::BlDataFile file;
  ASSERT_TRUE(file.Open(path, true, false, false));
  EXPECT_EQ(file.GetFileLength(), 120);
  struct Case {
    int64_t offset, length, count;
  } cases[] = {{50, 100, 70}, {0, 120, 120}, {119, 5, 1}, {120, 10, 0}, {500, 10, 0}};
  // The count is what remains from the offset, up to the length asked for: 120 - 50 leaves 70 of
  // 100, and 119 leaves a single byte. At or past the end it is 0, and the call still succeeds.
  for (const Case& c : cases) {
    std::vector<char> buf(static_cast<size_t>(c.length));
    int64_t got = -1;
    EXPECT_TRUE(file.Read(buf.data(), c.offset, c.length, &got)) << c.offset;
    EXPECT_EQ(got, c.count) << c.offset;
    if (c.count > 0) {
      EXPECT_EQ(buf[0], static_cast<char>('a' + c.offset % 26)) << c.offset;
    }
  }
  // Read-only: writing fails.
  int64_t written = -1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(file.Write("x", 0, 1, &written));
  std::string err = testing::internal::GetCapturedStderr();
  // On Linux errno 9 is EBADF, the answer to a write on a descriptor opened for reading.
  EXPECT_NE(err.find("failed to write offset =0, read_len =1, errno =9"), std::string::npos) << err;
  // A write that was attempted and failed sets the count to 0, replacing the -1. A call with bad
  // parameters leaves it alone, as the next test shows.
  EXPECT_EQ(written, 0);
}

TEST_F(BlDataFileTest, BadParametersMoveNothing) {
  std::string path = Existing("data", 20);
  bl::BlDataFile file;
  ASSERT_TRUE(file.Open(path, false, false, false));
  // Puts the descriptor at a known position, so the last check can show that rejected calls never
  // moved it.
  ASSERT_EQ(lseek(file.GetFileHandle(), 7, SEEK_SET), 7);
  char buf[4] = {'a', 'b', 'c', 'd'};
  struct Case {
    bool null_data;
    int64_t offset, length;
    bool null_ret;
  } cases[] = {{true, 0, 4, false}, {false, -1, 4, false}, {false, 0, 0, false}, {false, 0, -3, false},
               {false, 0, 4, true}};
  // Each row breaks one rule: no buffer, a negative offset, a length of zero, a negative length,
  // or nowhere to store the count. Read and Write must both refuse it before touching the file or
  // the count, which stays 55.
  for (const Case& c : cases) {
    int64_t ret = 55;
    int64_t* ret_ptr = c.null_ret ? nullptr : &ret;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.Write(c.null_data ? nullptr : buf, c.offset, c.length, ret_ptr));
    EXPECT_FALSE(file.Read(c.null_data ? nullptr : buf, c.offset, c.length, ret_ptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bad param"), std::string::npos);
    EXPECT_EQ(ret, 55);
  }
  EXPECT_EQ(lseek(file.GetFileHandle(), 0, SEEK_CUR), 7);
}

TEST_F(BlDataFileTest, OpenCloseLifecycle) {
  std::string first = Existing("first", 10);
  std::string second = Existing("second", 20);
  bl::BlDataFile file;
  EXPECT_TRUE(file.Close());  // closed already
  ASSERT_TRUE(file.Open(first, true, false, false));
  // Opening again without a Close is allowed; the object then describes the second file, with its
  // path and length.
  ASSERT_TRUE(file.Open(second, true, false, false));
  EXPECT_EQ(file.GetFilePath(), second);
  EXPECT_EQ(file.GetFileLength(), 20);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(file.GetFilePath(), "");
  // A closed object reports handle 0, so 0 cannot stand for an open file here.
  EXPECT_EQ(file.GetFileHandle(), 0);
}

TEST_F(BlDataFileTest, DescriptorIsCloseOnExec) {
  bl::BlDataFile file;
  ASSERT_TRUE(file.Open(tmp_ / "f", false, false, false));
  // Without this flag a program started by the process would inherit the open file.
  EXPECT_TRUE(fcntl(file.GetFileHandle(), F_GETFD) & FD_CLOEXEC);
}

// Eight threads write through one object that was opened with the second flag set. Their blocks
// interleave, so a transfer that could be interrupted between positioning and writing would land
// in a neighbour's block and be found by the check afterwards.
TEST_F(BlDataFileTest, SharedObjectSerialisesTransfers) {
  const int kThreads = 8, kBlocks = 64, kBlock = 4096;
  bl::BlDataFile file;
  ASSERT_TRUE(file.Open(tmp_ / "shared", false, true, false));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> block(kBlock, static_cast<char>('A' + t));
      for (int b = 0; b < kBlocks; ++b) {
        int64_t written = 0;
        // Thread t owns every eighth block: for t = 3 and b = 2 this is block 19, at byte 77824.
        // The cast comes first so that the product is computed in 64 bits.
        file.Write(block.data(), (static_cast<int64_t>(b) * kThreads + t) * kBlock, kBlock, &written);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // 8 threads, 64 blocks and 4096 bytes make 2097152, so the last block was written and nothing
  // went beyond it.
  EXPECT_EQ(file.GetFileLength(), static_cast<int64_t>(kThreads) * kBlocks * kBlock);
  std::vector<char> block(kBlock);
  for (int i = 0; i < kThreads * kBlocks; ++i) {
    int64_t got = 0;
    ASSERT_TRUE(file.Read(block.data(), static_cast<int64_t>(i) * kBlock, kBlock, &got));
    ASSERT_EQ(got, kBlock);
    // Reverses the layout above: block 19 gives 19 % 8 = 3, the letter 'D'. Counting it over the
    // whole block also catches a block that was only partly overwritten.
    char expected = static_cast<char>('A' + i % kThreads);
    ASSERT_EQ(std::count(block.begin(), block.end(), expected), kBlock) << i;
  }
}

}  // namespace
