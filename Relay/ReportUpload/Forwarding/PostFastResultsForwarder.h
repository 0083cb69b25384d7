#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Forwarding/ForwarderLoop.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class SetAsideBatches;

// The fast results forwarder, a thread body ("FastResultsFwd"): each cycle builds one batch in
// memory from the query result queue (QueryResultQueue.h) and posts it to ParentRelayURL with
// "Content-type: application/x-tarvok-itclient-query" within the deadline of ExchangeOptions
// (HTTPRequestOptions.h).
// The parent accepts it with 200 and "x-tarvok-itclient-status: 1"; anything else keeps the batch,
// byte for byte, to be posted again, past the give-up interval too (ForwarderLoop.h), what comes
// after it waiting in the queue within its bound, which then refuses new results. A refusal as
// such (a 4xx, or 200 without the acceptance header) is judged as ForwarderLoop.h says: a refused
// batch of several results is split at once into two batches of halves of its results, posted in
// the same cycle, each refused one split again, until the refused result stands alone; a result
// refused alone is held in memory, out of the batches, until the parent takes another batch, and
// then set aside as a file of the debug directory (SetAsideBatches.h, "fast-http<status>-NN"),
// said once: "PostResultsForwarder: the parent refused a fast result alone ({answer}) while it took
// others: set aside as {path}; it is posted again every {N} s while the parent takes batches and
// at each start, and goes once the parent takes it". Past the bound of what is set aside (said once
// until one is set aside again), or where the file cannot be made, it stays held and is posted
// again with what is set aside. While the road is at fault, every batch stays and each cycle posts
// in turn a fresh batch and the smallest one held; a result refused alone is tried again, when a
// cycle has nothing else to post, once kPendingRetry passed. At most kMostHeld batches are held apart: no new one is built from the
// queue meanwhile, which then fills and refuses new results.
// A batch is a result archive in "##SE001" for the masthead's encryption certificate, or in
// "##SN001" without one. For each chunk taken from the queue (at most QueryResultSizeLimit bytes,
// 0 for all), one section holding a "##SC001" container of the chunk's kind-0 entries (one section
// each), when it has any, then one section per kind-1 entry, unchanged; chunks are added while
// the batch is below that limit; a half of a refused batch is one chunk. Entries are taken only
// while the batch estimate stays within the body size limit (ForwarderLoop.h); when building
// fails, the taken entries go back to the front of the queue.
// Ownership and threads: as ForwarderLoop, and it borrows the queue and the set-aside batches too,
// which must outlive it; the batches held are the thread's.
class PostFastResultsForwarder : public ForwarderLoop {
 public:
  // The most batches held apart from the queue: halves of refused batches, results refused alone.
  static constexpr std::size_t kMostHeld = 16;

  PostFastResultsForwarder(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                           const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                           QueryResultQueue& queue, const BodySizeLimit& bodyLimit,
                           const ForwarderBackOff& backOff, SetAsideBatches& setAside,
                           RandomBitsSource& randomBits = LibcryptoRandomBits());

 protected:
  void ForwardOnce() override;
  std::string BatchSizeSetting() override;
  void NoteRoadFault() override;

 private:
  // A batch held apart: to post (a fresh one, or a half of a refused one), a result refused alone
  // waiting for the parent to take another (Takes() then, and the refusal), or one that could not
  // be set aside.
  struct Held {
    using State = HeldState;
    QueryResultQueue::Entries entries;
    AutoUString<UTF8> text;
    State state = State::kToPost;
    std::uint64_t refusedAt = 0;
    std::int32_t status = 0;
    std::string refusal;
    Time triedAt = 0;
  };
  using Chunks = std::vector<QueryResultQueue::Entries>;

  // A new batch from the queue, held to post; false when the queue gave none.
  bool BuildFastBatch();
  // The batch of the chunks; raises the envelope's and the body limit's failures.
  AutoUString<UTF8> BatchOf(const Chunks& chunks);
  std::optional<std::size_t> SmallestHeld() const {
    return Smallest(held_, [](const Held& held) { return held.text.Length(); });
  }
  // Posts the held batch: true once the parent took it (it is dropped); false when it refused it,
  // counted (NoteRefused) unless `judged`. Raises every other failure.
  bool PostHeld(std::size_t held, bool judged);
  // Within the handler of the held batch's refusal: split into halves, or held alone.
  void SplitRefused(std::size_t held);
  // Once the parent took a batch: sets aside each result refused alone before it.
  void JudgeRefused();
  void SetAsideHeld(std::size_t held);

  QueryResultQueue& queue_;
  SetAsideBatches* setAside_;
  std::deque<Held> held_;
  // The last probe of the road was a fresh batch.
  bool probeFresh_ = false;
  // A set-aside file failed, or the bound was reached, and said so; cleared once one is made.
  bool setAsideFailureSaid_ = false;
};
