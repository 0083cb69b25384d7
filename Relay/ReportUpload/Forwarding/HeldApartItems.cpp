#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"

#include <algorithm>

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

bool HeldApartRoad::Fresh::Admits(const Network& network) const {
  if (only) {
    return network == *only;
  }
  return without == nullptr || !without->contains(network);
}

PartingKeys::PartingKeys(const std::set<Network>& together, const std::vector<Network>& networks)
    : together_(&together) {
  apart_ = std::all_of(networks.begin(), networks.end(),
                       [&](const Network& network) { return together.contains(network); });
  if (apart_) {
    // Every network was taken lately: two halves of them, so that the honest ones wait for no
    // post of each other's.
    const std::set<Network> distinct(networks.begin(), networks.end());
    if (distinct.size() > 2) {
      auto middle = distinct.begin();
      std::advance(middle, (distinct.size() + 1) / 2);
      firstHalf_.insert(distinct.begin(), middle);
    }
  }
}

std::pair<bool, PartingKeys::Network> PartingKeys::Of(const Network& network) const {
  if (!firstHalf_.empty()) {
    return {!firstHalf_.contains(network), Network()};
  }
  if (!apart_ && together_->contains(network)) {
    return {false, Network()};
  }
  return {true, network};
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

void HeldApartItems::BeginCycle(bool resendDue, bool paced) {
  ++cycles_;
  takesAtStart_ = takes_;
  refusedInRow_ = 0;
  paced_ = paced;
  postsLeft_ = paced ? 1 : UINT64_MAX;
  postsInCycle_ = 0;
  resendDue_ = resendDue;
  roadAnswered_ = false;
  postedInCycle_ = false;
  anyRefused_ = false;
  evidenceRefused_ = false;
  moreWaiting_ = false;
  for (Entry& entry : entries_) {
    entry.waitsForRoom = false;
  }
  if (refusedSize_ != UINT64_MAX && Now() - learntAt_ >= kBodyLimitRetrySpacing) {
    refusedSize_ = UINT64_MAX;  // tried larger again: the parent's limit may have risen
  }
}

bool HeldApartItems::PostsEnded() const noexcept {
  return refusedInRow_ >= kMostRefusalsInRow || postsLeft_ == 0 || roadAnswered_ ||
         FaultBudgetSpent();
}

bool HeldApartItems::FaultBudgetSpent() const noexcept {
  return roadAtFault_ && !faultOfTheRoad_ && postsInCycle_ >= kMostPostsAtFault;
}

bool HeldApartItems::HasPostsLeft() const noexcept { return postsLeft_ != 0 && !roadAnswered_; }

void HeldApartItems::NotePosted() noexcept {
  postedInCycle_ = true;
  ++postsInCycle_;
  if (postsLeft_ != UINT64_MAX && postsLeft_ != 0) {
    --postsLeft_;
  }
}

bool HeldApartItems::IsTakenSince(const Network& network) const noexcept {
  const auto found = posters_.find(network);
  if (found == posters_.end() || !found->second.everTaken) {
    return false;
  }
  // Taken since its last refusal, or refused no more for the resend spacing.
  return found->second.refusedAt == 0 || Now() - found->second.refusedTime > resendSpacing_;
}

bool HeldApartItems::IsNearTake(const Entry& entry) const noexcept {
  return !entry.atFault &&
         (entry.cycle == cycles_ || (entry.paced && entry.cycle + 1 == cycles_));
}

bool HeldApartItems::IsPostable(const Entry& entry) const noexcept {
  return !entry.waitsForRoom && entry.state != State::kLeftOut;
}

void HeldApartItems::Post(HeldApartRoad& road) {
  road_ = &road;
  // The report road posts again in its cycle once it packed: what it finds fresh is new.
  cleanExhausted_ = false;
  freshExhausted_.clear();
  // What a failed post of a fresh batch left goes first, as it stands: it never reached the
  // parent's judgement.
  std::vector<Item> leftovers;
  for (const Entry& entry : entries_) {
    if (entry.leftover && IsPostable(entry)) {
      leftovers.push_back(entry.item);
    }
  }
  for (const Item item : leftovers) {
    if (PostsEnded()) {
      return;
    }
    if (const auto entry = Find(item); entry != entries_.end() && entry->leftover) {
      PostEntry(road, item);
    }
  }
  // The clean batch and what is held apart in turn; under a pace, one post a cycle, the side the
  // last cycle did not post first.
  // The refusals in a row end what is held apart, not the clean batch: what the report road
  // packed after posting once goes in the same cycle.
  bool cleanNext = !paced_ || heldSideLast_;
  while (postsLeft_ != 0 && !roadAnswered_ && !FaultBudgetSpent()) {
    bool clean = false;
    const bool heldMay = refusedInRow_ < kMostRefusalsInRow;
    if (cleanNext && PostClean(road)) {
      clean = true;
    } else if (heldMay && PostHeldTurn(road)) {
      clean = false;
    } else if (!cleanNext && PostClean(road)) {
      clean = true;
    } else {
      break;
    }
    heldSideLast_ = !clean;
    cleanNext = !clean;
  }
}

std::set<HeldApartItems::Network> HeldApartItems::HeldApart(bool withAlone) const {
  std::set<Network> apart;
  for (const Entry& entry : entries_) {
    // Parted out already, an item alone holds its network apart no more (but takes its turns);
    // nor does the part of a network the parent takes posts of (what refused the batch it was in
    // is another's, likely), nor, unless it was parted beside networks the parent took lately,
    // one of a network it refused none of lately (the refusal may be another's as well).
    if (entry.state == State::kLeftOut ||
        (!withAlone && (entry.state == State::kAlone ||
                        (entry.state == State::kToPost &&
                         (IsTakenSince(entry.network) ||
                          (!entry.suspect && !IsRefusedLately(entry.network))))))) {
      continue;
    }
    apart.insert(entry.network);
  }
  for (const auto& [network, record] : posters_) {
    if (IsRefusedLately(network)) {
      apart.insert(network);
    }
  }
  return apart;
}

bool HeldApartItems::IsRefusedLately(const Network& network) const noexcept {
  const auto found = posters_.find(network);
  return found != posters_.end() && found->second.refusedTime != 0 &&
         Now() - found->second.refusedTime <= resendSpacing_;
}

bool HeldApartItems::PostClean(HeldApartRoad& road) {
  if (cleanExhausted_) {
    return false;
  }
  const std::set<Network> apart = HeldApart(false);
  const std::optional<Item> item = road.BuildFresh({std::nullopt, &apart}, ItemByteLimit());
  if (!item) {
    cleanExhausted_ = true;
    return false;
  }
  PostFresh(road, *item);
  return true;
}

bool HeldApartItems::PostHeldTurn(HeldApartRoad& road) {
  for (;;) {
    // A part of a network not refused lately (a clean batch refused for another's post): the
    // nearest to what the parent takes first.
    auto best = entries_.end();
    Rank bestRank;
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->state != State::kToPost || !IsPostable(*entry) || entry->leftover) {
        continue;
      }
      if (IsRefusedLately(entry->network)) {
        continue;
      }
      const Rank rank = RankOf(road, *entry);
      if (best == entries_.end() || rank < bestRank) {
        best = entry;
        bestRank = rank;
      }
    }
    if (best == entries_.end()) {
      break;
    }
    if (PostEntry(road, best->item)) {
      return true;
    }
  }
  // Then the networks held apart, and those with an item alone, in turn from the one after the
  // last.
  const std::set<Network> apart = HeldApart(true);
  if (apart.empty()) {
    return false;
  }
  std::vector<Network> order(apart.begin(), apart.end());
  if (lastTurn_) {
    const auto after = std::upper_bound(order.begin(), order.end(), *lastTurn_);
    std::rotate(order.begin(), after, order.end());
  }
  // In the round, those the parent took a post of since it last refused one first, then those
  // it took any post of: networks whose every post it refuses come last.
  const auto standing = [this](const Network& network) {
    const auto found = posters_.find(network);
    return found == posters_.end()        ? 2
           : IsTakenSince(network)        ? 0
           : found->second.everTaken      ? 1
                                          : 2;
  };
  std::stable_sort(order.begin(), order.end(), [&](const Network& a, const Network& b) {
    return standing(a) < standing(b);
  });
  // One post each a round: a network that had its turn waits until every other one had its own
  // or had nothing to post, however it stands.
  for (;;) {
    for (const Network& network : order) {
      if (!turnsInRound_.contains(network) && PostTurnOf(road, network)) {
        lastTurn_ = network;
        turnsInRound_.insert(network);
        return true;
      }
    }
    if (turnsInRound_.empty()) {
      return false;
    }
    turnsInRound_.clear();
  }
}

