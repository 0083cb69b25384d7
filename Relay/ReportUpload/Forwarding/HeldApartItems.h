#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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
  // How a parting came out: the parts (two, or none when the item stands alone: one report, one
  // result, a file that is no container of several), and whether it waits for room on the volume.
  struct Halves {
    std::vector<Item> parts;
    bool waitsForRoom = false;
  };
  // Why an item goes back among the others: a post of it failed otherwise than by a refusal (the
  // failure goes on), the parent asked the road to slow down, or its refusal was forgotten (a cycle
  // in which the parent took nothing).
  enum class Return { kUnposted, kSlowDown, kRefusalForgotten };

  virtual ~HeldApartRoad() = default;
  // A batch of fresh items (none that an item held apart holds), its body below `byteLimit`
  // (UINT64_MAX: no limit learnt); none when nothing fresh is to post in this cycle.
  virtual std::optional<Item> BuildFresh(std::uint64_t byteLimit) = 0;
  // Posts the item. None when the parent took it: the road has let it go (and told the loop,
  // ForwarderLoop::NoteTaken). Else the refusal. Raises every answer that is no refusal
  // (ParentAsksToSlowDown, the parent's failure) and every failure of the transfer.
  virtual std::optional<HeldRefusal> Post(Item item) = 0;
  // The bytes of the item's body as last built (its files' before that).
  virtual std::uint64_t Bytes(Item item) = 0;
  virtual ItemPosters PostersOf(Item item) = 0;
  // Parts the item: an item of several networks in one part per network, each holding all that
  // network's posts of it (the unknown as one network), an item of one network in two halves of
  // its bytes. The item is gone when parts are given.
  virtual Halves Halve(Item item) = 0;
  // The item goes back among the others for `why`. True when it is to be held as it stands and
  // posted again; false when the road let it go, its content fresh again (a road remembers what
  // was refused before, IsFresh).
  virtual bool Release(Item item, Return why) = 0;
  // Whether a fresh batch holds one the parent never refused at least: only such a refusal is
  // evidence against the road.
  virtual bool IsFresh(Item /*item*/) { return true; }
  // Sets aside the item refused alone again after a take: true when it left the road, false when
  // it stays in place (the bound of what is set aside, a failed move), posted again with what is
  // set aside.
  virtual bool SetAside(Item item, const HeldRefusal& refusal) = 0;
};

// The one life of what a forwarder holds apart from its fresh items after the parent refused it,
// the same on both roads, and the one count of what the parent took; ForwarderLoop owns one and
// runs BeginCycle and EndCycle around each cycle, the forwarder runs Post (once or more) within it.
// - Order of posts in a cycle: while the road is at fault, the probe first (below). Then what a
//   failed post left (as it stands) and fresh batches, until one was taken or none is left; then
//   the items held apart (while the cycle has taken nothing and no pass over what is set aside is
//   due, only the parts of the fresh batches it refused): a refused one parted before it is posted
//   again (by network, one part each, while it holds several; else in halves of its bytes), the
//   held item nearest to what the parent would take first (RankOf: the relay's own machine, then
//   the network the parent refused least lately, an item of several as its nearest; a best-first
//   search, so that a parent taking only small bodies is found taking within a few refusals, and
//   a network's part never waits behind others' refusals), until each refused item stands alone
//   (a part never posted itself goes in the next cycle too, whether or not it takes); then, each alone, those refused alone before a take of an earlier cycle
//   (when such a pass is due, those refused alone since the last take too). kMostRefusalsInRow
//   refusals in a row, the cycle's post budget (BeginCycle) or an answer about the road end the
//   posts of a cycle; the rest comes in the next, at once when this one took a batch
//   (IsMoreWaiting).
// - Whose: a refused item of several networks is parted by network before its refusal counts
//   against anyone; one of one network is evidence about that network's posts alone.
// - The parent's body limit: a 413 teaches the smallest size refused; fresh batches are built below
//   it (ItemByteLimit) and an item above it is parted before it is posted. After
//   kBodyLimitRetrySpacing the learnt limit is forgotten, so that batches grow again once the
//   parent's limit rose.
// - Judgement of the road, by evidence that the parent takes nothing, which no set of networks
//   whose posts it refuses can make: a cycle counts towards a road fault only when the parent took
//   nothing in it and either answered about the road (a path, trust or proxy answer), or refused a
//   fresh item (IsFresh) of one poster it had taken posts of since it last refused one of its
//   posts, or of the relay's own machine. A network whose every post the parent refuses was never
//   taken since its first refusal, so its refusals, however many and from however many networks,
//   are evidence about its own posts alone; so are refusals of what was refused before. Two
//   such cycles (others between change nothing, a take ends the stretch) are a road fault. What
//   each poster had taken and refused is kept for the kMostPostersKept noted last. An item refused
//   alone goes aside only when the parent refuses it again after it took another batch since that
//   refusal. A cycle in which the parent took nothing forgets its refusals: the items refused in it
//   go back among the others (Release).
// - The probe of a road at fault, each cycle: one network's items alone, the relay's own machine
//   first, then the networks the parent refused least lately (one it never refused, or took since
//   it last did, before one it refused longest ago; the smaller item of equals); a mixed item, the
//   fresh batch a probe builds included, is parted by network first. A fresh batch is built when no
//   part of the probe's last one waits unposted. A refused probe goes on in the same cycle to the
//   next network, at most kMostProbes networks a cycle: the fault ends at the parent's first take,
//   and the cycle goes on as any; when every probe was refused, EndCycle finds the road at fault
//   again (the cycle fails with ParentRefusesBatches) and nothing more is posted in it but the
//   loop's pass over what is set aside.
// Threads: the forwarder's. Time: the monotonic clock of CurrentClock().
class HeldApartItems {
 public:
  using Item = HeldApartRoad::Item;
  using Network = AddressNetworks::Network;
  // Refusals in a row after which a cycle posts nothing more.
  static constexpr std::uint64_t kMostRefusalsInRow = 16;
  // What a batch's body holds beyond its items, at the most that matters for the body limit.
  static constexpr std::uint64_t kEnvelopeAllowance = 1024;
  // How long a body limit learnt from a 413 is kept before larger batches are tried again.
  static constexpr std::int64_t kBodyLimitRetrySpacing = 120'000'000;
  // The networks a probe posts a cycle at the most.
  static constexpr std::size_t kMostProbes = 4;
  // The posters whose takes and refusals are kept: the least lately noted is forgotten past it.
  static constexpr std::size_t kMostPostersKept = 4096;

