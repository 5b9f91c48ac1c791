// The frame reader in pieces, and the set of connections whose frames are being read:
// complete frames handed over with what follows them left in the socket, trickled frames
// served within their time and closed after it, and the bounds on connections and bytes
// paid by the oldest incomplete frame, never by a complete one.
#include "d3odiv_agent_intake_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "d3odiv_message.h"

namespace {

typedef std::chrono::steady_clock Clock;

std::string Frame(const std::string& text) {
  ZAVIvidado msg;
  uint64_t len = 0;
  char* frame = msg.AddMsgHeaders(ZOD_MT_CONTRL, text.c_str(), text.size() + 1, len);
  std::string out(frame, len);
  free(frame);
  return out;
}

const std::string kRequest = "{\"ctl_code\": 25, \"task_id\": 5}";

// Feeds `data` to a reader in pieces of at most `piece` bytes, as far as it wants them.
// Returns the last result and leaves in *rest what the reader did not ask for.
D3ODivFrameReader::Result Feed(D3ODivFrameReader& frame, const std::string& data, size_t piece,
                               std::string* rest) {
  D3ODivFrameReader::Result result = D3ODivFrameReader::kMore;
  size_t at = 0;
  while (result == D3ODivFrameReader::kMore && at < data.size()) {
    const size_t len = std::min({piece, frame.Wanted(), data.size() - at});
    result = frame.Take(data.data() + at, len);
    at += len;
  }
  *rest = data.substr(at);
  return result;
}

TEST(FrameReaderTest, AFrameInAnyPiecesStopsAtItsEnd) {
  // A data record's header follows the frame, as in a restore: it is never asked for.
  const std::string frame = Frame(kRequest);
  const std::string record(24, '\x07');
  for (size_t piece : {size_t(1), size_t(7), size_t(56), size_t(119), size_t(120),
                       frame.size(), size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    D3ODivFrameReader reader;
    std::string rest;
    ASSERT_EQ(Feed(reader, frame + record, piece, &rest), D3ODivFrameReader::kComplete);
    EXPECT_EQ(rest, record);
    EXPECT_EQ(reader.Received(), frame.size());
    EXPECT_EQ(D3ODivRequestText(reader.TakeBody()), kRequest);
  }
}

TEST(FrameReaderTest, TheTextEndsAtTheFirstNulOrTheBodysEnd) {
  const struct {
    std::string body;
    std::string text;
  } kCases[] = {
      {std::string("ab\0cd", 5), "ab"},
      {"abcd", "abcd"},
      {std::string("x\0", 2), "x"},
  };
  for (const auto& c : kCases) EXPECT_EQ(D3ODivRequestText(c.body), c.text);
}

// The agent's end of a connection and the peer's end, both closed at the end unless the
// set took the agent's end.
struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    if (agent_end() >= 0) close(agent_end());
    close(peer_end());
  }
  int agent_end() const { return fds[0]; }
  int peer_end() const { return fds[1]; }
  // The set owns the agent's end from here.
  int Give() {
    const int fd = fds[0];
    fds[0] = -1;
    return fd;
  }
  void Send(const std::string& data) {
    ASSERT_EQ(send(peer_end(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Whether the agent closed its end: the peer reads the end of the stream (or a reset).
  bool ClosedByAgent() {
    char byte;
    const ssize_t got = recv(peer_end(), &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  int fds[2] = {-1, -1};
};

// A set with a counter of the connections it gave up on.
struct Intake {
  Intake(size_t connections, size_t bytes, std::chrono::milliseconds timeout)
      : set(connections, bytes, timeout, [this](bool logged) {
          ++given_up;
          if (logged) ++logged_failures;
        }) {}
  // Waits until pred holds or `bound` has passed; whether it holds.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const Clock::time_point end = Clock::now() + bound;
    while (!pred() && Clock::now() < end) set.Wait(50);
    return pred();
  }
  // Lets the set read for `time`, as the accept loop would.
  void Spend(std::chrono::milliseconds time) {
    const Clock::time_point end = Clock::now() + time;
    while (Clock::now() < end) set.Wait(50);
  }
  int given_up = 0;
  // Of those, the ones whose lines were written.
  int logged_failures = 0;
  D3ODivIntakeSet set;
};

const size_t kBytes = 1 << 20;

TEST(IntakeSetTest, AFrameAlreadyThereIsCompleteAtOnceAndWhatFollowsStaysInTheSocket) {
  Intake intake(4, kBytes, std::chrono::seconds(5));
  ASSERT_TRUE(intake.set.Usable());
  Pair conn;
  conn.Send(Frame(kRequest) + "record");
  intake.set.Add(conn.Give());
  ASSERT_TRUE(intake.set.HasComplete());
  D3ODivIntakeSet::Request request = intake.set.TakeComplete();
  EXPECT_EQ(D3ODivRequestText(request.body), kRequest);
  char rest[16] = {};
  EXPECT_EQ(recv(request.fd, rest, sizeof(rest), MSG_DONTWAIT), 6);
  EXPECT_STREQ(rest, "record");
  EXPECT_EQ(intake.set.Held(), 0u);
  close(request.fd);
  EXPECT_EQ(intake.given_up, 0);
}

TEST(IntakeSetTest, AFrameInPiecesWithinItsTimeIsServedAndOneBeyondItIsClosed) {
  const std::string frame = Frame(kRequest);
  Intake intake(4, kBytes, std::chrono::milliseconds(1500));
  Pair quick, slow;
  intake.set.Add(quick.Give());
  intake.set.Add(slow.Give());
  // Both send pieces 200 ms apart; the quick one sends its four within its time, the slow
  // one never sends its last.
  const size_t piece = frame.size() / 4 + 1;
  for (size_t at = 0; at < frame.size(); at += piece) {
    quick.Send(frame.substr(at, piece));
    if (at + piece < frame.size()) slow.Send(frame.substr(at, piece));
    intake.Spend(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(intake.WaitFor([&] { return intake.set.HasComplete(); }));
  EXPECT_EQ(D3ODivRequestText(intake.set.TakeComplete().body), kRequest);
  ASSERT_TRUE(intake.WaitFor([&] { return intake.given_up == 1; }));
  EXPECT_TRUE(slow.ClosedByAgent());
  EXPECT_FALSE(intake.set.HasComplete());
  EXPECT_EQ(intake.set.Held(), 0u);
}

TEST(IntakeSetTest, FailedFramesAreClosedAndReported) {
  const std::string frame = Frame(kRequest);
  std::string bad_magic = frame;
  bad_magic[48] = 0;
  const struct {
    const char* name;
    std::string data;
    bool peer_closes;
  } kCases[] = {
      {"wrong magic number, the peer still connected", bad_magic.substr(0, 56), false},
      {"the peer gone inside the packet header", frame.substr(0, 30), true},
      {"the peer gone inside the body", frame.substr(0, frame.size() - 2), true},
      {"an empty text", Frame(""), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Intake intake(4, kBytes, std::chrono::seconds(30));
    Pair conn;
    conn.Send(c.data);
    if (c.peer_closes) shutdown(conn.peer_end(), SHUT_WR);
    intake.set.Add(conn.Give());
    EXPECT_TRUE(intake.WaitFor([&] { return intake.given_up == 1; }));
    EXPECT_TRUE(conn.ClosedByAgent());
    EXPECT_EQ(intake.set.Held(), 0u);
  }
}

TEST(IntakeSetTest, AtTheConnectionBoundTheOldestIncompleteFrameMakesRoom) {
  const std::string frame = Frame(kRequest);
  Intake intake(3, kBytes, std::chrono::seconds(30));
  Pair complete, oldest, younger, newest;
  complete.Send(frame);
  intake.set.Add(complete.Give());
  oldest.Send(frame.substr(0, 10));
  intake.set.Add(oldest.Give());
  younger.Send(frame.substr(0, 10));
  intake.set.Add(younger.Give());
  ASSERT_EQ(intake.set.Held(), 3u);
  ASSERT_TRUE(intake.set.CanAdd());

  newest.Send(frame);
  intake.set.Add(newest.Give());
  EXPECT_TRUE(oldest.ClosedByAgent());
  EXPECT_FALSE(younger.ClosedByAgent());
  EXPECT_EQ(intake.set.Evicted(), 1u);
  EXPECT_EQ(intake.given_up, 0);  // made room for another: no failed request of its own
  // Both complete ones are handed over, in order.
  ASSERT_TRUE(intake.set.HasComplete());
  D3ODivIntakeSet::Request first = intake.set.TakeComplete();
  D3ODivIntakeSet::Request second = intake.set.TakeComplete();
  EXPECT_FALSE(intake.set.HasComplete());
  close(first.fd);
  close(second.fd);
}

TEST(IntakeSetTest, CompleteFramesAloneAtTheBoundStopTheIntake) {
  const std::string frame = Frame(kRequest);
  Intake intake(2, kBytes, std::chrono::seconds(30));
  Pair a, b;
  a.Send(frame);
  b.Send(frame);
  intake.set.Add(a.Give());
  intake.set.Add(b.Give());
  EXPECT_FALSE(intake.set.CanAdd());
  // Given one anyway, the set stays within its bound: the newcomer is turned away.
  Pair late;
  late.Send(frame);
  intake.set.Add(late.Give());
  EXPECT_TRUE(late.ClosedByAgent());
  EXPECT_EQ(intake.given_up, 1);
  EXPECT_EQ(intake.set.Held(), 2u);
  close(intake.set.TakeComplete().fd);
  EXPECT_TRUE(intake.set.CanAdd());
  close(intake.set.TakeComplete().fd);
}

TEST(IntakeSetTest, TheByteBoundIsPaidByTheOldestIncompleteFrame) {
  // Frames of 120 header bytes and a body of 1000: two fit the bound, a third does not.
  const std::string big = Frame(std::string(999, 'x'));
  ASSERT_EQ(big.size(), 1120u);
  const size_t counted = big.size() * kD3ODivFrameByteCharge;
  Intake intake(8, 2 * counted, std::chrono::seconds(30));
  Pair oldest, younger, newest;
  oldest.Send(big.substr(0, 1000));
  intake.set.Add(oldest.Give());
  younger.Send(big.substr(0, 1000));
  intake.set.Add(younger.Give());
  newest.Send(big);
  intake.set.Add(newest.Give());
  EXPECT_TRUE(oldest.ClosedByAgent());
  EXPECT_FALSE(younger.ClosedByAgent());
  ASSERT_TRUE(intake.set.HasComplete());
  close(intake.set.TakeComplete().fd);

  // A frame that alone exceeds the bound is refused; one of exactly the bound is served.
  for (size_t bound : {counted - 1, counted}) {
    SCOPED_TRACE(bound);
    Intake alone(8, bound, std::chrono::seconds(30));
    Pair conn;
    conn.Send(big);
    alone.set.Add(conn.Give());
    if (bound < counted) {
      EXPECT_EQ(alone.given_up, 1);
      EXPECT_TRUE(conn.ClosedByAgent());
    } else {
      ASSERT_TRUE(alone.set.HasComplete());
      close(alone.set.TakeComplete().fd);
    }
  }
}

TEST(IntakeSetTest, AFloodOfFailedFramesFromOnePeerIsCountedAfterItsFirstFewLines) {
  // Each connection of a socket pair reads as the same peer ("unknown").
  const std::string frame = Frame(kRequest);
  Intake intake(4, kBytes, std::chrono::seconds(30));
  const struct {
    const char* name;
    std::string data;
  } kFailures[] = {
      {"connect and close", ""},
      {"a piece of the packet header", frame.substr(0, 30)},
      {"a wrong magic number", std::string(56, '\x01')},
      {"all but the last byte", frame.substr(0, frame.size() - 1)},
  };
  int sent = 0;
  for (int round = 0; round < 250; ++round) {
    for (const auto& failure : kFailures) {
      Pair conn;
      if (!failure.data.empty()) conn.Send(failure.data);
      shutdown(conn.peer_end(), SHUT_WR);
      intake.set.Add(conn.Give());
      ++sent;
      ASSERT_TRUE(intake.WaitFor([&] { return intake.given_up == sent; })) << failure.name;
    }
  }
  // Every one is closed and reported; the first few alone with their lines.
  EXPECT_EQ(intake.given_up, 1000);
  EXPECT_EQ(intake.logged_failures, static_cast<int>(kD3ODivFailureLinesPerInterval));
  EXPECT_EQ(intake.set.Held(), 0u);
  // A whole frame from the same peer meanwhile is served as ever.
  Pair whole;
  whole.Send(frame);
  intake.set.Add(whole.Give());
  ASSERT_TRUE(intake.set.HasComplete());
  D3ODivIntakeSet::Request request = intake.set.TakeComplete();
  EXPECT_EQ(D3ODivRequestText(request.body), kRequest);
  close(request.fd);
}

// A request handed over stays counted as its charge says: three times its frame until
// its body is parsed, then what the request keeps. A frame that does not fit beside it is
// closed; one that fits once the charge is lowered is served.
TEST(IntakeSetTest, ARequestHandedOverHoldsWhatItsChargeSays) {
  const std::string big = Frame(std::string(999, 'x'));
  const size_t counted = big.size() * kD3ODivFrameByteCharge;
  Intake intake(8, counted + counted / 2, std::chrono::seconds(30));
  Pair first;
  first.Send(big);
  intake.set.Add(first.Give());
  ASSERT_TRUE(intake.set.HasComplete());
  D3ODivIntakeSet::Request request = intake.set.TakeComplete();
  EXPECT_EQ(intake.set.HeldBytes(), counted);
  EXPECT_EQ(request.charge.Bytes(), counted);

  Pair refused;
  refused.Send(big);
  intake.set.Add(refused.Give());
  EXPECT_EQ(intake.given_up, 1);
  EXPECT_TRUE(refused.ClosedByAgent());

  // Moved to its worker and lowered there: the tree's copy alone stays counted.
  D3ODivIntakeCharge charge = std::move(request.charge);
  EXPECT_EQ(intake.set.HeldBytes(), counted);
  charge.Keep(big.size());
  charge.Keep(counted);  // never raised
  EXPECT_EQ(intake.set.HeldBytes(), big.size());
  Pair served;
  served.Send(big);
  intake.set.Add(served.Give());
  ASSERT_TRUE(intake.set.HasComplete());
  {
    // A request that ends unparsed gives all its bytes back.
    D3ODivIntakeSet::Request second = intake.set.TakeComplete();
    close(second.fd);
  }
  EXPECT_EQ(intake.set.HeldBytes(), big.size());
  charge.Release();
  charge.Release();
  EXPECT_EQ(intake.set.HeldBytes(), 0u);
  close(request.fd);
}

TEST(IntakeSetTest, WatchedDescriptorsAreReportedWhenReadable) {
  Intake intake(2, kBytes, std::chrono::seconds(30));
  Pair wake;
  ASSERT_TRUE(intake.set.Watch(wake.agent_end(), true));
  EXPECT_EQ(intake.set.Wait(0), std::vector<int>());
  wake.Send("w");
  EXPECT_EQ(intake.set.Wait(1000), std::vector<int>{wake.agent_end()});
  ASSERT_TRUE(intake.set.Watch(wake.agent_end(), false));
  EXPECT_EQ(intake.set.Wait(0), std::vector<int>());
}

}  // namespace
