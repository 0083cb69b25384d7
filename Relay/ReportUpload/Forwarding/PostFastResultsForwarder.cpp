/*
 * Takes queued fast results, packs them into one archive body and posts that to the parent,
 * holding each built batch under an item number until its fate is known. ForwardOnce hands this
 * object to the held-apart road, whose items go through BuildFresh, Post, Halve, Release and
 * SetAside. The rule shared by all of them is that entries taken from the queue stay owned by a
 * batch until they are either put back or let go. A batch keeps its finished text beside its
 * entries, so it can be posted again unchanged.
 */
#include "Relay/ReportUpload/Forwarding/PostFastResultsForwarder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Forwarding/TextBatchSink.h"
#include "Relay/ReportUpload/Store/ResultArchiveWriter.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// Taken off the byte budget once for each chunk, on top of its entries' own estimates, since
// BatchOf may wrap a chunk's kind-0 entries in one further section.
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
  // The archive has to be ended before the text is moved out of the sink, or the container would
  // lack its closing part.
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
    const ForwarderBackOff& backOff, ParentPace& pace, SetAsideBatches& setAside,
    RandomBitsSource& randomBits)
    : ForwarderLoop(settings, requester, stopEvent, parentFailed, bodyLimit, backOff, pace,
                    ParentPace::Road::kFastResults, "FastResultsFwd", "fast results", randomBits),
      queue_(queue),
      setAside_(&setAside) {}

// The queue is held by reference and used here, so it must outlive the forwarder.
PostFastResultsForwarder::~PostFastResultsForwarder() { PutBackHeld(); }

// Only the entries return; the built texts are discarded with the batches, and later batches are
// built anew. Splicing moves list nodes, so no result is copied.
void PostFastResultsForwarder::PutBackHeld() {
  // What it holds goes back to the queue, counted as it was: nothing the queue counts is lost.
  QueryResultQueue::Entries held;
  for (auto& [item, batch] : batches_) {
    held.splice(held.end(), batch.entries);
  }
  batches_.clear();
  queue_.PutBack(std::move(held));
}

void PostFastResultsForwarder::ForwardOnce() {
  Apart().Post(*this);
  // Batches set aside earlier are tried again only after this round's own posts, and only when a
  // resend is due.
  if (ResendDue()) {
    ResendSetAside(*setAside_, SetAsideBatches::Road::kFastResults, FastResultsHeaders(), *this);
  }
}

std::string PostFastResultsForwarder::BatchSizeSetting() {
  return "_VYDRelay_PostResults_QueryResultSizeLimit, now " +
         std::to_string(Settings().GetQueryResultSizeLimit()) + " bytes";
}

std::string PostFastResultsForwarder::LargestTaken() {
  return std::to_string(BodyLimitBytes()) + " bytes (_VYDRelay_HTTPServer_BodySizeLimit)";
}

ItemPosters PostFastResultsForwarder::PostersOf(Item item) {
  ItemPosters posters;
  for (const QueryResultEntry& entry : batches_.at(item).entries) {
    posters.Add(entry.owner);
  }
  return posters;
}

