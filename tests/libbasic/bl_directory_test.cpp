// Path texts, directory creation, deletion, sizing, listing, moving and mount points.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "bl_directory.h"
#include "zo_test_support.h"

namespace {

namespace fs = std::filesystem;

// Writes size bytes of 'x'. The stream is closed on return, so a size taken afterwards sees all of
// them.
void WriteFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// Directory entries arrive in whatever order the file system gives, so listings are sorted before
// they are compared.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BlDirectoryPath, TextFunctions) {
  // A backslash at the end counts as a separator, but inside a path it splits only when there is
  // no slash: "a/b\\c" has the parent "a" and the last part "b\\c", while "a\\b" splits into "a"
  // and "b". One trailing separator is removed at a time, so "a//" becomes "a/", its parent "a"
  // and its last part empty.
  struct Case {
    const char* path;
    const char* appended;
    const char* removed;
    const char* parent;
    const char* current;
  } cases[] = {
      {"/a/b/", "/a/b/", "/a/b", "/a", "b"},
      {"/a", "/a/", "/a", "", "a"},
      {"b", "b/", "b", "", "b"},
      {"/", "/", "", "", ""},
      {"", "", "", "", ""},
      {"a//", "a//", "a/", "a", ""},
      {"a\\", "a\\", "a", "", "a"},
      {"a\\b/c", "a\\b/c/", "a\\b/c", "a\\b", "c"},
      {"a/b\\c", "a/b\\c/", "a/b\\c", "a", "b\\c"},
      {"a\\b", "a\\b/", "a\\b", "a", "b"},
      {"/var/log/agent.log", "/var/log/agent.log/", "/var/log/agent.log", "/var/log", "agent.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bl::BlDirectory::BlAppendBackSlash(c.path), c.appended) << c.path;
    EXPECT_EQ(bl::BlDirectory::BlRemoveBackSlash(c.path), c.removed) << c.path;
    EXPECT_EQ(bl::BlDirectory::BlGetParentPath(c.path), c.parent) << c.path;
    EXPECT_EQ(bl::BlDirectory::BlGetCurrentPath(c.path), c.current) << c.path;
  }
}

TEST(BlDirectoryPath, ExecutableDirectory) {
  std::string dir = bl::BlDirectory::BlDirGetCurrent();
  // The directory returned is the one that holds the running program, not the working directory.
  EXPECT_EQ(fs::path(dir), fs::canonical("/proc/self/exe").parent_path());
}

TEST(BlDirectoryCreate, CreatesEveryMissingAncestor) {
  zotest::TempDir tmp;
  std::string deep = tmp / "a/b/c";
  EXPECT_TRUE(bl::BlDirectory::BlDirCreate(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // The mask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat((tmp / "a").c_str(), &st), 0);
  // The intermediate directory "a" is checked, not just the last one. The mode asked for is 0750
  // less the mask, so a mask of 077 would leave 0700.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  EXPECT_TRUE(bl::BlDirectory::BlDirCreate(deep + "/"));  // exists already
}

TEST(BlDirectoryCreate, RelativePathsResolveAgainstTheWorkingDirectory) {
  zotest::TempDir tmp;
  std::string old = fs::current_path();
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // The result is kept and checked after the working directory has been restored, so that a failed
  // creation does not leave later tests running inside the temporary directory.
  bool made = bl::BlDirectory::BlDirCreate("r/s/t");
  ASSERT_EQ(chdir(old.c_str()), 0);
  EXPECT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(tmp / "r/s/t"));
}

TEST(BlDirectoryCreate, TrueOnlyWhenTheDirectoryExistsAfterwards) {
  zotest::TempDir tmp;
  WriteFile(tmp / "file", 1);
  // Success depends on a directory being there afterwards, not on having created one. Quotes,
  // blanks and $(x) in a name are ordinary characters and must end up in the directory's name
  // unchanged.
  struct Case {
    std::string path;
    bool result;
  } cases[] = {
      {"", false},
      {tmp / "file", false},          // a file is in the way
      {tmp / "file/sub", false},      // a file as an ancestor
      {tmp / "it's \"quoted\" $(x)", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bl::BlDirectory::BlDirCreate(c.path), c.result) << c.path;
    // Asks for a directory, so the plain file at this path counts as not existing.
    EXPECT_EQ(bl::BlDirectory::BlDirIsExist(c.path), c.result) << c.path;
  }
  EXPECT_TRUE(bl::BlDirectory::BlDirPathIsValid("anything"));
}

TEST(BlDirectoryCreate, ConcurrentCreatorsAllSucceed) {
  zotest::TempDir tmp;
  std::string deep = tmp / "p/q/r/s/t/u";
  std::vector<std::thread> threads;
  // Integers rather than bool, because a vector<bool> packs its elements into shared words and the
  // threads would then write to the same memory.
  std::vector<int> results(8, 0);
  for (int i = 0; i < 8; ++i) {
    // With every level missing, the threads compete at each of them. One that finds a level just
    // made by another must carry on and still report success.
    threads.emplace_back([&, i] { results[i] = bl::BlDirectory::BlDirCreate(deep) ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 1);
}

// Builds a small tree with file sizes 10, 20 and 30, so that a total tells which files were
// counted. SetUp can be called again to rebuild the tree after a test has removed it.
class BlDirectoryTree : public ::testing::Test {
 protected:
  // root/f1 (10 bytes), root/sub/f2 (20), root/sub/deeper/f3 (30), root/empty/
  void SetUp() override {
    root_ = tmp_ / "root";
    fs::create_directories(root_ + "/sub/deeper");
    fs::create_directories(root_ + "/empty");
    WriteFile(root_ + "/f1", 10);
    WriteFile(root_ + "/sub/f2", 20);
    WriteFile(root_ + "/sub/deeper/f3", 30);
  }
  zotest::TempDir tmp_;
  std::string root_;
};

TEST_F(BlDirectoryTree, Sizes) {
  EXPECT_EQ(bl::BlDirectory::BlDirGetSize(root_, true), 60u);
  // Without recursion only f1 counts. A named file gives its own size, while a missing path and a
  // device both give 0.
  EXPECT_EQ(bl::BlDirectory::BlDirGetSize(root_, false), 10u);
  EXPECT_EQ(bl::BlDirectory::BlDirGetSize(root_ + "/f1", true), 10u);
  EXPECT_EQ(bl::BlDirectory::BlDirGetSize(tmp_ / "missing", true), 0u);
  EXPECT_EQ(bl::BlDirectory::BlDirGetSize("/dev/null", true), 0u);
}

TEST_F(BlDirectoryTree, AllocatedSizeOfASparseFile) {
  std::string sparse = root_ + "/sparse";
  {
    std::ofstream out(sparse, std::ios::binary);
    // Seeking 64 MiB ahead before writing one byte makes a file of 67108865 bytes that takes up
    // almost no disk space.
    out.seekp(64 * 1024 * 1024);
    out << 'z';
  }
  EXPECT_EQ(bl::BlDirectory::BlDirGetSize(root_, true), 60u + 64 * 1024 * 1024 + 1);
  uint64_t allocated = bl::BlDirectory::BlDirGetStorageSize(root_);
  EXPECT_GT(allocated, 0u);
  // The storage size counts allocated blocks, so the hole must not show up in it. This needs a
  // file system that supports sparse files.
  EXPECT_LT(allocated, 1024u * 1024);
  // Allocation is counted in units of 512 bytes, the unit of st_blocks.
  EXPECT_EQ(allocated % 512, 0u);
}

TEST_F(BlDirectoryTree, SizingDoesNotFollowLinks) {
  std::string outside = tmp_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside + "/big", 1000);
  fs::create_directory_symlink(outside, root_ + "/to_outside");
  fs::create_symlink(outside + "/big", root_ + "/to_big");
  // This link leads back to the root, so a walk that followed links would go round in it and count
  // the same files again.
  fs::create_directory_symlink(root_, root_ + "/sub/loop");
  // Neither the targets of the links nor the links' own lengths are added to the 60 bytes.
  EXPECT_EQ(bl::BlDirectory::BlDirGetSize(root_, true), 60u);
  // The named path itself may be a link.
  EXPECT_EQ(bl::BlDirectory::BlDirGetSize(root_ + "/to_outside", true), 1000u);
}

TEST_F(BlDirectoryTree, DeleteWholeTree) {
  EXPECT_TRUE(bl::BlDirectory::BlDirDelete(root_));
  EXPECT_FALSE(fs::exists(root_));
  // The goal is that the path is gone, so deleting a missing path succeeds.
  EXPECT_TRUE(bl::BlDirectory::BlDirDelete(root_));  // nothing left to delete
}

TEST_F(BlDirectoryTree, DeleteSingleFile) {
  EXPECT_TRUE(bl::BlDirectory::BlDirDelete(root_ + "/f1"));
  EXPECT_FALSE(fs::exists(root_ + "/f1"));
  EXPECT_TRUE(fs::exists(root_ + "/sub/f2"));
}

TEST_F(BlDirectoryTree, DeleteNeverFollowsLinksOutOfTheTree) {
  std::string outside = tmp_ / "outside";
  fs::create_directories(outside + "/keep");
  WriteFile(outside + "/keep/precious", 5);
  fs::create_directory_symlink(outside, root_ + "/sub/to_outside");
  fs::create_symlink(outside + "/keep/precious", root_ + "/to_file");
  // A link whose target does not exist must be removed as well, or its directory would not be
  // empty and the whole delete would fail.
  fs::create_symlink(tmp_ / "nowhere", root_ + "/dangling");
  EXPECT_TRUE(bl::BlDirectory::BlDirDelete(root_));
  // symlink_status looks at the name itself, so a link left at this path would be noticed even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_TRUE(fs::exists(outside + "/keep/precious"));
}

TEST_F(BlDirectoryTree, DeleteOfALinkRemovesOnlyTheLink) {
  std::string link = tmp_ / "link";
  fs::create_directory_symlink(root_, link);
  // With a trailing slash the system resolves the link to its directory, so the second spelling
  // would reach the real tree if the slash were not handled.
  for (const std::string& named : {link, link + "/"}) {
    // The first round removes the link, so the second has to make it again.
    if (!fs::exists(fs::symlink_status(link))) fs::create_directory_symlink(root_, link);
    EXPECT_TRUE(bl::BlDirectory::BlDirDelete(named)) << named;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << named;
    EXPECT_TRUE(fs::exists(root_ + "/sub/deeper/f3")) << named;
  }
}

// A delete its caller stopped (a request given up) removes nothing past that point.
TEST_F(BlDirectoryTree, AStoppedDeleteRemovesNothingMore) {
  // The tree's entries and itself: each one removal.
  const auto left = [&] {
    // Counts the root as 1 and adds each entry below it, which makes 7 for the fresh tree: the
    // root, three directories and three files.
    if (!fs::exists(root_)) return 0;
    int count = 1;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
         ++it) {
      ++count;
    }
    return count;
  };
  const int whole = left();
  for (int allowed : {0, 2, whole - 1}) {
    SCOPED_TRACE(allowed);
    int asked = 0;
    errno = 0;
    // The callback is asked before each removal, and the first false stops the delete. With
    // allowed = 2 it agrees twice, so two entries go and 5 of the 7 remain. With 6 only the root
    // is left, which shows that the last removal is asked about as well.
    EXPECT_FALSE(bl::BlDirectory::BlDirDelete(root_, [&] { return asked++ < allowed; }));
    // errno is what tells a stopped delete from one that failed for another reason; it was cleared
    // above so that an old value cannot pass the check.
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(left(), whole - allowed);
    fs::remove_all(root_);
    // Clears what was left and rebuilds the tree, as every round counts from the full one.
    SetUp();
  }
  EXPECT_TRUE(bl::BlDirectory::BlDirDelete(root_, [] { return true; }));
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(BlDirectoryTree, DeleteStopsAtAnUndeletableEntry) {
  // A FIFO is neither file nor directory: it stays, with its ancestors.
  ASSERT_EQ(mkfifo((root_ + "/sub/deeper/fifo").c_str(), 0600), 0);
  // One entry that cannot go makes the result false but does not end the work: the files beside it
  // and the empty directory are still removed.
  EXPECT_FALSE(bl::BlDirectory::BlDirDelete(root_));
  EXPECT_TRUE(fs::exists(root_ + "/sub/deeper/fifo"));
  EXPECT_FALSE(fs::exists(root_ + "/f1"));
  EXPECT_FALSE(fs::exists(root_ + "/sub/f2"));
  EXPECT_FALSE(fs::exists(root_ + "/sub/deeper/f3"));
  EXPECT_FALSE(fs::exists(root_ + "/empty"));
  // The same refusal holds when the FIFO is named directly and not met during a walk.
  EXPECT_FALSE(bl::BlDirectory::BlDirDelete(root_ + "/sub/deeper/fifo"));
}

TEST_F(BlDirectoryTree, DeleteNeverCrossesAMountPoint) {
  // Host data bind-mounted (same file system) or a tmpfs mounted below the tree, a file
  // bind-mounted over one of its files, or the tree itself a mount point: refused whole,
  // with nothing deleted on either side.
  std::string host = tmp_ / "host";
  fs::create_directories(host + "/etc");
  WriteFile(host + "/etc/precious", 7);
  std::string root = root_;
  struct Case {
    const char* label;
    // Run inside the child's mount namespace, so the mount ends with the child and the parent
    // never sees it.
    std::function<bool()> mount;
    std::string mounted_file;  // a file of what is mounted, which must stay
  };
  const Case cases[] = {
      {"bind mount of a host directory",
       [&] { return mount(host.c_str(), (root + "/sub/deeper").c_str(), nullptr, MS_BIND, nullptr) == 0; },
       root + "/sub/deeper/etc/precious"},
      {"tmpfs below the tree",
       [&] {
         if (!zotest::MountTmpfs(root + "/empty")) return false;
         // Written after the mount, so the file lies on the tmpfs and not in the directory hidden
         // beneath it.
         WriteFile(root + "/empty/on-tmpfs", 3);
         return true;
       },
       root + "/empty/on-tmpfs"},
      {"a file bind-mounted over a file of the tree",
       [&] { return mount((host + "/etc/precious").c_str(), (root + "/f1").c_str(), nullptr, MS_BIND, nullptr) == 0; },
       host + "/etc/precious"},
      {"the tree is a mount point",
       [&] {
         // Binding the tree onto itself makes it a mount point with the same device number as
         // before, so comparing device numbers alone would not reveal it.
         if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         return true;
       },
       root + "/sub/deeper/f3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string result = zotest::InMountNamespace([&]() -> std::string {
      if (!c.mount()) return "mount failed";
      if (bl::BlDirectory::BlDirDelete(root)) return "a tree holding a mount point was deleted";
      // Entries outside the mount are checked as well, because the tree must be examined before
      // the first removal, not abandoned half-way on meeting the mount.
      for (const std::string& kept : {root + "/f1", root + "/sub/f2", root + "/sub/deeper",
                                      root + "/empty", c.mounted_file}) {
        if (!fs::exists(kept)) return kept + " was deleted";
      }
      return "";
    });
    EXPECT_EQ(result, "");
    EXPECT_TRUE(fs::exists(host + "/etc/precious"));
    // Looked at from the parent, where nothing is mounted, so this also covers files that the
    // mount was hiding in the child.
    EXPECT_TRUE(fs::exists(root_ + "/sub/deeper/f3"));
  }
  // Once nothing is mounted there, the same tree goes.
  EXPECT_TRUE(bl::BlDirectory::BlDirDelete(root_));
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(BlDirectoryTree, SubDirsAndFiles) {
  fs::create_directory_symlink(root_ + "/sub", root_ + "/link_to_sub");
  // The entry put in beforehand must still be there afterwards: the listing adds to the caller's
  // vectors and does not clear them.
  std::vector<std::string> dirs = {"kept"}, files;
  EXPECT_TRUE(bl::BlDirectory::BlDirGetSubDirsAndFiles(root_, &dirs, &files));
  // Listed by path, a link to a directory counts as a directory, unlike in the listing from a
  // descriptor below.
  EXPECT_EQ(Sorted(dirs), (std::vector<std::string>{"empty", "kept", "link_to_sub", "sub"}));
  EXPECT_EQ(files, std::vector<std::string>{"f1"});

  // From a descriptor: a link is no sub-directory, and the descriptor keeps its place.
  const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The second pass would find nothing if the first had left the descriptor's position at the end
  // of the directory.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> at = {"kept"};
    EXPECT_TRUE(bl::BlDirectory::BlDirGetSubDirsAt(fd, &at));
    EXPECT_EQ(Sorted(at), (std::vector<std::string>{"empty", "kept", "sub"}));
  }
  close(fd);

  std::vector<std::string> untouched_dirs = {"d"}, untouched_files = {"f"};
  // A failed listing leaves both vectors exactly as they were.
  EXPECT_FALSE(bl::BlDirectory::BlDirGetSubDirsAndFiles(tmp_ / "missing", &untouched_dirs, &untouched_files));
  EXPECT_EQ(untouched_dirs, std::vector<std::string>{"d"});
  EXPECT_EQ(untouched_files, std::vector<std::string>{"f"});
}

// The one listing every other goes through: its entries and their types, a stop, the
// caller's descriptor unmoved, and what cannot be listed.
TEST_F(BlDirectoryTree, ForEachListsEntriesUntilTold) {
  fs::create_symlink("f1", root_ + "/link");
  const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const off_t before = lseek(fd, 0, SEEK_CUR);
  std::vector<std::string> seen;
  EXPECT_TRUE(bl::BlDirectory::BlDirForEachAt(fd, [&](const char* name, unsigned char type) {
    const std::string entry = name;
    // tmpfs and the common local file systems tell each entry's type.
    const char* kind = type == DT_DIR ? "/" : type == DT_LNK ? "@" : type == DT_REG ? "" : "?";
    seen.push_back(entry + kind);
    return true;
  }));
  EXPECT_EQ(Sorted(seen), (std::vector<std::string>{"empty/", "f1", "link@", "sub/"}));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), before);

