/*
 * Counts what client addresses hold of a bounded resource and decides whose holds go when an ask
 * does not fit. OpenHold builds one node per network level of the address, Set carries each change
 * of units up that chain and into the totals, and Close undoes both. Judge is const: it plays a
 * take-back through on a side table of losses and answers with hold ids, which TakeBack then
 * carries out, so a plan is good only while the ledger stays as it was judged. The ordered sets
 * hold plain pointers into nodes_ and holds_, which works because both containers leave their
 * elements in place as they grow.
 */
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

std::int64_t Now() noexcept { return CurrentClock().MonotonicMicroseconds(); }

// `value` holds more than `other` would with `units` more.
bool HoldsMoreThan(std::uint64_t value, std::uint64_t other, std::uint64_t units) noexcept {
  // Subtracting after the first test avoids both a wrap below zero and an overflow of `other +
  // units`. With 10 against 6, 3 more units give 4 > 3 and true; 4 more give a tie and false.
  return value > other && value - other > units;
}

}  // namespace

// The key breaks ties because a std::set drops an element that compares equal to one it has:
// without it, two networks holding the same would pass for one. A node's `held` may change only
// while the node is out of its set.
bool HoldLedger::ByHeld::operator()(const Node* a, const Node* b) const noexcept {
  if (a->held != b->held) {
    return a->held > b->held;
  }
  return a->key < b->key;
}

// Reads spare, fixed and lastUseful, so none of them may change while the hold is in holdOrder;
// Set and SetUseful take it out first. The id keeps holds with equal units and moments apart.
bool HoldLedger::ByUnitsThenIdle::operator()(const Hold* a, const Hold* b) const noexcept {
  const std::uint64_t unitsA = a->spare + a->fixed;
  const std::uint64_t unitsB = b->spare + b->fixed;
  if (unitsA != unitsB) {
    return unitsA > unitsB;
  }
  if (a->lastUseful != b->lastUseful) {
    return a->lastUseful < b->lastUseful;
  }
  return a->id < b->id;
}

bool HoldLedger::ByOpened::operator()(const Hold* a, const Hold* b) const noexcept {
  return a->opened != b->opened ? a->opened < b->opened : a->id < b->id;
}

HoldLedger::HoldLedger(HoldEndSignal::Raise raise) noexcept : raise_(raise) {}

HoldLedger::~HoldLedger() = default;

// The floor of one keeps small resources usable: a capacity of 100 gives 25, while a capacity of 3
// would divide to 0 and gives 1.
std::uint64_t HoldLedger::AddressShare(std::uint64_t capacity) noexcept {
  return std::max<std::uint64_t>(capacity / kAddressShareDivisor, 1);
}

std::uint64_t HoldLedger::Reserve(std::uint64_t capacity) noexcept {
  return std::max<std::uint64_t>(capacity / kReserveDivisor, 1);
}

HoldLedger::Nodes HoldLedger::Find(const AddressNetworks& networks) const noexcept {
  Nodes nodes{};
  for (std::size_t level = 0; level < networks.Count(); ++level) {
    const auto found = nodes_.find(networks[level]);
    // Nodes are made widest first and pruned narrowest first, so once a level is missing no
    // narrower one exists, and the rest of the array stays null.
    if (found == nodes_.end()) {
      break;
    }
    nodes[level] = &found->second;
  }
  return nodes;
}

const HoldLedger::Node* HoldLedger::FindAddress(const ClientAddressKey& address) const noexcept {
  const AddressNetworks networks(address);
  const auto found = nodes_.find(networks[networks.Count() - 1]);
  return found == nodes_.end() ? nullptr : &found->second;
}

HoldLedger::Hold* HoldLedger::Find(HoldId id) noexcept {
  const auto found = holds_.find(id);
  return found == holds_.end() ? nullptr : &found->second;
}

const HoldLedger::Hold* HoldLedger::Find(HoldId id) const noexcept {
  const auto found = holds_.find(id);
  return found == holds_.end() ? nullptr : &found->second;
}

const std::set<HoldLedger::Node*, HoldLedger::ByHeld>& HoldLedger::Children(
    const Node* parent) const noexcept {
  return parent != nullptr ? parent->byHeld : root_.byHeld;
}

HoldLedger::HoldId HoldLedger::Open(const ClientAddressKey& address, HoldEndSignal* end) {
  return OpenHold(address, end, false);
}

HoldLedger::HoldId HoldLedger::OpenKept(const ClientAddressKey& address) {
  return OpenHold(address, nullptr, true);
}

