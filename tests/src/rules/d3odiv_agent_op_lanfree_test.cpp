// LAN-free copies, diff and ".bit" files, and the whole LAN-free copy of a backup, on
// real files, real qemu-img images and a real socket pair standing for the server.
// The ".bit" reader and the diff applier here are written from the file format alone.
#include "d3odiv_agent_op_lanfree.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_restore_journal.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bl_function.h"
#include "zo_common_error_codes.h"
#include "zo_test_support.h"

namespace {

const uint64_t kB = D3ODIV_LANFREE_BLOCK_SIZE;

// ---------------------------------------------------------------------------
// Files.

std::string Pattern(uint64_t len, uint32_t seed) {
  std::string data(len, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

void WriteFile(const std::string& path, const std::string& data) {
  ASSERT_TRUE(zotest::WriteFile(path, data)) << path;
}

std::string ReadFile(const std::string& path) {
  EXPECT_EQ(access(path.c_str(), R_OK), 0) << path;
  return zotest::ReadFile(path);
}

// A LAN-free directory held as a request holds it: made first with make (as the request
// makes its point), without a descriptor when it is not there.
D3ODivLanfreeDir Held(const std::string& path, bool make = true) {
  if (make && !path.empty()) std::filesystem::create_directories(path);
  const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return {path, D3ODivFd(fd)};
}

// The LAN-free directory rel made below base, as a request makes it below its LUN.
bool MakeBelow(const std::string& base, const std::string& rel, D3ODivRestoreJournal& record) {
  D3ODivFd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  D3ODivFd made;
  return base_fd.ok() && D3ODivLanfreeMakeDir(base_fd.get(), base, rel, record, &made) &&
         made.ok();
}

using zotest::Exists;

// The names in a directory, sorted; none when it does not exist.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// The ".bit" format: 16-byte little-endian {offset, len} records, nothing else.

struct Record {
  uint64_t offset;
  uint64_t len;
  bool operator==(const Record& o) const { return offset == o.offset && len == o.len; }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.offset << "," << r.len << "}";
}

uint64_t LittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::vector<Record> ReadBitmap(const std::string& path) {
  std::string raw = ReadFile(path);
  EXPECT_EQ(raw.size() % 16, 0u) << path;
  std::vector<Record> records;
  for (size_t at = 0; at + 16 <= raw.size(); at += 16) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data() + at);
    records.push_back({LittleEndian64(p), LittleEndian64(p + 8)});
  }
  return records;
}

// Rebuilds a backed-up file: each record's bytes, taken back to back from the diff,
// written at the record's offset into the previous full backup.
std::string ApplyDiff(std::string full, const std::string& diff,
                      const std::vector<Record>& records) {
  uint64_t at = 0;
  for (const Record& r : records) {
    EXPECT_LE(at + r.len, diff.size());
    if (full.size() < r.offset + r.len) full.resize(r.offset + r.len, '\0');
    full.replace(r.offset, r.len, diff, at, r.len);
    at += r.len;
  }
  EXPECT_EQ(at, diff.size()) << "diff holds bytes that no record names";
  return full;
}

// ---------------------------------------------------------------------------
// The server's end of the connection: the records the agent sent, without payload.

struct Sent {
  uint64_t offset;
  uint64_t len;
  uint32_t finish;
  bool operator==(const Sent& o) const {
    return offset == o.offset && len == o.len && finish == o.finish;
  }
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << s.offset << "," << s.len << "," << s.finish << "}";
}

class ServerEnd {
 public:
  ServerEnd() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      agent_ = fds[0];
      server_ = fds[1];
    }
  }
  ~ServerEnd() {
    if (agent_ >= 0) close(agent_);
    if (server_ >= 0) close(server_);
  }
  int agent_fd() const { return agent_; }
  void CloseServer() {
    close(server_);
    server_ = -1;
  }

  // Every record sent so far (the agent has returned, so nothing more is coming).
  std::vector<Sent> Drain() {
    std::string raw;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(server_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(raw.size() % 24, 0u);
    std::vector<Sent> sent;
    for (size_t at = 0; at + 24 <= raw.size(); at += 24) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data() + at);
      uint32_t finish = p[16] | (p[17] << 8) | (p[18] << 16) | (static_cast<uint32_t>(p[19]) << 24);
      sent.push_back({LittleEndian64(p), LittleEndian64(p + 8), finish});
    }
    return sent;
  }

 private:
  int agent_ = -1;
  int server_ = -1;
};

// A wall clock that moves step_ms at every reading, starting at 0.
D3ODivMsClock SteppingClock(int64_t step_ms) {
  auto now = std::make_shared<int64_t>(-step_ms);
  return [now, step_ms] { return *now += step_ms; };
}

// ---------------------------------------------------------------------------
// Base names.

TEST(LanfreeBaseNameTest, LastComponent) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/var/lib/libvirt/images/vm1.qcow2", "vm1.qcow2"},
      {"disk.raw", "disk.raw"},
      {"/a/b/", "b"},
      {"/a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(D3ODivLanfreeBaseName(c.path), c.name) << c.path;
}

// ---------------------------------------------------------------------------
// Diff and bitmap.

struct DiffCase {
  const char* name;
  uint64_t full_len;
  uint64_t new_len;
  std::vector<uint64_t> changed;  // byte positions of the new file that differ
  std::vector<Record> records;
};

