// Local streams: chunking of the sequential reader, holes, seek/tell, the
// defaults of the interface, and the write-error paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "bs_fs.h"
#include "zo_test_support.h"

namespace {

// Exercises the readers and writers that bs::BsFileSystem hands out on real files, and checks the
// resulting bytes by reading the files back through a separate helper. Each fixture test builds
// its own TempDir, and P() turns a short name into a path inside it. The Make calls fill a raw
// pointer that the test then owns, so it is deleted by hand or put in a unique_ptr. Where deletion
// is what cuts a rewritten file to length, the read-back must come after it. Two tests outside the
// fixture cover operations a writer leaves unprovided and writes to a full device.
class BsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "temp dir"; }
  std::string P(const std::string& name) const { return dir_ / name; }
  // The bytes repeat every 256 positions, because 7 is odd and the cast keeps the low 8 bits. Data
  // shifted by any amount that is not a multiple of 256 therefore compares unequal.
  std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
  }
  zotest::TempDir dir_{"bs_stream"};
  bs::BsFileSystem fs_;
};

TEST_F(BsStreamTest, SequentialReaderGivesFullChunksThenEndOfStream) {
  std::string data = Pattern(300000);
  ASSERT_TRUE(fs_.WriteAll(P("f"), data).Ok());
  bs::FileSeqReader* raw = nullptr;
  ASSERT_TRUE(fs_.MakeSeqReader(P("f"), raw).Ok());
  std::unique_ptr<bs::FileSeqReader> reader(raw);
  std::string all, piece;
  // 300000 bytes split into two full chunks of 131072 and a rest of 37856. The short last chunk is
  // still a success, and the end is reported by the read after it.
  for (size_t expect : {131072u, 131072u, 37856u}) {
    ASSERT_TRUE(reader->Read(piece).Ok());
    EXPECT_EQ(piece.size(), expect);
    all += piece;
  }
  // piece still holds the last 37856 bytes here, so the emptiness check shows that a read at the
  // end clears its output as well as returning 778899.
  bs::BsStatus end = reader->Read(piece);
  EXPECT_EQ(end.ErrorCode(), 778899);
  EXPECT_TRUE(piece.empty());
  EXPECT_EQ(all, data);
}

TEST_F(BsStreamTest, SequentialReaderBufferFormAndSkip) {
  ASSERT_TRUE(fs_.WriteAll(P("f"), "0123456789").Ok());
  ASSERT_TRUE(fs_.WriteAll(P("empty"), "").Ok());
  bs::FileSeqReader* raw = nullptr;
  ASSERT_TRUE(fs_.MakeSeqReader(P("empty"), raw).Ok());
  std::unique_ptr<bs::FileSeqReader> empty(raw);
  char buf[16];
  // Starts at a value no read here can produce, so a 0 afterwards proves that the failing read set
  // it.
  size_t got = 99;
  EXPECT_EQ(empty->Read(buf, sizeof(buf), got).ErrorCode(), 778899);
  EXPECT_EQ(got, 0u);

  ASSERT_TRUE(fs_.MakeSeqReader(P("f"), raw).Ok());
  std::unique_ptr<bs::FileSeqReader> reader(raw);
  // The position moves 0 to 3 by the skip, to 7 by the read of "3456", back to 5 by the negative
  // skip, and to 10 by the read of "56789". A skip is relative to the current position.
  ASSERT_TRUE(reader->Skip(3).Ok());
  ASSERT_TRUE(reader->Read(buf, 4, got).Ok());
  EXPECT_EQ(std::string(buf, got), "3456");
  ASSERT_TRUE(reader->Skip(-2).Ok());
  ASSERT_TRUE(reader->Read(buf, sizeof(buf), got).Ok());  // fewer left than asked
  EXPECT_EQ(std::string(buf, got), "56789");
  // The short read before this one succeeded; 778899 comes when no byte at all is left.
  EXPECT_EQ(reader->Read(buf, sizeof(buf), got).ErrorCode(), 778899);
  EXPECT_EQ(got, 0u);
}