  // `resendDue`: the cycle passes over what is set aside (ForwarderLoop.h), and posts again what
  // is held apart whether or not the parent takes something else; `mostPosts`: the posts the cycle
  // may make in all (the pace the parent asked for), the loop's passes included.
  void BeginCycle(bool resendDue = false, std::uint64_t mostPosts = UINT64_MAX);
  // The cycle's posts in the order above. Raises the road's failures.
  void Post(HeldApartRoad& road);
  // Judges the cycle as above; true when the road is now found at fault, or stays so after every
  // probe was refused (the caller raises, RaiseRoadFault). Without `judgeRoad` (a cycle that
  // failed otherwise) only what it refused is forgotten.
  bool EndCycle(bool judgeRoad = true);
  // The parent took a post of the road (any, the passes over what is set aside included).
  void NoteTaken();
  // The parent took a post of `posters` outside Post (the loop's passes, plain reports in memory):
  // they are proven taking again. NoteTaken is told too.
  void NoteTakenFrom(const ItemPosters& posters);
  // A post of the road is about to go (every post counts against the cycle's budget).
  void NotePosted() noexcept;
  // Notes the refusal of a post of `bytes`: the last refusal, a 413's size; counts it in a row.
  void NoteRefusal(const HeldRefusal& refusal, std::uint64_t bytes);
  // A fresh post outside Post (plain reports in memory) of `posters` was refused.
  void NoteRefusedOutside(const HeldRefusal& refusal, const ItemPosters& posters);
  // Raises ParentRefusesBatches of the last refusal.
  [[noreturn]] void RaiseRoadFault() const;

  bool IsRoadAtFault() const noexcept { return roadAtFault_; }
  // Short of a road fault, two cycles or more in a row refused fresh posts and took nothing: the
  // parent refuses every post of the networks of RefusedPosters (the others went on, or there were
  // none).
  bool RefusesEveryPost() const noexcept { return refusingCycles_ >= 2 && !roadAtFault_; }
  // The posters whose fresh posts were refused since the parent last took one ("10.1.0.0/24, this
  // machine", "posters not known").
  std::string RefusedPosters() const;
  // No post may follow in this cycle: refusals in a row, its budget, an answer about the road, or
  // the probe of a road at fault.
  bool PostsEnded() const noexcept;
  // The cycle's budget is not spent and the parent did not answer about the road: the loop's own
  // passes, which count their refusals apart, may post.
  bool HasPostsLeft() const noexcept { return postsLeft_ != 0 && !roadAnswered_; }
  // After a cycle that took a batch: halves or items due wait for the next, which runs at once.
  bool IsMoreWaiting() const noexcept { return moreWaiting_; }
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

