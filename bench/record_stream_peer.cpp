// The plain peers of the record stream benchmarks, with nothing of the agent in them:
//
//   record_stream_peer send <socket fd> <file>
//     sends the file as data records of 2 MiB (24-byte record, then the payload) and one
//     end record on the inherited socket, at the speed the socket takes them;
//   record_stream_peer receive <socket fd> <file>
//     receives one file's records from the inherited socket and writes each payload at its
//     offset into a new file with 128 KiB pwrite calls, until the end record.
//
// Exit status 0 when the whole stream went through. A benchmark starts them with the
// descriptors of a connection it made and times them; they are never tests.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

int Send(int sock, const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  std::vector<char> block(kBlock);
  uint64_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd, block.data(), kBlock, static_cast<off_t>(at));
    if (n < 0) {
      perror("pread");
      return 1;
    }
    if (n == 0) break;
    Record record = {at, static_cast<uint64_t>(n), 0, 0};
    if (!ZoSendAll(sock, reinterpret_cast<const char*>(&record), sizeof(record)) ||
        !ZoSendAll(sock, block.data(), static_cast<size_t>(n))) {
      perror("send");
      return 1;
    }
    at += static_cast<uint64_t>(n);
  }
  close(fd);
  Record end = {0, 0, 1, 0};
  return ZoSendAll(sock, reinterpret_cast<const char*>(&end), sizeof(end)) ? 0 : 1;
}

int Receive(int sock, const char* path) {
  unlink(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  std::vector<char> block(kBlock);
  for (;;) {
    Record record;
    if (!ZoRecvAll(sock, reinterpret_cast<char*>(&record), sizeof(record))) {
      perror("recv");
      return 1;
    }
    if (record.finish != 0) break;
    if (record.len == 0 || record.len > kBlock ||
        !ZoRecvAll(sock, block.data(), static_cast<size_t>(record.len))) {
      fprintf(stderr, "bad record or receive failed\n");
      return 1;
    }
    for (size_t done = 0; done < record.len;) {
      const size_t call = std::min(kWriteCall, static_cast<size_t>(record.len) - done);
      const ssize_t n = pwrite(fd, block.data() + done, call,
                               static_cast<off_t>(record.offset + done));
      if (n <= 0) {
        perror("pwrite");
        return 1;
      }
      done += static_cast<size_t>(n);
    }
  }
  return close(fd) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "send") != 0 && strcmp(argv[1], "receive") != 0)) {
    fprintf(stderr, "usage: %s send|receive <socket fd> <file>\n", argv[0]);
    return 2;
  }
  const int sock = atoi(argv[2]);
  return strcmp(argv[1], "send") == 0 ? Send(sock, argv[3]) : Receive(sock, argv[3]);
}
