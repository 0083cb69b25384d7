#pragma once
#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Holds/HoldEndSignal.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// What the requests of each client address (ClientAddressKey) hold of one bounded resource (the
// bytes of a buffer, its files, a plug-in's threads, the server's connection places, the JSON body
// budget), and the rules by which they get it and give it back, so that every resource follows the
// same ones:
// - Each unit counted once. A hold counts what its request holds now: spare units (held ahead of
//   its work: a block of a body not yet arrived, a begun upload no chunk works on) and fixed units
//   (in use: bytes written, reports published and not yet handed on, a running thread, a
//   connection place). What a request hands on (a report whose request ended, a
//   result queued) leaves its hold as it goes to the resource's own count or to its address's
//   kept hold (LowerFixed, then AddFixed there), never counted in both.
// - Networks, not addresses, hold: one network must not pass for many addresses. An address is
//   counted in every network of its prefix levels, widest first (AddressNetworks.h: an IPv4
//   address in its /24, then as itself; an IPv6 address in its /32, /48, /56, then /64). Two addresses
//   are compared at the first level where their networks differ (an IPv4 and an IPv6 address at
//   the first level): "A holds more than B" means A's network at that level holds more than B's. The biggest holder is found level by level: the network of
//   the first level that holds the most, within it the network of the next level that holds the
//   most, and so on to an address (equal ones in the order of their keys).
// - Max-min under contention (Judge kNow): the room is the resource's capacity less
//   what it counts outside the ledger; the free room is that less every hold. What fits is taken
//   and nothing changes for anyone. When it does not fit, the ledger takes back for the asker from
//   the address holding the most, found as above but leaving out the asker's own networks level by
//   level (where the asker's network holds the most of its level, within it), as long as that
//   address would still hold strictly more than the asker once the asker got what it asks; never
//   from one that would then hold as much or less, whatever its holds do. Each hold taken back
//   lowers what its address holds before the next is chosen, so the plan stops where the victim
//   would no longer hold strictly more. Within the address, the hold with the most units goes
//   first, then the one that saw no useful work for longest. What the holds do (spare or fixed
//   units: written, published, in use) does not count: useful work protects a hold only within its
//   address's share, where its address would hold no more than the asker. So holds never move back
//   and forth between equal holders, and under contention no address keeps more than another asks
//   for. The ledger takes back only when what it can take lets the asker go on (else the asker is
//   refused and nobody loses anything), and no more than that.
// - Kept holds (OpenKept): what an address handed to the resource that the resource keeps for it
//   (reports answered and waiting for the parent, results queued) counts as that address's in
//   every judgement, by prefix levels, and is never taken back: it leaves as the resource sends it
//   on (LowerFixed). A holder whose holds are all kept is passed over by a take-back, which turns
//   to the next that would still hold strictly more; at a request's door its kept units count as
//   room that comes back (Plan::awaits). So under contention the network that has most with the
//   resource is refused first at the door, and never gains by another's request being ended.
// - Turns (Judge kTakingTurns), for a resource whose holds last long and are one unit each (a
//   download job): when the room is full and the max-min rule would take nothing (every other
//   network holds as much as the asker would), the hold held longest, for a turn at least (kTurn
//   unless the resource gives a shorter one), of a network that holds more than the asker's before
//   it asks is taken back for it, so that networks holding one unit each take turns. A kept hold
//   (one that cannot be ended) takes none.
// - A preference (Judge's Preference), for a resource that knows which of its holds lose least by
//   going (a download job that crawls) and which lose most (one whose work would be thrown away):
//   the holds it names `first` go before the others, in its order, at a turn and within an address
//   the max-min rule takes from; `last` ones after every other of their address, and at a turn
//   only once every hold that may go is named last (in its order). With `firstAtOnce`, a `first`
//   hold is taken for the asker while no room is free, before the max-min rule or a turn, as long
//   as its network holds more than the asker's before it asks. The resource only orders its holds:
//   who holds more is the ledger's judgement alone, compared as every other.
// - Claims (Claim): a request that waits for room (that the kept units give back, or that the
//   resource frees: a waiting download job) claims what it waits for; while it does, the free room an ask may take leaves out the claims of requests
//   whose addresses would then hold strictly less than the asker's would, so that the room a
//   resource frees goes first to the network holding least. A claim ends with Unclaim or Close.
// - One judgement for every consumer (Judge, then Carry): whether an ask is admitted, by taking
//   back which holds, or may wait for room coming back; a resource computes no free room of its
//   own and compares no shares by hand.
// - A hold taken back gives back all its units at once (the resource may hold the things they
//   stand for a little longer, until the request ends), is marked so (WasTakenBack), is taken no
//   more, counts nothing that is added to it later, and ends its request: the resource is told
//   first (Carry's `tell`: a resource whose units stand for a file removes it then), then the
//   hold's end signal (Open) is ended with the ledger's failure, so the request, at its next read
//   or wait, ends with the answer a refusal of the resource gets and gives back all it held.
// - The reserve (Judge kKeepingReserve), for a resource whose last part must stay open to others
//   (a plug-in's threads, download targets, registrations): while at least an eighth of the
//   capacity would stay free anyone gets a unit; within that last eighth, an address whose
//   networks would then hold no more than the least other holder, at each level where others hold
//   beside its network (a tie is admitted: only growth past the least is refused), so that
//   nothing stays idle while someone who would hold no more than the others asks. Within a
//   network alone at the widest level (no other network holds), its addresses are admitted only
//   while they would hold strictly less than every other of them, and an address alone never, so
//   that a holder alone, or a crowd of one network's addresses, leaves the last eighth to
//   newcomers; while nobody holds, anyone may take it (a resource of one unit serves one at a
//   time). A resource that may take nothing back (download targets, registrations) opens kept
//   holds, so that this judgement is all it asks.
// - An address's share (AddressShare): a quarter of the capacity, for resources that also bound one
//   address (the JSON body budget).
// - Useful work: each hold notes the moments it does useful work (NoteUseful: a stored section, a
//   grown text, a byte that arrived); a request whose hold saw none for kUsefulWindow is ended by
//   its owner (IsUseless), and gives back all it held. The order of idle holds within an address
//   follows it.
// - An address's own (Judge kReplacingOwn), for a resource where an address's newest ask matters
//   more than its oldest hold (a lingering close): as kNow; else, when the max-min rule takes
//   nothing from others, the hold of the asker's own address that the rule would take first.
// - A network holds what its holds have: one whose holds are empty (opened, nothing added yet, or
//   all handed on) is no holder in any judgement, neither a victim nor the least other holder of
//   the reserve.
// - The ledger forgets an address, and each network of it that holds nothing else, once its last
//   hold is closed.
// A resource that chooses within a holder itself (the server's connection table, whose kinds of
// connection go in an order of their own) asks the holders in the order of the rule
// (VisitHoldersAbove). A rule that looks at what a unit does rather than who holds it is the
// resource's own and comes before the ledger is asked: the connection table's idle connections and
// the lingering closes whose clients fell silent go to any newcomer (HTTPServer.h,
// LingeringCloses.h).
// Time is CurrentClock()'s monotonic reading. Costs: a change of a hold is some tree operations
// per prefix level; a plan or a query walks the levels, looking at the biggest of each and passing
// over those with nothing it may count; a judgement that may use free room also looks at every
// claim, a turn (kTakingTurns, only when nothing else admits) at the holds whose turn came, oldest
// first, and a preference at the holds it names.
// Threads: none of its own and no lock; the resource's own lock guards every call.
class HoldLedger {
 public:
  // One request's hold; 0 is none.
  using HoldId = std::uint64_t;

