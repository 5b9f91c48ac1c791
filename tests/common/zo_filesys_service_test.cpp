// The agent's file-system functions, on the local host and through a proxy
// (the test server backed by the local file system), and with a proxy that
// cannot be reached.
#include "zo_filesys_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "bs_grpc_test_server.h"
#include "bs_time.h"
#include "zo_test_support.h"

namespace {

namespace gn = bs::grpcnet;

// The kept result of a copy task once its background copy has ended.
template <typename Task>
bs::BsStatus WaitEnded(Task* task) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int64_t size = 0, speed = 0;
  for (;;) {
    bs::BsStatus st = task->QuerySpeed(size, speed);
    if (st.Failure() && st.ErrorCode() != 11710) return st;
    if (std::chrono::steady_clock::now() > deadline) return bs::BsStatus(-1, "copy did not end");
    bs::time_helper::MSleep(5);
  }
}

// The three handles of a copy function, released in the required order.
template <typename Task>
struct Handles {
  bs::BsFileSystem* src = nullptr;
  bs::BsFileSystem* dst = nullptr;
  Task* task = nullptr;
  ~Handles() {
    delete task;
    delete src;
    delete dst;
  }
};

class ZoFilesysServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_NE(server_.port(), 0);
    std::filesystem::create_directories(P("tree/sub"));
    ASSERT_TRUE(zotest::WriteFile(P("tree/a.img"), std::string(300000, 'a')));
    ASSERT_TRUE(zotest::WriteFile(P("tree/sub/b"), "bee"));
    ASSERT_EQ(symlink(P("tree").c_str(), P("dirlink").c_str()), 0);
    std::filesystem::create_directories(P("backup"));
  }
  // Through the proxy when the parameter is true, else on the local host.
  std::string Addr() const { return GetParam() ? "127.0.0.1" : ""; }
  int Port() const { return GetParam() ? server_.port() : 0; }
  std::string P(const std::string& n) const { return dir_ / n; }

  zotest::TempDir dir_{"zo_fss"};
  zotest::GrpcTestServer server_{zotest::GrpcTestServer::kBacked};
};

TEST_P(ZoFilesysServiceTest, Queries) {
  EXPECT_EQ(GetProxyOsType(Addr(), Port()), "linux");
  bs::BsFileAttr attr;
  ASSERT_TRUE(GetAttr(Addr(), Port(), P("tree/a.img"), attr));
  EXPECT_EQ(attr.size, 300000u);
  EXPECT_FALSE(GetAttr(Addr(), Port(), P("missing"), attr));

  struct Case { std::string path; bool dir, reg; };
  const Case cases[] = {
      {P("tree"), true, false},
      {P("tree/a.img"), false, true},
      {P("dirlink"), false, false},  // a link is neither, whatever it points to
      {P("missing"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDir(Addr(), Port(), c.path), c.dir) << c.path;
    EXPECT_EQ(IsReg(Addr(), Port(), c.path), c.reg) << c.path;
  }

  std::vector<bs::DirChild> children;
  ASSERT_TRUE(ScanPath(Addr(), Port(), P("tree"), children));
  ASSERT_TRUE(ScanPath(Addr(), Port(), P("tree"), children));  // appended again
  std::vector<std::string> names;
  for (const auto& c : children) names.push_back(c.fname);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.img", "a.img", "sub", "sub"}));
  children.clear();
  ASSERT_TRUE(ScanPath(Addr(), Port(), P("tree/a.img"), children));  // no directory: nothing
  EXPECT_TRUE(children.empty());
  ASSERT_TRUE(ScanPath(Addr(), Port(), "", children));  // the root
  EXPECT_NE(std::find_if(children.begin(), children.end(),
                         [](const bs::DirChild& c) { return c.fname == "tmp"; }),
            children.end());
  EXPECT_FALSE(ScanPath(Addr(), Port(), P("missing"), children));
}

TEST_P(ZoFilesysServiceTest, CopyFileAndCopyDir) {
  struct Case { std::string parent; std::string target; };
  const Case cases[] = {{P("backup"), P("backup/a.img")}, {P("backup") + "/", P("backup//a.img")}};
  for (const auto& c : cases) {
    Handles<bs::BsFileCopy> h;
    ASSERT_TRUE(CopyFile(P("tree/a.img"), Addr(), Port(), c.parent, h.src, h.dst, h.task));
    ASSERT_NE(h.task, nullptr);
    EXPECT_EQ(WaitEnded(h.task).ErrorCode(), 778899);
    EXPECT_EQ(zotest::ReadFile(c.target), std::string(300000, 'a'));
    std::filesystem::remove(c.target);
  }

  Handles<bs::BsFileCopy> missing;
  ASSERT_TRUE(CopyFile(P("none"), Addr(), Port(), P("backup"), missing.src, missing.dst, missing.task));
  EXPECT_EQ(WaitEnded(missing.task).ErrorCode(), 11002);  // the task holds the failure

  Handles<bs::BsDirCopy> d;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CopyDir(P("tree"), Addr(), Port(), P("backup"), d.src, d.dst, d.task));
  bs::BsStatus st = WaitEnded(d.task);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(st.ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("backup/tree/a.img")), std::string(300000, 'a'));
  EXPECT_EQ(zotest::ReadFile(P("backup/tree/sub/b")), "bee");
}

