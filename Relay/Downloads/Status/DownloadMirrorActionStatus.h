#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

class XMLWriter;

// The overall state of an action's downloads on the status pages and in the download report.
enum class DownloadMirrorActionStatus : std::uint32_t {
  kFailed = 0,
  kReady = 1,
  kInProgress = 2,
  kPending = 3,
};

// "Failed", "Ready", "InProgress", "Pending" (static texts); any other value is a requirement
// failure ("false"), a fault of the caller.
UText<UTF8> DownloadMirrorActionStatusName(DownloadMirrorActionStatus status);
// The name as the open element's text (XMLWriter::WriteText).
void WriteDownloadMirrorActionStatus(XMLWriter& writer, DownloadMirrorActionStatus status);
