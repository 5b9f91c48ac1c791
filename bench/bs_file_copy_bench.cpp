// Throughput of bs::BsFileCopy copying a 1 GiB file between two local file
// systems without a limit, beside the system's cp program copying the same
// file in the same run. Both start from a warm page cache (the source is read
// once before the runs) and both write a fresh target, so the comparison is
// of the copy loops alone. Prints both rates and their ratio (aim: >= 90%).
//
// The files live in BS_BENCH_DIR (default /var/tmp), a disk-backed place.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bs_file_copy.h"

#include "zo_bench_ratio.h"

namespace {

const uint64_t kFileSize = 1ULL << 30;

struct BenchFiles {
  std::string dir, src, dst;
  BenchFiles() {
    const char* base = getenv("BS_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/var/tmp") + "/bs_copy_bench.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return;
    dir = tmpl;
    src = dir + "/src";
    dst = dir + "/dst";
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (uint64_t done = 0; done < kFileSize; done += block.size()) {
      block[0] = static_cast<char>(done >> 20);  // no two blocks alike
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    fsync(fd);
    close(fd);
    Warm();
  }
  ~BenchFiles() {
    unlink(dst.c_str());
    unlink(src.c_str());
    rmdir(dir.c_str());
  }
  // Reads the source once so that every run starts from the same cache state.
  void Warm() const {
    int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buf(1 << 20);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  bool Ready() const { return !src.empty() && access(src.c_str(), R_OK) == 0; }
};

BenchFiles& Files() {
  static BenchFiles files;
  return files;
}

void BM_BsFileCopy(benchmark::State& state) {
  BenchFiles& f = Files();
  if (!f.Ready()) {
    state.SkipWithError("cannot make the 1 GiB source file");
    return;
  }
  bs::BsFileSystem src_fs, dst_fs;
  bs::BsFileCopy task(&src_fs, &dst_fs);
  for (auto _ : state) {
    state.PauseTiming();
    unlink(f.dst.c_str());
    state.ResumeTiming();
    bs::BsStatus st = task.CpFile(f.src, f.dst, BS_FILE_CREATE | BS_FILE_TRUNCATE, false);
    if (st.ErrorCode() != 778899) {
      state.SkipWithError(st.ErrorDesc().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CpProgram(benchmark::State& state) {
  BenchFiles& f = Files();
  if (!f.Ready()) {
    state.SkipWithError("cannot make the 1 GiB source file");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    unlink(f.dst.c_str());
    state.ResumeTiming();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("cp", "cp", "--", f.src.c_str(), f.dst.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_BsFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ZoRatioReporter reporter({{"BM_BsFileCopy", kFileSize}, {"BM_CpProgram", kFileSize}},
                           1000.0 * 1000.0, "MB/s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_BsFileCopy", "BsFileCopy", "BM_CpProgram", "cp");
  benchmark::Shutdown();
  return 0;
}
