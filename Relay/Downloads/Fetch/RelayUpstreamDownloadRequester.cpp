#include "Relay/Downloads/Fetch/RelayUpstreamDownloadRequester.h"

#include <map>
#include <string>

#include "Relay/Downloads/Fetch/Errors.h"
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
#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathBuilder.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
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
    const std::vector<DownloadRequestTarget>& targets,
    const std::vector<ClientAddressKey>& requesters, ThreadGroup& threads,
    ThreadInterruptor& interruptor) {
  asking_ = true;
  try {
    threads.RunFunction([this, targets, requesters, &interruptor] {
      PostDownloadRequest(targets, interruptor, requesters);
      asking_ = false;
    });
  } catch (...) {
    asking_ = false;
    throw;
  }
}

void RelayUpstreamDownloadRequester::PostDownloadRequest(
    const std::vector<DownloadRequestTarget>& targets, Interruptor& interruptor,
    const std::vector<ClientAddressKey>& requesters) noexcept {
  try {
    Post(targets, requesters, interruptor);
    outageSaid_ = false;
  } catch (const StopRequest&) {
    // The relay or the manager stops: the targets stay submitted.
  } catch (const ParentURLNamesThisRelay& failure) {
    SayFailure(failure);
    FetchHere(targets, requesters);
  } catch (const ParentNamedNoTarget& failure) {
    SayFailure(failure);
    FetchHere(targets, requesters);
  } catch (const std::exception& failure) {
    SayFailure(failure);
  }
}

bool RelayUpstreamDownloadRequester::HasParent() const {
  return !TrimWhitespace(kParentServerSetting.Read().Text()).IsEmpty();
}

void RelayUpstreamDownloadRequester::FetchHere(
    const std::vector<DownloadRequestTarget>& targets,
    const std::vector<ClientAddressKey>& requesters) noexcept {
  try {
    std::map<ClientAddressKey, std::vector<DownloadRequestTarget>> byRequester;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      byRequester[i < requesters.size() ? requesters[i] : kRelayItself].push_back(targets[i]);
    }
    for (const auto& [requester, queued] : byRequester) {
      manager_->RequestDownloads(queued, QueueMode::kRetryNow, requester);
    }
  } catch (...) {
    // Left submitted: a child's miss fetches them, as the parent gave no word.
  }
}

void RelayUpstreamDownloadRequester::SayFailure(const std::exception& failure) noexcept {
  try {
    const bool saidBefore = outageSaid_.exchange(true) || ParentFailureLog::IsSaid(failure);
    const UText<UTF8> channel = saidBefore ? kDebugChannel : kCriticalChannel;
    if (IsLogEnabled(channel)) {
      LogLine(channel,
              UText<UTF8>("UpstreamDownloadRequester: download request to parent failed: " +
                          DescribeCurrentException().Text().StdString()));
    }
  } catch (...) {
    // Logging itself failed; nothing is left to tell.
  }
}

void RelayUpstreamDownloadRequester::Post(const std::vector<DownloadRequestTarget>& targets,
                                          const std::vector<ClientAddressKey>& requesters,
                                          Interruptor& interruptor) {
  // Each key's first target, with the address that asked for it.
  std::map<DownloadResponse, std::pair<DownloadRequestTarget, ClientAddressKey>> keys;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    keys.emplace(DownloadResponse(targets[i], kDownloadAvailable),
                 std::pair(targets[i], i < requesters.size() ? requesters[i] : kRelayItself));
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
  // manager's, which a reset waits for, so it ends by the deadline of its size, or at the
  // inactivity time-out when the parent sends nothing: the targets asked meanwhile then wait for
  // the next request no longer.
  HTTPRequestOptions options = ExchangeOptions(replyBytes);
  options.bounds.answerLimitBytes = replyBytes;
  options.bounds.silentWorkTimesOut = true;
  requester_->SendPostRequest(url.Text(), UText<UTF8>(body), answer, HTTPHeaderMap(), &interruptor,
                              options);
  ConstDataReader reader{UText<UTF8>(reply)};
  std::map<ClientAddressKey, std::vector<DownloadRequestTarget>> available;
  bool named = false;
  for (DownloadResponse response : ReadDownloadResponses(reader)) {
    const DownloadResponseStatus status = response.status;
    response.status = kDownloadAvailable;
    const auto found = keys.find(response);
    if (found == keys.end()) {
      continue;
    }
    named = true;
    if (status == kDownloadAvailable) {
      available[found->second.second].push_back(found->second.first);
    }
  }
  if (!named && !targets.empty()) {
    throw ParentNamedNoTarget(url.Text(), targets.size());
  }
  if (available.empty()) {
    manager_->RequestDownloads({}, QueueMode::kNormal);
  }
  // The parent has them: fetched now, though they wait for its word.
  for (const auto& [requester, queued] : available) {
    manager_->RequestDownloads(queued, QueueMode::kRetryNow, requester);
  }
}
