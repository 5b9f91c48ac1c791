// Old chain files set aside: the directories they go into are held by the request or
// replay that took them, and let go when it ends, whatever became of their names.
#include "d3odiv_agent_op_old_aside.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "d3odiv_agent_op_access.h"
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

// A pool directory of root's that others may write in (0777), where the aside directory
// cannot be made out of their reach first: its parent is a user's (uid 1000), sticky or
// not (the owner of a sticky directory renames any entry in it). A user renames the
// directory away the moment it is made and puts one of their own at its name (a thread
// here, trying again and again in the pool directory and its parent): the old file never
// goes into the user's directory; a try the user met is refused before anything moves.
// The twin: no racer, the file set aside.
TEST(AsideDirs, ADirectoryOfAnothersPutAtTheNameAsItIsMadeTakesNothing) {
  const uid_t user = 1000;
  for (const mode_t parent_mode : {0755u, 01777u}) {
    SCOPED_TRACE(parent_mode);
    zotest::TempDir tmp("zo-gt-aside-race");
    const std::string home = tmp / "home", pool = tmp / "home/vms";
    ASSERT_EQ(mkdir(home.c_str(), parent_mode), 0);
    ASSERT_EQ(chmod(home.c_str(), parent_mode), 0);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    ASSERT_EQ(mkdir(pool.c_str(), 0777), 0);
    ASSERT_EQ(chmod(pool.c_str(), 0777), 0);
    const std::string disk = pool + "/disk.img";
    const auto made = [](const std::string&) { return true; };
    {
      ASSERT_TRUE(zotest::WriteFile(disk, "old disk"));
      D3ODivAsideDirs dirs;
      const D3ODivOldAside old = D3ODivNewOldAside(disk);
      ASSERT_EQ(D3ODivSetOldFileAside(old, dirs, made), 0);
      EXPECT_EQ(zotest::ReadFile(old.aside), "old disk");
      ASSERT_EQ(rename(old.aside.c_str(), disk.c_str()), 0);
      ASSERT_EQ(rmdir(D3ODivParentOf(old.aside).c_str()), 0);
    }
    int met = 0;
    for (int attempt = 0; attempt < 3000 && met < 3; ++attempt) {
      D3ODivAsideDirs dirs;
      const D3ODivOldAside old = D3ODivNewOldAside(disk);
      const std::string name = D3ODivPathLastComponent(D3ODivParentOf(old.aside));
      // The user's directories, one beside each name the agent may make it at.
      for (const std::string& dir : {home, pool}) {
        const std::string theirs = dir + "/.theirs";
        ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(chown(theirs.c_str(), user, user), 0);
      }
      std::atomic<bool> stop{false}, swapped{false}, running{false};
      std::thread racer([&] {
        running = true;
        while (!stop && !swapped) {
          for (const std::string& dir : {home, pool}) {
            // One step: the agent's directory goes to .moved, the user's takes its name.
            if (syscall(SYS_renameat2, AT_FDCWD, (dir + "/" + name).c_str(), AT_FDCWD,
                        (dir + "/.theirs").c_str(), RENAME_EXCHANGE) == 0) {
              rename((dir + "/.theirs").c_str(), (dir + "/.moved").c_str());
              swapped = true;
              break;
            }
          }
        }
      });
      while (!running) std::this_thread::yield();
      const int err = D3ODivSetOldFileAside(old, dirs, made);
      stop = true;
      racer.join();
      // Wherever the user's directory is now, it holds nothing of the VM's.
      for (const std::string& dir : {home, pool}) {
        for (const std::string& theirs : {dir + "/" + name, dir + "/.theirs"}) {
          struct stat st;
          if (lstat(theirs.c_str(), &st) == 0 && st.st_uid == user) {
            EXPECT_FALSE(zotest::Exists(theirs + "/disk.img")) << theirs;
          }
        }
      }
      if (err == EPERM) {
        ++met;
        EXPECT_EQ(zotest::ReadFile(disk), "old disk") << "refused before anything moved";
      } else {
        ASSERT_EQ(err, 0);
      }
      // The file back at its place from wherever the agent's directory is now; the rest
      // cleared for the next try.
      for (const std::string& dir : {home, pool}) {
        for (const std::string& entry : {dir + "/" + name, dir + "/.moved"}) {
          rename((entry + "/disk.img").c_str(), disk.c_str());
        }
        for (const std::string& entry : {dir + "/" + name, dir + "/.moved", dir + "/.theirs"}) {
          rmdir(entry.c_str());
        }
      }
      ASSERT_EQ(zotest::ReadFile(disk), "old disk");
    }
    EXPECT_GT(met, 0) << "the user never met the directory as it was made";
  }
}

}  // namespace
