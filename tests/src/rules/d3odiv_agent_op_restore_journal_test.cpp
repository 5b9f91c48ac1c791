// The record module's own races: records made where unnamed files are missing, and the
// background count of pending records, each against replays running at the same time;
// and the steps it replays only through what their own modules installed.
#include "d3odiv_agent_op_restore_journal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_record_format.h"
#include "d3odiv_agent_op_record_replay.h"
#include "zo_test_seccomp.h"
#include "zo_test_support.h"

namespace {

namespace fs = std::filesystem;

// Makes every open of an unnamed file fail in the calling process (as on a file system
// without them) by a seccomp filter; "" when done and seen to hold.
std::string RefuseUnnamedFiles(const std::string& dir) {
  const std::string why = zotest::InstallSeccompFilter({
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
  if (!why.empty()) return why;
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return "unnamed files still open";
  }
  return "";
}

// Runs body in a forked child without unnamed files; its GoogleTest failures fail the
// calling test.
void WithoutUnnamedFiles(const std::string& dir, const std::function<void()>& body) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string result = RefuseUnnamedFiles(dir);
    if (result.empty()) {
      body();
      if (::testing::Test::HasFailure()) result = "failed without unnamed files (see above)";
    }
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  const std::string result = zotest::ReadToEnd(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << result;
  EXPECT_EQ(result, "");
}

TEST(RecordRaces, ARecordMadeWithoutUnnamedFilesIsNeverTakenForAbandoned) {
  zotest::TempDir tmp("zo-gt-record");
  const std::string records = tmp.path() + "/records";
  WithoutUnnamedFiles(tmp.path(), [&] {
    // Requests make, fill and end records while a replay runs over the directory
    // again and again: it must never meet a record that its request holds unlocked.
    const int kWriters = 4, kRecordsEach = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> removed{0};
    std::thread replay([&] {
      while (!stop) removed += D3ODivReplayRecords(nullptr, records);
    });
    std::vector<std::thread> writers;
    std::atomic<int> begun{0};
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kRecordsEach; ++i) {
          D3ODivRestoreJournal journal;
          if (!journal.Begin("race" + std::to_string(w), records)) continue;
          ++begun;
          EXPECT_TRUE(journal.Record(D3ODivRestoreJournal::kScratch,
                                     tmp.path() + "/never-made-" + std::to_string(i)));
          journal.Done();
        }
      });
    }
    for (std::thread& t : writers) t.join();
    stop = true;
    replay.join();
    EXPECT_EQ(begun.load(), kWriters * kRecordsEach);
    EXPECT_EQ(removed.load(), 0) << "a replay removed a record its request still held";
    EXPECT_TRUE(fs::is_empty(records));
  });
}

TEST(RecordRaces, AFileLeftBeforeItWasNamedGoesOnlyOnceOldAndUnlocked) {
  zotest::TempDir tmp("zo-gt-record");
  const std::string records = tmp.path() + "/records";
  ASSERT_EQ(mkdir(records.c_str(), 0700), 0);
  const struct {
    const char* name;
    time_t age;
    bool locked;
    bool stays;
  } cases[] = {
      {".fresh-vm.old", 3600, false, false},
      {".fresh-vm.new", 0, false, true},       // being made now
      {".fresh-vm.locked", 3600, true, true},  // its maker still holds it
  };
  std::vector<int> held;
  for (const auto& c : cases) {
    const std::string path = records + "/" + c.name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const struct timeval when[2] = {{time(nullptr) - c.age, 0}, {time(nullptr) - c.age, 0}};
    ASSERT_EQ(utimes(path.c_str(), when), 0);
    if (c.locked) {
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
  // Locks are per open file: this replay meets the held one as a request's.
  D3ODivReplayRecords(nullptr, records);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(records + "/" + c.name), c.stays) << c.name;
  }
  for (int fd : held) close(fd);
}