// Works in two stages: all that may throw (nodes, the hold, its places in the orders) comes first,
// and the `holds` counts are raised only after it has succeeded. The catch block relies on this,
// since a count still at zero tells Prune which nodes were made for nothing.
HoldLedger::HoldId HoldLedger::OpenHold(const ClientAddressKey& address, HoldEndSignal* end,
                                        bool kept) {
  const AddressNetworks networks(address);
  Node* deepest = nullptr;
  HoldId id = 0;
  try {
    Node* parent = nullptr;
    for (std::size_t level = 0; level < networks.Count(); ++level) {
      const auto [found, made] = nodes_.try_emplace(networks[level]);
      Node& node = found->second;
      // Set before the node is linked to its siblings, so that a throw from that insert still
      // leaves Prune a starting point that includes the new node.
      deepest = &node;
      if (made) {
        node.key = networks[level];
        node.parent = parent;
        node.address = address;
        Node& siblings = parent != nullptr ? *parent : root_;
        // The node goes in while its `held` is 0; from here Set finds it under its current count
        // whenever that changes.
        siblings.byHeld.insert(&node);
      }
      parent = &node;
    }
    // Ids start at 1, so 0 stays free to mean no hold, and the catch block's search for 0 finds
    // nothing when the throw came before this line.
    id = ++lastHold_;
    Hold& hold = holds_[id];
    const std::int64_t now = Now();
    hold = Hold{id, deepest, end, 0, 0, now, now, false, kept};
    // Kept holds stay out of both orders, which is how the max-min rule and the turns never come
    // upon them.
    if (!kept) {
      deepest->holdOrder.insert(&hold);
      byOpened_.insert(&hold);
    }
  } catch (...) {
    // Nothing of a hold that never came may stay.
    if (const auto made = holds_.find(id); made != holds_.end()) {
      deepest->holdOrder.erase(&made->second);
      holds_.erase(made);
    }
    Prune(deepest);
    throw;
  }
  for (Node* node = deepest; node != nullptr; node = node->parent) {
    ++node->holds;
  }
  return id;
}

void HoldLedger::Close(HoldId id) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr) {
    return;
  }
  // Units go first, while the hold still stands in its order and its nodes still exist, so that
  // every total and every network above gives them up.
  Set(*hold, 0, 0);
  Node* const address = hold->address;
  // A hold taken back left both orders in TakeBack, and a kept one never entered them.
  if (!hold->takenBack && !hold->kept) {
    address->holdOrder.erase(hold);
    byOpened_.erase(hold);
  }
  claims_.erase(id);
  // The counts must fall before Prune runs, as it removes just the nodes whose count is zero.
  for (Node* node = address; node != nullptr; node = node->parent) {
    --node->holds;
  }
  holds_.erase(id);
  Prune(address);
}

void HoldLedger::SetEnd(HoldId id, HoldEndSignal* end) noexcept {
  if (Hold* const hold = Find(id)) {
    hold->end = end;
  }
}

void HoldLedger::Prune(Node* node) noexcept {
  while (node != nullptr && node->holds == 0) {
    // Read before the erase below, which destroys the node. The climb ends at the first network
    // that still has an open hold, even an empty one.
    Node* const parent = node->parent;
    Node& siblings = parent != nullptr ? *parent : root_;
    // A node without open holds holds nothing: found under its zero counts.
    siblings.byHeld.erase(node);
    nodes_.erase(node->key);
    node = parent;
  }
}

// The one place where the units of an open hold change. The order is fixed: take the hold or node
// out of its set, change the number, put it back, because a set searched after its sort value
// changed would not find the entry.
void HoldLedger::Set(Hold& hold, std::uint64_t spare, std::uint64_t fixed) noexcept {
  // Unsigned wrap-around lets one addition serve both directions. Going from 10 units to 4 gives
  // 2^64 - 6, and adding that to a count of 30 leaves 24.
  const std::uint64_t heldChange = (spare + fixed) - (hold.spare + hold.fixed);
  const std::uint64_t spareChange = spare - hold.spare;
  // Each order is changed by moving its node out and back in: nothing is allocated.
  Node* const address = hold.address;
  auto order = hold.takenBack || hold.kept ? decltype(address->holdOrder)::node_type()
                                           : address->holdOrder.extract(&hold);
  hold.spare = spare;
  hold.fixed = fixed;
  if (!order.empty()) {
    address->holdOrder.insert(std::move(order));
  }
  for (Node* node = address; node != nullptr; node = node->parent) {
    Node& siblings = node->parent != nullptr ? *node->parent : root_;
    // Turning spare units fixed, or back, leaves the sum alone, so no network moves in its order
    // and only spareTotal_ changes.
    if (heldChange != 0) {
      auto entry = siblings.byHeld.extract(node);
      node->held += heldChange;
      siblings.byHeld.insert(std::move(entry));
    }
    // Can be changed in place, since ByHeld does not look at `kept`.
    if (hold.kept) {
      node->kept += heldChange;
    }
  }
  total_ += heldChange;
  spareTotal_ += spareChange;
  if (hold.kept) {
    keptTotal_ += heldChange;
  }
}

