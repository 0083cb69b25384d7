#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class DownloadSettingsProvider;
class DownloadState;
class ThreadGroup;
class ThreadInterruptor;
class UpstreamDownloadRequester;

// The asking of the parent for the targets children asked of this relay (recorded
// REQUEST_SUBMITTED): each is asked until the parent's word (its answer "Available" or its ping,
// which the round hands in as a queue request, Heard), after kFirstWordWait and twice as long each
// time up to kLongestWordWait, so that it is fetched within seconds of the parent having it also
// where no ping comes (a parent that does not know this relay as its child), until the retry
// interval passed without word (a child's miss then fetches it here). At most kMostAwaitingWord
// targets are so asked again; those submitted beyond are asked once with the next request (at
// most kMostDownloadRequestTargets), then wait for a word or the retry interval. The parent is
// asked one request at a time (UpstreamDownloadRequester::IsAsking): an ask goes only once the
// request before ended, by its answer, its failure (a parent that sends nothing, at the inactivity
// time-out) or its deadline (one that sends), for everything due, in one request of at most
// kMostDownloadRequestTargets; a parent that never answers holds one. A target waits for its word
// the retry interval from the first request that carried it, not from its submission, so that one
// submitted while a request was held goes in the next.
// Ownership: borrows the requester, the download state and the settings, which outlive it.
// Threads: the download round's.
class ParentAsking {
 public:
  // A target asked of the parent is asked again after kFirstWordWait while the parent gives no
  // word, then twice as long each time up to kLongestWordWait, until the retry interval passed;
  // at most kMostAwaitingWord targets so.
  static constexpr std::int64_t kFirstWordWait = 1'000'000;
  static constexpr std::int64_t kLongestWordWait = 16'000'000;
  static constexpr std::size_t kMostAwaitingWord = 1000;

  ParentAsking(UpstreamDownloadRequester& upstream, DownloadState& state,
               DownloadSettingsProvider& settings) noexcept
      : upstream_(upstream), state_(state), settings_(settings) {}
  ParentAsking(const ParentAsking&) = delete;
  ParentAsking& operator=(const ParentAsking&) = delete;

  // The targets a step of the round took, recorded REQUEST_SUBMITTED, each with its requester:
  // due to be asked at once (monotonic `now`).
  void Submitted(const std::map<DownloadRequestTarget, ClientAddressKey>& submitted,
                 std::int64_t now);
  // The parent's word for the target came, or it was queued: it is asked no more.
  void Heard(const DownloadRequestTarget& target) { awaitingWord_.erase(target); }
  // Asks the parent, unless a request to it has not ended yet, for the targets asked once and
  // those due to be asked again (monotonic `now`), in one request on a thread of `threads`; those
  // that got their word meanwhile (their row no longer REQUEST_SUBMITTED) or waited the retry
  // interval are forgotten.
  void Ask(std::int64_t now, ThreadGroup& threads, ThreadInterruptor& interruptor);
  // Forgets every target (a relay that fetches itself, a reset).
  void Clear() noexcept;

 private:
  // Appends the targets awaiting word due to be asked again, while `targets` has room for them in
  // one request, and forgets those that got their word or waited the retry interval.
  void AskAgainForWord(std::int64_t now, std::vector<DownloadRequestTarget>& targets,
                       std::vector<ClientAddressKey>& requesters);

  UpstreamDownloadRequester& upstream_;
  DownloadState& state_;
  DownloadSettingsProvider& settings_;
  // The targets asked of the parent that wait for its word, each with its requester, when a
  // request first carried it (none yet while a request held by the parent keeps it waiting), and
  // when and after how long it is asked again (monotonic).
  struct AwaitingWord {
    ClientAddressKey requester;
    std::optional<std::int64_t> asked;
    std::int64_t next = 0;
    std::int64_t wait = 0;
  };
  std::map<DownloadRequestTarget, AwaitingWord> awaitingWord_;
  // The targets submitted beyond kMostAwaitingWord, asked once with the next request.
  std::vector<std::pair<DownloadRequestTarget, ClientAddressKey>> askOnce_;
};
