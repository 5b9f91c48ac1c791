// The agent log: set-up of the log directory and module, and the result line of each
// request as it lands in the daily log file. The process runs in a private mount
// namespace with fresh tmpfs on /tmp and /var/log, so the host's logs are untouched.
#include "z3orar_ide.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bl_log_manager.h"
#include "zo_agent_config.h"
#include "zo_test_support.h"

namespace fs = std::filesystem;

namespace {

// Selects the child role of this executable: InitLogTest hands the name to RunCopyOfSelf, and main
// takes the probe branch when the variable exists, whatever its value.
const char kProbeEnv[] = "ZO_IDE_PROBE";

// In a copy of this executable: set the log up from the copy's place and write.
int InitLogProbe() {
  D3ODIV_LOG log;
  bool init = log.InitLog();
  log.RqRtRecord(14, 0, 42);
  // Goes straight to the log manager under module 8, so its result shows whether InitLog left that
  // module usable: the parent expects 1 after a good set-up and 0 after a failed one.
  bool written = bl::BlLogManager::Instance().WriteLog(2, 8, "probe line");
  // InitLogTest searches for both lines as one string, such as "init=1\nwrite=1\n", so their order
  // and spelling must match there and nothing may be printed between them. A failed set-up is told
  // by this text, not by the exit status.
  printf("init=%d\nwrite=%d\n", init ? 1 : 0, written ? 1 : 0);
  return 0;
}

using zotest::ReadFile;

// Everything in the module-8 daily files of a directory.
std::string AgentLogText(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload a directory that can't be opened yields an empty range, so the
  // caller gets empty text instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (std::regex_match(entry.path().filename().string(),
                         std::regex(R"(d3odiv_\d{4}-\d\d-\d\d\.log)"))) {
      names.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified. The names carry year-month-day dates, so sorting puts a new
  // day's file last and byte offsets taken earlier by LogTail still hold after midnight.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += ReadFile(name);
  return text;
}

class PrivateLogs : public ::testing::Environment {
 public:
  static std::string log_dir;
  void SetUp() override {
    // Must come before the mounts below, or they would cover the host's own /tmp and /var/log. The
    // fatal assertion ends SetUp before they are reached.
    ASSERT_EQ(zotest::PrivateMountNamespace(), "") << "needs root: private mount namespace";
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0);
    ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
    // The set-up has to outlast this temporary: later tests in this process build fresh D3ODIV_LOG
    // objects and write without calling InitLog again.
    ASSERT_TRUE(D3ODIV_LOG().InitLog());
    log_dir = ZoSysConfig().GetLogPath();
  }
};
std::string PrivateLogs::log_dir;

