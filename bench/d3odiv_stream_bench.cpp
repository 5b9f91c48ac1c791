// Throughput of the data record stream: TransmitFile + ReceiveFile of a 1 GiB
// file over a loopback TCP connection, beside a baseline that moves the same
// file over the same kind of connection with plain 2 MiB reads, sends,
// receives and writes and no records. Prints both rates and their ratio.
//
// Files live on /dev/shm so that the disk does not decide the result (the
// sender's page-cache drops are no-ops there), leaving the protocol's own cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "d3odiv_common.h"

#include "zo_bench_ratio.h"
#include "zo_bench_socket.h"

namespace {

const uint64_t kFileSize = 1ULL << 30;
const size_t kBlock = 2 * 1024 * 1024;

// The source and destination files, made once for the whole run.
class Files {
 public:
  Files() {
    char tmpl[] = "/dev/shm/d3odiv_stream_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    dir_ = tmpl;
    src_ = dir_ + "/src";
    dst_ = dir_ + "/dst";
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 131 + 7);
    int fd = open(src_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (uint64_t done = 0; fd >= 0 && done < kFileSize; done += kBlock) {
      if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
        perror("write");
        exit(1);
      }
    }
    close(fd);
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  const std::string& src() const { return src_; }
  const std::string& dst() const { return dst_; }

 private:
  std::string dir_, src_, dst_;
};

Files& TheFiles() {
  static Files files;
  return files;
}

// One loopback TCP connection; both descriptors are closed with the object.
struct Connection {
  int sender = -1;
  int receiver = -1;
  Connection() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      perror("listen");
      exit(1);
    }
    sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      perror("connect");
      exit(1);
    }
    receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  ~Connection() {
    close(sender);
    close(receiver);
  }
};

void BM_TransmitReceiveFile(benchmark::State& state) {
  Files& files = TheFiles();
  for (auto _ : state) {
    Connection c;
    int sent = -1;
    std::thread sender([&] { sent = TransmitFile(c.sender, files.src(), 0); });
    int received = ReceiveFile(c.receiver, files.dst());
    sender.join();
    if (sent != 0 || received != 0) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_PlainReadSendBaseline(benchmark::State& state) {
  Files& files = TheFiles();
  for (auto _ : state) {
    Connection c;
    bool sent = false;
    std::thread sender([&] {
      std::unique_ptr<char[]> block(new char[kBlock]);
      int fd = open(files.src().c_str(), O_RDONLY | O_CLOEXEC);
      uint64_t pos = 0;
      for (;;) {
        ssize_t n = pread(fd, block.get(), kBlock, static_cast<off_t>(pos));
        if (n <= 0 || !ZoSendAll(c.sender, block.get(), static_cast<size_t>(n))) break;
        pos += static_cast<uint64_t>(n);
      }
      close(fd);
      sent = pos == kFileSize;
    });
    std::unique_ptr<char[]> block(new char[kBlock]);
    int fd = open(files.dst().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    uint64_t pos = 0;
    while (pos < kFileSize) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, kFileSize - pos));
      if (!ZoRecvAll(c.receiver, block.get(), len) ||
          pwrite(fd, block.get(), len, static_cast<off_t>(pos)) != static_cast<ssize_t>(len)) {
        break;
      }
      pos += len;
    }
    close(fd);
    sender.join();
    if (!sent || pos != kFileSize) {
      state.SkipWithError("baseline failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_TransmitReceiveFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_PlainReadSendBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ZoRatioReporter reporter({{"BM_TransmitReceiveFile", kFileSize},
                           {"BM_PlainReadSendBaseline", kFileSize}},
                          1024.0 * 1024.0, "MiB/s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_TransmitReceiveFile", "record stream", "BM_PlainReadSendBaseline",
                      "plain read+send");
  benchmark::Shutdown();
  return 0;
}
