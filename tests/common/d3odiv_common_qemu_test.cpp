// qemu-img command functions against real qcow2 images, a recording stand-in for
// qemu-img (exact argument vectors, retries, failures), wait statuses and the
// newest-backup-directory lookup.
#include "d3odiv_common_qemu.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "bl_directory.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "d3odiv_json_reader.h"
#include "bl_pattern.h"
#include "zo_test_support.h"

namespace fs = std::filesystem;

namespace {

using zotest::ReadFile;
using zotest::TempDir;
using zotest::WriteFile;

// The agent log of this process goes to one temporary directory; a LogTail reads what
// was written to the module-8 files after it was made.
class AgentLog : public ::testing::Environment {
 public:
  // Static, so that a LogTail can reach the log without holding the environment. It is empty until
  // SetUp has run, which gtest does before the first test; a LogTail made earlier would have no
  // directory to read.
  static std::string dir;
  void SetUp() override {
    tmp_.reset(new TempDir("zo_qemu_log"));
    dir = tmp_->path();
    bl::BlLogManager& manager = bl::BlSingleton<bl::BlLogManager>::Instance();
    manager.SetLogDir(dir);
    bl::LogInfoSet modules;
    bl::LogInfo agent;
    agent._module_id = 8;
    agent._module_name = "d3odiv";
    modules.push_back(agent);
    manager.Init(&modules);
  }
  void TearDown() override { tmp_.reset(); }
  static std::string All() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      // A prefix test: rfind with position 0 can match at the very start and nowhere else. The
      // prefix is the module name given in SetUp plus an underscore, so the two must change
      // together.
      if (name.rfind("d3odiv_", 0) == 0) names.push_back(entry.path().string());
    }
    // Directory iteration has no defined order, while LogTail keeps a byte offset into this joined
    // text. Sorting gives the same order at each call; the offset holds as long as new text lands
    // at the end, that is, in the last file or in one whose name sorts after it.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += ReadFile(name);
    return text;
  }

 private:
  std::unique_ptr<TempDir> tmp_;
};
std::string AgentLog::dir;

class LogTail {
 public:
  // Keeps the length of the log at this moment, so make the object right before the call under
  // test. Nothing is cached: Lines, Messages and Count read the files again each time and so also
  // see what was written since the last look.
  LogTail() : start_(AgentLog::All().size()) {}
  std::vector<std::string> Lines() const {
    std::string text = AgentLog::All().substr(start_);
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // The message part of each line (after the sixth field separator).
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      size_t at = 0;
      // Finds the fifth bar: the first pass searches from 0, the next four from one past the last
      // hit. A line "a|b|c|d|e|msg|x" gives "msg|x", so bars inside the message stay. A line with
      // fewer than five bars ends at npos and is left out.
      for (int i = 0; i < 5 && at != std::string::npos; ++i) at = line.find('|', at + (i ? 1 : 0));
      if (at != std::string::npos) out.push_back(line.substr(at + 1));
    }
    return out;
  }
  // Compares whole messages for equality, not for a part of them, so the expected text must hold
  // the complete message, trailing blanks included.
  int Count(const std::string& message) const {
    std::vector<std::string> m = Messages();
    return static_cast<int>(std::count(m.begin(), m.end(), message));
  }

 private:
  size_t start_;
};

::testing::Environment* const agent_log = ::testing::AddGlobalTestEnvironment(new AgentLog);

// Runs a program (no shell) and answers its exit code, -1 when it did not exit.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::string out;
  int status = -1;
  // A false return means there is no status to judge; output is then left as it was. A program
  // that ran and exited with an error still has its output passed on, which Info prints when its
  // check fails.
  if (!bl::BlFunction::ExeArgv(argv, out, status)) return -1;
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Creates an image of 1 MiB virtual size, large enough for the 64 KiB patterns. The backing format
// is used only together with a backing name, as -F belongs to -b. A failed ASSERT here leaves this
// helper, not the test that called it.
void MakeImage(const std::string& path, const std::string& backing = "",
               const std::string& backing_format = "qcow2", const std::string& format = "qcow2") {
  std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", format};
  if (!backing.empty()) {
    argv.insert(argv.end(), {"-b", backing, "-F", backing_format});
  }
  argv.insert(argv.end(), {path, "1M"});
  ASSERT_EQ(RunProgram(argv), 0) << path;
}

void WritePattern(const std::string& image, const std::string& pattern,
                  const std::string& format = "qcow2") {
  // The format is named instead of probed, so a raw base is written as raw. The pattern is a byte
  // value as text, such as "0xaa", put into one qemu-io command that travels as a single argument.
  ASSERT_EQ(RunProgram({"qemu-io", "-f", format, "-c", "write -P " + pattern + " 0 64k", image}), 0);
}

// True when the first 64 KiB of the image read as the byte pattern.
bool ReadsPattern(const std::string& image, const std::string& pattern) {
  // Reads through the backing chain: where an overlay has no data of its own, its base answers.
  // False covers a different pattern as well as an image, or a backing file, that cannot be
  // opened.
  return RunProgram({"qemu-io", "-c", "read -P " + pattern + " 0 64k", image}) == 0;
}

