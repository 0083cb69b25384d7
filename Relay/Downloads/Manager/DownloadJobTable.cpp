#include "Relay/Downloads/Manager/DownloadJobTable.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

// What a download may not share with another running at once: its URL (a URL request's excepted)
// and each digest it asks for.
std::vector<std::string> ConflictKeys(const DownloadRequestTarget& target) {
  std::vector<std::string> keys;
  if (!target.IsURLRequest() && target.URL().has_value()) {
    keys.push_back("url " + target.URL()->Text().StdString());
  }
  for (const OpenSSLHashValue& digest : target.Hashes()) {
    if (!digest.IsEmpty()) {
      keys.push_back("digest " + std::to_string(digest.AlgorithmNID()) + " " +
                     digest.Bytes().StdString());
    }
  }
  return keys;
}

// The claims of the requesters that have a job that could start now, one place each, for the
// length of a pass (HoldLedger::Claim): a hold of no unit per requester, closed as its last job
// is admitted or when the pass ends.
class WaitingClaims {
 public:
  explicit WaitingClaims(HoldLedger& jobs) : jobs_(jobs) {}
  ~WaitingClaims() {
    for (const auto& [requester, claim] : claims_) {
      jobs_.Close(claim.hold);
    }
  }
  WaitingClaims(const WaitingClaims&) = delete;
  WaitingClaims& operator=(const WaitingClaims&) = delete;

  // One more job of the requester could start now.
  void Add(const ClientAddressKey& requester) {
    Claim& claim = claims_[requester];
    if (claim.hold == 0) {
      claim.hold = jobs_.Open(requester);
      jobs_.Claim(claim.hold, 1);
    }
    ++claim.jobs;
  }
  // The hold by which the requester claims (0: none).
  HoldLedger::HoldId HoldOf(const ClientAddressKey& requester) const {
    const auto found = claims_.find(requester);
    return found == claims_.end() ? 0 : found->second.hold;
  }
  // A job of the requester was admitted, or can no longer start in this pass: once none is left,
  // the requester claims nothing.
  void Ended(const ClientAddressKey& requester) {
    const auto found = claims_.find(requester);
    if (found != claims_.end() && --found->second.jobs == 0) {
      jobs_.Close(found->second.hold);
      claims_.erase(found);
    }
  }

 private:
  struct Claim {
    HoldLedger::HoldId hold = 0;
    std::size_t jobs = 0;
  };
  HoldLedger& jobs_;
  std::map<ClientAddressKey, Claim> claims_;
};

}  // namespace

std::int64_t DownloadJobTable::TurnLength(std::uint32_t jobs, std::size_t networks) noexcept {
  if (networks <= jobs) {
    return kJobTurn;
  }
  return std::max(kLeastJobTurn, kJobTurn * static_cast<std::int64_t>(jobs) /
                                     static_cast<std::int64_t>(networks));
}

