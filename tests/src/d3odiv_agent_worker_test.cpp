// The request reader over a socket pair, and the worker's request boundary: an
// exception thrown inside a request ends that request with a failure code and a closed
// connection, never the process.
#include "d3odiv_agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_message.h"
#include "zo_libvirt_test_support.h"
#include "zo_test_support.h"

namespace {

// The allocations of at least this size are counted, and the one whose number is
// g_throwing_at (the first by default) throws, to stand for a library fault inside a
// request.
std::atomic<size_t> g_throwing_from{0};
std::atomic<size_t> g_throwing_at{1};
std::atomic<size_t> g_counted{0};

}  // namespace

// A replacement pair: operator new takes from malloc, so operator delete gives to free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (g_throwing_from != 0 && size >= g_throwing_from && ++g_counted == g_throwing_at) {
    g_throwing_from = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array and nothrow forms go through the one above, as the library's defaults do;
// a sanitizer's run-time replaces every form, so all of them are replaced here.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

std::string Frame(const std::string& text) {
  ZAVIvidado msg;
  uint64_t len = 0;
  char* frame = msg.AddMsgHeaders(ZOD_MT_CONTRL, text.c_str(), text.size() + 1, len);
  std::string out(frame, len);
  free(frame);
  return out;
}

std::string WithField(std::string frame, size_t offset, int32_t value) {
  std::memcpy(&frame[offset], &value, sizeof(value));
  return frame;
}