// Gives the parsed report of qemu-img info; -U lets it open an image that another process has
// locked. The checks here do not end the test: after a failure the caller goes on with whatever
// root holds, and its own comparisons run on that.
Json::Value Info(const std::string& image) {
  std::string out;
  EXPECT_EQ(RunProgram({"qemu-img", "info", "-U", "--output=json", image}, &out), 0) << out;
  Json::Value root;
  EXPECT_TRUE(D3ODivJson::ParseText(out, root)) << out;
  return root;
}

std::vector<std::string> SnapshotNames(const std::string& image) {
  std::string out;
  RunProgram({"qemu-img", "snapshot", "-l", image}, &out);
  std::vector<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, name;
    fields >> id >> name;
    // Keeps the rows whose first word is a number, which drops the heading lines of the listing.
    // The empty test is needed because all_of is true for an empty string. A name is read up to
    // the next blank, so snapshot names used with this helper must hold none.
    if (!id.empty() && std::all_of(id.begin(), id.end(), ::isdigit)) names.push_back(name);
  }
  return names;
}

// The image argument of a revert's qemu-img runs: qcow2, opened alone.
std::string Alone(const std::string& path) {
  // Must match the text the revert code builds character for character, key order included, since
  // the tests compare it as a string. The path goes in without JSON escaping, so use this for
  // paths without quotes, backslashes or control characters.
  return "json:{\"driver\":\"qcow2\",\"file\":{\"driver\":\"file\",\"filename\":\"" + path +
         "\"},\"backing\":null}";
}

// ---------------------------------------------------------------------------
// Real images.

class QemuImageTest : public ::testing::Test {
 protected:
  QemuImageTest() : dir_("zo_qemu_img") {}
  TempDir dir_;
};

TEST_F(QemuImageTest, CommitWritesTheOverlayIntoItsBase) {
  const std::string base = dir_ / "base.qcow2";
  const std::string overlay = dir_ / "overlay.qcow2";
  MakeImage(base);
  WritePattern(base, "0xaa");
  MakeImage(overlay, base);
  WritePattern(overlay, "0xbb");
  // Shows that writing the overlay left the base alone; the 0xbb found in the base below can then
  // come only from the commit.
  ASSERT_TRUE(ReadsPattern(base, "0xaa"));

  LogTail log;
  EXPECT_TRUE(CommitOverlay(overlay));
  EXPECT_TRUE(ReadsPattern(base, "0xbb"));
  EXPECT_EQ(log.Count("exec cmd: qemu-img commit -f qcow2 " + overlay), 1);
}

// An image without a backing file cannot be committed: qemu-img says so with its exit
// status, and the caller (which deletes the overlay next) must hear false.
TEST_F(QemuImageTest, AFailedCommitIsRetriedFiveTimesAndReportedAsFailure) {
  const std::string lone = dir_ / "lone.qcow2";
  MakeImage(lone);
  WritePattern(lone, "0xcc");

  LogTail log;
  EXPECT_FALSE(CommitOverlay(lone));
  // Five runs are logged before giving up. The closing message is matched as the code writes it:
  // its 20 is part of the text and not the number of attempts.
  EXPECT_EQ(log.Count("exec cmd: qemu-img commit -f qcow2 " + lone), 5);
  EXPECT_EQ(log.Count("loop count reached to 20 and exit."), 1);
  EXPECT_TRUE(ReadsPattern(lone, "0xcc"));
}

struct RevertCase {
  const char* name;
  // May hold "@MARKER@", which the test replaces with a path in its temporary directory; that path
  // does not exist yet when the parameters are made.
  std::string snapshot;
};

class QemuRevertTest : public QemuImageTest, public ::testing::WithParamInterface<RevertCase> {};

// The snapshot name reaches qemu-img as one argument: a name with shell syntax in it is
// just a name, and nothing else runs.
TEST_P(QemuRevertTest, RevertsTheDataAndDeletesTheSnapshot) {
  const std::string image = dir_ / "disk.qcow2";
  const std::string marker = dir_ / "ran";
  std::string snapshot = GetParam().snapshot;
  size_t at = snapshot.find("@MARKER@");
  // Replaces the first placeholder, 8 characters long, with the marker path. If a shell ever ran
  // the command in the name, touch would create that file, and the check for the marker below
  // would fail.
  if (at != std::string::npos) snapshot.replace(at, 8, marker);

  MakeImage(image);
  WritePattern(image, "0x11");
  ASSERT_EQ(RunProgram({"qemu-img", "snapshot", "-c", snapshot, image}), 0);
  WritePattern(image, "0x22");
  // Proves that the name was stored unchanged, shell characters and all, before the revert has to
  // find it again by that name.
  ASSERT_EQ(SnapshotNames(image), std::vector<std::string>{snapshot});

  LogTail log;
  EXPECT_TRUE(RevertToInternalSnapshot(image, snapshot));
  // 0x11 was written before the snapshot and 0x22 after it, so reading 0x11 shows that the apply
  // step took effect and was not just reported as done.
  EXPECT_TRUE(ReadsPattern(image, "0x11"));
  EXPECT_TRUE(SnapshotNames(image).empty());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(log.Count("exec cmd: qemu-img check -f qcow2 -r all " + Alone(image)), 1);
  EXPECT_EQ(log.Count("exec cmd: qemu-img snapshot -a " + snapshot + " " + Alone(image)), 1);
  EXPECT_EQ(log.Count("exec cmd: qemu-img snapshot -d " + snapshot + " " + Alone(image)), 1);
}