TEST_F(BsStreamTest, RandomWriterLeavesHolesThatReadAsZeros) {
  bs::FileRandomWriter* w = nullptr;
  ASSERT_TRUE(fs_.MakeRandonWriter(P("h"), 3, w).Ok());
  // The random writer takes length before offset: 2 bytes at offset 10. Writing the tail first
  // makes the file 12 bytes long and leaves bytes 2 to 9 unwritten once "cd" is at the front.
  ASSERT_TRUE(w->Write("ab", 2, 10).Ok());
  ASSERT_TRUE(w->Write("cd", 2, 0).Ok());
  ASSERT_TRUE(w->Flush().Ok());
  ASSERT_TRUE(w->Done().Ok());
  delete w;
  EXPECT_EQ(zotest::ReadFile(P("h")), std::string("cd") + std::string(8, '\0') + "ab");

  bs::FileRandomReader* r = nullptr;
  ASSERT_TRUE(fs_.MakeRandomReader(P("h"), r).Ok());
  std::unique_ptr<bs::FileRandomReader> reader(r);
  std::string buf = "x";
  // Length 4 from offset 8 covers two bytes of the hole and then "ab". The old "x" in buf must be
  // replaced, not appended to.
  ASSERT_TRUE(reader->Read(buf, 4, 8).Ok());
  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would be empty.
  EXPECT_EQ(buf, std::string("\0\0ab", 4));
  ASSERT_TRUE(reader->Read(buf, 4, 12).Ok());  // at the end: success, nothing
  EXPECT_TRUE(buf.empty());
  // Offset 100 lies well past the 12-byte file and is still no error, unlike the sequential
  // reader, which answers 778899 at its end.
  ASSERT_TRUE(reader->Read(buf, 4, 100).Ok());
  EXPECT_TRUE(buf.empty());
  char raw[8];
  int64_t got = -1;
  // Asks for 8 bytes at offset 10 of a 12-byte file, so the count comes back as 2.
  ASSERT_TRUE(reader->Read(raw, 8, 10, got).Ok());
  EXPECT_EQ(got, 2);
}

TEST_F(BsStreamTest, RandomAccessReadsWritesAndTruncates) {
  bs::FileRandomAccess* raw = nullptr;
  ASSERT_TRUE(fs_.MakeRandomAccess(P("ra"), 3, raw).Ok());
  std::unique_ptr<bs::FileRandomAccess> ra(raw);
  // Random access takes offset before length, the reverse of the random writer. Both are integers,
  // so swapped arguments would compile; here 5 bytes go to offset 2 and the file becomes 7 bytes
  // long.
  ASSERT_TRUE(ra->Write("hello", 2, 5).Ok());
  char buf[16];
  size_t got = 0;
  ASSERT_TRUE(ra->Read(buf, 0, sizeof(buf), got).Ok());
  EXPECT_EQ(std::string(buf, got), std::string("\0\0hello", 7));
  // Cuts "\0\0hello" to its first 4 bytes, "\0\0he". The next read goes through the same open
  // stream and must see the new length.
  ASSERT_TRUE(ra->Truncate(4).Ok());
  ASSERT_TRUE(ra->Read(buf, 0, sizeof(buf), got).Ok());
  EXPECT_EQ(std::string(buf, got), std::string("\0\0he", 4));
  ASSERT_TRUE(ra->Read(buf, 50, sizeof(buf), got).Ok());
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(ra->Flush().Ok());
}

TEST_F(BsStreamTest, SequentialWriterTellTruncateSkipAndDone) {
  bs::FileSeqWriter* raw = nullptr;
  ASSERT_TRUE(fs_.MakeSeqWriter(P("w"), 3, raw).Ok());
  std::unique_ptr<bs::FileSeqWriter> w(raw);
  ASSERT_TRUE(w->Write("0123456789", 10).Ok());
  int64_t pos = -1;
  ASSERT_TRUE(w->TellSeek(pos).Ok());
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(zotest::ReadFile(P("w")), "0123456789");  // in the file at once: no buffer
  ASSERT_TRUE(w->Done().Ok());
  ASSERT_TRUE(w->Write("ab", 2).Ok());                // still writable after Done
  // Moves from position 12 to 15 without writing, so "z" lands at offset 15 and the file is 16
  // bytes long with three zeros in the gap.
  ASSERT_TRUE(w->Skip(3).Ok());
  ASSERT_TRUE(w->Write("z", 1).Ok());
  ASSERT_TRUE(w->Flush().Ok());
  EXPECT_EQ(zotest::ReadFile(P("w")), std::string("0123456789ab\0\0\0z", 16));
  // The argument is a length counted from the start of the file, not from the current position,
  // which is 16 at this point.
  ASSERT_TRUE(w->Truncate(5).Ok());
  EXPECT_EQ(zotest::ReadFile(P("w")), "01234");
}

TEST_F(BsStreamTest, DeletionWithOrWithoutSyncFlagKeepsTheData) {
  // Runs flag values 3 and 7. The read-back shows that the data reached the file in both cases; it
  // cannot show whether a sync took place.
  for (int flag : {3, 3 | 0x04}) {
    bs::FileSeqWriter* w = nullptr;
    ASSERT_TRUE(fs_.MakeSeqWriter(P("s"), flag, w).Ok());
    ASSERT_TRUE(w->Write("written", 7).Ok());
    // Deleted without Flush or Done, so deletion alone must leave the content complete.
    delete w;
    EXPECT_EQ(zotest::ReadFile(P("s")), "written") << flag;
  }
}