bool DownloadJobTable::Pass(DownloadQueue& queue, std::uint32_t limit,
                            DownloadJobStarter& starter) {
  using Look = NetworkTurns<WaitingDownload>::Look;
  StartGranted(limit, starter);
  const bool roomAtStart = inProgress_ < limit;
  JudgeTransfers(limit);
  // Every waiting job once, in turns, in one look at the queue: first the jobs that could start
  // now claim their places (each until it is admitted, or a job admitted before it leaves it
  // unable to start in this pass) and set the turn by the networks they wait for; then those of
  // requesters that had no turn since their last job are asked, then the others, whose admission
  // moves the turns past them.
  const std::set<ClientAddressKey> hadTurns = turnsHad_;
  WaitingClaims claims(jobs_);
  std::vector<const ClientAddressKey*> claiming(queue.Size(), nullptr);
  std::map<std::string, std::vector<std::size_t>> claimingByKey;
  std::set<AddressNetworks::Network> networks;
  std::optional<std::int64_t> turn;
  // The requesters the ledger refused in this pass: asked once a pass, not once a job, so that
  // one waiting with many jobs is not asked again and again as the pass goes on and the running
  // jobs' turns come due, and so takes no more turns than one waiting with one.
  std::set<ClientAddressKey> refused;
  TakenBack takenBack;
  bool stopped = false;
  const auto ended = [&](std::size_t position) {
    if (claiming[position] != nullptr) {
      claims.Ended(*claiming[position]);
      claiming[position] = nullptr;
    }
  };
  queue.Waiting().LookInTurns(3, [&](std::size_t sweep, std::size_t position,
                                     const ClientAddressKey& requester, WaitingDownload& waiting) {
    if (sweep == 0) {
      if (!ConflictsWithActive(waiting.target)) {
        claiming[position] = &requester;
        claims.Add(requester);
        networks.insert(AddressNetworks::WidestOf(requester));
        for (std::string& key : ConflictKeys(waiting.target)) {
          claimingByKey[std::move(key)].push_back(position);
        }
      }
      return Look::kStays;
    }
    if (hadTurns.contains(requester) != (sweep == 2)) {
      return Look::kStays;
    }
    if (!turn.has_value()) {
      turn = TurnLength(limit, networks.size());
      // Judged at least once a turn, so that the turns take no transfer that moves before those
      // that crawl are known.
      crawlWindow_ = std::min(kCrawlWindow, *turn);
    }
    stopped = stopped || starter.PassEnds();
    // A requester whose job was taken back in this pass had its turn: none of its others now.
    const bool mayAsk = !stopped && !refused.contains(requester) &&
                        (sweep == 2 || !turnsHad_.contains(requester)) &&
                        !ConflictsWithActive(waiting.target);
    const std::vector<std::string> keys = ConflictKeys(waiting.target);
    if (!mayAsk ||
        !Admit(waiting, requester, limit, claims.HoldOf(requester), *turn, starter, takenBack)) {
      if (mayAsk) {
        refused.insert(requester);
      }
      return Look::kStays;
    }
    // It claims no more, nor do the others of its URL or digests.
    ended(position);
    for (const std::string& key : keys) {
      for (const std::size_t other : claimingByKey[key]) {
        ended(other);
      }
    }
    return sweep == 2 ? Look::kTakenInTurn : Look::kTaken;
  });
  for (auto job = takenBack.rbegin(); job != takenBack.rend(); ++job) {
    queue.PutBack(job->first, std::move(job->second));
  }
  // A turn had is remembered while the requester waits, or its job taken back has yet to end.
  std::set<ClientAddressKey> waiting;
  queue.Waiting().ForEach(
      [&waiting](const ClientAddressKey& requester, const WaitingDownload&) {
        waiting.insert(requester);
      });
  for (const auto& [target, job] : running_) {
    if (jobs_.WasTakenBack(job.hold)) {
      waiting.insert(job.requester);
    }
  }
  std::erase_if(turnsHad_, [&waiting](const ClientAddressKey& requester) {
    return !waiting.contains(requester);
  });
  return !stopped && roomAtStart;
}

void DownloadJobTable::JudgeTransfers(std::uint32_t limit) {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  // The transfers by what they would lose: those that crawl, the slowest first (then the one that
  // ran longest); the bodies a take-back would begin again, by the time they still need, the least
  // first (those not judged yet, whose turn cannot have come, last).
  struct Judged {
    std::uint64_t rate;
    std::int64_t started;
    HoldLedger::HoldId hold;
    bool crawls;
    auto operator<=>(const Judged&) const = default;
  };
  std::vector<Judged> crawling;
  std::vector<std::pair<std::uint64_t, Judged>> bodies;
  for (auto& [target, job] : running_) {
    if (!job.stop || jobs_.WasTakenBack(job.hold)) {
      continue;
    }
    if (now - job.windowBegan >= crawlWindow_) {
      const std::uint64_t received = job.stop->Received();
      const std::uint64_t moved = received - job.windowReceived;
      job.rate = moved * static_cast<std::uint64_t>(kMicrosecondsPerSecond) /
                 static_cast<std::uint64_t>(now - job.windowBegan);
      job.windowBegan = now;
      job.windowReceived = received;
    }
    const bool crawls = job.rate.has_value() && *job.rate < kLeastJobBytesPerSecond;
    const Judged judged{job.rate.value_or(UINT64_MAX), job.started, job.hold, crawls};
    if (job.stop->RangeIgnored() &&
        (!job.rate.has_value() || *job.rate >= kLeastFinishingBytesPerSecond)) {
      bodies.emplace_back(job.rate.has_value() ? job.stop->Left() / *job.rate : UINT64_MAX, judged);
    } else if (crawls) {
      crawling.push_back(judged);
    }
  }
  // Spared: those that end soonest, as many as half the places; the others are judged as any.
  std::sort(bodies.begin(), bodies.end());
  const std::size_t mostSpared = std::max<std::size_t>(limit / 2, 1);
  std::vector<Judged> spared;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i < mostSpared) {
      spared.push_back(bodies[i].second);
    } else if (bodies[i].second.crawls) {
      crawling.push_back(bodies[i].second);
    }
  }
  std::sort(crawling.begin(), crawling.end());
  // The spared that need longest first, where a turn takes one.
  std::reverse(spared.begin(), spared.end());
  const auto holds = [](const std::vector<Judged>& judged) {
    std::vector<HoldLedger::HoldId> ids;
    ids.reserve(judged.size());
    for (const Judged& job : judged) {
      ids.push_back(job.hold);
    }
    return ids;
  };
  // Any job: those that crawl first at a turn, the spared last.
  preference_.first = holds(crawling);
  preference_.last = holds(spared);
  preference_.firstAtOnce = false;
  // A job known to move faster than any that crawls: every crawler at once, the spared ones that
  // crawl among them; the other spared last.
  std::vector<Judged> sparedMoving;
  for (const Judged& job : spared) {
    (job.crawls ? crawling : sparedMoving).push_back(job);
  }
  std::sort(crawling.begin(), crawling.end());
  fasterPreference_.first = holds(crawling);
  fasterPreference_.last = holds(sparedMoving);
  fasterPreference_.firstAtOnce = true;
}

