#pragma once
#include <atomic>
#include <exception>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Relay/Downloads/Manager/UpstreamDownloadRequester.h"

class HTTPRequester;
class Interruptor;

// Asks the relay's parent for the downloads the relay does not have: one DownloadRequest POST to
// "{Server1}/DownloadRequest" (the parent read afresh for each request) with the targets, on a
// thread of the manager's group; the targets the parent answers "Available" (matched by their key:
// first hash, action ID and index; the first of two targets with one key) go back to the manager
// with QueueMode::kRetryNow and the address that asked for each, the others stay submitted for the
// manager's retries. A reply is held up to 64 KiB and 1 KiB a target asked, which is also the
// request's answer limit, so it is refused as it would pass that (HTTPAnswerTooLarge, or
// HTTPBodySizeLimitReached from a requester that is not the client); the whole exchange has the
// deadline of its size, a minute with the request and that reply bound at the least rate
// (ExchangeOptions; curl::Error 28 past it), and a parent that took the request and sends nothing
// is left at the inactivity time-out, 30 s, whatever that deadline (AnswerBounds::
// silentWorkTimesOut: "... the server took the request and sent no answer for 30000 ms"). IsAsking
// holds from RequestFromParent until its request ended, however it ended. A failure (the transfer,
// a status other than 200, a reply that runs on or does not read) queues nothing and is said once
// an outage: the first since the last request that succeeded (or since the start) on "critical" as
// "UpstreamDownloadRequester: download request to parent failed: {message}" (where the parent
// requester already said the exchange's failure, ParentFailureLog::IsSaid, on "debug" only), every
// other on "debug". Two failures leave no word to wait for and are fetched here at once
// (QueueMode::kRetryNow, each with its requester), said the same way: a parent URL that names this
// relay (ParentURLNamesThisRelay: no parent), and an answer that names none of the targets asked
// (ParentNamedNoTarget, with the parent's URL: an empty list, "OK"), which would otherwise leave
// them waiting the retry interval for a word that never comes. A stop request ends the request
// quietly.
// Ownership: borrows the manager and the requester, which outlive the manager's Stop. Threads:
// RequestFromParent on the manager's round thread; the requests on their own threads.
class RelayUpstreamDownloadRequester : public UpstreamDownloadRequester {
 public:
  RelayUpstreamDownloadRequester(DownloadRequestReceiver& manager, HTTPRequester& requester);

  void RequestFromParent(const std::vector<DownloadRequestTarget>& targets,
                         const std::vector<ClientAddressKey>& requesters, ThreadGroup& threads,
                         ThreadInterruptor& interruptor) override;
  // False without a parent ("__Relay_Control_Server1" empty, read now) or after a failure, until a
  // request succeeds.
  bool IsParentAnswering() const override { return !outageSaid_.load() && HasParent(); }
  // "__Relay_Control_Server1" is set (read now).
  bool HasParent() const override;
  bool IsAsking() const override { return asking_.load(); }
  // The request itself, on the caller's thread; never raises. `requesters` as RequestFromParent's.
  void PostDownloadRequest(const std::vector<DownloadRequestTarget>& targets,
                           Interruptor& interruptor,
                           const std::vector<ClientAddressKey>& requesters = {}) noexcept;

 private:
  void Post(const std::vector<DownloadRequestTarget>& targets,
            const std::vector<ClientAddressKey>& requesters, Interruptor& interruptor);
  // Inside the handler of `failure`: says it as the class says.
  void SayFailure(const std::exception& failure) noexcept;
  // Hands the targets back to be fetched at once, each with its requester.
  void FetchHere(const std::vector<DownloadRequestTarget>& targets,
                 const std::vector<ClientAddressKey>& requesters) noexcept;

  DownloadRequestReceiver* manager_;
  HTTPRequester* requester_;
  // A request failed since the last one that succeeded: the outage was said.
  std::atomic<bool> outageSaid_{false};
  // A request of RequestFromParent runs (set on the round's thread, cleared by the request's).
  std::atomic<bool> asking_{false};
};