// A file that held longer data is rewritten without being emptied first: it
// keeps its length while the new content goes in, reads as zeros past it, and
// ends with exactly the new content, whether the writer is finished, deleted
// early (a stopped or failed copy) or the whole is written at once.
TEST_F(BsStreamTest, RewriteNeverEmptiesFirstAndEndsWithExactlyTheNewContent) {
  // 1 MiB of old data against 3 new bytes, so any leftover length or old byte shows up in the
  // comparison.
  const std::string old(1 << 20, 'o');
  struct Case {
    const char* what;
    std::function<void()> rewrite;
  };
  // The lambdas return void because gtest's ASSERT macros need that. A failed ASSERT leaves just
  // the lambda, and the loop below still compares the file afterwards.
  const Case cases[] = {
      {"sequential writer, Done", [&] {
         bs::FileSeqWriter* w = nullptr;
         ASSERT_TRUE(fs_.MakeSeqWriter(P("f"), 3, w).Ok());
         std::unique_ptr<bs::FileSeqWriter> writer(w);
         ASSERT_TRUE(writer->Write("new", 3).Ok());
         // Before Done the file is still 1048576 bytes long: "new" followed by 1048573 zeros. A
         // reader at this moment sees neither an empty file nor old bytes.
         EXPECT_EQ(zotest::ReadFile(P("f")), "new" + std::string(old.size() - 3, '\0'));
         ASSERT_TRUE(writer->Done().Ok());
         EXPECT_EQ(zotest::ReadFile(P("f")), "new");
       }},
      {"sequential writer deleted without Done", [&] {
         bs::FileSeqWriter* w = nullptr;
         ASSERT_TRUE(fs_.MakeSeqWriter(P("f"), 3, w).Ok());
         ASSERT_TRUE(w->Write("new", 3).Ok());
         delete w;
       }},
      {"random writer", [&] {
         bs::FileRandomWriter* w = nullptr;
         ASSERT_TRUE(fs_.MakeRandonWriter(P("f"), 3, w).Ok());
         // Writes bytes 1 and 2 first, then byte 0. The final length must follow the furthest byte
         // written, 3, and not the end of the last write, which is 1.
         ASSERT_TRUE(w->Write("ew", 2, 1).Ok());
         ASSERT_TRUE(w->Write("n", 1, 0).Ok());
         EXPECT_EQ(zotest::ReadFile(P("f")).size(), old.size());
         // No Done was called, so the cut from 1 MiB to 3 bytes has to happen during deletion.
         delete w;
       }},
      {"random access", [&] {
         bs::FileRandomAccess* ra = nullptr;
         ASSERT_TRUE(fs_.MakeRandomAccess(P("f"), 3, ra).Ok());
         ASSERT_TRUE(ra->Write("new", 0, 3).Ok());
         delete ra;
       }},
      {"WriteAll", [&] { ASSERT_TRUE(fs_.WriteAll(P("f"), "new").Ok()); }},
  };
  for (const auto& c : cases) {
    // Puts the long old content back before each case, using the helper so that the set-up does
    // not depend on the code under test.
    ASSERT_TRUE(zotest::WriteFile(P("f"), old));
    c.rewrite();
    EXPECT_EQ(zotest::ReadFile(P("f")), "new") << c.what;
  }
}

