// The remote file system and its streams against the test server: round
// trips on a backed peer, exact requests and odd replies from a scripted one,
// and a peer that is not there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "bs_file_copy.h"
#include "bs_grpc_file.h"
#include "bs_grpc_test_server.h"
#include "bs_time.h"
#include "zo_test_support.h"

namespace {

namespace gn = bs::grpcnet;
using zotest::GrpcTestServer;

// Gives n bytes that repeat from run to run. The factor 37 spreads neighbouring bytes, and the xor
// with i >> 9 makes one 512-byte block differ from the next: byte 0 is 0, byte 1 is 37, byte 512
// is 1.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37) ^ (i >> 9));
  return s;
}

// Runs the client against a server that works on the real disk, so a test can check a remote call
// by looking at the same path directly. Members are destroyed in reverse order: the client goes
// first, then the server, then the directory.
class BackedTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests may use fs_ without a
  // null check. The port must be known before the client is built.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "temp dir";
    ASSERT_NE(server_.port(), 0) << "test server did not start";
    fs_ = std::make_unique<bs::GrpcNetFileSystem>("127.0.0.1", server_.port());
  }
  std::string P(const std::string& name) const { return dir_ / name; }
  zotest::TempDir dir_{"bs_grpc"};
  GrpcTestServer server_{GrpcTestServer::kBacked};
  std::unique_ptr<bs::GrpcNetFileSystem> fs_;
};

// The steps build on each other: the file written first is truncated, inspected, then moved into
// the new directory, so a step can't be moved or dropped without looking at those after it.
TEST_F(BackedTest, FileOperationsRoundTrip) {
  bs::FsInfo info;
  ASSERT_TRUE(fs_->GetFsInfo(info).Ok());
  EXPECT_EQ(info.version, "1.0");
  EXPECT_EQ(info.os_type, "linux");
  EXPECT_EQ(info.scheme, "local");  // the peer's, not "grpc"

  ASSERT_TRUE(fs_->WriteAll(P("f"), "hello remote").Ok());
  EXPECT_EQ(zotest::ReadFile(P("f")), "hello remote");
  std::string back = "pre:";
  ASSERT_TRUE(fs_->ReadAll(P("f"), back).Ok());
  EXPECT_EQ(back, "pre:hello remote");  // appended
  int64_t size = 0;
  ASSERT_TRUE(fs_->FileSize(P("f"), size).Ok());
  EXPECT_EQ(size, 12);
  EXPECT_TRUE(fs_->FileExist(P("f")));
  EXPECT_FALSE(fs_->FileExist(P("nothing")));
  // Cuts "hello remote" from 12 bytes to 5; the attribute check below relies on that size.
  ASSERT_TRUE(fs_->Truncate(P("f"), 5).Ok());
  EXPECT_EQ(zotest::ReadFile(P("f")), "hello");

  bs::BsFileAttr attr;
  ASSERT_TRUE(fs_->GetAttr(P("f"), attr).Ok());
  // The reference values come from a direct lstat on the same path, so inode, mode and time are
  // compared with the disk and not with fixed numbers.
  struct stat st;
  ASSERT_EQ(lstat(P("f").c_str(), &st), 0);
  EXPECT_EQ(attr.size, 5u);
  EXPECT_EQ(attr.ino, st.st_ino);
  EXPECT_EQ(attr.mode, st.st_mode);
  EXPECT_EQ(attr.mtime, static_cast<uint64_t>(st.st_mtime));

  // d does not exist yet, so the flag must make the parent as well as e. The rename then puts g
  // beside e, which gives d the two entries counted below: 2 already in the vector + 2 = 4.
  ASSERT_TRUE(fs_->MkDir(P("d/e"), true).Ok());
  ASSERT_TRUE(fs_->Rename(P("f"), P("d/g")).Ok());
  std::vector<bs::DirChild> children(2);
  ASSERT_TRUE(fs_->GetChildren(P("d"), children).Ok());
  ASSERT_EQ(children.size(), 4u);  // the two already there stay in front
  EXPECT_TRUE(children[0].fname.empty() && children[1].fname.empty());
  ASSERT_TRUE(fs_->DelFile(P("d/g")).Ok());
  EXPECT_FALSE(std::filesystem::exists(P("d/g")));
  // The order matters: g is deleted first and d/e is empty, so the removal without the flag can
  // succeed before d itself goes.
  ASSERT_TRUE(fs_->RmDir(P("d/e"), false).Ok());
  ASSERT_TRUE(fs_->RmDir(P("d"), true).Ok());
  EXPECT_FALSE(std::filesystem::exists(P("d")));

  // The command's output replaces the old text, unlike ReadAll, which appends. The shell's printf
  // turns the escape into a byte of value 1, so a control character must survive the trip.
  std::string out = "old";
  ASSERT_TRUE(fs_->System("printf 'a\\001b'", out).Ok());
  EXPECT_EQ(out, "a\001b");

  // An empty file is a success that appends nothing, so the text already in the buffer stays.
  std::string empty = "keep";
  ASSERT_TRUE(zotest::WriteFile(P("empty"), ""));
  ASSERT_TRUE(fs_->ReadAll(P("empty"), empty).Ok());
  EXPECT_EQ(empty, "keep");
}

