// The log calls and the log manager: line layouts, levels, the sensitive-word filter,
// modules without a file, and the cut at 10239 characters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_log_manager.h"
#include "zo_test_support.h"
#include "bl_thread.h"

namespace {

using zotest::LocalDate;
using zotest::ReadFile;

// The pattern must match the whole text, so exactly eight characters pass. It checks shape more
// than range: 29:59:69 would pass too, and a leap second of 60 is accepted.
bool IsTimeOfDay(const std::string& text) {
  return std::regex_match(text, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
}

// The tag holds the ID of the thread that calls this helper, so an expected line must be built on
// the same thread that made the log call. The cast picks the decimal to_string overload for
// unsigned long.
std::string ThreadTag() {
  return "(" + std::to_string(static_cast<unsigned long>(bl::BlThread::GetCurrentID())) + ")";
}

// The manager is one object for the whole process, so this fixture gives each test a fresh
// directory and then undoes what the test changed in the shared object.
class LogManagerTest : public ::testing::Test {
 protected:
  // UnInit comes before SetLogDir so that no file opened for an earlier test stays in use; the
  // next log call opens its file under the new directory.
  void SetUp() override {
    bl::BlLogManager& manager = bl::BlLogManager::Instance();
    manager.UnInit(nullptr);
    manager.SetLogDir(dir_.path());
    // The static initialiser runs once per process, so module 8 is registered by the first test
    // and has to survive the UnInit calls for the later ones. The stored result is asserted in
    // each SetUp, so a failed registration fails each test that relies on it.
    static bool registered = [] {
      bl::LogInfoSet modules = {bl::LogInfo(8, "d3odiv")};
      return bl::BlLogManager::Instance().Init(&modules);
    }();
    ASSERT_TRUE(registered);
  }
  // The level goes back to 0 because a test may have lowered it for the whole process. UnInit runs
  // here, before dir_ is destroyed, as members outlive TearDown.
  void TearDown() override {
    bl::BlLogManager::Instance().SetOutputLevel(0);
    bl::BlLogManager::Instance().UnInit(nullptr);
  }
  // Builds module, underscore, local date and .log under the test's directory. An empty module
  // name gives a file name that starts with the underscore, which the test of module 0 uses to
  // show that no such file appears.
  std::string ModuleFile(const std::string& module) const {
    return dir_ / (module + "_" + LocalDate() + ".log");
  }

  zotest::TempDir dir_;
};

TEST_F(LogManagerTest, CommonLogLineGoesToTheModuleFileAndStderr) {
  testing::internal::CaptureStderr();
  CommonLog(2, 8, "", "", "src/d3odiv_agent_run.ext", 75, "main", "call rir umount all");
  std::string err = testing::internal::GetCapturedStderr();

  std::string content = ReadFile(ModuleFile("d3odiv"));
  // The size is asserted first because substr(8) throws on a shorter string.
  ASSERT_GT(content.size(), 8u);
  EXPECT_TRUE(IsTimeOfDay(content.substr(0, 8))) << content;
  // The layout is time, level, thread with file and line, function with event, error, message.
  // Event and error are empty in this call, so their separators stand together as main:||call.
  EXPECT_EQ(content.substr(8), "|info|" + ThreadTag() + "d3odiv_agent_run:75|main:||call rir umount all\n");
  EXPECT_EQ(err, content);
  struct stat st;
  ASSERT_EQ(stat(ModuleFile("d3odiv").c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode has to be 0640 with
  // none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LogManagerTest, FileFieldDropsDirectoryAndLastExtension) {
  // The closing bracket of the thread tag and the :1| around the shown name pin both ends. A
  // directory or extension left in place would fail, and the path repeated in the message cannot
  // match by accident.
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {{"src/d3odiv_agent_op.ext", ")d3odiv_agent_op:1|"},
               {"a.b.ext", ")a.b:1|"},
               {"/x/y/noext", ")noext:1|"}};
  for (const Case& c : cases) CommonLog(2, 8, "", "", c.path, 1, "f", "%s", c.path);
  std::string content = ReadFile(ModuleFile("d3odiv"));
  for (const Case& c : cases) EXPECT_NE(content.find(c.shown), std::string::npos) << c.path;
}

// With the output level at 0, -1 is dropped and 0 passes, so the threshold is inclusive. There is
// no upper bound: 5 and 77 have no name of their own, yet they are written as none.
TEST_F(LogManagerTest, LevelsAgainstTheInitialOutputLevel) {
  struct Case {
    int level;
    const char* name;
    bool written;
  } cases[] = {{-1, "", false},     {0, "trace", true}, {1, "debug", true}, {2, "info", true},
               {3, "warn", true},   {4, "error", true}, {5, "none", true},  {77, "none", true}};
  for (const Case& c : cases) CommonLog(c.level, 8, "", "", "f.cpp", 1, "f", "level %d", c.level);
  std::string content = ReadFile(ModuleFile("d3odiv"));
  for (const Case& c : cases) {
    std::string expected = std::string("|") + c.name + "|" + ThreadTag();
    // The leading bar and the newline make the search exact, so "level 7" could not be taken for
    // "level 77".
    std::string message = "|level " + std::to_string(c.level) + "\n";
    EXPECT_EQ(content.find(message) != std::string::npos, c.written) << c.level;
    if (c.written) {
      size_t at = content.find(message);
      size_t start = content.rfind('\n', at);
      // With a newline found at start, the count at - start ends just after the bar at position
      // at. For the first line start is npos, and the unsigned subtraction wraps to at + 1, which
      // gives the same end when counted from 0.
      std::string whole = content.substr(start == std::string::npos ? 0 : start + 1, at - start);
      EXPECT_NE(whole.find(expected), std::string::npos) << whole;
    }
  }
}

// Values just outside the named range, 5 above error and -1 below trace, share the name none.
TEST_F(LogManagerTest, LevelNames) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{0, "trace"}, {1, "debug"}, {2, "info"},  {3, "warn"},
               {4, "error"}, {-4630917, "sec"}, {5, "none"}, {-1, "none"}};
  for (const Case& c : cases) EXPECT_EQ(GetLogLevelStr(c.level), c.name) << c.level;
}

// The filter looks at event, function and message. It matches inside longer words, such as monkey
// and tokens, and it does not depend on lower case, as GetKey and PWD show. A match drops the line
// from both the file and stderr.
TEST_F(LogManagerTest, SensitiveWordsDropTheWholeLine) {
  struct Case {
    const char* event;
    const char* function;
    const char* message;
  } cases[] = {
      {"", "f", "disk key loaded"}, {"", "GetKey", "hello"},      {"", "f", "Password accepted"},
      {"", "f", "bypass"},          {"", "f", "monkey"},          {"", "f", "tokens"},
      {"", "f", "PWD=/root"},       {"token", "f", "in event"},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) CommonLog(2, 8, c.event, "", "f.cpp", 1, c.function, "%s", c.message);
  CommonLog(2, 8, "", "", "f.cpp", 1, "f", "%s", "harmless");
  std::string err = testing::internal::GetCapturedStderr();
  std::string content = ReadFile(ModuleFile("d3odiv"));
  // Nine calls leave one newline: the eight lines of the table are gone and the harmless one
  // remains.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  EXPECT_NE(content.find("|harmless\n"), std::string::npos);
  // Comparing stderr with the file shows that the dropped lines were not echoed either.
  EXPECT_EQ(err, content);
}

TEST_F(LogManagerTest, SecLevelSwitchesTheFilterOff) {
  // At this output level the same word that drops a line elsewhere is written. -5 passes too and
  // is shown as none, while one below the sec level is dropped, so the bound is inclusive here as
  // well. TearDown puts the level back to 0.
  bl::BlLogManager::Instance().SetOutputLevel(bl::BL_LOG_LEVEL_SEC);
  CommonLog(bl::BL_LOG_LEVEL_SEC, 8, "", "", "f.cpp", 1, "f", "Password shown");
  CommonLog(-5, 8, "", "", "f.cpp", 1, "f", "low level");
  CommonLog(bl::BL_LOG_LEVEL_SEC - 1, 8, "", "", "f.cpp", 1, "f", "below sec");
  std::string content = ReadFile(ModuleFile("d3odiv"));
  EXPECT_NE(content.find("|sec|"), std::string::npos);
  EXPECT_NE(content.find("|Password shown\n"), std::string::npos);
  EXPECT_NE(content.find("|none|"), std::string::npos);
  EXPECT_NE(content.find("|low level\n"), std::string::npos);
  EXPECT_EQ(content.find("below sec"), std::string::npos);
}

TEST_F(LogManagerTest, TraceLogWritesToSystemWithCrLf) {
  testing::internal::CaptureStderr();
  TraceLog("libbasic/bl_data_file_linux.cpp", 42, "Open", "Open failed: volume name = %s", "/x");
  std::string err = testing::internal::GetCapturedStderr();
  std::string content = ReadFile(ModuleFile("system"));
  ASSERT_GT(content.size(), 8u);
  EXPECT_TRUE(IsTimeOfDay(content.substr(0, 8))) << content;
  // TraceLog has no level field and ends its own layout with CR LF. The writer then adds its
  // newline, so the file shows an empty line after the text.
  EXPECT_EQ(content.substr(8), "|" + ThreadTag() + "bl_data_file_linux:42|Open|Open failed: volume name = /x\r\n\n");
  EXPECT_EQ(err, content);
}

// One call writes the same line through two modules, and both echo it. That is why stderr holds
// the text twice while each file holds it once.
TEST_F(LogManagerTest, AccessLogGoesToAccessAndSystem) {
  testing::internal::CaptureStderr();
  AccessLog(2, "10.0.0.1", "admin", "login", "none", "n=%d", 3);
  std::string err = testing::internal::GetCapturedStderr();
  std::string access = ReadFile(ModuleFile("access"));
  std::regex line("[0-9:]{8}\\|info\\|10\\.0\\.0\\.1\\|admin\\|login\\|none\\|n=3\n");
  EXPECT_TRUE(std::regex_match(access, line)) << access;
  EXPECT_EQ(ReadFile(ModuleFile("system")), access);
  EXPECT_EQ(err, access + access);
}

// This layout takes two rows: level, time, file, line and function on the first, then CR LF, a tab
// and the message. The directory and extension are dropped here too.
TEST_F(LogManagerTest, LogTraceLayout) {
  LogTrace(3, 8, "dir/file.cpp", 9, "Fn", "v=%d", 1);
  std::string content = ReadFile(ModuleFile("d3odiv"));
  std::regex line("L=3:[0-9:]{8}  file\\[9\\]  Fn:\r\n\tv=1\n");
  EXPECT_TRUE(std::regex_match(content, line)) << content;
}

// Module 0 has no registered name, so CommonLog falls back to stderr and puts a notice with the
// module number before the line. WriteLog called directly has no such fallback and returns false.
TEST_F(LogManagerTest, ModuleWithoutAFileGoesToStderrOnly) {
  testing::internal::CaptureStderr();
  CommonLog(2, 0, "", "", "bs_fs.cpp", 5, "f", "no file for %s", "module 0");
  std::string err = testing::internal::GetCapturedStderr();
  std::regex text("using std out: module_id = 0\n[0-9:]{8}\\|info\\|\\([0-9]+\\)bs_fs:5\\|f:\\|\\|no file for module 0\n");
  EXPECT_TRUE(std::regex_match(err, text)) << err;
  EXPECT_FALSE(std::filesystem::exists(ModuleFile("")));
  EXPECT_FALSE(bl::BlLogManager::Instance().WriteLog(2, 0, "x"));
}

// The empty capture shows that the filter decides before the fallback starts: even the notice
// about the module is missing.
TEST_F(LogManagerTest, ModuleWithoutAFileStillFiltersSensitiveWords) {
  testing::internal::CaptureStderr();
  CommonLog(2, 0, "", "", "bs_fs.cpp", 5, "f", "secret token %s", "abc");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Only the message is a format string. If event, error, file or function were joined into one,
// their %s and %n would read arguments that were not passed. The file field still loses its
// extension, so f%n.cpp is shown as f%n.
TEST_F(LogManagerTest, PercentInFixedFieldsIsLiteral) {
  CommonLog(2, 8, "ev%d", "err%s", "f%n.cpp", 1, "fn%s%n", "msg %d", 5);
  std::string content = ReadFile(ModuleFile("d3odiv"));
  EXPECT_NE(content.find(")f%n:1|fn%s%n:ev%d|err%s|msg 5\n"), std::string::npos) << content;
}

TEST_F(LogManagerTest, LongLinesAreCutAt10239Characters) {
  // The message alone is longer than the limit. The cut applies to the whole line, time and fixed
  // fields included, and the newline is added after it, which gives 10240 bytes in the file.
  std::string message(20000, 'm');
  testing::internal::CaptureStderr();
  CommonLog(2, 8, "", "", "f.cpp", 1, "f", "%s", message.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  std::string content = ReadFile(ModuleFile("d3odiv"));
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.size(), 10239u + 1);  // the line and its newline
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(err, content);
}

// After UnInit the next call opens the same day's file again. Finding the first line still there
// shows that it is opened for appending and not truncated.
TEST_F(LogManagerTest, UnInitReopensTheDaysFileForAppending) {
  CommonLog(2, 8, "", "", "f.cpp", 1, "f", "first");
  EXPECT_TRUE(bl::BlLogManager::Instance().UnInit(nullptr));
  CommonLog(2, 8, "", "", "f.cpp", 1, "f", "second");
  std::string content = ReadFile(ModuleFile("d3odiv"));
  EXPECT_NE(content.find("|first\n"), std::string::npos);
  EXPECT_NE(content.find("|second\n"), std::string::npos);
}

// The names for -1, -2 and -3 exist although SetUp registers module 8 alone. A name does not imply
// an object: GetLogObject(-3) is null until AddLogObject makes one, and 99, which has no name, is
// refused.
TEST_F(LogManagerTest, ModuleNamesAndObjects) {
  bl::BlLogManager& manager = bl::BlLogManager::Instance();
  EXPECT_EQ(manager.GetModuleName(-1), "access");
  EXPECT_EQ(manager.GetModuleName(-2), "system");
  EXPECT_EQ(manager.GetModuleName(-3), "debug");
  EXPECT_EQ(manager.GetModuleName(8), "d3odiv");
  EXPECT_EQ(manager.GetModuleName(0), "");
  EXPECT_EQ(manager.GetLogObject(-3), nullptr);
  EXPECT_TRUE(manager.AddLogObject(-3));
  bl::BlLog* first = manager.GetLogObject(-3);
  ASSERT_NE(first, nullptr);
  // A second AddLogObject succeeds without replacing the object, so a pointer handed out before
  // stays the right one.
  EXPECT_TRUE(manager.AddLogObject(-3));  // the existing object stays
  EXPECT_EQ(manager.GetLogObject(-3), first);
  EXPECT_FALSE(manager.AddLogObject(99));
}

TEST_F(LogManagerTest, GetNowTimeIsTheTimeOfDay) {
  EXPECT_TRUE(IsTimeOfDay(GetNowTime()));
}

TEST_F(LogManagerTest, ManyThreadsKeepLinesWhole) {
  const int kThreads = 8, kLines = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter 500 times, so a line put together from two threads
      // would show two letters. The temporary string lives until the end of the full expression,
      // which covers the whole CommonLog call.
      for (int i = 0; i < kLines; ++i) CommonLog(2, 8, "", "", "f.cpp", t, "f", "%s", std::string(500, 'a' + t).c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  std::ifstream in(ModuleFile("d3odiv"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // The last 500 characters are the message. On a shorter line the unsigned subtraction would
    // wrap and substr would throw, which fails the test as well.
    std::string tail = line.substr(line.size() - 500);
    EXPECT_EQ(tail.find_first_not_of(tail[0]), std::string::npos);
  }
  // 8 threads times 200 lines makes 1600; a lost, split or joined line changes the count.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace

TEST(EscapeLogTextTest, ControlCharactersAndInvalidUtf8AreEscapedValidUtf8Kept) {
  struct Case {
    const char* what;
    // The input is a std::string because one case starts with a NUL byte. Its explicit length of 8
    // keeps that byte, at which a plain literal would end.
    std::string in;
    std::string out;
  } const cases[] = {
      {"plain text", "vm-01 /pool/a b.qcow2", "vm-01 /pool/a b.qcow2"},
      {"newline, return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other C0 controls and DEL", std::string("\0\x01\x1b[2J\x1f\x7f", 8),
       "\\x00\\x01\\x1b[2J\\x1f\\x7f"},
      {"a backslash is doubled", "a\\nb", "a\\\\nb"},
      {"two, three and four byte characters", "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"the highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"the first character after the C1 block", "\xc2\xa0", "\xc2\xa0"},
      {"C1 controls: next line, the terminal's escape", "a\xc2\x85z\xc2\x9b", "a\\xc2\\x85z\\xc2\\x9b"},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9",
       "a\\xe2\\x80\\xa8z\\xe2\\x80\\xa9"},
      {"a lone continuation byte", "a\x80z", "a\\x80z"},
      {"a cut character", "a\xe4\xb8", "a\\xe4\\xb8"},
      {"a lead byte before ASCII", "\xc3(", "\\xc3("},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"bytes no UTF-8 has", "\xfe\xff", "\\xfe\\xff"},
  };
  // Doubling the backslash keeps the result unambiguous: a real newline is shown as a backslash
  // and n, while a typed backslash and n come out with two backslashes. Bytes that form no valid
  // character are escaped one by one as \x and two digits, and so are valid C1 controls and the
  // two Unicode separators.
  for (const Case& c : cases) EXPECT_EQ(bl::EscapeLogText(c.in), c.out) << c.what;
}

// A value from outside that holds a whole line of the agent's own stays inside its own
// line, in every log call and in a line a caller built itself; the agent's own layouts
// (TraceLog's CR LF, LogTrace's two rows) stay as they are.
TEST_F(LogManagerTest, AValueNeverStartsALine) {
  // After the x and its newline, the rest has the shape of a complete CommonLog line; written raw,
  // it would look like an entry of its own.
  const std::string forged =
      "x\n22:00:00|info|(1)z3orar_ide:59|RqRtRecord:||[task_id = 777] request: FORGED "
      "execution successful\r\n";
  // The escaped form ends in four visible characters, a backslash with r and a backslash with n.
  // They are what at_end cuts off for the places where the value closes the message.
  const std::string escaped =
      "x\\n22:00:00|info|(1)z3orar_ide:59|RqRtRecord:||[task_id = 777] request: FORGED "
      "execution successful\\r\\n";
  // At the end of a message, the value's own line end is the writer's.
  const std::string at_end = escaped.substr(0, escaped.size() - 4);
  testing::internal::CaptureStderr();
  CommonLog(2, 8, forged, forged, "f.cpp", 1, forged, "vm %s defined", forged.c_str());
  TraceLog("f.cpp", 2, "f", "mounted %s", forged.c_str());
  AccessLog(2, forged, "u", "", "", "%s", forged.c_str());
  LogTrace(2, 8, "f.cpp", 3, "f", "%s", forged.c_str());
  // WriteLog gets a line built by the caller, with no fields added. The text after the value keeps
  // its line break from being a closing one, so it has to show up escaped.
  bl::BlLogManager::Instance().WriteLog(4, 8, "   " + forged + " 1");
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string agent = ReadFile(ModuleFile("d3odiv"));
  const std::string system = ReadFile(ModuleFile("system"));
  // Newlines: the writer's after each line, and the ones of the LogTrace and TraceLog
  // layouts.
  EXPECT_EQ(std::count(agent.begin(), agent.end(), '\n'), 1 + 2 + 1) << agent;
  // TraceLog gives two newlines, its own and the writer's, and the copy of the AccessLog line
  // gives one.
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 2 + 1) << system;
  for (const std::string& text : {agent, system, ReadFile(ModuleFile("access")), err}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Comparing from position 0 also works on short lines, such as the empty one that TraceLog's
      // layout leaves.
      EXPECT_NE(line.compare(0, 9, "22:00:00|"), 0) << line;
    }
  }
  EXPECT_NE(agent.find(":" + escaped + "|" + escaped + "|vm " + escaped + " defined\n"),
            std::string::npos)
      << agent;
  EXPECT_NE(agent.find("   " + escaped + " 1\n"), std::string::npos) << agent;
  EXPECT_NE(agent.find("  f:\r\n\t" + at_end + "\n"), std::string::npos) << agent;
  EXPECT_NE(system.find("|f|mounted " + at_end + "\r\n\n"), std::string::npos) << system;
  EXPECT_NE(system.find("|info|" + escaped + "|u|||" + at_end + "\n"), std::string::npos)
      << system;
}

// Line breaks that close a message (an older text's own, a program's output) give way to
// the writer's newline; one with text after it is shown.
TEST_F(LogManagerTest, LineBreaksClosingTheMessageAreLeftToTheWriter) {
  CommonLog(4, 8, "", "", "f.cpp", 1, "f", "Get pool failed, pool[%s].\n", "p1");
  CommonLog(4, 8, "", "", "f.cpp", 1, "f", "size = %d\r\n", 5);
  CommonLog(4, 8, "", "", "f.cpp", 1, "f", "%s", "qemu-img: Could not open 'a'\n\n");
  // The two breaks are treated differently: the one from the argument stands before the bracket
  // and is escaped, the one that closes the format is removed.
  CommonLog(4, 8, "", "", "f.cpp", 1, "f", "output:[%s]\n", "a\n");
  CommonLog(4, 8, "", "", "f.cpp", 1, "f", "cmd failed ,\n the output:[%s]", "b");
  const std::string content = ReadFile(ModuleFile("d3odiv"));
  EXPECT_NE(content.find("|Get pool failed, pool[p1].\n"), std::string::npos) << content;
  EXPECT_NE(content.find("|size = 5\n"), std::string::npos) << content;
  EXPECT_NE(content.find("|qemu-img: Could not open 'a'\n"), std::string::npos) << content;
  EXPECT_NE(content.find("|output:[a\\n]\n"), std::string::npos) << content;
  EXPECT_NE(content.find("|cmd failed ,\\n the output:[b]\n"), std::string::npos) << content;
  // Five calls give five newlines, so no closing break was left to make an empty line.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 5) << content;
}

// Escapes make a line longer; the cut at 10239 characters falls between whole escapes
// and whole characters.
TEST_F(LogManagerTest, TheCutKeepsEscapesAndCharactersWhole) {
  // The shown forms take 4, 2 and 3 bytes. With 6000 units the shortest case still needs 12000
  // bytes, so the cut is reached in all three.
  const struct {
    const char* unit;
    const char* shown;
  } cases[] = {{"\x01", "\\x01"}, {"\t", "\\t"}, {"\xe4\xb8\xad", "\xe4\xb8\xad"}};
  for (const auto& c : cases) {
    // UnInit has to come before the remove: a file still open would go on receiving lines after
    // its name is gone, and the next ReadFile would find nothing.
    bl::BlLogManager::Instance().UnInit(nullptr);
    std::filesystem::remove(ModuleFile("d3odiv"));
    std::string message;
    for (int i = 0; i < 6000; ++i) message += c.unit;
    testing::internal::CaptureStderr();
    CommonLog(2, 8, "", "", "f.cpp", 1, "f", "%s", message.c_str());
    testing::internal::GetCapturedStderr();
    std::string content = ReadFile(ModuleFile("d3odiv"));
    ASSERT_FALSE(content.empty());
    content.pop_back();  // the writer's newline
    EXPECT_LE(content.size(), 10239u);
    // Together with the upper bound, this says that one more unit would not have fitted. For the
    // four-byte escape the line is 10236 to 10239 bytes long.
    EXPECT_GT(content.size(), 10239u - strlen(c.shown));
    // No shown unit contains a bar, so the last bar is the one before the message. A length that
    // divides evenly and an unbroken last unit show that the cut split nothing.
    const std::string body = content.substr(content.rfind('|') + 1);
    EXPECT_EQ(body.size() % strlen(c.shown), 0u) << c.unit;
    EXPECT_EQ(body.compare(body.size() - strlen(c.shown), std::string::npos, c.shown), 0);
  }
}
