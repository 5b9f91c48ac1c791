// Old chain files set aside: the directories they go into are held by the request or
// replay that took them, and let go when it ends, whatever became of their names.
#include "d3odiv_agent_op_old_aside.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_record_format.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_test_support.h"

namespace {

// The process's descriptors open on the file of identity ("<device>:<inode>").
int DescriptorsOn(const std::string& identity) {
  int found = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (struct dirent* entry = readdir(fds)) {
    struct stat st;
    const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] != '.' && stat(fd.c_str(), &st) == 0 &&
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == identity) {
      ++found;
    }
  }
  closedir(fds);
  return found;
}

TEST(AsideDirs, ARenamedDirectoryIsLetGoWhenItsOwnerEnds) {
  // A user who may write in the pool directory renames the aside directory; the file is
  // back (a put-back cut short): the directory stays where it is, held for its owner's
  // next pass, which may never come.
  const struct {
    const char* label;
    bool request;      // owned by a request's record, else by a replay
    bool second_pass;  // the owner passes over it again before it ends
  } cases[] = {
      {"a request's, passed over again", true, true},
      {"a request's, no pass before its record's end", true, false},
      {"a replay's, passed over again", false, true},
      {"a replay's, no second pass", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zotest::TempDir tmp("zo-gt-aside");
    const std::string disk = tmp / "disk.img";
    ASSERT_TRUE(zotest::WriteFile(disk, "old disk"));
    D3ODivOldAside old = D3ODivNewOldAside(disk);
    std::string dir_identity;
    {
      D3ODivRestoreJournal journal;
      const std::vector<D3ODivRecordLine> lines;
      D3ODivRecordReplay replay(nullptr, lines);
      D3ODivAsideDirs& dirs = c.request ? journal.AsideDirs() : replay.aside_dirs;
      ASSERT_EQ(D3ODivSetOldFileAside(old, dirs,
                                      [&](const std::string& identity) {
                                        dir_identity = identity;
                                        return true;
                                      }),
                0);
      old.dir_identity = dir_identity;
      EXPECT_EQ(zotest::ReadFile(old.aside), "old disk");
      ASSERT_EQ(rename(D3ODivParentOf(old.aside).c_str(), (tmp / "renamed").c_str()), 0);
      ASSERT_EQ(rename((tmp / "renamed/disk.img").c_str(), disk.c_str()), 0);
      std::string why;
      EXPECT_TRUE(D3ODivPutOldFileBack(nullptr, "", old, dirs, &why)) << why;
      EXPECT_EQ(DescriptorsOn(dir_identity), 1) << "held for the next pass";
      if (c.second_pass) {
        EXPECT_TRUE(D3ODivPutOldFileBack(nullptr, "", old, dirs, &why)) << why;
        EXPECT_EQ(DescriptorsOn(dir_identity), 0) << "let go at the next pass";
      }
      if (c.request) {
        journal.Done();
        EXPECT_EQ(DescriptorsOn(dir_identity), 0) << "let go at the record's end";
      }
    }
    EXPECT_EQ(DescriptorsOn(dir_identity), 0);
    // Left where it was renamed to, with the file back under its name.
    EXPECT_TRUE(zotest::Exists(tmp / "renamed"));
    EXPECT_EQ(zotest::ReadFile(disk), "old disk");
  }
}

}  // namespace
