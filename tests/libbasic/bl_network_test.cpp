/*
 * Exercises BlNetwork over real sockets: loopback TCP in IPv4 and IPv6, and local stream sockets
 * bound to files. The Connection fixture lets the kernel pick a port, connects client_ to
 * listener_ and holds the accepted end as a raw descriptor, so a test can drive one end through
 * the object and the other through the static calls. Member calls also update state kept in the
 * object (stored error, send window, ack counter), which static calls on a descriptor leave alone.
 * In the receive tests 0 means every byte arrived, -1 a refusal or timeout and -2 a closed peer.
 * Timed tests allow some slack around the nominal wait.
 */
#include "bl_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zo_test_support.h"

namespace {

using bl::BlNetwork;
using Clock = std::chrono::steady_clock;

using zotest::BoundPort;

// FD_CLOEXEC belongs to a single descriptor and an accepted socket does not inherit it from its
// listener on Linux, so tests check the accepted end separately.
bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Gives the receive timeout in milliseconds, or -1 if the option cannot be read; 7 s and 500000 us
// come back as 7500.
long RecvTimeoutMs(int fd) {
  timeval tv;
  socklen_t len = sizeof(tv);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
  return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// Splits milliseconds into the two timeval fields: 7500 becomes 7 s and 500000 us. A failed ASSERT
// leaves just this helper, and the test goes on.
void SetRecvTimeoutMs(int fd, long ms) {
  timeval tv = {ms / 1000, (ms % 1000) * 1000};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
}

// A listening endpoint on an ephemeral loopback port and one accepted connection.
class Connection : public ::testing::Test {
 protected:
  // Virtual, so a derived fixture can run the same handshake on other addresses.
  void SetUp() override { Open("127.0.0.1", "127.0.0.1"); }
  void TearDown() override {
    // A test that closes the accepted end itself sets server_fd_ to -1, or this would close the
    // number twice, possibly after it was given to another socket.
    if (server_fd_ > 0) close(server_fd_);
  }
  // Both ends live in one thread. That works because the kernel completes the handshake into the
  // listen queue: NetConnect returns before NetAccept is called, and NetAccept then finds a
  // connection waiting.
  void Open(const std::string& listen_ip, const std::string& connect_ip) {
    // The way has to be chosen before NetInit or NetConnect; without it setup calls fail, as the
    // CommWay test shows.
    ASSERT_EQ(listener_.NetSetCommWay(1), 0);
    ASSERT_EQ(listener_.NetInit(listen_ip, 0), 0);
    ASSERT_EQ(listener_.NetListen(), 0);
    // Port 0 was asked for, so the real number must be read back from the bound socket before the
    // client can connect.
    port_ = BoundPort(listener_.NetGetFd());
    ASSERT_GT(port_, 0);
    ASSERT_EQ(client_.NetSetCommWay(1), 0);
    // The client skips NetInit: NetConnect makes the socket itself.
    ASSERT_EQ(client_.NetConnect(connect_ip.c_str(), port_), 0);
    server_fd_ = listener_.NetAccept(nullptr);
    ASSERT_GT(server_fd_, 0);
  }
  int Client() { return client_.NetGetFd(); }

  BlNetwork listener_;
  BlNetwork client_;
  // Kept so that tests can open further connections to the same listener.
  int port_ = 0;
  int server_fd_ = -1;
};

TEST_F(Connection, EndpointsAreReadyAndCloseOnExec) {
  EXPECT_TRUE(listener_.CheckNet());
  EXPECT_TRUE(client_.CheckNet());
  EXPECT_EQ(listener_.GetNetError(), BlNetwork::NET_ERR_OK);
  EXPECT_EQ(client_.GetNetError(), BlNetwork::NET_ERR_OK);
  EXPECT_GT(BoundPort(Client()), 0) << "connect binds the client to an ephemeral port";
  for (int fd : {listener_.NetGetFd(), Client(), server_fd_}) EXPECT_TRUE(CloseOnExec(fd));
  int reuse = 0;
  socklen_t len = sizeof(reuse);
  // SO_REUSEADDR lets a restarted server bind its port while old connections still sit in
  // TIME_WAIT.
  ASSERT_EQ(getsockopt(listener_.NetGetFd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 1);
}

// The message goes out as 30000, 30000, 30000 and 10000 bytes with pauses between them, so a
// single recv would come back short; NetRecv has to go on reading until it has the full length.
TEST_F(Connection, ExactLengthReceiveAcrossPartialSends) {
  std::string message(100000, '\0');
  // The pattern repeats every 256 bytes, and 30000 is no multiple of that (remainder 48), so a
  // lost or swapped piece changes the content.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  std::thread sender([&] {
    for (size_t off = 0; off < message.size(); off += 30000) {
      size_t n = std::min<size_t>(30000, message.size() - off);
      BlNetwork::NetSend(Client(), static_cast<int>(n), message.data() + off);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string got(message.size(), '\0');
  // EXPECT, not ASSERT: leaving the test here would destroy a running std::thread, which
  // terminates the process.
  EXPECT_EQ(BlNetwork::NetRecv(server_fd_, static_cast<int>(got.size()), &got[0], 5), 0);
  sender.join();
  EXPECT_EQ(got, message);
}

TEST_F(Connection, StaticReceiveTimesOutAndRestoresTimeout) {
  // A value with a fraction of a second, so a restore that kept whole seconds alone would show up
  // as 7000.
  SetRecvTimeoutMs(server_fd_, 7500);
  char buf[4];
  const auto start = Clock::now();
  EXPECT_EQ(BlNetwork::NetRecv(server_fd_, sizeof(buf), buf, 1), -1);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  EXPECT_EQ(RecvTimeoutMs(server_fd_), 7500);
}

// Checks how the static receive tells a finished read from a closed peer, using extra connections
// to the fixture's listener.
TEST_F(Connection, StaticReceiveResults) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    int want_len;
    int result;
  };
  // Each case runs on a fresh connection.
  const Case cases[] = {
      {"peer closes after half", "abcd", true, 8, -2},
      {"zero length reads as closed", "", false, 0, -2},
      {"all bytes", "abcdefgh", false, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlNetwork client;
    ASSERT_EQ(client.NetSetCommWay(1), 0);
    ASSERT_EQ(client.NetConnect("127.0.0.1", port_), 0);
    int fd = listener_.NetAccept(nullptr);
    ASSERT_GT(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(BlNetwork::NetSend(client.NetGetFd(), static_cast<int>(c.sent.size()), c.sent.data()),
                0);
    }
    if (c.close_after) client.NetShutdown();
    std::vector<char> buf(16);
    EXPECT_EQ(BlNetwork::NetRecv(fd, c.want_len, buf.data(), 2), c.result);
    if (c.result != -1) {
      // What arrived before the close is in the buffer even when the result is -2: here "abcd" out
      // of 8 wanted bytes.
      EXPECT_EQ(std::string(buf.data(), c.sent.size()), c.sent);
    }
    close(fd);
  }
}

TEST_F(Connection, NegativeLengthIsRefusedBeforeAnySocketCall) {
  // Four bytes are queued first, so that a refused receive which read from the socket anyway would
  // be noticed below.
  ASSERT_EQ(BlNetwork::NetSend(Client(), 4, "data"), 0);
  char buf[4];
  EXPECT_EQ(BlNetwork::NetRecv(server_fd_, -1, buf, 1), -1);
  EXPECT_EQ(client_.NetRecv(-5, buf, 1), -1);
  EXPECT_EQ(BlNetwork::NetSend(Client(), -1, "data"), -1);
  EXPECT_EQ(client_.NetSend(-1, "data", true), -1);
  // Nothing was consumed or sent by the refused calls.
  EXPECT_EQ(BlNetwork::NetRecv(server_fd_, 4, buf, 1), 0);
  EXPECT_EQ(std::string(buf, 4), "data");
  // The stream is empty now, so this waits out its one second. A byte leaked by a refused send
  // would make it return 0.
  EXPECT_EQ(BlNetwork::NetRecv(server_fd_, 1, buf, 1), -1) << "no further byte arrived";
}

// Without suppression, writing to a reset connection raises SIGPIPE, whose default action would
// end the whole test process, so getting as far as the checks is part of the result.
TEST_F(Connection, SendToClosedPeerFailsWithoutSigpipe) {
  close(server_fd_);
  server_fd_ = -1;
  // Large enough that the reset arrives while the call is still sending.
  std::string big(16 << 20, 'x');
  int result = 0;
  // A send may still succeed if it was fully buffered before the reset came in; later rounds then
  // meet the error.
  for (int i = 0; i < 5 && result == 0; ++i) {
    result = BlNetwork::NetSend(Client(), static_cast<int>(big.size()), big.data());
  }
  EXPECT_EQ(result, -1);
  // Which of the two appears depends on whether the reset is reported by this call or was already
  // noted. NetSend must leave errno as the failing call set it.
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  EXPECT_EQ(client_.NetSend(4, "more", false), -1);
  // The member form fails on the same socket and also records the failure in the object.
  EXPECT_EQ(client_.GetNetError(), BlNetwork::NET_ERR_FAIL);
}

// Unlike the static form, which puts the old value back, the member receive leaves its timeout on
// the socket: 1 s reads back as 1000 ms.
TEST_F(Connection, MemberReceiveTimeoutMarksErrorAndStaysSet) {
  char buf[4];
  const auto start = Clock::now();
  EXPECT_EQ(client_.NetRecv(sizeof(buf), buf, 1), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(client_.GetNetError(), BlNetwork::NET_ERR_TIMEOUT);
  EXPECT_EQ(RecvTimeoutMs(Client()), 1000);

  // The first error after a success sticks.
  close(server_fd_);
  server_fd_ = -1;
  // The result reports the close, while the stored error remains the earlier timeout. Code that
  // wants the latest cause has to use the return value.
  EXPECT_EQ(client_.NetRecv(sizeof(buf), buf, 0), -2);
  EXPECT_EQ(client_.GetNetError(), BlNetwork::NET_ERR_TIMEOUT);
}

// Two of four bytes arrive before the end of the stream. No earlier error is stored here, so the
// close itself gets recorded.
TEST_F(Connection, MemberReceiveReportsPeerClose) {
  ASSERT_EQ(BlNetwork::NetSend(server_fd_, 2, "ab"), 0);
  close(server_fd_);
  server_fd_ = -1;
  char buf[4];
  EXPECT_EQ(client_.NetRecv(sizeof(buf), buf, 2), -2);
  EXPECT_EQ(client_.GetNetError(), BlNetwork::NET_ERR_PEER_CLOSE);
}

// Sends with the last argument true add to a count of unanswered messages. Eleven pass, the
// twelfth is refused, and a successful member receive opens the way again.
TEST_F(Connection, AckCounterRefusesTwelfthSendUntilAReceive) {
  for (int i = 1; i <= 11; ++i) ASSERT_EQ(client_.NetSend(1, "x", true), 0) << i;
  // One capture spans both refused sends and ends when the text is fetched.
  testing::internal::CaptureStderr();
  EXPECT_EQ(client_.NetSend(1, "x", true), -1);
  EXPECT_EQ(client_.NetSend(1, "x", false), -1) << "the test runs before every send";
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Check ACK wait counter failed.\n"),
            std::string::npos);

  ASSERT_EQ(BlNetwork::NetSend(server_fd_, 1, "k"), 0);
  char c;
  ASSERT_EQ(client_.NetRecv(1, &c, 2), 0);
  EXPECT_EQ(client_.NetSend(1, "x", true), 0);

  // Eleven bytes from the loop plus one after the receive make 12, so the refused sends put
  // nothing on the wire ahead of the last byte.
  char drained[11];
  EXPECT_EQ(BlNetwork::NetRecv(server_fd_, sizeof(drained), drained, 2), 0);
  EXPECT_EQ(BlNetwork::NetRecv(server_fd_, 1, drained, 1), 0) << "exactly 12 bytes were sent";
}

// The quota is compared with what has already gone out, not with what the next message would make
// it. With a limit of 1000, the sends start at 0, 600 and 1200: the second may overshoot and the
// third has to wait for a new window.
TEST_F(Connection, SendWindowDelaysTheMessageOverQuota) {
  client_.SetSendLimit(1000);
  std::string msg(600, 'm');
  // The window may have started at construction: begin a fresh one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto start = Clock::now();
  ASSERT_EQ(client_.NetSend(600, msg.data(), false), 0);
  ASSERT_EQ(client_.NetSend(600, msg.data(), false), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "quota not yet used";
  ASSERT_EQ(client_.NetSend(600, msg.data(), false), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900)) << "waited for the window";
  std::string got(1800, '\0');
  EXPECT_EQ(BlNetwork::NetRecv(server_fd_, 1800, &got[0], 2), 0);
}

// The answer is sent while the peer may still write a stream it reads only at its end (a
// request that stopped reading it): the drain lets a stream that ends reach its answer,
// and cuts one that never ends within its bound. A peer that reads at once is let go as
// soon as it closes.
TEST_F(Connection, DrainAfterAnswerEndsAStreamTheAnswerCutShort) {
  const std::string answer = "answer";
  struct Case {
    const char* peer;
    size_t stream;  // bytes the peer writes before it reads; 0: it never stops
    // Also the value expected from NetDrainAfterAnswer.
    bool closed;    // the drain saw the peer close (else: reset at the bound)
  };
  // 32 MiB is meant to exceed what the socket buffers take in, so this peer cannot finish writing,
  // and so cannot read its answer, until the drain empties the server's side.
  const Case cases[] = {{"writes its whole stream, then reads", 32u << 20, true},
                        {"never stops writing", 0, false},
                        {"sent all it had before the answer", 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    BlNetwork client;
    ASSERT_EQ(client.NetSetCommWay(1), 0);
    ASSERT_EQ(client.NetConnect("127.0.0.1", port_), 0);
    const int peer = client.NetGetFd();
    const int server = listener_.NetAccept(nullptr);
    ASSERT_GT(server, 0);
    // Written by the sender thread and read here after join, which is what makes the access free
    // of a race.
    int send_err = 0;
    std::string read_back;
    std::thread sender([&] {
      std::vector<char> block(1 << 16, 'd');
      // With stream 0 the loop has no end of its own; a failing send is its one way out.
      for (size_t sent = 0; c.stream == 0 || sent < c.stream;) {
        const size_t n = c.stream == 0 ? block.size() : std::min(block.size(), c.stream - sent);
        // This is a plain send, so it needs MSG_NOSIGNAL to get the reset as an errno instead of a
        // signal.
        const ssize_t done = send(peer, block.data(), n, MSG_NOSIGNAL);
        if (done < 0) {
          // Saved at once, because the recv below may overwrite errno.
          send_err = errno;
          break;
        }
        sent += static_cast<size_t>(done);
      }
      char buf[16] = {0};
      // Runs after a failed send too: the answer was queued at the peer before the reset, so it
      // can still be read.
      const ssize_t got = recv(peer, buf, answer.size(), MSG_WAITALL);
      if (got > 0) read_back.assign(buf, static_cast<size_t>(got));
      // Half-closing marks the end of the peer's stream, which is what the drain waits for; the
      // descriptor itself stays open in client.
      shutdown(peer, SHUT_WR);
    });
    // No ASSERT while the sender runs: it is joined below, whatever failed.
    if (c.stream == 4) {
      char got[4];
      EXPECT_EQ(BlNetwork::NetRecv(server, 4, got, 5), 0);
    } else {
      // The request reads nothing more: the peer's bytes pile up, then the answer goes.
      int waiting = 0;
      const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
      // FIONREAD gives the number of unread bytes in the receive queue. Waiting for 65536 makes
      // sure the answer is sent with a backlog in place; the deadline keeps a stalled peer from
      // hanging the test.
      while (ioctl(server, FIONREAD, &waiting) == 0 && waiting < (1 << 16) &&
             Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_GE(waiting, 1 << 16);
    }
    EXPECT_EQ(BlNetwork::NetSend(server, static_cast<int>(answer.size()), answer.data()), 0);
    // Has to come before the join: the endless writer stops only when the drain resets the
    // connection.
    EXPECT_EQ(BlNetwork::NetDrainAfterAnswer(server, 2, 1000), c.closed);
    sender.join();
    EXPECT_EQ(read_back, answer);
    if (c.stream == 0) {
      EXPECT_TRUE(send_err == EPIPE || send_err == ECONNRESET) << send_err;
    } else {
      EXPECT_EQ(send_err, 0);
    }
    close(server);
  }
}

TEST_F(Connection, TimeoutSetters) {
  struct Case {
    int seconds;
    bool result;
    long option_ms;  // SO_RCVTIMEO afterwards
  };
  // A known starting value, so a refused call can be seen to leave the option as it was.
  SetRecvTimeoutMs(Client(), 4000);
  // Zero is refused like a negative number; passed on to SO_RCVTIMEO it would mean waiting without
  // limit.
  const Case cases[] = {{0, false, 4000}, {-1, false, 4000}, {2, true, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(client_.SetRecvTimeout(c.seconds), c.result);
    EXPECT_EQ(RecvTimeoutMs(Client()), c.option_ms);
  }
  EXPECT_TRUE(client_.SetSendTimeout(3));
  EXPECT_FALSE(client_.SetSendTimeout(0));
}

// Repeats the handshake over IPv6. The listening address is given in brackets and the connecting
// one bare, so both spellings get used.
class Ipv6Connection : public Connection {
 protected:
  void SetUp() override { Open("[::1]", "::1"); }
};

TEST_F(Ipv6Connection, BindsIpv6OnlyAndTalks) {
  int v6only = 0;
  socklen_t len = sizeof(v6only);
  ASSERT_EQ(getsockopt(listener_.NetGetFd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 1);
  sockaddr_in6 addr;
  // getsockopt wrote the size of an int into len; without this reset, getsockname would cut the
  // address short.
  len = sizeof(addr);
  ASSERT_EQ(getsockname(listener_.NetGetFd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(addr.sin6_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&addr.sin6_addr));

  ASSERT_EQ(client_.NetSend(5, "hello", false), 0);
  char buf[5];
  ASSERT_EQ(BlNetwork::NetRecv(server_fd_, 5, buf, 2), 0);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

// Three ways to be wrong: a group that is not hexadecimal, a scope naming no interface, and too
// few groups. A failed NetInit must leave the object without a descriptor.
TEST(BlNetworkSetup, UnparsableIpv6AddressFails) {
  for (const char* text : {"::zz", "[fe80::1%nosuchif]", "1:2:3"}) {
    SCOPED_TRACE(text);
    BlNetwork net;
    net.NetSetCommWay(1);
    EXPECT_EQ(net.NetInit(text, 0), -1);
    EXPECT_EQ(net.NetGetFd(), -1);
  }
}

// Ways 1 and 2 are accepted. A rejected value leaves the earlier choice in force, so after 2 and
// then 7 the object still acts by way 2.
TEST(BlNetworkSetup, CommWay) {
  BlNetwork net;
  EXPECT_EQ(net.NetSetCommWay(0), -1);
  EXPECT_EQ(net.NetSetCommWay(3), -1);
  EXPECT_EQ(net.NetInitV4("127.0.0.1", 0), -1) << "no way chosen yet";
  ASSERT_EQ(net.NetSetCommWay(2), 0);
  EXPECT_EQ(net.NetSetCommWay(7), -1);
  // Way 2 is kept: no socket is made, connect succeeds without connecting.
  EXPECT_EQ(net.NetInit("127.0.0.1", 1), 0);
  EXPECT_EQ(net.NetGetFd(), -1);
  EXPECT_TRUE(net.CheckNet());
  EXPECT_EQ(net.NetConnect("127.0.0.1", 1), 0);
  EXPECT_EQ(net.GetNetError(), BlNetwork::NET_ERR_OK);
  // Listening is refused in way 2, and from then on CheckNet reports the object as not usable.
  EXPECT_EQ(net.NetListen(), -1);
  EXPECT_FALSE(net.CheckNet());
}

// On Linux, SO_REUSEADDR does not allow a second bind to a port that already has a listener, so
// this fails even though BlNetwork sets the option.
TEST(BlNetworkSetup, SecondBindOnListeningPortFails) {
  BlNetwork first;
  first.NetSetCommWay(1);
  ASSERT_EQ(first.NetInit("127.0.0.1", 0), 0);
  ASSERT_EQ(first.NetListen(), 0);
  BlNetwork second;
  second.NetSetCommWay(1);
  EXPECT_EQ(second.NetInit("127.0.0.1", BoundPort(first.NetGetFd())), -1);
  // The cause must survive whatever cleanup NetInit does after the failed bind.
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(second.NetGetFd(), -1);
}

// After shutdown the number moves from NetGetFd to NetGetOldFd. The second NetShutdown fails and
// must not overwrite the remembered number with -1.
TEST(BlNetworkSetup, ShutdownEndsAccepting) {
  BlNetwork net;
  net.NetSetCommWay(1);
  ASSERT_EQ(net.NetInit("127.0.0.1", 0), 0);
  ASSERT_EQ(net.NetListen(), 0);
  const int fd = net.NetGetFd();
  EXPECT_EQ(net.NetShutdown(), 0);
  EXPECT_EQ(net.NetAccept(nullptr), -1);
  EXPECT_FALSE(net.CheckNet());
  EXPECT_EQ(net.NetShutdown(), -1);
  EXPECT_EQ(net.NetGetOldFd(), fd);
  EXPECT_EQ(net.NetGetFd(), -1);
}

// On Linux, closing a descriptor does not wake a thread blocked in accept on it, whereas shutting
// the socket down does; a regression here would show as a hang in join.
TEST(BlNetworkSetup, ShutdownWakesBlockedAccept) {
  BlNetwork net;
  net.NetSetCommWay(1);
  ASSERT_EQ(net.NetInit("127.0.0.1", 0), 0);
  ASSERT_EQ(net.NetListen(), 0);
  // Starts at a value other than -1, so the final check can pass only through the result of
  // NetAccept.
  int accepted = 0;
  std::thread acceptor([&] { accepted = net.NetAccept(nullptr); });
  // Gives the thread time to block inside accept before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  net.NetShutdown();
  acceptor.join();
  EXPECT_EQ(accepted, -1);
}

TEST(BlNetworkSetup, RefusedConnectKeepsTheSocket) {
  // A port that was free a moment ago: bind, note it, release it.
  int port;
  {
    BlNetwork probe;
    probe.NetSetCommWay(1);
    ASSERT_EQ(probe.NetInit("127.0.0.1", 0), 0);
    port = BoundPort(probe.NetGetFd());
  }
  BlNetwork net;
  net.NetSetCommWay(1);
  EXPECT_EQ(net.NetConnect("127.0.0.1", port), -1);
  // In contrast to a failed NetInit, a failed connect leaves the descriptor in the object.
  EXPECT_GT(net.NetGetFd(), 0);
}

// A code is stored only while the current one is OK, and 0 resets to OK. For {0, 3, 2}: 0 clears
// the initial failure, 3 is stored as the timeout, 2 is ignored. A new object starts out failed,
// so a lone 3 changes nothing, and 5 and -1 are not taken as codes.
TEST(BlNetworkSetup, SetNetErrorKeepsFirstErrorAfterSuccess) {
  struct Case {
    std::vector<int> calls;
    int stored;
  };
  const Case cases[] = {
      {{}, BlNetwork::NET_ERR_FAIL},  // initial value
      {{3}, BlNetwork::NET_ERR_FAIL},
      {{0, 3, 2}, BlNetwork::NET_ERR_TIMEOUT},
      {{0, 2}, BlNetwork::NET_ERR_PEER_CLOSE},
      {{0, 5}, BlNetwork::NET_ERR_OK},
      {{0, -1}, BlNetwork::NET_ERR_OK},
      {{0, 4, 0}, BlNetwork::NET_ERR_OK},
  };
  for (const Case& c : cases) {
    BlNetwork net;
    for (int e : c.calls) net.SetNetError(e);
    EXPECT_EQ(net.GetNetError(), c.stored);
  }
}

// The overload taking a descriptor adopts an open socket without NetSetCommWay. It refuses 0 as
// well as negative numbers.
TEST(BlNetworkSetup, AdoptDescriptor) {
  BlNetwork net;
  EXPECT_EQ(net.NetInit(0), -1);
  EXPECT_EQ(net.NetInit(-4), -1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(net.NetInit(fds[0]), 0);
  EXPECT_TRUE(net.CheckNet());
  EXPECT_EQ(net.NetSend(3, "abc", true), 0);
  char buf[3];
  EXPECT_EQ(BlNetwork::NetRecv(fds[1], 3, buf, 1), 0);
  // Just the far end is closed here; fds[0] was handed over to net.
  close(fds[1]);
}

// Local stream sockets in a private temporary directory.
class LocalSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means that the temporary directory could not be made.
    ASSERT_FALSE(dir_.empty());
    server_path_ = dir_ + "/server.sock";
  }
  // Not part of SetUp, so a test can first put a file at the path, or run with nothing listening.
  void Listen() {
    // With -1 in place of a port, the string is taken as a socket file path rather than an
    // address.
    ASSERT_EQ(server_.NetInit(server_path_, -1), 0);
    ASSERT_EQ(server_.NetListen(), 0);
  }
  // Must stay ahead of dir_, which is initialised from it, and of server_, which is destroyed
  // before the directory goes.
  zotest::TempDir tmp_{"bl_network_test"};
  const std::string dir_ = tmp_.path();
  std::string server_path_;
  BlNetwork server_;
};

TEST_F(LocalSocket, BindReplacesFileWithMode0660) {
  { std::FILE* f = std::fopen(server_path_.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // A plain file already sits at the path. bind refuses any existing name, so NetInit has to
  // remove it first.
  Listen();
  struct stat st;
  ASSERT_EQ(stat(server_path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(CloseOnExec(server_.NetGetFd()));
}

// NetAccept2 judges a client by the socket file it is bound to: the file must exist and be recent.
// All three clients connect successfully, since the kernel queues them; the refusal comes at
// accept.
TEST_F(LocalSocket, AcceptsFreshClientOnly) {
  Listen();
  const std::string client_path = dir_ + "/client.sock";

  struct Case {
    const char* name;
    bool bind_client;
    bool age_client;
    bool accepted;
  };
  const Case cases[] = {
      {"fresh client socket", true, false, true},
      {"client socket older than 30 s", true, true, false},
      {"client without a socket file", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlNetwork client;
    if (c.bind_client) {
      ASSERT_EQ(client.NetInit(client_path, -1), 0);
      if (c.age_client) {
        // Sets access and modification time back 60 s, well past the 30 s limit, before the server
        // looks at the file.
        timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, client_path.c_str(), times, 0), 0);
      }
      ASSERT_EQ(client.NetConnect2(server_path_), 0);
    } else {
      // Connecting without a bind leaves the peer address without a path, so the server has no
      // file to look up.
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(client.NetInit(fd), 0);
      ASSERT_EQ(client.NetConnect2(server_path_), 0);
    }
    int fd = server_.NetAccept2();
    EXPECT_EQ(fd > 0, c.accepted);
    if (fd > 0) {
      EXPECT_TRUE(CloseOnExec(fd));
      ASSERT_EQ(BlNetwork::NetSend(client.NetGetFd(), 2, "hi"), 0);
      char buf[2];
      EXPECT_EQ(BlNetwork::NetRecv(fd, 2, buf, 2), 0);
      close(fd);
    }
  }
}

TEST_F(LocalSocket, EmptyPathsFail) {
  EXPECT_EQ(server_.NetInit2(""), -1);
  EXPECT_EQ(server_.NetConnect2(""), -1);
  // SetUp filled in the path, but this test does not call Listen, so no socket file exists there.
  EXPECT_EQ(server_.NetConnect2(server_path_), -1) << "no socket, nothing listening";
}

TEST(BlNetworkSetup, DualStackListenerAcceptsBothFamiliesAndNamesThePeer) {
  BlNetwork listener;
  listener.NetSetCommWay(1);
  ASSERT_EQ(listener.NetInitDualStack(0), 0);
  ASSERT_EQ(listener.NetListen(1024), 0);
  const int port = BoundPort(listener.NetGetFd());
  // An IPv4 peer reaches the IPv6 socket as an IPv4-mapped address and reads as IPv4.
  for (const char* client_ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(client_ip);
    BlNetwork client;
    client.NetSetCommWay(1);
    ASSERT_EQ(client.NetConnect(client_ip, port), 0);
    // Filled in by NetAcceptPeer; sockaddr_storage has room for either family.
    sockaddr_storage peer;
    const int fd = listener.NetAcceptPeer(&peer);
    ASSERT_GT(fd, 0);
    EXPECT_TRUE(CloseOnExec(fd));
    EXPECT_EQ(BlNetwork::NetAddressText(reinterpret_cast<sockaddr*>(&peer)), client_ip);
    // Asks the descriptor for its peer instead of using the saved address; both must give the same
    // text.
    EXPECT_EQ(BlNetwork::NetPeerText(fd), client_ip);
    close(fd);
  }
}

TEST(BlNetworkSetup, DescriptorZeroIsAConnectionLikeAnyOther) {
  // A daemon started with standard input closed gets descriptor 0 for a connection.
  BlNetwork listener, client;
  for (BlNetwork* end : {&listener, &client}) ASSERT_EQ(end->NetSetCommWay(1), 0);
  ASSERT_EQ(listener.NetInit("127.0.0.1", 0), 0);
  ASSERT_EQ(listener.NetListen(), 0);
  ASSERT_EQ(client.NetConnect("127.0.0.1", BoundPort(listener.NetGetFd())), 0);
  // The copy gets a number of at least 3, so it cannot occupy the slot the test is about to free.
  const int saved_stdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 0);
  // Both sockets already exist, so the next descriptor made is the accepted one, and it takes the
  // lowest free number, 0.
  close(0);
  sockaddr_storage peer;
  const int fd = listener.NetAcceptPeer(&peer);
  // Results are kept in variables and checked once standard input is back; a failed ASSERT before
  // that would leave later tests without it.
  const bool shut = fd == 0 && BlNetwork::NetShutdown(fd) == 0;
  // Closed by NetShutdown: 0 is free again.
  const bool freed = fcntl(0, F_GETFD) == -1 && errno == EBADF;
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_EQ(fd, 0);
  EXPECT_TRUE(shut);
  EXPECT_TRUE(freed);
  char byte;
  EXPECT_EQ(recv(client.NetGetFd(), &byte, 1, 0), 0) << "the peer sees the connection end";
}

// An address that is neither IPv4 nor IPv6, a null pointer and a socket without a peer all give
// the same fixed text rather than an error.
TEST(BlNetworkSetup, AddressTextOfOtherFamiliesAndClosedSockets) {
  sockaddr_storage local;
  std::memset(&local, 0, sizeof(local));
  local.ss_family = AF_UNIX;
  EXPECT_EQ(BlNetwork::NetAddressText(reinterpret_cast<sockaddr*>(&local)), "unknown");
  EXPECT_EQ(BlNetwork::NetAddressText(nullptr), "unknown");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(BlNetwork::NetPeerText(fd), "unknown") << "not connected";
  close(fd);
}

}  // namespace
