// The plain peers of the benchmarks that drive the agent, with nothing of the agent in
// them. Each works on an inherited, connected socket (its descriptor number given):
//
//   record_stream_peer send <fd> <file>     the file as 2 MiB data records and one end
//                                           record, as fast as the socket takes them
//   record_stream_peer receive <fd> <file>  one file's records written at their offsets
//                                           into a new file, 128 KiB pwrite calls
//   record_stream_peer count <fd>           one file's records read and dropped
//   record_stream_peer send-file <fd> <file> as send, each payload handed from the page
//                                           cache to the socket by sendfile (no copy
//                                           through the sender: a sender that no
//                                           receiver waits for)
//   record_stream_peer send-mapped <fd> <file> as send, each block mapped, its pages
//                                           brought in and locked, and sent from the
//                                           mapping (one copy less than send)
//   record_stream_peer send-raw <fd> <file> the file's bytes alone, 2 MiB reads and sends
//   record_stream_peer count-raw <fd>       bytes read and dropped until the peer closes
//
// The count modes print the payload bytes they received. Exit status 0 when the whole
// stream went through. A benchmark starts them and times them; they are never tests.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zo_bench_socket.h"

namespace {

const size_t kBlock = 2 * 1024 * 1024;
const size_t kWriteCall = 128 * 1024;

#pragma pack(push, 1)
struct Record {
  uint64_t offset;
  uint64_t len;
  uint32_t finish;
  uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(Record) == 24, "record is 24 bytes on the wire");

// A page-aligned block buffer: copies into the page cache from an unaligned one are
// slower, and the baseline should be a good plain peer.
struct Block {
  Block() {
    if (posix_memalign(reinterpret_cast<void**>(&data), 4096, kBlock) != 0) abort();
  }
  ~Block() { free(data); }
  char* data = nullptr;
};

// Sends the file in 2 MiB blocks, each behind a data record when `records`, then the
// end record.
int Send(int sock, const char* path, bool records) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  Block block;
  uint64_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd, block.data, kBlock, static_cast<off_t>(at));
    if (n < 0) {
      perror("pread");
      return 1;
    }
    if (n == 0) break;
    Record record = {at, static_cast<uint64_t>(n), 0, 0};
    if ((records && !ZoSendAll(sock, reinterpret_cast<const char*>(&record), sizeof(record))) ||
        !ZoSendAll(sock, block.data, static_cast<size_t>(n))) {
      perror("send");
      return 1;
    }
    at += static_cast<uint64_t>(n);
  }
  close(fd);
  Record end = {0, 0, 1, 0};
  return !records || ZoSendAll(sock, reinterpret_cast<const char*>(&end), sizeof(end)) ? 0 : 1;
}

// Sends the file in 2 MiB blocks as data records, each by send_block(fd, at, n) (false,
// reported by it, when it failed), then the end record.
template <typename SendBlock>
int SendBlocks(int sock, const char* path, SendBlock send_block) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(path);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
    if (!send_block(fd, at, n)) return 1;
    at += n;
  }
  close(fd);
  Record end = {0, 0, 1, 0};
  return ZoSendAll(sock, reinterpret_cast<const char*>(&end), sizeof(end)) ? 0 : 1;
}

// As Send with records, each payload sent by sendfile; the record goes out with it.
int SendFile(int sock, const char* path) {
  return SendBlocks(sock, path, [sock](int fd, uint64_t at, size_t n) {
    Record record = {at, n, 0, 0};
    if (send(sock, &record, sizeof(record), MSG_MORE | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof(record))) {
      perror("send");
      return false;
    }
    off_t from = static_cast<off_t>(at);
    for (size_t left = n; left > 0;) {
      const ssize_t sent = sendfile(sock, fd, &from, left);
      if (sent <= 0) {
        perror("sendfile");
        return false;
      }
      left -= static_cast<size_t>(sent);
    }
    return true;
  });
}

// As Send with records, each block mapped read-only, its pages read in and locked before
// it is sent from the mapping, then unlocked and unmapped.
int SendMapped(int sock, const char* path) {
  return SendBlocks(sock, path, [sock](int fd, uint64_t at, size_t n) {
    void* map = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(at));
    if (map == MAP_FAILED || madvise(map, n, MADV_POPULATE_READ) != 0 || mlock(map, n) != 0) {
      perror("mmap");
      return false;
    }
    Record record = {at, n, 0, 0};
    const bool sent = ZoSendAll(sock, reinterpret_cast<const char*>(&record), sizeof(record)) &&
                      ZoSendAll(sock, static_cast<const char*>(map), n);
    if (!sent) perror("send");
    munlock(map, n);
    munmap(map, n);
    return sent;
  });
}

// Receives one file's records; each payload is written at its offset into out_fd, or
// dropped when out_fd is -1. *total counts the payload bytes.
int Receive(int sock, int out_fd, uint64_t* total) {
  Block block;
  for (;;) {
    Record record;
    if (!ZoRecvAll(sock, reinterpret_cast<char*>(&record), sizeof(record))) {
      perror("recv");
      return 1;
    }
    if (record.finish == 1) return 0;
    if (record.finish != 0 || record.len == 0 || record.len > kBlock ||
        !ZoRecvAll(sock, block.data, static_cast<size_t>(record.len))) {
      fprintf(stderr, "bad record, failed stream or receive failed\n");
      return 1;
    }
    *total += record.len;
    for (size_t done = 0; out_fd >= 0 && done < record.len;) {
      const size_t call = std::min(kWriteCall, static_cast<size_t>(record.len) - done);
      const ssize_t n = pwrite(out_fd, block.data + done, call,
                               static_cast<off_t>(record.offset + done));
      if (n <= 0) {
        perror("pwrite");
        return 1;
      }
      done += static_cast<size_t>(n);
    }
  }
}

int ReceiveInto(int sock, const char* path) {
  unlink(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  uint64_t total = 0;
  const int status = Receive(sock, fd, &total);
  return close(fd) == 0 ? status : 1;
}

int CountRaw(int sock) {
  Block block;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(sock, block.data, kBlock);
    if (n < 0) {
      perror("read");
      return 1;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
  }
  printf("%llu\n", static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool with_file = mode == "send" || mode == "send-file" || mode == "send-mapped" ||
                         mode == "receive" || mode == "send-raw";
  if (argc != (with_file ? 4 : 3) ||
      (!with_file && mode != "count" && mode != "count-raw")) {
    fprintf(stderr, "usage: %s send|send-file|send-mapped|receive|send-raw <socket fd> <file>\n"
                    "       %s count|count-raw <socket fd>\n", argv[0], argv[0]);
    return 2;
  }
  const int sock = atoi(argv[2]);
  if (mode == "send-file") return SendFile(sock, argv[3]);
  if (mode == "send-mapped") return SendMapped(sock, argv[3]);
  if (mode == "send" || mode == "send-raw") return Send(sock, argv[3], mode == "send");
  if (mode == "receive") return ReceiveInto(sock, argv[3]);
  if (mode == "count-raw") return CountRaw(sock);
  uint64_t total = 0;
  const int status = Receive(sock, -1, &total);
  printf("%llu\n", static_cast<unsigned long long>(total));
  return status;
}
