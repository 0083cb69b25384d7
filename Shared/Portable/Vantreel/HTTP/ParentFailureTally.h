#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

// Sums the failed exchanges with the relay's parent of a road of many URLs (the downloads'
// transfers, a URL each), so that they are said in one line a round instead of one line a URL.
// A request whose options carry a tally (HTTPRequestOptions::failureTally) says no line of its
// own: the parent requester's ParentFailureLog classifies its failure as any other's (the kind and
// the words; the parent's URLs only) and counts it here. The road's round then calls SayRound,
// which says, for each parent setting and kind counted since its last call, one line on
// "critical":
//   "{road}: {count} requests to the parent relay failed this round: {words} (such as {url}, ...)
//   (setting {setting})"
// with the words of the first failure of that kind in the round and the first kExamples URLs
// (as ParentFailureLog shows them: without query, the password masked). Once an outage: a setting
// and kind said is said again only in a round after a request of the tally to that setting's
// parent succeeded (NoteSuccess); until then its rounds say nothing, as ParentFailureLog's lines.
// Bounded: the kinds are ParentFailureLog's (a client code, a status, an answer or head too large)
// and the settings are the parent settings, so what a round counts and what is said are bounded
// by them, however many URLs fail.
// A piece of the road's work that tries several sources (a download: the parent's mirror, then
// its own URL) counts its requests in a tally of its own made on the road's (the work tally): its
// failures reach the road's round only by CountInRound, once the work has failed in the end, so a
// download that the parent did not hold yet and that another source then gave says nothing; its
// successes, and what has been said, are the road's at once.
// Threads: any number count and note at once; SayRound from one thread at a time. The lock is
// held only to count or take the round, never while a line is written; a work tally takes its own
// lock, then the road's, never both at once.
class ParentFailureTally {
 public:
  static constexpr std::size_t kExamples = 3;

  // `road`: what the lines begin with ("Downloads").
  explicit ParentFailureTally(UText<UTF8> road);
  // A work tally on the road's tally, which must outlive it.
  struct WorkOf {
    ParentFailureTally& round;
  };
  explicit ParentFailureTally(WorkOf work);
  ParentFailureTally(const ParentFailureTally&) = delete;
  ParentFailureTally& operator=(const ParentFailureTally&) = delete;

  // A failed request to `url` (as shown) of the parent that `setting` holds. Never raises.
  void Count(UText<UTF8> url, const std::string& kind, const std::string& words,
             UText<UTF8> setting) noexcept;
  // A request to the parent that `setting` holds succeeded. Never raises.
  void NoteSuccess(UText<UTF8> setting) noexcept;
  // Whether a line said waits for a success to be said again (spares the caller the setting's
  // look-up for every success).
  bool HasSaid() const;
  // Says the round as above, and starts the next. Never raises.
  void SayRound() noexcept;
  // A work tally: adds what it counted to the road's round and forgets it. Never raises.
  void CountInRound() noexcept;

 private:
  // A parent setting and a kind of failure.
  using Key = std::pair<std::string, std::string>;
  struct Counted {
    std::uint64_t count = 0;
    std::string words;
    std::vector<std::string> examples;
  };
  struct State {
    std::map<Key, Counted> round;
    std::set<Key> said;
  };

  CopiedUString<UTF8> road_;
  // The road's tally of a work tally, none for the road's own.
  ParentFailureTally* round_ = nullptr;
  MutexGuarded<State> state_;
};
