// What a volume's identity lines tell its undo.
#include "d3odiv_agent_op_undo_made.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3odiv_agent_op_record_format.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_restore_journal.h"

namespace {

TEST(HeldVolume, TheIdentityLineDecidesWhatTheUndoRemoves) {
  using Journal = D3ODivRestoreJournal;
  // Met newest first: a volume made under a random name has a line with its identity
  // after the one naming that name before it was made; either alone says what it says.
  const auto held = [](const std::string& identity, const std::string& temp) {
    std::vector<std::string> fields{"pool-uuid", "new_disk.img", "/p/new_disk.img", identity};
    if (!temp.empty()) fields.push_back(temp);
    return D3ODivRecordLine{Journal::kHeld, fields};
  };
  const struct {
    const char* what;
    std::vector<D3ODivRecordLine> newest_first;
    std::string identity, temp;
  } cases[] = {
      {"made without a name", {held("8:1", "")}, "8:1", ""},
      {"made under a random name", {held("8:2", ".zo-new-a"), held("", ".zo-new-a")}, "8:2",
       ".zo-new-a"},
      {"killed before the random name's identity", {held("", ".zo-new-b")}, "", ".zo-new-b"},
      {"a block volume's key",
       {D3ODivRecordLine{Journal::kPoolVolume, {"pool-uuid", "new_disk.img", "/dev/vg/new",
                                                "Ab3x-9"}}},
       "Ab3x-9", ""},
  };
  for (const auto& c : cases) {
    D3ODivRecordReplay replay(nullptr, c.newest_first);
    for (const D3ODivRecordLine& line : c.newest_first) D3ODivNoteHeldVolume(replay, line);
    const auto& made = replay.held[{"pool-uuid", "new_disk.img"}];
    EXPECT_EQ(made.identity, c.identity) << c.what;
    EXPECT_EQ(made.temp_name, c.temp) << c.what;
    EXPECT_TRUE(replay.not_made.empty()) << c.what;
  }
}

}  // namespace
