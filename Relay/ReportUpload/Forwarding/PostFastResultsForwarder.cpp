#include "Relay/ReportUpload/Forwarding/PostFastResultsForwarder.h"

#include <utility>

#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Store/ResultArchiveWriter.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Forwarding/TextBatchSink.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"

namespace {

constexpr std::uint64_t kSectionHeadBytes = 15;

// The chunk's kind-0 entries as one compressed container of a result archive.
AutoUString<UTF8> PackedEntries(const QueryResultQueue::Entries& chunk, std::uint64_t limit) {
  TextBatchSink sink(limit);
  CompressedFileWriter container;
  container.SetTarget(sink.Receiver());
  ResultArchiveWriter archive(container);
  archive.Begin();
  for (const QueryResultEntry& entry : chunk) {
    if (entry.kind == 0) {
      AddTextSection(archive, entry.text.Text());
    }
  }
  archive.End();
  return std::move(sink.Text());
}

HTTPHeaderMap FastResultsHeaders() {
  HTTPHeaderMap headers;
  headers.Add("Content-type", "application/x-tarvok-itclient-query");
  return headers;
}

bool HasKind(const QueryResultQueue::Entries& chunk, std::uint32_t kind) {
  for (const QueryResultEntry& entry : chunk) {
    if (entry.kind == kind) {
      return true;
    }
  }
  return false;
}

}  // namespace

PostFastResultsForwarder::PostFastResultsForwarder(
    PostResultsForwardingSettings& settings, HTTPRequester& requester, const Event& stopEvent,
    MutexGuarded<bool>& parentFailed, QueryResultQueue& queue, const BodySizeLimit& bodyLimit,
    const ForwarderBackOff& backOff, SetAsideBatches& setAside, RandomBitsSource& randomBits)
    : ForwarderLoop(settings, requester, stopEvent, parentFailed, bodyLimit, backOff,
                    "FastResultsFwd", "fast results", randomBits),
      queue_(queue),
      setAside_(&setAside) {}

void PostFastResultsForwarder::ForwardOnce() {
  // The held batch was posted in this cycle; the last refusal left its batch with nothing taken
  // after it.
  bool heldPosted = false;
  bool leftInPlace = false;
  for (;;) {
    CheckForStop();
    if (IsHeldDue() && !heldPosted) {
      heldPosted = true;
      PostFastBatch(true, leftInPlace);
      continue;
    }
    BuildFastBatch();
    if (!pending_.IsEmpty()) {
      if (PostFastBatch(false, leftInPlace)) {
        if (!IsHeldDue() || heldPosted) {
          break;  // one batch a cycle, as a queue that fills waits for the interval
        }
      } else if (pending_.IsEmpty()) {
        heldPosted = true;  // the batch just refused became the held one
      } else {
        RaiseRoadFault();  // refused while one is held: both stay
      }
      continue;
    }
    if (held_ && !heldPosted) {
      heldPosted = true;  // in turn, with nothing else to post
      PostFastBatch(true, leftInPlace);
      continue;
    }
    if (leftInPlace) {
      RaiseRoadFault();
    }
    break;
  }
  if (TakeResendDue()) {
    ResendSetAside(*setAside_, SetAsideBatches::Road::kFastResults, FastResultsHeaders());
  }
}

std::string PostFastResultsForwarder::BatchSizeSetting() {
  return "_VYDRelay_PostResults_QueryResultSizeLimit, now " +
         std::to_string(Settings().GetQueryResultSizeLimit()) + " bytes";
}

bool PostFastResultsForwarder::IsHeldDue() const {
  return held_ && !RefusedSinceTake() && held_->refusedAt < Takes();
}