// The names use $IFS where a shell command would need a blank: a shell would expand it and run
// touch, while the name itself stays one word, as SnapshotNames requires. The const char* name
// becomes the test's suffix, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, QemuRevertTest,
    ::testing::Values(RevertCase{"Plain", "s1"},
                      RevertCase{"ShellSyntax", "s1;touch$IFS@MARKER@"},
                      RevertCase{"Substitution", "$(touch$IFS@MARKER@)`touch$IFS@MARKER@`"}),
    [](const ::testing::TestParamInfo<RevertCase>& info) { return std::string(info.param.name); });

TEST_F(QemuImageTest, AMissingSnapshotIsNotDeletedAndTheRevertFails) {
  const std::string image = dir_ / "disk.qcow2";
  MakeImage(image);
  WritePattern(image, "0x33");

  LogTail log;
  EXPECT_FALSE(RevertToInternalSnapshot(image, "nosuch"));
  EXPECT_EQ(log.Count("exec cmd: qemu-img check -f qcow2 -r all " + Alone(image)), 1);
  // The apply step uses up its five attempts and the revert stops there, hence no deletion at all.
  // The check before it succeeded and ran once.
  EXPECT_EQ(log.Count("exec cmd: qemu-img snapshot -a nosuch " + Alone(image)), 5);
  EXPECT_EQ(log.Count("exec cmd: qemu-img snapshot -d nosuch " + Alone(image)), 0);
  EXPECT_TRUE(ReadsPattern(image, "0x33"));
}

// The overlay is reverted alone: its backing file is neither needed nor opened (here
// it is not there, so an open would fail), and the name it records stays. A path with
// quotes, backslashes and a line break reaches qemu-img as that one file.
TEST_F(QemuImageTest, ARevertOpensOnlyTheImageWhateverItsPathHolds) {
  // The directory name is: a "b" \c, a line break, then d. The log is not checked in this test,
  // because the line break would split a message over two lines and Alone() does not escape the
  // quotes.
  const fs::path odd = dir_ / "a \"b\" \\c\nd";
  ASSERT_TRUE(fs::create_directory(odd));
  const std::string base = odd / "base.qcow2";
  const std::string overlay = odd / "overlay.qcow2";
  MakeImage(base);
  WritePattern(base, "0x44");
  // The backing file is given by its bare name, which qemu-img resolves from the overlay's
  // directory and not from the working directory. That lets the test move the base away and back
  // without touching the header.
  MakeImage(overlay, "base.qcow2");
  WritePattern(overlay, "0x55");
  ASSERT_EQ(RunProgram({"qemu-img", "snapshot", "-c", "s1", overlay}), 0);
  WritePattern(overlay, "0x66");
  const std::string held = odd / "base.held";
  ASSERT_EQ(rename(base.c_str(), held.c_str()), 0);

  EXPECT_TRUE(RevertToInternalSnapshot(overlay, "s1"));
  // The base has to be back before the checks below, since qemu-io opens the whole backing chain.
  // The three patterns tell the states apart: 0x44 is the base, 0x55 the snapshot and 0x66 the
  // data written after it.
  ASSERT_EQ(rename(held.c_str(), base.c_str()), 0);
  EXPECT_TRUE(SnapshotNames(overlay).empty());
  EXPECT_EQ(Info(overlay)["backing-filename"].asString(), "base.qcow2");
  EXPECT_TRUE(ReadsPattern(overlay, "0x55"));
}

struct RebaseCase {
  const char* name;
  std::string base_format;   // format of the new base
  std::string given_format;  // what the caller passes; empty: probed
  bool relative;             // new base named relative to the overlay
};

class QemuRebaseTest : public QemuImageTest, public ::testing::WithParamInterface<RebaseCase> {};

// An unsafe rebase onto a copy of the base: the overlay then names the copy (with its
// format) and still reads the same data, also once the old base is gone.
TEST_P(QemuRebaseTest, TheOverlayNamesTheNewBase) {
  const RebaseCase& c = GetParam();
  const std::string base = dir_ / ("base." + c.base_format);
  const std::string copy = dir_ / ("copy." + c.base_format);
  const std::string overlay = dir_ / "overlay.qcow2";
  MakeImage(base, "", "", c.base_format);
  WritePattern(base, "0x44", c.base_format);
  MakeImage(overlay, base, c.base_format);
  fs::copy_file(base, copy);

  // The relative case passes the bare file name, so the probe must look for it beside the overlay;
  // the header has to keep exactly this text.
  const std::string named = c.relative ? "copy." + c.base_format : copy;
  LogTail log;
  ASSERT_TRUE(RebaseBackingstore(named, overlay, c.given_format));
  Json::Value info = Info(overlay);
  EXPECT_EQ(info["backing-filename"].asString(), named);
  // The header must name the format in each case, whether it was probed from the new base or
  // passed in. For the raw base this tells later readers to take it as raw without probing.
  EXPECT_EQ(info["backing-filename-format"].asString(), c.base_format);
  EXPECT_EQ(log.Count("exec cmd: qemu-img rebase -u -f qcow2 -b " + named + " -F " + c.base_format + " " +
                      overlay),
            1);

  // Nothing was ever written to the overlay, so its data comes from the backing file alone. With
  // the old base removed, 0x44 can be read only through the copy.
  fs::remove(base);
  EXPECT_TRUE(ReadsPattern(overlay, "0x44"));
}

