#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// A refusal of one post by the parent, as the one table of its answers reads it
// (ParentAnswerMeaning.h): its status (a refusal of the content, 200 for an answer without the
// acceptance header, or, `ofTheRoad`, a refusal of the road itself: its path, trust, a proxy) and
// its text.
struct HeldRefusal {
  std::int32_t status = 0;
  std::string text;
  bool ofTheRoad = false;
};

// Whose an item is: the widest networks (AddressNetworks.h, the relay's own machine one of its
// own, ThisMachine.h) of the addresses that posted what it holds, each once, and whether some of
// it is nobody's (stored before a start, or by nobody the buffer knows).
struct ItemPosters {
  std::vector<AddressNetworks::Network> networks;
  bool unknown = false;

  // Counts a part of it posted by `owner` (none: nobody's): its widest network, each once.
  void Add(const std::optional<ClientAddressKey>& owner);

  // One network posted all of it: a refusal of it is about that network's posts alone.
  bool IsOneNetwork() const noexcept { return networks.size() == 1 && !unknown; }
  // Posts of several networks, the unknown counted as one.
  bool IsMixed() const noexcept { return networks.size() + (unknown ? 1 : 0) > 1; }
};

// What a forwarding road supplies to HeldApartItems: how its items (a batch of reports or
// containers, a report, a batch of fast results) are built, posted, parted and set aside. An item
// is a number the road gives and keeps the content of.
class HeldApartRoad {
 public:
  using Item = std::uint64_t;
  // A network of posters (the widest level), or none: nobody's, and what cannot be told apart.
  using Network = std::optional<AddressNetworks::Network>;
  // Which fresh posts a batch may hold: one network's alone (`only`), or those of every network
  // but `without`'s.
  struct Fresh {
    std::optional<Network> only;
    const std::set<Network>* without = nullptr;
    bool Admits(const Network& network) const;
  };
  // How a parting came out: the parts (one per network of a mixed item, else two halves; none when
  // the item stands alone: one report, one result, a file that is no container of several), and
  // whether it waits for room on the volume.
  struct Halves {
    std::vector<Item> parts;
    bool waitsForRoom = false;
  };
  // Why an item goes back among the others: a post of it failed otherwise than by a refusal (the
  // failure goes on), the parent asked the road to slow down, or it was refused while the parent
  // refused everything (a road fault that ended): its refusal says nothing of it.
  enum class Return { kUnposted, kSlowDown, kRefusalForgotten };

  virtual ~HeldApartRoad() = default;
  // A batch of fresh posts that `which` admits (none that an item held apart holds), its body below
  // `byteLimit` (UINT64_MAX: no limit learnt); none when there is nothing such to post.
  virtual std::optional<Item> BuildFresh(const Fresh& which, std::uint64_t byteLimit) = 0;
  // Posts the item. None when the parent took it: the road has let it go (and told the loop,
  // ForwarderLoop::NoteTaken). Else the refusal. Raises every answer that is no refusal
  // (ParentAsksToSlowDown, the parent's failure) and every failure of the transfer.
  virtual std::optional<HeldRefusal> Post(Item item) = 0;
  // The bytes of the item's body as last built (its files' before that).
  virtual std::uint64_t Bytes(Item item) = 0;
  virtual ItemPosters PostersOf(Item item) = 0;
  // Parts the item: an item of several networks in one part per network, each holding all that
  // network's posts of it (the unknown as one network), but the networks of `together` in one part
  // (when others are there too; when not, more than two, two halves of them: PartingKeys); an item
  // of one network in two halves of its bytes. The item is gone when parts are given.
  virtual Halves Halve(Item item, const std::set<Network>& together) = 0;
  // An item goes back among the others for `why` (a fresh one for a failure or a slower pace, a
  // held one whose refusal is forgotten). True when it is to be held as it stands and posted again
  // first; false when the road let it go, its content fresh again.
  virtual bool Release(Item item, Return why) = 0;
  // Sets aside the item refused alone while the parent took others: true when it left the road,
  // false when it stays in place (the bound of what is set aside, a failed move), posted again with
  // what is set aside.
  virtual bool SetAside(Item item, const HeldRefusal& refusal) = 0;
};