// Answers the new item, or none when nothing could be taken. Two measures run side by side: the
// text lengths count towards the size setting, while the per-entry estimates use up what the body
// may carry. With a setting of 1000 and a first chunk of 600 bytes of text, the next Take asks for
// 400.
std::optional<HeldApartRoad::Item> PostFastResultsForwarder::BuildFresh(const Fresh& which,
                                                                        std::uint64_t byteLimit) {
  QueryResultQueue& queue = queue_;
  const QueryResultQueue::Admits only = [&which](const std::optional<ClientAddressKey>& owner) {
    // A result without an owner counts as belonging to the default Network, the same key Halve
    // gives it.
    return which.Admits(owner ? Network(AddressNetworks::WidestOf(*owner)) : Network());
  };
  const std::uint64_t limit = Settings().GetQueryResultSizeLimit();
  const std::uint64_t bodyLimit = BodyLimitBytes();
  // The estimates bound what any body may carry; the limit learnt from a 413 bounds the body as
  // built (BatchBelow), which the results' compression makes far smaller than their bytes.
  std::uint64_t budget = bodyLimit > QueryResultQueue::kBatchHeadBytes
                             ? bodyLimit - QueryResultQueue::kBatchHeadBytes
                             : 0;
  QueryResultQueue::Entries chunk = queue.Take(limit, budget, only);
  if (chunk.empty()) {
    // None it may hold, or the first is more than any body may carry: the body size limit shrank
    // under an entry queued before, and it can never be sent.
    QueryResultQueue::Entries dropped = queue.Take(1, UINT64_MAX, only);
    for (const QueryResultEntry& entry : dropped) {
      QueryResultQueue::LogDropped(entry);
    }
    queue.LetGo(std::move(dropped));
    return std::nullopt;
  }
  QueryResultQueue::Entries taken;
  std::vector<std::size_t> sizes;
  std::uint64_t estimate = 0;
  for (;;) {
    for (const QueryResultEntry& entry : chunk) {
      const std::uint64_t cost = QueryResultQueue::BatchBytesEstimate(entry);
      // These values are unsigned, so the budget stops at 0 instead of wrapping round to a huge
      // allowance.
      budget = cost < budget ? budget - cost : 0;
      estimate += entry.text.Length();
    }
    budget = budget > kSectionHeadBytes ? budget - kSectionHeadBytes : 0;
    // The chunk's size is noted before the splice empties it. BatchOfFirst needs these sizes to
    // find the chunk borders again within the single list.
    sizes.push_back(chunk.size());
    taken.splice(taken.end(), chunk);
    // A setting of 0 ends the loop after one chunk; the test also keeps the subtraction below from
    // going under zero.
    if (limit == 0 || estimate >= limit) {
      break;
    }
    chunk = queue.Take(limit - estimate, budget, only);
    if (chunk.empty()) {
      break;
    }
  }
  Batch batch;
  try {
    batch.text = BatchBelow(taken, sizes, byteLimit);
  } catch (...) {
    // BatchOfFirst restores the list even when it throws, so all the results taken are still here
    // to go back.
    queue.PutBack(std::move(taken));
    throw;
  }
  batch.entries = std::move(taken);
  return Add(std::move(batch));
}

// Answers the body and shortens `taken` to exactly the results in it, the rest going back to the
// queue. The body may still exceed `byteLimit` when it holds a single result.
AutoUString<UTF8> PostFastResultsForwarder::BatchBelow(QueryResultQueue::Entries& taken,
                                                       const std::vector<std::size_t>& sizes,
                                                       std::uint64_t byteLimit) {
  AutoUString<UTF8> text = BatchOfFirst(taken, sizes, taken.size());
  if (text.Length() <= byteLimit || taken.size() < 2) {
    return text;
  }
  // The most first results whose body stays within the limit, found in halves; none such: the
  // first alone, which the parent judges.
  std::size_t fits = 0;
  std::size_t above = taken.size();
  // `fits` results are known to fit (0 at first) and `above` are known to be too many. With 8
  // results of which 3 fit, it tries 4 (too big), 2 (fits) and 3 (fits), then stops. `text` is
  // replaced only together with `fits`, so the two match at the end unless nothing fitted.
  while (fits + 1 < above) {
    const std::size_t middle = std::max<std::size_t>(1, (fits + above) / 2);
    AutoUString<UTF8> tried = BatchOfFirst(taken, sizes, middle);
    if (tried.Length() <= byteLimit) {
      fits = middle;
      text = std::move(tried);
    } else {
      above = middle;
    }
  }
  if (fits == 0) {
    fits = 1;
    text = BatchOfFirst(taken, sizes, 1);
  }
  QueryResultQueue::Entries rest;
  rest.splice(rest.end(), taken, std::next(taken.begin(), static_cast<std::ptrdiff_t>(fits)),
              taken.end());
  queue_.PutBack(std::move(rest));
  return text;
}

