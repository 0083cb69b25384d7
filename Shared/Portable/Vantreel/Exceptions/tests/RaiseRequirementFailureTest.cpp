#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"

namespace {

std::vector<std::string> lines;
bool criticalEnabled = true;

bool IsEnabled(UText<UTF8> channel) { return criticalEnabled && channel == kCriticalChannel; }
void Record(UText<UTF8> channel, UText<UTF8> line) {
  lines.push_back(channel.StdString() + ": " + line.StdString());
}

class RaiseRequirementFailureTest : public testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    criticalEnabled = true;
    FoundationLog::Install(IsEnabled, Record);
  }
  void TearDown() override { FoundationLog::Install(nullptr, nullptr); }
};

TEST_F(RaiseRequirementFailureTest, LogsTheConditionThenThrowsWithTheFileBaseName) {
  struct Case {
    const char* path;
    std::uint32_t line;
    const char* condition;
    const char* logLine;
    const char* message;
  };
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
    lines.clear();
    try {
      RaiseRequirementFailure(c.path, c.line, c.condition);
    } catch (const RequirementFailure& e) {
      // The line is already written when the exception arrives.
      EXPECT_EQ(lines, std::vector<std::string>{c.logLine});
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.what(), c.message);
      continue;
    }
    ADD_FAILURE() << "returned";
  }
}

TEST_F(RaiseRequirementFailureTest, ThrowsWithoutALineWhenCriticalIsOff) {
  criticalEnabled = false;
  EXPECT_THROW(RaiseRequirementFailure("f.cpp", 1, "ok"), RequirementFailure);
  EXPECT_TRUE(lines.empty());
}

TEST_F(RaiseRequirementFailureTest, RequireRaisesOnlyWhenTheConditionFails) {
  const int count = 3;
  VYD_REQUIRE(count == 3);
  EXPECT_TRUE(lines.empty());
  try {
    VYD_REQUIRE(count == 4);
    ADD_FAILURE() << "passed";
  } catch (const RequirementFailure& e) {
    const std::string message(e.Message().View());
    EXPECT_TRUE(message.starts_with("Requirement failure at RaiseRequirementFailureTest.cpp: "))
        << message;
    EXPECT_TRUE(message.ends_with(" (count == 4)")) << message;
  }
}

}  // namespace