  int visits = 0;
  EXPECT_TRUE(bl::BlDirectory::BlDirForEachAt(fd, [&](const char*, unsigned char) {
    // Returning false ends the listing after the second entry. That is the caller's choice and not
    // an error, so the call still returns true.
    return ++visits < 2;
  }));
  EXPECT_EQ(visits, 2);
  close(fd);

  struct {
    std::string path;
    int err;
  } refused[] = {{tmp_ / "missing", ENOENT}, {root_ + "/f1", ENOTDIR}};
  for (const auto& c : refused) {
    errno = 0;
    visits = 0;
    EXPECT_FALSE(bl::BlDirectory::BlDirForEach(c.path, [&](const char*, unsigned char) {
      // Always true, so the count would show every entry visited; it must stay 0 because the
      // callback may not run when the directory cannot be opened.
      return ++visits > 0;
    })) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    EXPECT_EQ(visits, 0) << c.path;
  }
  std::vector<std::string> by_path;
  EXPECT_TRUE(bl::BlDirectory::BlDirForEach(root_ + "/sub", [&](const char* name, unsigned char) {
    by_path.push_back(name);
    return true;
  }));
  EXPECT_EQ(Sorted(by_path), (std::vector<std::string>{"deeper", "f2"}));
}

TEST_F(BlDirectoryTree, FileNameListIsDepthFirstWithOwnFilesFirst) {
  std::vector<std::string> list;
  EXPECT_TRUE(bl::BlDirectory::BlGetFileNameList(root_, &list));
  // Compared without sorting, because the order is what is being tested: a directory's own files
  // come before those of its sub-directories. The empty directory adds nothing.
  EXPECT_EQ(list, (std::vector<std::string>{root_ + "/f1", root_ + "/sub/f2", root_ + "/sub/deeper/f3"}));
  std::vector<std::string> none;
  EXPECT_FALSE(bl::BlDirectory::BlGetFileNameList(tmp_ / "missing", &none));
  EXPECT_TRUE(none.empty());
}