class LanfreeDiffTest : public ::testing::Test {
 protected:
  // The full backup and the new file share one pattern: same bytes where both have data.
  void MakeFiles(uint64_t full_len, uint64_t new_len, const std::vector<uint64_t>& changed) {
    std::string base = Pattern(std::max(full_len, new_len), 7);
    full_ = base.substr(0, full_len);
    new_ = base.substr(0, new_len);
    for (uint64_t at : changed) new_[at] = static_cast<char>(~new_[at]);
    WriteFile(dir_ / "full", full_);
    WriteFile(dir_ / "disk", new_);
  }
  int Diff() {
    return D3ODivLanfreeWriteDiff("prev/disk", dir_ / "full", dir_ / "disk", dir_ / "diff_file",
                                  dir_ / "disk.bit");
  }

  zotest::TempDir dir_{"zo_lanfree"};
  std::string full_;
  std::string new_;
};

TEST_F(LanfreeDiffTest, StoresChangedBlocksAndRebuildsTheNewFile) {
  const std::vector<DiffCase> cases = {
      {"unchanged", 2 * kB + kB / 2, 2 * kB + kB / 2, {}, {}},
      {"one changed block", 3 * kB, 3 * kB, {kB + 5}, {{kB, kB}}},
      {"first and last block", 3 * kB, 3 * kB, {0, 3 * kB - 1}, {{0, kB}, {2 * kB, kB}}},
      {"last partial block", 2 * kB + 100, 2 * kB + 100, {2 * kB + 99}, {{2 * kB, 100}}},
      {"grown within the last block", kB + 100, kB + 300, {}, {{kB, 300}}},
      {"grown by blocks", kB + 100, 3 * kB + 7, {}, {{kB, kB}, {2 * kB, kB}, {3 * kB, 7}}},
      {"grown on the grid", 2 * kB, 3 * kB, {}, {{2 * kB, kB}}},
      {"from empty", 0, kB + 1, {}, {{0, kB}, {kB, 1}}},
      {"both empty", 0, 0, {}, {}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFiles(c.full_len, c.new_len, c.changed);
    ASSERT_EQ(Diff(), ZO_ERROR_SUCCESS);

    std::vector<Record> records = ReadBitmap(dir_ / "disk.bit");
    EXPECT_EQ(records, c.records);
    std::string diff = ReadFile(dir_ / "diff_file");
    EXPECT_EQ(ApplyDiff(full_, diff, records), new_);
    EXPECT_EQ(ReadFile(dir_ / "full"), full_) << "the full backup is only read";
    EXPECT_EQ(ReadFile(dir_ / "disk"), new_) << "the backup file is only read";
  }
}

TEST_F(LanfreeDiffTest, ShorterFileThanTheFullBackupFails) {
  const struct {
    const char* name;
    uint64_t full_len;
    uint64_t new_len;
  } cases[] = {
      {"shrunk within the last block", 2 * kB + 100, 2 * kB + 50},
      {"shrunk to the grid", 2 * kB, kB},
      {"emptied", kB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFiles(c.full_len, c.new_len, {});
    EXPECT_EQ(Diff(), ZO_ERROR_FLOP_WRITE_FAILED);
    EXPECT_EQ(ReadFile(dir_ / "disk"), new_);
  }
}

TEST_F(LanfreeDiffTest, MissingFullBackupStoresEveryBlock) {
  std::string data = Pattern(2 * kB + 3, 1);
  WriteFile(dir_ / "disk", data);
  ASSERT_EQ(D3ODivLanfreeWriteDiff("prev/disk", "", dir_ / "disk", dir_ / "diff_file",
                                   dir_ / "disk.bit"),
            ZO_ERROR_SUCCESS);
  std::vector<Record> records = ReadBitmap(dir_ / "disk.bit");
  EXPECT_EQ(records, (std::vector<Record>{{0, kB}, {kB, kB}, {2 * kB, 3}}));
  EXPECT_EQ(ApplyDiff("", ReadFile(dir_ / "diff_file"), records), data);
}

TEST_F(LanfreeDiffTest, LongerLeftoversOfDiffAndBitmapAreCut) {
  MakeFiles(2 * kB, 2 * kB, {kB});
  WriteFile(dir_ / "diff_file", Pattern(3 * kB, 9));
  WriteFile(dir_ / "disk.bit", Pattern(4096, 9));
  ASSERT_EQ(Diff(), ZO_ERROR_SUCCESS);
  EXPECT_EQ(ReadBitmap(dir_ / "disk.bit"), (std::vector<Record>{{kB, kB}}));
  EXPECT_EQ(ReadFile(dir_ / "diff_file"), new_.substr(kB));
}

TEST_F(LanfreeDiffTest, MissingBackupFileFailsToOpen) {
  WriteFile(dir_ / "full", Pattern(kB, 3));
  EXPECT_EQ(Diff(), ZO_ERROR_FLOP_OPEN_FAILED);
  EXPECT_FALSE(Exists(dir_ / "disk"));
}

// ---------------------------------------------------------------------------
// Copy with progress records.

class LanfreeCopyTest : public ::testing::Test {
 protected:
  zotest::TempDir dir_{"zo_lanfree"};
  ServerEnd server_;
};

TEST_F(LanfreeCopyTest, ProgressRecordsAtMostEveryThreeSeconds) {
  const struct {
    const char* name;
    uint64_t size;
    int64_t step_ms;  // clock time that one block takes
    std::vector<Sent> records;
  } cases[] = {
      {"short file, no record", kB - 1, 100, {}},
      {"empty file", 0, 100000, {}},
      {"exactly 3000 ms is not more", 3 * kB, 1000, {}},
      {"running totals", 9 * kB, 1000,
       {{4 * kB, 4 * kB, TRANSMITTING}, {8 * kB, 4 * kB, TRANSMITTING}}},
      {"every block, partial last", 2 * kB + 5, 4000,
       {{kB, kB, TRANSMITTING}, {2 * kB, kB, TRANSMITTING}, {2 * kB + 5, 5, TRANSMITTING}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size, 5);
    WriteFile(dir_ / "src", data);
    EXPECT_EQ(D3ODivLanfreeCopyFile(server_.agent_fd(), dir_ / "src", dir_ / "out/copy",
                                    SteppingClock(c.step_ms)),
              ZO_ERROR_SUCCESS);
    EXPECT_EQ(server_.Drain(), c.records);
    EXPECT_EQ(ReadFile(dir_ / "out/copy"), data);
  }
}

TEST_F(LanfreeCopyTest, MissingSourceFailsWithoutCreatingAnything) {
  WriteFile(dir_ / "copy", "old content");
  EXPECT_EQ(D3ODivLanfreeCopyFile(server_.agent_fd(), dir_ / "vanished", dir_ / "copy"),
            ZO_ERROR_FLOP_OPEN_FAILED);
  EXPECT_FALSE(Exists(dir_ / "vanished"));
  EXPECT_EQ(ReadFile(dir_ / "copy"), "old content");
  EXPECT_EQ(server_.Drain(), std::vector<Sent>{});
}

TEST_F(LanfreeCopyTest, LongerDestinationIsCutToTheCopy) {
  std::string data = Pattern(kB + 10, 2);
  WriteFile(dir_ / "src", data);
  WriteFile(dir_ / "copy", Pattern(3 * kB, 4));
  ASSERT_EQ(D3ODivLanfreeCopyFile(server_.agent_fd(), dir_ / "src", dir_ / "copy"),
            ZO_ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(dir_ / "copy"), data);
}

TEST_F(LanfreeCopyTest, CopyOntoItselfKeepsTheData) {
  std::string data = Pattern(kB + 10, 2);
  WriteFile(dir_ / "src", data);
  ASSERT_EQ(D3ODivLanfreeCopyFile(server_.agent_fd(), dir_ / "src", dir_ / "src"),
            ZO_ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(dir_ / "src"), data);
}

TEST_F(LanfreeCopyTest, ReadAndWriteFailuresSendAFailureRecord) {
  WriteFile(dir_ / "src", Pattern(kB, 6));
  ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0750), 0);
  const struct {
    const char* name;
    std::string src;
    std::string dest;
    int code;
  } cases[] = {
      {"source is a directory", dir_ / "dir", dir_ / "copy", ZO_ERROR_FLOP_READ_FAILED},
      {"destination is full", dir_ / "src", "/dev/full", ZO_ERROR_FLOP_WRITE_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(D3ODivLanfreeCopyFile(server_.agent_fd(), c.src, c.dest), c.code);
    EXPECT_EQ(server_.Drain(), (std::vector<Sent>{{0, 0, TRANS_FAILED}}));
  }
}

TEST_F(LanfreeCopyTest, ProgressThatCannotBeSentEndsTheCopy) {
  WriteFile(dir_ / "src", Pattern(2 * kB, 6));
  server_.CloseServer();
  EXPECT_EQ(D3ODivLanfreeCopyFile(server_.agent_fd(), dir_ / "src", dir_ / "copy",
                                  SteppingClock(5000)),
            ZO_ERROR_NETWORK_SEND_FAILED);
}

// ---------------------------------------------------------------------------
// The LAN-free copy of a backup, with real qcow2 images and internal snapshots.

void RunOk(const std::vector<std::string>& argv) {
  std::string out;
  ASSERT_TRUE(bl::BlFunction::ExeArgvOk(argv, &out))
      << bl::BlFunction::JoinArgv(argv) << ": " << out;
}

D3ODivDisk Disk(const std::string& path) {
  D3ODivDisk disk;
  disk._path = path;
  disk._disk_type = "qcow2";
  return disk;
}

// The guest-visible content of an image.
std::string GuestData(const std::string& image, const std::string& scratch) {
  RunOk({"qemu-img", "convert", "-O", "raw", image, scratch});
  return ReadFile(scratch);
}

std::string Snapshots(const std::string& image) {
  std::string out;
  EXPECT_TRUE(bl::BlFunction::ExeArgvOk({"qemu-img", "snapshot", "-l", image}, &out)) << out;
  return out;
}

class LanfreeBackupTest : public ::testing::Test {
 protected:
  // A qcow2 image whose snapshot "bk1" holds `at_snapshot` and that was written on
  // after the snapshot was taken.
  void MakeImage(const std::string& path, char at_snapshot, char after) {
    RunOk({"qemu-img", "create", "-q", "-f", "qcow2", path, "8M"});
    RunOk({"qemu-io", "-c", std::string("write -q -P ") + std::to_string(at_snapshot) + " 0 3M",
         path});
    RunOk({"qemu-img", "snapshot", "-c", "bk1", path});
    RunOk({"qemu-io", "-c", std::string("write -q -P ") + std::to_string(after) + " 1M 4M", path});
  }
  uint64_t Backup(const D3ODivDiskChainList& chains, const std::string& dir,
                  const std::string& prev, bool external) {
    uint64_t code = 0;
    code = D3ODivLanfreeBackup(server_.agent_fd(), chains, "bk1", Held(dir), Held(prev, false),
                               external, code, nullptr, records_);
    ExpectNoTemporaries(dir);
    return code;
  }
  // Whatever its outcome, a backup leaves no temporary file and no record behind.
  void ExpectNoTemporaries(const std::string& dir) {
    for (const std::string& name : Names(dir)) {
      EXPECT_NE(name.rfind(D3ODIV_LANFREE_TEMP_PREFIX, 0), 0u) << name;
    }
    EXPECT_EQ(Names(records_), std::vector<std::string>());
  }
  std::vector<Sent> Closing(TransmitStatus finish) { return {{0, 0, static_cast<uint32_t>(finish)}}; }

  zotest::TempDir dir_{"zo_lanfree"};
  std::string records_ = dir_ / "records";
  ServerEnd server_;
};

TEST_F(LanfreeBackupTest, NoChainsSendsOnlyTheClosingRecordAndKeepsTheCode) {
  uint64_t code = ZO_ERROR_NETWORK_SEND_FAILED;  // as a failed acknowledgement left it
  EXPECT_EQ(D3ODivLanfreeBackup(server_.agent_fd(), {}, "bk1", Held(dir_ / "lf"), Held(""),
                                false, code, nullptr, records_),
            static_cast<uint64_t>(ZO_ERROR_NETWORK_SEND_FAILED));
  EXPECT_EQ(server_.Drain(), Closing(TRANSMITTED));
}

TEST_F(LanfreeBackupTest, ExternalSnapshotCopiesEveryFileUnchanged) {
  ASSERT_EQ(mkdir((dir_ / "a").c_str(), 0750), 0);
  std::vector<std::string> sources = {dir_ / "a/top.qcow2", dir_ / "base.qcow2",
                                      dir_ / "a/other.raw"};
  for (size_t i = 0; i < sources.size(); ++i) WriteFile(sources[i], Pattern(kB + i, i));
  D3ODivDiskChainList chains = {{Disk(sources[0]), Disk(sources[1])}, {Disk(sources[2])}};

  EXPECT_EQ(Backup(chains, dir_ / "lf", dir_ / "prev", true), 0u);
  EXPECT_EQ(server_.Drain(), Closing(TRANSMITTED));
  for (const std::string& src : sources) {
    EXPECT_EQ(ReadFile(dir_ / "lf/" + D3ODivLanfreeBaseName(src)), ReadFile(src)) << src;
  }
}

TEST_F(LanfreeBackupTest, InternalSnapshotRevertsTheCopyAndDiffsAgainstTheFullBackup) {
  std::string disk = dir_ / "vm.qcow2";
  MakeImage(disk, 0x11, 0x22);
  std::string source_data = GuestData(disk, dir_ / "scratch");
  D3ODivDiskChainList chains = {{Disk(disk)}};

  // Full backup: the copy holds the snapshot's data, and the snapshot is gone from it.
  ASSERT_EQ(Backup(chains, dir_ / "full", "", false), 0u);
  EXPECT_EQ(server_.Drain(), Closing(TRANSMITTED));
  std::string expected = std::string(3 << 20, '\x11') + std::string(5 << 20, '\0');
  EXPECT_EQ(GuestData(dir_ / "full/vm.qcow2", dir_ / "scratch"), expected);
  EXPECT_EQ(Snapshots(dir_ / "full/vm.qcow2").find("bk1"), std::string::npos);
  EXPECT_EQ(GuestData(disk, dir_ / "scratch"), source_data) << "the source is only read";

  // The next backup point: new data under a new snapshot of the same name.
  RunOk({"qemu-img", "snapshot", "-d", "bk1", disk});
  RunOk({"qemu-io", "-c", "write -q -P 0x33 6M 1M", disk});
  RunOk({"qemu-img", "snapshot", "-c", "bk1", disk});
  RunOk({"qemu-io", "-c", "write -q -P 0x44 0 8M", disk});

  ASSERT_EQ(Backup(chains, dir_ / "plain", "", false), 0u);
  ASSERT_EQ(Backup(chains, dir_ / "diff", dir_ / "full", false), 0u);
  EXPECT_EQ(server_.Drain(), (std::vector<Sent>{{0, 0, TRANSMITTED}, {0, 0, TRANSMITTED}}));

  std::string reverted = ReadFile(dir_ / "plain/vm.qcow2");
  std::string full = ReadFile(dir_ / "full/vm.qcow2");
  std::vector<Record> records = ReadBitmap(dir_ / "diff/vm.qcow2.bit");
  ASSERT_FALSE(records.empty());
  for (const Record& r : records) {
    EXPECT_EQ(r.offset % kB, 0u) << r;
    EXPECT_GT(r.len, 0u) << r;
  }
  EXPECT_EQ(ApplyDiff(full, ReadFile(dir_ / "diff/vm.qcow2"), records), reverted);
  EXPECT_FALSE(Exists(dir_ / "diff/diff_file"));
}

TEST_F(LanfreeBackupTest, OnlyTheNewestFileOfEachChainBecomesADiff) {
  std::string base = dir_ / "base.qcow2";
  std::string top = dir_ / "top.qcow2";
  RunOk({"qemu-img", "create", "-q", "-f", "qcow2", base, "4M"});
  RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", top});
  RunOk({"qemu-img", "snapshot", "-c", "bk1", top});
  ASSERT_EQ(mkdir((dir_ / "full").c_str(), 0750), 0);

  EXPECT_EQ(Backup({{Disk(top), Disk(base)}}, dir_ / "lf", dir_ / "full", false), 0u);
  EXPECT_EQ(server_.Drain(), Closing(TRANSMITTED));
  EXPECT_TRUE(Exists(dir_ / "lf/top.qcow2"));
  EXPECT_TRUE(Exists(dir_ / "lf/top.qcow2.bit"));
  EXPECT_FALSE(Exists(dir_ / "lf/base.qcow2"));
}

TEST_F(LanfreeBackupTest, InternalSnapshotOfAChainRevertsOnlyTheNewestCopy) {
  // The snapshot lives in the top file only; its backing file has none.
  std::string base = dir_ / "base.qcow2";
  std::string top = dir_ / "top.qcow2";
  RunOk({"qemu-img", "create", "-q", "-f", "qcow2", base, "4M"});
  RunOk({"qemu-io", "-c", "write -q -P 0x11 0 1M", base});
  RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", top});
  RunOk({"qemu-io", "-c", "write -q -P 0x22 1M 1M", top});
  RunOk({"qemu-img", "snapshot", "-c", "bk1", top});
  std::string at_snapshot = GuestData(top, dir_ / "scratch");
  RunOk({"qemu-io", "-c", "write -q -P 0x33 0 3M", top});

  EXPECT_EQ(Backup({{Disk(top), Disk(base)}}, dir_ / "lf", "", false), 0u);
  EXPECT_EQ(server_.Drain(), Closing(TRANSMITTED));
  EXPECT_EQ(ReadFile(dir_ / "lf/base.qcow2"), ReadFile(base));
  EXPECT_EQ(Snapshots(dir_ / "lf/top.qcow2").find("bk1"), std::string::npos);
  // The top copy still names the source's base, which is the base copy's twin.
  EXPECT_EQ(GuestData(dir_ / "lf/top.qcow2", dir_ / "scratch"), at_snapshot);
}

TEST_F(LanfreeBackupTest, NewestCopyWithARelativeBackingNameIsRevertedAndKeepsItsName) {
  // Only the top file is backed up; it names its backing file relative to its own
  // directory, which the LAN-free directory does not hold.
  ASSERT_EQ(mkdir((dir_ / "vm").c_str(), 0750), 0);
  std::string top = dir_ / "vm/top.qcow2";
  RunOk({"qemu-img", "create", "-q", "-f", "qcow2", dir_ / "vm/base.qcow2", "4M"});
  RunOk({"qemu-io", "-c", "write -q -P 0x11 0 1M", dir_ / "vm/base.qcow2"});
  RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", top});
  RunOk({"qemu-io", "-c", "write -q -P 0x22 1M 1M", top});
  RunOk({"qemu-img", "snapshot", "-c", "bk1", top});
  std::string at_snapshot = GuestData(top, dir_ / "scratch");
  RunOk({"qemu-io", "-c", "write -q -P 0x33 0 3M", top});

  EXPECT_EQ(Backup({{Disk(top)}}, dir_ / "lf", "", false), 0u);
  EXPECT_EQ(server_.Drain(), Closing(TRANSMITTED));
  std::string info;
  ASSERT_TRUE(bl::BlFunction::ExeArgvOk({"qemu-img", "info", "-U", dir_ / "lf/top.qcow2"}, &info));
  EXPECT_NE(info.find("backing file: base.qcow2 "), std::string::npos) << info;
  // Beside the source's base, the copy shows the snapshot's state.
  RunOk({"cp", dir_ / "lf/top.qcow2", dir_ / "vm/copy.qcow2"});
  EXPECT_EQ(Snapshots(dir_ / "vm/copy.qcow2").find("bk1"), std::string::npos);
  EXPECT_EQ(GuestData(dir_ / "vm/copy.qcow2", dir_ / "scratch"), at_snapshot);
}

// A raw disk holds no internal snapshot: its copy is its bytes, never opened as an
// image, even when the guest wrote a qcow2 header into it that names a host file (a
// revert would open that file, and fail: it is not there). A diff point still gets its
// diff.
TEST_F(LanfreeBackupTest, ARawDiskIsCopiedAsItIsWhateverItHolds) {
  std::string disk = dir_ / "guest.raw";
  RunOk({"qemu-img", "create", "-q", "-u", "-f", "qcow2", "-b", dir_ / "host-file", "-F", "raw",
         disk, "8M"});
  D3ODivDisk raw = Disk(disk);
  raw._disk_type = "raw";

  ASSERT_EQ(Backup({{raw}}, dir_ / "full", "", false), 0u);
  EXPECT_EQ(ReadFile(dir_ / "full/guest.raw"), ReadFile(disk));
  WriteFile(disk, ReadFile(disk) + Pattern(kB, 7));
  ASSERT_EQ(Backup({{raw}}, dir_ / "diff", dir_ / "full", false), 0u);
  EXPECT_EQ(server_.Drain(), (std::vector<Sent>{{0, 0, TRANSMITTED}, {0, 0, TRANSMITTED}}));
  EXPECT_EQ(ApplyDiff(ReadFile(dir_ / "full/guest.raw"), ReadFile(dir_ / "diff/guest.raw"),
                      ReadBitmap(dir_ / "diff/guest.raw.bit")),
            ReadFile(disk));
}

// A backup run again into a complete point: the old files stay until the new ones are
// all in place; a failed run leaves the old point exactly as it was.
TEST_F(LanfreeBackupTest, ABackupRunAgainReplacesThePointOnlyWhole) {
  std::string disk = dir_ / "vm.qcow2";
  MakeImage(disk, 0x11, 0x22);
  ASSERT_EQ(Backup({{Disk(disk)}}, dir_ / "full", "", false), 0u);
  ASSERT_EQ(mkdir((dir_ / "lf").c_str(), 0750), 0);
  WriteFile(dir_ / "lf/vm.qcow2", "old diff");
  WriteFile(dir_ / "lf/vm.qcow2.bit", "old bitmap");
  ASSERT_EQ(symlink((dir_ / "victim").c_str(), (dir_ / "lf/other").c_str()), 0);

  uint64_t code = 0;
  EXPECT_EQ(D3ODivLanfreeBackup(server_.agent_fd(), {{Disk(disk)}}, "nosnap", Held(dir_ / "lf"),
                                Held(dir_ / "full", false), false, code, nullptr, records_),
            static_cast<uint64_t>(ZO_ERROR_SNAPSHOT_REVERT_FAILED));
  ExpectNoTemporaries(dir_ / "lf");
  EXPECT_EQ(Names(dir_ / "lf"), (std::vector<std::string>{"other", "vm.qcow2", "vm.qcow2.bit"}));
  EXPECT_EQ(ReadFile(dir_ / "lf/vm.qcow2"), "old diff");
  EXPECT_EQ(ReadFile(dir_ / "lf/vm.qcow2.bit"), "old bitmap");

  ASSERT_EQ(Backup({{Disk(disk)}}, dir_ / "lf", dir_ / "full", false), 0u);
  EXPECT_EQ(server_.Drain(), (std::vector<Sent>{{0, 0, TRANSMITTED}, {0, 0, TRANS_FAILED},
                                                {0, 0, TRANSMITTED}}));
  EXPECT_EQ(Names(dir_ / "lf"), (std::vector<std::string>{"other", "vm.qcow2", "vm.qcow2.bit"}));
  EXPECT_EQ(ApplyDiff(ReadFile(dir_ / "full/vm.qcow2"), ReadFile(dir_ / "lf/vm.qcow2"),
                      ReadBitmap(dir_ / "lf/vm.qcow2.bit")),
            ReadFile(dir_ / "full/vm.qcow2"));
  EXPECT_FALSE(Exists(dir_ / "victim"));
}

TEST_F(LanfreeBackupTest, FailuresEndWithAFailureCodeAndTransFailed) {
  std::string disk = dir_ / "vm.qcow2";
  MakeImage(disk, 0x11, 0x22);
  std::string shrunk = dir_ / "full/vm.qcow2";
  ASSERT_EQ(mkdir((dir_ / "full").c_str(), 0750), 0);
  WriteFile(shrunk, Pattern(64 << 20, 3));  // longer than any copy of the image
  ASSERT_EQ(mkdir((dir_ / "other").c_str(), 0750), 0);
  std::string twin = dir_ / "other/vm.qcow2";
  WriteFile(twin, "x");

  const struct {
    const char* name;
    D3ODivDiskChainList chains;
    std::string snapshot;
    std::string prev;
    bool external;
    uint64_t code;
    std::vector<std::string> left;  // files left in the directory
  } cases[] = {
      // A failed backup leaves nothing of its own, not even its complete files.
      {"second source vanished", {{Disk(disk), Disk(dir_ / "gone.qcow2")}}, "", "", true,
       ZO_ERROR_FLOP_OPEN_FAILED, {}},
      {"no such snapshot", {{Disk(disk)}}, "nosnap", "", false, ZO_ERROR_SNAPSHOT_REVERT_FAILED,
       {}},
      {"diff against a longer full backup", {{Disk(disk)}}, "bk1", dir_ / "full", false,
       ZO_ERROR_FLOP_WRITE_FAILED, {}},
      {"two disks with one base name", {{Disk(disk)}, {Disk(twin)}}, "bk1", "", true,
       ZO_ERROR_FLOP_ALREADY_EXIST, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lf = dir_ / ("lf" + std::to_string(n++));
    uint64_t code = 0;
    EXPECT_EQ(D3ODivLanfreeBackup(server_.agent_fd(), c.chains, c.snapshot, Held(lf),
                                  Held(c.prev, false), c.external, code, nullptr, records_),
              c.code);
    ExpectNoTemporaries(lf);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(server_.Drain(), Closing(TRANS_FAILED));
    std::vector<std::string> expected = c.left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(lf), expected);
  }
  EXPECT_EQ(GuestData(disk, dir_ / "scratch").substr(1 << 20, 1), "\x22");
}

// ---------------------------------------------------------------------------
// Start-up clean-up of what interrupted backups recorded.

// A record left as a killed backup leaves it: written by a process that then ends
// without ending the record.
void LeaveRecord(const std::string& records,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 const std::string& made_dir = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    D3ODivRestoreJournal record;
    bool ok = record.Begin("lanfree", records);
    if (!made_dir.empty()) ok = ok && record.Record(D3ODivRestoreJournal::kMadeDir, made_dir);
    for (const auto& f : files) {
      ok = ok && record.Record(D3ODivRestoreJournal::kPartFile, f.first, f.second);
    }
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LanfreeReplayTest, RemovesOnlyRecordedFilesInTheRecordedDirectory) {
  zotest::TempDir dir{"zo_lanfree_clean"};
  const std::string records = dir / "records";
  const std::string point = dir / "lun/point";
  ASSERT_TRUE(std::filesystem::create_directories(point));
  ASSERT_EQ(symlink((dir / "lun").c_str(), (dir / "link").c_str()), 0);
  const std::string half = ".zo-part-00000000000000a1";     // recorded: removed
  const std::string stranger = ".zo-part-00000000000000b2";  // not recorded: stays
  const std::string linked = ".zo-part-00000000000000c3";    // recorded link: stays
  const std::string final_name = "vm.qcow2";                 // recorded final name: removed
  const std::string elsewhere = ".zo-part-00000000000000d4"; // recorded via a link path
  for (const std::string& name : {half, stranger, final_name, elsewhere}) {
    WriteFile(point + "/" + name, "x");
  }
  ASSERT_EQ(symlink((dir / "victim").c_str(), (point + "/" + linked).c_str()), 0);
  WriteFile(dir / "victim", "v");

  LeaveRecord(records, {{point, half}, {point, linked}, {point, final_name},
                        {point, "../" + stranger}, {point, ".zo-part-00000000000000e5"}});
  LeaveRecord(records, {{dir / "link/point", elsewhere}});
  LeaveRecord(records, {{dir / "unmounted", half}});
  EXPECT_EQ(D3ODivPendingRecords(records), 3);
  // Without libvirt: LAN-free records need none.
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 2);

  EXPECT_EQ(Names(point), (std::vector<std::string>{stranger, linked, elsewhere}));
  EXPECT_EQ(ReadFile(dir / "victim"), "v");
  // Kept for a later retry: the record of the directory that is not there (a LUN not
  // mounted); once it is there, the retry removes the file.
  EXPECT_EQ(Names(records).size(), 1u);
  ASSERT_TRUE(std::filesystem::create_directories(dir / "unmounted"));
  WriteFile(dir / ("unmounted/" + half), "x");
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1);
  EXPECT_EQ(Names(dir / "unmounted"), std::vector<std::string>());
  EXPECT_EQ(Names(records), std::vector<std::string>());
}

