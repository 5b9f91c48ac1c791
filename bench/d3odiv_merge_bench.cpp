// Throughput of the LAN-free diff merge: a diff of 10% of the blocks of a 1 GiB full
// copy merged onto it, beside a plain C loop that does the same reads and writes (each
// bitmap record, its block read from the diff, the block written at its offset in
// 128 KiB pwrite calls) onto the same file in the same run. Both sync the target after
// each pass. Rates are the diff's bytes per second; prints both and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bl_function.h"
#include "d3odiv_agent_op_recovery.h"

#include "zo_bench_ratio.h"

namespace {

const uint64_t kFileSize = 1ULL << 30;
const uint64_t kBlock = D3ODIV_LANFREE_BLOCK_SIZE;
const uint64_t kChangedEvery = 10;  // one block in ten is in the diff
const uint64_t kDiffSize = (kFileSize / kBlock + kChangedEvery - 1) / kChangedEvery * kBlock;

void WriteAll(int fd, const std::vector<char>& data) {
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    perror("write");
    exit(1);
  }
}

// The full copy, the diff with its bitmap, and the merge target, made once per run.
class Files {
 public:
  Files() {
    char tmpl[] = "/var/tmp/d3odiv_merge_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    dir_ = tmpl;
    std::vector<char> block(kBlock);
    for (uint64_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 131 + 7);
    int full = open(full_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int diff = open(diff_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int bit = open(bit_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (full < 0 || diff < 0 || bit < 0) {
      perror("open");
      exit(1);
    }
    for (uint64_t b = 0; b < kFileSize / kBlock; ++b) {
      WriteAll(full, block);
      if (b % kChangedEvery == 0) {
        WriteAll(diff, block);
        D3ODIV_Bitmap rec{b * kBlock, kBlock};
        WriteAll(bit, std::vector<char>(reinterpret_cast<char*>(&rec),
                                        reinterpret_cast<char*>(&rec) + sizeof(rec)));
      }
    }
    close(full);
    close(diff);
    close(bit);
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  std::string full_path() const { return dir_ + "/full"; }
  std::string diff_path() const { return dir_ + "/diff"; }
  std::string bit_path() const { return dir_ + "/diff.bit"; }
  std::string target_path() const { return dir_ + "/target"; }

 private:
  std::string dir_;
};

Files* files = nullptr;

// The written data on the disk, so that both sides pay for it.
void Sync(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

void BM_MergeDiff(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  if (!bl::BlFunction::ExeArgvOk({"cp", files->full_path(), files->target_path()})) {
    state.SkipWithError("cp");
    return;
  }
  for (auto _ : state) {
    // Progress records are drained by nobody: a 10% diff sends only a few.
    if (D3ODivMergeDiffFile(fds[0], files->diff_path(), files->bit_path(),
                            files->target_path()) != 0) {
      state.SkipWithError("merge failed");
      break;
    }
    Sync(files->target_path());
  }
  close(fds[0]);
  close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiffSize));
}

// The merge's work without the agent: read the bitmap, then per record read its block
// from the diff and write it at its offset.
bool PlainMerge(const Files& f, char* block) {
  const int bit = open(f.bit_path().c_str(), O_RDONLY | O_CLOEXEC);
  const int diff = open(f.diff_path().c_str(), O_RDONLY | O_CLOEXEC);
  const int target = open(f.target_path().c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = bit >= 0 && diff >= 0 && target >= 0;
  std::vector<D3ODIV_Bitmap> records(kFileSize / kBlock);
  const ssize_t got = ok ? read(bit, records.data(), records.size() * sizeof(D3ODIV_Bitmap)) : -1;
  ok = got >= 0;
  off_t at = 0;
  for (size_t i = 0; ok && i < static_cast<size_t>(got) / sizeof(D3ODIV_Bitmap); ++i) {
    const D3ODIV_Bitmap& r = records[i];
    ok = pread(diff, block, r.len, at) == static_cast<ssize_t>(r.len);
    at += static_cast<off_t>(r.len);
    for (uint64_t done = 0; ok && done < r.len; done += D3ODIV_WRITE_CALL_SIZE) {
      const size_t call = static_cast<size_t>(std::min<uint64_t>(D3ODIV_WRITE_CALL_SIZE, r.len - done));
      ok = pwrite(target, block + done, call, static_cast<off_t>(r.offset + done)) ==
           static_cast<ssize_t>(call);
    }
  }
  for (int fd : {bit, diff, target}) {
    if (fd >= 0) close(fd);
  }
  return ok;
}

void BM_PlainMergeLoop(benchmark::State& state) {
  if (!bl::BlFunction::ExeArgvOk({"cp", files->full_path(), files->target_path()})) {
    state.SkipWithError("cp");
    return;
  }
  D3ODivBlock block = D3ODivNewBlock();
  for (auto _ : state) {
    if (!PlainMerge(*files, block.get())) {
      state.SkipWithError("plain merge failed");
      break;
    }
    Sync(files->target_path());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiffSize));
}

BENCHMARK(BM_MergeDiff)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_PlainMergeLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Files made;
  files = &made;
  ZoRatioReporter reporter({{"BM_MergeDiff", kDiffSize}, {"BM_PlainMergeLoop", kDiffSize}},
                           1000.0 * 1000.0, "MB/s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_MergeDiff", "diff merge", "BM_PlainMergeLoop", "plain C merge loop");
  benchmark::Shutdown();
  return 0;
}