bool HeldApartItems::PostTurnOf(HeldApartRoad& road, const Network& network) {
  // Its parts first, parted as they are refused.
  for (;;) {
    auto next = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.network == network && entry.state == State::kToPost && IsPostable(entry) &&
             !entry.leftover;
    });
    if (next != entries_.end()) {
      if (PostEntry(road, next->item)) {
        return true;
      }
      continue;
    }
    auto refused = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.network == network && entry.state == State::kRefused && IsPostable(entry);
    });
    if (refused == entries_.end()) {
      break;
    }
    Part(road, refused);
  }
  // Then its fresh batch.
  if (!freshExhausted_.contains(network)) {
    if (const std::optional<Item> item = road.BuildFresh({network, nullptr}, ItemByteLimit())) {
      PostFresh(road, *item);
      return true;
    }
    freshExhausted_.insert(network);
  }
  // Then an item refused alone while the parent took nothing, once it took one since, or at a
  // pass over what is set aside.
  // (One EndCycle sets aside once the parent took another, NearTake, is not posted again.)
  const auto due = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.network == network && entry.state == State::kAlone && IsPostable(entry) &&
           ((entry.takesAt < takes_ && !IsNearTake(entry)) ||
            (resendDue_ && entry.cycle != cycles_));
  });
  if (due != entries_.end()) {
    PostEntry(road, due->item);
    return true;
  }
  return false;
}

