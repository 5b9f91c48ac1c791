// The undo of a dedup backup's pool files, as a replay reads them from its record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "d3odiv_agent_op_dedup.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_record_format.h"
#include "zo_test_support.h"

namespace {

using zotest::Exists;
using zotest::ReadFile;
using zotest::TempDir;
using zotest::WriteFile;

const char kPool[] = "5e0c1d2a-0000-4000-8000-000000000001";
const char kTask[] = "vmserverd/D3odivBackupStorage/vm/T1";

// A record line of the task directory's file name, as stored and read back.
std::string Line(const std::string& name, const std::vector<std::string>& more = {}) {
  std::vector<std::string> fields{kPool, kTask, name};
  fields.insert(fields.end(), more.begin(), more.end());
  return D3ODivRecordLineText(D3ODivRestoreJournal::kPoolFile, fields);
}

std::string IdentityOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? D3ODivStatIdentity(st) : "";
}

// Another file at path: made beside it and renamed over it, so that it cannot get the
// old one's inode.
void Replace(const std::string& path, const std::string& text) {
  WriteFile(path + ".new", text);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST(DedupPoolFileUndo, RemovesANameOnlyWhileItIsTheFileTheRecordNames) {
  struct Case {
    const char* label;
    // Makes the directory's files and returns the record's text.
    std::function<std::string(const std::string& dir)> make;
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
         WriteFile(dir + "/t", "data");
         const std::string made = IdentityOf(dir + "/t");
         Replace(dir + "/t", "another's");
         return Line("t", {""}) + Line("t", {made});
       },
       {"t"},
       {}},
      {"no identity line: killed before it, or the create lost the name",
       [](const std::string& dir) {
         WriteFile(dir + "/t", "");
         return Line("t", {""});
       },
       {"t"},
       {}},
      {"renamed to its final name",
       [](const std::string& dir) {
         WriteFile(dir + "/f", "data");
         const std::string made = IdentityOf(dir + "/f");
         return Line("t", {""}) + Line("t", {made}) + Line("f", {made});
       },
       {},
       {"f"}},
      {"killed before the rename: the earlier try's final file stays",
       [](const std::string& dir) {
         WriteFile(dir + "/t", "data");
         WriteFile(dir + "/f", "earlier try");
         const std::string made = IdentityOf(dir + "/t");
         return Line("t", {""}) + Line("t", {made}) + Line("f", {made});
       },
       {"f"},
       {"t"}},
      {"a link put at the name",
       [](const std::string& dir) {
         WriteFile(dir + "/target", "elsewhere");
         const std::string made = IdentityOf(dir + "/target");
         EXPECT_EQ(symlink("target", (dir + "/t").c_str()), 0);
         return Line("t", {""}) + Line("t", {made});
       },
       {"t", "target"},
       {}},
      {"an older agent's record, by name",
       [](const std::string& dir) {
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
      EXPECT_NE(DedupRemovePoolFile(fd.get(), *line, lines), D3ODivStepReplay::kLater);
    }
    for (const std::string& name : c.kept) EXPECT_TRUE(Exists(dir / name)) << name;
    for (const std::string& name : c.removed) EXPECT_FALSE(Exists(dir / name)) << name;
  }
}

}  // namespace