INSTANTIATE_TEST_SUITE_P(LocalAndProxy, ZoFilesysServiceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Proxy" : "Local");
                         });

TEST(ZoFilesysServiceWindows, CopyFileUsesThePeersSeparator) {
  zotest::GrpcTestServer server(zotest::GrpcTestServer::kScripted);
  ASSERT_NE(server.port(), 0);
  zotest::TempDir dir("zo_fss_win");
  ASSERT_TRUE(zotest::WriteFile(dir / "disk.img", "x"));
  gn::pFsInfoResp info;
  info.set_os_type("windows");
  server.Script("gFsInfo", info);
  server.ScriptWrite("gSeqWrite", -1, gn::pCommonResp());
  EXPECT_EQ(GetProxyOsType("127.0.0.1", server.port()), "windows");
  Handles<bs::BsFileCopy> h;
  ASSERT_TRUE(CopyFile(dir / "disk.img", "127.0.0.1", server.port(), "D:\\backup", h.src, h.dst, h.task));
  EXPECT_EQ(WaitEnded(h.task).ErrorCode(), 778899);
  auto writes = server.CallsOf("gSeqWrite");
  ASSERT_EQ(writes.size(), 1u);
  gn::pSeqWriterReq first;
  ASSERT_TRUE(first.ParseFromString(writes[0].messages.at(0)));
  EXPECT_EQ(first.info().fname(), "D:\\backup\\disk.img");
  EXPECT_EQ(first.info().flag(), 3);
}

TEST(ZoFilesysServiceUnreachable, ProxyThatRefuses) {
  zotest::TempDir dir("zo_fss_down");
  ASSERT_TRUE(zotest::WriteFile(dir / "f", "x"));
  int port = zotest::RefusedPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(GetProxyOsType("127.0.0.1", port), "");
  EXPECT_FALSE(IsDir("127.0.0.1", port, "/"));
  std::vector<bs::DirChild> children;
  EXPECT_FALSE(ScanPath("127.0.0.1", port, "/", children));
  EXPECT_TRUE(children.empty());

  bs::BsFileSystem* src = reinterpret_cast<bs::BsFileSystem*>(1);
  bs::BsFileSystem* dst = src;
  bs::BsFileCopy* task = reinterpret_cast<bs::BsFileCopy*>(1);
  EXPECT_FALSE(CopyFile(dir / "f", "127.0.0.1", port, "/backup", src, dst, task));
  EXPECT_TRUE(src == nullptr && dst == nullptr && task == nullptr);

  // The directory copy starts on its own thread; the failure shows in the task.
  int port2 = zotest::RefusedPort();
  Handles<bs::BsDirCopy> d;
  ASSERT_TRUE(CopyDir(dir.path(), "127.0.0.1", port2, "/backup", d.src, d.dst, d.task));
  EXPECT_EQ(WaitEnded(d.task).ErrorCode(), 11701);
}

}  // namespace