// The out parameters start with marker values, so that a failed call which writes to them is
// noticed at the end.
TEST_F(BackedTest, PeerFailuresComeBackWithThePeersCodeAndText) {
  const std::string missing = P("missing");
  std::string buf = "untouched";
  int64_t size = 7;
  bs::BsFileAttr attr;
  attr.size = 9;
  std::vector<bs::DirChild> children;
  struct Case { const char* what; bs::BsStatus st; int code; std::string text; };
  // The calls run while this table is being filled, from top to bottom, and the loop below just
  // compares stored results. Errno 2 is ENOENT: a missing file, a missing parent for MkDir and
  // WriteAll, a missing source for Rename. The texts are compared whole, including the newline
  // that ends the one for GetChildren.
  const Case cases[] = {
      {"FileSize", fs_->FileSize(missing, size), 11002, "stat file(" + missing + ") failed, errno(2)"},
      {"GetAttr", fs_->GetAttr(missing, attr), 11002, "get file(" + missing + ") attr failed. errno: 2"},
      {"GetChildren", fs_->GetChildren(missing, children), 11002,
       "can not opendir " + missing + ", err(2)\n"},
      {"ReadAll", fs_->ReadAll(missing, buf), 11002, "fopen file(" + missing + ") failed, errno(2)"},
      {"MkDir", fs_->MkDir(P("no/such"), false), 11002, "mkdir " + P("no/such") + " failed: 2"},
      {"Rename", fs_->Rename(missing, P("x")), 11002,
       "rename " + missing + " to " + P("x") + " failed, err: 2"},
      {"WriteAll", fs_->WriteAll(P("no/such"), "x"), 11002,
       "fopen file(" + P("no/such") + ") failed, errno(2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.st.ErrorCode(), c.code) << c.what;
    EXPECT_EQ(c.st.ErrorDesc(), c.text) << c.what;
  }
  // Nothing was touched by the failures: buffer, size, attributes and listing still hold what they
  // held before the calls.
  EXPECT_EQ(buf, "untouched");
  EXPECT_EQ(size, 7);
  EXPECT_EQ(attr.size, 9u);
  EXPECT_TRUE(children.empty());
}

TEST_F(BackedTest, StreamsAndTheirLimits) {
  // WriteAll: up to 2 MiB as one message; one byte more is refused before any call.
  std::string big = Pattern(2097152);
  ASSERT_TRUE(fs_->WriteAll(P("big"), big).Ok());
  EXPECT_EQ(zotest::ReadFile(P("big")), big);
  // The count is taken after the good write, so an equal count afterwards proves that the
  // 2097153-byte write was refused in the client.
  size_t calls = server_.Calls().size();
  bs::BsStatus st = fs_->WriteAll(P("big2"), big + "x");
  EXPECT_EQ(st.ErrorCode(), -1);
  EXPECT_EQ(st.ErrorDesc(), "fname " + P("big2") + " write buf 2097153 to big.");
  EXPECT_EQ(server_.Calls().size(), calls);

  bs::FileRandomWriter* rw = nullptr;
  // The writes arrive out of order and leave a gap: "cd" goes to offset 4, "ab" to offset 0, and
  // bytes 2 and 3 read back as zeros. The expected string is given its length, 6, because it holds
  // zero bytes. The caller owns the writer and deletes it.
  ASSERT_TRUE(fs_->MakeRandonWriter(P("r"), 3, rw).Ok());
  ASSERT_TRUE(rw->Write("cd", 2, 4).Ok());
  ASSERT_TRUE(rw->Write("ab", 2, 0).Ok());
  ASSERT_TRUE(rw->Flush().Ok());
  ASSERT_TRUE(rw->Done().Ok());
  ASSERT_TRUE(rw->Done().Ok());  // a second Done makes no call
  delete rw;
  EXPECT_EQ(zotest::ReadFile(P("r")), std::string("ab\0\0cd", 6));

  bs::FileSeqReader* raw = nullptr;
  ASSERT_TRUE(fs_->MakeSeqReader(P("big"), raw).Ok());
  std::unique_ptr<bs::FileSeqReader> reader(raw);
  char buf[100000];
  size_t got = 0;
  std::string joined;
  // The end of the file is itself a failing status, 778899, so the loop stops on failure and the
  // code is checked afterwards to tell the end from a real error. Only the first got bytes of buf
  // belong to a read.
  for (;;) {
    st = reader->Read(buf, sizeof(buf), got);
    if (st.Failure()) break;
    joined.append(buf, got);
  }
  EXPECT_EQ(st.ErrorCode(), 778899);
  EXPECT_EQ(joined, big);
  EXPECT_EQ(reader->Read(buf, sizeof(buf), got).ErrorCode(), 778899);  // stays at the end
  st = reader->Skip(1);
  EXPECT_EQ(st.ErrorCode(), 11703);
  EXPECT_EQ(st.ErrorDesc(), "interface(Skip) not implement.");

  // The unsupported kinds must leave the caller's pointer null, so there is nothing to delete
  // after the refusal.
  bs::FileRandomReader* rr = nullptr;
  st = fs_->MakeRandomReader(P("big"), rr);
  EXPECT_EQ(st.ErrorCode(), 11703);
  EXPECT_EQ(st.ErrorDesc(), "interface(MakeRandomReader) not implement.");
  bs::FileRandomAccess* ra = nullptr;
  st = fs_->MakeRandomAccess(P("ra"), 3, ra);
  EXPECT_EQ(st.ErrorCode(), 11703);
  EXPECT_EQ(st.ErrorDesc(), "interface(MakeRandomAccess) not implement.");
  EXPECT_TRUE(rr == nullptr && ra == nullptr);
  EXPECT_FALSE(std::filesystem::exists(P("ra")));  // nothing opened locally either
}

// Copies a file up and then the uploaded file down again, so both directions are checked against
// the same data. A synchronous copy that has finished returns 778899, not 0.
TEST_F(BackedTest, CopyTaskCopiesBetweenLocalAndRemote) {
  std::string data = Pattern(700000);
  ASSERT_TRUE(zotest::WriteFile(P("src"), data));
  bs::BsFileSystem local;
  {
    // The inner block destroys the copy task before the file and the recorded calls are examined.
    bs::BsFileCopy up(&local, fs_.get());
    EXPECT_EQ(up.CpFile(P("src"), P("up"), 3, false).ErrorCode(), 778899);
  }
  EXPECT_EQ(zotest::ReadFile(P("up")), data);
  // The writer sent the name and flags alone, then one message per chunk read.
  auto writes = server_.CallsOf("gSeqWrite");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].messages.size(), 1u + 6u);  // 5 x 131072 + 44640
  gn::pSeqWriterReq first;
  ASSERT_TRUE(first.ParseFromString(writes[0].messages[0]));
  EXPECT_EQ(first.info().fname(), P("up"));
  EXPECT_EQ(first.info().flag(), 3);
  EXPECT_TRUE(first.data().empty());

  // The remote side is now the source. It reads the file made by the upload, so this half depends
  // on the first.
  bs::BsFileCopy down(fs_.get(), &local);
  EXPECT_EQ(down.CpFile(P("up"), P("down"), 3, false).ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("down")), data);
}