// What a forwarder holds apart after the parent refused it, the same on both roads, and the one
// count of what the parent took; ForwarderLoop owns one and runs BeginCycle and EndCycle around
// each cycle, the forwarder runs Post within it. A refused item holds back only itself, whatever
// the road's state (paced, at fault, passing over what is set aside):
// - A refused post is parted at once, by network: the networks the parent took a post of since
//   it last refused one in one part (a clean batch refused for another's post goes on in one
//   post), every other network in a part of its own (when it took lately every network of it,
//   more than two, two halves of them: the honest ones wait for no post of each other's), and a
//   part of several refused again one part per network; a network's part in halves of its bytes,
//   until each refused item stands alone. The parts are held apart and never packed again with
//   anything.
// - A network is held apart while it has parts held not yet parted out (but a part, not refused
//   yet as its own, of a network the parent takes posts of: taken since it last refused one, or
//   refused none for the resend spacing; and one of a network whose own posts it refused none of
//   within the resend spacing, unless it was parted beside networks taken lately, which makes the
//   others the likelier refused), or the parent refused a post of its own within the resend
//   spacing: its fresh posts go in batches of its own, never with another
//   network's nor with its own parts held. The fresh batch of every other network (the clean
//   batch) goes first, and a part of a network not refused lately (a clean batch refused for
//   another network's post) before any turn of one held apart, in the one order of parts
//   (RankOf): the networks taken lately together, then one taken since it was last refused (one
//   never refused before one refused longer ago), then one never refused, then the one refused
//   longest ago, the smaller first of equals.
// - Networks held apart take turns, one post each in a round that goes on from where the last
//   stopped, those the parent took a post of since it last refused one first, then those it took
//   any post of, those whose every post it refuses last: its parts first
//   (parted when refused), then its fresh batch, then an item refused alone that is due again. So a budget the cycle has (the pace's one post, kMostRefusalsInRow
//   refusals in a row) is shared by network, never spent first come.
// - An item refused alone goes aside (HeldApartRoad::SetAside) once the parent took another post
//   of the road in the cycle of its refusal (under a pace, one post a cycle, or the next); refused
//   alone while the parent took nothing, it waits for a take (or a pass over what is set aside) and
//   is posted once more alone, and goes aside when refused again after a take. One that cannot go aside (the bound of what is set aside) is left out: it
//   stays where it is, out of the batches, and is posted again only with what is set aside
//   (ForwarderLoop's passes, once every resend spacing).
// - Order of a cycle's posts: what a failed post left, as it stands; then, in turn, the clean batch
//   and the turns of what is held apart, until nothing is left to post, an answer about the road,
//   or the cycle's budget; kMostRefusalsInRow refusals in a row end the turns of what is held
//   apart (the clean batches go on: what a road packs meanwhile goes in the same cycle). Under a pace (one post a
//   cycle) the cycles take the two sides in turn, so that the parent's slots are shared between
//   the clean batch and what is held apart.
// - The parent's body limit: a 413 teaches the smallest size refused; fresh batches are built below
//   it less kEnvelopeAllowance (ItemByteLimit) and an item above it is parted before it is posted.
//   After kBodyLimitRetrySpacing the learnt limit is forgotten, so that batches grow again once
//   the parent's limit rose; so is one the parent shows it takes (a body as large taken), and one
//   learnt when a 413 comes of a body no larger than one it took within that spacing, which
//   teaches nothing: it refused what the body held.
// - Judgement of the road, by what no set of posters can bring: a cycle in which the parent took
//   nothing counts towards a road fault when it answered about the road (a path, trust or proxy
//   answer), or refused a post of one network that it had taken a post of since it last refused
//   one (the refusal ends that mark: a network taken once and refused since counts once). Two such
//   cycles with no take between are a road fault: the cycle fails with ParentRefusesBatches, and
//   so does each later one in which the parent refuses and takes nothing; the first take ends it.
//   A fault changes nothing of the order of what is posted, only how much: while it is made of
//   refusals of what was posted (not of the road), a cycle posts kMostPostsAtFault at the most; what was refused in it, and since the last take
//   before it, goes back among the fresh posts once it ends (Return::kRefusalForgotten): those
//   refusals said nothing of what they refused. What each network had taken and refused is kept for
//   the kMostPostersKept noted last.
// Threads: the forwarder's. Time: the monotonic clock of CurrentClock().
class HeldApartItems {
 public:
  using Item = HeldApartRoad::Item;
  using Network = HeldApartRoad::Network;
  // Refusals in a row after which a cycle posts nothing more.
  static constexpr std::uint64_t kMostRefusalsInRow = 16;
  // What a batch's body holds beyond its items, at the most that matters for the body limit.
  static constexpr std::uint64_t kEnvelopeAllowance = 1024;
  // How long a body limit learnt from a 413 is kept before larger batches are tried again.
  static constexpr std::int64_t kBodyLimitRetrySpacing = 120'000'000;
  // The posts of a cycle while the road is at fault for refusals of what was posted.
  static constexpr std::uint64_t kMostPostsAtFault = 4;
  // The networks whose takes and refusals are kept: the least lately noted is forgotten past it.
  static constexpr std::size_t kMostPostersKept = 4096;

