#include "Relay/Downloads/Fetch/RelayUpstreamDownloadRequester.h"

#include <map>
#include <string>

#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTP200ResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathBuilder.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"

namespace {

// The most a reply may hold: a line for each target asked (some 200 bytes) and room to spare.
constexpr std::uint64_t kReplyBytes = 64 << 10;
constexpr std::uint64_t kReplyBytesPerTarget = 1 << 10;

}  // namespace

RelayUpstreamDownloadRequester::RelayUpstreamDownloadRequester(DownloadRequestReceiver& manager,
                                                               HTTPRequester& requester)
    : manager_(&manager), requester_(&requester) {}

void RelayUpstreamDownloadRequester::RequestFromParent(
    const std::vector<DownloadRequestTarget>& targets, ThreadGroup& threads,
    ThreadInterruptor& interruptor) {
  threads.RunFunction([this, targets, &interruptor] { PostDownloadRequest(targets, interruptor); });
}

void RelayUpstreamDownloadRequester::PostDownloadRequest(
    const std::vector<DownloadRequestTarget>& targets, Interruptor& interruptor) noexcept {
  try {
    try {
      Post(targets, interruptor);
    } catch (const StopRequest&) {
      // The relay or the manager stops: the targets stay submitted.
    } catch (const std::exception&) {
      LogLine(kCriticalChannel,
              UText<UTF8>("UpstreamDownloadRequester: download request to parent failed: " +
                          DescribeCurrentException().Text().StdString()));
    }
  } catch (...) {
    // Logging itself failed; nothing is left to tell.
  }
}

void RelayUpstreamDownloadRequester::Post(const std::vector<DownloadRequestTarget>& targets,
                                          Interruptor& interruptor) {
  std::map<DownloadResponse, DownloadRequestTarget> keys;
  for (const DownloadRequestTarget& target : targets) {
    keys.emplace(DownloadResponse(target, kDownloadAvailable), target);
  }
  CopiedUString<UTF8> url;
  {
    const ParentRelayConfiguration configuration;
    URLBuilder builder{URLInfo(configuration.ParentServer())};
    URLPathBuilder path = builder.EditPath();
    path.Append("DownloadRequest");
    url = path.ApplyToURL().ToText();
  }
  std::string body;
  StringReceiver bodyReceiver(body);
  WriteDownloadRequestTargets(targets, bodyReceiver);
  std::string reply;
  const std::uint64_t replyBytes = kReplyBytes + kReplyBytesPerTarget * targets.size();
  // The requester refuses the block that would take the reply past its bound.
  StringReceiver replyReceiver(reply);
  HTTP200ResponseReceiver answer;
  answer.SetBodyReceiver(replyReceiver);
  // The parent answers at once from its cache and state; the exchange runs on a thread of the
  // manager's, which a reset waits for, so it ends by the deadline of its size.
  HTTPRequestOptions options = ExchangeOptions(replyBytes);
  options.bounds.answerLimitBytes = replyBytes;
  requester_->SendPostRequest(url.Text(), UText<UTF8>(body), answer, HTTPHeaderMap(), &interruptor,
                              options);
  ConstDataReader reader{UText<UTF8>(reply)};
  std::vector<DownloadRequestTarget> available;
  for (const DownloadResponse& response : ReadDownloadResponses(reader)) {
    if (response.status != kDownloadAvailable) {
      continue;
    }
    const auto found = keys.find(response);
    if (found != keys.end()) {
      available.push_back(found->second);
    }
  }
  manager_->RequestDownloads(available, QueueMode::kNormal);
}
