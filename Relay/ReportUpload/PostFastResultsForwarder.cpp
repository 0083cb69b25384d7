/*
 * Turns queued query results into one request body in memory and posts it. Entries move from the
 * queue to a local list while the archive is written, and the finished text becomes pending_ only
 * after the archive has ended. From then on pending_ is the only holder of those results, and it
 * is emptied only after the parent's answer passed the check.
 */
#include "Relay/ReportUpload/PostFastResultsForwarder.h"

#include <utility>

#include "Relay/ReportUpload/QueryResultQueue.h"
#include "Relay/ReportUpload/ResultArchiveWriter.h"
#include "Relay/ReportUpload/TextBatchSink.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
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

bool HasKind(const QueryResultQueue::Entries& chunk, std::uint32_t kind) {
  for (const QueryResultEntry& entry : chunk) {
    if (entry.kind == kind) {
      return true;
    }
  }
  return false;
}

}  // namespace

PostFastResultsForwarder::PostFastResultsForwarder(PostResultsForwardingSettings& settings,
                                                   HTTPRequester& requester,
                                                   const Event& stopEvent,
                                                   MutexGuarded<bool>& parentFailed,
                                                   QueryResultQueue& queue,
                                                   const BodySizeLimit& bodyLimit,
                                                   RandomBitsSource& randomBits)
    : ForwarderLoop(settings, requester, stopEvent, parentFailed, bodyLimit, "FastResultsFwd",
                    "fast results", randomBits),
      queue_(queue) {}

void PostFastResultsForwarder::ForwardOnce() {
  BuildFastBatch();
  PostFastBatch();
}

void PostFastResultsForwarder::BuildFastBatch() {
  // Building now would overwrite a batch whose entries have already left the queue.
  if (!pending_.IsEmpty()) {
    return;
  }
  QueryResultQueue& queue = queue_;
  const std::uint64_t limit = Settings().GetQueryResultSizeLimit();
  const std::uint64_t bodyLimit = BodyLimitBytes();
  // The subtraction is unsigned: with a body limit below the head's bytes it would wrap to a huge
  // budget, so the budget becomes 0 instead.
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
  // Collects the entries already written to the archive, so that a later failure can still return
  // them.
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
        // Stops at 0 instead of wrapping: a budget of 100 drops to 70 after a cost of 30, and a
        // further cost of 80 leaves 0.
        budget = cost < budget ? budget - cost : 0;
      }
      if (HasKind(chunk, 0)) {
        AddTextSection(archive, PackedEntries(chunk, bodyLimit).Text());
        // Charged once per chunk, since all its kind-0 entries share this one outer section.
        budget = budget > kSectionHeadBytes ? budget - kSectionHeadBytes : 0;
      }
      // Kinds are regrouped within a chunk: entries of kinds 0, 1, 0 go out as one container with
      // both kind-0 entries, followed by the kind-1 entry.
      for (const QueryResultEntry& entry : chunk) {
        if (entry.kind != 0) {
          AddTextSection(archive, entry.text.Text());
        }
      }
      taken.splice(taken.end(), chunk);
      const std::uint64_t produced = batch.Produced();
      // Leaving here also keeps the next Take from getting a limit of 0, which would mean no
      // limit. With a limit of 1000 and 400 bytes produced, the next chunk may hold 600; at 1000
      // produced the batch is closed.
      if (limit == 0 || produced >= limit) {
        break;
      }
      chunk = queue.Take(limit - produced, budget);
    }
    archive.End();
    pending_ = std::move(batch.Text());
  } catch (...) {
    // The current chunk may not have been moved to the list yet. It was taken last, so it goes
    // behind the earlier entries and the queue gets them back in their old order.
    taken.splice(taken.end(), chunk);
    queue.PutBack(std::move(taken));
    throw;
  }
}

void PostFastResultsForwarder::PostFastBatch() {
  if (pending_.IsEmpty()) {
    return;
  }
  HTTPHeaderMap headers;
  headers.Add("Content-type", "application/x-tarvok-itclient-query");
  const HTTPResponse response = Requester().SendPostForText(
      ParentURL().Text(), pending_.Text(), headers, nullptr, false, ExchangeOptions());
  CheckParentAccepted(response);
  // Reached only when neither the post nor the check raised; emptying the text is what lets the
  // next cycle build a new batch.
  pending_ = AutoUString<UTF8>();
}
