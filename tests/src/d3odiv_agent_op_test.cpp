// The operation object's own parts: Init without an interface, the acknowledgement
// sender over a socket pair, the settings-file readers (in a private mount namespace
// with a tmpfs on the settings directory) and the link resolver on real links.
#include "d3odiv_agent_op.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "d3odiv_agent_op_bounded_work.h"
#include "zo_test_support.h"

namespace {

// Runs body in a child with a private mount namespace and a fresh tmpfs on the
// settings directory.
void WithPrivateSettingsDir(const std::function<void()>& body) {
  zotest::OnTmpfsInMountNamespace("/opt/vintrel/service_conf", "size=1m", body);
}

// settings == nullptr: no settings file at all.
void WriteSettings(const char* settings) {
  unlink(D3uAgentConfPath);
  if (settings != nullptr) std::ofstream(D3uAgentConfPath) << settings;
}

class SocketPair {
 public:
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_); }
  ~SocketPair() {
    CloseAgentSide();
    CloseServerSide();
  }
  int agent() const { return fds_[0]; }
  void CloseAgentSide() { CloseFd(0); }
  void CloseServerSide() { CloseFd(1); }
  // Everything the agent side sent, after the agent side is closed.
  std::string ReadAll() {
    CloseAgentSide();
    return zotest::ReadToEnd(fds_[1]);
  }

 private:
  void CloseFd(int i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2] = {-1, -1};
};

uint32_t U32At(const std::string& data, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, data.data() + offset, sizeof(v));
  return v;
}

// The body of an acknowledgement frame, after checking its headers.
std::string AckBody(const std::string& frame) {
  EXPECT_GE(frame.size(), 120u);
  if (frame.size() < 120) return "";
  const uint32_t body_len = static_cast<uint32_t>(frame.size() - 120);
  EXPECT_EQ(U32At(frame, 48), 881004u);
  EXPECT_EQ(U32At(frame, 52), body_len + 64);
  EXPECT_EQ(U32At(frame, 108), body_len + 8);
  EXPECT_EQ(U32At(frame, 112), 2u);
  EXPECT_EQ(U32At(frame, 116), body_len);
  return frame.substr(120);
}

TEST(OperationObjectTest, InitWithoutInterfaceObject) {
  R3IDizOreriOP op;
  EXPECT_EQ(op.Init(), 240);
  EXPECT_EQ(op.GetErrorCode(), 240u);
}

TEST(OperationObjectTest, SendAckFramesTheBodyAndKeepsTheResult) {
  SocketPair pair;
  R3IDizOreriOP op;
  op._socket_fd = pair.agent();
  op.SetErrorCode(77);
  ZAVIvidado ack;
  ack.FormatAckMsg(0);
  EXPECT_TRUE(op.SendAck(ack));
  EXPECT_EQ(op.GetErrorCode(), 77u);
  op._socket_fd = -1;
  EXPECT_EQ(AckBody(pair.ReadAll()), std::string("{\n\t\"error_code\" : 0\n}\n\0", 23));
}

TEST(OperationObjectTest, SendAckToAClosedPeerStores24) {
  SocketPair pair;
  pair.CloseServerSide();
  R3IDizOreriOP op;
  op._socket_fd = pair.agent();
  ZAVIvidado ack;
  ack.FormatAckMsg(0);
  EXPECT_FALSE(op.SendAck(ack));
  EXPECT_EQ(op.GetErrorCode(), 24u);
}

// How the roads on storage (backup files, exports, LUNs) take the end of their bounded
// work: one table for both, since the answer and the line logged hang on it.
TEST(OperationObjectTest, TheEndOfBoundedWorkAsTheRequestTakesIt) {
  enum Line { kNone, kDecidedLine, kGivenUpLine };
  const struct {
    D3ODivWorkEnd end;
    bool takes_decided;
    bool ended;
    bool decided;
    Line line;
  } cases[] = {
      {D3ODivWorkEnd::kEnded, true, true, false, kNone},
      {D3ODivWorkEnd::kEnded, false, true, false, kNone},
      // Logged by the work's thread already.
      {D3ODivWorkEnd::kThrew, true, false, false, kNone},
      {D3ODivWorkEnd::kThrew, false, false, false, kNone},
      {D3ODivWorkEnd::kDecided, true, false, true, kDecidedLine},
      // A caller that takes no decided answer fails as for work given up.
      {D3ODivWorkEnd::kDecided, false, false, false, kGivenUpLine},
      {D3ODivWorkEnd::kGivenUp, true, false, false, kGivenUpLine},
      {D3ODivWorkEnd::kGivenUp, false, false, false, kGivenUpLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.end) << " takes decided "
                                    << c.takes_decided);
    bool decided = false;
    std::vector<Line> logged;
    EXPECT_EQ(R3IDizOreriOP::_TookWorkEnd(
                  c.end, c.takes_decided ? &decided : nullptr,
                  [&] { logged.push_back(kDecidedLine); },
                  [&] { logged.push_back(kGivenUpLine); }),
              c.ended);
    EXPECT_EQ(decided, c.decided);
    EXPECT_EQ(logged, c.line == kNone ? std::vector<Line>{} : std::vector<Line>{c.line});
  }
}