// A backup killed after it moved an old file aside and put the new one in place: the
// replay puts the old one back, unless the record says the backup completed, when the
// old one goes and the new one stays.
TEST(LanfreeReplayTest, AReplacedFileComesBackUnlessTheBackupCompleted) {
  zotest::TempDir dir{"zo_lanfree_aside"};
  const std::string records = dir / "records";
  for (const bool completed : {false, true}) {
    SCOPED_TRACE(completed ? "completed" : "interrupted");
    const std::string point = dir / (completed ? "done" : "cut");
    ASSERT_TRUE(std::filesystem::create_directories(point));
    WriteFile(point + "/vm.xml", "old");
    const pid_t pid = fork();
    if (pid == 0) {
      D3ODivRestoreJournal record;
      bool ok = record.Begin("lanfree", records) &&
                D3ODivLanfreeWriteFile(Held(point), "vm.xml", record, [](const std::string& path) {
                  return zotest::WriteFile(path, "new");
                });
      if (completed) ok = ok && record.Record(D3ODivRestoreJournal::kCompleted, "");
      _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Names(point).size(), 2u) << "the new file and the old one aside";
    EXPECT_EQ(ReadFile(point + "/vm.xml"), "new");

    EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1);
    EXPECT_EQ(Names(point), std::vector<std::string>{"vm.xml"});
    EXPECT_EQ(ReadFile(point + "/vm.xml"), completed ? "new" : "old");
    EXPECT_EQ(Names(records), std::vector<std::string>());
  }
}

