#pragma once
#include <cstdint>
#include <string>

#include "Relay/ReportUpload/Forwarding/ForwarderBackOff.h"
#include "Relay/ReportUpload/Uploads/UploadManager.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/HTTP/FakeParentServer.h"

// What the tests of the upload manager and its users share.

// A sink that drops every message.
class SilentUploadLog : public UploadManagerLog {
 public:
  void Log(UText<UTF8>) override {}
  void LogError(UText<UTF8>) override {}
  void LogDebug(const char*) override {}
  void LogDebugError(const char*) override {}
};

// The report forwarders' back-off at their settings' defaults (ResultTimeLimit 3 s, PostTimeout
// 600 s): the first retry after 6 to 9 s, at most an hour between two.
inline ForwarderBackOff DefaultForwarderBackOff() {
  return ForwarderBackOffOf(3'000'000, 600'000'000);
}

// A manager whose steps the test takes itself while it is paused.
class SteppedUploadManager : public UploadManager {
 public:
  SteppedUploadManager(UText<UTF8> application, UploadManagerLog& log, bool initiallyPaused,
                       Clock& clock = CurrentClock(),
                       const ForwarderBackOff& backOff = DefaultForwarderBackOff())
      : UploadManager(application, log, initiallyPaused, backOff, clock) {}
  std::uint32_t Step() { return DoWork(); }
};

// A parent's answer that takes a chunk: "x-vyd-upload-result: Success={fields}".
inline FakeReply UploadSuccess(const std::string& fields) {
  return FakeReply::Answer(200, "OK", "", {"x-vyd-upload-result: Success=" + fields});
}
