#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/ForwarderLoop.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class SetAsideBatches;

// The fast results forwarder, a thread body ("FastResultsFwd"): each cycle builds one batch in
// memory from the query result queue (QueryResultQueue.h) and posts it to ParentRelayURL with
// "Content-type: application/x-tarvok-itclient-query" within the deadline of ExchangeOptions
// (HTTPRequestOptions.h).
// The parent accepts it with 200 and "x-tarvok-itclient-status: 1"; anything else keeps the batch
// (ForwarderLoop.h reads the answer), what comes after it waiting in the queue within its bound
// (which counts the batch too), which then refuses new results. A failed post keeps the batch, byte
// for byte, to be posted again, past the give-up interval too; a request to slow down puts its
// results back at the queue's front, so that the next batch carries them and what came meanwhile,
// at the pace the parent asks. A refusal of the content is judged as the reports' are
// (HeldApartItems.h): a refused batch of several results is parted, one batch per network of their
// posters while it holds several, else in two batches of halves of its results' bytes, each refused
// one parted again, until the refused result stands alone; a result refused alone is held in
// memory, out of the batches, posted alone again in the cycle after the parent took another batch,
// and set aside as a file of the debug directory (SetAsideBatches.h, "fast-http<status>-NN") when
// it refuses it then, said with the others of its network (SetAsideLines.h). Past the bound of what
// is set aside (said once until one is set aside again), or where the file cannot be made, it stays
// held and is posted again with what is set aside. Nothing held keeps fresh batches from being
// built and posted first. A 413 teaches the parent's body limit, below which batches are then built
// (tried larger again after a spacing): the most first results whose body as built stays below it,
// however much their compression packs in.
// A batch is a result archive in "##SE001" for the masthead's encryption certificate, or in
// "##SN001" without one. For each chunk taken from the queue (at most QueryResultSizeLimit bytes,
// 0 for all), one section holding a "##SC001" container of the chunk's kind-0 entries (one section
// each), when it has any, then one section per kind-1 entry, unchanged; chunks are added while
// the batch is below that limit; a half of a refused batch is one chunk. Entries are taken only
// while the batch estimate stays within the body size limit (ForwarderLoop.h); when building
// fails, the taken entries go back to the front of the queue.
// The results of every batch it holds (waiting for the parent, held apart, left in place at the
// bound of what is set aside) still count in the queue, against its limit and as their posters',
// until the parent takes them, they are set aside or dropped as unsendable (QueryResultQueue::
// LetGo); those of a batch whose content the parent refused, while it is held apart, count also as
// refused results of their posters' networks (QueryResultQueue::MarkRefused), which the queue then
// refuses first, until they go (taken, set aside, dropped, put back), also when the cycle took
// nothing and while the road is at fault, so that the queue never fills with what one network has
// held for a fault and refuses another; a refusal of the road, or a request to slow down, marks
// none.
// Ownership and threads: as ForwarderLoop, and it borrows the queue and the set-aside batches too,
// which must outlive it; the batches held are the thread's, their results put back in the queue
// when it is destroyed.
class PostFastResultsForwarder : public ForwarderLoop, private HeldApartRoad {
 public:
  PostFastResultsForwarder(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                           const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                           QueryResultQueue& queue, const BodySizeLimit& bodyLimit,
                           const ForwarderBackOff& backOff, ParentPace& pace,
                           SetAsideBatches& setAside,
                           RandomBitsSource& randomBits = LibcryptoRandomBits());
  // Puts the results of the batches it holds back in the queue (PutBackHeld); its thread has ended.
  ~PostFastResultsForwarder() override;
  // Puts the results of the batches it holds back at the queue's front, counted as they were, so
  // that the queue holds every result the parent has not taken. Once its thread has ended.
  void PutBackHeld();

 protected:
  void ForwardOnce() override;
  std::string BatchSizeSetting() override;
  std::string LargestTaken() override;

 private:
  // A batch built from the queue, posted byte for byte as it was built.
  struct Batch {
    QueryResultQueue::Entries entries;
    AutoUString<UTF8> text;
  };
  using Chunks = std::vector<QueryResultQueue::Entries>;

  std::optional<Item> BuildFresh(const Fresh& which, std::uint64_t byteLimit) override;
  std::optional<HeldRefusal> Post(Item item) override;
  std::uint64_t Bytes(Item item) override { return batches_.at(item).text.Length(); }
  ItemPosters PostersOf(Item item) override;
  Halves Halve(Item item, const std::set<Network>& together) override;
  bool Release(Item item, Return why) override;
  bool SetAside(Item item, const HeldRefusal& refusal) override;

  // The batch of the chunks; raises the envelope's and the body limit's failures.
  AutoUString<UTF8> BatchOf(const Chunks& chunks);
  // The batch of the first `count` results taken, in chunks of `sizes` results as they were taken.
  AutoUString<UTF8> BatchOfFirst(QueryResultQueue::Entries& taken,
                                 const std::vector<std::size_t>& sizes, std::size_t count);
  // The batch of the most first results taken whose body is within `byteLimit` (the first alone
  // when none is), the others put back at the queue's front.
  AutoUString<UTF8> BatchBelow(QueryResultQueue::Entries& taken,
                               const std::vector<std::size_t>& sizes, std::uint64_t byteLimit);
  Item Add(Batch batch);
  // The batch is done with (taken, set aside): the queue counts its results no more.
  void LetGo(Item item);

  QueryResultQueue& queue_;
  SetAsideBatches* setAside_;
  // The batches built and not yet taken or set aside, by item.
  std::map<Item, Batch> batches_;
  Item nextItem_ = 1;
  // A set-aside file failed, or the bound was reached, and said so; cleared once one is made.
  bool setAsideFailureSaid_ = false;
};