// Every directory the backup made is recorded before it is made, the topmost first:
// the undo removes each that is left empty, the deepest first.
TEST(LanfreeReplayTest, EveryDirectoryTheBackupMadeIsRecordedAndGoesWhenEmpty) {
  zotest::TempDir dir{"zo_lanfree_dirs"};
  const std::string records = dir / "records";
  ASSERT_TRUE(std::filesystem::create_directories(dir / "lun/old"));
  {
    D3ODivRestoreJournal record;
    ASSERT_TRUE(record.Begin("lanfree", records));
    ASSERT_TRUE(MakeBelow(dir / "lun", "old/a/b/point", record));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "lun/old/a/b/point"));
    WriteFile(dir / "lun/old/a/stranger", "s");
    EXPECT_TRUE(record.Undo());
  }
  EXPECT_EQ(Names(dir / "lun/old"), std::vector<std::string>{"a"});
  EXPECT_EQ(Names(dir / "lun/old/a"), std::vector<std::string>{"stranger"});
  {
    D3ODivRestoreJournal record;
    ASSERT_TRUE(record.Begin("lanfree", records));
    ASSERT_TRUE(MakeBelow(dir / "lun", "new/x/point", record));
    EXPECT_TRUE(record.Undo());
  }
  EXPECT_EQ(Names(dir / "lun"), std::vector<std::string>{"old"});

  // Something other than a directory on the way fails, and nothing is made through it:
  // a link to a directory off the LUN is not followed.
  WriteFile(dir / "lun/file", "x");
  ASSERT_TRUE(std::filesystem::create_directories(dir / "elsewhere"));
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "lun/link").c_str()), 0);
  D3ODivRestoreJournal record;
  ASSERT_TRUE(record.Begin("lanfree", records));
  EXPECT_FALSE(MakeBelow(dir / "lun", "file/point", record));
  EXPECT_FALSE(MakeBelow(dir / "lun", "link/point", record));
  EXPECT_EQ(Names(dir / "elsewhere"), std::vector<std::string>());
  EXPECT_TRUE(record.Undo());
  EXPECT_EQ(Names(records), std::vector<std::string>());
}

