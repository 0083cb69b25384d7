/*
 * Serves child relays that POST lists of download targets. HandleRequest turns other methods away
 * and runs ProcessRequest under the failure table; ProcessRequest reads the targets, sorts each by
 * cache and recorded state, records them, hands them over and writes the reply. The reply gathers
 * in a string that is sent only once all this succeeded, so a failure before then can still get
 * its own status. Recording precedes the hand-over, so a refused write leaves the manager with
 * nothing to act on.
 */
#include "Relay/Downloads/Serve/DownloadRequestPlugIn.h"

#include <string>
#include <vector>

#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Relay/Downloads/Manager/DownloadHandOver.h"
#include "Relay/Downloads/Manager/Errors.h"
#include "Relay/Downloads/Manager/RecordDownloadRequest.h"
#include "Relay/Downloads/Serve/Errors.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"

namespace {

constexpr UText<UTF8> kComponent = "DownloadRequestPlugIn: ";
// What recording one target may add to the database and its journal at most: a row, its keys in
// the indexes and their pages' copies in the journal. It sizes the request's claim of the room.
constexpr std::uint64_t kRecordBytesPerTarget = 2048;

// Whether the cache could ever hold the dynamic target: it finds files by SHA-1 and SHA-256 only.
bool HasCacheableDigest(const DownloadRequestTarget& target) {
  // An empty hash does not count, even under the right algorithm; a target carrying only an md5
  // digest falls through to false.
  for (const OpenSSLHashValue& hash : target.Hashes()) {
    if (!hash.IsEmpty() && (hash.AlgorithmNID() == kSHA1NID || hash.AlgorithmNID() == kSHA256NID)) {
      return true;
    }
  }
  return false;
}

// One request's targets, sorted into the reply and the manager's two lists.
struct DownloadRequestProcessor {
  DownloadState& state;
  DownloadCache& cache;
  std::vector<DownloadResponse> replies;
  // Candidates only: RecordDownloadRequest picks from these the ones really submitted.
  std::vector<DownloadRequestTarget> upstream;
  std::vector<DownloadRequestTarget> toDownload;

  void Process(const DownloadRequestTarget& target) {
    // Caught per target, so one failure does not cost the others their answers: of three targets
    // with the second md5-only, the reply still lists the first and third.
    try {
      if (IsLogEnabled(kPerformanceChannel)) {
        LogMessage(kPerformanceChannel) << "Processing download request: {"
                                        << FormatDownloadRequestTarget(target).Text() << "}";
      }
      // Indexed targets skip this check, as they may come without a digest and still be answered
      // InProcess.
      if (target.IsDynamic() && !HasCacheableDigest(target)) {
        throw UnverifiableDownloadRequestTarget();
      }
      if (IsDownloadAvailable(target, state, cache)) {
        replies.emplace_back(target, kDownloadAvailable);
        // A recorded state of whatever status keeps an available target off this list, so a child
        // asking again does not have it queued again.
        if (!state.GetState(target).has_value()) {
          toDownload.push_back(target);
        }
      } else {
        replies.emplace_back(target, kDownloadInProcess);
        upstream.push_back(target);
      }
    } catch (const std::exception&) {
      LogLine(kCriticalChannel,
              UText<UTF8>("Unexpected exception while processing download request: " +
                          DescribeCurrentException().Text().StdString()));
    }
  }
};

}  // namespace

DownloadRequestPlugIn::DownloadRequestPlugIn(DownloadSettingsProvider& settings,
                                             DownloadCache& cache, DownloadHandOver& handOver,
                                             VolumeRoom& room)
    : HTTPPlugIn("DownloadRequest", true),
      settings_(settings),
      cache_(cache),
      handOver_(handOver),
      room_(room) {
  AddPath("cgi-bin/DownloadRequest");
  // Every failure of a request is told to the child and written as the request's error line: the
  // bounds with their descriptions, the volume's room without its path, the rest described.
  requestFailures_.RegisterDescribed<NotADownloadRequestTarget>(FailureClass::kBadInput);
  requestFailures_.RegisterDescribed<HTTPBodySizeLimitReached>(FailureClass::kTooLarge);
  requestFailures_.RegisterDescribed<TooManyDownloadRequestTargets>(FailureClass::kTooLarge);
  requestFailures_.RegisterDescribed<DownloadTargetsRefused>(FailureClass::kBusy);
  requestFailures_.Register<VolumeMarginReached>(FailureClass::kBusy);
  requestFailures_.RegisterDescribed<std::exception>(FailureClass::kInternal);
  requestFailures_.SetChannel(FailureClass::kInternal, kDebugChannel);
}

void DownloadRequestPlugIn::ProcessRequest(DataReader& body, const IPAddress& client,
                                           DataReceiver& reply) {
  // Made before the body is read, so that each target is charged as it is parsed and a refusal
  // ends the request before the database is opened.
  DownloadHandOver::TargetHold hold(handOver_, client);
  const std::vector<DownloadRequestTarget> targets = ReadDownloadRequestTargets(
      body, kMostDownloadRequestTargets,
      [&hold](const DownloadRequestTarget& target) { hold.Charge(target); });
  const FileLocation database = settings_.GetDownloadStateDatabasePath();
  // Claims for the worst case, every target written: 200 targets claim 200 * 2048 = 409,600 bytes.
  // Declared before the state that writes through it, and so destroyed after it.
  VolumeWriteRoom room(room_, database.Parent(), &VolumeWriteRoom::RaiseVolumeMarginReached,
                       targets.size() * kRecordBytesPerTarget);
  DownloadState state(database, kNoTimeLimit, room);
  DownloadRequestProcessor processor{state, cache_, {}, {}, {}};
  for (const DownloadRequestTarget& target : targets) {
    processor.Process(target);
  }
  // A target asked for again within the retry interval is answered InProcess but does not come
  // back in this list.
  std::vector<DownloadRequestTarget> submitted = RecordDownloadRequest(
      state, processor.upstream, processor.toDownload, settings_.GetRetryInterval());
  // Both lists are moved away here; the reply below is built from processor.replies alone.
  hold.HandOver(std::move(submitted), std::move(processor.toDownload));
  WriteDownloadResponses(processor.replies, reply);
}

void DownloadRequestPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  if (interface->RequestParameters().Method() != UText<UTF8>("POST")) {
    SendHTTPResponse(interface->ResponseReceiver(),
                     MakeTextResponse(405, "Only HTTP POSTs are allowed."));
    return;
  }
  // What the body throws is looked up in requestFailures_ and answered through SendFailureAnswer.
  RunStoppableExchange(*interface, kComponent, requestFailures_, [&] {
    RunWithCrashDumpGuard([&] {
      std::string reply;
      StringReceiver replyReceiver(reply);
      // Must come before the first read, so that a body declared too long is refused unread.
      // UINT64_MAX adds no bound of the plug-in's own, leaving the server's limit to decide.
      interface->RefuseBodyOver(UINT64_MAX);
      ProcessRequest(*interface, interface->ClientAddress(), replyReceiver);
      SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse(UText<UTF8>(reply)));
    });
  });
}

void DownloadRequestPlugIn::SendFailureAnswer(HTTPPlugInInterface& interface,
                                              const FailureAnswer& answer) {
  // Once a response has begun, a second status line would land inside it, so nothing more is sent.
  if (!interface.ResponseStarted()) {
    HTTPResponse response = MakeTextResponse(answer.status, answer.text.Text());
    answer.AddHeadersTo(response);
    SendHTTPResponse(interface.ResponseReceiver(), response);
  }
}