HeldApartItems::Entry HeldApartItems::EntryOf(HeldApartRoad& road, Item item) const {
  Entry entry;
  entry.item = item;
  const ItemPosters posters = road.PostersOf(item);
  entry.mixed = posters.IsMixed();
  if (posters.IsOneNetwork()) {
    entry.network = posters.networks.front();
  }
  return entry;
}

std::optional<HeldRefusal> HeldApartItems::PostOne(HeldApartRoad& road, Item item,
                                                   const ItemPosters& posters) {
  // Its body as last built: the road lets a taken item go.
  const std::uint64_t bytes = road.Bytes(item);
  std::optional<HeldRefusal> refusal = road.Post(item);
  if (!refusal) {
    NoteTakenFrom(posters);
    ForgetFaultRefusals(road, item);
    if (bytes >= refusedSize_) {
      refusedSize_ = UINT64_MAX;  // it takes such bodies: what it refused was not for size
    }
    if (bytes >= largestTaken_ || Now() - largestTakenAt_ >= kBodyLimitRetrySpacing) {
      largestTaken_ = bytes;
      largestTakenAt_ = Now();
    }
    return refusal;
  }
  NoteRefusal(*refusal, road.Bytes(item));
  if (!refusal->ofTheRoad) {
    NoteRefusedPosters(posters);
  }
  return refusal;
}

void HeldApartItems::PostFresh(HeldApartRoad& road, Item item) {
  if (PartAboveLimit(road, item, nullptr)) {
    return;
  }
  const ItemPosters posters = road.PostersOf(item);
  std::optional<HeldRefusal> refusal;
  try {
    refusal = PostOne(road, item, posters);
  } catch (...) {
    const HeldApartRoad::Return why =
        IsSlowDown() ? HeldApartRoad::Return::kSlowDown : HeldApartRoad::Return::kUnposted;
    if (road.Release(item, why)) {
      entries_.push_back(EntryOf(road, item));
      entries_.back().leftover = true;
    }
    throw;
  }
  if (!refusal) {
    return;
  }
  if (refusal->ofTheRoad) {
    if (road.Release(item, HeldApartRoad::Return::kUnposted)) {
      entries_.push_back(EntryOf(road, item));
      entries_.back().leftover = true;
    }
    return;
  }
  entries_.push_back(EntryOf(road, item));
  Refused(road, std::prev(entries_.end()), *refusal);
}