// Here the peer gives the replies a test has set and records what it receives, so no file is
// involved on its side. A method with no reply set answers as unimplemented.
class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0) << "test server did not start";
    fs_ = std::make_unique<bs::GrpcNetFileSystem>("127.0.0.1", server_.port());
  }
  GrpcTestServer server_{GrpcTestServer::kScripted};
  std::unique_ptr<bs::GrpcNetFileSystem> fs_;
};

TEST_F(ScriptedTest, RequestsCarryExactlyTheArguments) {
  // An empty reply has no error record and counts as success. One scripted reply serves several
  // calls: gMkDir is set once and called twice.
  gn::pCommonResp ok;
  for (const char* m : {"gMkDir", "gRmDir", "gTruncate", "gRename", "gDeleteFile"}) server_.Script(m, ok);
  gn::pFsInfoResp info;
  server_.Script("gFsInfo", info);
  bs::FsInfo fi;
  ASSERT_TRUE(fs_->MkDir("/m", true).Ok());
  ASSERT_TRUE(fs_->MkDir("/m", false).Ok());
  ASSERT_TRUE(fs_->RmDir("/r", true).Ok());
  ASSERT_TRUE(fs_->RmDir("/r", false).Ok());
  ASSERT_TRUE(fs_->Truncate("/t", 0).Ok());
  ASSERT_TRUE(fs_->Truncate("/t", 300).Ok());
  ASSERT_TRUE(fs_->Rename("/o", "/n").Ok());
  ASSERT_TRUE(fs_->DelFile("").Ok());
  ASSERT_TRUE(fs_->GetFsInfo(fi).Ok());
  struct Expect { const char* method; std::string hex; };
  // Fields at their default are not sent, so a false flag, a length of 0 and an empty name leave
  // no bytes. For MkDir with true, 0a 02 2f 6d is field 1 with the two bytes "/m", and 10 01 is
  // field 2 with value 1. The length 300 is ac 02: its low seven bits, 2c, with the continuation
  // bit, then 2. GetFsInfo takes no path but sends "/".
  const Expect expect[] = {
      {"gMkDir", "0a 02 2f 6d 10 01"}, {"gMkDir", "0a 02 2f 6d"},
      {"gRmDir", "0a 02 2f 72 10 01"}, {"gRmDir", "0a 02 2f 72"},
      {"gTruncate", "0a 02 2f 74"},    {"gTruncate", "0a 02 2f 74 10 ac 02"},
      {"gRename", "0a 02 2f 6f 12 02 2f 6e"}, {"gDeleteFile", ""},
      {"gFsInfo", "0a 01 2f"},
  };
  // Calls are compared by position, so the table must keep the order of the calls above.
  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), std::size(expect));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, expect[i].method);
    std::string hex;
    // The unsigned type matters: as a signed char, ac would be negative and the shift would give
    // an index outside the digit table.
    for (unsigned char c : calls[i].messages[0]) {
      static const char d[] = "0123456789abcdef";
      if (!hex.empty()) hex += ' ';
      hex += d[c >> 4];
      hex += d[c & 15];
    }
    EXPECT_EQ(hex, expect[i].hex) << expect[i].method << " #" << i;
  }
}

