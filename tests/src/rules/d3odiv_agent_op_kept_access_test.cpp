// A restored disk's place's access as a record line holds it, and as an undo keeps it for
// the retry of a restore whose old disk went first.
#include "d3odiv_agent_op_kept_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "d3odiv_agent_op_record_format.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_test_support.h"

namespace {

using Journal = D3ODivRestoreJournal;
const char kVm[] = "6f1c2a4e-3b7d-4e21-9c0a-5d8e7f6a1b2c";

D3ODivFileAccess Access(uid_t uid, gid_t gid, mode_t mode, const std::string& acl = "") {
  D3ODivFileAccess access;
  access.uid = uid;
  access.gid = gid;
  access.mode = mode;
  access.has_acl = !acl.empty();
  access.acl = acl;
  return access;
}

void ExpectSame(const D3ODivFileAccess& got, const D3ODivFileAccess& want) {
  EXPECT_EQ(got.uid, want.uid);
  EXPECT_EQ(got.gid, want.gid);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.has_acl, want.has_acl);
  EXPECT_EQ(got.acl, want.acl);
}

TEST(KeptAccess, ALineHoldsTheAccessAndRefusesWhatIsNoAccess) {
  // An ACL is bytes, a NUL and a newline among them.
  const std::string acl("\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff\n", 13);
  for (const D3ODivFileAccess& access :
       {Access(64055, 108, 0660), Access(0, 0, 0600, acl), Access(4294967294u, 1, 0)}) {
    const std::vector<std::string> fields = D3ODivAccessFields(kVm, "/pool/disk.img", access);
    // Through the record's own text, as a replay reads it.
    const std::vector<D3ODivRecordLine> lines =
        D3ODivParseRecordLines(D3ODivRecordLineText(Journal::kAccess, fields));
    ASSERT_EQ(lines.size(), 1u);
    std::string place;
    D3ODivFileAccess read;
    ASSERT_TRUE(D3ODivAccessOfLine(lines[0], &place, &read));
    EXPECT_EQ(place, "/pool/disk.img");
    ExpectSame(read, access);
  }
  const struct {
    const char* what;
    D3ODivRecordLine line;
  } refused[] = {
      {"another kind", {Journal::kOldFile, {kVm, "/p/d", "0:0", "600"}}},
      {"too few fields", {Journal::kAccess, {kVm, "/p/d", "0:0"}}},
      {"no group", {Journal::kAccess, {kVm, "/p/d", "0", "600"}}},
      {"a name for an owner", {Journal::kAccess, {kVm, "/p/d", "root:0", "600"}}},
      {"a negative owner", {Journal::kAccess, {kVm, "/p/d", "-1:0", "600"}}},
      {"an owner past 32 bits", {Journal::kAccess, {kVm, "/p/d", "4294967296:0", "600"}}},
      {"set-ID bits", {Journal::kAccess, {kVm, "/p/d", "0:0", "4755"}}},
      {"a mode not octal", {Journal::kAccess, {kVm, "/p/d", "0:0", "689"}}},
  };
  for (const auto& c : refused) {
    std::string place;
    D3ODivFileAccess read;
    EXPECT_FALSE(D3ODivAccessOfLine(c.line, &place, &read)) << c.what;
  }
}

TEST(KeptAccess, AnUndoKeepsItOnlyWhereTheOldDiskWentAndARestoreForgetsIt) {
  zotest::TempDir tmp("zo-gt-kept");
  const std::string records = tmp / "records", kept = D3ODivKeptAccessDir(records);
  ASSERT_EQ(kept, tmp / "access");
  const std::string gone = tmp / "gone.img", there = tmp / "there.img";
  zotest::WriteFile(there, "the old disk");
  const D3ODivFileAccess qemu = Access(64055, 108, 0660), root = Access(0, 0, 0640);
  const std::vector<D3ODivRecordLine> lines = {
      {Journal::kAccess, D3ODivAccessFields(kVm, gone, qemu)},
      {Journal::kAccess, D3ODivAccessFields(kVm, there, root)},
  };
  D3ODivRecordReplay replay(nullptr, lines);
  replay.record_dir = records;
  for (const D3ODivRecordLine& line : lines) D3ODivUndoAccess(replay, line);
  EXPECT_EQ(replay.later, "");
  D3ODivFileAccess read;
  ASSERT_TRUE(D3ODivKeptAccess(kept, kVm, gone, &read));
  ExpectSame(read, qemu);
  // The old disk that stayed keeps its own access: nothing kept for it.
  EXPECT_FALSE(D3ODivKeptAccess(kept, kVm, there, &read));
  EXPECT_FALSE(D3ODivKeptAccess(kept, "0c9d8e7f-1a2b-4c3d-8e9f-a0b1c2d3e4f5", gone, &read));
  // Kept again by a second interruption: one line per place, the newest.
  D3ODivUndoAccess(replay, {Journal::kAccess, D3ODivAccessFields(kVm, gone, root)});
  ASSERT_TRUE(D3ODivKeptAccess(kept, kVm, gone, &read));
  ExpectSame(read, root);
  // Read only from a directory nobody but the agent writes.
  ASSERT_EQ(chmod(kept.c_str(), 0777), 0);
  EXPECT_FALSE(D3ODivKeptAccess(kept, kVm, gone, &read));
  ASSERT_EQ(chmod(kept.c_str(), 0700), 0);
  D3ODivForgetKeptAccess(kept, kVm);
  EXPECT_FALSE(D3ODivKeptAccess(kept, kVm, gone, &read));
  EXPECT_TRUE(std::filesystem::is_empty(kept));
}

}  // namespace
