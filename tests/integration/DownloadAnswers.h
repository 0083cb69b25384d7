#pragma once
#include <string>
#include <vector>

#include "Relay/DownloadRequest/Targets/DownloadRequestProtocol.h"
#include "Relay/DownloadRequest/Targets/DownloadResponse.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"

// What a fake parent answers to a child's DownloadRequest body: "Available" for every target it
// names. Raises what reading the body raises.
inline std::string AvailableForEveryTarget(const std::string& requestBody) {
  ConstDataReader reader{UText<UTF8>(requestBody)};
  std::vector<DownloadResponse> available;
  for (const DownloadRequestTarget& target : ReadDownloadRequestTargets(reader)) {
    available.emplace_back(target, kDownloadAvailable);
  }
  std::string reply;
  StringReceiver replyReceiver(reply);
  WriteDownloadResponses(available, replyReceiver);
  return reply;
}