TEST_F(ScriptedTest, RepliesAreReadByThePresenceOfTheirErrorRecord) {
  gn::pFileSizeReuslt size_zero_code;
  size_zero_code.set_file_size(42);
  // Setting the text alone creates the record and leaves its code at 0. The size sent beside it
  // must still be taken.
  size_zero_code.mutable_error()->set_err_desc("a note");
  server_.Script("gFileSize", size_zero_code);
  int64_t size = 0;
  bs::BsStatus st = fs_->FileSize("/x", size);
  EXPECT_TRUE(st.Ok());  // a record with code 0 is success
  EXPECT_EQ(size, 42);

  gn::pDirChildren listing;
  // The client drops "." and ".." wherever they stand and keeps the order of the rest, so four
  // entries become "a" and "b".
  for (const char* n : {".", "a", "..", "b"}) {
    gn::pDirChild* c = listing.add_children();
    c->set_fname(n);
    c->set_mode(0x4000);
  }
  server_.Script("gGetChildren", listing);
  std::vector<bs::DirChild> children;
  ASSERT_TRUE(fs_->GetChildren("/d", children).Ok());
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].fname, "a");
  EXPECT_EQ(children[1].fname, "b");

  gn::pFileAttrResp attr_resp;
  // Negative numbers keep their bits when they go into the unsigned attributes: uid -1 becomes
  // 0xFFFFFFFF in 32 bits, size -2 becomes 2^64 - 2.
  attr_resp.set_uid(-1);
  attr_resp.set_size(-2);
  server_.Script("gFileAttr", attr_resp);
  bs::BsFileAttr attr;
  ASSERT_TRUE(fs_->GetAttr("/a", attr).Ok());
  EXPECT_EQ(attr.uid, 0xFFFFFFFFu);
  EXPECT_EQ(attr.size, 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(attr.blocksize, 0u);  // carried over as sent

  gn::pFileIsExistResult exists;
  server_.Script("gFileExist", exists);  // flag 0 leaves the reply empty
  EXPECT_FALSE(fs_->FileExist("/e"));
  // A flag other than 0 means the file exists, not just the value 1.
  exists.set_flag(7);
  server_.Script("gFileExist", exists);
  EXPECT_TRUE(fs_->FileExist("/e"));
}