  // A hold that did no useful work for this long is ended by its owner.
  static constexpr std::int64_t kUsefulWindow = 10'000'000;
  // An address's share of a resource that bounds one address: a quarter.
  static constexpr std::uint64_t kAddressShareDivisor = 4;
  // The part of a resource kept from the biggest holders by the reserve rule.
  static constexpr std::uint64_t kReserveDivisor = 8;
  // How long a hold keeps its units before a turn (kTakingTurns) may take them back, unless the
  // resource gives Judge a shorter turn.
  static constexpr std::int64_t kTurn = 60'000'000;

  // A ledger whose take-back ends requests with `raise`'s failure (HoldEndSignal).
  explicit HoldLedger(HoldEndSignal::Raise raise = &RaiseHoldEnded) noexcept;
  ~HoldLedger();
  HoldLedger(const HoldLedger&) = delete;
  HoldLedger& operator=(const HoldLedger&) = delete;

  // The most one address holds of `capacity`: a quarter, at least one unit.
  static std::uint64_t AddressShare(std::uint64_t capacity) noexcept;
  // The last part of `capacity` the reserve keeps: an eighth, at least one.
  static std::uint64_t Reserve(std::uint64_t capacity) noexcept;

  // A new hold of the address, holding nothing; it counts as idle from now. `end`, when given, is
  // ended when the hold is taken back, and must outlive the hold.
  HoldId Open(const ClientAddressKey& address, HoldEndSignal* end = nullptr);
  // Gives back all the hold has and forgets it (and its address once that has no hold left);
  // nothing for 0 or a hold not open.
  void Close(HoldId hold) noexcept;
  // The request that works on a hold that outlives requests (a begun upload) changed: `end` is
  // ended when the hold is taken back from now (null: none), and must outlive that.
  void SetEnd(HoldId hold, HoldEndSignal* end) noexcept;

