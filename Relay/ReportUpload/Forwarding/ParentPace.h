#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "Relay/ReportUpload/Forwarding/ForwarderBackOff.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The pace the report parent asks of this relay (ParentAsksToSlowDown: 408, 429, 503), one for the
// two roads that post to it, reports and fast results, which the run's report forwarding hands to
// both forwarders (ForwarderLoop.h): the parent's allowance is one, so it is judged once for
// every post of either road.
// - The pace: the Retry-After of the last request to slow down, at least kLeastPace ("0" is the
//   least pace of both roads together, not one per road) and at most the maximum delay; without
//   one, the minimum delay, doubled at each request while a pace is kept, up to the maximum delay.
//   A date is read against the wall clock by the one who reads the answer (RetryAfterDelay).
// - How it ends: a pace a 408 or 503 set (the parent busy for now) ends with the first post the
//   parent takes on either road (PaceOutlivesATake), or kPaceKept and a pace after the parent last
//   asked; one a 429 set (a limit on this relay's rate, kept after takes) is halved kPaceKept and a
//   pace after the parent last asked, and again every kPaceKept, and ends once below kLeastPace:
//   a faster pace is tried step by step once the parent went two minutes without asking (a 60 s
//   pace is 30 s then, and ends after 12 minutes), in slots still, so that the roads never post
//   together to find out, and the pace the parent asks again is kept as long as it asks.
// - The slots: while a pace is kept, one post goes per pace on the two roads together, a pace
//   after the parent's last answer (NoteAnswer), each slot to the road whose turn it is when it
//   waits for one (SlotFor): the turn passes to the other road once a post goes through (any
//   answer but a request to slow down), or once a road's post was asked to slow down twice in a
//   row (the first keeps the turn: the post may have come a little soon, or a faster pace was
//   tried), so that the roads take turns and neither waits more than two of the parent's slots
//   while the other posts, also while the parent refuses every post of the other road, or of
//   both. A road waits for a slot from when its next cycle is due, and keeps it from the other
//   only while it has something to post (its last cycle posted): a road with nothing to post keeps
//   no slot; it has the slot's first kTurnGrace to find out, and no road posts while the other's
//   cycle runs under a pace (CycleBegins). A road whose cycle ends (CycleEnded) waits no more until
//   it asks again; the other's SlotFreed event is set, so that a slot it left unused goes at once
//   to the other.
// Time: the monotonic clock of CurrentClock(). Threads: both forwarders' threads; one lock of its
// own, held for each call alone.
class ParentPace {
 public:
  enum class Road { kReports = 0, kFastResults = 1 };
  // The least pace, how long a 429's pace is kept after the parent last asked, and how long the
  // parent must go without asking before the line is said again.
  static constexpr std::int64_t kLeastPace = 1'000'000;
  static constexpr std::int64_t kPaceKept = 120'000'000;
  static constexpr std::int64_t kPaceQuiet = 600'000'000;
  // How long a slot waits for the road whose turn it is before the other may take it.
  static constexpr std::int64_t kTurnGrace = 100'000;

  // The minimum and maximum delays of `backOff` bound the pace.
  explicit ParentPace(const ForwarderBackOff& backOff);
  ParentPace(const ParentPace&) = delete;
  ParentPace& operator=(const ParentPace&) = delete;

  // The parent asked a road to slow down now with `status`, its Retry-After `retryAfter`
  // (microseconds; none: it named none). Answers the pace, and whether the line is due (the first
  // request, or the first after kPaceQuiet without one).
  struct Learnt {
    std::int64_t pace = 0;
    bool say = false;
  };
  Learnt NoteSlowDown(std::int32_t status, std::optional<std::int64_t> retryAfter);
  // The parent took a post of either road now.
  void NoteTaken();
  // The parent answered a post of `road` now: the next slot is a pace later (from the answer, so
  // that no post reaches the parent sooner than a pace after the last one), the other road's when
  // it waits for one, unless the answer `slowedDown` the road for the first time in a row (that
  // post keeps the turn where it was, once).
  void NoteAnswer(Road road, bool slowedDown);
  // The pace kept now; 0 when none.
  std::int64_t PaceNow();
  // When the pace kept now changes by time alone (halved, or ended); INT64_MAX while none is kept.
  Time PaceChangesAt();
  // When `road`, whose next cycle is due at `due`, may post: `due` while no pace is kept, else its
  // slot as the class says, no sooner than `due`, or when the pace changes by time before that
  // slot (the road looks again then: a halved pace's slot comes sooner); it waits for a slot from
  // `due` on, while its last cycle posted, until CycleEnded.
  Time SlotFor(Road road, Time due);
  // `road`'s cycle begins: under a pace the other posts nothing until it ends.
  void CycleBegins(Road road);
  // `road`'s cycle ended, having made a post or not (`posted`): it waits for no slot until it asks
  // again, and then only when it posted.
  void CycleEnded(Road road, bool posted);
  // Set when a slot may have come sooner for `road`; the road resets it before it looks again.
  Event& SlotFreed(Road road) noexcept { return freed_[Index(road)]; }

 private:
  static std::size_t Index(Road road) noexcept { return static_cast<std::size_t>(road); }
  static Road Other(Road road) noexcept {
    return road == Road::kReports ? Road::kFastResults : Road::kReports;
  }
  // The pace kept at `now` (0: none), under the lock.
  std::int64_t PaceLocked(Time now) const noexcept;
  // When the pace kept at `now` changes by time alone, under the lock (kNotWaiting: none kept).
  Time PaceChangesLocked(Time now) const noexcept;

  const std::int64_t minimumDelay_;
  const std::int64_t maximumDelay_;
  std::array<Event, 2> freed_;
  Mutex lock_;  // guards what follows
  std::int64_t pace_ = 0;
  bool outlivesATake_ = false;
  Time slowedAt_ = 0;
  bool said_ = false;
  Time lastAnswer_ = 0;
  Road turn_ = Road::kReports;
  // The last answer asked the road whose turn it is to slow down and left it the turn.
  bool keptTurn_ = false;
  // When each road's next cycle is due (kNotWaiting: its cycle runs), and whether its last cycle
  // posted.
  static constexpr Time kNotWaiting = INT64_MAX;
  std::array<Time, 2> due_{kNotWaiting, kNotWaiting};
  std::array<bool, 2> posted_{false, false};
  std::array<bool, 2> cycling_{false, false};
};