  // `resendSpacing`: how long a network stays held apart after the parent refused a post of its
  // own.
  explicit HeldApartItems(std::int64_t resendSpacing = 300'000'000) noexcept
      : resendSpacing_(resendSpacing) {}

  // `resendDue`: the cycle passes over what is set aside (ForwarderLoop.h); `paced`: the parent
  // keeps a pace, one post a cycle, the loop's passes included.
  void BeginCycle(bool resendDue = false, bool paced = false);
  // The cycle's posts in the order above. Raises the road's failures.
  void Post(HeldApartRoad& road);
  // Judges the cycle as above; true when the road is now at fault, or stays so (the caller raises,
  // RaiseRoadFault). Without `judgeRoad` (a cycle that failed otherwise) the road is not judged.
  bool EndCycle(bool judgeRoad = true);
  // The parent took a post of the road (any, the passes over what is set aside included).
  void NoteTaken();
  // The parent took a post of `posters` outside Post (the loop's passes, plain reports in memory).
  // NoteTaken is told too.
  void NoteTakenFrom(const ItemPosters& posters);
  // A post of the road is about to go (every post counts against the cycle's budget).
  void NotePosted() noexcept;
  // Notes the refusal of a post of `bytes`: the last refusal, a 413's size; counts it in a row.
  void NoteRefusal(const HeldRefusal& refusal, std::uint64_t bytes);
  // A post outside Post (plain reports in memory) of `posters` was refused.
  void NoteRefusedOutside(const HeldRefusal& refusal, const ItemPosters& posters);
  // What was set aside of `posters` was refused again (the loop's passes): they stay held apart,
  // with no word about the road.
  void NoteRefusedAgain(const ItemPosters& posters);
  // Raises ParentRefusesBatches of the last refusal.
  [[noreturn]] void RaiseRoadFault() const;

  bool IsRoadAtFault() const noexcept { return roadAtFault_; }
  // The fault is the road's own: the parent answered about the road (a path, trust or proxy
  // answer) in the last cycle that judged it, not only refused what was posted.
  bool IsFaultOfTheRoad() const noexcept { return roadAtFault_ && faultOfTheRoad_; }
  // Short of a road fault, two cycles or more in a row refused posts and took nothing: the parent
  // refuses every post of the networks of RefusedPosters (the others went on, or there were none).
  bool RefusesEveryPost() const noexcept { return refusingCycles_ >= 2 && !roadAtFault_; }
  // The networks whose posts were refused since the parent last took one ("10.1.0.0/24, this
  // machine", "posters not known").
  std::string RefusedPosters() const;
  // No post may follow in this cycle: refusals in a row, its budget, an answer about the road.
  bool PostsEnded() const noexcept;
  // The loop's passes over what is set aside may post: the pace's budget is not spent (under a
  // pace, nothing else held apart waited for the slot) and the parent did not answer about the
  // road; a road fault's few posts a cycle do not bound them.
  bool HasPostsLeft() const noexcept;
  // After a cycle that took a batch: parts or items due wait for the next, which runs at once.
  bool IsMoreWaiting() const noexcept { return moreWaiting_; }
  // The cycle made a post.
  bool PostedInCycle() const noexcept { return postedInCycle_; }
  // The posts the parent took since the start, and whether it took one in this cycle.
  std::uint64_t Takes() const noexcept { return takes_; }
  bool TookInCycle() const noexcept { return takes_ != takesAtStart_; }
  const HeldRefusal& LastRefusal() const noexcept { return lastRefusal_; }
  // The smallest body the parent refused with 413 (UINT64_MAX: none known).
  std::uint64_t RefusedSize() const noexcept { return refusedSize_; }
  // The bytes of items a fresh batch may hold: below the refused size (less the envelope).
  std::uint64_t ItemByteLimit() const noexcept;
  // The items left in place for want of room to set them aside.
  std::vector<Item> LeftOut() const;
  // Posts a left-out item again: the refusal, or none when the parent took it (it is no longer
  // held then).
  std::optional<HeldRefusal> PostLeftOut(HeldApartRoad& road, Item item);
  std::size_t CountForTest() const noexcept { return entries_.size(); }
  std::size_t PostersKeptForTest() const noexcept { return posters_.size(); }