  // Adds units to the hold (the caller made room for them first); nothing for a hold taken back.
  void AddSpare(HoldId hold, std::uint64_t units);
  void AddFixed(HoldId hold, std::uint64_t units);
  // Turns up to `units` of the spare units into fixed ones, as the request's work arrives; answers
  // how many.
  std::uint64_t UseSpare(HoldId hold, std::uint64_t units) noexcept;
  // Lowers the hold's fixed units by up to `units` (given back, or moved to the resource's own
  // count); answers how many.
  std::uint64_t LowerFixed(HoldId hold, std::uint64_t units) noexcept;
  // Turns all the hold's units spare (a begun upload no chunk works on).
  void MakeAllSpare(HoldId hold) noexcept;

  // The hold did useful work now.
  void NoteUseful(HoldId hold) noexcept;
  // Since the hold's last useful work (or its opening); 0 for a hold not open.
  std::int64_t IdleFor(HoldId hold) const noexcept;
  // The hold saw no useful work for kUsefulWindow.
  bool IsUseless(HoldId hold) const noexcept { return IdleFor(hold) >= kUsefulWindow; }
  // A take-back took the hold.
  bool WasTakenBack(HoldId hold) const noexcept;
  // The address of an open hold (for the lines that name it); the empty key for another.
  ClientAddressKey AddressOf(HoldId hold) const noexcept;

  std::uint64_t Total() const noexcept { return total_; }
  // What every hold has of fixed units.
  std::uint64_t FixedTotal() const noexcept { return total_ - spareTotal_; }
  // What the address (itself, not its wider networks) holds.
  std::uint64_t HeldBy(const ClientAddressKey& address) const noexcept;
  // What a network of any level holds (for the lines that name who holds what).
  std::uint64_t HeldIn(const AddressNetworks::Network& network) const noexcept;
  // How many networks of the widest level hold exactly `units` (a crowd each holding one).
  std::size_t WidestNetworksHolding(std::uint64_t units) const noexcept;
  std::uint64_t Spare(HoldId hold) const noexcept;
  std::uint64_t Fixed(HoldId hold) const noexcept;