TEST(RecordRaces, ARecordCutShortAtItsBirthGoesAtStartUpAndAFreshOneOnlyThen) {
  // At start-up no request runs: a record that holds no byte was cut short between its
  // link and its first step, and goes at once. Once requests run, a new empty record may
  // be one a request is about to lock: the background retry passes over it.
  zotest::TempDir tmp("zo-gt-record");
  const std::string records = tmp.path() + "/records";
  ASSERT_EQ(mkdir(records.c_str(), 0700), 0);
  const auto make_empty = [&](const std::string& name) {
    const int fd = open((records + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                        0600);
    EXPECT_GE(fd, 0) << name;
    return fd;
  };
  close(make_empty("0b2e54c8-vm.cut0short0123"));
  const int held = make_empty("lanfree.held0by0its0req");
  ASSERT_EQ(flock(held, LOCK_EX), 0);  // locks are per open file: a request's
  D3ODivRestoreJournal with_step;
  ASSERT_TRUE(with_step.Begin("scratch", records));
  ASSERT_TRUE(with_step.Record(D3ODivRestoreJournal::kScratch, tmp.path() + "/never-made"));
  with_step.Keep();
  std::string stepped;
  for (const auto& entry : fs::directory_iterator(records)) {
    const std::string name = entry.path().filename();
    if (name.compare(0, 8, "scratch.") == 0) stepped = name;
  }
  ASSERT_FALSE(stepped.empty());

  EXPECT_EQ(D3ODivRemoveRecordsCutShort(records), 1);
  EXPECT_FALSE(fs::exists(records + "/0b2e54c8-vm.cut0short0123"));
  EXPECT_TRUE(fs::exists(records + "/lanfree.held0by0its0req")) << "a request holds it";
  EXPECT_TRUE(fs::exists(records + "/" + stepped)) << "a step to replay: the replay's";

  close(make_empty("0b2e54c8-vm.fresh0made0now"));
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1) << "the record with its step";
  EXPECT_TRUE(fs::exists(records + "/0b2e54c8-vm.fresh0made0now"))
      << "a running agent took a new empty record";
  EXPECT_TRUE(fs::exists(records + "/lanfree.held0by0its0req"));
  close(held);
}

TEST(RecordRaces, CountingPendingRecordsNeverMakesAReplaySkipOne) {
  // The background retry counts records while a request replays what earlier ones left
  // before it starts: each left record must be replayed by that request, every time.
  zotest::TempDir tmp("zo-gt-record");
  const std::string records = tmp.path() + "/records";
  std::atomic<bool> stop{false};
  std::thread counter([&] {
    while (!stop) D3ODivPendingRecords(records);
  });
  int replayed = 0;
  const int kRounds = 400;
  for (int i = 0; i < kRounds; ++i) {
    D3ODivRestoreJournal left;
    ASSERT_TRUE(left.Begin("left", records));
    ASSERT_TRUE(left.Record(D3ODivRestoreJournal::kScratch, tmp.path() + "/never-made"));
    left.Keep();
    replayed += D3ODivReplayRecords(nullptr, records);
  }
  stop = true;
  counter.join();
  EXPECT_EQ(replayed, kRounds);
}

// A step that another module owns is replayed only through the step that module
// installed: while none is, its record stays; the installed one gets the record's root and
// the step's fields, and a "later" from it keeps the record too.
TEST(RecordSteps, AStepIsReplayedOnlyThroughTheStepItsModuleInstalled) {
  using Journal = D3ODivRestoreJournal;
  zotest::TempDir tmp("zo-gt-record");
  const std::string records = tmp.path() + "/records";
  const std::vector<std::string> move = {"/export/p/top", "/export/vm_top", "1:2"};
  {
    Journal journal;
    ASSERT_TRUE(journal.Begin("moves", records));
    ASSERT_TRUE(journal.Record(Journal::kRoot, "/export"));
    ASSERT_TRUE(journal.Record(Journal::kMove, move));
    journal.Keep();
  }
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 0);
  EXPECT_EQ(D3ODivPendingRecords(records), 1) << "no step installed: the record stays";

  std::vector<std::vector<std::string>> seen;
  D3ODivStepReplay answer = D3ODivStepReplay::kLater;
  D3ODivSetRecordStep(Journal::kMove, D3ODivStepAction::kUndo,
                      [&](D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
                        std::vector<std::string> call = {replay.root};
                        call.insert(call.end(), step.fields.begin(), step.fields.end());
                        seen.push_back(call);
                        replay.Note(answer, &replay.moves, "export not there");
                      });
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 0);
  EXPECT_EQ(D3ODivPendingRecords(records), 1) << "the export not there: the record stays";
  answer = D3ODivStepReplay::kDone;
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1);
  EXPECT_EQ(D3ODivPendingRecords(records), 0);
  D3ODivSetRecordStep(Journal::kMove, D3ODivStepAction::kUndo, nullptr);
  const std::vector<std::string> call = {"/export", move[0], move[1], move[2]};
  EXPECT_EQ(seen, std::vector<std::vector<std::string>>({call, call}));
}

