#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "Relay/ReportUpload/Forwarding/ForwarderLoop.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class SetAsideBatches;

// The fast results forwarder, a thread body ("FastResultsFwd"): each cycle builds one batch in
// memory from the query result queue (QueryResultQueue.h), unless one is pending from a failed
// cycle, and posts it to ParentRelayURL with "Content-type: application/x-tarvok-itclient-query"
// within the deadline of ExchangeOptions (HTTPRequestOptions.h).
// The parent accepts it with 200 and "x-tarvok-itclient-status: 1"; anything else keeps the batch,
// byte for byte, to be posted again, past the give-up interval too (ForwarderLoop.h), what comes
// after it waiting in the queue within its bound, which then refuses new results. A refusal as
// such (a 4xx, or 200 without the acceptance header) is judged as ForwarderLoop.h says: after a
// first refusal the batch is held aside in memory (one at most) and the next batch is built and
// posted, so that the queue moves on; the held batch is posted again once the parent took another,
// and, refused again, is set aside as a file of the debug directory (SetAsideBatches.h,
// "fast-http<status>-NN", said once with its name), within the bound of the batches set aside: past
// it (said once until one is set aside again), or where the file cannot be made, it stays held and
// is posted again after the parent takes another. While the parent takes no batch, every batch
// stays; with a batch held and the next refused, the road is at fault. The set-aside fast batches
// are posted once more, each as it stands, when ResendDue says; the parent taking one removes it.
// A batch is a result archive in "##SE001" for the masthead's encryption certificate, or in
// "##SN001" without one. For each chunk taken from the queue (at most QueryResultSizeLimit bytes,
// 0 for all), one section holding a "##SC001" container of the chunk's kind-0 entries (one section
// each), when it has any, then one section per kind-1 entry, unchanged; chunks are added while
// the batch is below that limit. Entries are taken only while the batch estimate stays within the
// body size limit (ForwarderLoop.h); when building fails, the taken entries go back to the front
// of the queue.
// Ownership and threads: as ForwarderLoop, and it borrows the queue and the set-aside batches too,
// which must outlive it; the pending and held batches are the thread's.
class PostFastResultsForwarder : public ForwarderLoop {
 public:
  PostFastResultsForwarder(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                           const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                           QueryResultQueue& queue, const BodySizeLimit& bodyLimit,
                           const ForwarderBackOff& backOff, SetAsideBatches& setAside,
                           RandomBitsSource& randomBits = LibcryptoRandomBits());

 protected:
  void ForwardOnce() override;
  std::string BatchSizeSetting() override;

 private:
  // A batch refused once and held aside, with Takes() when it was refused last.
  struct Held {
    AutoUString<UTF8> text;
    std::uint64_t refusedAt = 0;
  };

  // Fills the pending batch from the queue when it is empty.
  void BuildFastBatch();
  // Posts the held batch (`held`) or the pending one: true once the parent accepted it (it is
  // dropped); false when it refused it, judged (NoteRefused): `leftInPlace` tells whether it was
  // refused with nothing taken since (the pending batch is then held). Raises every other failure,
  // and ParentRefusesBatches for the road.
  bool PostFastBatch(bool held, bool& leftInPlace);
  // Within the handler of the held batch's refusal: sets it aside; true when it did.
  bool SetAsideHeld();
  // The held batch may go again now: the parent took another since it refused it.
  bool IsHeldDue() const;

  QueryResultQueue& queue_;
  SetAsideBatches* setAside_;
  AutoUString<UTF8> pending_;
  std::optional<Held> held_;
  // A set-aside file failed, or the bound was reached, and said so; cleared once one is made.
  bool setAsideFailureSaid_ = false;
};