void HoldLedger::SetUseful(Hold& hold, std::int64_t moment) noexcept {
  // Holds of these two kinds are not in holdOrder, so there is no entry to move.
  if (hold.takenBack || hold.kept) {
    hold.lastUseful = moment;
    return;
  }
  auto order = hold.address->holdOrder.extract(&hold);
  hold.lastUseful = moment;
  hold.address->holdOrder.insert(std::move(order));
}

void HoldLedger::AddSpare(HoldId id, std::uint64_t units) {
  Hold* const hold = Find(id);
  // Kept holds take fixed units only: Countable sets a node's kept units apart as ones that no
  // plan may take.
  if (hold != nullptr && !hold->takenBack && !hold->kept) {
    Set(*hold, hold->spare + units, hold->fixed);
  }
}

void HoldLedger::AddFixed(HoldId id, std::uint64_t units) {
  Hold* const hold = Find(id);
  if (hold != nullptr && !hold->takenBack) {
    Set(*hold, hold->spare, hold->fixed + units);
  }
}

// The hold's sum stays the same, so what its address holds does not change. With 5 spare and 2
// fixed, a call for 8 answers 5 and leaves 0 spare and 7 fixed; the caller must add the other 3
// itself if it needs them counted.
std::uint64_t HoldLedger::UseSpare(HoldId id, std::uint64_t units) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr) {
    return 0;
  }
  const std::uint64_t used = std::min(units, hold->spare);
  Set(*hold, hold->spare - used, hold->fixed + used);
  return used;
}

// Capped at what is there, so the count cannot wrap: lowering 6 fixed units by 10 answers 6. A
// hold taken back has none left and answers 0, so a late release by its request does not count
// twice.
std::uint64_t HoldLedger::LowerFixed(HoldId id, std::uint64_t units) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr) {
    return 0;
  }
  const std::uint64_t lowered = std::min(units, hold->fixed);
  Set(*hold, hold->spare, hold->fixed - lowered);
  return lowered;
}

void HoldLedger::MakeAllSpare(HoldId id) noexcept {
  Hold* const hold = Find(id);
  if (hold != nullptr && !hold->kept) {
    Set(*hold, hold->spare + hold->fixed, 0);
  }
}

void HoldLedger::NoteUseful(HoldId id) noexcept {
  if (Hold* const hold = Find(id)) {
    SetUseful(*hold, Now());
  }
}

std::int64_t HoldLedger::IdleFor(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  // The 0 for a kept hold is what keeps IsUseless false for it, however long it waits.
  return hold == nullptr || hold->kept ? 0 : Now() - hold->lastUseful;
}

bool HoldLedger::WasTakenBack(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold != nullptr && hold->takenBack;
}

ClientAddressKey HoldLedger::AddressOf(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold == nullptr ? ClientAddressKey() : hold->address->address;
}

std::uint64_t HoldLedger::HeldBy(const ClientAddressKey& address) const noexcept {
  const Node* const node = FindAddress(address);
  return node == nullptr ? 0 : node->held;
}

std::uint64_t HoldLedger::HeldIn(const AddressNetworks::Network& network) const noexcept {
  const auto found = nodes_.find(network);
  return found == nodes_.end() ? 0 : found->second.held;
}

// Walks the widest networks from the least holder up and can stop early because they are sorted.
// Asked for 0, it counts the networks whose open holds are all empty.
std::size_t HoldLedger::WidestNetworksHolding(std::uint64_t units) const noexcept {
  std::size_t count = 0;
  // Least first from the end: past those holding fewer, up to the first holding more.
  for (auto network = root_.byHeld.rbegin(); network != root_.byHeld.rend(); ++network) {
    if ((*network)->held > units) {
      break;
    }
    count += (*network)->held == units ? 1 : 0;
  }
  return count;
}

std::uint64_t HoldLedger::Spare(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold == nullptr ? 0 : hold->spare;
}