bool DownloadJobTable::Admit(WaitingDownload& waiting, const ClientAddressKey& requester,
                             std::uint32_t limit, HoldLedger::HoldId claim, std::int64_t turn,
                             DownloadJobStarter& starter, TakenBack& takenBack) {
  // A free place, a transfer that crawls given at once to a job known to move faster, the max-min
  // rule, else a turn: one judgement, ordered by what each would lose.
  const bool movesFaster = waiting.rate.has_value() && *waiting.rate >= kLeastJobBytesPerSecond;
  const HoldLedger::Plan plan =
      jobs_.Judge(requester, 1, limit, HoldLedger::Admission::kTakingTurns, claim, turn,
                  movesFaster ? &fasterPreference_ : &preference_);
  std::vector<HoldLedger::HoldId> victims;
  // Reserved first: the telling below may not fail, or a job taken back would run on unseen.
  victims.reserve(std::max<std::size_t>(plan.victims.size(), 1));
  if (!jobs_.Carry(plan, [&victims](HoldLedger::HoldId victim, std::uint64_t) noexcept {
        victims.push_back(victim);
      })) {
    return false;
  }
  std::optional<DownloadRequestTarget> place;
  for (const HoldLedger::HoldId victim : victims) {
    // The requester of the job taken back had its turn from now: until its job is back in the
    // queue and after, its other jobs wait their turn behind the others', not among the jobs of
    // those that had none.
    turnsHad_.insert(jobs_.AddressOf(victim));
    const auto running = std::find_if(running_.begin(), running_.end(), [victim](const auto& job) {
      return job.second.hold == victim;
    });
    if (running != running_.end()) {
      // Its result queues it again; a plug-in's, a kept hold, is never a victim.
      if (running->second.stop) {
        running->second.stop->RequestStop();
      }
      place = running->first;
      continue;
    }
    const auto granted =
        std::find_if(granted_.begin(), granted_.end(),
                     [victim](const GrantedJob& job) { return job.hold == victim; });
    if (granted != granted_.end()) {
      // Taken back before it started: its place passes on, its hold goes at once, and it goes
      // back to the queue once the pass is over.
      GrantedJob job = std::move(*granted);
      granted_.erase(granted);
      jobs_.Close(victim);
      UnmarkActive(job.waiting.target);
      place = std::move(job.place);
      takenBack.emplace_back(job.requester, std::move(job.waiting));
    }
  }
  const HoldLedger::HoldId hold = jobs_.Open(requester);
  jobs_.AddFixed(hold, 1);
  turnsHad_.erase(requester);
  if (victims.empty() && inProgress_ < limit) {
    starter.StartJob(waiting.target, requester, hold);
  } else {
    // Its URL and digests count as active from now, so that no other job of them is admitted.
    MarkActive(waiting.target);
    granted_.push_back(GrantedJob{std::move(waiting), requester, hold, std::move(place)});
  }
  return true;
}

