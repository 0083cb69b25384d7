/*
 * Checks that ParseTracerPid reads the number from the line starting with "TracerPid:", also
 * without a final line break, and answers 0 when that line is missing or has no number.
 */
#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/Platform/DebuggerProbe.h"

namespace {

TEST(DebuggerProbeTest, TracerPidIsReadFromTheStatusText) {
  const struct {
    const char* status;
    std::uint32_t pid;
  } kCases[] = {
      {"Name:\tVYDRelay\nState:\tS (sleeping)\nTracerPid:\t4242\nUid:\t0\n", 4242},
      {"Name:\tVYDRelay\nTracerPid:\t0\n", 0},
      {"Name:\tVYDRelay\nTracerPid:\t12", 12},
      {"Name:\tVYDRelay\nXTracerPid:\t12\n", 0},
      {"Name:\tVYDRelay\nTracerPid:\tx\n", 0},
      {"Name:\tVYDRelay\n", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ParseTracerPid(c.status), c.pid);
  }
}

}  // namespace
