#include "Relay/Downloads/Fetch/RelayDownloader.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "Relay/Downloads/Fetch/DownloadSourceURLs.h"
#include "Relay/Downloads/Fetch/Errors.h"
#include "Relay/Downloads/Fetch/RelayDownloadHttpHandler.h"
#include "Relay/Downloads/Manager/DownloadJobStop.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Relay/Downloads/Targets/DownloadStateRecord.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HttpHandlerResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/SystemAndClientCATrust.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

DownloadErrorRecord GenericError(UText<UTF8> message) {
  return DownloadErrorRecord{static_cast<std::uint32_t>(DownloadError::kGeneric),
                             CopiedUString<UTF8>(message)};
}

// The least bound of a download of unknown size, so that a cache limit set lower (0 among them)
// still lets an action's download list through.
constexpr std::uint64_t kLeastUnknownSizeBytes = 16ull << 20;

// Whether an attempt's failure leaves a progress file that no later attempt may continue: a body
// that went past its size or a volume too full to write on, whatever the attempt started from;
// for a resumed attempt, a range the server refuses (416, also for a file that is already
// complete) or answers wrongly.
bool IsUnusableProgress(const std::exception_ptr& failure, bool resumed) {
  try {
    std::rethrow_exception(failure);
  } catch (const DownloadBodyTooLong&) {
    return true;
  } catch (const DownloadVolumeTooFull&) {
    return true;
  } catch (const UnexpectedHTTPResponse& refused) {
    return resumed && refused.StatusCode() == 416;
  } catch (const BadContentRangeHeader&) {
    return resumed;
  } catch (...) {
    return false;
  }
}

DownloadErrorRecord WhitelistFailure() {
  return DownloadErrorRecord{static_cast<std::uint32_t>(DownloadError::kDownloadWhitelistFailure),
                             CopiedUString<UTF8>(kDownloadWhitelistFailureMessage)};
}

std::int64_t AttemptInactivityTimeout() {
  std::int32_t seconds = 30;
  ReadConfigurationNumber(kClientSettings, "VYDGather", "Download", "TimeoutSeconds", seconds);
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(seconds)) *
         kMicrosecondsPerSecond;
}

// The settings' two source switches, asked anew for every candidate.
class SettingsSourceFlags : public DownloadSourceFlags {
 public:
  explicit SettingsSourceFlags(DownloadSettingsProvider& settings) : settings_(settings) {}
  bool GetCheckParentFlag() override { return settings_.GetCheckParentFlag(); }
  bool GetCheckInternetFlag() override { return settings_.GetCheckInternetFlag(); }

 private:
  DownloadSettingsProvider& settings_;
};

}  // namespace

RelayDownloader::RelayDownloader(DownloadSettingsProvider& settings,
                                 DownloadResultReceiver& manager,
                                 HashIndexOptions& hashIndexOptions, const Event& stop,
                                 HTTPRequester& requester, VolumeRoom& room)
    : settings_(&settings),
      manager_(&manager),
      requester_(&requester),
      hashIndex_(hashIndexOptions, stop),
      room_(room) {}

void RelayDownloader::Download(const DownloadRequestTarget& target, const FileLocation& file,
                               ThreadGroup& threads, const std::shared_ptr<DownloadJobStop>& stop,
                               OwnURLUse ownURL) {
  if (CopyFromHashIndex(target, file)) {
    manager_->DownloadSucceeded(target, std::nullopt);
    return;
  }
  threads.RunFunction([this, target, file, stop, ownURL] {
    RunTransfer(target, file, *stop, ownURL, stop.get());
  });
}