// A directory someone else makes in the instant between the backup's look and its
// mkdir is theirs: the backup goes on in it, and its undo leaves it, empty or not.
TEST(LanfreeReplayTest, ADirectoryMadeMeanwhileBySomeoneElseIsNotUndone) {
  zotest::TempDir dir{"zo_lanfree_raced"};
  const std::string records = dir / "records";
  ASSERT_TRUE(std::filesystem::create_directories(dir / "lun"));
  for (int i = 0; i < 200; ++i) {
    const std::string sub = "p" + std::to_string(i);
    const std::string parent = dir / ("lun/" + sub);
    D3ODivRestoreJournal record;
    ASSERT_TRUE(record.Begin("lanfree", records));
    std::atomic<bool> made_by_them{false};
    std::thread other([&] { made_by_them = mkdir(parent.c_str(), 0755) == 0; });
    EXPECT_TRUE(MakeBelow(dir / "lun", sub + "/point", record)) << parent;
    other.join();
    EXPECT_TRUE(record.Undo());
    EXPECT_EQ(Exists(parent), made_by_them.load()) << parent;
    EXPECT_FALSE(Exists(parent + "/point"));
  }
  EXPECT_EQ(Names(records), std::vector<std::string>());
}

TEST(LanfreeReplayTest, ADirectoryTheBackupMadeGoesOnlyWhenNothingElseIsLeftInIt) {
  zotest::TempDir dir{"zo_lanfree_made"};
  const std::string records = dir / "records";
  ASSERT_TRUE(std::filesystem::create_directories(dir / "lun"));
  ASSERT_EQ(symlink((dir / "lun").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    const char* made;      // the directory the record says the backup made
    const char* stranger;  // a file nobody recorded, "" for none
  } cases[] = {
      {"lun/made", ""},
      {"lun/shared", "other.qcow2"},
      {"link/linked", ""},  // recorded through a link: never followed
      {"lun/never", ""},    // killed before it was made: no file in it, nothing to do
  };
  for (const Case& c : cases) {
    const std::string made = dir / c.made;
    const std::string real = dir / ("lun/" + made.substr(made.rfind('/') + 1));
    if (std::string(c.made) == "lun/never") {
      LeaveRecord(records, {}, made);
      continue;
    }
    ASSERT_TRUE(std::filesystem::create_directories(real));
    WriteFile(real + "/vm.xml", "x");
    if (*c.stranger) WriteFile(real + "/" + c.stranger, "s");
    LeaveRecord(records, {{made, "vm.xml"}}, made);
  }
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 4);
  EXPECT_EQ(Names(dir / "lun"), (std::vector<std::string>{"linked", "shared"}));
  EXPECT_EQ(Names(dir / "lun/shared"), std::vector<std::string>{"other.qcow2"});
  EXPECT_EQ(Names(dir / "lun/linked"), std::vector<std::string>{"vm.xml"});
  EXPECT_EQ(Names(records), std::vector<std::string>());
}

