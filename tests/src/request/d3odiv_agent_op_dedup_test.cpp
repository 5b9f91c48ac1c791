// The undo of a dedup backup's pool files, as a replay reads them from its record, and
// the end of a backup whose answer was given before it marked its success.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_dedup.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_record_format.h"
#include "zo_test_support.h"

namespace {

using zotest::Exists;
using zotest::ReadFile;
using zotest::TempDir;
using zotest::WriteFile;

// Each record line built here starts with kPool and kTask. The undo test hands over its directory
// as an open descriptor, so these two fields need not lead to the temporary directory it uses.
const char kPool[] = "5e0c1d2a-0000-4000-8000-000000000001";
const char kTask[] = "vmserverd/D3odivBackupStorage/vm/T1";

// A record line of the task directory's file name, as stored and read back.
std::string Line(const std::string& name, const std::vector<std::string>& more = {}) {
  // The field after the name carries the state of that name. With `more` empty the line ends at
  // the name, which is the older form; {""} adds a fourth field that is present but empty, and the
  // undo treats the two differently.
  std::vector<std::string> fields{kPool, kTask, name};
  fields.insert(fields.end(), more.begin(), more.end());
  return D3ODivRecordLineText(D3ODivRestoreJournal::kPoolFile, fields);
}

// lstat describes a link itself, not what it points to. A path that can't be read gives "", the
// same text as a record field without an identity.
std::string IdentityOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? D3ODivStatIdentity(st) : "";
}

// The identity this agent records: the inode alone.
std::string PoolIdentityOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? DedupPoolFileIdentity(st) : "";
}

// An older agent's "<device>:<inode>" of path as a remount shows it: another device.
std::string RemountedIdentityOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  // Only the device part is shifted: device 40 and inode 12 give "41:12". The undo must still
  // recognise the file, so the inode has to decide.
  return std::to_string(static_cast<unsigned long long>(st.st_dev) + 1) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Another file at path: made beside it and renamed over it, so that it cannot get the