// A record its own request cannot read at its end (a file system failing, its file
// changed by another) is kept, on either end: read as empty it would go with what it names.
TEST(RecordEnds, ARecordItsRequestCannotReadIsKept) {
  using Journal = D3ODivRestoreJournal;
  for (const bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded ? "done" : "undone");
    zotest::TempDir tmp("zo-gt-record");
    const std::string records = tmp.path() + "/records";
    Journal journal;
    ASSERT_TRUE(journal.Begin("unreadable", records));
    ASSERT_TRUE(journal.Record(Journal::kRoot, "/export"));
    std::vector<std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(records)) {
      files.push_back(e.path().string());
    }
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(chmod(files[0].c_str(), 0666), 0);  // no longer only root's to write
    journal.End(succeeded);
    EXPECT_TRUE(fs::exists(files[0]));
  }
}

// A request replays its own records and those of no export; another request's record on
// an export is the background retry's (that export may hang).
TEST(RecordSteps, ARequestPassesOverAnotherRequestsRecordOnAnExport) {
  using Journal = D3ODivRestoreJournal;
  zotest::TempDir tmp("zo-gt-record");
  const std::string records = tmp.path() + "/records";
  for (const char* tag : {"own", "other"}) {
    Journal journal;
    ASSERT_TRUE(journal.Begin(tag, records));
    ASSERT_TRUE(journal.Record(Journal::kRoot, std::string("/export/") + tag));
    ASSERT_TRUE(journal.Record(Journal::kMove, {"/export/p/top", "/export/vm_top", "1:2"}));
    journal.Keep();
  }
  {
    Journal local;
    ASSERT_TRUE(local.Begin("local", records));
    ASSERT_TRUE(local.Record(Journal::kScratch, tmp.path() + "/never-made"));
    local.Keep();
  }
  std::vector<std::string> roots;
  D3ODivSetRecordStep(Journal::kMove, D3ODivStepAction::kUndo,
                      [&](D3ODivRecordReplay& replay, const D3ODivRecordLine&) {
                        roots.push_back(replay.root);
                      });
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records, "own", false, true), 2);
  EXPECT_EQ(roots, std::vector<std::string>({"/export/own"}));
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1) << "the background retry's";
  EXPECT_EQ(roots, std::vector<std::string>({"/export/own", "/export/other"}));
  D3ODivSetRecordStep(Journal::kMove, D3ODivStepAction::kUndo, nullptr);
}

// A request whose own record another thread replays (the background retry) waits for
// that replay as long as it goes on: a wait of the replay with a bound of its own (a look
// at storage that hangs, longer than the request's bound) holds the request as long, and
// the request then goes on. A replay that stands on its storage is given up, and the
// request with it.
TEST(RecordRaces, ARequestFollowsAnotherThreadsReplayOfItsOwnRecord) {
  using Journal = D3ODivRestoreJournal;
  const int kBound = 1;
  const struct {
    const char* label;
    bool off_storage;  // the replay's step waits off its storage, else hangs on it
    D3ODivWorkEnd request;
    int pending;  // records left once both ended
  } cases[] = {
      {"the replay waits off its storage", true, D3ODivWorkEnd::kEnded, 0},
      {"the replay hangs on its storage", false, D3ODivWorkEnd::kGivenUp, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zotest::TempDir tmp("zo-gt-record");
    const std::string records = tmp.path() + "/records";
    {
      Journal journal;
      ASSERT_TRUE(journal.Begin("own", records));
      ASSERT_TRUE(journal.Record(Journal::kMove, {"/export/p/top", "/export/vm_top", "1:2"}));
      journal.Keep();
    }
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, released = false;
    D3ODivSetRecordStep(Journal::kMove, D3ODivStepAction::kUndo,
                        [&, off_storage = c.off_storage](D3ODivRecordReplay& replay,
                                                         const D3ODivRecordLine&) {
                          std::unique_lock<std::mutex> guard(lock);
                          started = true;
                          changed.notify_all();
                          if (off_storage) {
                            // Three of the request's bounds, none of them its own.
                            const D3ODivOffStorage off;
                            changed.wait_for(guard, std::chrono::seconds(3 * kBound),
                                             [&] { return released; });
                            replay.Note(D3ODivStepReplay::kDone, &replay.moves, "");
                          } else {
                            changed.wait(guard, [&] { return released; });
                            replay.Note(D3ODivStepReplay::kLater, &replay.moves, "hung");
                          }
                        });
    std::thread retry([&] {
      D3ODivRunBounded("replay", "replay", kBound, nullptr,
                       [&] { D3ODivReplayRecords(nullptr, records, "", true); });
    });
    {
      std::unique_lock<std::mutex> guard(lock);
      ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return started; }))
          << "the retry took no record";
    }
    const D3ODivWorkEnd request = D3ODivRunBounded("request", "request", kBound, nullptr, [&] {
      const D3ODivOnStorage on;
      D3ODivReplayRecords(nullptr, records, "own", false, true);
    });
    EXPECT_EQ(request, c.request);
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
    }
    changed.notify_all();
    retry.join();
    const auto ended = [] {
      return !D3ODivStorageHangs("replay") && !D3ODivStorageHangs("request");
    };
    for (int i = 0; i < 6000 && !ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended()) << "the given-up work did not end within a minute";
    EXPECT_EQ(D3ODivPendingRecords(records), c.pending);
    D3ODivSetRecordStep(Journal::kMove, D3ODivStepAction::kUndo, nullptr);
  }
}