std::uint64_t HoldLedger::Fixed(HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold == nullptr ? 0 : hold->fixed;
}

// Nodes are not touched by a plan, so what it has taken so far is subtracted here. A null `losses`
// reads the ledger as it stands.
std::uint64_t HoldLedger::Effective(const Node* node, const Losses* losses) noexcept {
  std::uint64_t held = node->held;
  if (losses != nullptr) {
    const auto lost = losses->find(node);
    if (lost != losses->end()) {
      held -= std::min(held, lost->second);
    }
  }
  return held;
}

std::uint64_t HoldLedger::Countable(const Node* node, const Losses* losses,
                                    Counted counted) noexcept {
  // For a node with 10 held, 4 of them kept, and 3 already lost to the plan: 7 are left, of which
  // 3 are takeable, while kWithKept counts all 7.
  const std::uint64_t held = Effective(node, losses);
  // Kept units are fixed ones: a plan counts them last, so its losses come off the rest first.
  const std::uint64_t kept = counted == Counted::kTakeable ? node->kept : 0;
  return held > kept ? held - kept : 0;
}

const HoldLedger::Node* HoldLedger::Biggest(const Node* parent, const Node* except,
                                            const Losses* losses,
                                            Counted counted) const noexcept {
  const Node* best = nullptr;
  std::uint64_t most = 0;
  // In the order of what they hold before the plan's losses: once a child holds no more than the
  // best found, none after it can hold more.
  const Node& siblings = parent != nullptr ? *parent : root_;
  for (const Node* child : siblings.byHeld) {
    // Losses only lower a count, so `held` is an upper bound. With children of 10, 8 and 5 and a
    // loss of 4 on the first, the best goes from 6 to 8, and the 5 ends the loop unseen.
    if (child->held <= most) {
      break;
    }
    // A child with nothing countable is passed over even if it holds the most, so that a network
    // with only kept units does not hide the next one.
    if (child == except || Countable(child, losses, counted) == 0) {
      continue;
    }
    const std::uint64_t effective = Effective(child, losses);
    // Strictly more, so among equals the first in key order stays chosen and the same state gives
    // the same victim.
    if (effective > most) {
      best = child;
      most = effective;
    }
  }
  return best;
}

const HoldLedger::Node* HoldLedger::DescendToAddress(const Node* network, const Losses* losses,
                                                     Counted counted) const noexcept {
  while (network != nullptr && !network->key.IsAddress()) {
    network = Biggest(network, nullptr, losses, counted);
  }
  return network;
}

// Goes down the asker's own path and compares its network with the biggest other one at each
// level, widest first. The losses apply to both sides, so units taken earlier within the asker's
// own network lower its count too.
HoldLedger::Victim HoldLedger::VictimFor(const AddressNetworks& asker, std::uint64_t units,
                                         const Losses* losses, Counted counted) const noexcept {
  const Nodes own = Find(asker);
  const Node* parent = nullptr;
  for (std::size_t level = 0; level < asker.Count(); ++level) {
    const Node* const mine = own[level];
    const std::uint64_t held = mine != nullptr ? Effective(mine, losses) : 0;
    const Node* const other = Biggest(parent, mine, losses, counted);
    if (other != nullptr) {
      const std::uint64_t theirs = Effective(other, losses);
      if (HoldsMoreThan(theirs, held, units)) {
        // The last 1 keeps the comparison strict. With theirs 10, held 3 and 2 units asked, the
        // margin is 4: after losing 4 they hold 6 against the asker's 5.
        return {DescendToAddress(other, losses, counted), theirs - held - units - 1};
      }
    }
    // Every other network of this level would hold as much as the asker's or less: only within
    // the asker's own may someone still hold more.
    if (mine == nullptr) {
      return {};
    }
    parent = mine;
  }
  return {};
}

bool HoldLedger::PlanTakeBack(const ClientAddressKey& asker, std::uint64_t units,
                              std::uint64_t enough, std::vector<HoldId>& victims) const {
  return CountPlan(AddressNetworks(asker), units, enough, Counted::kTakeable, victims);
}