void DownloadJobTable::StartGranted(std::uint32_t limit, DownloadJobStarter& starter) {
  for (auto job = granted_.begin(); job != granted_.end();) {
    if (starter.PassEnds()) {
      return;
    }
    // Into the place the job taken back for it freed, once that one's result was handled.
    if ((job->place.has_value() && running_.contains(*job->place)) || inProgress_ >= limit) {
      ++job;
      continue;
    }
    const GrantedJob started = std::move(*job);
    job = granted_.erase(job);
    // Its turn begins as it starts, not as it was admitted: a job that waited for its place as
    // long as a short turn would else be taken back for the next as soon as it started, turn
    // after turn, and never run.
    jobs_.Close(started.hold);
    starter.StartJob(started.waiting.target, started.requester, 0);
  }
}

DownloadJobTable::RunningJob& DownloadJobTable::Running(const DownloadRequestTarget& target,
                                                        const ClientAddressKey& requester,
                                                        HoldLedger::HoldId hold, bool kept) {
  // Should anything below fail, Abandon finds what was made.
  RunningJob& job = running_[target];
  job = RunningJob{};
  job.requester = requester;
  if (kept) {
    // A plug-in's job cannot be stopped: its place is a kept hold, never taken back.
    jobs_.Close(hold);
    hold = 0;
  }
  job.hold = hold != 0 ? hold : kept ? jobs_.OpenKept(requester) : jobs_.Open(requester);
  if (hold == 0) {
    jobs_.AddFixed(job.hold, 1);
  }
  job.started = CurrentClock().MonotonicMicroseconds();
  job.windowBegan = job.started;
  MarkActive(target);
  ++inProgress_;
  return job;
}

void DownloadJobTable::Run(const DownloadRequestTarget& target, const ClientAddressKey& requester,
                           HoldLedger::HoldId hold, std::shared_ptr<DownloadJobStop> stop) {
  Running(target, requester, hold, false).stop = std::move(stop);
}

void DownloadJobTable::RunPlugin(const DownloadRequestTarget& target,
                                 const ClientAddressKey& requester, HoldLedger::HoldId hold) {
  Running(target, requester, hold, true);
}

void DownloadJobTable::Abandon(const DownloadRequestTarget& target, HoldLedger::HoldId hold) {
  jobs_.Close(hold);
  if (const auto job = running_.find(target); job != running_.end()) {
    jobs_.Close(job->second.hold);
    running_.erase(job);
  }
  UnmarkActive(target);
}

DownloadJobTable::Ended DownloadJobTable::End(const DownloadRequestTarget& target) {
  UnmarkActive(target);
  Ended ended;
  if (const auto job = running_.find(target); job != running_.end()) {
    ended.requester = job->second.requester;
    ended.takenBack = jobs_.WasTakenBack(job->second.hold);
    ended.rate = job->second.rate;
    jobs_.Close(job->second.hold);
    running_.erase(job);
  }
  return ended;
}

void DownloadJobTable::ResultsHandled(std::size_t count) {
  VYD_REQUIRE(inProgress_ >= count);
  inProgress_ -= static_cast<std::uint32_t>(count);
}

void DownloadJobTable::GiveBackGranted(DownloadQueue& queue) {
  while (!granted_.empty()) {
    GrantedJob& job = granted_.back();
    UnmarkActive(job.waiting.target);
    jobs_.Close(job.hold);
    queue.PutBack(job.requester, std::move(job.waiting));
    granted_.pop_back();
  }
}

void DownloadJobTable::ForgetAction(std::uint32_t actionID) {
  std::erase_if(granted_, [&](const GrantedJob& job) {
    if (job.waiting.target.ActionID() != actionID) {
      return false;
    }
    UnmarkActive(job.waiting.target);
    jobs_.Close(job.hold);
    return true;
  });
}

void DownloadJobTable::Clear() noexcept {
  for (const GrantedJob& job : granted_) {
    jobs_.Close(job.hold);
  }
  granted_.clear();
  for (const auto& [target, job] : running_) {
    jobs_.Close(job.hold);
  }
  running_.clear();
  turnsHad_.clear();
  activeKeys_.clear();
  inProgress_ = 0;
}

bool DownloadJobTable::ConflictsWithActive(const DownloadRequestTarget& target) const {
  const std::vector<std::string> keys = ConflictKeys(target);
  return std::any_of(keys.begin(), keys.end(),
                     [this](const std::string& key) { return activeKeys_.contains(key); });
}

void DownloadJobTable::MarkActive(const DownloadRequestTarget& target) {
  for (std::string& key : ConflictKeys(target)) {
    activeKeys_.insert(std::move(key));
  }
}

void DownloadJobTable::UnmarkActive(const DownloadRequestTarget& target) {
  for (const std::string& key : ConflictKeys(target)) {
    activeKeys_.erase(key);
  }
}
