// Throughput of bs::BsFileCopy copying a 1 GiB file on ext4 without a limit,
// beside `cp --reflink=never` copying the same file in the same run: the
// comparison a user makes. Both start from a warm page cache (the source is
// read once before the runs), write a fresh target, and start with no dirty
// data (the file system is synced between runs, untimed). Prints both rates
// over all rounds and their ratio (aim: >= 90%).
//
// The ext4 file system is made by the benchmark on a loop device over an image
// in BS_BENCH_DIR (default /var/tmp, a disk-backed place) and mounted in a
// mount namespace of the benchmark's own, so nothing stays mounted when it
// ends. Needs root, mkfs.ext4 and mount.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bs_file_copy.h"

#include "zo_bench_ratio.h"

namespace {

const uint64_t kFileSize = 1ULL << 30;
const uint64_t kImageSize = 3ULL << 30;  // source, target and room to spare

// Runs argv without a shell; true when it exited with status 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The ext4 file system with the 1 GiB source on it; error says what failed.
struct Ext4Files {
  std::string error, dir, image, mnt, src, dst;
  bool mounted = false;

  Ext4Files() {
    const char* base = getenv("BS_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/var/tmp") + "/bs_copy_bench.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      error = "mkdtemp failed: " + std::string(strerror(errno));
      return;
    }
    dir = tmpl;
    image = dir + "/ext4.img";
    mnt = dir + "/mnt";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kImageSize)) != 0) {
      error = "cannot make the image: " + std::string(strerror(errno));
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    // Inode tables and journal are initialised now, not by a kernel thread
    // that would write beside the runs.
    if (!Run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
              image})) {
      error = "mkfs.ext4 failed";
      return;
    }
    if (mkdir(mnt.c_str(), 0700) != 0 || !Run({"mount", "-t", "ext4", "-o", "loop", image, mnt})) {
      error = "mounting the ext4 image on a loop device failed";
      return;
    }
    mounted = true;
    src = mnt + "/src";
    dst = mnt + "/dst";
    fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "cannot create the source";
      return;
    }
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (uint64_t done = 0; done < kFileSize; done += block.size()) {
      block[0] = static_cast<char>(done >> 20);  // no two blocks alike
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        error = "cannot write the source";
        break;
      }
    }
    fsync(fd);
    close(fd);
    if (!error.empty()) return;
    Warm();
    // The first copy onto a new image also allocates the image's own blocks
    // on the disk below: one copy, untimed, so that no run pays for that.
    for (int i = 0; i < 2 && error.empty(); ++i) {
      if (!Run({"cp", "--reflink=never", "--", src, dst})) error = "the warm-up copy failed";
      Reset();
    }
  }

  ~Ext4Files() {
    if (mounted) {
      unlink(dst.c_str());
      unlink(src.c_str());
      umount2(mnt.c_str(), 0);  // the loop device goes with it
    }
    rmdir(mnt.c_str());
    unlink(image.c_str());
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

  // Between runs, untimed: no target and no dirty data left by the last run.
  void Reset() const {
    unlink(dst.c_str());
    int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      syncfs(fd);
      close(fd);
    }
  }
};

Ext4Files* g_files = nullptr;

void BM_BsFileCopy(benchmark::State& state) {
  bs::BsFileSystem src_fs, dst_fs;
  bs::BsFileCopy task(&src_fs, &dst_fs);
  for (auto _ : state) {
    state.PauseTiming();
    g_files->Reset();
    state.ResumeTiming();
    bs::BsStatus st = task.CpFile(g_files->src, g_files->dst, BS_FILE_CREATE | BS_FILE_TRUNCATE, false);
    if (st.ErrorCode() != 778899) {
      state.SkipWithError(st.ErrorDesc().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CpProgram(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    g_files->Reset();
    state.ResumeTiming();
    if (!Run({"cp", "--reflink=never", "--", g_files->src, g_files->dst})) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The two take turns, so that a busy spell of the machine does not fall on one alone.
const int kRounds = 8;
int Register() {
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("BM_BsFileCopy", BM_BsFileCopy)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("BM_CpProgram", BM_CpProgram)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
  return 0;
}
const int kRegistered = Register();

}  // namespace

int main(int argc, char** argv) {
  // A mount namespace of our own, taken while the process has one thread:
  // the ext4 mount never shows on the host and ends with the process.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "bs_file_copy_bench: cannot take a private mount namespace (root needed): %s\n",
            strerror(errno));
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Ext4Files files;
  if (!files.error.empty()) {
    fprintf(stderr, "bs_file_copy_bench: %s\n", files.error.c_str());
    return 1;
  }
  g_files = &files;
  ZoRatioReporter reporter({{"BM_BsFileCopy", kFileSize}, {"BM_CpProgram", kFileSize}},
                           1000.0 * 1000.0, "MB/s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_BsFileCopy", "BsFileCopy", "BM_CpProgram", "cp --reflink=never");
  benchmark::Shutdown();
  return 0;
}