// The lines written to the agent's log after construction.
class LogTail {
 public:
  // Construct it before the call under test. It keeps the log's size in bytes, so with 300 bytes
  // now and 380 later, Lines returns what the last 80 hold.
  LogTail() : start_(AgentLogText(PrivateLogs::log_dir).size()) {}
  std::vector<std::string> Lines() const {
    // Rereads the files on each call, without waiting, so a line must be in the file by the time
    // the logging call returns. The text may only grow: substr throws if it has become shorter
    // than start_.
    std::istringstream in(AgentLogText(PrivateLogs::log_dir).substr(start_));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

 private:
  size_t start_;
};

// Holds only the parts the tests compare; the time and thread id differ between runs. All members
// stay empty when a line doesn't have the expected shape.
struct Framed {
  std::string level;
  std::string source;    // file:line without the thread id
  std::string function;  // function:event
  std::string message;
};

// "HH:MM:SS|level|(thread)file:line|function:event|error_desc|message"
Framed Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Cuts at the first five bars only, so a bar inside the message stays part of it. With fewer
  // bars the empty result makes the caller's comparisons fail.
  for (int i = 0; i < 5; ++i) {
    size_t bar = line.find('|', start);
    if (bar == std::string::npos) return Framed();
    fields.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  Framed framed;
  framed.level = fields[1];
  // "(123)file:88" becomes "file:88". Without a ')' npos + 1 wraps to 0 and the whole field is
  // kept.
  framed.source = fields[2].substr(fields[2].find(')') + 1);
  framed.function = fields[3];
  framed.message = line.substr(start);
  return framed;
}

// ---------------------------------------------------------------------------
// Result lines.

struct ResultCase {
  uint32_t ctl_code;
  uint64_t err_code;
  int32_t task_id;
  std::string level;
  std::string message;
};

class RqRtRecordTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(RqRtRecordTest, OneResultLinePerRequest) {
  const ResultCase& c = GetParam();
  LogTail tail;
  // The return value is 0 for the failed requests in the table too; the request's outcome shows
  // only in the level and message.
  EXPECT_EQ(D3ODIV_LOG().RqRtRecord(c.ctl_code, c.err_code, c.task_id), 0);
  std::vector<std::string> lines = tail.Lines();
  ASSERT_EQ(lines.size(), 1u);
  Framed framed = Split(lines[0]);
  EXPECT_EQ(framed.level, c.level);
  // rfind with position 0 is a prefix test. The source line number after the colon is left open,
  // so edits to the logger don't break this.
  EXPECT_EQ(framed.source.rfind("z3orar_ide:", 0), 0u) << framed.source;
  EXPECT_EQ(framed.function, "RqRtRecord:");
  EXPECT_EQ(framed.message, c.message);
}

// All 64 bits set; its row expects 18446744073709551615, so the code must be printed unsigned.
const uint64_t kMinusOne = std::numeric_limits<uint64_t>::max();

// The rows fix the edges of the format. Codes without a label appear as "ctl code N", and label 6
// has no colon. A control code of -1 prints unsigned as 4294967295 while task id -1 keeps its
// sign. Error 1 << 32 has 32 zero low bits, so cutting it to 32 bits would turn the failure into a
// success.
INSTANTIATE_TEST_SUITE_P(
    Requests, RqRtRecordTest,
    ::testing::Values(
        ResultCase{14, 0, 42, "info", "[task_id = 42] request: Download Disk: execution successful"},
        ResultCase{6, 1, 7, "error",
                   "[task_id = 7] request: Start_Recovery_Task execution failed, [error_code:1]"},
        ResultCase{25, 0, 3, "info", "[task_id = 3] request: ctl code 25 execution successful"},
        ResultCase{2, 6047, 1, "error",
                   "[task_id = 1] request: Get Backup Task Size: execution failed, [error_code:6047]"},
        ResultCase{7, 0, 1, "info", "[task_id = 1] request: Mount Recovery: execution successful"},
        ResultCase{9, 0, 1, "info", "[task_id = 1] request: Os Mount Recovery: execution successful"},
        ResultCase{12, 0, 1, "info", "[task_id = 1] request: Get Vm XML: execution successful"},
        ResultCase{13, 0, 1, "info", "[task_id = 1] request: Compare Diff Data: execution successful"},
        ResultCase{15, 0, 1, "info", "[task_id = 1] request: Get Disk Info: execution successful"},
        ResultCase{16, 0, 1, "info", "[task_id = 1] request: Source Backup: execution successful"},
        ResultCase{0, 25, 0, "error",
                   "[task_id = 0] request: ctl code 0 execution failed, [error_code:25]"},
        ResultCase{3, 0, 2, "info", "[task_id = 2] request: ctl code 3 execution successful"},
        ResultCase{17, 0, 2, "info", "[task_id = 2] request: ctl code 17 execution successful"},
        ResultCase{21, 0, 2, "info", "[task_id = 2] request: ctl code 21 execution successful"},
        ResultCase{static_cast<uint32_t>(-1), 0, -1, "info",
                   "[task_id = -1] request: ctl code 4294967295 execution successful"},
        ResultCase{14, kMinusOne, 5, "error",
                   "[task_id = 5] request: Download Disk: execution failed, "
                   "[error_code:18446744073709551615]"},
        ResultCase{14, uint64_t{1} << 32, 5, "error",
                   "[task_id = 5] request: Download Disk: execution failed, "
                   "[error_code:4294967296]"}),
    [](const ::testing::TestParamInfo<ResultCase>& info) {
      // "Code14Ok", "Code2Error6047", "CodeMaxOk", "Code14ErrorMax", ...
      const ResultCase& c = info.param;
      // Test names must be unique within the suite. Only the control and error codes go in, so two
      // rows that differ just in task id would clash.
      std::string name = "Code";
      name += c.ctl_code == std::numeric_limits<uint32_t>::max() ? "Max" : std::to_string(c.ctl_code);
      if (c.err_code == 0) return name + "Ok";
      return name + "Error" + (c.err_code == kMinusOne ? "Max" : std::to_string(c.err_code));
    });

TEST(RequestLinesTest, OneLinePerCall) {
  // A received request is announced; a code without an operation is closed without a
  // reply, and its line names no result code: the peer got none.
  using Writer = int (D3ODIV_LOG::*)(uint32_t, int32_t);
  // The member pointer lets both writers share one loop. The function name is listed separately
  // because RqUnknownRecord's lines are expected under "RqRtRecord:".
  const struct {
    Writer write;
    std::string function;
    uint32_t ctl_code;
    int32_t task_id;
    std::string level;
    std::string message;
  } cases[] = {
      {&D3ODIV_LOG::RqOpRecord, "RqOpRecord:", 14, 5, "info",
       "[task_id = 5] processing requests received: Download Disk:"},
      {&D3ODIV_LOG::RqOpRecord, "RqOpRecord:", 6, 5, "info",
       "[task_id = 5] processing requests received: Start_Recovery_Task"},
      {&D3ODIV_LOG::RqOpRecord, "RqOpRecord:", 25, 0, "info",
       "[task_id = 0] processing requests received: ctl code 25"},
      {&D3ODIV_LOG::RqUnknownRecord, "RqRtRecord:", 3, 77, "error",
       "[task_id = 77] request: ctl code 3 closed without a reply: unknown control code"},
      {&D3ODIV_LOG::RqUnknownRecord, "RqRtRecord:", static_cast<uint32_t>(-1), 0, "error",
       "[task_id = 0] request: ctl code 4294967295 closed without a reply: unknown control code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Made anew in each round, so lines from earlier cases lie before its offset and the count of
    // one holds.
    LogTail tail;
    D3ODIV_LOG log;
    EXPECT_EQ((log.*c.write)(c.ctl_code, c.task_id), 0);
    std::vector<std::string> lines = tail.Lines();
    ASSERT_EQ(lines.size(), 1u);
    Framed framed = Split(lines[0]);
    EXPECT_EQ(framed.level, c.level);
    EXPECT_EQ(framed.function, c.function);
    EXPECT_EQ(framed.message, c.message);
  }
}

TEST(ParseControllMsgTest, AppendsTheLabelAfterWhatIsThere) {
  std::string text = "before ";
  // The string is both input and output: the label is added to it, colon included, and the return
  // value is only a status.
  EXPECT_EQ(D3ODIV_LOG().ParseControllMsg(16, text), 0);
  EXPECT_EQ(text, "before Source Backup:");
}

// The three trailing spaces are part of the pattern, since regex_match must cover the whole text.
// LocalLog puts its mark right after them.
const std::regex kDateTimeHead(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d   )");

TEST(OpRecordTest, WritesTwoRawLines) {
  LogTail tail;
  // Success is 1 here, unlike the 0 of the request writers. The lines have no bar-separated
  // fields, so they are compared whole rather than through Split.
  EXPECT_EQ(D3ODIV_LOG().OpRecord("copied blocks", -7), 1);
  std::vector<std::string> lines = tail.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kDateTimeHead)) << lines[0];
  EXPECT_EQ(lines[1], "   copied blocks -7");
}

