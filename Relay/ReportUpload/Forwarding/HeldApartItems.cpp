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

std::vector<std::size_t> PartEnds(const std::vector<std::uint64_t>& sizes,
                                  const std::vector<std::size_t>& groups) {
  std::vector<std::size_t> ends;
  for (std::size_t at = 1; at < sizes.size(); ++at) {
    if (groups[at - 1] != groups[at]) {
      ends.push_back(at);
    }
  }
  if (ends.empty()) {
    ends.push_back(HalfPoint(sizes));
  }
  ends.push_back(sizes.size());
  return ends;
}

void HeldApartItems::BeginCycle(bool resendDue, std::uint64_t mostPosts) {
  takesAtStart_ = takes_;
  refusedInRow_ = 0;
  postsLeft_ = mostPosts;
  resendDue_ = resendDue;
  roadAnswered_ = false;
  anyFreshRefused_ = false;
  probed_ = false;
  probeRefused_ = false;
  evidenceRefused_ = false;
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
  return refusedInRow_ >= kMostRefusalsInRow || postsLeft_ == 0 || roadAnswered_ ||
         (roadAtFault_ && probed_);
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
    // Its posts end the cycle's, however it ends.
    struct Probed {
      bool& probed;
      ~Probed() { probed = true; }
    } probed{probed_};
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
  // A fresh batch once the parts of the last one went: an outage holds one such batch's parts
  // unposted, not one a cycle.
  const bool freshWaits = std::any_of(entries_.begin(), entries_.end(), [this](const Entry& entry) {
    return entry.probeFresh && entry.probeFault == faults_;
  });
  if (!freshWaits) {
    if (const std::optional<Item> fresh = road.BuildFresh(ItemByteLimit())) {
      entries_.push_back(Entry(*fresh));
      entries_.back().probeFresh = true;
      entries_.back().probeFault = faults_;
    }
  }
  PartMixed(road);
  // The best item of each poster, the posters in the order of their best.
  std::vector<std::pair<Rank, Item>> ranked;
  for (const Entry& entry : entries_) {
    if (entry.state != State::kLeftOut && !entry.waitsForRoom) {
      ranked.emplace_back(RankOf(road, entry.item), entry.item);
    }
  }
  std::sort(ranked.begin(), ranked.end());
  std::set<std::pair<Poster, bool>> tried;
  std::size_t probes = 0;
  for (const auto& [rank, item] : ranked) {
    if (probes == kMostProbes || PostsEnded()) {
      break;
    }
    const ItemPosters posters = road.PostersOf(item);
    // A mixed item left (one that cannot be parted) is a poster of its own.
    const Poster poster = posters.IsOneNetwork() ? Poster(posters.networks.front()) : std::nullopt;
    if (!tried.insert({poster, posters.IsMixed()}).second) {
      continue;
    }
    ++probes;
    const std::optional<HeldRefusal> refusal = PostOne(road, item);
    const auto entry = Find(item);
    if (!refusal) {
      freshTaken_ = entry->probeFresh;
      entries_.erase(entry);
      return;  // the fault ended at the take: the cycle goes on as any
    }
    entry->probeFresh = false;
    Refused(*entry, *refusal);
    NoteRefusedPosters(posters, false);  // at a fault, no evidence
    if (refusal->ofTheRoad) {
      break;
    }
  }
  probeRefused_ = probes != 0;
}

void HeldApartItems::PartMixed(HeldApartRoad& road) {
  for (bool parted = true; parted;) {
    parted = false;
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->state == State::kLeftOut || entry->waitsForRoom ||
          !road.PostersOf(entry->item).IsMixed()) {
        continue;
      }
      const HeldApartRoad::Halves halves = road.Halve(entry->item);
      if (halves.parts.empty()) {
        entry->waitsForRoom = halves.waitsForRoom;
        continue;  // posted as it stands
      }
      const bool probeFresh = entry->probeFresh;
      Part(road, entry, halves.parts);
      for (const Item part : halves.parts) {
        Find(part)->probeFresh = probeFresh;
        Find(part)->probeFault = faults_;
      }
      parted = true;
      break;  // the parts went to the front: look again from there
    }
  }
}

HeldApartItems::PosterRecord& HeldApartItems::RecordOf(const Poster& poster) {
  auto found = posters_.find(poster);
  if (found == posters_.end()) {
    if (posters_.size() >= kMostPostersKept) {
      posters_.erase(std::min_element(posters_.begin(), posters_.end(),
                                      [](const auto& a, const auto& b) {
                                        return a.second.notedAt < b.second.notedAt;
                                      }));
    }
    found = posters_.emplace(poster, PosterRecord{}).first;
  }
  found->second.notedAt = ++notes_;
  return found->second;
}

