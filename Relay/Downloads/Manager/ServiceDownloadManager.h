#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Relay/Downloads/Manager/CompletedDownload.h"
#include "Relay/Downloads/Manager/DownloadDialJudge.h"
#include "Relay/Downloads/Manager/DownloadHandOver.h"
#include "Relay/Downloads/Manager/DownloadJobTable.h"
#include "Relay/Downloads/Manager/DownloadQueue.h"
#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Relay/Downloads/Manager/Downloader.h"
#include "Relay/Downloads/Manager/ParentAsking.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Interfaces/DownloadRound.h"
#include "Relay/Interfaces/ObsoleteDownloadCutoff.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class DownloadCache;
class DownloadPlugins;
class DownloadSettingsProvider;
class DownloadStateImport;
class Event;
class OutgoingNotificationQueue;
class UpstreamDownloadRequester;

// The relay's one download hub: the round. Producers (the DownloadRequest and mirror plug-ins,
// the parent's download pings, the upstream requester, the transfers and plug-ins with their
// results) only append to hand-over lists under the lock (DownloadHandOver.h); every decision is
// taken in DoWork, one round per "GatherMain" pass: resets, obsolete rows, the DownloadRequests'
// targets (those their request recorded REQUEST_SUBMITTED asked of the parent, ParentAsking.h;
// those it recorded COMPLETED, being cached, pinged, or queued when the cache lost them
// meanwhile), queue requests, due retries, the jobs' pass (DownloadJobTable.h) over the queue
// (DownloadQueue.h), results (verified and moved into the cache, then pinged, at most once per
// action or digest in 600 s), the transfers' failures said (Downloader::SayRoundFailures), ping
// expiry, the import of older state and the whitelist reload. The status of record of every
// download is its DownloadState row; memory only carries work between threads and rounds, so a
// restart rebuilds everything from the rows.
// A target asked of the parent is fetched once the parent says it has it (its answer or its ping,
// QueueMode::kRetryNow), or once the retry interval passed without its word: a child's miss of it
// meanwhile queues nothing while the parent answers requests (UpstreamDownloadRequester::
// IsParentAnswering; one that does not leaves the miss to be fetched at once). The word ends the
// asking whether the queue takes the target or leaves its row as it was; the round asks the parent
// after it handled the queue requests, so that a word handed over ends the asking first. A relay
// without a parent (UpstreamDownloadRequester::HasParent) fetches what it is asked itself, at once.
// So a download asked through a tree is fetched from its origin once, by the relay whose parent
// has it or lets it fetch it, or that has no parent, and from parent to child below. A round takes
// the hand-over's targets in bounded steps, so that a flood of them never holds the gather loop:
// the requests' targets whole request by request up to kMostDownloadRequestTargets
// (DownloadRequestProtocol.h: what one request to the parent carries), the queue requests up to as
// many, whose writes are one transaction.
// Every job has a requester: the client address that asked for it (a child's DownloadRequest, a
// GET of the download mirror; RequestDownloads' requester), or kRelayItself for what the relay asks
// itself (the parent's pings, due retries, downloads resumed at start); the queue and the jobs are
// shared by its network. Each transfer keeps its own least rate and bounds (RelayDownloader.h).
//
// Own URLs: one judge, DownloadDialJudge.h, tells how each transfer may fetch its download's own
// URL: one a client named, a dynamic download's or an indexed one's outside the action lists held
// here, as "DownloadWhitelist.txt" says (a download whose own URL it refuses is fetched from the
// parent's mirror only, never through a plug-in), and without the file from no address of this
// machine, loopback or link-local address (OwnURLUse::kOffThisMachine, judged as the transfer
// dials; a plug-in's own fetch is not); the URLs of the action lists held here anywhere. An indexed
// target outside a held list is never queued (IsOutsideHeldList). A download the judge refused is
// said (DownloadDialJudge::SayRefused), and queued again in the round after the whitelist changed
// (ReloadWhitelist), whatever its retries.
//
// Ownership: borrows the settings, cache, notification queue, stop event and the collaborators,
// which must outlive Stop and the destructor. Owns the transfer threads; the destructor stops and
// joins them.
// Threads: DoWork on one thread; Start and Stop on the service thread while no round runs; the
// producers and result callbacks from any thread; SetObsoleteCutoff from the scheduler's thread.
// What the manager works through, each made before it and outliving it: the hand-over lists that
// every producer appends to (the transfers of `downloader`, the plug-ins, `upstream`), the
// upstream requester, the downloader, the plug-ins and the import of older state.
struct DownloadCollaborators {
  DownloadHandOver& handOver;
  UpstreamDownloadRequester& upstream;
  Downloader& downloader;
  DownloadPlugins& plugins;
  DownloadStateImport& importer;
};