std::vector<const HoldLedger::Hold*> HoldLedger::TakingOrder(const Node* address,
                                                            const Preference& preference) const {
  // Turns named ids into holds of this address, in the order named; ids of other addresses,
  // closed, kept or taken back holds, and repeats within the list fall out.
  const auto ofAddress = [&](const std::vector<HoldId>& named, std::vector<const Hold*>& order) {
    for (const HoldId id : named) {
      const Hold* const hold = Find(id);
      if (hold != nullptr && hold->address == address && !hold->kept && !hold->takenBack &&
          std::find(order.begin(), order.end(), hold) == order.end()) {
        order.push_back(hold);
      }
    }
  };
  std::vector<const Hold*> order;
  ofAddress(preference.first, order);
  std::vector<const Hold*> last;
  ofAddress(preference.last, last);
  // Holds in neither list keep the ledger's own order between the two. With holdOrder A, B, C, D,
  // C named first and A named last, the result is C, B, D, A.
  for (const Hold* hold : address->holdOrder) {
    if (std::find(order.begin(), order.end(), hold) == order.end() &&
        std::find(last.begin(), last.end(), hold) == last.end()) {
      order.push_back(hold);
    }
  }
  order.insert(order.end(), last.begin(), last.end());
  return order;
}

// Asks VictimFor anew after each hold, since every loss can change who holds the most. Say the
// asker holds 1 and asks 3, 8 must be covered, and one address has holds of 5, 4 and 2. The 5 goes
// (11 held), then the 4 (6 held, still more than 1 + 3), and 9 covers the ask. On false, `victims`
// still has what was gathered, so callers must drop it.
bool HoldLedger::CountPlan(const AddressNetworks& asker, std::uint64_t units, std::uint64_t enough,
                           Counted counted, std::vector<HoldId>& victims,
                           const Preference* preference) const {
  Losses losses;
  // How far the plan went in each victim's order of holds, and that order where a preference
  // makes one of its own.
  std::unordered_map<const Node*, std::size_t> taken;
  std::unordered_map<const Node*, std::vector<const Hold*>> orders;
  std::uint64_t covered = 0;
  while (covered < enough) {
    const Victim victim = VictimFor(asker, units, &losses, counted);
    if (victim.address == nullptr) {
      break;
    }
    // The number of this address's holds already taken, used as an index. The index stays right
    // because the real order does not change while the plan is made.
    std::size_t& next = taken[victim.address];
    const Hold* hold = nullptr;
    if (preference != nullptr) {
      auto [order, made] = orders.try_emplace(victim.address);
      if (made) {
        order->second = TakingOrder(victim.address, *preference);
      }
      hold = next < order->second.size() ? order->second[next] : nullptr;
    } else if (next < victim.address->holdOrder.size()) {
      hold = *std::next(victim.address->holdOrder.begin(), static_cast<std::ptrdiff_t>(next));
    }
    std::uint64_t lost = 0;
    if (hold != nullptr && hold->spare + hold->fixed != 0) {
      // A hold goes whole, while its address still holds more before it goes.
      lost = hold->spare + hold->fixed;
      ++next;
      victims.push_back(hold->id);
    } else if (counted == Counted::kTakeable) {
      break;
    } else {
      // Nothing left to take: its kept units come back as the resource sends them on, counted
      // only while the network would still hold more once they went.
      lost = std::min({Countable(victim.address, &losses, counted),
                       enough - covered, victim.margin});
      // Without this the loop would not end, as nothing would be covered and the same victim found
      // again. With 6 countable, 5 still needed and a margin of 4, 4 units count.
      if (lost == 0) {
        break;
      }
    }
    covered += lost;
    // Charged to every network above as well, so that the next comparison at any level sees the
    // loss.
    for (const Node* node = victim.address; node != nullptr; node = node->parent) {
      losses[node] += lost;
    }
  }
  return covered >= enough;
}