// The stored form is what records left by an earlier agent hold: a letter, a space, each
// field as lowercase hex after a space, a newline.
TEST(RecordFormat, StepsAreReadAndWrittenInTheStoredForm) {
  using Journal = D3ODivRestoreJournal;
  const struct {
    const char* text;
    Journal::Kind kind;
    std::vector<std::string> fields;
  } cases[] = {
      {"M 2f612f62 2f63 313a32\n", Journal::kMove, {"/a/b", "/c", "1:2"}},
      {"K \n", Journal::kCompleted, {""}},
      {"A 2f6c 610a20 62\n", Journal::kAside, {"/l", "a\n ", "b"}},
      {"T 2f74\n", Journal::kScratch, {"/t"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D3ODivRecordLineText(c.kind, c.fields), c.text);
    const std::vector<D3ODivRecordLine> lines = D3ODivParseRecordLines(c.text);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].kind, c.kind) << c.text;
    EXPECT_EQ(lines[0].fields, c.fields) << c.text;
  }
  // What is no step is left out, a whole line counted by its number: a field that is not
  // hex, a line without one; a line a crash cut short is no line. A letter of no kind
  // known is kept for the replay to pass over.
  std::vector<size_t> unread;
  const std::vector<D3ODivRecordLine> lines =
      D3ODivParseRecordLines("Z 61 62\nM 2g\nW 61\nX\nV 61", &unread);
  EXPECT_EQ(unread, std::vector<size_t>({2, 4}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, Journal::kNotMade);
  EXPECT_EQ(lines[0].fields, std::vector<std::string>({"a", "b"}));
  EXPECT_EQ(static_cast<char>(lines[1].kind), 'W');
}

