#include "Relay/ReportUpload/Intake/PostResultsPlugIn.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Intake/CarbonCopyingReader.h"
#include "Relay/ReportUpload/Buffer/Errors.h"
#include "Relay/ReportUpload/Intake/Errors.h"
#include "Relay/ReportUpload/Intake/PostFastResultsCollectionWriter.h"
#include "Relay/ReportUpload/Intake/PostResultsCollectionDirectoryWriter.h"
#include "Relay/ReportUpload/Intake/ReportDecoder.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Holds/UsefulWorkReader.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

constexpr UText<UTF8> kComponent = "PostResults: ";
constexpr UText<UTF8> kOverloaded = "Overloaded buffer directory. Try again later.";
constexpr UText<UTF8> kQueueFull = "Overloaded results queue. Try again later.";
constexpr std::int32_t kOverloadedStatus = 503;

// A refusal at the door for the buffer's or the queue's room, which may come: 503 with the text and
// "Retry-After".
HTTPResponse RefusalForNow(UText<UTF8> text) {
  HTTPResponse response = MakeTextStatusResponse(kOverloadedStatus, text);
  AddRetryAfter(response);
  return response;
}

// A body that can never be taken.
HTTPResponse TooLargeResponse() { return ServerPlugIn::MakeBodyTooLargeAnswer(); }

bool IsFastResults(const HTTPRequestParameters& request) {
  return request.Headers().FindFirst("content-type") == PostResultsPlugIn::kFastResultsContentType;
}

// What fast results that declare `declared` bytes weigh in the queue.
std::uint64_t FastResultsWeight(std::uint64_t declared) {
  return declared > UINT64_MAX - QueryResultEntry::kOverheadBytes
             ? UINT64_MAX
             : declared + QueryResultEntry::kOverheadBytes;
}

// Keeps what the raw copy holds when the request ends, however it ends: a raw copy that cannot be
// kept does not change the answer.
class RawCopyEnd {
 public:
  explicit RawCopyEnd(DataReceiver& rawCopy) noexcept : rawCopy_(rawCopy) {}
  ~RawCopyEnd() {
    try {
      rawCopy_.End();
    } catch (const std::exception&) {
      // As above: the report is stored or its failure answered without it.
    }
  }
  RawCopyEnd(const RawCopyEnd&) = delete;
  RawCopyEnd& operator=(const RawCopyEnd&) = delete;

 private:
  DataReceiver& rawCopy_;
};

}  // namespace

PostResultsPlugIn::PostResultsPlugIn(BufferDirectoryUsage& forwardingUsage,
                                     ReportForwarding& forwarding, QueryResultQueue& results,
                                     VolumeRoom& room, CommitFlush commitFlush)
    : HTTPPlugIn("PostResults", true),
      forwardingUsage_(forwardingUsage),
      forwarding_(forwarding),
      configuration_(forwarding.Configuration()),
      results_(results),
      volumeRoom_(room),
      committer_(commitFlush) {
  AddPath("cgi-bin/qzenterprise/PostResults.exe");
  // The answers to a failed request: the refusals of a full volume or queue, a body that grew too
  // large; else 500 with the failure's own text when it carries no data beyond its class name, or
  // a fixed text (file failures name local paths, library failures their internals). Every
  // failure goes to the request's debug line.
  FailureAnswerTable& failures = receiveFailures_;
  failures.Register<DiskFullError>(FailureClass::kBusy, kOverloaded);
  failures.Register<VolumeMarginReached>(FailureClass::kBusy, kOverloaded);
  failures.Register<BufferDirectoryOverloaded>(FailureClass::kBusy, kOverloaded);
  failures.Register<HoldEnded>(FailureClass::kBusy, kOverloaded);
  failures.Register<QueryResultQueueFull>(FailureClass::kBusy, kQueueFull);
  failures.Register<QueryResultTooLarge>(FailureClass::kTooLarge,
                                         HTTPBodySizeLimitReached().Message());
  failures.Register<DebuggableException>(
      FailureClass::kInternal,
      FailureAnswerTable::TextOf<DebuggableException>(
          [](const DebuggableException& known) -> std::optional<CopiedUString<UTF8>> {
            const UText<UTF8> message = known.Message();
            if (message != UText<UTF8>(known.ClassName())) {
              return std::nullopt;
            }
            return CopiedUString<UTF8>(message);
          }));
  failures.Register<std::exception>(FailureClass::kInternal);
  failures.SetText(FailureClass::kInternal, "Internal Error");
  failures.SetChannel(FailureClass::kInternal, kDebugChannel);
}

bool PostResultsPlugIn::IsBodyTooLarge(const HTTPRequestParameters& request) const {
  const std::uint64_t declared = request.DeclaredBodyBytes();
  return IsFastResults(request) ? !results_.IsCarriable(FastResultsWeight(declared))
                                : declared > configuration_.GetBufferDirectoryMaxSize();
}

void PostResultsPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPResponseReceiver& answer = interface->ResponseReceiver();
  const bool fastResults = IsFastResults(interface->RequestParameters());
  // The relay's own machine as the server keyed its connection at the accept (ThisMachine.h).
  const AcceptedSocket& connection = interface->RequestParameters().Connection();
  // Only the failure of the road the request takes: fast results and reports go apart.
  if (forwarding_.IsParentFailing(fastResults) && connection.IsThisMachine()) {
    SendHTTPResponse(answer, MakeTextStatusResponse(
                                 500, "Local client rejected because of failure to post to parent."));
    return;
  }
  HTTPRequestParameters& request = interface->RequestParameters();
  if (request.Method() != UText<UTF8>("POST")) {
    SendHTTPResponse(answer, MakeTextStatusResponse(405, "Only HTTP POSTs are allowed."));
    return;
  }
  // Refused before a byte of the body is read: what it declares decides.
  const std::uint64_t declared = interface->BodyBytesLeft();
  // The relay's own machine posts as one host of its own, whatever its address.
  const IPAddress poster = connection.AddressKey().Address();
  std::optional<QueryResultQueue::Reservation> reservation;
  // Held until the answer is sent: what the request stores counts before any walk can see it.
  std::optional<BufferDirectoryUsage::Reservation> room;
  // Read once for the request: each settings read takes the store's lock and a stat.
  const std::uint32_t maxSize = fastResults ? 0 : configuration_.GetBufferDirectoryMaxSize();
  if (fastResults) {
    try {
      reservation.emplace(results_.Reserve(FastResultsWeight(declared), poster,
                                           &interface->RequestParameters().HoldEnd()));
    } catch (const QueryResultTooLarge&) {
      SendHTTPResponse(answer, TooLargeResponse());
      return;
    } catch (const QueryResultQueueFull&) {
      SendHTTPResponse(answer, RefusalForNow(kQueueFull));
      return;
    }
  } else if (declared > maxSize) {
    SendHTTPResponse(answer, TooLargeResponse());
    return;
  } else if (IsBufferDirectoryOverloaded(declared, maxSize, poster, request.HoldEnd(),
                                         request.StopEvent(), room)) {
    SendHTTPResponse(answer, RefusalForNow(kOverloaded));
    return;
  }
  interface->SetTimeout(configuration_.GetRequestTimeout());
  std::optional<FileLocation> rawLocation;
  RunExchange(
      *interface, kComponent, receiveFailures_,
      [&] {
        // What the request writes, its reports, their copies and its raw copy, is asked of the
        // volume's room as every other writer's is, block by block and nothing ahead: a body that
        // comes slowly holds no room beyond what it brought.
        VolumeWriteRoom writes(volumeRoom_, configuration_.GetCollectionDirectory(),
                               &VolumeWriteRoom::RaiseVolumeMarginReached, 0);
        rawLocation = fastResults ? configuration_.NextQueryRawCarbonCopyLocation()
                                  : configuration_.NextRawCarbonCopyLocation();
        std::optional<FileReplacingDataSink> rawSink;
        if (rawLocation) {
          rawSink.emplace(*rawLocation, configuration_.GetTemporaryDirectory(), writes);
        }
        DataReceiver& rawCopy =
            rawSink ? static_cast<DataReceiver&>(*rawSink) : IgnoreDataReceiver::Instance();
        RunWithCrashDumpGuard([&] {
          ReceiveReport(*interface, rawCopy, writes, reservation ? &*reservation : nullptr,
                        room ? &*room : nullptr);
        });
      },
      [&] {
        if (rawLocation) {
          interface->LogRequestError(
              kComponent, ConcatenateText("Raw carbon copy: ", rawLocation->Text()).Text());
        }
      });
}

void PostResultsPlugIn::ReceiveReport(HTTPPlugInInterface& interface, DataReceiver& rawCopy,
                                      WriteRoom& writes, QueryResultQueue::Reservation* reservation,
                                      BufferDirectoryUsage::Reservation* room) {
  ReportDecoder decoder(configuration_, configuration_.GetDecryptionKeys(), interface.BodyLimit());
  rawCopy.Begin();
  // The raw copy keeps what was read; a failure goes on to the request's boundary.
  const RawCopyEnd rawCopyEnd(rawCopy);
  // A body that keeps coming but stores nothing ends with its hold.
  UsefulWorkReader working(interface, [reservation, room] {
    return reservation != nullptr ? reservation->IsUseless()
                                  : room != nullptr && room->IsUseless();
  });
  CarbonCopyingReader body(working, rawCopy);
  if (reservation != nullptr) {
    PostFastResultsCollectionWriter writer(*reservation, writes);
    decoder.ProcessReport(writer, body);
  } else {
    // Its reports are held from the forwarder until it goes, after any withdrawal below.
    PostResultsCollectionDirectoryWriter writer(committer_, writes, room, &forwarding_.Held());
    try {
      decoder.ProcessReport(writer, body);
      // Taken back as it finished: refused as any request taken back, its reports withdrawn.
      if (room != nullptr && !room->HandOver()) {
        throw HoldEnded();
      }
    } catch (...) {
      // Answered 503, for whatever cause, the body is posted again whole by its sender: what it
      // stored goes back, so that each report reaches the parent once.
      if (receiveFailures_.Answer(std::current_exception()).failureClass == FailureClass::kBusy) {
        writer.WithdrawPublished();
      }
      throw;
    }
  }
  SendHTTPResponse(interface.ResponseReceiver(), MakeStatusResponse(200));
}