bool HeldApartItems::PostEntry(HeldApartRoad& road, Item item) {
  auto entry = Find(item);
  if (entry->state == State::kToPost && PartAboveLimit(road, item, &*entry)) {
    return false;
  }
  const ItemPosters posters = road.PostersOf(item);
  const std::optional<HeldRefusal> refusal = PostOne(road, item, posters);
  entry = Find(item);
  if (!refusal) {
    entries_.erase(entry);
    return true;
  }
  if (refusal->ofTheRoad) {
    return true;  // about the road: it stays as it stands
  }
  entry->leftover = false;
  if (entry->state == State::kAlone) {
    entry->refusal = *refusal;
    if (entry->takesAt < takes_) {
      SetAsideOrLeaveOut(road, entry);  // refused alone again, the parent taking others: aside
    } else {
      entry->takesAt = takes_;  // a pass while the parent takes nothing: it waits still
      entry->cycle = cycles_;
    }
    return true;
  }
  Refused(road, entry, *refusal);
  return true;
}

bool HeldApartItems::PartAboveLimit(HeldApartRoad& road, Item item, const Entry* held) {
  if (!IsAboveLimit(road, item)) {
    return false;
  }
  // Above the parent's body limit: parted before it is posted, the parts as the item was. One
  // that cannot be parted is judged as it stands.
  const HeldApartRoad::Halves halves = road.Halve(item, {});
  if (halves.parts.empty()) {
    return false;
  }
  const Entry whole = held != nullptr ? *held : Entry();
  if (held != nullptr) {
    entries_.erase(Find(item));
  }
  PutParts(road, whole, halves.parts, false);
  return true;
}

void HeldApartItems::PutParts(HeldApartRoad& road, const Entry& whole,
                              const std::vector<Item>& parts, bool together) {
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    Entry made = EntryOf(road, *part);
    made.takesAt = whole.takesAt;
    made.cycle = whole.cycle;
    made.atFault = whole.atFault;
    made.paced = whole.paced;
    made.refusal = whole.refusal;
    made.together = together && made.mixed;
    entries_.push_front(made);
  }
}

void HeldApartItems::Refused(HeldApartRoad& road, std::deque<Entry>::iterator entry,
                             const HeldRefusal& refusal) {
  entry->state = State::kRefused;
  entry->takesAt = takes_;
  entry->cycle = cycles_;
  entry->atFault = roadAtFault_;
  entry->paced = paced_;
  entry->refusal = refusal;
  Part(road, entry);
}

bool HeldApartItems::Part(HeldApartRoad& road, std::deque<Entry>::iterator entry) {
  // The networks the parent took since it last refused them stay together, once.
  std::set<Network> together;
  if (entry->mixed && !entry->together) {
    for (const auto& [network, record] : posters_) {
      if (IsTakenSince(network)) {
        together.insert(network);
      }
    }
  }
  const HeldApartRoad::Halves halves = road.Halve(entry->item, together);
  if (halves.parts.empty()) {
    if (halves.waitsForRoom) {
      entry->waitsForRoom = true;  // parted once the volume has room again
      return false;
    }
    // It stands alone: aside when the parent took another in this cycle (EndCycle: or the next),
    // else posted once more after it takes one.
    if (TookInCycle() && !entry->atFault) {
      SetAsideOrLeaveOut(road, entry);
    } else {
      entry->state = State::kAlone;
    }
    return true;
  }
  const Entry whole = *entry;
  entries_.erase(entry);
  PutParts(road, whole, halves.parts, true);
  // Beside networks the parent took lately, the others are what it likely refused.
  for (std::size_t i = 0; i < halves.parts.size() && !together.empty(); ++i) {
    Entry& part = entries_[i];
    part.suspect = !part.mixed && !together.contains(part.network);
  }
  return true;
}