HeldApartItems::Rank HeldApartItems::RankOf(HeldApartRoad& road, Item item) const {
  const ItemPosters posters = road.PostersOf(item);
  // An item of several networks is as near as the nearest of them: parting it brings that one.
  std::uint64_t lastRefused = UINT64_MAX;
  const auto note = [&](const Poster& poster) {
    const auto found = posters_.find(poster);
    lastRefused = std::min(lastRefused, found != posters_.end() ? found->second.refusedAt : 0);
  };
  for (const Network& network : posters.networks) {
    note(network);
  }
  if (posters.unknown || posters.networks.empty()) {
    note(std::nullopt);
  }
  // The relay's own machine before all; then never refused (or taken since), then refused longest
  // ago; the smaller first of equals.
  const bool own = std::find(posters.networks.begin(), posters.networks.end(),
                             ThisMachine::WidestNetwork()) != posters.networks.end();
  return Rank{own ? 0 : 1, lastRefused, road.Bytes(item)};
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
    // While the cycle has taken nothing, only the fresh batches it refused, and parts never
    // posted, are posted: what was refused as it stands waits for a cycle in which the parent
    // takes, or a pass over what is set aside. The likeliest first (RankOf), so that a network's
    // part never waits behind the refusals of others.
    const bool anyHeld = TookInCycle() || resendDue_;
    auto next = entries_.end();
    Rank best;
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->state != State::kToPost || entry->waitsForRoom || entry->unposted ||
          !(entry->freshInCycle || anyHeld || !entry->postedAlone)) {
        continue;
      }
      const Rank rank = RankOf(road, entry->item);
      if (next == entries_.end() || rank < best) {
        next = entry;
        best = rank;
      }
    }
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
  const ItemPosters posters = road.PostersOf(item);
  std::optional<HeldRefusal> refusal = road.Post(item);
  if (refusal) {
    NoteRefusal(*refusal, road.Bytes(item));
  } else {
    NoteTakenFrom(posters);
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
  const Poster poster =
      posters.IsOneNetwork() ? Poster(posters.networks.front()) : Poster(std::nullopt);
  PosterRecord& record = RecordOf(poster);
  // Evidence only where the parent had taken since it last refused: never what a poster whose
  // every post it refuses can bring. The relay's own machine is the relay's.
  if (fresh && (record.taken || (poster && *poster == ThisMachine::WidestNetwork()))) {
    evidenceRefused_ = true;
  }
  record.refusedAt = ++refusals_;
  record.taken = false;
  if (!fresh) {
    return;
  }
  if (!poster) {
    unknownRefused_ = true;
  } else if (stretchNetworks_.size() < kMostPostersKept) {
    stretchNetworks_.insert(*poster);
  }
}

void HeldApartItems::RaiseRoadFault() const {
  throw ParentRefusesBatches(lastRefusal_.status, UText<UTF8>(lastRefusal_.text));
}

void HeldApartItems::Refused(Entry& entry, const HeldRefusal& refusal) {
  entry.postedAlone = true;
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
  if (roadAtFault_) {
    return judgeRoad && probeRefused_;  // every probe refused: the fault stays
  }
  if (judgeRoad && (roadAnswered_ || evidenceRefused_) && ++evidence_ >= 2) {
    roadAtFault_ = true;
    ++faults_;
    return true;
  }
  return false;
}

void HeldApartItems::NoteTaken() {
  ++takes_;
  refusedInRow_ = 0;
  evidence_ = 0;
  roadAtFault_ = false;
  stretchNetworks_.clear();
  unknownRefused_ = false;
  refusingCycles_ = 0;
}

void HeldApartItems::NoteTakenFrom(const ItemPosters& posters) {
  const auto taken = [this](const Poster& poster) {
    PosterRecord& record = RecordOf(poster);
    record.refusedAt = 0;
    record.taken = true;
  };
  for (const Network& network : posters.networks) {
    taken(network);
  }
  if (posters.unknown || posters.networks.empty()) {
    taken(std::nullopt);
  }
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
  const ItemPosters posters = road.PostersOf(item);
  std::optional<HeldRefusal> refusal = road.Post(item);
  if (!refusal) {
    NoteTakenFrom(posters);
    entries_.erase(Find(item));
  }
  return refusal;
}
