#include "Relay/ReportUpload/Forwarding/PostFastResultsForwarder.h"

#include <utility>
#include <vector>

#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Store/ResultArchiveWriter.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Forwarding/TextBatchSink.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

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
  bool pendingTried = false;
  for (;;) {
    CheckForStop();
    JudgeRefused();
    if (RefusalsEndPosts()) {
      break;
    }
    std::optional<std::size_t> next;
    if (IsRoadAtFault()) {
      // In turn a fresh batch and the least held, so that neither stands in the other's way.
      probeFresh_ = !probeFresh_;
      next = probeFresh_ ? std::nullopt : SmallestHeld();
    } else {
      next = FirstToPost(held_);
    }
    const bool fresh = !next && held_.size() < kMostHeld && BuildFastBatch();
    if (fresh) {
      next = held_.size() - 1;
    }
    bool retry = false;
    if (!next) {
      if (IsRoadAtFault()) {
        next = SmallestHeld();
      } else if (!pendingTried) {
        pendingTried = true;
        next = PendingDue(held_);
        retry = next.has_value();
      }
      if (!next) {
        break;
      }
    }
    held_[*next].triedAt = CurrentClock().MonotonicMicroseconds();
    if (!PostHeld(*next, retry)) {
      if (retry) {
        continue;  // the same result, still waiting to be judged
      }
      if (IsRoadAtFault()) {
        RaiseRoadFault();  // everything stays held
      }
      SplitRefused(*next);
      continue;
    }
    if (fresh && !FirstToPost(held_)) {
      break;  // one batch a cycle, as a queue that fills waits for the interval
    }
  }
  JudgeRefused();
  if (ResendDue()) {
    std::vector<std::size_t> leftOut;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (held_[i].state == Held::State::kLeftOut) {
        leftOut.push_back(i);
      }
    }
    ResendSetAside(*setAside_, SetAsideBatches::Road::kFastResults, FastResultsHeaders(),
                   leftOut.size(),
                   [this, &leftOut](std::size_t k) { return PostHeld(leftOut[k], true); });
  }
}

std::string PostFastResultsForwarder::BatchSizeSetting() {
  return "_VYDRelay_PostResults_QueryResultSizeLimit, now " +
         std::to_string(Settings().GetQueryResultSizeLimit()) + " bytes";
}

bool PostFastResultsForwarder::BuildFastBatch() {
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
    return false;
  }
  Chunks chunks;
  std::uint64_t estimate = 0;
  for (;;) {
    for (const QueryResultEntry& entry : chunk) {
      const std::uint64_t cost = QueryResultQueue::BatchBytesEstimate(entry);
      budget = cost < budget ? budget - cost : 0;
      estimate += entry.text.Length();
    }
    budget = budget > kSectionHeadBytes ? budget - kSectionHeadBytes : 0;
    chunks.push_back(std::move(chunk));
    if (limit == 0 || estimate >= limit) {
      break;
    }
    chunk = queue.Take(limit - estimate, budget);
    if (chunk.empty()) {
      break;
    }
  }
  Held held;
  try {
    held.text = BatchOf(chunks);
  } catch (...) {
    QueryResultQueue::Entries taken;
    for (QueryResultQueue::Entries& each : chunks) {
      taken.splice(taken.end(), each);
    }
    queue.PutBack(std::move(taken));
    throw;
  }
  for (QueryResultQueue::Entries& each : chunks) {
    held.entries.splice(held.entries.end(), each);
  }
  held_.push_back(std::move(held));
  return true;
}

AutoUString<UTF8> PostFastResultsForwarder::BatchOf(const Chunks& chunks) {
  const std::uint64_t bodyLimit = BodyLimitBytes();
  AutoX509 certificate = Settings().GetEncryptionCertificate();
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
  for (const QueryResultQueue::Entries& chunk : chunks) {
    if (HasKind(chunk, 0)) {
      AddTextSection(archive, PackedEntries(chunk, bodyLimit).Text());
    }
    for (const QueryResultEntry& entry : chunk) {
      if (entry.kind != 0) {
        AddTextSection(archive, entry.text.Text());
      }
    }
  }
  archive.End();
  return std::move(batch.Text());
}

bool PostFastResultsForwarder::PostHeld(std::size_t index, bool judged) {
  try {
    CheckParentAccepted(Requester().SendPostForText(ParentURL().Text(), held_[index].text.Text(),
                                                    FastResultsHeaders(), nullptr, false,
                                                    ExchangeOptions()));
  } catch (...) {
    if (HandledRefusalStatus() == 0) {
      throw;
    }
    if (!judged) {
      NoteRefused();
    }
    return false;
  }
  NoteTaken();
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

void PostFastResultsForwarder::SplitRefused(std::size_t index) {
  Held& refused = held_[index];
  if (refused.entries.size() >= 2) {
    Chunks halves(2);
    std::size_t count = 0;
    const std::size_t half = refused.entries.size() / 2;
    for (QueryResultEntry& entry : refused.entries) {
      halves[count++ < half ? 0 : 1].push_back(std::move(entry));
    }
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    for (QueryResultQueue::Entries& entries : halves) {
      Held piece;
      try {
        piece.text = BatchOf(Chunks{entries});
      } catch (...) {
        // Built again from the queue later.
        queue_.PutBack(std::move(entries));
        LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
        continue;
      }
      piece.entries = std::move(entries);
      held_.push_back(std::move(piece));
    }
    return;
  }
  refused.state = Held::State::kRefused;
  refused.refusedAt = Takes();
  refused.status = LastRefusalStatus();
  refused.refusal = LastRefusal();
  refused.triedAt = CurrentClock().MonotonicMicroseconds();
}

void PostFastResultsForwarder::NoteRoadFault() {
  // What was refused is judged again once the parent takes.
  for (Held& held : held_) {
    if (held.state == Held::State::kRefused) {
      held.state = Held::State::kToPost;
    }
  }
}

void PostFastResultsForwarder::JudgeRefused() {
  for (std::size_t i = held_.size(); i > 0; --i) {
    if (held_[i - 1].state == Held::State::kRefused && held_[i - 1].refusedAt < Takes()) {
      SetAsideHeld(i - 1);
    }
  }
}

void PostFastResultsForwarder::SetAsideHeld(std::size_t index) {
  Held& held = held_[index];
  try {
    const FileLocation copy =
        setAside_->Put(SetAsideBatches::Road::kFastResults, nullptr, held.text.Text(), held.status);
    setAsideFailureSaid_ = false;
    NoteSetAside(copy);
    LogForwarderCritical("PostResultsForwarder: the parent refused a fast result alone (" +
                         held.refusal + ") while it took others: set aside as " +
                         copy.Text().StdString() + "; it is posted again every " +
                         std::to_string(ResendSpacing() / kMicrosecondsPerSecond) +
                         " s while the parent takes batches and at each start, and goes once "
                         "the parent takes it");
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
  } catch (...) {
    held.state = Held::State::kLeftOut;
    if (!setAsideFailureSaid_) {
      setAsideFailureSaid_ = true;
      LogForwarderCritical("PostResultsForwarder: cannot set aside a fast result the parent "
                           "refused alone (" +
                           held.refusal +
                           "), it stays held and is posted again with those set aside: " +
                           DescribedForwarderException());
    }
  }
}
