#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"

#include <algorithm>

#include "Relay/ReportUpload/Forwarding/Errors.h"

namespace {

std::int64_t Now() { return CurrentClock().MonotonicMicroseconds(); }

constexpr std::int32_t kTooLarge = 413;

}  // namespace

std::size_t HalfPoint(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t total = 0;
  for (const std::uint64_t size : sizes) {
    total += size;
  }
  if (total == 0) {
    return sizes.size() / 2;
  }
  // The fewest first ones that hold half the bytes, leaving one at least to the second half.
  std::size_t half = 1;
  for (std::uint64_t sum = sizes[0]; half + 1 < sizes.size() && 2 * sum < total; ++half) {
    sum += sizes[half];
  }
  return half;
}

void HeldApartItems::BeginCycle() {
  takesAtStart_ = takes_;
  refusedInRow_ = 0;
  freshRefused_ = false;
  probed_ = false;
  moreWaiting_ = false;
  for (Entry& entry : entries_) {
    entry.refusedInCycle = false;
    entry.freshInCycle = false;
    entry.waitsForRoom = false;
  }
  if (refusedSize_ != UINT64_MAX && Now() - learntAt_ >= kBodyLimitRetrySpacing) {
    refusedSize_ = UINT64_MAX;  // tried larger again: the parent's limit may have risen
  }
}

void HeldApartItems::Post(HeldApartRoad& road) {
  road_ = &road;
  freshTaken_ = false;
  if (roadAtFault_ && !probed_) {
    probed_ = true;
    Probe(road);
  }
  PostFresh(road);
  PostHeld(road);
  PostDue(road);
}

void HeldApartItems::Probe(HeldApartRoad& road) {
  // In turn a fresh batch and the least held, so that neither a refused item nor a batch holding
  // one stands in the way of the other once the road is back. The fresh batch a probe built is
  // posted again at the next fresh turn: an outage holds one such batch apart, not one a probe.
  probeFresh_ = !probeFresh_;
  std::optional<Item> item;
  bool fresh = false;
  if (probeFresh_ && probeItem_ && Find(*probeItem_) != entries_.end()) {
    item = probeItem_;
  } else if (probeFresh_) {
    probeItem_.reset();
    item = road.BuildFresh(ItemByteLimit());
    fresh = item.has_value();
  }
  if (!item) {
    std::optional<std::size_t> held;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].state != State::kLeftOut &&
          (!held || road.Bytes(entries_[i].item) < road.Bytes(entries_[*held].item))) {
        held = i;
      }
    }
    if (held) {
      item = entries_[*held].item;
    } else if (!probeFresh_) {
      item = road.BuildFresh(ItemByteLimit());
      fresh = item.has_value();
    }
  }
  if (!item) {
    return;
  }
  const std::optional<HeldRefusal> refusal =
      fresh ? PostFreshOne(road, *item) : PostOne(road, *item);
  if (!refusal) {
    if (!fresh) {
      entries_.erase(Find(*item));
    }
    freshTaken_ = fresh;
    return;
  }
  if (fresh) {
    entries_.push_back(Entry(*item));
    probeItem_ = item;
  }
  // Nothing is judged: the road refused it.
  throw ParentRefusesBatches(refusal->status, UText<UTF8>(refusal->text));
}

void HeldApartItems::PostFresh(HeldApartRoad& road) {
  // What a failed post left goes first, as it stands: it never reached the parent's judgement.
  for (std::size_t i = 0; i < entries_.size() && !freshTaken_ && !RefusalsEndPosts();) {
    if (!entries_[i].unposted) {
      ++i;
      continue;
    }
    const Item item = entries_[i].item;
    const std::optional<HeldRefusal> refusal = PostOne(road, item);
    const auto entry = Find(item);
    entry->unposted = false;
    if (!refusal) {
      entries_.erase(entry);
      freshTaken_ = true;
      continue;
    }
    freshRefused_ = true;
    Refused(*entry, *refusal);
    entry->freshInCycle = true;
    ++i;
  }
  while (!freshTaken_ && !RefusalsEndPosts()) {
    const std::optional<Item> item = road.BuildFresh(ItemByteLimit());
    if (!item) {
      return;
    }
    if (IsAboveLimit(road, *item)) {
      // One container above the parent's body limit: parted before it is posted.
      const HeldApartRoad::Halves halves = road.Halve(*item);
      if (!halves.parts.empty()) {
        for (const Item part : halves.parts) {
          entries_.push_back(Entry(part));
          entries_.back().freshInCycle = true;  // never refused: posted as fresh ones are
        }
        continue;
      }
    }
    const std::optional<HeldRefusal> refusal = PostFreshOne(road, *item);
    if (!refusal) {
      freshTaken_ = true;
      continue;
    }
    const bool fresh = road.IsFresh(*item);
    freshRefused_ = freshRefused_ || fresh;
    entries_.push_back(Entry(*item));
    Refused(entries_.back(), *refusal);
    entries_.back().freshInCycle = fresh;
  }
}