TEST(OperationObjectTest, AgentAddressFromSettingsFile) {
  WithPrivateSettingsDir([] {
    const struct {
      const char* settings;
      std::string address;
    } kCases[] = {
        {nullptr, ""},
        {"<info><agent_ip>10.1.2.3</agent_ip></info>", "10.1.2.3"},
        {"<info><agent_ip>0.0.0.0</agent_ip></info>", ""},
        {"<info><agent_ip> 0.0.0.0</agent_ip></info>", " 0.0.0.0"},
        {"<info><temp_path>/t</temp_path><agent_ip>fd00::7</agent_ip></info>", "fd00::7"},
        {"<info/>", ""},
        {"<other><agent_ip>10.9.9.9</agent_ip></other>", ""},
        // Only the last search counts: a top-level element is found as well.
        {"<agent_ip>10.4.4.4</agent_ip>", "10.4.4.4"},
        {"<info><agent_ip>10.1.2.3", ""},
    };
    for (const auto& c : kCases) {
      WriteSettings(c.settings);
      SocketPair pair;
      R3IDizOreriOP op;
      op._socket_fd = pair.agent();
      op.SetErrorCode(5);
      EXPECT_TRUE(op.HandleGetCustomisedAgentIpMsg());
      EXPECT_EQ(op.GetErrorCode(), 0u);
      op._socket_fd = -1;
      const std::string expected =
          "{\n\t\"agent_ip\" : \"" + c.address + "\",\n\t\"error_code\" : 0\n}\n";
      EXPECT_EQ(AckBody(pair.ReadAll()), expected + std::string(1, '\0'))
          << (c.settings ? c.settings : "(no file)");
    }
  });
}

TEST(OperationObjectTest, AgentAddressReplyThatCannotBeSent) {
  WithPrivateSettingsDir([] {
    WriteSettings(nullptr);
    SocketPair pair;
    pair.CloseServerSide();
    R3IDizOreriOP op;
    op._socket_fd = pair.agent();
    EXPECT_FALSE(op.HandleGetCustomisedAgentIpMsg());
    EXPECT_EQ(op.GetErrorCode(), 24u);
  });
}

TEST(OperationObjectTest, RecoveryTempPathFromSettingsFile) {
  WithPrivateSettingsDir([] {
    const struct {
      const char* settings;
      std::string temp_path;
    } kCases[] = {
        {nullptr, ""},
        {"<info><temp_path>/data/scratch</temp_path></info>", "/data/scratch"},
        {"<info><agent_ip>1.2.3.4</agent_ip><temp_path>/x</temp_path></info>", "/x"},
        {"<info><temp_path></temp_path></info>", ""},
        {"<temp_path>/top</temp_path>", ""},
        {"<info><sub><temp_path>/deep</temp_path></sub></info>", ""},
        {"not xml", ""},
    };
    for (const auto& c : kCases) {
      WriteSettings(c.settings);
      EXPECT_EQ(GetVmRecoveryTmpPath(), c.temp_path) << (c.settings ? c.settings : "(no file)");
    }
    // Reading never creates the file.
    WriteSettings(nullptr);
    GetVmRecoveryTmpPath();
    EXPECT_NE(access(D3uAgentConfPath, F_OK), 0);
  });
}

class ReadLinkFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    std::ofstream(Path("file")) << "x";
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
  }

  zotest::TempDir dir_{"zo-readlink"};
};

TEST_F(ReadLinkFileTest, FollowsLinksToTheEnd) {
  Link("file", "rel");
  Link(Path("rel"), "abs-to-rel");
  Link("../file", "sub/up");
  Link("missing", "dangling");
  Link(Path("file"), "abs");
  const struct {
    std::string origin;
    std::string expected;
  } kCases[] = {
      {Path("file"), Path("file")},
      {Path("nothing-here"), Path("nothing-here")},
      {Path("abs"), Path("file")},
      {Path("rel"), Path("file")},  // relative targets count from the link's directory
      {Path("abs-to-rel"), Path("file")},
      {Path("sub/up"), Path("sub/../file")},
      {Path("dangling"), Path("missing")},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ReadLinkFile(c.origin), c.expected) << c.origin;
  }
}

TEST_F(ReadLinkFileTest, ACycleOfLinksEnds) {
  Link("b", "a");
  Link("a", "b");
  const std::string result = ReadLinkFile(Path("a"));
  EXPECT_TRUE(result == Path("a") || result == Path("b")) << result;
}

}  // namespace