INSTANTIATE_TEST_SUITE_P(
    Bases, QemuRebaseTest,
    ::testing::Values(RebaseCase{"ProbedQcow2", "qcow2", "", false},
                      RebaseCase{"ProbedRaw", "raw", "", false},
                      RebaseCase{"GivenFormat", "qcow2", "qcow2", false},
                      RebaseCase{"RelativeName", "qcow2", "", true}),
    [](const ::testing::TestParamInfo<RebaseCase>& info) { return std::string(info.param.name); });

TEST_F(QemuImageTest, RebaseOntoAMissingFileChangesNothing) {
  const std::string base = dir_ / "base.qcow2";
  const std::string overlay = dir_ / "overlay.qcow2";
  MakeImage(base);
  MakeImage(overlay, base);

  LogTail log;
  EXPECT_FALSE(RebaseBackingstore(dir_ / "missing.qcow2", overlay));
  // No format is passed, so the new base is probed first. That probe fails on the missing file and
  // the rebase command is never reached, which the loop over the messages confirms.
  EXPECT_EQ(Info(overlay)["backing-filename"].asString(), base);
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("exec cmd: qemu-img rebase"), std::string::npos);
}

// A header-only run on a file that never answers (a FIFO nobody writes: qemu-img waits
// in its open or its first read) is killed at its time limit and fails.
TEST_F(QemuImageTest, HeaderOnlyRunsEndAtTheirTimeLimit) {
  const std::string fifo = dir_ / "disk";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The limit belongs to the process and not to one call, so it is shortened here for both FIFO
  // runs and set to 120 again before the run on a real image and before later tests.
  SetQemuHeaderTimeLimit(1);
  LogTail log;
  QemuImageInfo info;
  std::string output;
  EXPECT_FALSE(QueryQemuImageInfo(fifo, "raw", &info, &output));
  // qemu-img rebase -u fails at once on a FIFO: a reader of it stands in, killed once,
  // not tried again.
  EXPECT_FALSE(ExecQemuHeaderArgv({"cat", fifo}));
  SetQemuHeaderTimeLimit(120);
  EXPECT_EQ(log.Count("cat " + fifo + " did not end in time: killed"), 1);
  EXPECT_EQ(log.Count("exec cmd: cat " + fifo), 1);
  // A run that ends within the limit is not touched by it.
  const std::string image = dir_ / "image.qcow2";
  MakeImage(image);
  EXPECT_TRUE(QueryQemuImageInfo(image, "qcow2", &info, &output)) << output;
  EXPECT_EQ(info.format, "qcow2");
}

// ---------------------------------------------------------------------------
// A recording stand-in for qemu-img, first on PATH: every call's arguments, one per
// line and closed by "--end--", go to <dir>/calls. "info" answers a qcow2 format. A
// file fail_<first><second> holding N makes the next N such calls fail ("always": all);
// a "-f <format>" right after the first argument is passed over for <second>.
// Each call also logs "enter"/"leave" around a short pause into <dir>/events.

const char kStub[] = R"(#!/bin/sh
d=$(dirname "$0")
{ for a in "$@"; do printf '%s\n' "$a"; done; echo '--end--'; } >> "$d/calls"
echo "enter $*" >> "$d/events"
sleep 0.05
echo "leave $*" >> "$d/events"
case "$1" in info) echo '{"format": "qcow2"}'; exit 0;; esac
op=$1; shift
if [ "$1" = -f ]; then shift 2; fi
case "$1" in -*) f="$d/fail_$op$1";; *) f="$d/fail_$op";; esac
if [ -f "$f" ]; then
  n=$(cat "$f")
  if [ "$n" = always ]; then echo "stub refuses $op $1"; exit 1; fi
  if [ "$n" -gt 0 ]; then echo $((n-1)) > "$f"; echo "stub refuses $op $1"; exit 1; fi
fi
echo "stub did $op"
exit 0
)";

