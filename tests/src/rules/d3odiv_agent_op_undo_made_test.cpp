// The undo of a volume made: only while its path is still the file made.
#include "d3odiv_agent_op_undo_made.h"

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

TEST(HeldVolume, AVolumeIsUndoneByNameOnlyWhileItsPathIsStillTheFileMade) {
  using Journal = D3ODivRestoreJournal;
  // A link renamed over a volume while it was filled is another's: its kVolume removes
  // nothing. Missing (placed meanwhile), the volume's own undo decides.
  zotest::TempDir tmp("zo-gt-held");
  const std::string volume = tmp.path() + "/new_disk.img", other = tmp.path() + "/host.key";
  const struct {
    const char* what;
    std::function<void()> then;
    bool not_made;
  } cases[] = {
      {"still there", [] {}, false},
      {"gone", [&] { fs::remove(volume); }, false},
      {"a symlink renamed over it",
       [&] {
         fs::create_symlink(other, volume + ".tmp");
         fs::rename(volume + ".tmp", volume);
       },
       true},
      {"a hard link renamed over it",
       [&] {
         fs::create_hard_link(other, volume + ".tmp");
         fs::rename(volume + ".tmp", volume);
       },
       true},
      {"another file at its name",
       [&] {
         fs::rename(volume, volume + ".old");  // alive: its inode is not reused
         zotest::WriteFile(volume, "new");
       },
       true},
  };
  for (const auto& c : cases) {
    for (const std::string& path : {volume, volume + ".old", other}) fs::remove(path);
    zotest::WriteFile(volume, "made");
    zotest::WriteFile(other, "root's");
    const D3ODivRecordLine held{
        Journal::kHeld, {"pool-uuid", "new_disk.img", volume, D3ODivIdentityOfPath(volume)}};
    c.then();
    D3ODivRecordReplay replay(nullptr, {held});
    D3ODivNoteHeldVolume(replay, held);
    EXPECT_EQ(replay.not_made.count({"pool-uuid", "new_disk.img"}) == 1, c.not_made) << c.what;
  }
}

}  // namespace
