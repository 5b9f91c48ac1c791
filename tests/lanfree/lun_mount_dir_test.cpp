// The directories LunMountDir::Open makes below its root, as its hooks are told them:
// what a mount request records before each is made, and the identity its undo checks.
#include "lun_mount_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zo_test_support.h"

namespace {

using zotest::Exists;
using zotest::TempDir;

TEST(LunMountDirOpen, TellsEachDirectoryItMakesAndOnlyThose) {
  struct Case {
    const char* label;
    std::vector<std::string> there;  // directories below the root before the open
    std::string path;                // below the root
    const char* refused;             // making_dir refuses this one ("" none)
    const char* taken;               // made by someone else just before the agent's mkdir
    int result;
    std::vector<std::string> told;   // the hooks' calls, in order
  };
  const Case cases[] = {
      {"every level missing", {}, "a/b", "", "", 0,
       {"making a", "made a", "making a/b", "made a/b"}},
      {"the parent there", {"a"}, "a/b", "", "", 0, {"making a/b", "made a/b"}},
      {"all there: nothing made", {"a", "a/b"}, "a/b", "", "", 0, {}},
      {"one refused: nothing below it made", {}, "a/b/c", "a/b", "", ECANCELED,
       {"making a", "made a", "making a/b"}},
      {"one made by someone else first: not the open's", {}, "a/b", "", "a", 0,
       {"making a", "taken a", "making a/b", "made a/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root("zo_lun_dir");
    for (const std::string& dir : c.there) {
      ASSERT_EQ(mkdir((root.path() + "/" + dir).c_str(), 0755), 0);
    }
    std::vector<std::string> told;
    std::vector<std::string> wrong_identity;
    LunStepHooks hooks;
    hooks.making_dir = [&](const std::string& path) {
      const std::string below = path.substr(root.path().size() + 1);
      told.push_back("making " + below);
      if (below == c.taken) {
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
      }
      return below != c.refused;
    };
    hooks.dir_made = [&](const std::string& path, const struct stat* made) {
      const std::string below = path.substr(root.path().size() + 1);
      told.push_back((made != nullptr ? "made " : "taken ") + below);
      struct stat now;
      if (made != nullptr && (lstat(path.c_str(), &now) != 0 || now.st_ino != made->st_ino ||
                              now.st_dev != made->st_dev)) {
        wrong_identity.push_back(below);
      }
      return true;
    };
    LunMountDir dir;
    EXPECT_EQ(dir.Open({root.path()}, root.path() + "/" + c.path, true, hooks), c.result);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(wrong_identity, std::vector<std::string>());
    EXPECT_EQ(Exists(root / c.path), c.result == 0);
  }
}

}  // namespace