bool PostResultsPlugIn::IsBufferDirectoryOverloaded(
    std::uint64_t bodyBytes, std::uint32_t maxSize, const IPAddress& client, HoldEndSignal& end,
    const Event* stop, std::optional<BufferDirectoryUsage::Reservation>& room) {
  if (volumeRoom_.WouldPassMargin(configuration_.GetCollectionDirectory(), bodyBytes)) {
    return true;
  }
  const std::uint32_t maxCount = configuration_.GetBufferDirectoryMaxCount();
  // A refusal for what is written is said below, with the settings and why reports are kept.
  const BufferDirectoryUsage::Ask ask{
      .files = 1, .bytes = bodyBytes, .bodyBytes = bodyBytes, .sizeSaidByCaller = true};
  std::optional<BufferDirectoryUsage::Reservation> reserved = forwardingUsage_.TryReserve(
      configuration_.GetForwardingBufferDirectory(), configuration_.GetCollectionDirectory(),
      maxCount, maxSize, ask, client, &end, configuration_.GetDebugDirectory(), stop);
  // Past half its limits the buffer is sent on now: waiting for a full batch or the interval
  // would leave intake refusing while the forwarder idles.
  const bool pastHalf = forwardingUsage_.ExceedsLimits(maxCount / 2, maxSize / 2);
  if (!reserved || pastHalf) {
    forwarding_.WakeReportForwarder();
  }
  if (!reserved) {
    const BufferDirectoryUsage::Shortfall shortfall =
        forwardingUsage_.ShortOf(maxCount, maxSize, ask);
    if (shortfall.files == 0 && shortfall.bytes == 0) {
      return true;  // only what others hold stood in its way: the buffer's own line says so
    }
    lastFullRefusal_.store(CurrentClock().MonotonicMicroseconds());
    // Full when not even a small report fits; else it is this report's size.
    const BufferDirectoryUsage::Shortfall small = forwardingUsage_.ShortOf(
        maxCount, maxSize,
        {.files = 1, .bytes = std::min<std::uint64_t>(BufferDirectoryUsage::kBlockBytes, maxSize / 8)});
    const bool full = small.files != 0 || small.bytes != 0;
    std::atomic<std::uint64_t>& saidAt = full ? fullSaidAt_ : tooLargeSaidAt_;
    std::uint64_t notSaid = kFullNotSaid;
    if (saidAt.compare_exchange_strong(notSaid, forwarding_.ReportBatchesTaken())) {
      const std::string limits =
          "BufferDirectoryMaxCount " + std::to_string(maxCount) + ", BufferDirectoryMaxSize " +
          std::to_string(maxSize) +
          ", dword values of [HKEY_LOCAL_MACHINE\\Software\\Tarvok\\Dazovevari "
          "Ruruvo\\PostResults]";
      const std::string holds = std::to_string(forwardingUsage_.FileCount()) + " files and " +
                                std::to_string(forwardingUsage_.TotalBytes()) + " bytes";
      LogForwarderCritical(
          full ? "PostResults: the report buffer is full: reports are answered 503 until it has "
                 "room (it holds " +
                     holds + "; " + limits + "); kept: " + forwarding_.ReportsKeptBecause()
               : "PostResults: a report of " + std::to_string(bodyBytes) +
                     " bytes was answered 503: beside what the report buffer holds (" + holds +
                     ") it would pass its limits (" + limits + "); smaller reports are taken " +
                     (configuration_.GetParentRelayURL().Text().IsEmpty()
                          ? "meanwhile, and none goes on from this relay to make room for it "
                            "(kept: "
                          : "meanwhile, and it fits once enough of them went on (kept: ") +
                     forwarding_.ReportsKeptBecause() + ")");
    }
    return true;
  }
  for (std::atomic<std::uint64_t>* said : {&fullSaidAt_, &tooLargeSaidAt_}) {
    const std::uint64_t saidAt = said->load();
    if (saidAt != kFullNotSaid && !pastHalf && saidAt != forwarding_.ReportBatchesTaken() &&
        CurrentClock().MonotonicMicroseconds() - lastFullRefusal_.load() >= kFullSaidAgainAfter) {
      said->store(kFullNotSaid);
    }
  }
  room.emplace(std::move(*reserved));
  return false;
}