HoldLedger::Plan HoldLedger::Judge(const ClientAddressKey& asker, std::uint64_t units,
                                   std::uint64_t room, Admission how, HoldId asking,
                                   std::int64_t turn, const Preference* preference) const {
  const AddressNetworks path(asker);
  Plan plan;
  std::uint64_t enough = 0;
  if (how == Admission::kKeepingReserve) {
    // The free room above the reserve is anyone's (an ask within it needs nothing taken back);
    // what enters the reserve the rule judges; the rest is taken back.
    const std::uint64_t free = FreeRoom(room);
    const std::uint64_t reserve = Reserve(room);
    // With a room of 80 and 68 held, 12 are free, the reserve is 10 and 2 lie above it. An ask of
    // 1 needs nothing taken. An ask of 3 enters the reserve: it is admitted if the rule agrees,
    // else 1 unit must be taken back.
    const std::uint64_t above = free > reserve ? free - reserve : 0;
    if (units > above && units <= free && AdmitsWithinReserve(path, units)) {
      plan.admitted = true;
      return plan;
    }
    enough = units - std::min(above, units);
  } else {
    const std::uint64_t free = FreeRoom(room);
    // Without free room the claims change nothing but at the door.
    const std::uint64_t claimed =
        free != 0 || how == Admission::kAtTheDoor ? ClaimedBefore(path, units, asking) : 0;
    const std::uint64_t open = free > claimed ? free - claimed : 0;
    // At the door what is held ahead of work may still go: beside the fixed units.
    const std::uint64_t fixed = total_ - spareTotal_;
    const std::uint64_t besideFixed = room > fixed + claimed ? room - fixed - claimed : 0;
    // With no claims, a room of 100 and 90 held, 20 of them spare, an ask of 25 passes at the door
    // (30 beside the fixed units), while kNow has 10 free and must cover 15.
    if (units <= (how == Admission::kAtTheDoor ? besideFixed : open)) {
      plan.admitted = true;
      return plan;
    }
    enough = units - std::min(open, units);
  }
  if (how != Admission::kNow && how != Admission::kTakingTurns) {
    preference = nullptr;
  }
  if (preference != nullptr && preference->firstAtOnce) {
    std::uint64_t covered = 0;
    for (const HoldId id : preference->first) {
      // Asks for 1 unit from each hold, not `enough`, because here several holds may add up to the
      // ask.
      if (covered < enough && MayTakeFor(asker, 1, id) &&
          std::find(plan.victims.begin(), plan.victims.end(), id) == plan.victims.end()) {
        plan.victims.push_back(id);
        covered += Spare(id) + Fixed(id);
      }
    }
    if (covered >= enough) {
      plan.admitted = true;
      return plan;
    }
    // The named holds did not suffice together, so the max-min plan starts from nothing rather
    // than on top of them.
    plan.victims.clear();
  }
  plan.admitted = CountPlan(path, units, enough, Counted::kTakeable, plan.victims, preference);
  if (!plan.admitted) {
    // A plan that fell short may have gathered some holds; they are dropped so that nobody loses
    // units for an ask that is refused.
    plan.victims.clear();
    // The real free room is tested, claims left out of it: where only claims of others stand in
    // the way, no turn is taken.
    if (how == Admission::kTakingTurns && FreeRoom(room) < units) {
      if (const Hold* const victim = TurnFor(asker, enough, turn, preference)) {
        plan.victims.push_back(victim->id);
        plan.admitted = true;
        return plan;
      }
    }
    if (how == Admission::kReplacingOwn && FreeRoom(room) < units) {
      if (const Hold* const own = FirstHoldOf(asker, enough)) {
        plan.victims.push_back(own->id);
        plan.admitted = true;
        return plan;
      }
    }
    // These holds only serve the question whether waiting makes sense; the answer to the caller
    // names no victims.
    std::vector<HoldId> ignored;
    plan.awaits = CountPlan(path, units, enough, Counted::kWithKept, ignored);
  } else if (how == Admission::kAtTheDoor) {
    // Nothing is held for it: it takes back only as it grows.
    plan.victims.clear();
  }
  return plan;
}

// Compares with 0 units asked, which makes it looser than the max-min rule. A network with 1 unit
// against an asker with 0 may lose it here (1 > 0), though the rule for an ask of 1 would refuse
// (1 - 0 > 1 is false). That gap is what lets holders of single units take turns.
bool HoldLedger::MayTakeFor(const ClientAddressKey& asker, std::uint64_t enough,
                            HoldId id) const noexcept {
  const Hold* const hold = Find(id);
  return hold != nullptr && !hold->kept && !hold->takenBack && hold->spare + hold->fixed != 0 &&
         hold->spare + hold->fixed >= enough &&
         WouldStillHoldMore(hold->address->address, asker, 0);
}

