#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Relay/Downloads/Manager/DownloadJobStop.h"
#include "Relay/Downloads/Manager/DownloadQueue.h"
#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// What the job table has its owner do as it admits jobs. Ownership: borrowed for a call.
// Threads: the download round's.
class DownloadJobStarter {
 public:
  virtual ~DownloadJobStarter() = default;
  // Starts the admitted job, whose hold the table opened (0: none yet), and tells the table what
  // runs (DownloadJobTable::Run, RunPlugin) or that nothing does (Abandon). May not touch the
  // queue.
  virtual void StartJob(const DownloadRequestTarget& target, const ClientAddressKey& requester,
                        HoldLedger::HoldId hold) = 0;
  // Whether the pass must end now: the stop event was set (which stops the transfers too), or the
  // transfers were asked to stop.
  virtual bool PassEnds() = 0;
};

// The download jobs: at most "MaxDownloadJobs" run at once, shared by network, and the jobs
// admitted that wait for their place. Each job from its admission until its result is handled is
// a hold of one unit of a ledger (HoldLedger.h) under its requester, by network prefix levels, and
// the ledger's judgement alone admits a waiting job (Judge, kTakingTurns): while a pass lasts, each
// requester with a job that could start now claims a place, so that a free place goes first to the
// network holding least; else a job is taken back from the network holding the most while it
// would still hold strictly more than the asker's once it got the job; else, networks that hold as
// much take turns: the job held longest, for a turn at least, of a network holding more than the
// asker's (so many networks holding one job each cannot keep every job from another for ever). A
// turn is kJobTurn while no more networks wait than jobs may run, and shortens as more wait
// (TurnLength), so that every network waiting gets a turn within about kJobTurn, down to
// kLeastJobTurn; a job taken back resumes its progress file where its source allows a range.
//
// What a transfer would lose orders who gives way, handed to the ledger as its preference (one
// comparison of who holds more, the ledger's): each running transfer's rate is judged over its
// last window (kCrawlWindow, or the turn when shorter, so that it is judged before its turn
// comes). One that received less than kLeastJobBytesPerSecond crawls: it is taken first at a turn
// and within its network, and gives its job at once (before the max-min rule or a turn) to a
// waiting job of a network that holds fewer whose rate is known to be above it (the rate of its
// last run, WaitingDownload; a job never run, or one that crawled, takes no crawler's job but at a
// turn), slowest first. A body whose source sent the whole file to a resumed attempt (it ignores
// Range, so a take-back throws its bytes away) is spared while it moves (not judged yet, or at
// kLeastFinishingBytesPerSecond at least, the least rate of every transfer), however many turns it
// takes: taken last within its network, at a turn only once every job that may go is spared (the
// one that needs longest first), and at once only for a job known to move faster. At most half the
// places are so spared, the bodies that end soonest at their rates, so that the other half goes
// round the networks waiting however many bodies never end (a source that sends without end and
// ignores Range). A plug-in's job, which cannot be stopped, is a kept hold: never taken back.
//
// The bound holds on every road that starts a job: a job admitted by taking another back waits
// until that one's result was handled and starts in the place it freed; a job admitted into a free
// place starts at once (waiting, should a place the ledger sees free still run a job taken back,
// for any place to free). A running job taken back is stopped (its transfer ends
// DownloadSuspended, its progress file kept to be resumed) and queued again with its rate; one
// admitted and taken back before it started goes back to the queue at once. Every hold is given
// back as its job ends, is queued again, or is dropped by a reset or a stop.
//
// The queue is looked at in turns by network (NetworkTurns.h), first the jobs of requesters whose
// last job was not taken back for another (they have had no turn since), then the others: so a
// network with a job waiting and none running gets the next place that frees before networks that
// hold jobs or had their turn; the others take them going on after the network that had the last
// turn. A requester has had its turn from the moment its job is taken back, so that it takes no
// other's job with another of its own meanwhile; and the ledger is asked once a pass for each
// requester, so that one waiting with many jobs takes no more turns than one waiting with one. A
// job's turn counts from its start, not from its admission while it waited for its place.
// Costs: a pass looks at every waiting job three times, asks the ledger once per requester, and
// judges every running transfer.
// Ownership: owns the jobs' ledger and records; the transfers share each job's stop.
// Threads: the download round's (and Start, Stop while no round runs).
class DownloadJobTable {
 public:
  // How long a job runs before a network that holds less than its own may take it back for a turn,
  // while no more networks wait than jobs may run; the least turn however many wait.
  static constexpr std::int64_t kJobTurn = HoldLedger::kTurn;
  static constexpr std::int64_t kLeastJobTurn = 1'000'000;
  // A transfer crawls when it received less than kLeastJobBytesPerSecond over its last
  // kCrawlWindow (the least rate of a body the server reads: twice the exchanges' own).
  static constexpr std::uint64_t kLeastJobBytesPerSecond = 2 * 1024;
  static constexpr std::int64_t kCrawlWindow = 5'000'000;
  // The least rate at which every transfer goes on (its own bound, over 30 s): a body a take-back
  // would begin again is spared while it moves at this rate at least.
  static constexpr std::uint64_t kLeastFinishingBytesPerSecond = 1024;

  // The turn when `networks` networks (the widest level) have a job waiting for `jobs` places:
  // kJobTurn × jobs / networks, so that the jobs go round them all in about kJobTurn, within
  // kLeastJobTurn and kJobTurn.
  static std::int64_t TurnLength(std::uint32_t jobs, std::size_t networks) noexcept;

  DownloadJobTable() = default;
  DownloadJobTable(const DownloadJobTable&) = delete;
  DownloadJobTable& operator=(const DownloadJobTable&) = delete;

