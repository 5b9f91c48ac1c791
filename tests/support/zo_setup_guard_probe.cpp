// A GoogleTest program whose set-up fails on request, run by zo_setup_guard_check.cmake:
//   ZO_GUARD_PROBE=environment   the global set-up fails
//   ZO_GUARD_PROBE=suite         a test suite's SetUpTestSuite fails
// Without the variable every test passes or skips itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Probe() {
  const char* value = std::getenv("ZO_GUARD_PROBE");
  return value == nullptr ? "" : value;
}

class ProbeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_NE(Probe(), "environment") << "global set-up broken"; }
};

class ProbeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(Probe(), "suite") << "suite set-up broken"; }
};

TEST_F(ProbeSuite, Runs) { SUCCEED(); }
TEST(ProbeSkip, SkipsItself) { GTEST_SKIP() << "skipped on purpose"; }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ProbeEnvironment);
  return RUN_ALL_TESTS();
}