// No reply is scripted, so the peer answers with status 12 and an empty message, which leaves
// nothing after the colon. FileExist has no status to return: a failed call looks the same as a
// missing file.
TEST_F(ScriptedTest, UnimplementedMethodsAreNetworkFailures) {
  int64_t size = 5;
  bs::BsStatus st = fs_->FileSize("/x", size);
  EXPECT_EQ(st.ErrorCode(), 11701);
  EXPECT_EQ(st.ErrorDesc(), "grpc error(12): ");
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(fs_->FileExist("/x"));
  std::string out = "kept";
  EXPECT_EQ(fs_->System("true", out).ErrorCode(), 11701);
  EXPECT_EQ(out, "kept");
}

TEST_F(ScriptedTest, ReadStreamMessagesErrorsAndEnd) {
  gn::pSeqReadResp one, empty, failed, two;
  one.set_data("abc");
  failed.mutable_error()->set_err_code(11002);
  failed.mutable_error()->set_err_desc("gone %s");
  two.set_data("de");
  // Each Read takes one message: "abc", then an empty success, then the error record, then "de".
  // The error record belongs to its own Read and does not close the stream. The fifth Read finds
  // the stream ended with OK and gives 778899.
  server_.ScriptRead({one, empty, failed, two}, grpc::Status::OK);
  bs::FileSeqReader* raw = nullptr;
  ASSERT_TRUE(fs_->MakeSeqReader("/f", raw).Ok());
  std::unique_ptr<bs::FileSeqReader> reader(raw);
  std::string buf = "old";
  ASSERT_TRUE(reader->Read(buf).Ok());
  EXPECT_EQ(buf, "abc");  // replaced, not appended
  ASSERT_TRUE(reader->Read(buf).Ok());
  EXPECT_EQ(buf, "");
  buf = "keep";
  bs::BsStatus st = reader->Read(buf);
  EXPECT_EQ(st.ErrorCode(), 11002);
  EXPECT_EQ(st.ErrorDesc(), "gone %s");
  EXPECT_EQ(buf, "keep");
  ASSERT_TRUE(reader->Read(buf).Ok());  // the stream goes on
  EXPECT_EQ(buf, "de");
  EXPECT_EQ(reader->Read(buf).ErrorCode(), 778899);
  gn::pIoFileInfo sent;
  ASSERT_TRUE(sent.ParseFromString(server_.CallsOf("gSeqRead").at(0).messages.at(0)));
  EXPECT_EQ(sent.fname(), "/f");
  EXPECT_EQ(sent.flag(), 0);

  // When the stream ends with a failed status, the text is built from the status details and not
  // from its message: "details here" appears and "msg" does not. The third stream has no details,
  // so its text stops after the prefix.
  server_.ScriptRead({}, grpc::Status(grpc::StatusCode::DATA_LOSS, "msg", "details here"));
  ASSERT_TRUE(fs_->MakeSeqReader("/g", raw).Ok());
  reader.reset(raw);
  st = reader->Read(buf);
  EXPECT_EQ(st.ErrorCode(), 11701);
  EXPECT_EQ(st.ErrorDesc(), "grpc net error: details here");
  EXPECT_EQ(reader->Read(buf).ErrorCode(), 11701);  // no second finish

  server_.ScriptRead({}, grpc::Status(grpc::StatusCode::DATA_LOSS, "msg"));
  ASSERT_TRUE(fs_->MakeSeqReader("/h", raw).Ok());
  reader.reset(raw);
  EXPECT_EQ(reader->Read(buf).ErrorDesc(), "grpc net error: ");
}