// Lends the first `count` results to a build and takes them back, so `taken` is unchanged
// afterwards, in content and order. With sizes 5 and 4 and a count of 7, the chunks hold 5 and 2.
AutoUString<UTF8> PostFastResultsForwarder::BatchOfFirst(QueryResultQueue::Entries& taken,
                                                         const std::vector<std::size_t>& sizes,
                                                         std::size_t count) {
  Chunks chunks;
  for (const std::size_t size : sizes) {
    if (count == 0) {
      break;
    }
    const std::size_t moved = std::min(size, count);
    chunks.emplace_back();
    chunks.back().splice(chunks.back().end(), taken, taken.begin(),
                         std::next(taken.begin(), static_cast<std::ptrdiff_t>(moved)));
    count -= moved;
  }
  const auto restore = [&] {
    // Each chunk goes to the front, so the last must go first for the old order to come back.
    for (auto each = chunks.rbegin(); each != chunks.rend(); ++each) {
      taken.splice(taken.begin(), *each);
    }
  };
  AutoUString<UTF8> text;
  try {
    text = BatchOf(chunks);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return text;
}

// Numbers only go up, so the number of a batch already gone does not come to name a newer one.
HeldApartRoad::Item PostFastResultsForwarder::Add(Batch batch) {
  const Item item = nextItem_++;
  batches_.emplace(item, std::move(batch));
  return item;
}

AutoUString<UTF8> PostFastResultsForwarder::BatchOf(const Chunks& chunks) {
  const std::uint64_t bodyLimit = BodyLimitBytes();
  AutoX509 certificate = Settings().GetEncryptionCertificate();
  TextBatchSink batch(bodyLimit);
  EncryptedFileWriter encrypted;
  UncompressedFileWriter stored;
  DataReceiver* envelope = &stored;
  // The certificate is read at each build: a changed one affects bodies built later, not the text
  // a batch already holds.
  if (certificate.Get() != nullptr) {
    encrypted.SetOutput(batch.Receiver(), certificate.Get(), Settings().GetEncryptionCipher());
    envelope = &encrypted;
  } else {
    stored.SetTarget(batch.Receiver());
  }
  ResultArchiveWriter archive(*envelope);
  archive.Begin();
  for (const QueryResultQueue::Entries& chunk : chunks) {
    // Kind-0 entries share one compressed section, placed before the chunk's others, which get a
    // section each. Kinds 0, 2, 0 thus give two sections: both kind-0 entries packed, then the
    // kind-2 entry. A chunk without kind 0 gets no empty container.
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

// No value means the parent took the batch and the item is gone; after a refusal the item is still
// held, for the caller to halve, release or set aside.
std::optional<HeldRefusal> PostFastResultsForwarder::Post(Item item) {
  Batch& batch = batches_.at(item);
  const std::optional<HeldRefusal> refusal =
      PostToParent(nullptr, batch.text.Text(), FastResultsHeaders());
  if (refusal) {
    // Held apart, its results count as refused for their posters until they go, at a fault too;
    // a refusal of the road is the road's, not theirs.
    if (!refusal->ofTheRoad) {
      queue_.MarkRefused(batch.entries, true);
    }
    return refusal;
  }
  // This destroys the batch, so the reference to it above must not be used from here on.
  LetGo(item);
  NoteTaken();
  return std::nullopt;
}

// True means the item is still held with its text; false means the number is no longer valid. The
// item must be held when this is called.
bool PostFastResultsForwarder::Release(Item item, Return why) {
  if (why == Return::kUnposted) {
    return true;  // posted again as it stands
  }
  // The parent asks for a slower pace, or its refusal said nothing of them: its results go back
  // to the front of the queue, so that the next batch carries them and what came meanwhile.
  const auto found = batches_.find(item);
  queue_.PutBack(std::move(found->second.entries));
  batches_.erase(found);
  return false;
}

void PostFastResultsForwarder::LetGo(Item item) {
  const auto found = batches_.find(item);
  queue_.LetGo(std::move(found->second.entries));
  batches_.erase(found);
}

// An empty answer for a batch of fewer than two results leaves the item held. Otherwise the item
// is used up and its results live on under new numbers.
HeldApartRoad::Halves PostFastResultsForwarder::Halve(Item item,
                                                      const std::set<Network>& together) {
  Batch& refused = batches_.at(item);
  if (refused.entries.size() < 2) {
    return {};
  }
  // By network while it holds several (one part each, its results in their order; those of
  // `together` in one), else halves of its results' bytes; each part one result at least.
  const auto networkOf = [](const QueryResultEntry& entry) {
    return entry.owner ? Network(AddressNetworks::WidestOf(*entry.owner)) : Network();
  };
  std::vector<Network> networks;
  for (const QueryResultEntry& entry : refused.entries) {
    networks.push_back(networkOf(entry));
  }
  const PartingKeys keys(together, networks);
  // List sorting is stable, so results with equal keys keep their order; equal keys must also be
  // neighbours for the group numbering below.
  refused.entries.sort([&](const QueryResultEntry& a, const QueryResultEntry& b) {
    return keys.Of(networkOf(a)) < keys.Of(networkOf(b));
  });
  std::vector<std::uint64_t> sizes;
  std::vector<std::size_t> groups;
  std::optional<std::pair<bool, Network>> last;
  for (const QueryResultEntry& entry : refused.entries) {
    const std::pair<bool, Network> key = keys.Of(networkOf(entry));
    // Keys A, A, B give groups 0, 0, 1. `last` is read only once a first group exists.
    groups.push_back(groups.empty() ? 0 : groups.back() + (key != *last ? 1 : 0));
    last = key;
    sizes.push_back(entry.text.Length());
  }
  const std::vector<std::size_t> ends = PartEnds(sizes, groups);
  Chunks halves(ends.size());
  std::size_t count = 0;
  std::size_t part = 0;
  for (QueryResultEntry& entry : refused.entries) {
    // Each end is the index just past its part: ends 2 and 3 put results 0 and 1 in the first part
    // and result 2 in the second. The last end must not be below the number of results, or `part`
    // would run past the ends.
    if (count++ == ends[part]) {
      ++part;
    }
    halves[part].push_back(std::move(entry));
  }
  batches_.erase(item);
  Halves parts;
  for (QueryResultQueue::Entries& entries : halves) {
    Batch piece;
    try {
      // The braces copy the list, so `entries` is still whole afterwards, whether it is put back
      // or moved into the piece. Each part is built as a single chunk, whatever chunks its results
      // came from.
      piece.text = BatchOf(Chunks{entries});
    } catch (...) {
      // Built again from the queue later.
      queue_.PutBack(std::move(entries));
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
      // A part that cannot be built is left out of the answer, and the others still go ahead.
      continue;
    }
    piece.entries = std::move(entries);
    parts.parts.push_back(Add(std::move(piece)));
  }
  return parts;
}

// The copy is stored before the results are let go, so a failed write loses nothing: the item
// stays held and the answer is false.
bool PostFastResultsForwarder::SetAside(Item item, const HeldRefusal& refusal) {
  try {
    const Batch& batch = batches_.at(item);
    const FileLocation copy = setAside_->Put(SetAsideBatches::Road::kFastResults, nullptr,
                                             batch.text.Text(), refusal.status);
    // A success arms the log line again, so a run of failures is reported once, at its first.
    setAsideFailureSaid_ = false;
    const ItemPosters posters = PostersOf(item);
    NoteSetAside(
        posters.IsOneNetwork() ? SetAsideLines::Poster(posters.networks.front()) : std::nullopt,
        std::string(), copy, batch.entries.size(), batch.text.Length(), refusal);
    LetGo(item);
    return true;
  } catch (...) {
    if (!setAsideFailureSaid_) {
      setAsideFailureSaid_ = true;
      LogForwarderCritical(
          "PostResultsForwarder: cannot set aside a fast result the parent "
          "refused alone (" +
          refusal.text + "), it stays held and is posted again with those set aside: " +
          DescribedForwarderException());
    }
    return false;
  }
}
