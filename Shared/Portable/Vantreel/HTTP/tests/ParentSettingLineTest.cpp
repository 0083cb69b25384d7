#include "Shared/Portable/Vantreel/HTTP/ParentSettingLine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

// Once for each value of the setting: again for another value, and again for the same one after
// the road found the setting usable in between.
TEST(ParentSettingLineTest, TheLineIsSaidOnceForEachValue) {
  LogManagerRecording recording{kCriticalChannel};
  ParentSettingLine line(kCriticalChannel, "parent relay URL is not set");
  line.SayFor("");
  line.SayFor("");
  line.SayFor("http://127.0.0.1:52311/");
  line.SayFor("http://127.0.0.1:52311/");
  line.Forget();
  line.Forget();
  line.SayFor("http://127.0.0.1:52311/");
  line.SayFor("http://127.0.0.1:52311/");
  EXPECT_THAT(recording.Messages(),
              testing::ElementsAre("parent relay URL is not set", "parent relay URL is not set",
                                   "parent relay URL is not set"));
}

}  // namespace
