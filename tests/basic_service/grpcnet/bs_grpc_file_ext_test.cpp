// The remote copy task: a copy on a backed peer started, followed and
// stopped; the state rules against a scripted peer.
#include "bs_grpc_file_ext.h"

#include <gtest/gtest.h>

#include <chrono>

#include "bs_grpc_test_server.h"
#include "bs_time.h"
#include "zo_test_support.h"

namespace {

namespace gn = bs::grpcnet;
using zotest::GrpcTestServer;

TEST(RemoteCopyBacked, StartedQueriedAndStopped) {
  zotest::TempDir dir("bs_grpc_copy");
  ASSERT_FALSE(dir.path().empty());
  GrpcTestServer server(GrpcTestServer::kBacked);
  ASSERT_NE(server.port(), 0);
  std::string data(300000, 'r');
  ASSERT_TRUE(zotest::WriteFile(dir / "src", data));
  bs::BsGrpcFileCopyExt task(server.address());

  ASSERT_TRUE(task.CpFile(dir / "src", dir / "dst", 3, true).Ok());
  // The peer reports the end of its copy as a failure of its own (778899):
  // the task then forgets the copy.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int64_t size = -1, speed = -1;
  bs::BsStatus st = task.QuerySpeed(size, speed);
  while (st.Ok() && std::chrono::steady_clock::now() < deadline) {
    bs::time_helper::MSleep(5);
    st = task.QuerySpeed(size, speed);
  }
  EXPECT_EQ(st.ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(dir / "dst"), data);
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 11704);  // forgotten, no call

  // A copy that is still running is stopped on the peer.
  ASSERT_TRUE(task.CpFile(dir / "src", dir / "dst2", 3, true).Ok());
  auto starts = server.CallsOf("gFileCopyStart");
  ASSERT_EQ(starts.size(), 2u);
  gn::pFileCopyReq sent;
  ASSERT_TRUE(sent.ParseFromString(starts[1].messages[0]));
  EXPECT_EQ(sent.url_src_fname(), dir / "src");
  EXPECT_EQ(sent.url_dst_fname(), dir / "dst2");
  EXPECT_EQ(sent.flag(), 3);
  EXPECT_TRUE(task.Stop().Ok());
  gn::pFileCopyStopReq stop;
  ASSERT_TRUE(stop.ParseFromString(server.CallsOf("gFileCopyStop").at(0).messages.at(0)));
  EXPECT_EQ(stop.task_id(), 2);  // the peer numbers its copies from 1
  EXPECT_TRUE(task.Stop().Ok());  // idle again: nothing sent
  EXPECT_EQ(server.CallsOf("gFileCopyStop").size(), 1u);
}

class RemoteCopyScripted : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server_.port(), 0); }
  void StartReply(int id, int err_code, bool with_error) {
    gn::pFileCopyResp r;
    r.set_task_id(id);
    if (with_error) {
      r.mutable_error()->set_err_code(err_code);
      r.mutable_error()->set_err_desc("start says %d");
    }
    server_.Script("gFileCopyStart", r);
  }
  GrpcTestServer server_{GrpcTestServer::kScripted};
};

TEST_F(RemoteCopyScripted, StateRules) {
  bs::BsGrpcFileCopyExt task(server_.address());
  int64_t size = 1, speed = 1;
  bs::BsStatus st = task.QuerySpeed(size, speed);
  EXPECT_EQ(st.ErrorCode(), 11704);
  EXPECT_EQ(st.ErrorDesc(), "remote file copy is not exist.");
  EXPECT_TRUE(task.Stop().Ok());
  st = task.CpFile("a", "b", 3, false);
  EXPECT_EQ(st.ErrorCode(), 11703);
  EXPECT_EQ(st.ErrorDesc(), "grpc copy file not support async");
  EXPECT_TRUE(server_.Calls().empty());

  // A refused start leaves the task idle.
  StartReply(0, 11002, true);
  st = task.CpFile("a", "b", 3, true);
  EXPECT_EQ(st.ErrorCode(), 11002);
  EXPECT_EQ(st.ErrorDesc(), "start says %d");
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 11704);

  // Success with task_id 0: nothing to follow.
  StartReply(0, 0, false);
  ASSERT_TRUE(task.CpFile("a", "b", 3, true).Ok());
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 11704);

  // A record with code 0 is success: the number is taken.
  StartReply(7, 0, true);
  ASSERT_TRUE(task.CpFile("a", "b", 3, true).Ok());
  size_t before = server_.Calls().size();
  st = task.CpFile("c", "d", 3, true);
  EXPECT_EQ(st.ErrorCode(), 11709);
  EXPECT_EQ(st.ErrorDesc(), "grpc other task(7) already running");
  EXPECT_EQ(task.CpFile("c", "d", 3, false).ErrorCode(), 11703);  // sync is tested first
  EXPECT_EQ(server_.Calls().size(), before);

  gn::pFileCopyProgressResp progress;
  progress.set_task_id(99);  // not read
  progress.set_size(-5);
  progress.set_speed(1048576);
  server_.Script("gFileCopyQuery", progress);
  ASSERT_TRUE(task.QuerySpeed(size, speed).Ok());
  EXPECT_EQ(size, -5);
  EXPECT_EQ(speed, 1048576);
  gn::pFileCopyProgressReq asked;
  ASSERT_TRUE(asked.ParseFromString(server_.CallsOf("gFileCopyQuery").back().messages[0]));
  EXPECT_EQ(asked.task_id(), 7);

  // A failed stop keeps the copy; a successful one forgets it.
  gn::pFileCopyStopResp stop_failed;
  stop_failed.mutable_error()->set_err_code(11005);
  server_.Script("gFileCopyStop", stop_failed);
  EXPECT_EQ(task.Stop().ErrorCode(), 11005);
  EXPECT_EQ(task.CpFile("c", "d", 3, true).ErrorCode(), 11709);
  server_.Script("gFileCopyStop", gn::pFileCopyStopResp());
  EXPECT_TRUE(task.Stop().Ok());
  StartReply(8, 0, false);
  ASSERT_TRUE(task.CpFile("c", "d", 3, true).Ok());

  // Any failed query forgets the copy, an unanswered one included.
  gn::pFileCopyProgressResp failed;
  failed.mutable_error()->set_err_code(778899);
  server_.Script("gFileCopyQuery", failed);
  size = 3;
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 778899);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 11704);
  StartReply(9, 0, false);
  ASSERT_TRUE(task.CpFile("e", "f", 3, true).Ok());
  server_.Script("gFileCopyQuery", progress, grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
  st = task.QuerySpeed(size, speed);
  EXPECT_EQ(st.ErrorCode(), 11701);
  EXPECT_EQ(st.ErrorDesc(), "grpc error(13): broken");
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 11704);
}

TEST_F(RemoteCopyScripted, DestroyingAFollowingTaskSendsNothing) {
  StartReply(4, 0, false);
  {
    bs::BsGrpcFileCopyExt task(server_.address());
    ASSERT_TRUE(task.CpFile("a", "b", 3, true).Ok());
  }
  EXPECT_EQ(server_.Calls().size(), 1u);
}

TEST(RemoteCopyUnreachable, RefusedPort) {
  int port = zotest::RefusedPort();
  ASSERT_NE(port, 0);
  bs::BsGrpcFileCopyExt task("127.0.0.1:" + std::to_string(port));
  bs::BsStatus st = task.CpFile("a", "b", 3, true);
  EXPECT_EQ(st.ErrorCode(), 11701);
  EXPECT_EQ(st.ErrorDesc().rfind("grpc error(14): ", 0), 0u);
}

}  // namespace