  // One pass within `limit` jobs: starts the granted jobs whose places are free, judges the running
  // transfers, then looks at every waiting job of `queue` in turns once and admits what the ledger
  // admits, starting it (`starter`) or granting it its place; the jobs taken back before they
  // started go back to the queue once the pass is over. Whether a place was free at the start and
  // no stop came (the plug-ins' batch may start).
  bool Pass(DownloadQueue& queue, std::uint32_t limit, DownloadJobStarter& starter);

  // What the owner started for an admitted job (StartJob, or a job started again at once): a
  // transfer with its stop, or a plug-in's job; `hold` as given (0: one is opened).
  void Run(const DownloadRequestTarget& target, const ClientAddressKey& requester,
           HoldLedger::HoldId hold, std::shared_ptr<DownloadJobStop> stop);
  void RunPlugin(const DownloadRequestTarget& target, const ClientAddressKey& requester,
                 HoldLedger::HoldId hold);
  // Nothing started for the job: its hold is closed and its URL and digests are free again.
  void Abandon(const DownloadRequestTarget& target, HoldLedger::HoldId hold);

  // How a job's run ended, as its result is handled: its requester (kRelayItself for a target the
  // table does not know), whether it was taken back, and its rate when judged.
  struct Ended {
    ClientAddressKey requester = kRelayItself;
    bool takenBack = false;
    std::optional<std::uint64_t> rate;
  };
  // A job's result is handled: its hold closed, its URL and digests free again.
  Ended End(const DownloadRequestTarget& target);
  // `count` results were handled: as many jobs no longer run.
  void ResultsHandled(std::size_t count);

  // Puts the granted jobs back before their requesters' others in the queue, giving their holds
  // back.
  void GiveBackGranted(DownloadQueue& queue);
  // Drops the granted jobs of the action, giving their holds back.
  void ForgetAction(std::uint32_t actionID);
  // Forgets every job and hold (a reset: the transfers have ended).
  void Clear() noexcept;

  // Whether the target shares its URL or a digest with a running or granted job.
  bool ConflictsWithActive(const DownloadRequestTarget& target) const;
  // Jobs started whose result has not been handled yet.
  std::uint32_t InProgress() const noexcept { return inProgress_; }

  // The networks and addresses the ledger keeps, and the jobs it holds.
  std::size_t NetworkCountForTest() const noexcept { return jobs_.NetworkCountForTest(); }
  std::uint64_t HeldForTest() const noexcept { return jobs_.Total(); }

 private:
  // A job that runs: its requester, its hold, its stop (none for a plug-in's, which ends with its
  // batch) and when it started (monotonic); its transfer's rate as judged over its last window,
  // which began at `windowBegan` with `windowReceived` bytes received (none before its first
  // window is over).
  struct RunningJob {
    ClientAddressKey requester;
    HoldLedger::HoldId hold = 0;
    std::shared_ptr<DownloadJobStop> stop;
    std::int64_t started = 0;
    std::int64_t windowBegan = 0;
    std::uint64_t windowReceived = 0;
    std::optional<std::uint64_t> rate;
  };
  // A job the ledger admitted that waits for its place: the running job taken back for it, until
  // that one's result was handled (none: any place, as the bound allows).
  struct GrantedJob {
    WaitingDownload waiting;
    ClientAddressKey requester;
    HoldLedger::HoldId hold = 0;
    std::optional<DownloadRequestTarget> place;
  };
  using TakenBack = std::vector<std::pair<ClientAddressKey, WaitingDownload>>;

  // Starts the granted jobs whose places are free, within the limit.
  void StartGranted(std::uint32_t limit, DownloadJobStarter& starter);
  // Judges each running transfer's rate once its window is over, and makes the ledger's
  // preferences of the pass from what each would lose (the class), within `limit` places.
  void JudgeTransfers(std::uint32_t limit);
  // Asks the ledger for a place for the waiting job, `claim` the hold by which its requester
  // claims one, `turn` the pass's TurnLength; admitted, takes back what was chosen, notes that the
  // requester of each job taken back had its turn, and starts the job, or grants it its place.
  // The granted jobs taken back go to `takenBack`. False when the ledger refused.
  bool Admit(WaitingDownload& waiting, const ClientAddressKey& requester, std::uint32_t limit,
             HoldLedger::HoldId claim, std::int64_t turn, DownloadJobStarter& starter,
             TakenBack& takenBack);
  // Adds the target's URL and digests to the active keys, or removes them.
  void MarkActive(const DownloadRequestTarget& target);
  void UnmarkActive(const DownloadRequestTarget& target);
  // A job of the requester runs under `hold` (0: one is opened; `kept` for a plug-in's).
  RunningJob& Running(const DownloadRequestTarget& target, const ClientAddressKey& requester,
                      HoldLedger::HoldId hold, bool kept);

  HoldLedger jobs_;
  std::map<DownloadRequestTarget, RunningJob> running_;
  std::deque<GrantedJob> granted_;
  std::uint32_t inProgress_ = 0;
  // The requesters whose last job was taken back for another's (they had their turn, from the
  // take-back), while they have jobs in the queue or that job has yet to end, until one of theirs
  // is admitted again.
  std::set<ClientAddressKey> turnsHad_;
  // The ledger's preferences of the pass (JudgeTransfers): for a job known to move at
  // kLeastJobBytesPerSecond at least, and for any other.
  HoldLedger::Preference fasterPreference_;
  HoldLedger::Preference preference_;
  // The window the transfers are judged over: kCrawlWindow, or the last pass's turn when shorter.
  std::int64_t crawlWindow_ = kCrawlWindow;
  // What the running and granted jobs may not share with another (their URLs and digests).
  std::set<std::string> activeKeys_;
};
