#pragma once
#include <cstdint>
#include <string>

#include "Relay/ReportUpload/UploadManager.h"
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

// A manager whose steps the test takes itself while it is paused.
class SteppedUploadManager : public UploadManager {
 public:
  using UploadManager::UploadManager;
  std::uint32_t Step() { return DoWork(); }
};

// A parent's answer that takes a chunk: "x-vyd-upload-result: Success={fields}".
inline FakeReply UploadSuccess(const std::string& fields) {
  return FakeReply::Answer(200, "OK", "", {"x-vyd-upload-result: Success=" + fields});
}
