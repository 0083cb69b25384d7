/*
 * Checks that a failed requirement writes one line to the critical channel and then throws
 * RequirementFailure, and that VYD_REQUIRE takes this path only when its condition is false. The
 * fixture's recorder captures the log lines, so the tests can look at the log and the exception's
 * text together.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "tests/fakes/LogRecorder.h"

namespace {

class RaiseRequirementFailureTest : public testing::Test {
 protected:
  LogRecorder log{kCriticalChannel};
};

TEST_F(RaiseRequirementFailureTest, LogsTheConditionThenThrowsWithTheFileBaseName) {
  struct Case {
    const char* path;
    std::uint32_t line;
    const char* condition;
    const char* logLine;
    const char* message;
  };
  // The first path mixes both separators and must come down to c.txt. The {x} condition must be
  // printed as it stands, not taken for a format field.
  const Case cases[] = {
      {"a\\b/c.txt", 42, "x != 0", "critical: REQUIREMENT FAILURE: x != 0 (c.txt:42)",
       "Requirement failure at c.txt: 42 (x != 0)"},
      {"src\\Data\\Pump.cpp", 12345, "n < 8",
       "critical: REQUIREMENT FAILURE: n < 8 (Pump.cpp:12345)",
       "Requirement failure at Pump.cpp: 12345 (n < 8)"},
      {"Pump.cpp", 7, "{x}", "critical: REQUIREMENT FAILURE: {x} (Pump.cpp:7)",
       "Requirement failure at Pump.cpp: 7 ({x})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The recorder lives as long as the test, so without this the second case would see two lines.
    log.Clear();
    try {
      RaiseRequirementFailure(c.path, c.line, c.condition);
    } catch (const RequirementFailure& e) {
      // The line is already written when the exception arrives.
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logLine});
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.what(), c.message);
      continue;
    }
    ADD_FAILURE() << "returned";
  }
}

TEST_F(RaiseRequirementFailureTest, ThrowsWithoutALineWhenCriticalIsOff) {
  // An empty channel list turns critical off; the throw must not depend on the log.
  log.EnableChannels({});
  EXPECT_THROW(RaiseRequirementFailure("f.cpp", 1, "ok"), RequirementFailure);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RaiseRequirementFailureTest, RequireRaisesOnlyWhenTheConditionFails) {
  const int count = 3;
  VYD_REQUIRE(count == 3);
  EXPECT_TRUE(log.Lines().empty());
  try {
    VYD_REQUIRE(count == 4);
    ADD_FAILURE() << "passed";
  } catch (const RequirementFailure& e) {
    const std::string message(e.Message().View());
    // The line number between the two checked parts is not compared, since it moves with edits
    // above.
    EXPECT_TRUE(message.starts_with("Requirement failure at RaiseRequirementFailureTest.cpp: "))
        << message;
    EXPECT_TRUE(message.ends_with(" (count == 4)")) << message;
  }
}

}  // namespace