TEST(LocalLogTest, MarksTheTaskAndNamesTheResultCode) {
  // Task ids 0 and -3 give the system mark, positive ones the task mark. Code 0 adds nothing to
  // the text; other codes add "__" and a description, with "no error code" for 999999 and -1.
  const struct {
    int32_t code;
    int32_t task_id;
    std::string mark;
    std::string second;
  } cases[] = {
      {0, 0, "_SystemLog", "   disk copy"},
      {1, -3, "_SystemLog", "   disk copy__General failure"},
      {25, 5, "_TaskLog_[task_id=5]", "   disk copy__General error for receiving data"},
      {1951, 6, "_TaskLog_[task_id=6]", "   disk copy__mount agent lun failed"},
      {999999, 5, "_TaskLog_[task_id=5]", "   disk copy__no error code"},
      {-1, 5, "_TaskLog_[task_id=5]", "   disk copy__no error code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    LogTail tail;
    EXPECT_TRUE(D3ODIV_LOG().LocalLog("disk copy", c.code, c.task_id));
    std::vector<std::string> lines = tail.Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string& head = lines[0];
    // Guards the unsigned subtraction below: a head shorter than the mark would wrap to a huge
    // position and make substr throw.
    ASSERT_GE(head.size(), c.mark.size());
    EXPECT_EQ(head.substr(head.size() - c.mark.size()), c.mark);
    EXPECT_TRUE(std::regex_match(head.substr(0, head.size() - c.mark.size()), kDateTimeHead)) << head;
    EXPECT_EQ(lines[1], c.second);
  }
}

// ---------------------------------------------------------------------------
// Log set-up from where the executable lies.

struct InitCase {
  const char* name;
  std::string exe_dir;
  // In the rows the part of exe_dir after "opt" moves under /var/log, as "have/bin" does, while a
  // trailing "zo_agent/bin" is dropped: "vintrel/zo_agent/bin" gives /var/log/vintrel/.
  std::string log_dir;       // what the agent's place makes the log directory
  bool exists;              // the log directory is there already
  std::string readonly;      // a read-only file system mounted here
  // Expected result of both InitLog and the direct write in the probe.
  bool init;
};

class InitLogTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitLogTest, TheLogGoesToTheDirectoryOfTheAgentsPlace) {
  const InitCase& c = GetParam();
  if (c.exists) fs::create_directories(c.log_dir);
  if (!c.readonly.empty()) {
    fs::create_directories(c.readonly);
    // The mount point has to exist first. A read-only file system stops even root, which the tests
    // run as, from creating directories; permission bits would not. It stays mounted afterwards,
    // so its path must not be shared with other rows.
    ASSERT_EQ(mount("tmpfs", c.readonly.c_str(), "tmpfs", MS_RDONLY, nullptr), 0);
  }
  std::string output;
  // The child inherits this mount namespace, so it sees the same tmpfs and mounts, and its log
  // files can be read here.
  ASSERT_TRUE(zotest::RunCopyOfSelf(c.exe_dir, kProbeEnv, &output)) << output;

