/*
 * Checks FoundationLog with recorders installed and with its defaults. The installed functions
 * belong to the whole process, so a test that replaces them has to put the earlier pair back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

// At file scope because Record is passed as a plain function pointer and cannot carry state.
std::vector<std::string> recorded;

bool RecordAll(UText<UTF8>) { return true; }
void Record(UText<UTF8> channel, UText<UTF8> line) {
  recorded.push_back(channel.StdString() + ": " + line.StdString());
}

// Runs `body` with the process's stderr going to a temporary file, and returns what was written.
template <class Body>
std::string CaptureStderr(Body body) {
  // Pushes out earlier buffered text, so that it does not land in the temporary file.
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  // Keeps the real stderr open, so that it can be put back after the body.
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(file), STDERR_FILENO);
  body();
  // Flushed while still redirected, so that the body's output reaches the file.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  // The redirected descriptor shares the file's position, which now stands after the written text.
  std::rewind(file);
  // An int, so that EOF stays distinct from a byte of value FF.
  for (int c; (c = std::fgetc(file)) != EOF;) {
    text += static_cast<char>(c);
  }
  std::fclose(file);
  return text;
}

// Installing answers what it replaced, so that whoever installed puts that back.
TEST(FoundationLogTest, InstalledFunctionsReceiveEveryChannelUntilTheEarlierOnesComeBack) {
  recorded.clear();
  const FoundationLog::Functions earlier = FoundationLog::Install({RecordAll, Record});
  EXPECT_TRUE(FoundationLog::IsEnabled(kDebugChannel));
  FoundationLog::Write(kCriticalChannel, "x");
  FoundationLog::Write(kDebugChannel, "y");
  // Puts the earlier pair back and, in the same call, returns the recorders for checking.
  const FoundationLog::Functions ours = FoundationLog::Install(earlier);
  EXPECT_EQ(recorded, (std::vector<std::string>{"critical: x", "debug: y"}));
  EXPECT_EQ(ours.isEnabled, &RecordAll);
  EXPECT_EQ(ours.write, &Record);
  // Sent after the recorders are gone, so the count must stay at 2.
  FoundationLog::Write(kDebugChannel, "z");
  EXPECT_EQ(recorded.size(), 2u);
}

TEST(FoundationLogTest, WithoutInstalledFunctionsOnlyCriticalLinesReachStderr) {
  const ScopedOverride<FoundationLog::Functions> defaults(&FoundationLog::Install, {});
  EXPECT_TRUE(FoundationLog::IsEnabled(kCriticalChannel));
  EXPECT_FALSE(FoundationLog::IsEnabled(kDebugChannel));
  const std::string written = CaptureStderr([] {
    // Skips IsEnabled on purpose: the default writer itself must drop this line.
    FoundationLog::Write(kDebugChannel, "hidden");
    FoundationLog::Write(kCriticalChannel, "REQUIREMENT FAILURE: x");
  });
  EXPECT_EQ(written, "REQUIREMENT FAILURE: x\n");
}

}  // namespace
