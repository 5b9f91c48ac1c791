// SHA-512 crypt strings: equal to what the openssl command and Python's crypt module
// (the C library's crypt) make for the same password, salt and rounds; bad inputs are
// refused without touching the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bl_aes.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "zo_test_support.h"

namespace {

std::string Run(const std::vector<std::string>& argv) {
  std::string out;
  EXPECT_TRUE(bl::BlFunction::ExeArgvOk(argv, &out)) << bl::BlFunction::JoinArgv(argv) << ": " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Salt field as both oracles take it: "rounds=R$" in front unless R is the default.
std::string SaltField(const std::string& salt, uint64_t rounds) {
  return rounds == 5000 ? salt : "rounds=" + std::to_string(rounds) + "$" + salt;
}

std::string OpensslPasswd(const std::string& password, const std::string& salt, uint64_t rounds) {
  return Run({"openssl", "passwd", "-6", "-salt", SaltField(salt, rounds), password});
}

// One interpreter for all cases (it is slow to start): one line per password and salt.
std::vector<std::string> PythonCrypt(const std::vector<std::string>& password_salt_pairs) {
  std::vector<std::string> argv = {
      "python3", "-W", "ignore", "-c",
      "import crypt, sys\n"
      "a = sys.argv[1:]\n"
      "for i in range(0, len(a), 2): print(crypt.crypt(a[i], a[i + 1]))\n"};
  argv.insert(argv.end(), password_salt_pairs.begin(), password_salt_pairs.end());
  std::vector<std::string> lines;
  std::string out = Run(argv) + "\n";
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  return lines;
}

TEST(Mkpasswd, MatchesTheOpensslCommandAndCrypt) {
  struct Case {
    std::string password;
    const char* salt;
    uint64_t rounds;
  } cases[] = {
      {"a", "abcdefghijklmnop", 5000},
      {"password", "./0123456789ABCD", 5000},
      {"p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac", "zyxwvutsrqponmlk", 5000},
      {std::string(63, 'q'), "Salt.Salt/Salt01", 5000},
      {std::string(64, 'r'), "Salt.Salt/Salt02", 5000},  // exactly one digest long
      {std::string(65, 's'), "Salt.Salt/Salt03", 5000},
      {std::string(200, 't') + "end", "Salt.Salt/Salt04", 5000},  // several copies of B
      {"secret", "abcdefghijklmnop", 1000},
      {"secret", "abcdefghijklmnop", 1001},
      {"secret", "ABCDEFGHIJKLMNOP", 12345},
  };
  std::vector<std::string> pairs;
  for (const Case& c : cases) {
    pairs.push_back(c.password);
    pairs.push_back("$6$" + SaltField(c.salt, c.rounds) + "$");
  }
  const std::vector<std::string> crypted = PythonCrypt(pairs);
  ASSERT_EQ(crypted.size(), sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < crypted.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.password.substr(0, 20) + " / " + c.salt + " / " + std::to_string(c.rounds));
    std::string ours;
    ASSERT_TRUE(bl::mkpasswd(bl::secure_string(c.password.data(), c.password.size()), c.salt, ours,
                             c.rounds));
    const std::string head = "$6$" + SaltField(c.salt, c.rounds) + "$";
    EXPECT_EQ(ours.size(), head.size() + 86);
    EXPECT_EQ(ours, OpensslPasswd(c.password, c.salt, c.rounds));
    EXPECT_EQ(ours, crypted[i]);
  }
}

TEST(Mkpasswd, DefaultRoundsLeaveTheRoundsFieldOut) {
  std::string result;
  ASSERT_TRUE(bl::mkpasswd("secret", "abcdefghijklmnop", result));
  EXPECT_EQ(result.size(), 106u);
  EXPECT_EQ(result.compare(0, 20, "$6$abcdefghijklmnop$"), 0) << result;
}

TEST(Mkpasswd, SaltBytesAreTakenAsTheyAre) {
  // A '$' is an ordinary byte here (the C library would end the salt at it).
  std::string result;
  ASSERT_TRUE(bl::mkpasswd("secret", "abc$efghijklmnop", result));
  EXPECT_EQ(result.compare(0, 20, "$6$abc$efghijklmnop$"), 0) << result;
  EXPECT_EQ(result.find_first_not_of(
                "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 20),
            std::string::npos);
  // The password's length is its string length: a NUL inside counts.
  std::string cut, whole;
  ASSERT_TRUE(bl::mkpasswd(bl::secure_string("a"), "abcdefghijklmnop", cut));
  ASSERT_TRUE(bl::mkpasswd(bl::secure_string("a\0b", 3), "abcdefghijklmnop", whole));
  EXPECT_NE(cut, whole);
}

// The refusals' trace lines name the function, whose name holds a sensitive word: the
// filter keeps them out of the log unless it is switched off.
class MkpasswdRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    bl::BlLogManager& manager = bl::BlLogManager::Instance();
    manager.UnInit(nullptr);
    manager.SetLogDir(dir_.path());
    static bool registered = bl::BlLogManager::Instance().Init(nullptr);
    ASSERT_TRUE(registered);
  }
  void TearDown() override {
    bl::BlLogManager::Instance().SetOutputLevel(0);
    bl::BlLogManager::Instance().UnInit(nullptr);
  }
  std::string Trace() const {
    return zotest::ReadFile(dir_ / ("system_" + zotest::LocalDate() + ".log"));
  }
  zotest::TempDir dir_{"bl_aes_mkpasswd_test"};
};

TEST_F(MkpasswdRefusal, BadInputsLeaveTheResultAlone) {
  struct Case {
    bl::secure_string password;
    std::string salt;
    uint64_t rounds;
    const char* trace;
  } cases[] = {
      {"secret", std::string(15, 'a'), 5000, "|mkpasswd|invalid salt size: 15"},
      {"secret", std::string(17, 'a'), 5000, "|mkpasswd|invalid salt size: 17"},
      {"secret", "", 5000, "|mkpasswd|invalid salt size: 0"},
      {"secret", std::string(16, 'a'), 999, "|mkpasswd|invalid parament: rounds = 999"},
      {"secret", std::string(16, 'a'), 1000000000, "|mkpasswd|invalid parament: rounds = 1000000000"},
      {"", std::string(16, 'a'), 5000, "|mkpasswd|invalid parament: passwd is empty"},
  };
  for (int level : {0, bl::BL_LOG_LEVEL_SEC}) {
    bl::BlLogManager::Instance().SetOutputLevel(level);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.trace) + (level == 0 ? " (filtered)" : " (shown)"));
      std::string result = "kept";
      EXPECT_FALSE(bl::mkpasswd(c.password, c.salt, result, c.rounds));
      EXPECT_EQ(result, "kept");
      EXPECT_EQ(Trace().find(c.trace) != std::string::npos, level != 0) << Trace();
    }
  }
}

}  // namespace
