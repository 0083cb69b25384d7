#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

std::vector<std::string> lines;
bool criticalEnabled = true;
bool writerFails = false;

bool IsCriticalEnabled(UText<UTF8> channel) {
  return criticalEnabled && channel == kCriticalChannel;
}
void RecordOrFail(UText<UTF8> channel, UText<UTF8> line) {
  if (writerFails) {
    throw std::runtime_error("log disk gone");
  }
  lines.push_back(channel.StdString() + ": " + line.StdString());
}

// Records the critical lines, or fails to write them, while installed; what was installed before
// comes back at the end.
class CriticalRecorder {
 public:
  CriticalRecorder() {
    lines.clear();
    criticalEnabled = true;
    writerFails = false;
  }

 private:
  const ScopedOverride<FoundationLog::Functions> installed_{&FoundationLog::Install,
                                                            {&IsCriticalEnabled, &RecordOrFail}};
};

// Whatever the body throws, of any type, stays inside the boundary and leaves one line made of the
// prefix pieces and the exception's description; a body that returns leaves none.
TEST(RunAtBoundaryTest, CatchesEveryExceptionAndLogsItsDescriptionAfterThePrefix) {
  const CriticalRecorder recorder;
  const std::string name = "SiteClean";
  EXPECT_TRUE(RunAtBoundary({"Error running task ", name, ": "}, [] {}));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(
      RunAtBoundary({"Error running task ", name, ": "}, [] { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(RunAtBoundary({"Worker: "}, [] { throw ExceptionPL("no parent"); }));
  EXPECT_FALSE(RunAtBoundary({}, [] { throw 7; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"critical: Error running task SiteClean: boom",
                                             "critical: Worker: no parent",
                                             "critical: No diagnostic message available"}));
}

// The boundary holds when the line cannot be written or is not wanted.
TEST(RunAtBoundaryTest, AFailingOrDisabledLogDoesNotBreakTheBoundary) {
  const CriticalRecorder recorder;
  writerFails = true;
  EXPECT_FALSE(RunAtBoundary({"x: "}, [] { throw std::runtime_error("boom"); }));
  writerFails = false;
  criticalEnabled = false;
  EXPECT_FALSE(RunAtBoundary({"x: "}, [] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