void HeldApartItems::PostHeld(HeldApartRoad& road) {
  while (!RefusalsEndPosts()) {
    // While the cycle has taken nothing, only the fresh batches it refused are parted: what was
    // refused before waits for a cycle in which the parent takes.
    const bool tookNothing = takes_ == takesAtStart_;
    const auto next = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.state == State::kToPost && !entry.waitsForRoom && !entry.unposted &&
             (entry.freshInCycle || !tookNothing);
    });
    if (next == entries_.end()) {
      return;
    }
    if (next->mustHalve || IsAboveLimit(road, next->item)) {
      const HeldApartRoad::Halves halves = road.Halve(next->item);
      if (!halves.parts.empty()) {
        const Entry whole = *next;
        entries_.erase(next);
        for (const Item part : halves.parts) {
          Entry entry{part};
          entry.refusedInCycle = whole.refusedInCycle;
          entry.freshInCycle = whole.freshInCycle;
          entry.takesAt = whole.takesAt;
          entry.refusal = whole.refusal;
          entries_.push_back(entry);
        }
        continue;
      }
      if (halves.waitsForRoom) {
        next->waitsForRoom = true;  // parted once the volume has room again
        continue;
      }
      if (next->mustHalve) {
        next->state = State::kAlone;  // refused alone: judged once the parent took another
        continue;
      }
    }
    const Item item = next->item;
    const std::optional<HeldRefusal> refusal = PostOne(road, item);
    const auto entry = Find(item);
    if (!refusal) {
      entries_.erase(entry);
    } else {
      Refused(*entry, *refusal);
    }
  }
}

void HeldApartItems::PostDue(HeldApartRoad& road) {
  // Refused alone before a take of an earlier cycle: posted once more alone, and set aside when
  // refused again.
  for (std::size_t i = 0; i < entries_.size() && !RefusalsEndPosts();) {
    Entry& entry = entries_[i];
    if (entry.state != State::kAlone || entry.takesAt >= takesAtStart_) {
      ++i;
      continue;
    }
    const std::optional<HeldRefusal> refusal = PostOne(road, entry.item);
    if (!refusal) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (road.SetAside(entries_[i].item, *refusal, refusedSize_)) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    entries_[i].state = State::kLeftOut;
    ++i;
  }
}

std::optional<HeldRefusal> HeldApartItems::PostFreshOne(HeldApartRoad& road, Item item) {
  try {
    return PostOne(road, item);
  } catch (...) {
    if (road.Release(item, false)) {
      entries_.push_back(Entry(item));
      entries_.back().unposted = true;
    }
    throw;
  }
}

std::optional<HeldRefusal> HeldApartItems::PostOne(HeldApartRoad& road, Item item) {
  std::optional<HeldRefusal> refusal = road.Post(item);
  if (refusal) {
    NoteRefusal(*refusal, road.Bytes(item));
  }
  return refusal;
}

void HeldApartItems::NoteRefusal(const HeldRefusal& refusal, std::uint64_t bytes) {
  ++refusedInRow_;
  lastRefusal_ = refusal;
  if (refusal.status == kTooLarge && bytes < refusedSize_) {
    refusedSize_ = bytes;
    learntAt_ = Now();
  }
}

void HeldApartItems::NoteFreshRefused(const HeldRefusal& refusal) {
  freshRefused_ = true;
  lastRefusal_ = refusal;
}

void HeldApartItems::Refused(Entry& entry, const HeldRefusal& refusal) {
  entry.mustHalve = true;
  entry.refusedInCycle = true;
  entry.takesAt = takes_;
  entry.refusal = refusal;
}

std::deque<HeldApartItems::Entry>::iterator HeldApartItems::Find(Item item) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [item](const Entry& entry) { return entry.item == item; });
}

bool HeldApartItems::IsAboveLimit(HeldApartRoad& road, Item item) const {
  return refusedSize_ != UINT64_MAX && road.Bytes(item) >= refusedSize_;
}

std::uint64_t HeldApartItems::ItemByteLimit() const noexcept {
  if (refusedSize_ == UINT64_MAX) {
    return UINT64_MAX;
  }
  return refusedSize_ > 2 * kEnvelopeAllowance ? refusedSize_ - kEnvelopeAllowance
                                               : refusedSize_ / 2;
}

bool HeldApartItems::EndCycle(bool judgeRoad) {
  if (takes_ != takesAtStart_) {
    for (const Entry& entry : entries_) {
      if ((entry.state == State::kToPost && !entry.waitsForRoom) ||
          (entry.state == State::kAlone && entry.takesAt < takes_)) {
        moreWaiting_ = true;
      }
    }
    return false;
  }
  // The parent took nothing: what it refused in this cycle is forgotten.
  for (std::size_t i = 0; i < entries_.size();) {
    Entry& entry = entries_[i];
    if (!entry.refusedInCycle || entry.state == State::kLeftOut) {
      ++i;
    } else if (road_ != nullptr && !road_->Release(entry.item, true)) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      entry.state = State::kToPost;
      entry.mustHalve = false;
      ++i;
    }
  }
  if (judgeRoad && freshRefused_ && !roadAtFault_ && ++evidence_ >= 2) {
    roadAtFault_ = true;
    return true;
  }
  return false;
}

void HeldApartItems::NoteTaken() {
  ++takes_;
  probeItem_.reset();
  refusedInRow_ = 0;
  evidence_ = 0;
  roadAtFault_ = false;
}

void HeldApartItems::HoldToPost(Item item) {
  Entry entry{item};
  entry.mustHalve = true;
  entries_.push_back(entry);
}

std::vector<HeldApartItems::Item> HeldApartItems::LeftOut() const {
  std::vector<Item> items;
  for (const Entry& entry : entries_) {
    if (entry.state == State::kLeftOut) {
      items.push_back(entry.item);
    }
  }
  return items;
}

bool HeldApartItems::PostLeftOut(HeldApartRoad& road, Item item) {
  const std::optional<HeldRefusal> refusal = road.Post(item);
  if (refusal) {
    return false;
  }
  entries_.erase(Find(item));
  return true;
}
