#include "Relay/ReportUpload/Forwarding/ParentPace.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

Time Now() { return CurrentClock().MonotonicMicroseconds(); }

}  // namespace

ParentPace::ParentPace(const ForwarderBackOff& backOff)
    : minimumDelay_(std::max(backOff.minimumDelay, kLeastPace)),
      maximumDelay_(std::max(backOff.maximumDelay, kLeastPace)) {}

std::int64_t ParentPace::PaceLocked(Time now) const noexcept {
  const Time kept = slowedAt_ + pace_ + kPaceKept;
  if (pace_ == 0 || now < kept) {
    return pace_;
  }
  if (!outlivesATake_) {
    return 0;
  }
  // A rate limit the parent no longer asks for: halved every kPaceKept, ended below the least.
  const std::int64_t halvings = 1 + (now - kept) / kPaceKept;
  const std::int64_t pace = halvings >= 63 ? 0 : pace_ >> halvings;
  return pace < kLeastPace ? 0 : pace;
}

Time ParentPace::PaceChangesLocked(Time now) const noexcept {
  if (PaceLocked(now) == 0) {
    return kNotWaiting;
  }
  const Time kept = slowedAt_ + pace_ + kPaceKept;
  if (now < kept) {
    return kept;
  }
  // A rate limit halved every kPaceKept: the next halving.
  return kept + (1 + (now - kept) / kPaceKept) * kPaceKept;
}

ParentPace::Learnt ParentPace::NoteSlowDown(std::int32_t status,
                                            std::optional<std::int64_t> retryAfter) {
  const Time now = Now();
  CriticalSectionLock hold(lock_);
  if (retryAfter) {
    pace_ = std::clamp(*retryAfter, kLeastPace, maximumDelay_);
  } else {
    // No word of when: the minimum delay, doubled while the parent asks again.
    const std::int64_t kept = PaceLocked(now);
    pace_ = kept != 0 ? std::min(2 * kept, maximumDelay_) : minimumDelay_;
  }
  outlivesATake_ = PaceOutlivesATake(status);
  const bool say = !said_ || now - slowedAt_ >= kPaceQuiet;
  slowedAt_ = now;
  said_ = said_ || say;
  return {pace_, say};
}

void ParentPace::NoteTaken() {
  CriticalSectionLock hold(lock_);
  if (pace_ != 0 && !outlivesATake_) {
    // The parent that was busy has room again: the backlog goes on at once.
    pace_ = 0;
    for (Event& freed : freed_) {
      freed.Set();
    }
  }
}

void ParentPace::NoteAnswer(Road road, bool slowedDown) {
  const Time now = Now();
  CriticalSectionLock hold(lock_);
  lastAnswer_ = now;
  if (slowedDown && turn_ == road && !keptTurn_) {
    // Asked a little soon, or a faster pace tried: the road keeps its turn, once.
    keptTurn_ = true;
  } else {
    // Its slot went through, or it was refused again: the next is the other's.
    keptTurn_ = false;
    turn_ = Other(road);
  }
  freed_[Index(Other(road))].Set();
}

std::int64_t ParentPace::PaceNow() {
  const Time now = Now();
  CriticalSectionLock hold(lock_);
  return PaceLocked(now);
}

Time ParentPace::PaceChangesAt() {
  const Time now = Now();
  CriticalSectionLock hold(lock_);
  return PaceChangesLocked(now);
}

Time ParentPace::SlotFor(Road road, Time due) {
  const Time now = Now();
  CriticalSectionLock hold(lock_);
  due_[Index(road)] = due;
  const std::int64_t pace = PaceLocked(now);
  if (pace == 0) {
    return due;
  }
  const std::size_t other = Index(Other(road));
  if (cycling_[other]) {
    return kNotWaiting;  // its cycle ends first (SlotFreed)
  }
  Time slot = lastAnswer_ + pace;
  // The next slot is the other road's when it is its turn and it is due by then: all of it while
  // it has something to post, else its first moment, for it to find out.
  if (turn_ != road && due_[other] <= slot) {
    slot += posted_[other] ? pace : kTurnGrace;
  }
  // A pace halved or ended before then gives a sooner slot: the road looks again when it changes.
  return std::max(due, std::min(slot, PaceChangesLocked(now)));
}

void ParentPace::CycleBegins(Road road) {
  CriticalSectionLock hold(lock_);
  cycling_[Index(road)] = true;
}

void ParentPace::CycleEnded(Road road, bool posted) {
  CriticalSectionLock hold(lock_);
  cycling_[Index(road)] = false;
  due_[Index(road)] = kNotWaiting;
  posted_[Index(road)] = posted;
  freed_[Index(Other(road))].Set();
}
