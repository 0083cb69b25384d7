#pragma once
#include "Relay/ReportUpload/ForwarderLoop.h"
#include "Relay/ReportUpload/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The fast results forwarder, a thread body ("FastResultsFwd"): each cycle builds one batch in
// memory from the query result queue (QueryResultQueue.h), unless one is pending from a failed
// cycle, and posts it to ParentRelayURL with "Content-type: application/x-tarvok-itclient-query"
// within the deadline of ExchangeOptions (HTTPRequestOptions.h).
// The parent accepts it with 200 and "x-tarvok-itclient-status: 1"; anything else keeps the batch,
// byte for byte, to be posted again: a fast batch is never given up, not even past the give-up
// interval (ForwarderLoop.h): it waits in memory, and what comes after it waits in the queue within
// its bound, which then refuses new results.
// A batch is a result archive in "##SE001" for the masthead's encryption certificate, or in
// "##SN001" without one. For each chunk taken from the queue (at most QueryResultSizeLimit bytes,
// 0 for all), one section holding a "##SC001" container of the chunk's kind-0 entries (one section
// each), when it has any, then one section per kind-1 entry, unchanged; chunks are added while
// the batch is below that limit. Entries are taken only while the batch estimate stays within the
// body size limit (ForwarderLoop.h); when building fails, the taken entries go back to the front
// of the queue.
// Ownership and threads: as ForwarderLoop, and it borrows the queue too, which must outlive it; the
// pending batch is the thread's.
class PostFastResultsForwarder : public ForwarderLoop {
 public:
  PostFastResultsForwarder(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                           const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                           QueryResultQueue& queue, const BodySizeLimit& bodyLimit,
                           RandomBitsSource& randomBits = LibcryptoRandomBits());

 protected:
  void ForwardOnce() override;

 private:
  // Fills the pending batch from the queue when it is empty.
  void BuildFastBatch();
  // Posts the pending batch, if any; empties it once the parent accepted it.
  void PostFastBatch();

  QueryResultQueue& queue_;
  AutoUString<UTF8> pending_;
};
