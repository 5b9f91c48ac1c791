// bs::BsStatus: codes, descriptions, comparisons, the String() report and Fatal().
#include "bs_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

namespace {

// The spelling inside the banner is part of the text that String() is compared with. Changing it
// here alone makes the report tests fail.
const char kBegin[] = "------------------ description beigin ---------------\n";
const char kEnd[] = "------------------ description end ------------------\n";

// A status without a description returns a null pointer from c_str() but an empty string from
// ErrorDesc(), so ErrorDesc() is the one to use where a string is required.
TEST(BsStatus, ReadyMadeStatuses) {
  EXPECT_EQ(bs::BsStatusOk.ErrorCode(), 0);
  EXPECT_TRUE(bs::BsStatusOk.Ok());
  EXPECT_FALSE(bs::BsStatusOk.Failure());
  EXPECT_EQ(bs::BsStatusOk.c_str(), nullptr);
  EXPECT_EQ(bs::BsStatusOk.ErrorDesc(), "");

  EXPECT_EQ(bs::BsStatusIOF.ErrorCode(), 778899);
  EXPECT_FALSE(bs::BsStatusIOF.Ok());
  // End of data counts as a failure. A reading loop has to compare with BsStatusIOF before it
  // treats Failure() as an error.
  EXPECT_TRUE(bs::BsStatusIOF.Failure());
  EXPECT_EQ(bs::BsStatusIOF.c_str(), nullptr);
  // BS_ERROR_IOF has a different value from the ready-made status, so comparing a status with that
  // constant does not detect end of data.
  EXPECT_NE(bs::BsStatusIOF.ErrorCode(), static_cast<int>(BS_ERROR_IOF));
}

TEST(BsStatus, Constructors) {
  // Codes are not limited to the named constants: -7 and 1 are kept as given, and whatever differs
  // from 0 is a failure. The 3000-character row checks that a long description is not cut.
  const struct { bs::BsStatus status; int code; std::string desc; } cases[] = {
      {bs::BsStatus(), 0, ""},
      {bs::BsStatus(BS_ERROR_PARAM), 11705, ""},
      {bs::BsStatus(-7), -7, ""},
      {bs::BsStatus(BS_ERROR_ENOENT, "open %s failed, errno %d", "/a/b", 2), 11002,
       "open /a/b failed, errno 2"},
      {bs::BsStatus(BS_ERROR_NETWORK_ABNORMAL, "%s:%u", "10.0.0.1", 50051u), 11701, "10.0.0.1:50051"},
      {bs::BsStatus(BS_ERROR_FUNCTION_NOT_IMPL, "not implemented"), 11703, "not implemented"},
      {bs::BsStatus(1, "%s", std::string(3000, 'x').c_str()), 1, std::string(3000, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.ErrorCode(), c.code);
    EXPECT_EQ(c.status.ErrorDesc(), c.desc);
    EXPECT_EQ(c.status.Ok(), c.code == 0);
    EXPECT_EQ(c.status.Failure(), c.code != 0);
    if (c.desc.empty()) {
      EXPECT_EQ(c.status.c_str(), nullptr);
    } else {
      EXPECT_STREQ(c.status.c_str(), c.desc.c_str());
    }
  }
}

TEST(BsStatus, FormattingFailureLeavesDescriptionEmpty) {
  // A wide character that the C locale cannot convert makes the formatter fail.
  bs::BsStatus status(BS_ERROR_PARAM, "bad name %ls", L"\u00e9");
  // The code must survive even when its text cannot be built. The test relies on the process still
  // being in the C locale it starts in; a switch to a UTF-8 locale would let the conversion
  // succeed.
  EXPECT_EQ(status.ErrorCode(), BS_ERROR_PARAM);
  EXPECT_EQ(status.ErrorDesc(), "");
  EXPECT_EQ(status.c_str(), nullptr);
}

// Two statuses with the same code are equal whatever their descriptions say, so equality cannot be
// used to check that a message was carried over.
TEST(BsStatus, ComparisonsUseCodesOnly) {
  const bs::BsStatus a(BS_ERROR_EIO, "first");
  const bs::BsStatus b(BS_ERROR_EIO, "second");
  const bs::BsStatus c(BS_ERROR_EPERM, "first");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a != c);
  EXPECT_TRUE(a == BS_ERROR_EIO);
  EXPECT_TRUE(a != BS_ERROR_EPERM);
  // End of data with a description still reads as end of data.
  EXPECT_TRUE(bs::BsStatus(778899, "copy of %d files done", 3) == bs::BsStatusIOF);
}

TEST(BsStatus, CopyAndAssignTakeCodeAndDescription) {
  const bs::BsStatus source(BS_ERROR_EEXIST, "exists: %s", "f");
  bs::BsStatus copy(source);
  EXPECT_EQ(copy.ErrorCode(), BS_ERROR_EEXIST);
  EXPECT_EQ(copy.ErrorDesc(), "exists: f");
  // The target starts with its own text to show that assignment replaces it rather than keeping or
  // extending it. Assigning BsStatusOk afterwards takes the description back to a null pointer.
  bs::BsStatus assigned(BS_ERROR_EIO, "old");
  assigned = source;
  EXPECT_EQ(assigned.ErrorCode(), BS_ERROR_EEXIST);
  EXPECT_EQ(assigned.ErrorDesc(), "exists: f");
  assigned = bs::BsStatusOk;
  EXPECT_TRUE(assigned.Ok());
  EXPECT_EQ(assigned.c_str(), nullptr);
}

// ResetCode changes the number and nothing else. A status reset to 0 reads as Ok but still reports
// "disk gone"; assigning a fresh status clears both.
TEST(BsStatus, ResetCodeKeepsDescription) {
  bs::BsStatus status(BS_ERROR_EIO, "disk gone");
  status.ResetCode(0);
  EXPECT_TRUE(status.Ok());
  EXPECT_EQ(status.ErrorDesc(), "disk gone");
  EXPECT_EQ(status.String(), std::string("error code  : 0\n") + kBegin + "disk gone\n" + kEnd);
}

TEST(BsStatus, StringReport) {
  const std::string long_desc(500, 'd');
  // The description stands on its own line between the banners. An empty one leaves a blank line
  // there, so the report has four lines for these one-line descriptions, with or without text.
  const struct { int code; std::string desc; std::string report; } cases[] = {
      {0, "", std::string("error code  : 0\n") + kBegin + "\n" + kEnd},
      {-5, "", std::string("error code  : -5\n") + kBegin + "\n" + kEnd},
      {11002, "no /x", std::string("error code  : 11002\n") + kBegin + "no /x\n" + kEnd},
      {778899, long_desc, std::string("error code  : 778899\n") + kBegin + long_desc + "\n" + kEnd},
  };
  for (const auto& c : cases) {
    // Passing the text through "%s" keeps percent signs in a description from being read as
    // conversions.
    bs::BsStatus status(c.code, "%s", c.desc.c_str());
    EXPECT_EQ(status.String(), c.report) << c.code;
  }
  // The banners themselves, as the log readers see them.
  EXPECT_EQ(std::string(kBegin), std::string(18, '-') + " description beigin " + std::string(15, '-') + "\n");
  EXPECT_EQ(std::string(kEnd), std::string(18, '-') + " description end " + std::string(18, '-') + "\n");
}

using BsStatusDeathTest = ::testing::Test;

// Fatal() ends the process, so it runs in a child whose stderr is matched against the pattern. The
// pattern wants the description ahead of the assertion text, with anything in between. The text
// therefore has to be out of the stdout buffer before the abort, which is not bound to flush it.
TEST_F(BsStatusDeathTest, FatalPrintsDescriptionAndAborts) {
  const bs::BsStatus status(BS_ERROR_EIO, "cannot continue: %s", "volume lost");
  // stdout goes to stderr inside the child so the death test can see it.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        status.Fatal();
      },
      ::testing::KilledBySignal(SIGABRT), "cannot continue: volume lost\n(.|\n)*Assertion");
}

// This status has a null description, so Fatal() must get past the missing text and still end with
// SIGABRT.
TEST_F(BsStatusDeathTest, FatalWithoutDescriptionAborts) {
  EXPECT_EXIT(bs::BsStatusIOF.Fatal(), ::testing::KilledBySignal(SIGABRT), "Assertion");
}

}  // namespace
