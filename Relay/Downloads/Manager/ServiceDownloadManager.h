#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Relay/Downloads/Manager/CompletedDownload.h"
#include "Relay/Downloads/Manager/DownloadDialJudge.h"
#include "Relay/Downloads/Manager/DownloadHandOver.h"
#include "Relay/Downloads/Manager/DownloadJobStop.h"
#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Relay/Downloads/Manager/Downloader.h"
#include "Relay/Downloads/Manager/NetworkTurns.h"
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

// The relay's one download hub. Producers (the DownloadRequest and mirror plug-ins, the parent's
// download pings, the upstream requester, the transfers and plug-ins with their results) only
// append to hand-over lists under the lock; every decision is taken in DoWork, one round per
// "GatherMain" pass: resets, obsolete rows, the DownloadRequests' targets (those their request
// recorded REQUEST_SUBMITTED asked of the parent; those it recorded COMPLETED, being cached,
// pinged, or queued when the cache lost them meanwhile), queue requests, due retries, starts
// within "MaxDownloadJobs", results (verified and moved into the cache, then pinged, at most once
// per action or digest in 600 s), the transfers' failures said (Downloader::SayRoundFailures),
// ping expiry, the import of older state and the whitelist
// reload. The status of record of every download is its DownloadState row; memory only carries
// work between threads and rounds, so a restart rebuilds everything from the rows.
// A target asked of the parent is fetched once the parent says it has it (its answer or its ping,
// QueueMode::kRetryNow), or once the retry interval passed without its word: a child's miss of it
// meanwhile queues nothing while the parent answers requests (UpstreamDownloadRequester::
// IsParentAnswering; one that does not leaves the miss to be fetched at once). Until its word the
// target is asked again, after kFirstWordWait and twice as long each time up to kLongestWordWait,
// so that it is fetched within seconds of the parent having it also where no ping comes (a parent
// that does not know this relay as its child); the word (a queue request kRetryNow) ends the
// asking whether the queue takes the target or, full, leaves its row as it was. The parent is
// asked one request at a time (UpstreamDownloadRequester::IsAsking): a round asks, after it
// handled the queue requests (so that a word handed over ends the asking first), only once the
// request before ended, by its answer, its failure (a parent that sends nothing, at the inactivity
// time-out) or its deadline (one that sends), for everything due in one request of at most
// kMostDownloadRequestTargets; a parent that never answers holds one. A target waits for its word
// the retry interval from the first request that carried it, not from its submission. A relay
// without a parent (UpstreamDownloadRequester::HasParent) fetches what it is asked itself, at
// once. So a download asked through a tree is fetched from its origin once, by the relay whose
// parent has it or lets it fetch it, or that has no parent, and from parent to child below. A
// round takes the
// hand-over's targets in bounded steps, so that a flood of them never holds the gather loop: the
// requests' targets whole request by request up to kMostDownloadRequestTargets
// (DownloadRequestProtocol.h: what one request to the parent carries), the queue requests up to as
// many, whose writes are one transaction.
//
// Download jobs: at most "MaxDownloadJobs" run at once (DownloadSettingsProvider.h: by default a
// bound fitted to the machine), each on a thread of the manager's group or in a plug-in's batch;
// the others wait in the queue, holding no thread. The queue holds at most kMostQueuedDownloads
// (and the jobs taken back that go back to it), so that a flood of downloads asked, each recorded,
// never grows the memory without bound: beyond it a network's download is queued only in the place
// of the newest of the network with the most waiting, which is suspended (MakeRoomFor); else its
// row stays as it was. What was so left out (suspended, or not queued) is kept in memory by its
// requester, up to as many (LeaveOut), and comes back at the start of the next rounds, in turns by
// network, as soon as the queue has room for its network's (RequeueLeftOut): its network waits
// with at least two fewer than the one with the most, whose newest then gives way. The suspended
// that none keeps come back as the relay's own in the rounds that find room (QueueDueRetries, after
// the due retries), as those left at the start do. Every job
// has a requester: the client address that asked for it (a child's DownloadRequest, a GET of the
// download mirror; RequestDownloads' requester), or kRelayItself for what the relay asks itself
// (the parent's pings, due retries, downloads resumed at start). Each job from its admission until
// its result is handled is a hold of one unit of a ledger (HoldLedger.h) under its requester, by
// network prefix levels, and the ledger's judgement alone admits a waiting job (Judge,
// kTakingTurns): while a pass lasts, each requester with a job that could start now claims a place,
// so that a free place goes first to the network holding least; else a job is taken back from the
// network holding the most while it would still hold strictly more than the asker's once it got the
// job; else, networks that hold as much take turns: the job held longest, for a turn at least, of a
// network holding more than the asker's (so many networks holding one job each cannot keep every
// job from another for ever). A turn is kJobTurn while no more networks wait than jobs may run, and
// shortens as more wait (TurnLength), so that every network waiting gets a turn within about
// kJobTurn, down to kLeastJobTurn (beyond kJobTurn / kLeastJobTurn networks a job, the round grows
// with them); a job taken back resumes its progress file where its source allows a range.
// Transfers that move go before those that crawl (JudgeTransfers): when no place is free, a
// transfer that received less than kLeastJobBytesPerSecond over its last window (kCrawlWindow, or
// the turn when shorter, so that it is judged before its turn comes) gives its
// job to a waiting job of a network that holds fewer than its own, before the max-min rule or a
// turn takes one that moves; and a body whose source sent the whole file to a resumed attempt (it
// ignores Range, so a take-back throws its bytes away) is a kept hold while it moves (not judged
// yet, or at the least rate at least) and needs no more than another kJobTurn at its rate to end:
// no turn takes it, and its turn so grows to what it needs. A
// plug-in's job, which cannot be stopped, is a kept hold: never taken back. The bound holds on
// every road that starts a job: a job admitted by taking another back waits until that one's thread
// has ended and starts in the place it freed; a job admitted into a free place starts at once
// (waiting, should a place the ledger sees free still run a job taken back, for any place to free).
// A running job taken back is stopped (its transfer ends DownloadSuspended, its progress file kept
// to be resumed) and queued again; one admitted and taken back before it started goes back to the
// queue at once. Every hold is given back as its job ends, is queued again, or is dropped by a
// reset or a stop. The queue is taken in turns by network (NetworkTurns.h), first the jobs of
// requesters whose last job was not taken back for another (they have had no turn since), then the
// others: so a network with a job waiting and none running gets the next place that frees before
// networks that hold jobs (the claims) or had their turn, whatever order the requests came in; the
// others take them going on after the network that had the last turn, so that each is reached in
// its turn however many jobs it has waiting. A requester has had its turn from the moment its job
// is taken back, not from the pass that handles that job's end, so that it takes no other's job
// with another of its own meanwhile; and the ledger is asked once a pass for each requester, not
// once for each of its jobs, so that one waiting with many jobs, asked again as the pass goes on
// and the running jobs' turns come due, takes no more turns than one waiting with one. A job's
// turn counts from its start, not from its admission while it waited for the place it took. So
// one requester's slow downloads hold no more than their share while others wait, and all of them
// while nobody else asks. Each transfer keeps its own least rate and bounds (RelayDownloader.h).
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
                               public ObsoleteDownloadCutoff {
 public:
  // How long a job runs before a network that holds less than its own may take it back for a turn,
  // while no more networks wait than jobs may run; the least turn however many wait.
  static constexpr std::int64_t kJobTurn = HoldLedger::kTurn;
  static constexpr std::int64_t kLeastJobTurn = 1'000'000;
  // A transfer crawls when it received less than kLeastJobBytesPerSecond over its last
  // kCrawlWindow (the least rate of a body the server reads: twice the exchanges' own): it gives
  // its job to a waiting job of a network that holds fewer before any transfer that moves does.
  static constexpr std::uint64_t kLeastJobBytesPerSecond = 2 * 1024;
  static constexpr std::int64_t kCrawlWindow = 5'000'000;
  // A target asked of the parent is asked again after kFirstWordWait while the parent gives no
  // word, then twice as long each time up to kLongestWordWait, until the retry interval passed;
  // at most kMostAwaitingWord targets so (the others wait for a word, or the retry interval).
  static constexpr std::int64_t kFirstWordWait = 1'000'000;
  static constexpr std::int64_t kLongestWordWait = 16'000'000;
  static constexpr std::size_t kMostAwaitingWord = 1000;
  // The most downloads that wait in the queue, beside the jobs taken back that go back to it.
  static constexpr std::size_t kMostQueuedDownloads = 4096;

  // The turn when `networks` networks (the widest level) have a job waiting for `jobs` places:
  // kJobTurn × jobs / networks, so that the jobs go round them all in about kJobTurn, within
  // kLeastJobTurn and kJobTurn.
  static std::int64_t TurnLength(std::uint32_t jobs, std::size_t networks) noexcept;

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
  std::uint32_t InProgressCount() const noexcept override { return inProgress_; }
  // The targets waiting to start, by network and address, each address's in order. The round's
  // thread.
  std::vector<DownloadRequestTarget> QueueForTest();
  // The networks and addresses the jobs' ledger keeps, and the jobs it holds. The round's thread.
  std::size_t JobNetworksForTest() const noexcept { return jobs_.NetworkCountForTest(); }
  std::uint64_t HeldJobsForTest() const noexcept { return jobs_.Total(); }

 private:
  using QueueRequest = DownloadHandOver::QueueRequest;
  static constexpr Time kNoTime = INT64_MIN;
  // A job that runs: its requester, its hold of the jobs' ledger, its stop (none for a plug-in's,
  // which ends with its batch) and when it started (monotonic).
  // The transfer's rate (bytes a second) as judged over its last window, which began at
  // `windowBegan` with `windowReceived` bytes received (none judged before its first window is
  // over); whether its hold is kept for a body a take-back would begin again (JudgeTransfers).
  struct RunningJob {
    ClientAddressKey requester;
    HoldLedger::HoldId hold = 0;
    std::shared_ptr<DownloadJobStop> stop;
    std::int64_t started = 0;
    std::int64_t windowBegan = 0;
    std::uint64_t windowReceived = 0;
    std::optional<std::uint64_t> rate;
    bool kept = false;
  };
  // A download left out at the queue's bound, and how it is to be queued.
  struct LeftOut {
    DownloadRequestTarget target;
    QueueMode mode = QueueMode::kNormal;
  };
  // What TryQueue did.
  enum class Queued { kQueued, kNotAllowed, kNoRoom };
  // A job the ledger admitted that waits for its place: the running job taken back for it, until
  // that one's result was handled (none: any place, as the bound allows).
  struct GrantedJob {
    DownloadRequestTarget target;
    ClientAddressKey requester;
    HoldLedger::HoldId hold = 0;
    std::optional<DownloadRequestTarget> place;
  };

  bool IsStopping() const;
  // The stop event's check inside a step: sets the interruptor's flag when it is set.
  bool StopHere();

  void ProcessResetRequests();
  void ClearAll();
  void DeleteObsoleteDownloads();
  void ProcessNewRequests();
  // Appends the targets of awaitingWord_ due to be asked again, while `targets` has room for them
  // in one request, and forgets those that got their word or waited the retry interval.
  void AskAgainForWord(std::int64_t now, std::vector<DownloadRequestTarget>& targets,
                       std::vector<ClientAddressKey>& requesters);
  void QueueRequestsThenAsk();
  void ProcessQueueRequests();
  // Asks the parent, unless a request to it has not ended yet (UpstreamDownloadRequester::
  // IsAsking), for the targets of askOnce_ and those of awaitingWord_ due (AskAgainForWord), in one
  // request of at most kMostDownloadRequestTargets.
  void AskParent();
  void QueueDueRetries();
  void StartQueuedDownloads();
  void ProcessResults();
  void SayTransferFailures();
  void ExpirePingTimes();
  // Reloads the whitelist; once it changed, queues again the downloads the judge refused (at most
  // kMostDownloadRequestTargets), at once.
  void ReloadWhitelist();

  // Queues the target for the requester when its row allows it and the queue has room for it
  // (MakeRoomFor); else leaves its row as it was, and when only room lacked, leaves it out
  // (LeaveOut). Whether it queued it.
  bool QueueDownload(const DownloadRequestTarget& target, QueueMode mode,
                     const ClientAddressKey& requester);
  // QueueDownload without leaving out.
  Queued TryQueue(const DownloadRequestTarget& target, QueueMode mode,
                  const ClientAddressKey& requester);
  // Keeps a download the full queue had no room for, to be queued in its network's turn once the
  // queue has room for it (RequeueLeftOut); at most kMostQueuedDownloads, the newest of the
  // network with the most left out giving way for a network with fewer.
  void LeaveOut(const DownloadRequestTarget& target, QueueMode mode,
                const ClientAddressKey& requester);
  // Queues the downloads left out, in turns by network, while the queue has room for each
  // network's (MakeRoomFor: the network waiting with the most has at least two more); those
  // whose rows no longer allow it are forgotten.
  void RequeueLeftOut();
  // Whether the queue has room for one more of the requester's: below kMostQueuedDownloads, or
  // at it once the newest of the network with the most waiting was suspended (NetworkTurns::
  // TakeNewestForFewer), which is when the requester's network has at least two fewer.
  bool MakeRoomFor(const ClientAddressKey& requester);
  bool MayQueue(const DownloadRequestTarget& target, QueueMode mode,
                const std::optional<DownloadStateRecord>& record) const;
  // Runs `work` in one transaction of the manager's connection, committing what it did.
  template <class Work>
  void InOneTransaction(Work&& work);
  bool ConflictsWithActiveDownload(const DownloadRequestTarget& target) const;
  // Adds the target's URL and digests to the active keys, or removes them.
  void MarkActive(const DownloadRequestTarget& target);
  void UnmarkActive(const DownloadRequestTarget& target);
  // Asks the ledger for a place for the waiting job (the class), `waiting` the hold by which its
  // requester claims one, `turn` the pass's TurnLength: a free place or the max-min rule, else a
  // transfer that crawls (TakeCrawlerFor), else a turn; admitted, takes back what was chosen,
  // notes that the requester of each job taken back had its turn, and starts the job, or grants
  // it its place. The granted jobs taken back go to `takenBack`, for the queue once the pass is
  // over. False when the ledger refused.
  bool AdmitJob(DownloadRequestTarget& target, const ClientAddressKey& requester,
                std::uint32_t limit, HoldLedger::HoldId waiting, std::int64_t turn,
                std::vector<std::pair<ClientAddressKey, DownloadRequestTarget>>& takenBack);
  // Judges each running transfer's rate once its window is over, keeps the hold of a body that a
  // take-back would begin again from byte 0 while it moves (unjudged yet, or at the least rate at
  // least, and needing no more than another kJobTurn at its rate to end), and lists those that
  // crawl, the slowest first.
  void JudgeTransfers();
  // The hold of the transfer that crawls that gives its job to the requester: of a network other
  // than its own that holds more; 0 when none.
  HoldLedger::HoldId TakeCrawlerFor(const ClientAddressKey& requester);
  // Starts the granted jobs whose places are free, within the limit.
  void StartGranted(std::uint32_t limit);
  // Starts the job with its hold (0: one is opened, for a job restarted in the place of one that
  // just ended); the hold is closed when nothing started.
  void StartDownload(const DownloadRequestTarget& target, bool withoutPlugin,
                     const ClientAddressKey& requester, HoldLedger::HoldId hold);
  // Puts a job taken back for another's turn (running or granted) back in the queue, first of its
  // requester's (AdmitJob noted its turn as it took it back).
  void RequeueTakenBack(const DownloadRequestTarget& target, const ClientAddressKey& requester);
  // Puts the granted jobs back at the front of the queue, giving their holds back.
  void RequeueGranted();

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
  std::uint32_t inProgress_ = 0;
  ThreadInterruptor interruptor_;
  ThreadGroup threads_;
  DownloadDialJudge dial_;
  DownloadState state_;
  DownloadCache& cache_;
  // The waiting jobs by requester, the running ones and the jobs' ledger (the class).
  NetworkTurns<DownloadRequestTarget> queue_;
  std::map<DownloadRequestTarget, RunningJob> running_;
  std::deque<GrantedJob> granted_;
  HoldLedger jobs_;
  // The requesters whose last job was taken back for another's (they had their turn, from the
  // take-back), while they have jobs in the queue or that job has yet to end, until one of theirs
  // is admitted again.
  std::set<ClientAddressKey> turnsHad_;
  // The running transfers that crawl, the slowest first (JudgeTransfers), judged over windows of
  // kCrawlWindow, or of the last pass's turn when shorter.
  std::vector<DownloadRequestTarget> crawling_;
  std::int64_t crawlWindow_ = kCrawlWindow;
  // The downloads left out at the queue's bound (LeaveOut).
  NetworkTurns<LeftOut> leftOut_;
  // What the running and granted jobs may not share with another (their URLs and digests).
  std::set<std::string> activeKeys_;
  // Whether a download may wait suspended for room in the queue (suspended for another network's,
  // or not queued at the start), and whether the full queue was said since it was last half empty.
  bool suspendedWaiting_ = false;
  bool queueFullSaid_ = false;
  // The targets asked of the parent that wait for its word (its answer "Available" or its ping),
  // each with its requester, when a request first carried it (none while a request held by the
  // parent keeps it waiting: the retry interval counts from its first ask), and when and after how
  // long it is asked again (monotonic). At most kMostAwaitingWord.
  struct AwaitingWord {
    ClientAddressKey requester;
    std::optional<std::int64_t> asked;
    std::int64_t next = 0;
    std::int64_t wait = 0;
  };
  std::map<DownloadRequestTarget, AwaitingWord> awaitingWord_;
  // The targets submitted beyond kMostAwaitingWord (at most kMostDownloadRequestTargets, the
  // others not asked), asked once with the next request, then waiting for a word or the retry
  // interval.
  std::vector<std::pair<DownloadRequestTarget, ClientAddressKey>> askOnce_;
  std::set<DownloadRequestTarget> pluginTargets_;
  std::map<DownloadRequestTarget, DownloadErrorRecord> pluginErrors_;
  std::map<std::uint32_t, Time> actionPingTimes_;
  std::map<std::pair<std::int32_t, std::string>, Time> digestPingTimes_;
  // Written by the scheduler's thread, read and cleared by the round.
  std::atomic<Time> obsoleteCutoff_{kNoTime};
};
