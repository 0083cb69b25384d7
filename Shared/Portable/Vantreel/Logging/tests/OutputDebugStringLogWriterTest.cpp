/*
 * Checks that the writer sends a line to standard error as soon as FormatLine is called, with the
 * thread's description in front, and returns the text without it for the queue; a message that
 * already ends in a line end gets no second one.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/OutputDebugStringLogWriter.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(OutputDebugStringLogWriterTest, SendsTheLineAtOnceWithAnAddedLineEnd) {
  OutputDebugStringLogWriter writer(kDebugChannel);
  // FormatLine runs on this same thread, so its output must begin with the description taken here.
  const std::string thread = LogThreadDescription().Text().StdString();
  const struct {
    const char* message;
    const char* sent;
    const char* queued;
  } kCases[] = {
      {"abc", " -- abc\n", "abc\n"},
      {"", " -- ", ""},
      {"line\n", " -- line\n", "line\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    CaptureStderr();
    const CopiedUString<UTF8> queued = writer.FormatLine(kDebugChannel, c.message);
    EXPECT_EQ(GetCapturedStderr(), thread + c.sent);
    EXPECT_EQ(queued.Text().StdString(), c.queued);
  }
  EXPECT_TRUE(writer.AcceptsChannel(kDebugChannel));
  EXPECT_FALSE(writer.AcceptsChannel(kCriticalChannel));
  EXPECT_FALSE(writer.AcceptsChannel("debug "));
}

}  // namespace