bool RelayDownloader::CopyFromHashIndex(const DownloadRequestTarget& target,
                                        const FileLocation& file) {
  try {
    if (target.Hashes().empty()) {
      // A file found by its URL alone could not be checked.
      return false;
    }
    std::optional<FileLocation> found = hashIndex_.FindByHash(target.Hashes().front());
    if (!found.has_value() && target.URL().has_value()) {
      found = hashIndex_.FindByURL(target.URL()->Text());
    }
    if (!found.has_value()) {
      return false;
    }
    VolumeWriteRoom writes(room_, found->Parent());
    CopyFileChecked(*found, file, writes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void RelayDownloader::RunTransfer(const DownloadRequestTarget& target, const FileLocation& file,
                                  Interruptor& interruptor, OwnURLUse ownURL,
                                  DownloadJobProgress* job) {
  std::optional<DownloadErrorRecord> lastError;
  std::optional<std::optional<OpenSSLHashValue>> fetched;
  ParentFailureTally attempts(ParentFailureTally::WorkOf{failures_});
  try {
    DownloadState state(settings_->GetDownloadStateDatabasePath());
    std::optional<CopiedUString<UTF8>> parentURL;
    {
      const ParentRelayConfiguration configuration;
      if (!configuration.ParentServer().IsEmpty()) {
        parentURL.emplace(configuration.ParentServer());
      }
    }
    SettingsSourceFlags flags(*settings_);
    DownloadSourceURLs candidates(target, flags, std::move(parentURL),
                                  ownURL != OwnURLUse::kRefused);
    while (!candidates.IsExhausted() && !fetched.has_value()) {
      interruptor.CheckForStop();
      const bool offThisMachine = candidates.IsOwnURL() && ownURL == OwnURLUse::kOffThisMachine;
      try {
        fetched = FetchFile(target, candidates.CurrentURL(), file, state, interruptor, &attempts,
                            offThisMachine ? &MayDialOffThisMachine : nullptr, job);
      } catch (const StopRequest&) {
        throw;
      } catch (const DialRefused&) {
        lastError = WhitelistFailure();
        candidates.Next();
      } catch (const std::exception&) {
        lastError = GenericError(DescribeCurrentException().Text());
        candidates.Next();
      }
    }
  } catch (const StopRequest&) {
    manager_->DownloadSuspended(target);
    return;
  } catch (const std::exception&) {
    lastError = GenericError(DescribeCurrentException().Text());
  }
  if (fetched.has_value()) {
    manager_->DownloadSucceeded(target, *fetched);
    return;
  }
  // A stop seen inside the client's callbacks ends the attempt as a transfer error of its own
  // (HTTPRequestSender.h): a download that failed while the stop was asked was cut by it, and
  // waits with its progress file for the next start or turn.
  try {
    interruptor.CheckForStop();
  } catch (const StopRequest&) {
    manager_->DownloadSuspended(target);
    return;
  }
  if (ownURL == OwnURLUse::kRefused) {
    lastError = WhitelistFailure();
  }
  attempts.CountInRound();
  manager_->DownloadFailed(target, lastError.value_or(GenericError("Unknown failure")));
}

std::optional<OpenSSLHashValue> RelayDownloader::FetchFile(
    const DownloadRequestTarget& target, UText<UTF8> url, const FileLocation& file,
    DownloadState& state, Interruptor& interruptor, ParentFailureTally* attempts,
    bool (*mayDial)(const IPAddress&), DownloadJobProgress* job) {
  const std::uint64_t unknownSizeBytes =
      std::max(settings_->GetCacheLimitBytes(), kLeastUnknownSizeBytes);
  FileItem progress;
  std::uint64_t offset = progress.Find(file) ? progress.Size() : 0;
  const std::optional<std::uint64_t> expected = ExpectedDownloadSize(target, state);
  if (offset > expected.value_or(target.IsURLRequest() ? unknownSizeBytes : UINT64_MAX)) {
    RemoveQuietly(file, QuietRemoval::kRetried);
    offset = 0;
  }
  RelayDownloadHttpHandler handler(target, url, file, state, interruptor, offset,
                                   {unknownSizeBytes, room_}, job);
  HttpHandlerResponseReceiver receiver(handler);

  HTTPRequestOptions options;
  // The client refuses the body past the download's own bound, which the handler checks again:
  // its size when known, the bound of unknown sizes for a URL request; an indexed download of no
  // stored size is bounded by the size its head announces, which the handler checks alone.
  options.bounds.answerLimitBytes =
      expected.value_or(target.IsURLRequest() ? unknownSizeBytes : UINT64_MAX);
  options.range =
      CopiedUString<UTF8>(UText<UTF8>(std::string(FormatDecimal(offset).Text().View()) + "-"));
  options.inactivityTimeout = AttemptInactivityTimeout();
  options.interruptor = &interruptor;
  options.failureTally = attempts != nullptr ? attempts : &failures_;
  options.mayDial = mayDial;
  if (!RelayHTTPRequester::IsParentServerURL(url)) {
    // A download's own server is a public one, or an internal host with a certificate of the
    // deployment's CA; the parent's mirror keeps the requester's anchor alone.
    options.verifyFunction = &VerifyWithSystemAndClientCA;
  }

  std::exception_ptr failure;
  try {
    requester_->SendGetRequest(handler.RequestURL(), receiver, HTTPHeaderMap(), &interruptor, false,
                               options);
  } catch (const HTTPAnswerTooLarge&) {
    // The client refused the block that would pass the download's bound, as the handler would.
    failure = handler.Failure()
                  ? handler.Failure()
                  : std::make_exception_ptr(DownloadBodyTooLong(options.bounds.answerLimitBytes));
  } catch (...) {
    // The handler's own refusal, not the transfer error the client made of it.
    failure = handler.Failure() ? handler.Failure() : std::current_exception();
  }
  if (!failure && handler.Failure()) {
    failure = handler.Failure();
  }
  if (failure) {
    if (IsUnusableProgress(failure, offset != 0)) {
      RemoveQuietly(file, QuietRemoval::kRetried);
    }
    std::rethrow_exception(failure);
  }
  return handler.TakeDigest();
}