  // How an ask is judged (Judge).
  enum class Admission {
    // A request under way that needs the units now: out of the free room, else what the max-min
    // rule takes back covers the rest.
    kNow,
    // A request at its door, for which nothing is held yet: beside the fixed units (spare units
    // are held ahead of work and may still go), else counting what the max-min rule could take
    // back for it; Carry takes nothing for it.
    kAtTheDoor,
    // The reserve rule; else the free room above the reserve is the asker's and the rest is taken
    // back by the max-min rule (a resource that must trade a unit: a thread; none for kept holds).
    kKeepingReserve,
    // A request that waits for its turn (a download job): as kNow; else, when the room is full and
    // the max-min rule would take nothing, the hold held longest, for a turn at least, of a network
    // that holds more than the asker's before it asks (a turn), so that networks that hold as
    // much, one unit each, take turns and none keeps its units from the others for ever.
    kTakingTurns,
    // A request of an address that may trade its own oldest hold for its newest (a lingering
    // close): as kNow; else, when the max-min rule takes nothing, the hold of the asker's own
    // address that the rule would take first (most units, then idle longest).
    kReplacingOwn,
  };
  // How a resource would have its holds taken back (the class says how Judge follows it): each
  // list in the order the resource prefers, holds that are not open, kept or taken back left out.
  struct Preference {
    std::vector<HoldId> first;
    std::vector<HoldId> last;
    bool firstAtOnce = false;
  };
  // The ledger's answer to an ask.
  struct Plan {
    // Admitted now, once the victims are taken back.
    bool admitted = false;
    // Not admitted now, but it would be once the kept units of holders that would still hold
    // strictly more than the asker left (the resource sends them on): the asker may wait for that
    // room, claiming it (Claim). False when admitted.
    bool awaits = false;
    // The holds to take back for it, in the order of the rule (all but kAtTheDoor).
    std::vector<HoldId> victims;
  };

  // Judges an ask of `units` for a request of `asker` within `room` (the resource's capacity less
  // what it counts outside the ledger) as `how` says, by the rules above; the claims of requests
  // that wait leave out of the free room as the class says, but for `asking`, the asker's own hold
  // when it waits; `turn` is how long a hold keeps its units before a turn (kTakingTurns) may
  // take them back; `preference`, when given, orders the holds taken (kNow, kTakingTurns). Takes
  // nothing.
  Plan Judge(const ClientAddressKey& asker, std::uint64_t units, std::uint64_t room, Admission how,
             HoldId asking = 0, std::int64_t turn = kTurn,
             const Preference* preference = nullptr) const;
  // Takes back the plan's victims (for a plan made under the same lock, the ledger unchanged since):
  // each is first told to `tell(hold, units)` (noexcept; `units` all it held), then given back
  // and ended. Answers whether the plan admitted the ask.
  template <class Tell>
  bool Carry(const Plan& plan, Tell&& tell) {
    if (!plan.admitted) {
      return false;
    }
    for (const HoldId victim : plan.victims) {
      tell(victim, Spare(victim) + Fixed(victim));
      TakeBack(victim);
    }
    return true;
  }
  // The free room: `room` less every hold.
  std::uint64_t FreeRoom(std::uint64_t room) const noexcept {
    return room > total_ ? room - total_ : 0;
  }

  // The holds that would be taken back for a request of `asker` that asks `units`, in the order of
  // the rule, until their units reach `enough` (all that may go with UINT64_MAX); `victims` gets
  // them. True when they reach `enough`. Takes nothing.
  bool PlanTakeBack(const ClientAddressKey& asker, std::uint64_t units, std::uint64_t enough,
                    std::vector<HoldId>& victims) const;
  // Takes the hold back as the class says (for a resource that plans first and takes later);
  // nothing for a kept hold.
  void TakeBack(HoldId hold) noexcept;

  // A new kept hold of the address (see above), holding nothing: AddFixed and LowerFixed change
  // it, Close ends it; never taken back, never useless.
  HoldId OpenKept(const ClientAddressKey& address);
  // The request of hold `waiting` waits for `units` (Plan::awaits) from now, until Unclaim or
  // Close; a later Claim replaces it.
  void Claim(HoldId waiting, std::uint64_t units);
  void Unclaim(HoldId waiting) noexcept;

  // The address holding the most units, found level by level; none when nobody holds any.
  std::optional<ClientAddressKey> BiggestHolder() const;