void PostFastResultsForwarder::BuildFastBatch() {
  if (!pending_.IsEmpty()) {
    return;
  }
  QueryResultQueue& queue = queue_;
  const std::uint64_t limit = Settings().GetQueryResultSizeLimit();
  const std::uint64_t bodyLimit = BodyLimitBytes();
  std::uint64_t budget =
      bodyLimit > QueryResultQueue::kBatchHeadBytes ? bodyLimit - QueryResultQueue::kBatchHeadBytes
                                                    : 0;
  QueryResultQueue::Entries chunk = queue.Take(limit, budget);
  if (chunk.empty()) {
    if (queue.TotalBytes() != 0) {
      // The body size limit shrank under an entry queued before: it can never be sent.
      QueryResultQueue::Entries dropped = queue.Take(1);
      for (const QueryResultEntry& entry : dropped) {
        QueryResultQueue::LogDropped(entry);
      }
    }
    return;
  }
  AutoX509 certificate = Settings().GetEncryptionCertificate();
  QueryResultQueue::Entries taken;
  try {
    TextBatchSink batch(bodyLimit);
    EncryptedFileWriter encrypted;
    UncompressedFileWriter stored;
    DataReceiver* envelope = &stored;
    if (certificate.Get() != nullptr) {
      encrypted.SetOutput(batch.Receiver(), certificate.Get(), Settings().GetEncryptionCipher());
      envelope = &encrypted;
    } else {
      stored.SetTarget(batch.Receiver());
    }
    ResultArchiveWriter archive(*envelope);
    archive.Begin();
    while (!chunk.empty()) {
      for (const QueryResultEntry& entry : chunk) {
        const std::uint64_t cost = QueryResultQueue::BatchBytesEstimate(entry);
        budget = cost < budget ? budget - cost : 0;
      }
      if (HasKind(chunk, 0)) {
        AddTextSection(archive, PackedEntries(chunk, bodyLimit).Text());
        budget = budget > kSectionHeadBytes ? budget - kSectionHeadBytes : 0;
      }
      for (const QueryResultEntry& entry : chunk) {
        if (entry.kind != 0) {
          AddTextSection(archive, entry.text.Text());
        }
      }
      taken.splice(taken.end(), chunk);
      const std::uint64_t produced = batch.Produced();
      if (limit == 0 || produced >= limit) {
        break;
      }
      chunk = queue.Take(limit - produced, budget);
    }
    archive.End();
    pending_ = std::move(batch.Text());
  } catch (...) {
    taken.splice(taken.end(), chunk);
    queue.PutBack(std::move(taken));
    throw;
  }
}

bool PostFastResultsForwarder::PostFastBatch(bool held, bool& leftInPlace) {
  const UText<UTF8> batch = held ? held_->text.Text() : pending_.Text();
  try {
    CheckParentAccepted(Requester().SendPostForText(ParentURL().Text(), batch, FastResultsHeaders(),
                                                    nullptr, false, ExchangeOptions()));
  } catch (...) {
    if (HandledRefusalStatus() == 0) {
      throw;
    }
    const Refusal refusal = NoteRefused(held ? held_->refusedAt : kNeverRefused);
    leftInPlace = refusal == Refusal::kTryAnother;
    if (refusal == Refusal::kRoad) {
      RaiseRoadFault();
    }
    if (held) {
      if (refusal == Refusal::kSetAside && SetAsideHeld()) {
        held_.reset();
      } else {
        held_->refusedAt = Takes();
      }
    } else if (!held_) {
      // Held aside, so that the queue moves on: the next batch tells whether the parent takes any.
      held_ = Held{std::move(pending_), Takes()};
      pending_ = AutoUString<UTF8>();
    }
    return false;
  }
  NoteTaken();
  leftInPlace = false;
  if (held) {
    held_.reset();
  } else {
    pending_ = AutoUString<UTF8>();
  }
  return true;
}

bool PostFastResultsForwarder::SetAsideHeld() {
  const std::string refusal = DescribedForwarderException();
  try {
    const FileLocation copy = setAside_->Put(SetAsideBatches::Road::kFastResults, nullptr,
                                             held_->text.Text(), HandledRefusalStatus());
    setAsideFailureSaid_ = false;
    NoteSetAside(copy);
    LogForwarderCritical("PostResultsForwarder: the parent refused a batch of fast results (" +
                         refusal + ") while it took others: set aside as " +
                         copy.Text().StdString());
    return true;
  } catch (...) {
    if (!setAsideFailureSaid_) {
      setAsideFailureSaid_ = true;
      LogForwarderCritical(
          "PostResultsForwarder: cannot set aside a batch of fast results the parent refused (" +
          refusal + "), it stays held and is posted again after the parent takes another: " +
          DescribedForwarderException());
    }
    return false;
  }
}