  // Must match the RqRtRecord(14, 0, 42) call in InitLogProbe.
  const std::string result_line = "[task_id = 42] request: Download Disk: execution successful";
  if (c.init) {
    EXPECT_NE(output.find("init=1\nwrite=1\n"), std::string::npos) << output;
    std::string text = AgentLogText(c.log_dir);
    EXPECT_NE(text.find(result_line), std::string::npos) << text;
    EXPECT_NE(text.find("probe line"), std::string::npos) << text;
  } else {
    // No module 8: its lines go to standard error only.
    EXPECT_NE(output.find("init=0\nwrite=0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("using std out: module_id = 8"), std::string::npos) << output;
    // A failed set-up must not leave the directory behind.
    EXPECT_FALSE(fs::exists(c.log_dir));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, InitLogTest,
    ::testing::Values(
        InitCase{"Created", "/tmp/x/opt/vintrel/zo_agent/bin", "/var/log/vintrel/", false, "", true},
        InitCase{"CreatedSeveralLevels", "/tmp/x/opt/vintrel/zod", "/var/log/vintrel/zod/", false,
                 "", true},
        InitCase{"Existing", "/tmp/x/opt/have/bin", "/var/log/have/bin/", true, "", true},
        InitCase{"CannotBeCreated", "/tmp/x/opt/ro/sub/bin", "/var/log/ro/sub/bin/", false,
                 "/var/log/ro", false}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so the copy neither runs tests nor repeats the PrivateLogs
  // mounts, which would hide the directories prepared for it.
  if (getenv(kProbeEnv) != nullptr) return InitLogProbe();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new PrivateLogs);
  // PrivateLogs::SetUp runs before the first test. GoogleTest owns the registered environment and
  // deletes it, so it must not be freed here.
  return RUN_ALL_TESTS();
}