 private:
  enum class State { kToPost, kAlone, kLeftOut };
  struct Entry {
    explicit Entry(Item of) : item(of) {}
    Item item = 0;
    State state = State::kToPost;
    // Refused as it stands: parted before it is posted again.
    bool mustHalve = false;
    // Refused in this cycle; waits for room to be parted (passed over until the next cycle).
    bool refusedInCycle = false;
    bool waitsForRoom = false;
    // A post of it failed otherwise than by a refusal: posted first, as a fresh one.
    bool unposted = false;
    // Refused (or part of what was refused) as a fresh batch in this cycle.
    bool freshInCycle = false;
    // Posted as it stands and refused at least once (a part of a refused item is not, until it
    // is posted itself).
    bool postedAlone = false;
    // Part of the fresh batch the probe of fault number `probeFault` built, not yet posted.
    bool probeFresh = false;
    std::uint64_t probeFault = 0;
    // The takes when it was last refused, and that refusal.
    std::uint64_t takesAt = 0;
    HeldRefusal refusal;
  };
  // A network whose posts the parent refused (none: nobody's), for the probe's turns.
  using Poster = std::optional<Network>;
  // What the parent did with a poster's posts lately: the refusal number of its last refusal (0:
  // none since it last took one), whether it took one since, and when this was last noted.
  struct PosterRecord {
    std::uint64_t refusedAt = 0;
    bool taken = false;
    std::uint64_t notedAt = 0;
  };

  std::optional<HeldRefusal> PostOne(HeldApartRoad& road, Item item);
  // PostOne of a fresh item, held when a failure leaves it to the road to keep.
  std::optional<HeldRefusal> PostFreshOne(HeldApartRoad& road, Item item);
  void Probe(HeldApartRoad& road);
  void PostFresh(HeldApartRoad& road);
  void PostHeld(HeldApartRoad& road);
  void PostDue(HeldApartRoad& road);
  // Parts every held item of several posters that a probe may post, by network.
  void PartMixed(HeldApartRoad& road);
  // The record of the poster, made (and the least lately noted forgotten past the bound) when
  // there is none.
  PosterRecord& RecordOf(const Poster& poster);
  // Notes who the refusal of `item` is about; `fresh` when it held what was never refused.
  void NoteRefusedPosters(const ItemPosters& posters, bool fresh);
  bool IsAboveLimit(HeldApartRoad& road, Item item) const;
  std::deque<Entry>::iterator Find(Item item);
  void Refused(Entry& entry, const HeldRefusal& refusal);
  // How near an item is to what the parent would take: the relay's own machine alone first, then
  // when its posters were last refused (0: never, or taken since), then its bytes; the least first.
  using Rank = std::tuple<int, std::uint64_t, std::uint64_t>;
  Rank RankOf(HeldApartRoad& road, Item item) const;
  // Replaces the entry with entries of the parts, which keep its flags, first of all and the
  // least ranked first; their items.
  std::vector<Item> Part(HeldApartRoad& road, std::deque<Entry>::iterator entry,
                         const std::vector<Item>& parts);

  std::deque<Entry> entries_;
  std::uint64_t takes_ = 0;
  std::uint64_t takesAtStart_ = 0;
  std::uint64_t refusedInRow_ = 0;
  std::uint64_t postsLeft_ = UINT64_MAX;
  bool resendDue_ = false;
  bool roadAnswered_ = false;
  bool freshTaken_ = false;
  // The cycle refused what is evidence against the road (see the class); the networks whose fresh
  // posts were refused since the last take (kMostPostersKept at most), for the line.
  bool evidenceRefused_ = false;
  std::set<Network> stretchNetworks_;
  // A fresh post of nobody's items was refused since the last take; the cycles in a row that
  // refused fresh posts and took nothing.
  bool unknownRefused_ = false;
  bool anyFreshRefused_ = false;
  unsigned refusingCycles_ = 0;
  unsigned evidence_ = 0;
  bool roadAtFault_ = false;
  // The faults found since the start; whether this cycle's probe ran, and posted and was refused.
  std::uint64_t faults_ = 0;
  bool probed_ = false;
  bool probeRefused_ = false;
  // Each poster's record, and the refusals and notes counted since the start.
  std::map<Poster, PosterRecord> posters_;
  std::uint64_t refusals_ = 0;
  std::uint64_t notes_ = 0;
  bool moreWaiting_ = false;
  HeldRefusal lastRefusal_;
  // The road of the last Post, for EndCycle.
  HeldApartRoad* road_ = nullptr;
  std::uint64_t refusedSize_ = UINT64_MAX;
  std::int64_t learntAt_ = 0;
};

// The index at which a list of sizes is parted into two halves of about the same bytes, each
// holding one at least; `sizes` holds two at least.
std::size_t HalfPoint(const std::vector<std::uint64_t>& sizes);
// Where a list of items whose networks are `groups` (in order, each network's run of items
// together) is parted: the end of each part, one part per network when it holds several, else two
// halves at HalfPoint. `sizes` holds two at least.
std::vector<std::size_t> PartEnds(const std::vector<std::uint64_t>& sizes,
                                  const std::vector<std::size_t>& groups);