TEST_F(BlDirectoryTree, StorageInfo) {
  int64_t total = -1, free_space = -1;
  EXPECT_TRUE(bl::BlDirectory::BlDirGetStorageInfo(root_, &total, &free_space));
  EXPECT_GT(total, 0);
  EXPECT_GE(total, free_space);
  // Either result may be left out by passing null.
  EXPECT_TRUE(bl::BlDirectory::BlDirGetStorageInfo(root_, nullptr, nullptr));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(bl::BlDirectory::BlDirGetStorageInfo(tmp_ / "missing", &total, &free_space));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "statfs failed!/n");
}

TEST_F(BlDirectoryTree, MoveWithinOneFileSystem) {
  // The rows run in order on one tree, and the second moves the file that the first renamed. A
  // target that is an existing directory receives the source inside it under its old name; any
  // other target becomes the new name.
  struct Case {
    std::string from, to, lands_at;
    bool result;
  } cases[] = {
      {root_ + "/f1", root_ + "/renamed", root_ + "/renamed", true},
      {root_ + "/renamed", root_ + "/empty", root_ + "/empty/renamed", true},  // into a directory
      {root_ + "/sub", tmp_ / "moved sub $(x)", tmp_ / "moved sub $(x)", true},
      {root_ + "/missing", root_ + "/x", root_ + "/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bl::BlDirectory::BlDirMove(c.from, c.to), c.result) << c.from;
    // For the missing source this checks the opposite, that nothing has appeared at the target.
    EXPECT_EQ(fs::exists(c.lands_at), c.result) << c.lands_at;
    if (c.result) {
      EXPECT_FALSE(fs::exists(c.from)) << c.from;
    }
  }
  EXPECT_TRUE(fs::exists(tmp_ / "moved sub $(x)/deeper/f3"));
}

TEST_F(BlDirectoryTree, MoveAcrossFileSystems) {
  std::string mnt = tmp_ / "mnt";
  fs::create_directories(mnt);
  std::string root = root_;
  std::string result = zotest::InMountNamespace([&]() -> std::string {
    if (!zotest::MountTmpfs(mnt)) return "mount failed";
    // A plain rename does not work between file systems, so this move has to copy the tree and
    // then remove the source; both halves are checked below.
    if (!bl::BlDirectory::BlDirMove(root + "/sub", mnt + "/sub")) return "directory move failed";
    if (fs::exists(root + "/sub")) return "source still there";
    if (!fs::exists(mnt + "/sub/deeper/f3")) return "tree not moved";
    // The target is the mount's root directory, so the file has to land inside it, as in a move
    // within one file system.
    if (!bl::BlDirectory::BlDirMove(root + "/f1", mnt)) return "file move into a directory failed";
    if (!fs::exists(mnt + "/f1")) return "file not moved";
    if (bl::BlDirectory::BlDirMove(root + "/gone", mnt + "/gone")) return "missing source reported as moved";
    return "";
  });
  EXPECT_EQ(result, "");
}

TEST(BlDirectoryMounted, PathsThatAreNoMountPoints) {
  zotest::TempDir tmp;
  std::string marker = tmp / "marker";
  struct Case {
    // The last two names would create the marker file if they were ever passed through a shell.
    // They have to be treated as plain paths that do not exist.
    std::string path;
  } cases[] = {{""}, {tmp / "missing"}, {tmp.path()}, {tmp / "$(touch " + marker + ")"},
               {tmp / "\"; touch " + marker + "; echo \""}};
  for (const Case& c : cases) {
    EXPECT_FALSE(bl::BlDirectory::BlDirIsMounted(c.path)) << c.path;
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(bl::BlDirectory::BlDirIsMounted("/"));
  EXPECT_TRUE(bl::BlDirectory::BlDirIsMounted("/proc"));
}

TEST(BlDirectoryMounted, MountPointsByAnyName) {
  zotest::TempDir tmp;
  // The blanks matter because the kernel's mount table writes a blank as \040, so comparing its
  // raw text with the path would miss this mount.
  std::string mnt = tmp / "pool $(touch x) 1";
  std::string plain = tmp / "plain";
  fs::create_directories(mnt);
  fs::create_directories(plain);
  fs::create_directory_symlink(mnt, tmp / "alias");
  std::string marker = tmp / "x";
  std::string result = zotest::InMountNamespace([&]() -> std::string {
    if (!zotest::MountTmpfs(mnt)) return "mount failed";
    fs::create_directories(mnt + "/inner");
    // A mount point is recognised through a link, with a trailing slash or both. A directory
    // inside the mount is not one itself, and "/../plain" has to be resolved before the answer is
    // given.
    struct Case {
      std::string path;
      bool mounted;
    } cases[] = {{mnt, true}, {mnt + "/", true}, {tmp / "alias", true}, {tmp / "alias/", true},
                 {mnt + "/inner", false}, {plain, false}, {mnt + "/../plain", false}};
    for (const Case& c : cases) {
      if (bl::BlDirectory::BlDirIsMounted(c.path) != c.mounted) return "wrong answer for " + c.path;
    }
    if (umount(mnt.c_str()) != 0) return "umount failed";
    // The directory is still there after the unmount, so the answer must come from the current
    // mounts and not from the path or an earlier result.
    if (bl::BlDirectory::BlDirIsMounted(mnt)) return "still mounted after umount";
    return "";
  });
  EXPECT_EQ(result, "");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
