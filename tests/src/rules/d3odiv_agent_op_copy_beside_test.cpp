// The undo of a copy beside a restored disk's place that a kill cut short.
#include "d3odiv_agent_op_copy_beside.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "d3odiv_agent_op_record_format.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(BesideCopy, APartialCopyIsRemovedOnlyWhileItsNameIsStillTheFileRecorded) {
  using Journal = D3ODivRestoreJournal;
  // A copy beside a restored disk's place, made under its new name and cut short: its
  // undo removes it by the identity it recorded, never a file someone put at that name,
  // nor one a later line says whole, nor one whose identity was never recorded.
  zotest::TempDir tmp("zo-gt-beside");
  const std::string place = tmp.path() + "/disk.img";
  const std::string copy = tmp.path() + "/disk.restored-1765843200.img";
  const std::string other = tmp.path() + "/other.img";
  const struct {
    const char* what;
    bool identity_recorded;
    bool whole_after;
    std::function<void()> then;
    bool removed;
  } cases[] = {
      {"still there", true, false, [] {}, true},
      {"gone", true, false, [&] { fs::remove(copy); }, false},
      {"said whole by a later line", true, true, [] {}, false},
      {"its identity never recorded", false, false, [] {}, false},
      {"a hard link renamed over it",
       true, false,
       [&] {
         fs::create_hard_link(other, copy + ".tmp");
         fs::rename(copy + ".tmp", copy);
       },
       false},
      {"another file at its name",
       true, false,
       [&] {
         fs::rename(copy, copy + ".old");  // alive: its inode is not reused
         zotest::WriteFile(copy, "new");
       },
       false},
  };
  for (const auto& c : cases) {
    for (const std::string& path : {copy, copy + ".old", other}) fs::remove(path);
    zotest::WriteFile(copy, "part");
    zotest::WriteFile(other, "another domain's");
    const std::string identity = c.identity_recorded ? D3ODivIdentityOfPath(copy) : "";
    std::vector<D3ODivRecordLine> lines{{Journal::kBeside, {place, copy, "", "part"}}};
    if (c.identity_recorded) lines.push_back({Journal::kBeside, {place, copy, identity, "part"}});
    if (c.whole_after) lines.push_back({Journal::kBeside, {place, copy, identity}});
    c.then();
    const std::string there = D3ODivIdentityOfPath(copy);
    D3ODivRecordReplay replay(nullptr, lines);
    for (auto r = lines.rbegin(); r != lines.rend(); ++r) D3ODivUndoBeside(replay, *r);
    EXPECT_EQ(replay.later, "") << c.what;
    EXPECT_EQ(!there.empty() && D3ODivIdentityOfPath(copy).empty(), c.removed) << c.what;
    if (!c.removed) {
      EXPECT_EQ(D3ODivIdentityOfPath(copy), there) << c.what;
    }
    EXPECT_EQ(zotest::ReadFile(other), "another domain's") << c.what;
  }
}

}  // namespace