// Puts a script named qemu-img in front of the real one for the time of a test. The old PATH stays
// behind it, because the script itself needs dirname, cat and sleep. TearDown puts the saved value
// back, so that the tests on real images find the real program.
class QemuStubTest : public ::testing::Test {
 protected:
  QemuStubTest() : dir_("zo_qemu_stub") {}
  void SetUp() override {
    const std::string stub = dir_ / "qemu-img";
    WriteFile(stub, kStub);
    // Without the execute bit the PATH lookup would pass over the script and could start a real
    // qemu-img instead.
    chmod(stub.c_str(), 0755);
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // The key is the subcommand plus the option that follows it, if there is one, with a leading "-f
  // qcow2" skipped. So "commit" stops commit -f qcow2 x, "snapshot-d" stops snapshot -d s1 x, and
  // "check-r" stops check -f qcow2 -r all x. A count of 2 fails two calls, reaches 0 and lets the
  // third pass.
  void FailNext(const std::string& key, const std::string& count) {
    WriteFile(dir_ / ("fail_" + key), count + "\n");
  }
  // Each call's argument vector, qemu-img itself left out.
  std::vector<std::vector<std::string>> Calls() {
    // Starts with one open, empty vector; an end mark closes it and opens the next. After the last
    // mark one empty vector is left over, which pop_back removes. With no calls recorded the same
    // step leaves an empty list. An argument holding a line break would appear as two.
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(ReadFile(dir_ / "calls"));
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--end--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    std::istringstream in(ReadFile(dir_ / "events"));
    std::string line;
    while (std::getline(in, line)) events.push_back(line);
    return events;
  }

  TempDir dir_;
  std::string saved_path_;
};

using Argvs = std::vector<std::vector<std::string>>;

TEST_F(QemuStubTest, ExactArgumentVectors) {
  const std::string odd = dir_ / "a dir/with $(x) `y`;z.qcow2";
  const std::string marker = dir_ / "ran";
  // Run through a shell, this name would create the marker file. It also holds a blank, so it
  // shows that a snapshot name is not split into two arguments.
  const std::string snap = "s1;touch " + marker;
  struct Case {
    const char* name;
    std::function<bool()> call;
    Argvs argvs;
  };
  // Each row pairs a call that must succeed with the runs it must cause, in order; an empty list
  // means success without starting anything. In the relative rebase the probe gets /d/base.img,
  // while -b still gets base.img. In the last row the semicolon is an ordinary character, so
  // "x;touch" is one argument.
  const std::vector<Case> cases = {
      {"commit", [&] { return CommitOverlay(odd); }, {{"commit", "-f", "qcow2", odd}}},
      {"rebase probed",
       [&] { return RebaseBackingstore("/b/base.img", odd); },
       {{"info", "-U", "--output=json", "/b/base.img"},
        {"rebase", "-u", "-f", "qcow2", "-b", "/b/base.img", "-F", "qcow2", odd}}},
      {"rebase relative probed next to the overlay",
       [&] { return RebaseBackingstore("base.img", "/d/o.qcow2"); },
       {{"info", "-U", "--output=json", "/d/base.img"},
        {"rebase", "-u", "-f", "qcow2", "-b", "base.img", "-F", "qcow2", "/d/o.qcow2"}}},
      {"rebase given format",
       [&] { return RebaseBackingstore("/b/base.img", odd, "raw"); },
       {{"rebase", "-u", "-f", "qcow2", "-b", "/b/base.img", "-F", "raw", odd}}},
      {"rebase without a backing file", [&] { return RebaseBackingstore("", odd); }, {}},
      {"revert",
       [&] { return RevertToInternalSnapshot(odd, snap); },
       {{"check", "-f", "qcow2", "-r", "all", Alone(odd)},
        {"snapshot", "-a", snap, Alone(odd)},
        {"snapshot", "-d", snap, Alone(odd)}}},
      {"command line split at blanks, no shell",
       [&] { return ExecQemuCmd("qemu-img check -r all x;touch " + marker); },
       {{"check", "-r", "all", "x;touch", marker}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script appends to this file, so the calls of the case before would otherwise be counted
    // in this one.
    fs::remove(dir_ / "calls");
    LogTail log;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(Calls(), c.argvs);
    EXPECT_FALSE(fs::exists(marker));
    if (c.argvs.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

TEST_F(QemuStubTest, TheLogShowsThePlainJoinedCommand) {
  const std::string odd = dir_ / "a b;c.qcow2";
  LogTail log;
  EXPECT_TRUE(CommitOverlay(odd));
  // Comparing the whole list shows two things: the arguments are joined by single blanks without
  // quoting, and a successful run adds no other message, not even the output of the script.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"exec cmd: qemu-img commit -f qcow2 " + odd});
}

struct RetryCase {
  const char* name;
  // The text for the stub's fail file: how many calls are refused before one passes, or "always".
  std::string fail_count;
  bool result;
  // Attempts expected in all: the refusals plus the one that succeeds, and never more than five.
  int runs;
};

class QemuRetryTest : public QemuStubTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(QemuRetryTest, FailedAttemptsAreRetriedUpToFiveTimes) {
  const RetryCase& c = GetParam();
  FailNext("commit", c.fail_count);
  LogTail log;
  EXPECT_EQ(CommitOverlay("/d/o.qcow2"), c.result);
  EXPECT_EQ(static_cast<int>(Calls().size()), c.runs);
  EXPECT_EQ(log.Count("exec cmd: qemu-img commit -f qcow2 /d/o.qcow2"), c.runs);
  // The output of a refused attempt goes to the log, that of a successful one does not. With two
  // refusals there are three runs and two such messages; with "always" there are five of both.
  EXPECT_EQ(log.Count("stub refuses commit /d/o.qcow2"), c.result ? c.runs - 1 : c.runs);
  EXPECT_EQ(log.Count("loop count reached to 20 and exit."), c.result ? 0 : 1);
}

// "FifthAttempt" is the upper edge: four refusals still leave the last attempt to succeed. One
// more refusal would give the same result as "Never".
INSTANTIATE_TEST_SUITE_P(Attempts, QemuRetryTest,
                         ::testing::Values(RetryCase{"FirstTime", "0", true, 1},
                                           RetryCase{"AfterTwoFailures", "2", true, 3},
                                           RetryCase{"FifthAttempt", "4", true, 5},
                                           RetryCase{"Never", "always", false, 5}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(QemuStubTest, AFailedDeletionFailsTheRevert) {
  FailNext("snapshot-d", "always");
  EXPECT_FALSE(RevertToInternalSnapshot("/d/img", "s1"));
  Argvs expected = {{"check", "-f", "qcow2", "-r", "all", Alone("/d/img")},
                     {"snapshot", "-a", "s1", Alone("/d/img")}};
  // Five copies of the deletion: the attempts are spent on the failing step alone, and the check
  // and the apply before it are not run again.
  expected.insert(expected.end(), 5, {"snapshot", "-d", "s1", Alone("/d/img")});
  EXPECT_EQ(Calls(), expected);
}

TEST_F(QemuStubTest, AFailedCheckDoesNotStopTheRevert) {
  FailNext("check-r", "always");
  EXPECT_TRUE(RevertToInternalSnapshot("/d/img", "s1"));
  // Five equal check calls, all refused. The revert then still applies and deletes, and its result
  // comes from those two steps.
  Argvs expected(5, {"check", "-f", "qcow2", "-r", "all", Alone("/d/img")});
  expected.push_back({"snapshot", "-a", "s1", Alone("/d/img")});
  expected.push_back({"snapshot", "-d", "s1", Alone("/d/img")});
  EXPECT_EQ(Calls(), expected);
}

TEST_F(QemuStubTest, AnEmptyCommandLineRunsNothing) {
  LogTail log;
  EXPECT_FALSE(ExecQemuCmd(""));
  EXPECT_TRUE(Calls().empty());
  // An empty command is tried and logged like any other, five times, although no program is
  // started. The message ends in a blank because nothing follows the prefix.
  EXPECT_EQ(log.Count("exec cmd: "), 5);
  EXPECT_EQ(log.Count("loop count reached to 20 and exit."), 1);
}

// Two reverts at once: one runs all three of its steps before the other starts.
TEST_F(QemuStubTest, RevertsRunOneAtATime) {
  // Either thread may win, so the checks below never name the image that must come first. The
  // pause between the script's two events gives an overlap the time to show.
  std::thread other([] { RevertToInternalSnapshot("/d/one", "s1"); });
  RevertToInternalSnapshot("/d/two", "s1");
  other.join();
  std::vector<std::string> events = Events();
  // Two reverts with three commands each and two events per command make 12.
  ASSERT_EQ(events.size(), 12u);
  for (size_t i = 0; i < events.size(); i += 2) {
    // "enter " and "leave " are both six characters long; what follows is the command. If the two
    // halves of a pair differ, another call started in between.
    EXPECT_EQ(events[i].substr(6), events[i + 1].substr(6)) << "call " << i / 2 << " interleaved";
  }
  // The text after the last blank is the image argument, which holds no blank itself and differs
  // between the two reverts. The first six events must share it, which means that one revert had
  // finished before the other began.
  const std::string first = events[0].substr(events[0].rfind(' '));
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(events[i].substr(events[i].rfind(' ')), first);
}

// ---------------------------------------------------------------------------
// Wait statuses, system(), blanks.

struct StatusCase {
  const char* name;
  // The raw value as wait() or system() gives it, not an exit code.
  int status;
  bool result;
  std::string message;  // the one agent-log message; empty: none
};

class CheckExecStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CheckExecStatusTest, JudgesAWaitStatus) {
  const StatusCase& c = GetParam();
  LogTail log;
  testing::internal::CaptureStderr();
  EXPECT_EQ(CheckExecStatus(c.status), c.result);
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> expected;
  if (!c.message.empty()) expected.push_back(c.message);
  EXPECT_EQ(log.Messages(), expected);
  // A status of -1 means that no process was started. It is reported on stderr and leaves the
  // agent log empty, unlike the other cases.
  if (c.status == -1) {
    EXPECT_EQ(err.rfind("exec failed", 0), 0u) << err;
  }
}

// In a wait status the exit code sits in the second byte: code 1 is 256, and code 255 is 65280.
// The low bits hold the signal, so status 9 has an exit code of 0. That case therefore logs [0]
// and must still be judged a failure.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CheckExecStatusTest,
    ::testing::Values(StatusCase{"CleanExit", 0, true, "exec cmd successfully."},
                      StatusCase{"ExitCode1", 256, false, "exit status = [1]"},
                      StatusCase{"ExitCode255", 255 << 8, false, "exit status = [255]"},
                      StatusCase{"KilledBySignal9", 9, false, "exit status = [0]"},
                      StatusCase{"NotRun", -1, false, ""}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(CheckExecStatusTest, StatusesOfRealProcesses) {
  EXPECT_TRUE(CheckExecStatus(pox_system("exit 0")));
  EXPECT_FALSE(CheckExecStatus(pox_system("exit 3")));
  // The shell kills itself, which gives a real status with a signal in it instead of an exit code.
  EXPECT_FALSE(CheckExecStatus(pox_system("kill -9 $$")));
}

// With SIGCHLD ignored, system() could not collect its child; pox_system still gets the
// real status and leaves the disposition as it found it.
TEST(PoxSystemTest, ReturnsTheWaitStatusWhateverSigchldWasSetTo) {
  struct sigaction ignore = {};
  struct sigaction before = {};
  struct sigaction after = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &before);
  int status = pox_system("exit 3");
  // Puts the old handling back and, in the same call, fetches what pox_system left behind. It
  // stands before the ASSERT so that a failed test does not leave SIGCHLD ignored for the tests
  // after it.
  sigaction(SIGCHLD, &before, &after);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// A carriage return, a vertical tab and a form feed must stay. The last case gives its lengths
// explicitly, as a plain literal would end at the zero byte: four characters go in, the blank is
// dropped, and three come out with the zero byte kept.
TEST(RemoveSpaceTest, DropsBlanksTabsAndLineFeedsOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" a\tb\r\n", "ab\r"},
      {"", ""},
      {" \t\n", ""},
      {"x\vy\fz", "x\vy\fz"},
      {std::string("a\0 b", 4), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveSpace(c.in), c.out);
}

// ---------------------------------------------------------------------------
// Newest backup directory.

class BackupDirTest : public ::testing::Test {
 protected:
  BackupDirTest() : dir_("zo_backup_dir") {}
  // The time is set after the directory is made. Creating an entry inside it later would change
  // that time again, so fill a directory before dating it.
  void SubDir(const std::string& name, time_t mtime) {
    fs::create_directory(dir_ / name);
    Touch(dir_ / name, mtime);
  }
  static void Touch(const std::string& path, time_t mtime) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // Dates the entry itself, not what a link leads to, so a test can give a link and its target
    // different times. The nanoseconds are zero, which makes equal seconds an exact tie.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // The directory's own listing order.
  std::vector<std::string> Listed() {
    std::vector<std::string> dirs, files;
    bl::BlDirectory::BlDirGetSubDirsAndFiles(dir_.path(), &dirs, &files);
    return dirs;
  }
  TempDir dir_;
};

struct NewestCase {
  const char* name;
  std::vector<std::pair<std::string, time_t>> dirs;
  std::vector<std::pair<std::string, time_t>> files;
  std::string expected;  // "" none, "@first" the first listed
};

class NewestBackupDirTest : public BackupDirTest, public ::testing::WithParamInterface<NewestCase> {};

TEST_P(NewestBackupDirTest, PicksTheStrictlyNewestSubDirectory) {
  const NewestCase& c = GetParam();
  for (const auto& d : c.dirs) SubDir(d.first, d.second);
  for (const auto& f : c.files) {
    WriteFile(dir_ / f.first, "x");
    Touch(dir_ / f.first, f.second);
  }
  std::string expected = c.expected;
  // Asked for here because the order is known only once the directories exist. It comes from the
  // file system and can differ between machines, so the tie case cannot name its winner in
  // advance.
  if (expected == "@first") expected = Listed().at(0);
  if (!expected.empty()) expected = dir_.path() + "/" + expected;

  LogTail log;
  EXPECT_EQ(GetAbsApiBackupDir(dir_.path()), expected);
  // One message is logged in every case; when nothing is chosen it ends after the equals sign.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"GetApiBackupDir dir = " + expected});
}

// The cases fit a search that starts at time 0 and takes a directory only when it is strictly
// newer than the best so far. Times of 0 and -5 therefore never win, and among equal times the
// first one listed stays.
INSTANTIATE_TEST_SUITE_P(
    Layouts, NewestBackupDirTest,
    ::testing::Values(
        NewestCase{"Empty", {}, {}, ""},
        NewestCase{"LaterWins", {{"a", 100}, {"b", 200}}, {}, "b"},
        NewestCase{"LaterWinsListedFirst", {{"b", 200}, {"a", 100}, {"c", 150}}, {}, "b"},
        NewestCase{"SameSecondFirstListed", {{"a", 500}, {"b", 500}, {"c", 500}}, {}, "@first"},
        NewestCase{"TimeZeroNeverChosen", {{"a", 0}, {"b", 0}}, {}, ""},
        NewestCase{"BeforeEpochNeverChosen", {{"a", -5}}, {}, ""},
        NewestCase{"FilesNeverChosen", {{"old", 100}}, {{"new.img", 90000}}, "old"}),
    [](const ::testing::TestParamInfo<NewestCase>& info) { return std::string(info.param.name); });

TEST_F(BackupDirTest, ATrailingSlashIsJoinedAsItIs) {
  SubDir("a", 100);
  SubDir("b", 200);
  // The answer is the given path, a slash and the name, with no tidying up, hence the double
  // slash.
  EXPECT_EQ(GetAbsApiBackupDir(dir_.path() + "/"), dir_.path() + "//b");
}

// The path form counts a link that leads to a directory, by its target's time; the
// descriptor form (a LUN's query) follows nothing below the directory it holds.
TEST_F(BackupDirTest, ALinkToADirectoryCountsOnlyInThePathForm) {
  TempDir elsewhere("zo_backup_target");
  SubDir("a", 100);
  Touch(elsewhere.path(), 300);
  fs::create_directory_symlink(elsewhere.path(), dir_ / "link");
  Touch(dir_ / "link", 400);  // the link's own time counts nowhere
  // A link that leads nowhere is in the directory for all three lookups and must neither be chosen
  // nor make one fail.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(GetAbsApiBackupDir(dir_.path()), dir_ / "link");
  Touch(elsewhere.path(), 50);
  // The target is now at 50, older than the 100 of "a", so the same link loses although its own
  // time is still 400.
  EXPECT_EQ(GetAbsApiBackupDir(dir_.path()), dir_ / "a");
  Touch(elsewhere.path(), 300);
  const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The target is back at 300, so a followed link would win here. The descriptor decides which
  // directory is searched; "/named" is just the text put before the answer and does not have to
  // exist.
  EXPECT_EQ(GetAbsApiBackupDirAt(fd, "/named"), "/named/a");
  close(fd);
}

TEST_F(BackupDirTest, AMissingDirectoryGivesNothing) {
  LogTail log;
  EXPECT_EQ(GetAbsApiBackupDir(dir_ / "missing"), "");
  EXPECT_EQ(log.Count("GetApiBackupDir dir = "), 1);
  std::vector<std::string> none;
  EXPECT_EQ(GetAbsApiBackupDir(dir_ / "missing", none), "");
}

TEST_F(BackupDirTest, FirstSubDirectoryNotListed) {
  SubDir("x", 100);
  // Both have the same time, so it cannot decide; the form with a list of known names goes by the
  // listing order.
  SubDir("y", 100);
  WriteFile(dir_ / "plain", "x");
  const std::vector<std::string> order = Listed();
  ASSERT_EQ(order.size(), 2u);
  // The answers are bare names, not paths as in the form without a list. A known name that belongs
  // to a file changes nothing, and a name with a slash added does not match.
  const struct {
    std::vector<std::string> known;
    std::string expected;
  } cases[] = {
      {{}, order[0]},
      {{order[0]}, order[1]},
      {{order[1], "plain"}, order[0]},
      {{order[0], order[1]}, ""},
      {{"X", "Y", order[0] + "/"}, order[0]},  // whole names, case-sensitive
  };
  for (const auto& c : cases) {
    std::vector<std::string> known = c.known;
    LogTail log;
    EXPECT_EQ(GetAbsApiBackupDir(dir_.path(), known), c.expected);
    // The call gets a copy of the list, and this shows that it hands the list back unchanged.
    EXPECT_EQ(known, c.known);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.expected.empty()
                                                           ? "not found d3u backup dir"
                                                           : "GetApiBackupDir dir = " + c.expected});
  }
}

// The one reader of "qemu-img info --output=json": what it takes from a report.
TEST(QemuImageInfoTest, ReadsTheFormatAndBackingFieldsOfAReport) {
  struct Case {
    const char* what;
    std::string output;
    bool ok;
    // Compared only when ok is true; the rows that must fail leave it empty.
    QemuImageInfo want;
  } const kCases[] = {
      {"no backing", "{\"format\": \"raw\", \"virtual-size\": 4194304}", true, {"raw", "", "", ""}},
      {"backing named relative",
       "{\"format\": \"qcow2\", \"backing-filename\": \"base.qcow2\",\n"
       " \"full-backing-filename\": \"/vm/base.qcow2\", \"backing-filename-format\": \"qcow2\"}\n",
       true, {"qcow2", "base.qcow2", "/vm/base.qcow2", "qcow2"}},
      {"a warning before the report", "qemu-img: warning: x\n{\"format\": \"qed\"}", true,
       {"qed", "", "", ""}},
      {"null fields", "{\"format\": \"raw\", \"backing-filename\": null}", true,
       {"raw", "", "", ""}},
      {"no report", "qemu-img: Could not open 'x': No such file", false, {}},
      {"not an object", "[\"format\"]", false, {}},
      {"a field of another type", "{\"format\": \"qcow2\", \"backing-filename\": 7}", false, {}},
      {"cut short", "{\"format\": \"qcow2\", \"backing-file", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    QemuImageInfo got;
    // A value set beforehand shows both outcomes: a refused report must leave it alone, and an
    // accepted one must overwrite it. One field of a wrong type refuses the whole report, while a
    // null field counts as absent and gives an empty string.
    got.format = "kept";
    ASSERT_EQ(ParseQemuImageInfo(c.output, &got), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.format, "kept");
      continue;
    }
    EXPECT_EQ(got.format, c.want.format);
    EXPECT_EQ(got.backing_name, c.want.backing_name);
    EXPECT_EQ(got.backing_full, c.want.backing_full);
    EXPECT_EQ(got.backing_format, c.want.backing_format);
  }
}

}  // namespace
