// The export root through descriptors: lookups that refuse links and ways out, moves
// that never replace a name nor remove one that is not the file moved, and the delete
// that walks from the root.
#include "d3odiv_agent_op_export_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "bl_file.h"
#include "zo_test_seccomp.h"
#include "zo_test_support.h"

namespace {

using zotest::ReadFile;
using zotest::TempDir;
using zotest::WriteFile;

using zotest::Exists;

// The file's immutable flag set or cleared (the tests run as root).
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A race struck at its exact moment: the call nr made on the descriptor fd (its first
// argument) runs act instead, which returns the call's result (0 or -errno). act's own
// calls go through descriptors other than fd.
struct Strike {
  long nr;
  int fd;
  std::function<long()> act;
};
const Strike* striking = nullptr;

void OnStrike(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = striking->act();
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = striking->act();
#endif
}

// Runs body on a thread of its own, where strike holds (a seccomp filter that traps the
// call; it ends with the thread). "" or why it could not be set up.
std::string WithStrike(const Strike& strike, const std::function<void()>& body) {
  struct sigaction action = {}, before = {};
  action.sa_sigaction = OnStrike;
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &action, &before) != 0) return "no SIGSYS handler";
  striking = &strike;
  std::string result;
  std::thread([&] {
    result = zotest::InstallSeccompFilter({
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(strike.nr), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(strike.fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    if (result.empty()) body();
  }).join();
  striking = nullptr;
  sigaction(SIGSYS, &before, nullptr);
  return result;
}

class ExportTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((root_ / "u").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ / "u/t").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(root_ / "u/t/disk", "D"));
    ASSERT_TRUE(WriteFile(host_ / "canary", "host"));
    ASSERT_EQ(mkdir((host_ / "t").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(host_ / "t/disk", "host disk"));
    ASSERT_TRUE(tree_.Open(root_.path()));
  }
  TempDir root_{"zo_export"};
  TempDir host_{"zo_export_host"};
  D3ODivExportTree tree_;
};

// The root is reached by the rule of places, and named as reached: below a directory
// others change no link is followed.
TEST(ExportRoot, ReachedByTheRuleOfPlaces) {
  TempDir parent("zo_export_way");
  ASSERT_EQ(mkdir((parent / "root").c_str(), 0755), 0);
  ASSERT_EQ(symlink((parent / "root").c_str(), (parent / "link").c_str()), 0);
  struct Case {
    const char* label;
    mode_t mode;  // of the root's parent
    uid_t owner;
    std::string asked;
    bool ok, foreign;
  };
  const Case cases[] = {
      {"root's directory", 0755, 0, parent / "root", true, false},
      {"root's link in root's directory", 0755, 0, parent / "link", true, false},
      {"a parent others may write", 0777, 0, parent / "root", true, false},
      {"a user's parent", 0755, 1000, parent / "root", true, false},
      {"a user's parent, by root's link", 0755, 1000, parent / "link", false, true},
      {"a parent others may write, by root's link", 0777, 0, parent / "link", false, true},
      {"missing", 0755, 0, parent / "gone", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(chmod(parent.path().c_str(), c.mode), 0);
    ASSERT_EQ(chown(parent.path().c_str(), c.owner, c.owner), 0);
    D3ODivExportTree tree;
    EXPECT_EQ(tree.Open(c.asked), c.ok);
    EXPECT_EQ(tree.MetForeign(), c.foreign);
    if (c.ok) EXPECT_EQ(tree.root(), parent / "root");
  }
}

TEST_F(ExportTreeTest, LookupsStayBeneathTheRootAndFollowNoLink) {
  ASSERT_EQ(symlink(host_.path().c_str(), (root_ / "linked").c_str()), 0);
  ASSERT_EQ(symlink((host_ / "canary").c_str(), (root_ / "u/t/file_link").c_str()), 0);
  ASSERT_EQ(symlink("disk", (root_ / "u/t/relative_link").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ / "u/t/fifo").c_str(), 0600), 0);
  struct Case {
    const char* rel;
    bool dir_ok;
    bool file_ok;
  };
  const Case cases[] = {
      {"u/t", true, false},          {"u/t/disk", false, true},
      {"", true, false},             {"linked", false, false},
      {"linked/t", false, false},    {"u/t/file_link", false, false},
      {"u/t/relative_link", false, false}, {"u/t/fifo", false, false},
      {"..", false, false},          {"u/../u/t/disk", false, false},
      {"u/t/missing", false, false}, {"/etc/hostname", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(tree_.OpenDir(c.rel).ok(), c.dir_ok);
    EXPECT_EQ(tree_.OpenFile(c.rel).ok(), c.file_ok);
  }
  D3ODivFd point = tree_.OpenDir("u/t");
  EXPECT_TRUE(tree_.OpenFileIn(point, "u/t", "disk").ok());
  EXPECT_FALSE(tree_.OpenFileIn(point, "u/t", "../t/disk").ok());
  EXPECT_FALSE(tree_.OpenFileIn(point, "u/t", "file_link").ok());
}

TEST_F(ExportTreeTest, PathsBelowTheRoot) {
  std::string rel;
  EXPECT_EQ(tree_.PathOf("a/b"), root_ / "a/b");
  EXPECT_TRUE(tree_.RelativeOf(root_ / "u/t/disk", &rel));
  EXPECT_EQ(rel, "u/t/disk");
  EXPECT_FALSE(tree_.RelativeOf(root_ / "u/../../x", &rel));
  EXPECT_FALSE(tree_.RelativeOf(root_.path() + "x/y", &rel));
  EXPECT_FALSE(tree_.RelativeOf("/etc/hostname", &rel));
}

TEST_F(ExportTreeTest, MovesNeverReplaceAndMoveOnlyTheCheckedFile) {
  D3ODivFd point = tree_.OpenDir("u/t");
  D3ODivFd disk = tree_.OpenFile("u/t/disk");
  ASSERT_TRUE(point.ok() && disk.ok());
  ASSERT_TRUE(WriteFile(root_ / "taken", "other VM's disk"));
  // Both ways of moving: renameat2 where the file system has RENAME_NOREPLACE, and the
  // link-then-unlink of file systems without it.
  using MoveFn = bool (*)(int, const std::string&, int, const std::string&, D3ODivFd*);
  const MoveFn ways[] = {D3ODivMoveNoReplace, D3ODivLinkThenUnlink};
  for (MoveFn move : ways) {
    EXPECT_FALSE(move(point.get(), "disk", tree_.fd(), "taken", &disk));
    EXPECT_EQ(ReadFile(root_ / "taken"), "other VM's disk");
    EXPECT_EQ(ReadFile(root_ / "u/t/disk"), "D");

    ASSERT_TRUE(move(point.get(), "disk", tree_.fd(), "vm_disk", &disk));
    EXPECT_FALSE(Exists(root_ / "u/t/disk"));
    EXPECT_EQ(ReadFile(root_ / "vm_disk"), "D");
    // The descriptor still is the moved file, now of one name.
    EXPECT_TRUE(D3ODivIsSameFile(disk.get(), tree_.fd(), "vm_disk"));
    EXPECT_TRUE(D3ODivIsOnlyNameOf(disk.get(), D3ODivFileIdentity(disk.get())));
    ASSERT_TRUE(move(tree_.fd(), "vm_disk", point.get(), "disk", &disk));
    EXPECT_EQ(ReadFile(root_ / "u/t/disk"), "D");
  }
  // The name now holds another file than the one checked: nothing moves.
  ASSERT_EQ(rename((root_ / "u/t/disk").c_str(), (root_ / "u/t/checked").c_str()), 0);
  ASSERT_TRUE(WriteFile(root_ / "u/t/disk", "swapped in"));
  for (MoveFn move : ways) {
    EXPECT_FALSE(move(point.get(), "disk", tree_.fd(), "vm_disk", &disk));
    EXPECT_FALSE(Exists(root_ / "vm_disk"));
    EXPECT_EQ(ReadFile(root_ / "u/t/disk"), "swapped in");
  }
}

TEST_F(ExportTreeTest, AMoveRemovesOnlyWhatItMovedAndSaysWhatItLeaves) {
  D3ODivFd point = tree_.OpenDir("u/t");
  ASSERT_TRUE(point.ok());
  // The old name's directory again, for the acts' own calls, which are not struck.
  D3ODivFd from(fcntl(point.get(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(from.ok());
  // A file of someone else's renamed over name, at once.
  const auto put = [&](const std::string& name, const std::string& bytes) {
    WriteFile(root_ / "put.tmp", bytes);
    rename((root_ / "put.tmp").c_str(), (root_ / name).c_str());
  };
  // Between the check and the rename another file takes the old name (the file checked
  // is renamed away first); taken_again: a third once the rename is done.
  const auto intrude = [&](bool taken_again) {
    return [&, taken_again]() -> long {
      rename((root_ / "u/t/disk").c_str(), (root_ / "u/t/checked").c_str());
      put("u/t/disk", "intruder");
      const long moved =
          syscall(SYS_renameat2, from.get(), "disk", tree_.fd(), "vm_disk", RENAME_NOREPLACE);
      const long result = moved == 0 ? 0 : -errno;
      if (taken_again) put("u/t/disk", "third");
      return result;
    };
  };
  using MoveFn = bool (*)(int, const std::string&, int, const std::string&, D3ODivFd*);
  const struct {
    const char* label;
    MoveFn move;
    long nr;  // the call struck, on the old name's directory
    std::function<long()> act;
    int err;
    const char* at_old;  // what each name holds after ("" none)
    const char* at_new;
  } cases[] = {
      {"renamed, the old name free again: the file moved goes back", D3ODivMoveNoReplace,
       SYS_renameat2, intrude(false), ESTALE, "intruder", ""},
      {"renamed, the old name taken again: left where it was moved, and said",
       D3ODivMoveNoReplace, SYS_renameat2, intrude(true), EIO, "third", "intruder"},
      {"linked, the new name replaced at once: left to its owner", D3ODivLinkThenUnlink,
       SYS_linkat,
       [&]() -> long {
         if (linkat(from.get(), "disk", tree_.fd(), "vm_disk", 0) != 0) return -errno;
         put("vm_disk", "another's");
         return 0;
       },
       ESTALE, "D", "another's"},
      {"linked, the old name not removed: the link made goes", D3ODivLinkThenUnlink,
       SYS_unlinkat, []() -> long { return -EBUSY; }, EBUSY, "D", ""},
      {"linked, the old name replaced before it goes: the new one keeps the file",
       D3ODivLinkThenUnlink, SYS_unlinkat,
       [&]() -> long {
         put("u/t/disk", "another's");
         return -EBUSY;
       },
       EBUSY, "another's", "D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"u/t/disk", "u/t/checked", "vm_disk"}) {
      unlink((root_ / name).c_str());
    }
    ASSERT_TRUE(WriteFile(root_ / "u/t/disk", "D"));
    D3ODivFd disk = tree_.OpenFile("u/t/disk");
    ASSERT_TRUE(disk.ok());
    ASSERT_EQ(WithStrike({c.nr, point.get(), c.act},
                         [&] {
                           EXPECT_FALSE(c.move(point.get(), "disk", tree_.fd(), "vm_disk",
                                               &disk));
                           EXPECT_EQ(errno, c.err);
                         }),
              "");
    EXPECT_EQ(ReadFile(root_ / "u/t/disk"), c.at_old);
    EXPECT_EQ(ReadFile(root_ / "vm_disk"), c.at_new);
    EXPECT_EQ(Exists(root_ / "vm_disk"), *c.at_new != '\0');
    // The file checked keeps exactly one name, wherever it is.
    EXPECT_EQ(ReadFile(bl::BlFile::BlFdPath(disk.get())), "D");
    EXPECT_TRUE(D3ODivIsOnlyNameOf(disk.get(), D3ODivFileIdentity(disk.get())));
  }
}

TEST_F(ExportTreeTest, AMoveCutBetweenItsTwoNamesKeepsThePointsName) {
  D3ODivFd point = tree_.OpenDir("u/t");
  D3ODivFd disk = tree_.OpenFile("u/t/disk");
  ASSERT_TRUE(point.ok() && disk.ok());
  ASSERT_TRUE(WriteFile(root_ / "other", "O"));
  // Not the two names of one file: nothing is removed.
  EXPECT_FALSE(D3ODivFinishCutMove(point.get(), "disk", tree_.fd(), "other", &disk));
  EXPECT_EQ(ReadFile(root_ / "other"), "O");
  ASSERT_EQ(link((root_ / "u/t/disk").c_str(), (root_ / "vm_disk").c_str()), 0);
  ASSERT_TRUE(D3ODivFinishCutMove(point.get(), "disk", tree_.fd(), "vm_disk", &disk));
  EXPECT_FALSE(Exists(root_ / "vm_disk"));
  EXPECT_EQ(ReadFile(root_ / "u/t/disk"), "D");
  EXPECT_TRUE(D3ODivIsOnlyNameOf(disk.get(), D3ODivFileIdentity(disk.get())));
  // A third name (another VM's disk): refused whole.
  ASSERT_EQ(link((root_ / "u/t/disk").c_str(), (root_ / "vm_disk").c_str()), 0);
  ASSERT_EQ(link((root_ / "u/t/disk").c_str(), (host_ / "third").c_str()), 0);
  EXPECT_FALSE(D3ODivFinishCutMove(point.get(), "disk", tree_.fd(), "vm_disk", &disk));
  EXPECT_TRUE(Exists(root_ / "vm_disk"));
}

TEST_F(ExportTreeTest, ThePointsDescriptionGoesLastAndStaysWhenTheRestCannotGo) {
  ASSERT_TRUE(WriteFile(root_ / "u/t/backup_vm_info.xml", "I"));
  ASSERT_EQ(mkdir((root_ / "u/t/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(root_ / "u/t/sub/f", "F"));
  D3ODivFd point = tree_.OpenDir("u/t");
  ASSERT_TRUE(point.ok());
  // An entry that cannot go (as a name a network file system keeps for an open file):
  // the delete stops with the description in place.
  ASSERT_TRUE(SetImmutable(root_ / "u/t/sub/f", true));
  EXPECT_FALSE(tree_.DeleteDir("u/t", point.get(), {"backup_vm_info.xml"}));
  EXPECT_EQ(ReadFile(root_ / "u/t/backup_vm_info.xml"), "I");
  ASSERT_TRUE(SetImmutable(root_ / "u/t/sub/f", false));
  EXPECT_TRUE(tree_.DeleteDir("u/t", point.get(), {"backup_vm_info.xml"}));
  EXPECT_FALSE(Exists(root_ / "u/t"));
}

TEST_F(ExportTreeTest, DeleteWalksFromTheRootAndRefusesASwappedPoint) {
  ASSERT_EQ(symlink(host_.path().c_str(), (root_ / "u/t/inner_link").c_str()), 0);
  ASSERT_EQ(mkdir((root_ / "u/t/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink((host_ / "canary").c_str(), (root_ / "u/t/sub/file_link").c_str()), 0);
  D3ODivFd point = tree_.OpenDir("u/t");
  ASSERT_TRUE(point.ok());

  // {uuid} replaced by a link to a host directory holding a {ts} of its own.
  ASSERT_EQ(rename((root_ / "u").c_str(), (root_ / "u.away").c_str()), 0);
  ASSERT_EQ(symlink(host_.path().c_str(), (root_ / "u").c_str()), 0);
  EXPECT_FALSE(tree_.DeleteDir("u/t", point.get()));
  EXPECT_EQ(ReadFile(host_ / "t/disk"), "host disk");
  ASSERT_EQ(unlink((root_ / "u").c_str()), 0);

  // Another directory in the point's place.
  ASSERT_EQ(mkdir((root_ / "u").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ / "u/t").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(root_ / "u/t/other", "O"));
  EXPECT_FALSE(tree_.DeleteDir("u/t", point.get()));
  EXPECT_EQ(ReadFile(root_ / "u/t/other"), "O");
  ASSERT_EQ(rename((root_ / "u").c_str(), (root_ / "u.other").c_str()), 0);

  // Back in place: deleted, the links inside removed and not followed.
  ASSERT_EQ(rename((root_ / "u.away").c_str(), (root_ / "u").c_str()), 0);
  EXPECT_TRUE(tree_.DeleteDir("u/t", point.get()));
  EXPECT_FALSE(Exists(root_ / "u/t"));
  EXPECT_EQ(ReadFile(host_ / "canary"), "host");
  EXPECT_EQ(ReadFile(host_ / "t/disk"), "host disk");
}

}  // namespace