// The agent's end of a connection, and the server's end, which sends `data` from a
// thread of its own (the data may exceed the socket buffer) and stops writing.
struct Connection {
  explicit Connection(const std::string& data) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    sender = std::thread([this, data] {
      size_t sent = 0;
      while (sent < data.size()) {
        const ssize_t n = send(fds[1], data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      shutdown(fds[1], SHUT_WR);
    });
  }
  ~Connection() {
    if (fds[0] >= 0) close(fds[0]);
    if (sender.joinable()) sender.join();
    close(fds[1]);
  }
  // What the agent sent back until it closed its end.
  std::string Reply() { return zotest::ReadToEnd(fds[1]); }
  int fds[2] = {-1, -1};
  std::thread sender;
};

TEST(RequestReaderTest, HeaderChecksAndResults) {
  const std::string good = Frame("{\"ctl_code\": 25}");
  const struct {
    const char* name;
    std::string data;
    int expected;
  } kCases[] = {
      {"complete request", good, 0},
      {"peer closed at once", "", -2},
      {"half a packet header", good.substr(0, 20), -2},
      {"wrong magic", WithField(good, 48, 881003), -1},
      {"packet length 0", WithField(good, 52, 0), -1},
      {"packet length negative", WithField(good, 52, -64), -1},
      {"module length 0", WithField(good, 108, 0), -1},
      {"message length 0", WithField(good, 116, 0), -1},
      {"message length above the cap", WithField(good, 116, D3ODIV_MAX_BODY_LEN + 1), -1},
      {"message length INT32_MAX", WithField(good, 116, 0x7fffffff), -1},
      {"body cut short", good.substr(0, good.size() - 3), -2},
      {"body of only NUL", WithField(good.substr(0, 120), 116, 1) + std::string(1, '\0'), -1},
  };
  for (const auto& c : kCases) {
    Connection conn(c.data);
    ZAVIvidado msg;
    EXPECT_EQ(D3ODIVRecvMsg(conn.fds[0], &msg), c.expected) << c.name;
  }
}

TEST(RequestReaderTest, TextEndsAtTheFirstNul) {
  Connection conn(Frame(std::string("{\"ctl_code\": 17}\0{\"ctl_code\": 25}", 32)));
  ZAVIvidado msg;
  ASSERT_EQ(D3ODIVRecvMsg(conn.fds[0], &msg), 0);
  int ctl_code = -1;
  ASSERT_TRUE(msg.ParseCtlCode(ctl_code));
  EXPECT_EQ(ctl_code, 17);
}

TEST(RequestReaderTest, TheWholeFrameMustArriveBeforeTheDeadline) {
  // A peer that trickles one byte every 100 ms never lets a single receive wait long;
  // only the deadline over the whole frame ends it.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string frame = Frame("{\"ctl_code\": 25}");
  std::thread trickle([&] {
    for (char byte : frame) {
      if (send(fds[1], &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ZAVIvidado msg;
  EXPECT_EQ(D3ODIVRecvMsgWithin(fds[0], &msg, 1), -1);
  shutdown(fds[0], SHUT_RDWR);
  trickle.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(DispatchTest, UnknownCodesSendNothingAndFail) {
  for (int code : {0, 1, 3, 21, 24, 26, -1}) {
    Connection conn("");
    R3IDizOreriOP op;
    op._socket_fd = conn.fds[0];
    ZAVIvidado msg;
    EXPECT_FALSE(HandleMsg(code, &msg, &op));
    EXPECT_EQ(op.GetErrorCode(), 6047u) << code;
    close(conn.fds[0]);
    conn.fds[0] = -1;
    EXPECT_EQ(conn.Reply(), "") << code;
  }
}

TEST(WorkerTest, AnExceptionEndsOnlyItsRequest) {
  virConnectPtr probe = virConnectOpen("qemu:///system");
  if (probe == nullptr) ZO_END_TEST_WITHOUT_LIBVIRT();
  D3ODivCloseConnection(probe);

  // The body is held once, moved from the frame into the message; the first line logged
  // holds its text up to the log's bound of a line: that allocation throws.
  const std::string text = "{\"ctl_code\": 25, \"pad\": \"" + std::string(777000, 'x') + "\"}";
  Connection conn("");
  R3IDizOreriReqProcParam* param =
      new R3IDizOreriReqProcParam{conn.fds[0], nullptr, text + std::string(1, '\0')};
  conn.fds[0] = -1;  // the worker owns and closes it

  testing::internal::CaptureStderr();
  g_throwing_from = bl::MAX_MSG_LEN - 1;
  void* result = R3IDizOreriReqProc(param);
  g_throwing_from = 0;
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(conn.Reply(), "");
  EXPECT_NE(log.find("request ended by exception"), std::string::npos) << log;
  EXPECT_NE(log.find("execution failed, [error_code:1]"), std::string::npos) << log;
}

TEST(WorkerTest, AnOperationEndedByAnExceptionIsAnsweredAsAFailure) {
  // Code 19 with a directory it refuses: the operation answers itself. Ended by an
  // exhausted heap before it answered (the last allocation of the directory's size, in
  // the operation's refusal), its request gets the failure answer from the worker.
  const std::string dir(5000, 'd');
  const std::string text = "{\"ctl_code\": 19, \"task_id\": 7, \"mount_dir\": \"" + dir + "\"}";
  // On descriptor 0 too: a daemon whose standard input is closed accepts a connection as
  // descriptor 0, and it is answered and closed like any other.
  const auto serve = [&](size_t throwing_at, bool on_zero, std::string* log) {
    // The frame was read before the worker: it gets the body with its closing NUL.
    Connection conn("");
    int fd = conn.fds[0];
    const int saved_stdin = on_zero ? fcntl(0, F_DUPFD_CLOEXEC, 3) : -1;
    if (on_zero) {
      EXPECT_GE(saved_stdin, 0);
      EXPECT_EQ(dup2(fd, 0), 0);
      close(fd);
      fd = 0;
    }
    R3IDizOreriReqProcParam* param =
        new R3IDizOreriReqProcParam{fd, nullptr, text + std::string(1, '\0')};
    conn.fds[0] = -1;  // the worker owns and closes it
    testing::internal::CaptureStderr();
    g_counted = 0;
    g_throwing_at = throwing_at;
    g_throwing_from = dir.size();
    R3IDizOreriReqProc(param);
    g_throwing_from = 0;
    g_throwing_at = 1;
    *log = testing::internal::GetCapturedStderr();
    if (on_zero) {
      const bool closed = fcntl(0, F_GETFD) == -1;
      EXPECT_TRUE(closed) << "descriptor 0 left open";
      if (!closed) close(0);
      dup2(saved_stdin, 0);
      close(saved_stdin);
    }
    return conn.Reply();
  };
  for (bool on_zero : {false, true}) {
    SCOPED_TRACE(on_zero ? "on descriptor 0" : "on another descriptor");
    std::string log;
    // Counted, none thrown: the operation's own refusal.
    const std::string refused = serve(SIZE_MAX, on_zero, &log);
    const size_t allocations = g_counted;
    ASSERT_GT(allocations, 0u);
    EXPECT_NE(refused.find("\"error_code\" : 1953"), std::string::npos) << refused;
    EXPECT_EQ(log.find("request ended by exception"), std::string::npos) << log;

    const std::string answered = serve(allocations, on_zero, &log);
    EXPECT_NE(log.find("request ended by exception: std::bad_alloc"), std::string::npos) << log;
    EXPECT_NE(answered.find("\"error_code\" : 1\n"), std::string::npos) << answered;
    EXPECT_EQ(answered.find("1953"), std::string::npos) << "answered twice: " << answered;
    EXPECT_NE(log.find("execution failed, [error_code:1]"), std::string::npos) << log;
  }
}

}  // namespace
