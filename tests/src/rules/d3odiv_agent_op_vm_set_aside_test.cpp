// How a replay tells that the old disks of a VM set aside were not deleted yet.
#include "d3odiv_agent_op_vm_set_aside.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zo_test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(SetAside, OldFilesCountAsKeptOnlyWhileEachIsStillTheVeryFile) {
  // The restore makes its new volumes at the old files' paths: a file at the path is
  // not enough, it must be the one that was there when the definition was set aside.
  zotest::TempDir tmp("zo-gt-setaside");
  const std::string top = tmp.path() + "/top.qcow2", base = tmp.path() + "/base.img";
  const std::string never = tmp.path() + "/never-there.img";
  const struct {
    const char* what;
    std::function<void()> then;
    bool kept;
  } cases[] = {
      {"all there", [] {}, true},
      {"the top deleted", [&] { fs::remove(top); }, false},
      {"the base deleted", [&] { fs::remove(base); }, false},
      {"a new file at the base's path",
       [&] {
         fs::rename(base, base + ".old");  // alive: its inode is not reused
         zotest::WriteFile(base, "new");
       },
       false},
      {"a link at the top's path",
       [&] {
         fs::rename(top, top + ".old");
         fs::create_symlink(top + ".old", top);
       },
       false},
      {"a file where none was", [&] { zotest::WriteFile(never, "new"); }, false},
  };
  for (const auto& c : cases) {
    for (const std::string& path : {top, base, never, top + ".old", base + ".old"}) {
      fs::remove(path);
    }
    zotest::WriteFile(top, "top");
    zotest::WriteFile(base, "base");
    const std::vector<std::string> fields = D3ODivSetAsideFields(
        "6f3c1c2e-0d1b-4a63-9d6e-2b8f2d0c9a11", "<domain/>", {top, base, never});
    c.then();
    EXPECT_EQ(D3ODivSetAsideFilesKept(fields), c.kept) << c.what;
  }
}

}  // namespace