// Looks for one hold that covers all of `enough` by itself; turns never add up several. It tries
// the holds named first, then the others oldest first, then those named last.
const HoldLedger::Hold* HoldLedger::TurnFor(const ClientAddressKey& asker, std::uint64_t enough,
                                            std::int64_t turnLength,
                                            const Preference* preference) const {
  const std::int64_t now = Now();
  const auto due = [&](HoldId id) {
    const Hold* const hold = Find(id);
    return hold != nullptr && now - hold->opened >= turnLength && MayTakeFor(asker, enough, id);
  };
  if (preference != nullptr) {
    for (const HoldId id : preference->first) {
      if (due(id)) {
        return Find(id);
      }
    }
  }
  // Held longest first: past the first whose turn has not come, none has.
  for (const Hold* hold : byOpened_) {
    if (now - hold->opened < turnLength) {
      break;
    }
    if ((preference == nullptr || std::find(preference->last.begin(), preference->last.end(),
                                            hold->id) == preference->last.end()) &&
        MayTakeFor(asker, enough, hold->id)) {
      return hold;
    }
  }
  // The holds named last only while every other hold that may go is named last too.
  if (preference != nullptr) {
    std::uint64_t last = 0;
    for (const HoldId id : preference->last) {
      const Hold* const hold = Find(id);
      last += hold != nullptr && !hold->kept && !hold->takenBack ? hold->spare + hold->fixed : 0;
    }
    // Some hold outside the list still has units, so the holds named last are spared and the asker
    // gets no turn for now.
    if (last < total_ - keptTotal_) {
      return nullptr;
    }
    for (const HoldId id : preference->last) {
      if (due(id)) {
        return Find(id);
      }
    }
  }
  return nullptr;
}

const HoldLedger::Hold* HoldLedger::FirstHoldOf(const ClientAddressKey& address,
                                                std::uint64_t enough) const noexcept {
  const Node* const node = FindAddress(address);
  // The address can have a node and yet no hold to trade, when all its open holds are kept or
  // taken back.
  if (node == nullptr || node->holdOrder.empty()) {
    return nullptr;
  }
  // Most units first: when the first has too few, none has enough.
  const Hold* const first = *node->holdOrder.begin();
  return first->spare + first->fixed >= enough && first->spare + first->fixed != 0 ? first
                                                                                   : nullptr;
}

// Compares each waiting request with the asker as if both had got their units, at the first level
// where their networks part. A claimant with 0 that waits for 1 comes before an asker with 1 that
// wants 1 more (1 < 2); a claimant that already has 1 does not (2 < 2).
std::uint64_t HoldLedger::ClaimedBefore(const AddressNetworks& asker, std::uint64_t units,
                                        HoldId asking) const noexcept {
  std::uint64_t claimed = 0;
  const Nodes askers = Find(asker);
  for (const auto& [id, claim] : claims_) {
    const Hold* const hold = Find(id);
    if (id == asking || hold == nullptr) {
      continue;
    }
    // At the first level where their networks differ: none within one address.
    Nodes theirs{};
    // The climb runs from narrow to wide, so each node is filed under its own level to line up
    // with the asker's path.
    for (const Node* node = hold->address; node != nullptr; node = node->parent) {
      theirs[node->key.level] = node;
    }
    for (std::size_t level = 0; level < asker.Count(); ++level) {
      if (theirs[level] == nullptr || theirs[level]->key != asker[level]) {
        const std::uint64_t mine = askers[level] != nullptr ? askers[level]->held : 0;
        const std::uint64_t held = theirs[level] != nullptr ? theirs[level]->held : 0;
        if (held + claim < mine + units) {
          claimed += claim;
        }
        // Only the first differing level decides; narrower ones differ as well and would count the
        // same claim again.
        break;
      }
    }
  }
  return claimed;
}

void HoldLedger::Claim(HoldId waiting, std::uint64_t units) {
  // A claim is tied to an open hold because Close and TakeBack are what drop it when the request
  // goes without an Unclaim.
  if (Find(waiting) != nullptr) {
    claims_[waiting] = units;
  }
}

void HoldLedger::Unclaim(HoldId waiting) noexcept { claims_.erase(waiting); }

// The hold gives up its units but stays open: it still counts in the nodes' `holds`, and
// WasTakenBack can answer for it until Close.
void HoldLedger::TakeBack(HoldId id) noexcept {
  Hold* const hold = Find(id);
  if (hold == nullptr || hold->takenBack || hold->kept) {
    return;
  }
  // Both erases come before `takenBack` is set and the units change, while the hold is still found
  // under its old units. After that, Set leaves holdOrder alone.
  hold->address->holdOrder.erase(hold);
  byOpened_.erase(hold);
  hold->takenBack = true;
  claims_.erase(id);
  Set(*hold, 0, 0);
  // Last on purpose: by the time the request is told to end, the ledger's counts and orders are
  // already settled.
  if (hold->end != nullptr) {
    hold->end->End(raise_);
  }
}

const HoldLedger::Node* HoldLedger::LeastOtherHolder(const Node* parent,
                                                    const Node* except) const noexcept {
  const std::set<Node*, ByHeld>& siblings = Children(parent);
  // Least first from the end: those holding nothing (holds opened empty) are passed over.
  for (auto sibling = siblings.rbegin(); sibling != siblings.rend(); ++sibling) {
    if ((*sibling)->held != 0 && *sibling != except) {
      return *sibling;
    }
  }
  return nullptr;
}

