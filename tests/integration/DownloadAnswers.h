#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Relay/Downloads/Targets/DownloadResponse.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "tests/fakes/HTTP/FakeParentServer.h"

// What a fake parent answers to a child's DownloadRequest body: "Available" (or the status given)
// for every target it names. Raises what reading the body raises.
inline std::string AvailableForEveryTarget(const std::string& requestBody,
                                           DownloadResponseStatus status = kDownloadAvailable) {
  ConstDataReader reader{UText<UTF8>(requestBody)};
  std::vector<DownloadResponse> available;
  for (const DownloadRequestTarget& target : ReadDownloadRequestTargets(reader)) {
    available.emplace_back(target, status);
  }
  std::string reply;
  StringReceiver replyReceiver(reply);
  WriteDownloadResponses(available, replyReceiver);
  return reply;
}

// A fake parent's download service: "Available" for every target a DownloadRequest names, and
// the mirror's files (pairs of path and bytes) for their GETs; none for any other request.
template <class Mirror>
std::optional<FakeReply> AnswerDownloads(const FakeRequest& request, const Mirror& mirror) {
  const std::string line = request.RequestLine();
  if (line.starts_with("POST /DownloadRequest ")) {
    return FakeReply::Answer(200, "OK", AvailableForEveryTarget(request.body));
  }
  for (const auto& [path, bytes] : mirror) {
    if (line == "GET " + path + " HTTP/1.1") {
      return FakeReply::Answer(200, "OK", bytes);
    }
  }
  return std::nullopt;
}