  // Holders in the order of the rule, for a resource that chooses within an address itself what
  // goes (the server's connection table) and must ask the next holder when one has nothing that
  // may go. Calls `visit(address)` (answering true to stop) for every address the max-min rule may
  // take from for `asker` asking `units`, in the order the rule asks them: level by level, widest
  // first, the networks of the level beside the asker's own that would still hold strictly more
  // than the asker's once it got them, most first (equal ones in the order of their keys), each
  // with all its addresses in the order of what they hold (the networks of each narrower level
  // within it most first); then, below them, the same within the asker's own network of that
  // level. The first is the one Judge would take from; an address that holds nothing is left out,
  // and so is the asker. Answers whether a visit answered true. Takes nothing.
  template <class Visit>
  bool VisitHoldersAbove(const ClientAddressKey& asker, std::uint64_t units, Visit&& visit) const {
    using Visitor = std::remove_reference_t<Visit>;
    return WalkHoldersAbove(
        asker, units,
        [](void* visitor, const ClientAddressKey& address) {
          return static_cast<bool>((*static_cast<Visitor*>(visitor))(address));
        },
        const_cast<void*>(static_cast<const void*>(&visit)));
  }

  // The addresses and networks the ledger keeps.
  std::size_t NetworkCountForTest() const noexcept { return nodes_.size(); }

 private:
  struct Node;
  struct Hold;
  using Network = AddressNetworks::Network;
  // The nodes of an address's networks, widest first.
  using Nodes = std::array<const Node*, AddressNetworks::kMostLevels>;
  // A parent's children in the order of what they hold (most first, then by key), every child
  // that exists (so that a change reorders without allocating).
  struct ByHeld {
    bool operator()(const Node* a, const Node* b) const noexcept;
  };
  // An address's holds not taken back: most units first, then idle longest.
  struct ByUnitsThenIdle {
    bool operator()(const Hold* a, const Hold* b) const noexcept;
  };
  // The holds that may take a turn: held longest first.
  struct ByOpened {
    bool operator()(const Hold* a, const Hold* b) const noexcept;
  };
  struct Node {
    Network key;
    // The address of the last level; of a wider network, the address it was made for.
    ClientAddressKey address;
    Node* parent = nullptr;
    std::uint64_t held = 0;
    // What kept holds within hold.
    std::uint64_t kept = 0;
    // The open holds within.
    std::uint64_t holds = 0;
    std::set<Node*, ByHeld> byHeld;
    // An address's own holds (the last level only).
    std::set<Hold*, ByUnitsThenIdle> holdOrder;
  };
  struct Hold {
    HoldId id = 0;
    Node* address = nullptr;
    HoldEndSignal* end = nullptr;
    std::uint64_t spare = 0;
    std::uint64_t fixed = 0;
    std::int64_t opened = 0;
    std::int64_t lastUseful = 0;
    bool takenBack = false;
    bool kept = false;
  };
  // What a plan counts of a network: what may be taken back only, or also its kept units.
  enum class Counted { kTakeable, kWithKept };
  // A victim the rule found, and by how many units its network, at the level where it was
  // compared with the asker's, could still lose and hold strictly more.
  struct Victim {
    const Node* address = nullptr;
    std::uint64_t margin = 0;
  };
  // What a plan has taken so far from each network.
  using Losses = std::unordered_map<const Node*, std::uint64_t>;

  // The nodes of the networks that exist, widest first; null from the first that does not.
  Nodes Find(const AddressNetworks& networks) const noexcept;
  const Node* FindAddress(const ClientAddressKey& address) const noexcept;
  Hold* Find(HoldId hold) noexcept;
  const Hold* Find(HoldId hold) const noexcept;
  // Sets the hold's units, keeping every total and order.
  void Set(Hold& hold, std::uint64_t spare, std::uint64_t fixed) noexcept;
  // Sets the useful moment, keeping the address's order.
  void SetUseful(Hold& hold, std::int64_t moment) noexcept;
  // Forgets the address's nodes that no open hold is within, narrowest first.
  void Prune(Node* address) noexcept;

