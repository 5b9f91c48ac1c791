// Linked into every GoogleTest executable, whatever its main(). When a global set-up
// (an Environment) or a test suite's SetUpTestSuite fails, GoogleTest marks the tests it
// then does not run as skipped, and ctest reads GoogleTest's "[  SKIPPED ]" line as a
// skip even though the program exits non-zero: a broken environment would look like a
// green run. This listener ends such a run at once, before any test is marked skipped,
// so ctest sees a plain failure. Deliberate skips (GTEST_SKIP) are untouched.
//
// It also keeps SIGPIPE from ending a test program, as the agent keeps it (blocked in
// every thread): libvirt writes its connections with plain write(), and a libvirtd that
// drops a connection must fail the call, not end the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void EndRun(const char* what) {
  std::printf("[  FAILED  ] %s failed; no test of this run was run\n", what);
  std::fflush(nullptr);
  // GoogleTest is still on the stack: leave without running destructors.
  std::_Exit(1);
}

class SetUpGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& unit) override {
    if (unit.ad_hoc_test_result().Failed()) EndRun("the global test set-up");
  }
  void OnTestStart(const ::testing::TestInfo& /*info*/) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite != nullptr && suite->ad_hoc_test_result().Failed()) EndRun("the test suite's set-up");
  }
};

void IgnorePipe(int /*sig*/) {}

// Registered before main(); the listener list owns it. A handler, not SIG_IGN, so
// that the programs a test starts get the default back at exec.
const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SetUpGuard);
  std::signal(SIGPIPE, IgnorePipe);
  return true;
}();

}  // namespace