TEST_F(ScriptedTest, CopyWritesNothingForAnErrorRecordWithCodeZero) {
  gn::pSeqReadResp one, note, two;
  one.set_data(std::string(1000, 'a'));
  note.mutable_error()->set_err_desc("a note");  // code 0: a success without data
  two.set_data(std::string(1000, 'b'));
  // The middle message must add no bytes: 1000 + 0 + 1000 gives 2000. Writing the previous chunk
  // once more would give 3000.
  server_.ScriptRead({one, note, two}, grpc::Status::OK);
  zotest::TempDir dir("bs_grpc_note");
  ASSERT_FALSE(dir.path().empty());
  bs::BsFileSystem local;
  bs::BsFileCopy down(fs_.get(), &local);
  EXPECT_EQ(down.CpFile("/f", dir / "down", 3, false).ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(dir / "down"), std::string(1000, 'a') + std::string(1000, 'b'));
}

TEST_F(ScriptedTest, WriteStreamsSendOneMessagePerWrite) {
  gn::pCommonResp ok;
  // With -1 the peer takes the messages until the client is done; the early-end test below passes
  // 1 instead, which stops it after the first.
  server_.ScriptWrite("gSeqWrite", -1, ok);
  server_.ScriptWrite("gRandWrite", -1, ok);
  bs::FileSeqWriter* sw = nullptr;
  ASSERT_TRUE(fs_->MakeSeqWriter("", 0, sw).Ok());
  // A write of no bytes is still sent as a message of its own, which is why three messages are
  // expected below.
  ASSERT_TRUE(sw->Write("", 0).Ok());
  ASSERT_TRUE(sw->Write("xy", 2).Ok());
  int64_t offset = 0;
  EXPECT_EQ(sw->TellSeek(offset).ErrorCode(), 11703);
  ASSERT_TRUE(sw->Done().Ok());
  delete sw;
  bs::FileRandomWriter* rw = nullptr;
  ASSERT_TRUE(fs_->MakeRandonWriter("/a", 3, rw).Ok());
  ASSERT_TRUE(rw->Write("abc", 3, 5).Ok());
  ASSERT_TRUE(rw->Write("", 0, 0).Ok());
  delete rw;  // without Done: the stream is still finished in order

  auto seq = server_.CallsOf("gSeqWrite");
  auto rnd = server_.CallsOf("gRandWrite");
  ASSERT_EQ(seq.size(), 1u);
  ASSERT_EQ(rnd.size(), 1u);
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      static const char d[] = "0123456789abcdef";
      if (!out.empty()) out += ' ';
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out;
  };
  ASSERT_EQ(seq[0].messages.size(), 3u);
  // The first message has its info record even when name and flag are defaults, hence 0a 00 and
  // not an empty message. Later messages have no such record: 12 02 78 79 is field 2 with "xy".
  EXPECT_EQ(hex(seq[0].messages[0]), "0a 00");
  EXPECT_EQ(hex(seq[0].messages[1]), "");
  EXPECT_EQ(hex(seq[0].messages[2]), "12 02 78 79");
  ASSERT_EQ(rnd[0].messages.size(), 3u);
  EXPECT_EQ(hex(rnd[0].messages[0]), "0a 06 0a 02 2f 61 10 03");
  // Field 2 holds "abc" and 18 05 is field 3, the offset 5. The next write has no data and offset
  // 0, both defaults, so its message is empty.
  EXPECT_EQ(hex(rnd[0].messages[1]), "12 03 61 62 63 18 05");
  EXPECT_EQ(hex(rnd[0].messages[2]), "");
}

// Writes until a message cannot go out (the peer ended the call after reading
// only the first one); gives that Write's status.
bs::BsStatus WriteUntilRefused(bs::FileSeqWriter* w) {
  // A write can succeed after the peer has ended the call, since the client learns of the end a
  // little later. So the loop tries up to 400 chunks of 64 KiB, 25 MiB in all, and from the 22nd
  // on pauses 5 ms after each to let the news arrive.
  std::string chunk(65536, 'x');
  for (int i = 0; i < 400; ++i) {
    bs::BsStatus st = w->Write(chunk.data(), chunk.size());
    if (st.Failure()) return st;
    if (i > 20) bs::time_helper::MSleep(5);
  }
  // Reached if no write was refused; the caller's code check then fails.
  return bs::BsStatusOk;
}