  // What the node holds less what the plan took from it.
  static std::uint64_t Effective(const Node* node, const Losses* losses) noexcept;
  // What a plan may still count of the node: Effective, less its kept units unless `counted`
  // counts them.
  static std::uint64_t Countable(const Node* node, const Losses* losses, Counted counted) noexcept;
  // The child of `parent` (the root when null) that holds the most after the plan's losses, other
  // than `except`, among those a plan may still count something of; null when none.
  const Node* Biggest(const Node* parent, const Node* except, const Losses* losses,
                      Counted counted) const noexcept;
  // From `network` down to the address that holds the most within it (as Biggest).
  const Node* DescendToAddress(const Node* network, const Losses* losses,
                               Counted counted) const noexcept;
  // The address the rule would take from for `asker` asking `units` (the max-min rule above).
  Victim VictimFor(const AddressNetworks& asker, std::uint64_t units, const Losses* losses,
                   Counted counted) const noexcept;
  // Whether `holder` would still hold strictly more than `asker` once the asker got `units` more,
  // judged at the first level where their networks differ; false for one address.
  bool WouldStillHoldMore(const ClientAddressKey& holder, const ClientAddressKey& asker,
                          std::uint64_t units) const noexcept;
  // The hold of the address that the rule would take first, with `enough` units at least; null
  // when none (kReplacingOwn).
  const Hold* FirstHoldOf(const ClientAddressKey& address, std::uint64_t enough) const noexcept;
  // Whether `asker` may take `units` more that enter the reserve, by the reserve rule above.
  bool AdmitsWithinReserve(const AddressNetworks& asker, std::uint64_t units) const noexcept;
  // The child of `parent` (the root when null) other than `except` that holds the least of those
  // holding some; null when none.
  const Node* LeastOtherHolder(const Node* parent, const Node* except) const noexcept;
  // PlanTakeBack, counting kept units as `counted` says (they are never victims), each address's
  // holds in the order `preference` makes of them; true when the holds and units counted reach
  // `enough`.
  bool CountPlan(const AddressNetworks& asker, std::uint64_t units, std::uint64_t enough, Counted counted,
                 std::vector<HoldId>& victims, const Preference* preference = nullptr) const;
  // The address's holds that may be taken back, in the order the rule takes them: most units,
  // then idle longest, those `preference` names first before, those it names last after.
  std::vector<const Hold*> TakingOrder(const Node* address, const Preference& preference) const;
  // Whether the hold may be taken back for `asker`: open, neither kept nor taken back, with
  // `enough` units at least, of a network that holds more than the asker's before it asks.
  bool MayTakeFor(const ClientAddressKey& asker, std::uint64_t enough, HoldId hold) const noexcept;
  // The hold a turn takes back for `asker` (kTakingTurns): of those that may be taken for it
  // (MayTakeFor), held for `turnLength` at least, the first `preference` names first, else the one
  // held longest of those it does not name last, else, when every hold that may go is named last,
  // the first it names last; null when none.
  const Hold* TurnFor(const ClientAddressKey& asker, std::uint64_t enough, std::int64_t turnLength,
                      const Preference* preference) const;
  // The units of the claims of other requests than `asking`'s whose addresses would then hold
  // strictly less than `asker` would with `units` more.
  std::uint64_t ClaimedBefore(const AddressNetworks& asker, std::uint64_t units, HoldId asking) const noexcept;
  // Opens a hold, kept or not.
  HoldId OpenHold(const ClientAddressKey& address, HoldEndSignal* end, bool kept);
  const std::set<Node*, ByHeld>& Children(const Node* parent) const noexcept;
  // VisitHoldersAbove's walk, with the visitor behind a plain function.
  using VisitAddress = bool (*)(void* visitor, const ClientAddressKey& address);
  bool WalkHoldersAbove(const ClientAddressKey& asker, std::uint64_t units, VisitAddress visit,
                        void* visitor) const;
  // Visits the addresses within `network` that hold some, most first by levels.
  bool WalkAddresses(const Node* network, VisitAddress visit, void* visitor) const;

  const HoldEndSignal::Raise raise_;
  // The networks of the first level are the root's children.
  Node root_;
  std::map<Network, Node> nodes_;
  std::unordered_map<HoldId, Hold> holds_;
  // The holds neither kept nor taken back, for the turns.
  std::set<const Hold*, ByOpened> byOpened_;
  // The claims of waiting requests, by hold.
  std::map<HoldId, std::uint64_t> claims_;
  std::uint64_t total_ = 0;
  std::uint64_t spareTotal_ = 0;
  std::uint64_t keptTotal_ = 0;
  HoldId lastHold_ = 0;
};