// old one's inode.
void Replace(const std::string& path, const std::string& text) {
  WriteFile(path + ".new", text);
  // ASSERT_EQ leaves just this helper when the rename fails; the calling case still returns its
  // record, with the test already marked as failed.
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// Each case lays out files and a record, replays the record's lines from last to first against the
// directory, then looks at which names survived. A name goes when the record proves the file is
// the request's own; in doubt it stays.
TEST(DedupPoolFileUndo, RemovesANameOnlyWhileItIsTheFileTheRecordNames) {
  struct Case {
    const char* label;
    // Makes the directory's files and returns the record's text.
    std::function<std::string(const std::string& dir)> make;
    // A name that is in neither list is not checked, such as "t" in the cases where it has already
    // been renamed to "f".
    std::vector<std::string> kept;     // names still there after the undo
    std::vector<std::string> removed;  // names gone
  };
  const Case cases[] = {
      {"the file made, as recorded",
       [](const std::string& dir) {
         WriteFile(dir + "/t", "data");
         return Line("t", {""}) + Line("t", {IdentityOf(dir + "/t")});
       },
       {},
       {"t"}},
      {"replaced at its name while the agent was down",
       [](const std::string& dir) {
         // The identity is taken before the replacement, so the record names an inode that is no
         // longer at "t" and the undo must leave the new file alone.
         WriteFile(dir + "/t", "data");
         const std::string made = IdentityOf(dir + "/t");
         Replace(dir + "/t", "another's");
         return Line("t", {""}) + Line("t", {made});
       },
       {"t"},
       {}},
      {"no identity line: killed before it, or the create lost the name",
       [](const std::string& dir) {
         // An empty identity field says the name was about to be used, not that the create
         // succeeded, so even an empty file at "t" is kept.
         WriteFile(dir + "/t", "");
         return Line("t", {""});
       },
       {"t"},
       {}},
      {"renamed to its final name",
       [](const std::string& dir) {
         // Only "f" exists here. Its line is replayed first and matches by identity; the lines for
         // "t" then find nothing and must still count as done.
         WriteFile(dir + "/f", "data");
         const std::string made = IdentityOf(dir + "/f");
         return Line("t", {""}) + Line("t", {made}) + Line("f", {made});
       },
       {},
       {"f"}},
      {"killed before the rename: the earlier try's final file stays",
       [](const std::string& dir) {
         // Both later lines carry the identity of "t". The file at "f" has another inode, so the
         // line for "f" must not remove it, while the line for "t" does match.
         WriteFile(dir + "/t", "data");
         WriteFile(dir + "/f", "earlier try");
         const std::string made = IdentityOf(dir + "/t");
         return Line("t", {""}) + Line("t", {made}) + Line("f", {made});
       },
       {"f"},
       {"t"}},
      {"a link put at the name",
       [](const std::string& dir) {
         // The recorded identity is that of the link's target. A check that followed the link
         // would find a match and remove the name; looking at the link itself finds a different
         // inode.
         WriteFile(dir + "/target", "elsewhere");
         const std::string made = IdentityOf(dir + "/target");
         EXPECT_EQ(symlink("target", (dir + "/t").c_str()), 0);
         return Line("t", {""}) + Line("t", {made});
       },
       {"t", "target"},
       {}},
      {"a new name the request died right after creating",
       [](const std::string& dir) {
         // Unlike the empty field, kDedupNewName is enough by itself to remove the file, with no
         // identity line after it.
         WriteFile(dir + "/t", "");
         return Line("t", {kDedupNewName});
       },
       {},
       {"t"}},
      {"a new name that was taken: the file there is another's",
       [](const std::string& dir) {
         // Going newest first, the kDedupNewName line comes last and would remove "t" if judged
         // alone. The kDedupTakenName line has to overrule it, which is why the undo is given all
         // the lines as well as the current one.
         WriteFile(dir + "/t", "another's");
         return Line("t", {kDedupNewName}) + Line("t", {kDedupTakenName});
       },
       {"t"},
       {}},
      {"a new name made, its identity recorded",
       [](const std::string& dir) {
         WriteFile(dir + "/t", "data");
         return Line("t", {kDedupNewName}) + Line("t", {PoolIdentityOf(dir + "/t")});
       },
       {},
       {"t"}},
      {"a new name made, then replaced while the agent was down",
       [](const std::string& dir) {
         // The kDedupNewName line must not fall back to removing by name here: a later line holds
         // an identity, and the file now at "t" doesn't have it.
         WriteFile(dir + "/t", "data");
         const std::string made = PoolIdentityOf(dir + "/t");
         Replace(dir + "/t", "another's");
         return Line("t", {kDedupNewName}) + Line("t", {made});
       },
       {"t"},
       {}},
      {"killed before the rename, by inode: the earlier try's final file stays",
       [](const std::string& dir) {
         WriteFile(dir + "/t", "data");
         WriteFile(dir + "/f", "earlier try");
         const std::string made = PoolIdentityOf(dir + "/t");
         return Line("t", {kDedupNewName}) + Line("t", {made}) + Line("f", {made});
       },
       {"f"},
       {"t"}},
      {"renamed to its final name, by inode",
       [](const std::string& dir) {
         WriteFile(dir + "/f", "data");
         const std::string made = PoolIdentityOf(dir + "/f");
         return Line("t", {kDedupNewName}) + Line("t", {made}) + Line("f", {made});
       },
       {},
       {"f"}},
      {"an older agent's identity, the pool since mounted under another device",
       [](const std::string& dir) {
         WriteFile(dir + "/t", "data");
         return Line("t", {""}) + Line("t", {RemountedIdentityOf(dir + "/t")});
       },
       {},
       {"t"}},
      {"a link put at a new name",
       [](const std::string& dir) {
         // Even a name recorded as new is kept when a link stands there, and the link's target is
         // untouched too.
         WriteFile(dir + "/target", "elsewhere");
         EXPECT_EQ(symlink("target", (dir + "/t").c_str()), 0);
         return Line("t", {kDedupNewName});
       },
       {"t", "target"},
       {}},
      {"an older agent's record, by name",
       [](const std::string& dir) {
         // With no fourth field there is nothing to compare, so the name alone decides and the
         // file is removed.
         WriteFile(dir + "/t", "data");
         return Line("t");
       },
       {},
       {"t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("zo_dedup_undo");
    const std::vector<D3ODivRecordLine> lines = D3ODivParseRecordLines(c.make(dir.path()));
    D3ODivFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    // Newest first, as the replay goes.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      // Keeping a file, or finding it already gone, also finishes a step. kLater would mean that
      // the step is still to be done.
      EXPECT_NE(DedupRemovePoolFile(fd.get(), *line, lines), D3ODivStepReplay::kLater);
    }
    for (const std::string& name : c.kept) EXPECT_TRUE(Exists(dir / name)) << name;
    for (const std::string& name : c.removed) EXPECT_FALSE(Exists(dir / name)) << name;
  }
}

// The order of directory entries is unspecified. The comparisons below expect at most one name, so
// no sorting is needed; comparing longer lists would need it.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A backup whose files all have their final names keeps them only when its success was
// marked before the request answered: given up in between, the request answers a failure
// and nothing of it stays; once marked, the answer is the success, also when the rest of
// the work takes longer than the bound (it is given up there, the success decided).
TEST(DedupTempFilesEnd, FinalNamesStayOnlyWithASuccessAnswered) {
  zotest::OnTmpfsInMountNamespace("/var/lib/zo", "size=4m", [] {
    struct Case {
      const char* what;
      // The pauses lie on either side of Succeed(). The bound given to D3ODivRunBounded is 1
      // second, so 2500 ms on one side places the end of the bound before or after the mark.
      int pause_before_ms;
      int pause_after_ms;
      D3ODivWorkEnd end;
    } cases[] = {
        {"marked at once", 0, 0, D3ODivWorkEnd::kEnded},
        {"given up after the last rename, before the mark", 2500, 0, D3ODivWorkEnd::kGivenUp},
        {"the mark decided, the work went on past the bound", 0, 2500, D3ODivWorkEnd::kDecided},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      TempDir pool("zo_dedup_end");
      const std::string mount_dir = pool.path() + "/";
      std::filesystem::create_directories(mount_dir + D3ODIV_DEDUP_POOL_ROOT + "vm/T1");
      // The work can outlive the bounded call, so what it shares with the test is held by
      // shared_ptr and captured by value. `c` is a reference, but [=] copies the Case itself.
      auto dir = std::make_shared<DedupTaskDir>();
      ASSERT_TRUE(dir->Open(mount_dir, kPool, "vm", "T1"));
      auto files = std::make_shared<DedupTempFiles>();
      auto renamed = std::make_shared<std::atomic<bool>>(false);
      auto marked = std::make_shared<std::atomic<bool>>(false);
      auto ended = std::make_shared<std::atomic<bool>>(false);
      // The key differs per case, so the wait below asks about this case's work and not about that
      // of an earlier one.
      const std::string key = std::string("dedup end ") + c.what;
      const D3ODivWorkEnd end = D3ODivRunBounded(key, key, 1, nullptr, [=] {
        // The && chain stops at the first step that fails. The comma expression closes the file
        // before Commit gives it its final name, and yields Commit's result.
        DedupPoolFile file;
        std::string temp;
        int64_t written = 0;
        *renamed = files->Create(*dir, &file, &temp) && file.Write("data", 0, 4, &written) &&
                   (file.Close(), files->Commit(*dir, temp, "disk.qcow2"));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_before_ms));
        *marked = files->Succeed();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_after_ms));
        *ended = true;
      });
      EXPECT_EQ(end, c.end);
      const bool succeeded = c.end != D3ODivWorkEnd::kGivenUp;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The flag is set inside the work, before its thread has wound up, so the loop also waits
      // until no hang is reported for the key. The deadline turns a stuck thread into a failure.
      while (!*ended || D3ODivStorageHangs(key)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the given-up work never ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // This holds in the given-up case too: the final name did exist, so an empty directory below
      // means it was removed, not that it was never made.
      EXPECT_TRUE(*renamed);
      EXPECT_EQ(*marked, succeeded);
      if (succeeded) {
        EXPECT_EQ(Names(dir->path()), std::vector<std::string>{"disk.qcow2"});
        EXPECT_EQ(ReadFile(dir->path() + "disk.qcow2"), "data");
      } else {
        // The test still holds `files` here, so the removal can't have been left to that object's
        // destructor.
        EXPECT_EQ(Names(dir->path()), std::vector<std::string>());
      }
      // Success or failure, no record may remain, or a later replay would find steps to undo for a
      // request that is over.
      EXPECT_EQ(Names(D3ODIV_RECORD_DIR), std::vector<std::string>());
    }
  });
}

}  // namespace