// A record file as an earlier agent left it is replayed: undone, or finished once it
// says the work completed.
TEST(RecordFormat, ARecordFileInTheStoredFormIsReplayed) {
  const auto hex = [](const std::string& text) {
    std::string out;
    char two[3];
    for (unsigned char c : text) {
      snprintf(two, sizeof(two), "%02x", c);
      out += two;
    }
    return out;
  };
  const struct {
    bool completed;
    const char* disk;  // what disk 1.img holds after the replay
  } cases[] = {{false, "old"}, {true, "new"}};
  for (const auto& c : cases) {
    zotest::TempDir tmp("zo-gt-record");
    const std::string records = tmp.path() + "/records", dir = tmp.path() + "/lun";
    const std::string made = dir + "/made";
    ASSERT_EQ(mkdir(records.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
    ASSERT_TRUE(zotest::WriteFile(dir + "/.zo-part-1", "part"));
    ASSERT_TRUE(zotest::WriteFile(dir + "/disk 1.img", "new"));
    ASSERT_TRUE(zotest::WriteFile(dir + "/disk 1.img.aside", "old"));
    std::string text = "C " + hex(made) + "\n" + "P " + hex(dir) + " " + hex(".zo-part-1") +
                       "\n" + "A " + hex(dir) + " " + hex("disk 1.img") + " " +
                       hex("disk 1.img.aside") + "\n";
    if (c.completed) text += "K \n";
    text += "F " + hex(dir);  // cut short by a crash
    ASSERT_TRUE(zotest::WriteFile(records + "/lanfree.left", text));
    EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1) << c.completed;
    EXPECT_EQ(D3ODivPendingRecords(records), 0) << c.completed;
    EXPECT_EQ(zotest::ReadFile(dir + "/disk 1.img"), c.disk) << c.completed;
    EXPECT_FALSE(fs::exists(dir + "/disk 1.img.aside")) << c.completed;
    EXPECT_EQ(fs::exists(dir + "/.zo-part-1"), c.completed) << "undone: removed";
    EXPECT_EQ(fs::exists(made), c.completed) << "undone: removed";
  }
}

// Watches of late defines have no end by time: past their cap the oldest go, each named
// in a line, whatever they are (a watch, one kept aside, a temporary left by a kill).
TEST(LateWatches, PastTheCapTheOldestGoWithALineNamingThem) {
  const zotest::TempDir tmp("zo-gt-watch");
  const std::string dir = tmp.path() + "/undone";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::vector<std::string> names;
  for (size_t i = 0; i < kD3ODivMaxLateWatches + 2; ++i) {
    names.push_back(zotest::NewUuid());
    if (i == 1) names.back() += ".new";
    const std::string path = dir + "/" + names.back();
    ASSERT_TRUE(zotest::WriteFile(path, "\n"));
    const struct timeval at[2] = {{1000000 + static_cast<time_t>(i), 0},
                                  {1000000 + static_cast<time_t>(i), 0}};
    ASSERT_EQ(utimes(path.c_str(), at), 0);
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ::testing::internal::CaptureStderr();
    D3ODivRemoveLateDomains(nullptr, dir);
    const std::string out = ::testing::internal::GetCapturedStderr();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string uuid = names[i].substr(0, 36);
      const bool dropped = i < 2;
      EXPECT_EQ(zotest::Exists(dir + "/" + names[i]), !dropped) << i;
      EXPECT_EQ(out.find("the oldest watch, of domain " + uuid + ", dropped") !=
                    std::string::npos,
                dropped && pass == 0)
          << out;
    }
  }
  EXPECT_TRUE(D3ODivLateDomainsWatched(dir));
}

// A watch that cannot be read is renamed aside with a line, once, and no longer counts as
// watched; what can be read stays.
TEST(LateWatches, AWatchThatCannotBeReadIsKeptAside) {
  const zotest::TempDir tmp("zo-gt-watch");
  const std::string dir = tmp.path() + "/undone";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string good = zotest::NewUuid();
  ASSERT_TRUE(zotest::WriteFile(dir + "/" + good, std::string(32, 'a') + "\n"));
  struct Case {
    const char* what;
    std::string name;
    std::string text;  // "" a directory
  } const kCases[] = {
      {"a name that is no uuid", "not-a-uuid", "\n"},
      {"a token the agent never writes", zotest::NewUuid(), "AAAA\n"},
      {"a token with a line too long", zotest::NewUuid(), std::string(33, 'a') + "\n"},
      {"no regular file", zotest::NewUuid(), ""},
  };
  for (const Case& c : kCases) {
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(c.text.empty() ? mkdir(path.c_str(), 0700) == 0
                               : zotest::WriteFile(path, c.text)) << c.what;
  }
  for (int pass = 0; pass < 2; ++pass) {
    ::testing::internal::CaptureStderr();
    D3ODivRemoveLateDomains(nullptr, dir);
    const std::string out = ::testing::internal::GetCapturedStderr();
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      const std::string path = dir + "/" + c.name;
      EXPECT_FALSE(zotest::Exists(path));
      EXPECT_TRUE(zotest::Exists(path + ".unreadable"));
      EXPECT_EQ(out.find("watch " + path + " for a late define cannot be read") !=
                    std::string::npos,
                pass == 0)
          << out;
    }
  }
  EXPECT_TRUE(zotest::Exists(dir + "/" + good));
  EXPECT_TRUE(D3ODivLateDomainsWatched(dir));
  ASSERT_EQ(unlink((dir + "/" + good).c_str()), 0);
  EXPECT_FALSE(D3ODivLateDomainsWatched(dir));
}

}  // namespace