void HeldApartItems::ForgetFaultRefusals(HeldApartRoad& road, std::optional<Item> except) {
  if (!faultEnded_) {
    return;
  }
  faultEnded_ = false;
  for (std::size_t i = 0; i < entries_.size();) {
    Entry& entry = entries_[i];
    if (!entry.atFault || entry.state == State::kLeftOut || entry.item == except) {
      ++i;
      continue;
    }
    if (road.Release(entry.item, HeldApartRoad::Return::kRefusalForgotten)) {
      entry.state = State::kToPost;
      entry.atFault = false;
      entry.leftover = true;
      ++i;
    } else {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void HeldApartItems::SetAsideOrLeaveOut(HeldApartRoad& road, std::deque<Entry>::iterator entry) {
  const Item item = entry->item;
  const HeldRefusal refusal = entry->refusal;
  if (road.SetAside(item, refusal)) {
    entries_.erase(Find(item));
    return;
  }
  Find(item)->state = State::kLeftOut;
}

HeldApartItems::PosterRecord& HeldApartItems::RecordOf(const Network& network) {
  auto found = posters_.find(network);
  if (found == posters_.end()) {
    if (posters_.size() >= kMostPostersKept) {
      posters_.erase(std::min_element(posters_.begin(), posters_.end(),
                                      [](const auto& a, const auto& b) {
                                        return a.second.notedAt < b.second.notedAt;
                                      }));
    }
    found = posters_.emplace(network, PosterRecord{}).first;
  }
  found->second.notedAt = ++notes_;
  return found->second;
}

HeldApartItems::Rank HeldApartItems::RankOf(HeldApartRoad& road, const Entry& entry) const {
  // The networks taken lately, kept together, first; then a network the parent took since it
  // last refused it, then one never refused, then the one refused longest ago (of those taken
  // since as well); the smaller first.
  if (entry.together) {
    return Rank{false, false, 0, 0, road.Bytes(entry.item)};
  }
  const auto found = posters_.find(entry.network);
  const bool taken = IsTakenSince(entry.network);
  const std::uint64_t refusedAt = found != posters_.end() ? found->second.refusedAt : 0;
  const std::int64_t refusedTime = found != posters_.end() ? found->second.refusedTime : 0;
  return Rank{!taken, refusedAt != 0, refusedAt, refusedTime, road.Bytes(entry.item)};
}

void HeldApartItems::NoteRefusal(const HeldRefusal& refusal, std::uint64_t bytes) {
  ++refusedInRow_;
  lastRefusal_ = refusal;
  if (refusal.ofTheRoad) {
    roadAnswered_ = true;
  } else if (RefusalCauseOf(refusal.status) == RefusalCause::kBodySize) {
    if (bytes <= largestTaken_ && Now() - largestTakenAt_ < kBodyLimitRetrySpacing) {
      // It took as large a body lately: it refuses what this one held, not its size, and what
      // was learnt of its limit is doubtful too.
      refusedSize_ = UINT64_MAX;
    } else if (bytes < refusedSize_) {
      refusedSize_ = bytes;
      learntAt_ = Now();
    }
  }
}

void HeldApartItems::NoteRefusedOutside(const HeldRefusal& refusal, const ItemPosters& posters) {
  if (!refusal.ofTheRoad) {
    NoteRefusedPosters(posters);
  }
}

void HeldApartItems::NoteRefusedAgain(const ItemPosters& posters) {
  if (posters.IsMixed()) {
    return;
  }
  RecordOf(posters.IsOneNetwork() ? Network(posters.networks.front()) : Network(std::nullopt))
      .refusedTime = Now();
}

void HeldApartItems::NoteRefusedPosters(const ItemPosters& posters) {
  anyRefused_ = true;
  const auto named = [this](const Network& network) {
    if (stretchNetworks_.size() < kMostPostersKept) {
      stretchNetworks_.insert(network);
    }
  };
  if (posters.IsMixed()) {
    // About no one network until it is parted; the line names them all.
    for (const AddressNetworks::Network& network : posters.networks) {
      named(network);
    }
    if (posters.unknown) {
      named(std::nullopt);
    }
    return;
  }
  const Network network =
      posters.IsOneNetwork() ? Network(posters.networks.front()) : Network(std::nullopt);
  PosterRecord& record = RecordOf(network);
  // Evidence only where the parent had taken a post of it since it last refused one, and once,
  // one network a cycle (the others' marks stay for the next): never what a network whose every
  // post it refuses can bring.
  if (record.taken && !evidenceRefused_) {
    evidenceRefused_ = true;
    record.taken = false;
  }
  record.refusedAt = ++refusals_;
  record.refusedTime = Now();
  named(network);
}

void HeldApartItems::RaiseRoadFault() const {
  throw ParentRefusesBatches(lastRefusal_.status, UText<UTF8>(lastRefusal_.text));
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
  if (road_ != nullptr) {
    ForgetFaultRefusals(*road_, std::nullopt);  // a take of the loop's passes ended the fault
  }
  if (TookInCycle()) {
    // Refused alone in this cycle or the last, while the parent took others: aside.
    for (std::size_t i = 0; i < entries_.size();) {
      Entry& entry = entries_[i];
      if (road_ != nullptr && entry.state == State::kAlone && IsNearTake(entry)) {
        const std::size_t before = entries_.size();
        SetAsideOrLeaveOut(*road_, entries_.begin() + static_cast<std::ptrdiff_t>(i));
        i += entries_.size() < before ? 0 : 1;
        continue;
      }
      ++i;
    }
    if (PostsEnded()) {
      moreWaiting_ = std::any_of(entries_.begin(), entries_.end(), [this](const Entry& entry) {
        return IsPostable(entry) && (entry.state != State::kAlone || entry.takesAt < takes_);
      });
    }
    return false;
  }
  if (!judgeRoad) {
    return false;
  }
  if (anyRefused_) {
    ++refusingCycles_;
  }
  roadAnsweredInStretch_ = roadAnsweredInStretch_ || roadAnswered_;
  if (roadAtFault_) {
    if (anyRefused_ || roadAnswered_) {
      faultOfTheRoad_ = roadAnswered_;
      return true;  // refused again, nothing taken: the fault stays
    }
    return false;
  }
  if ((roadAnswered_ || evidenceRefused_) && ++evidence_ >= 2) {
    roadAtFault_ = true;
    faultOfTheRoad_ = roadAnsweredInStretch_;
    // What was refused since the last take made the fault: as doubtful as what it refuses now.
    for (Entry& entry : entries_) {
      entry.atFault = entry.atFault || (entry.state != State::kLeftOut && entry.takesAt == takes_);
    }
    return true;
  }
  return false;
}

void HeldApartItems::NoteTaken() {
  faultEnded_ = faultEnded_ || roadAtFault_;
  ++takes_;
  refusedInRow_ = 0;
  evidence_ = 0;
  roadAtFault_ = false;
  faultOfTheRoad_ = false;
  roadAnsweredInStretch_ = false;
  stretchNetworks_.clear();
  refusingCycles_ = 0;
}

void HeldApartItems::NoteTakenFrom(const ItemPosters& posters) {
  const auto taken = [this](const Network& network) {
    PosterRecord& record = RecordOf(network);
    record.refusedAt = 0;
    record.taken = true;
    record.everTaken = true;
  };
  for (const AddressNetworks::Network& network : posters.networks) {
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
  bool unknown = false;
  for (const Network& network : stretchNetworks_) {
    if (!network) {
      unknown = true;
      continue;
    }
    if (named++ < kMostNamed) {
      text += (text.empty() ? "" : ", ") + network->Text();
    }
  }
  if (named > kMostNamed) {
    text += " and " + std::to_string(named - kMostNamed) + " other networks";
  }
  if (unknown || text.empty()) {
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
  } else if (!refusal->ofTheRoad) {
    NoteRefusedAgain(posters);
  }
  return refusal;
}