 private:
  enum class State {
    kToPost,   // never posted as it stands (a part, or what a failed post left): posted so
    kRefused,  // refused as it stands: parted before it is posted again
    kAlone,    // refused alone while the parent took nothing: posted once more after a take
    kLeftOut,  // refused alone again, and could not go aside: posted with what is set aside
  };
  struct Entry {
    Item item = 0;
    Network network;
    // Of several networks (what a failed post left of a clean batch): parted by network when
    // refused.
    bool mixed = false;
    // What a failed post of a fresh batch left, held as it stands: posted first.
    bool leftover = false;
    // A part of the networks taken lately, held together: parted one per network when refused.
    bool together = false;
    // A part of another network, parted from beside them: the likelier refused.
    bool suspect = false;
    State state = State::kToPost;
    bool waitsForRoom = false;
    // The takes and the cycle when it was last refused, and whether that was while the road was at
    // fault (or in the stretch without a take that made it so).
    std::uint64_t takesAt = 0;
    std::uint64_t cycle = 0;
    bool atFault = false;
    bool paced = false;
    HeldRefusal refusal;
  };
  // What the parent did with a network's posts lately: the refusal number of its last refusal of a
  // post of its own (0: none since it took one), when that was, whether it took one since, and
  // when this was last noted.
  struct PosterRecord {
    std::uint64_t refusedAt = 0;
    std::int64_t refusedTime = 0;
    bool taken = false;
    bool everTaken = false;
    std::uint64_t notedAt = 0;
  };
  // How near a part is to what the parent would take: the networks taken lately together, then a
  // network taken since its last refusal, then one never refused, then the one refused longest
  // ago, the smaller first of equals.
  struct Rank {
    bool notTaken = false;
    bool refused = false;
    std::uint64_t refusedAt = 0;
    // When it was last refused (0: never), of a network taken since as well.
    std::int64_t refusedTime = 0;
    std::uint64_t bytes = 0;
    friend auto operator<=>(const Rank&, const Rank&) = default;
  };

  // One post of the clean batch, and one turn of what is held apart; false when it had nothing
  // to post.
  bool PostClean(HeldApartRoad& road);
  bool PostHeldTurn(HeldApartRoad& road);
  // The network's turn: one post of its parts, its fresh batch, or an item refused alone that is
  // due; false when it had nothing to post.
  bool PostTurnOf(HeldApartRoad& road, const Network& network);
  // Posts the held entry as it stands and judges the answer; false when it was parted instead
  // (above the parent's body limit), nothing posted.
  bool PostEntry(HeldApartRoad& road, Item item);
  // Posts the item and notes the answer; the refusal, none when taken.
  std::optional<HeldRefusal> PostOne(HeldApartRoad& road, Item item, const ItemPosters& posters);
  // Posts a fresh item and holds it when refused (or when a failure leaves it to the road).
  void PostFresh(HeldApartRoad& road, Item item);
  // Parts the item (held as `held`, or fresh: null) before it is posted when it is above the
  // parent's body limit; false when it is not, or cannot be parted.
  bool PartAboveLimit(HeldApartRoad& road, Item item, const Entry* held);
  // The entry was refused now: held, and parted at once, as the class says.
  void Refused(HeldApartRoad& road, std::deque<Entry>::iterator entry, const HeldRefusal& refusal);
  // An entry for the item, its network as the road tells.
  Entry EntryOf(HeldApartRoad& road, Item item) const;
  // Parts a refused entry: its parts go to the front, in their order, to be posted; when it stands
  // alone, it goes aside or waits for a take. False when it waits for room on the volume.
  bool Part(HeldApartRoad& road, std::deque<Entry>::iterator entry);
  // After a take that ended a road fault: what was refused in it goes back among the others.
  void ForgetFaultRefusals(HeldApartRoad& road, std::optional<Item> except);
  // The parts of `whole` to the front, in their order, as it was refused; a part of several
  // networks kept `together` (parted one per network when refused).
  void PutParts(HeldApartRoad& road, const Entry& whole, const std::vector<Item>& parts,
                bool together);
  // Sets the alone entry aside, or leaves it out.
  void SetAsideOrLeaveOut(HeldApartRoad& road, std::deque<Entry>::iterator entry);
  // The networks held apart now, and `withAlone` those holding an item refused alone.
  std::set<Network> HeldApart(bool withAlone) const;
  // The record of the network, made (and the least lately noted forgotten past the bound) when
  // there is none.
  PosterRecord& RecordOf(const Network& network);
  Rank RankOf(HeldApartRoad& road, const Entry& entry) const;
  // Notes whose the refusal of a post of `posters` is.
  void NoteRefusedPosters(const ItemPosters& posters);
  bool IsAboveLimit(HeldApartRoad& road, Item item) const;
  std::deque<Entry>::iterator Find(Item item);
  // At a fault of refusals of what was posted, the cycle made kMostPostsAtFault posts.
  bool FaultBudgetSpent() const noexcept;
  // The parent takes posts of the network: it took one, and none was refused since, or none for
  // the resend spacing.
  bool IsTakenSince(const Network& network) const noexcept;
  // The parent refused a post of the network's own within the resend spacing.
  bool IsRefusedLately(const Network& network) const noexcept;
  // Whether the entry waits for nothing and may be posted as it stands, or parted.
  bool IsPostable(const Entry& entry) const noexcept;
  // Whether a take in this cycle sets the item refused alone aside (EndCycle): refused in it, or,
  // under a pace, in the last.
  bool IsNearTake(const Entry& entry) const noexcept;