// Where holes cannot be punched (ramfs here, as NFSv3 or vfat), a rewrite with gaps
// reads zeros in the gaps, never the old bytes: the old content is cut away first.
TEST_F(BsStreamTest, RewriteWithGapsWhereHolesCannotBePunchedKeepsNoOldByte) {
  const std::string dir = dir_.path();
  // The body reports through its returned string instead of gtest assertions: empty means success,
  // anything else names the step that went wrong.
  const std::string failure = zotest::InMountNamespace([&]() -> std::string {
    // Mounted over the temp directory, so P("f") now names a file on ramfs. tmpfs would not serve,
    // since it can punch holes.
    if (mount("ramfs", dir.c_str(), "ramfs", 0, nullptr) != 0) return "no ramfs";
    const std::string old(16, 'O');
    // 4 + 8 + 4 bytes equal the 16 old ones, so the length cannot give a mistake away; the check
    // rests on bytes 4 to 11 being zero instead of 'O'.
    const std::string want = "new1" + std::string(8, '\0') + "new2";
    struct Case {
      const char* what;
      std::function<bool()> rewrite;
    };
    const Case cases[] = {
        {"random writer", [&] {
           bs::FileRandomWriter* w = nullptr;
           if (!fs_.MakeRandonWriter(P("f"), 3, w).Ok()) return false;
           std::unique_ptr<bs::FileRandomWriter> writer(w);
           // Writes the far block first, so the gap is already below the written end when the
           // second write arrives. The other case goes front to back.
           return writer->Write("new2", 4, 12).Ok() && writer->Write("new1", 4, 0).Ok() &&
                  writer->Done().Ok();
         }},
        {"random access", [&] {
           bs::FileRandomAccess* ra = nullptr;
           if (!fs_.MakeRandomAccess(P("f"), 3, ra).Ok()) return false;
           std::unique_ptr<bs::FileRandomAccess> access(ra);
           return access->Write("new1", 0, 4).Ok() && access->Write("new2", 12, 4).Ok();
         }},
    };
    for (const auto& c : cases) {
      if (!zotest::WriteFile(P("f"), old)) return "set-up write failed";
      // The premise: this file system refuses to punch.
      const int fd = open(P("f").c_str(), O_WRONLY | O_CLOEXEC);
      // Linux accepts PUNCH_HOLE only together with KEEP_SIZE. If the call succeeds the test
      // fails, because the rewrite would then not be running under the condition it is meant to
      // cover.
      const bool punched = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4) == 0;
      close(fd);
      if (punched) return "holes can be punched on ramfs here";
      if (!c.rewrite()) return std::string(c.what) + ": rewrite failed";
      if (zotest::ReadFile(P("f")) != want) {
        return std::string(c.what) + ": read back \"" + zotest::ReadFile(P("f")) + "\"";
      }
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

// A writer that provides only what it must: the optional operations answer 11703.
class MinimalWriter : public bs::FileSeqWriter {
 public:
  bs::BsStatus Write(const char*, size_t) override { return bs::BsStatusOk; }
  bs::BsStatus Flush() override { return bs::BsStatusOk; }
  bs::BsStatus Done() override { return bs::BsStatusOk; }
};

TEST(BsStreamDefaults, UnprovidedOperationsAreNotImplemented) {
  MinimalWriter w;
  // A recognisable value: the default TellSeek must leave its output argument alone.
  int64_t offset = 42;
  struct Case { bs::BsStatus st; const char* name; };
  // The three calls run while the array is being built, in the order written, and the loop then
  // inspects the stored statuses. Each name must match the method exactly, as it is part of the
  // expected text.
  const Case cases[] = {{w.TellSeek(offset), "TellSeek"}, {w.Truncate(1), "Truncate"}, {w.Skip(1), "Skip"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.st.ErrorCode(), 11703) << c.name;
    EXPECT_EQ(c.st.ErrorDesc(), std::string("interface(") + c.name + ") not implement.");
  }
  EXPECT_EQ(offset, 42);
}

// Write errors must surface: /dev/full takes the open but no byte. Nothing is
// buffered, so the write itself fails.
TEST(BsStreamErrors, FullDeviceFailsWriteAllAndWrites) {
  bs::BsFileSystem fs;
  // Tries a tiny and a large write, since 5 bytes could sit unnoticed in a stdio buffer while 1
  // MiB could not. The code is 11000 plus errno: 28, no space left, gives 11028.
  for (size_t size : {size_t(5), size_t(1) << 20}) {
    bs::BsStatus st = fs.WriteAll("/dev/full", std::string(size, 'x'));
    EXPECT_EQ(st.ErrorCode(), 11028) << size;
    EXPECT_EQ(st.ErrorDesc(), "fwrite_unlocked failed, errno(28)") << size;
  }

  bs::FileSeqWriter* raw = nullptr;
  // Flag 0x20 opens what exists and keeps its content, and the 0 used for the random writer below
  // does not create, so both opens succeed and the error is left for the write.
  ASSERT_TRUE(fs.MakeSeqWriter("/dev/full", 0x20, raw).Ok());
  std::unique_ptr<bs::FileSeqWriter> w(raw);
  bs::BsStatus st = w->Write("abc", 3);
  EXPECT_EQ(st.ErrorCode(), 11028);
  EXPECT_EQ(st.ErrorDesc(), "write failed, errno(28)");

  bs::FileRandomWriter* rw = nullptr;
  ASSERT_TRUE(fs.MakeRandonWriter("/dev/full", 0, rw).Ok());
  std::unique_ptr<bs::FileRandomWriter> random(rw);
  st = random->Write("abc", 3, 0);
  EXPECT_EQ(st.ErrorCode(), 11028);
  EXPECT_EQ(st.ErrorDesc(), "write failed, errno(28)");
}

}  // namespace