TEST_F(ScriptedTest, AWriterWhosePeerEndedEarlyFails) {
  struct Case { const char* what; gn::pCommonResp reply; grpc::Status status; int code; std::string text; };
  gn::pCommonResp plain, with_error, zero_error;
  with_error.mutable_error()->set_err_code(11028);
  with_error.mutable_error()->set_err_desc("disk full");
  // Creates a record with nothing set. Its code is 0, yet it must not turn a refused write into a
  // success.
  zero_error.mutable_error();
  const Case cases[] = {
      {"ended with OK", plain, grpc::Status::OK, 11701, "grpc stream closed by peer"},
      {"ended with OK and a code-0 record", zero_error, grpc::Status::OK, 11701,
       "grpc stream closed by peer"},
      {"ended with an error record", with_error, grpc::Status::OK, 11028, "disk full"},
      {"ended with a failed status", plain, grpc::Status(grpc::StatusCode::ABORTED, "stop"), 11701,
       "grpc error(10): stop"},
  };
  for (const auto& c : cases) {
    // The peer reads one message, the name and flag sent when the writer is made. Opening
    // therefore succeeds, and the failure shows up in a later Write.
    server_.ScriptWrite("gSeqWrite", 1, c.reply, c.status);
    bs::FileSeqWriter* raw = nullptr;
    ASSERT_TRUE(fs_->MakeSeqWriter("/w", 3, raw).Ok()) << c.what;
    std::unique_ptr<bs::FileSeqWriter> w(raw);
    bs::BsStatus st = WriteUntilRefused(w.get());
    EXPECT_EQ(st.ErrorCode(), c.code) << c.what;
    EXPECT_EQ(st.ErrorDesc(), c.text) << c.what;
    EXPECT_TRUE(w->Write("x", 1).Failure()) << c.what;  // no second finish, still a failure
    EXPECT_TRUE(w->Done().Ok()) << c.what;              // the failure was reported by the Write
  }
}

// Each case on a port of its own: gRPC shares a connection attempt (and its
// back-off) between channels to the same address.
TEST(GrpcNetUnreachable, RefusedPortFailsAtOnce) {
  // The prefix is compared and not the whole text, because what follows it is worded by gRPC.
  struct Case {
    const char* what;
    std::function<bs::BsStatus(bs::BsFileSystem*)> op;
    std::string prefix;
  };
  const Case cases[] = {
      {"unary", [](bs::BsFileSystem* fs) { bs::FsInfo i; return fs->GetFsInfo(i); }, "grpc error(14): "},
      {"writer", [](bs::BsFileSystem* fs) {
         // Opening must fail by itself and hand out no writer. If one is handed out, -99 makes the
         // code check below fail.
         bs::FileSeqWriter* w = nullptr;
         bs::BsStatus st = fs->MakeSeqWriter("/x", 3, w);
         return w == nullptr ? st : bs::BsStatus(-99, "writer handed out");
       }, "grpc error(14): "},
      {"reader", [](bs::BsFileSystem* fs) { std::string b; return fs->ReadAll("/x", b); },
       "grpc net error: "},
  };
  for (const auto& c : cases) {
    int port = zotest::RefusedPort();
    ASSERT_NE(port, 0);
    bs::BsFileSystem* fs = nullptr;
    ASSERT_TRUE(bs::MakeGrpcNetFileSystem("127.0.0.1", port, fs).Ok());  // no call yet
    std::unique_ptr<bs::BsFileSystem> own(fs);
    auto start = std::chrono::steady_clock::now();
    bs::BsStatus st = c.op(fs);
    EXPECT_EQ(st.ErrorCode(), 11701) << c.what;
    EXPECT_EQ(st.ErrorDesc().rfind(c.prefix, 0), 0u) << c.what << ": " << st.ErrorDesc();
    EXPECT_FALSE(fs->FileExist("/")) << c.what;
    // The limit covers both the operation and the FileExist call after it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << c.what;
  }
}

TEST(GrpcNetAddress, TargetText) {
  // The port is printed as an unsigned 32-bit number, so -1 becomes 4294967295. A host that
  // contains colons gets brackets, which keep its last group apart from the port. An empty host is
  // passed through.
  EXPECT_EQ(bs::GrpcTarget("host1", 7000), "host1:7000");
  EXPECT_EQ(bs::GrpcTarget("host1", -1), "host1:4294967295");
  EXPECT_EQ(bs::GrpcTarget("fe80::1", 7000), "[fe80::1]:7000");
  EXPECT_EQ(bs::GrpcTarget("", 0), ":0");
}

}  // namespace