class ServiceDownloadManager : public DownloadResultReceiver,
                               public DownloadRequestReceiver,
                               public DownloadRound,
                               public ObsoleteDownloadCutoff,
                               private DownloadQueueRows,
                               private DownloadJobStarter {
 public:
  // Opens the download state, loads the whitelist (in the given character sets), deletes the
  // ActionURLs folder (its failures pass through). `direct` queues new requests at once instead of
  // asking the parent, and refuses the downloads whose own URL the whitelist refuses; the relay
  // passes false.
  ServiceDownloadManager(DownloadSettingsProvider& settings, DownloadCache& cache,
                         OutgoingNotificationQueue& notifications, const Event& stop, bool direct,
                         const CharacterSetNames& characterSets,
                         DownloadCollaborators collaborators);
  // Sets the interruptor and joins the transfer threads.
  ~ServiceDownloadManager() override;
  ServiceDownloadManager(const ServiceDownloadManager&) = delete;
  ServiceDownloadManager& operator=(const ServiceDownloadManager&) = delete;

  // Queues every SUSPENDED download again with kRetryNow, then clears the interruptor's flag.
  // Their rows are written in one transaction.
  void Start();
  // Sets the interruptor's flag, joins the transfers, stops the plug-in batches, handles the
  // results collected, and sets every queued target SUSPENDED (the queue keeps them). The rows of
  // the results and of the queue are written in one transaction: one durable write however many
  // targets wait, so that a stop ends in seconds (a service manager kills a service that takes 90
  // s), and none of them written when it fails (the next start makes what was QUEUED or
  // DOWNLOADING new again).
  void Stop();
  // One work round. Before each step, a set stop event sets the interruptor's flag and ends the
  // round. An exception of a step ends the round (the caller logs it); the items that step had
  // taken are lost from memory and their rows stay as they were.
  void DoWork() override;

  // Producers: each appends to the hand-over lists and returns.
  using DownloadRequestReceiver::RequestDownloads;
  void RequestDownloads(const std::vector<DownloadRequestTarget>& targets, QueueMode mode,
                        const ClientAddressKey& requester) override;
  // The next round stops, deletes every download row and partial file, starts again, then sets
  // the event. The caller waits on it or on the stop event.
  void RequestReset(Event& done);
  // The rows last changed before the time are deleted in the next round.
  void SetObsoleteCutoff(Time cutoff) noexcept override { obsoleteCutoff_.store(cutoff); }

  // Result callbacks: every started download ends with exactly one.
  void DownloadSucceeded(const DownloadRequestTarget& target,
                         const std::optional<OpenSSLHashValue>& transferDigest) override;
  void DownloadFailed(const DownloadRequestTarget& target,
                      const DownloadErrorRecord& error) override;
  void DownloadSuspended(const DownloadRequestTarget& target) override;

  // Downloads started whose result has not been handled yet. The round's thread.
  std::uint32_t InProgressCount() const noexcept override { return jobs_.InProgress(); }
  // The targets waiting to start, by network and address, each address's in order. The round's
  // thread.
  std::vector<DownloadRequestTarget> QueueForTest();
  // The networks and addresses the jobs' ledger keeps, and the jobs it holds. The round's thread.
  std::size_t JobNetworksForTest() const noexcept { return jobs_.NetworkCountForTest(); }
  std::uint64_t HeldJobsForTest() const noexcept { return jobs_.HeldForTest(); }
  std::size_t LeftOutForTest() const noexcept { return queue_.LeftOutCountForTest(); }

 private:
  using QueueRequest = DownloadHandOver::QueueRequest;
  static constexpr Time kNoTime = INT64_MIN;

  bool IsStopping() const;
  // The stop event's check inside a step: sets the interruptor's flag when it is set.
  bool StopHere();

  void ProcessResetRequests();
  void ClearAll();
  void DeleteObsoleteDownloads();
  void ProcessNewRequests();
  void QueueRequestsThenAsk();
  void ProcessQueueRequests();
  void QueueDueRetries();
  void StartQueuedDownloads();
  void ProcessResults();
  void SayTransferFailures();
  void ExpirePingTimes();
  // Reloads the whitelist; once it changed, queues again the downloads the judge refused (at most
  // kMostDownloadRequestTargets), at once.
  void ReloadWhitelist();

  // Queues the target for the requester (DownloadQueue::Queue); whether it did.
  bool QueueDownload(const DownloadRequestTarget& target, QueueMode mode,
                     const ClientAddressKey& requester);
  // The queue's rows (DownloadQueueRows).
  bool MayQueue(const DownloadRequestTarget& target, QueueMode mode) override;
  void SetQueued(const DownloadRequestTarget& target) override;
  void SetSuspended(const DownloadRequestTarget& target) override;
  bool StepEnds() override { return StopHere(); }
  // The jobs' pass (DownloadJobStarter).
  void StartJob(const DownloadRequestTarget& target, const ClientAddressKey& requester,
                HoldLedger::HoldId hold) override;
  bool PassEnds() override { return StopHere() || interruptor_.IsStopRequested(); }
  // Runs `work` in one transaction of the manager's connection, committing what it did.
  template <class Work>
  void InOneTransaction(Work&& work);
  // Starts the job with its hold (0: one is opened as it runs, for a job started again in the
  // place of one that just ended); the hold is closed when nothing started.
  void StartDownload(const DownloadRequestTarget& target, bool withoutPlugin,
                     const ClientAddressKey& requester, HoldLedger::HoldId hold);

  void ProcessResult(const CompletedDownload& record);
  void HandlePluginFailure(const DownloadRequestTarget& target, const DownloadErrorRecord& error,
                           const ClientAddressKey& requester);
  void ProcessSuccessfulDownload(const DownloadRequestTarget& target,
                                 const std::optional<OpenSSLHashValue>& transferDigest,
                                 const FileLocation& file, const ClientAddressKey& requester);
  // The action's indexed downloads are queued for the requester of its list.
  void ProcessActionDownloadList(const DownloadRequestTarget& target, const FileLocation& file,
                                 const ClientAddressKey& requester);
  void ForgetActionRequests(std::uint32_t actionID);
  void BroadcastDownloadPing(const DownloadRequestTarget& target);
  static bool IsPingDue(Time time);

  DownloadSettingsProvider& settings_;
  OutgoingNotificationQueue& notifications_;
  const Event& stop_;
  DownloadCollaborators collaborators_;
  const bool direct_;
  // The round's thread only (and Start, Stop while no round runs).
  ThreadInterruptor interruptor_;
  ThreadGroup threads_;
  DownloadDialJudge dial_;
  DownloadState state_;
  DownloadCache& cache_;
  // The waiting downloads and what their bound left out, the jobs, and the asking of the parent.
  DownloadQueue queue_{*this};
  DownloadJobTable jobs_;
  ParentAsking asks_;
  std::set<DownloadRequestTarget> pluginTargets_;
  std::map<DownloadRequestTarget, DownloadErrorRecord> pluginErrors_;
  std::map<std::uint32_t, Time> actionPingTimes_;
  std::map<std::pair<std::int32_t, std::string>, Time> digestPingTimes_;
  // Written by the scheduler's thread, read and cleared by the round.
  std::atomic<Time> obsoleteCutoff_{kNoTime};
};
