#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"

#include <algorithm>
#include <tuple>

#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"

namespace {

std::int64_t Now() { return CurrentClock().MonotonicMicroseconds(); }

// Within a handler: the parent asked the road to slow down.
bool IsSlowDown() noexcept {
  try {
    throw;
  } catch (const ParentAsksToSlowDown&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void ItemPosters::Add(const std::optional<ClientAddressKey>& owner) {
  if (!owner) {
    unknown = true;
    return;
  }
  const AddressNetworks::Network network = AddressNetworks::WidestOf(*owner);
  if (std::find(networks.begin(), networks.end(), network) == networks.end()) {
    networks.push_back(network);
  }
}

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

std::size_t NetworkHalfPoint(const std::vector<std::uint64_t>& sizes,
                             const std::vector<std::size_t>& groups) {
  std::uint64_t total = 0;
  for (const std::uint64_t size : sizes) {
    total += size;
  }
  std::optional<std::size_t> best;
  std::uint64_t bestDistance = 0;
  std::uint64_t sum = 0;
  for (std::size_t at = 1; at < sizes.size(); ++at) {
    sum += sizes[at - 1];
    if (groups[at - 1] == groups[at]) {
      continue;
    }
    const std::uint64_t twice = 2 * sum;
    const std::uint64_t distance = twice > total ? twice - total : total - twice;
    if (!best || distance < bestDistance) {
      best = at;
      bestDistance = distance;
    }
  }
  return best ? *best : HalfPoint(sizes);
}

void HeldApartItems::BeginCycle(bool resendDue, std::uint64_t mostPosts) {
  takesAtStart_ = takes_;
  refusedInRow_ = 0;
  postsLeft_ = mostPosts;
  resendDue_ = resendDue;
  roadAnswered_ = false;
  freshRefused_ = false;
  anyFreshRefused_ = false;
  probed_ = false;
  probedNothing_ = false;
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

bool HeldApartItems::PostsEnded() const noexcept {
  return refusedInRow_ >= kMostRefusalsInRow || postsLeft_ == 0 || roadAnswered_;
}

void HeldApartItems::NotePosted() noexcept {
  if (postsLeft_ != UINT64_MAX && postsLeft_ != 0) {
    --postsLeft_;
  }
}

void HeldApartItems::Post(HeldApartRoad& road) {
  road_ = &road;
  freshTaken_ = false;
  if (roadAtFault_ && !probed_) {
    probed_ = true;
    Probe(road);
  }
  if (roadAtFault_) {
    return;  // nothing to probe with, or its turn is spent: nothing else goes
  }
  PostFresh(road);
  PostHeld(road);
  PostDue(road);
}

void HeldApartItems::Probe(HeldApartRoad& road) {
  // In turn a fresh batch and the held item of the network refused least lately, so that neither
  // a refused item nor a batch holding one stands in the way of the other once the road is back.
  // The fresh batch a probe built is posted again at the next fresh turn: an outage holds one such
  // batch apart, not one a probe.
  probeFresh_ = !probeFresh_;
  std::optional<Item> item;
  bool fresh = false;
  const auto fromFresh = [&] {
    const auto built = probeItem_ ? Find(*probeItem_) : entries_.end();
    if (built != entries_.end() && built->state != State::kLeftOut) {
      item = probeItem_;
      return;
    }
    probeItem_.reset();
    item = road.BuildFresh(ItemByteLimit());
    fresh = item.has_value();
  };
  const auto fromHeld = [&] {
    std::vector<Item> held;
    for (const Entry& entry : entries_) {
      held.push_back(entry.item);
    }
    item = ProbeCandidate(road, held);
  };
  if (probeFresh_) {
    fromFresh();
    if (!item) {
      fromHeld();
    }
  } else {
    fromHeld();
    if (!item) {
      fromFresh();
    }
  }
  if (!item) {
    probedNothing_ = true;
    return;
  }
  while (item && !PostsEnded()) {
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
      fresh = false;
    }
    // Nothing is judged: only the probe's turns learn whose posts the parent refuses.
    NoteRefusedPosters(road.PostersOf(*item), false);
    if (refusal->ofTheRoad) {
      RaiseRoadFault();
    }
    const HeldApartRoad::Halves halves = road.Halve(*item);
    if (halves.parts.empty()) {
      RaiseRoadFault();
    }
    if (probeItem_ == item) {
      probeItem_.reset();
    }
    item = ProbeCandidate(road, Part(road, Find(*item), halves.parts));
  }
}

HeldApartItems::Rank HeldApartItems::RankOf(HeldApartRoad& road, Item item) const {
  const ItemPosters posters = road.PostersOf(item);
  std::uint64_t lastRefused = 0;
  const auto note = [&](const Poster& poster) {
    const auto found = refusedAt_.find(poster);
    lastRefused = std::max(lastRefused, found != refusedAt_.end() ? found->second : 0);
  };
  for (const Network& network : posters.networks) {
    note(network);
  }
  if (posters.unknown || posters.networks.empty()) {
    note(std::nullopt);
  }
  // Never refused first, then refused longest ago; the relay's own machine first of equals.
  const bool ownAlone =
      posters.IsOneNetwork() && posters.networks.front() == ThisMachine::WidestNetwork();
  return Rank{lastRefused, ownAlone ? 0 : 1, road.Bytes(item)};
}

std::optional<HeldApartItems::Item> HeldApartItems::ProbeCandidate(HeldApartRoad& road,
                                                                   const std::vector<Item>& among) {
  std::optional<Item> best;
  Rank bestRank;
  for (const Item item : among) {
    const auto entry = Find(item);
    if (entry == entries_.end() || entry->state == State::kLeftOut || entry->waitsForRoom) {
      continue;
    }
    const Rank rank = RankOf(road, item);
    if (!best || rank < bestRank) {
      best = item;
      bestRank = rank;
    }
  }
  return best;
}

std::vector<HeldApartItems::Item> HeldApartItems::Part(HeldApartRoad& road,
                                                       std::deque<Entry>::iterator entry,
                                                       const std::vector<Item>& parts) {
  const Entry whole = *entry;
  entries_.erase(entry);
  // First of all, the best part first: what the parent would rather take is found by going down
  // one part at a time, not by posting every part of each level.
  std::vector<std::pair<Rank, Item>> ranked;
  for (const Item part : parts) {
    ranked.emplace_back(RankOf(road, part), part);
  }
  std::sort(ranked.begin(), ranked.end());
  for (auto part = ranked.rbegin(); part != ranked.rend(); ++part) {
    Entry made{part->second};
    made.refusedInCycle = whole.refusedInCycle;
    made.freshInCycle = whole.freshInCycle;
    made.takesAt = whole.takesAt;
    made.refusal = whole.refusal;
    entries_.push_front(made);
  }
  return parts;
}

void HeldApartItems::PostFresh(HeldApartRoad& road) {
  // What a failed post left goes first, as it stands: it never reached the parent's judgement.
  for (std::size_t i = 0; i < entries_.size() && !freshTaken_ && !PostsEnded();) {
    if (!entries_[i].unposted) {
      ++i;
      continue;
    }
    const Item item = entries_[i].item;
    const std::optional<HeldRefusal> refusal = PostOne(road, item);
    const auto entry = Find(item);
    if (!refusal) {
      entries_.erase(entry);
      freshTaken_ = true;
      continue;
    }
    if (refusal->ofTheRoad) {
      return;  // about the road: it stays as it stands
    }
    entry->unposted = false;
    const bool fresh = road.IsFresh(item);
    Refused(*entry, *refusal);
    entry->freshInCycle = fresh;
    NoteRefusedPosters(road.PostersOf(item), fresh);
    ++i;
  }
  while (!freshTaken_ && !PostsEnded()) {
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
    if (refusal->ofTheRoad) {
      if (road.Release(*item, HeldApartRoad::Return::kUnposted)) {
        entries_.push_back(Entry(*item));
        entries_.back().unposted = true;
      }
      return;
    }
    const bool fresh = road.IsFresh(*item);
    entries_.push_back(Entry(*item));
    Refused(entries_.back(), *refusal);
    entries_.back().freshInCycle = fresh;
    NoteRefusedPosters(road.PostersOf(*item), fresh);
  }
}

void HeldApartItems::PostHeld(HeldApartRoad& road) {
  while (!PostsEnded()) {
    // While the cycle has taken nothing, only the fresh batches it refused are parted: what was
    // refused before waits for a cycle in which the parent takes, or a pass over what is set
    // aside.
    const bool anyHeld = TookInCycle() || resendDue_;
    const auto next = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.state == State::kToPost && !entry.waitsForRoom && !entry.unposted &&
             (entry.freshInCycle || anyHeld);
    });
    if (next == entries_.end()) {
      return;
    }
    if (next->mustHalve || IsAboveLimit(road, next->item)) {
      const HeldApartRoad::Halves halves = road.Halve(next->item);
      if (!halves.parts.empty()) {
        Part(road, next, halves.parts);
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
    } else if (!refusal->ofTheRoad) {
      const bool fresh = entry->freshInCycle && road.IsFresh(item);
      Refused(*entry, *refusal);
      NoteRefusedPosters(road.PostersOf(item), fresh);
    }
  }
}

void HeldApartItems::PostDue(HeldApartRoad& road) {
  // Refused alone before a take of an earlier cycle: posted once more alone, and set aside when
  // refused again; at a pass over what is set aside, the others refused alone too, kept when
  // refused again with no take since.
  for (std::size_t i = 0; i < entries_.size() && !PostsEnded();) {
    Entry& entry = entries_[i];
    const bool takenSince = entry.takesAt < takesAtStart_;
    if (entry.state != State::kAlone || entry.refusedInCycle || !(takenSince || resendDue_)) {
      ++i;
      continue;
    }
    const Item item = entry.item;
    const std::optional<HeldRefusal> refusal = PostOne(road, item);
    if (!refusal) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (refusal->ofTheRoad) {
      return;
    }
    NoteRefusedPosters(road.PostersOf(item), false);
    if (entries_[i].takesAt >= takes_) {
      Refused(entries_[i], *refusal);  // no take since it was refused: it waits for one
      ++i;
      continue;
    }
    if (road.SetAside(item, *refusal)) {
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
    const HeldApartRoad::Return why =
        IsSlowDown() ? HeldApartRoad::Return::kSlowDown : HeldApartRoad::Return::kUnposted;
    if (road.Release(item, why)) {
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
  if (refusal.ofTheRoad) {
    roadAnswered_ = true;
  } else if (RefusalCauseOf(refusal.status) == RefusalCause::kBodySize && bytes < refusedSize_) {
    refusedSize_ = bytes;
    learntAt_ = Now();
  }
}

void HeldApartItems::NoteRefusedOutside(const HeldRefusal& refusal, const ItemPosters& posters) {
  if (!refusal.ofTheRoad) {
    NoteRefusedPosters(posters, true);
  }
}

void HeldApartItems::NoteRefusedPosters(const ItemPosters& posters, bool fresh) {
  anyFreshRefused_ = anyFreshRefused_ || fresh;
  if (posters.IsMixed()) {
    return;  // about no one network until it is parted
  }
  unknownRefused_ = unknownRefused_ || (fresh && !posters.IsOneNetwork());
  const Poster poster =
      posters.IsOneNetwork() ? Poster(posters.networks.front()) : Poster(std::nullopt);
  refusedAt_[poster] = ++refusals_;
  if (fresh && poster) {
    freshRefused_ = true;
    stretchNetworks_.insert(*poster);
  }
}

void HeldApartItems::RaiseRoadFault() const {
  throw ParentRefusesBatches(lastRefusal_.status, UText<UTF8>(lastRefusal_.text));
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
  if (TookInCycle()) {
    for (const Entry& entry : entries_) {
      if ((entry.state == State::kToPost && !entry.waitsForRoom) ||
          (entry.state == State::kAlone && entry.takesAt < takes_)) {
        moreWaiting_ = true;
      }
    }
    // A cycle that took is no part of a stretch.
    stretchNetworks_.clear();
    unknownRefused_ = false;
    return false;
  }
  // The parent took nothing: what it refused in this cycle is forgotten.
  for (std::size_t i = 0; i < entries_.size();) {
    Entry& entry = entries_[i];
    if (!entry.refusedInCycle || entry.state == State::kLeftOut) {
      ++i;
    } else if (road_ != nullptr &&
               !road_->Release(entry.item, HeldApartRoad::Return::kRefusalForgotten)) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      entry.state = State::kToPost;
      entry.mustHalve = false;
      ++i;
    }
  }
  if (judgeRoad && anyFreshRefused_) {
    ++refusingCycles_;
  }
  const bool evidence = roadAnswered_ || (freshRefused_ && stretchNetworks_.size() >= 2);
  if (judgeRoad && evidence && !roadAtFault_ && ++evidence_ >= 2) {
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
  refusedAt_.clear();
  stretchNetworks_.clear();
  unknownRefused_ = false;
  refusingCycles_ = 0;
}

std::string HeldApartItems::RefusedPosters() const {
  constexpr std::size_t kMostNamed = 4;
  std::string text;
  std::size_t named = 0;
  for (const Network& network : stretchNetworks_) {
    if (named++ < kMostNamed) {
      text += (text.empty() ? "" : ", ") + network.Text();
    }
  }
  if (named > kMostNamed) {
    text += " and " + std::to_string(named - kMostNamed) + " other networks";
  }
  if (unknownRefused_ || text.empty()) {
    text += (text.empty() ? "" : ", ") + std::string("posters not known");
  }
  return text;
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

std::optional<HeldRefusal> HeldApartItems::PostLeftOut(HeldApartRoad& road, Item item) {
  std::optional<HeldRefusal> refusal = road.Post(item);
  if (!refusal) {
    entries_.erase(Find(item));
  }
  return refusal;
}