  const std::int64_t resendSpacing_;
  std::deque<Entry> entries_;
  std::uint64_t takes_ = 0;
  std::uint64_t takesAtStart_ = 0;
  std::uint64_t cycles_ = 0;
  // A take ended a road fault: ForgetFaultRefusals is due.
  bool faultEnded_ = false;
  std::uint64_t refusedInRow_ = 0;
  std::uint64_t postsLeft_ = UINT64_MAX;
  std::uint64_t postsInCycle_ = 0;
  bool paced_ = false;
  bool resendDue_ = false;
  bool roadAnswered_ = false;
  bool postedInCycle_ = false;
  // Under a pace: the last cycle posted what is held apart (the next posts the clean batch first).
  bool heldSideLast_ = false;
  // In this Post: the clean batch found nothing more, and the networks whose fresh batch did.
  bool cleanExhausted_ = false;
  std::set<Network> freshExhausted_;
  // The network after whose turn the next round goes on, and those that had their turn in this
  // round.
  std::optional<Network> lastTurn_;
  std::set<Network> turnsInRound_;
  // The cycle refused what counts towards a road fault (see the class); the networks whose posts
  // were refused since the last take (kMostPostersKept at most), for the line.
  bool evidenceRefused_ = false;
  std::set<Network> stretchNetworks_;
  bool anyRefused_ = false;
  unsigned refusingCycles_ = 0;
  unsigned evidence_ = 0;
  bool roadAtFault_ = false;
  bool faultOfTheRoad_ = false;
  // A cycle since the last take answered about the road.
  bool roadAnsweredInStretch_ = false;
  std::map<Network, PosterRecord> posters_;
  std::uint64_t refusals_ = 0;
  std::uint64_t notes_ = 0;
  bool moreWaiting_ = false;
  HeldRefusal lastRefusal_;
  std::uint64_t refusedSize_ = UINT64_MAX;
  std::int64_t learntAt_ = 0;
  // The largest body the parent took, and when.
  std::uint64_t largestTaken_ = 0;
  std::int64_t largestTakenAt_ = 0;
  // The road of the last Post, for EndCycle.
  HeldApartRoad* road_ = nullptr;
};

// How a road orders the networks of an item it parts (HeldApartRoad::Halve): those of `together`
// as one, unless every network of the item is one of them (`networks`), then two halves of them
// (in the order of networks), or each its own when there are two.
class PartingKeys {
 public:
  using Network = HeldApartRoad::Network;
  PartingKeys(const std::set<Network>& together, const std::vector<Network>& networks);
  // The key of a network: equal keys go in one part, in the order of the keys.
  std::pair<bool, Network> Of(const Network& network) const;

 private:
  const std::set<Network>* together_;
  bool apart_ = false;
  // Every network together, more than two: the first half of them (the rest the second).
  std::set<Network> firstHalf_;
};

// The index at which a list of sizes is parted into two halves of about the same bytes, each
// holding one at least; `sizes` holds two at least.
std::size_t HalfPoint(const std::vector<std::uint64_t>& sizes);
// Where a list of items whose networks are `groups` (in order, each network's run of items
// together) is parted: the end of each part, one part per network when it holds several, else two
// halves at HalfPoint. `sizes` holds two at least.
std::vector<std::size_t> PartEnds(const std::vector<std::uint64_t>& sizes,
                                  const std::vector<std::size_t>& groups);