bool HoldLedger::AdmitsWithinReserve(const AddressNetworks& asker,
                                     std::uint64_t units) const noexcept {
  // At each level where others hold beside the asker's network, no more than the least of them;
  // within a network alone at the widest level, strictly less: a tie of its own addresses would
  // let its crowd fill the last eighth.
  const Nodes own = Find(asker);
  const Node* parent = nullptr;
  bool alone = false;
  bool others = false;
  for (std::size_t level = 0; level < asker.Count(); ++level) {
    const Node* const mine = own[level];
    const std::uint64_t held = mine != nullptr ? mine->held : 0;
    const Node* const least = LeastOtherHolder(parent, mine);
    if (least == nullptr) {
      // Stays set for the narrower levels. There, with 2 held and 1 asked against a least holder
      // of 3, the asker is refused (3 >= 3); had another network held units at the widest level,
      // the same tie would pass.
      alone = alone || level == 0;
    } else if (alone ? held + units >= least->held : held + units > least->held) {
      return false;
    } else {
      others = true;
    }
    // The asker has nothing from this level down and has passed each comparison so far, so there
    // is nothing narrower to compare.
    if (mine == nullptr) {
      return true;
    }
    parent = mine;
  }
  // An address that holds some with nobody beside it holds the most.
  return others || own[asker.Count() - 1]->held == 0;
}

// Kept units count here, as nothing is to be taken. With no holder at all, Biggest gives null and
// the answer is empty.
std::optional<ClientAddressKey> HoldLedger::BiggestHolder() const {
  const Node* const address = DescendToAddress(
      Biggest(nullptr, nullptr, nullptr, Counted::kWithKept), nullptr, Counted::kWithKept);
  return address != nullptr ? std::optional<ClientAddressKey>(address->address) : std::nullopt;
}

// Missing nodes count as 0, so an address the ledger does not know can be asked about. Two equal
// addresses have no differing level and give false, which keeps an asker from taking its own hold
// through MayTakeFor.
bool HoldLedger::WouldStillHoldMore(const ClientAddressKey& holder, const ClientAddressKey& asker,
                                    std::uint64_t units) const noexcept {
  const AddressNetworks holderPath(holder);
  const AddressNetworks askerPath(asker);
  const Nodes holders = Find(holderPath);
  const Nodes askers = Find(askerPath);
  for (std::size_t level = 0; level < holderPath.Count(); ++level) {
    if (holderPath[level] != askerPath[level]) {
      const std::uint64_t held = holders[level] != nullptr ? holders[level]->held : 0;
      const std::uint64_t asks = askers[level] != nullptr ? askers[level]->held : 0;
      return HoldsMoreThan(held, asks, units);
    }
  }
  return false;
}

// Reads the live counts, without a plan's losses. The loops run over the ledger's own sets, so a
// visitor that answers false must not have changed any hold; one that answers true ends the walk
// at once.
bool HoldLedger::WalkHoldersAbove(const ClientAddressKey& asker, std::uint64_t units,
                                  VisitAddress visit, void* visitor) const {
  const AddressNetworks path(asker);
  const Nodes own = Find(path);
  const Node* parent = nullptr;
  for (std::size_t level = 0; level < path.Count(); ++level) {
    const Node* const mine = own[level];
    const std::uint64_t held = mine != nullptr ? mine->held : 0;
    // Most first: once one would not still hold more, none after it would.
    for (const Node* child : Children(parent)) {
      // The asker's own network is left out here and opened at the next level instead, where its
      // other members are compared with the asker.
      if (child == mine) {
        continue;
      }
      if (!HoldsMoreThan(child->held, held, units)) {
        break;
      }
      if (WalkAddresses(child, visit, visitor)) {
        return true;
      }
    }
    if (mine == nullptr) {
      return false;
    }
    parent = mine;
  }
  return false;
}

// Goes down one level per call until a key is an address. A true from the visitor is passed
// straight up and stops every level above.
bool HoldLedger::WalkAddresses(const Node* network, VisitAddress visit, void* visitor) const {
  if (network->held == 0) {
    return false;
  }
  if (network->key.IsAddress()) {
    return visit(visitor, network->address);
  }
  for (const Node* child : network->byHeld) {
    if (child->held == 0) {
      // Most first: the rest hold none either.
      return false;
    }
    if (WalkAddresses(child, visit, visitor)) {
      return true;
    }
  }
  return false;
}
