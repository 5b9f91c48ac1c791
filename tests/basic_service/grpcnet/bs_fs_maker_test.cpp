// The file-system factory: URL tables, and what the made objects reach.
#include "bs_fs_maker.h"

#include <gtest/gtest.h>

#include <memory>

#include "bs_grpc_file.h"
#include "bs_grpc_file_ext.h"
#include "bs_grpc_test_server.h"

namespace {

namespace gn = bs::grpcnet;

// The URL is parsed first, so a malformed one fails with the parser's code 11705 and its
// description. A well-formed URL with a scheme the factory does not know gets -1. Scheme names are
// case-sensitive, so "LOCAL" is refused, and a bare path fails with an empty scheme name in the
// message.
TEST(BsFsMaker, UrlTable) {
  struct Case { std::string url; int code; std::string desc; std::string scheme; };
  const Case cases[] = {
      {"local:/", 0, "", "local"},
      {"local://anyhost/any/path", 0, "", "local"},
      {"grpc://host1:7000", 0, "", "grpc"},
      {"grpc://host1", 0, "", "grpc"},
      {"grpc://[fe80::1]:7000", 0, "", "grpc"},
      {"local:", 11705, "url(local:) scheme must be followed by authority or path", ""},
      {"LOCAL:/", -1, "scheme LOCAL is not support", ""},
      {"/data", -1, "scheme  is not support", ""},
      {"http://host1/", -1, "scheme http is not support", ""},
      {"grpc://host1:abc", 11705, "bad or invalid port number abc", ""},
  };
  for (const auto& c : cases) {
    bs::BsFileSystem* fs = nullptr;
    bs::BsStatus st = bs::BsFsMaker::MakeFsByUrlName(c.url, fs);
    // The caller owns the object that was made. On failure the pointer must still be null, or this
    // owner would delete something it was not given.
    std::unique_ptr<bs::BsFileSystem> own(fs);
    EXPECT_EQ(st.ErrorCode(), c.code) << c.url;
    EXPECT_EQ(st.ErrorDesc(), c.desc) << c.url;
    if (c.code != 0) {
      EXPECT_EQ(fs, nullptr) << c.url;
      continue;
    }
    ASSERT_NE(fs, nullptr) << c.url;
    if (c.scheme == "local") {
      bs::FsInfo info;
      ASSERT_TRUE(fs->GetFsInfo(info).Ok());  // local: answers without a peer
      EXPECT_EQ(info.scheme, "local") << c.url;
    } else {
      // A remote object cannot answer GetFsInfo without a peer, so its type is checked instead.
      EXPECT_NE(dynamic_cast<bs::GrpcNetFileSystem*>(fs), nullptr) << c.url;
    }
  }
}

TEST(BsFsMaker, MadeRemoteObjectsReachThePeerAtTheUrlsPort) {
  // Declared first, the server is destroyed last, after the clients that talk to it.
  zotest::GrpcTestServer server(zotest::GrpcTestServer::kScripted);
  ASSERT_NE(server.port(), 0);
  gn::pFsInfoResp info;
  info.set_os_type("windows");
  server.Script("gFsInfo", info);
  bs::BsFileSystem* fs = nullptr;
  // The port in the URL must reach the client, and the path "/x" must not get in the way.
  ASSERT_TRUE(bs::BsFsMaker::MakeFsByUrlName("grpc://127.0.0.1:" + std::to_string(server.port()) + "/x", fs).Ok());
  std::unique_ptr<bs::BsFileSystem> own(fs);
  bs::FsInfo got;
  ASSERT_TRUE(fs->GetFsInfo(got).Ok());
  EXPECT_EQ(got.os_type, "windows");

  gn::pFileCopyResp started;
  started.set_task_id(3);
  server.Script("gFileCopyStart", started);
  bs::BsFileCopy* copy = nullptr;
  ASSERT_TRUE(bs::BsFsMaker::MakeRemoteFileCopy("127.0.0.1", server.port(), copy).Ok());
  std::unique_ptr<bs::BsFileCopy> own_copy(copy);
  EXPECT_TRUE(copy->CpFile("a", "b", 3, true).Ok());
  // One copy object runs one copy: the second CpFile is refused although its arguments are the
  // same.
  EXPECT_EQ(copy->CpFile("a", "b", 3, true).ErrorCode(), 11709);  // the remote task's rule

  bs::BsFileSystem* direct = nullptr;
  ASSERT_TRUE(bs::BsFsMaker::MakeGrpcNetFs("127.0.0.1", server.port(), direct).Ok());
  std::unique_ptr<bs::BsFileSystem> own_direct(direct);
  // The answer scripted above serves this second client as well, so it is not used up by the first
  // call.
  ASSERT_TRUE(direct->GetFsInfo(got).Ok());
  EXPECT_EQ(got.os_type, "windows");
}

TEST(BsFsMaker, RefusedPortShowsAtTheFirstCall) {
  int port = zotest::RefusedPort();
  ASSERT_NE(port, 0);
  bs::BsFileSystem* fs = nullptr;
  // Making the object succeeds with nobody listening, so an Ok status from the factory does not
  // mean that the peer is there.
  ASSERT_TRUE(bs::BsFsMaker::MakeFsByUrlName("grpc://127.0.0.1:" + std::to_string(port), fs).Ok());
  std::unique_ptr<bs::BsFileSystem> own(fs);
  bs::FsInfo info;
  bs::BsStatus st = fs->GetFsInfo(info);
  EXPECT_EQ(st.ErrorCode(), 11701);
  // Code 14 is gRPC's UNAVAILABLE. Searching backwards from position 0 tests for a prefix, which
  // leaves the rest of the message, worded by gRPC, open.
  EXPECT_EQ(st.ErrorDesc().rfind("grpc error(14): ", 0), 0u);
}

}  // namespace