// Something mounted on a directory the backup made (a pool whose unmount failed) keeps
// it, and its record, until nothing is mounted there any more.
TEST(LanfreeReplayTest, ADirectoryStillMountedOnStaysWithItsRecord) {
  zotest::TempDir dir{"zo_lanfree_mounted"};
  const std::string records = dir / "records";
  const std::string made = dir / "made";
  ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
  LeaveRecord(records, {}, made);
  EXPECT_EQ(zotest::InMountNamespace([&]() -> std::string {
              if (!zotest::MountTmpfs(made)) return "no tmpfs on " + made;
              if (D3ODivReplayRecords(nullptr, records) != 0) return "its record ended";
              return Exists(made) ? "" : "the directory went";
            }),
            "");
  EXPECT_EQ(Names(records).size(), 1u);
  // The mount went with its namespace.
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1);
  EXPECT_FALSE(Exists(made));
  EXPECT_EQ(Names(records), std::vector<std::string>());
}

// A directory a LUN mount made, as a killed request's record names it: by its path
// before the mkdir, then with its identity once made, or as taken when someone else made
// it first. The replay removes it only while it is still the empty directory made.
TEST(LanfreeReplayTest, AMadeDirectoryGoesOnlyWhileItIsTheOneMade) {
  zotest::TempDir dir{"zo_lanfree_made_identity"};
  const std::string records = dir / "records";
  ASSERT_TRUE(std::filesystem::create_directories(dir / "luns"));
  auto identity = [](const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? D3ODivStatIdentity(st) : std::string();
  };
  using Journal = D3ODivRestoreJournal;
  struct Case {
    const char* label;
    const char* name;  // below luns
    // Makes what is there and returns the record's steps.
    std::function<std::vector<std::pair<Journal::Kind, std::vector<std::string>>>(
        const std::string& path)>
        make;
    bool stays;
  };
  const Case cases[] = {
      {"made and recorded", "made",
       [&](const std::string& path) {
         EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
         return std::vector<std::pair<Journal::Kind, std::vector<std::string>>>{
             {Journal::kMadeDir, {path}}, {Journal::kMadeDir, {path, identity(path)}}};
       },
       false},
      {"killed between the mkdir and its identity", "unnamed",
       [&](const std::string& path) {
         EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
         return std::vector<std::pair<Journal::Kind, std::vector<std::string>>>{
             {Journal::kMadeDir, {path}}};
       },
       false},
      {"another empty directory put in its place", "replaced",
       [&](const std::string& path) {
         EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
         const std::string made = identity(path);
         EXPECT_EQ(mkdir((path + ".other").c_str(), 0755), 0);
         EXPECT_EQ(rmdir(path.c_str()), 0);
         EXPECT_EQ(rename((path + ".other").c_str(), path.c_str()), 0);
         return std::vector<std::pair<Journal::Kind, std::vector<std::string>>>{
             {Journal::kMadeDir, {path}}, {Journal::kMadeDir, {path, made}}};
       },
       true},
      {"made first by someone else", "taken",
       [&](const std::string& path) {
         EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
         return std::vector<std::pair<Journal::Kind, std::vector<std::string>>>{
             {Journal::kMadeDir, {path}}, {Journal::kNotMade, {path}}};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / (std::string("luns/") + c.name);
    const auto steps = c.make(path);
    const pid_t pid = fork();
    if (pid == 0) {
      D3ODivRestoreJournal record;
      bool ok = record.Begin("lun", records);
      for (const auto& step : steps) ok = ok && record.Record(step.first, step.second);
      _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1);
    EXPECT_EQ(Exists(path), c.stays);
  }
  EXPECT_EQ(Names(records), std::vector<std::string>());
}

}  // namespace
