#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Time/Clock.h"

// A refusal of one post by the parent: its status (a 4xx, or 200 for an answer without the
// acceptance header) and its text.
struct HeldRefusal {
  std::int32_t status = 0;
  std::string text;
};

// What a forwarding road supplies to HeldApartItems: how its items (a batch of reports or
// containers, a report, a batch of fast results) are built, posted, halved and set aside. An item
// is a number the road gives and keeps the content of.
class HeldApartRoad {
 public:
  using Item = std::uint64_t;
  // How a halving came out: the parts (two, or none when the item stands alone: one report, one
  // result, a file that is no container of several), and whether it waits for room on the volume.
  struct Halves {
    std::vector<Item> parts;
    bool waitsForRoom = false;
  };

  virtual ~HeldApartRoad() = default;
  // A batch of fresh items (none that an item held apart holds), its body below `byteLimit`
  // (UINT64_MAX: no limit learnt); none when nothing fresh is to post in this cycle.
  virtual std::optional<Item> BuildFresh(std::uint64_t byteLimit) = 0;
  // Posts the item. None when the parent took it: the road has let it go (and told the loop,
  // ForwarderLoop::NoteTaken). Else the refusal. Raises every failure that is no refusal.
  virtual std::optional<HeldRefusal> Post(Item item) = 0;
  // The bytes of the item's body as last built (its files' before that).
  virtual std::uint64_t Bytes(Item item) = 0;
  // Parts the item in two; the item is gone when parts are given.
  virtual Halves Halve(Item item) = 0;
  // The item goes back among the others: a post of it failed otherwise than by a refusal (the
  // failure goes on), or its refusal was forgotten (`refused`: a cycle in which the parent took
  // nothing). True when the item is to be held as it stands and posted again; false when the road
  // let it go, its content fresh again (a road remembers what was refused before, IsFresh).
  virtual bool Release(Item item, bool refused) = 0;
  // Whether a fresh batch holds one the parent never refused at least: only its refusal is
  // evidence against the road.
  virtual bool IsFresh(Item /*item*/) { return true; }
  // Sets aside the item refused alone again after a take: true when it left the road, false when
  // it stays in place (the bound of what is set aside, a failed move), posted again with what is
  // set aside.
  virtual bool SetAside(Item item, const HeldRefusal& refusal, std::uint64_t refusedSize) = 0;
};

// The one life of what a forwarder holds apart from its fresh items after the parent refused it,
// the same on both roads; ForwarderLoop owns one and runs BeginCycle and EndCycle around each
// cycle, the forwarder runs Post (once or more) within it.
// - Order of posts in a cycle: while the road is at fault, one probe first (in turn a fresh batch
//   and the smallest item held; its refusal raises ParentRefusesBatches, everything in place).
//   Then what a failed post left (as it stands) and fresh batches, until one was taken or none is
//   left; then the items held apart (while the cycle has taken nothing, only the parts of the fresh
//   batches it refused): a refused
//   one halved before it is posted again, until each refused item stands alone; then, each alone,
//   those refused alone before a take of an earlier cycle. kMostRefusalsInRow refusals in a row
//   end the posts of a cycle; the rest comes in the next, at once when this one took a batch
//   (IsMoreWaiting).
// - The parent's body limit: a 413 teaches the smallest size refused; fresh batches are built below
//   it (ItemByteLimit) and an item above it is halved before it is posted. After
//   kBodyLimitRetrySpacing the learnt limit is forgotten, so that batches grow again once the
//   parent's limit rose.
// - Judgement, by evidence: a cycle counts towards a road fault only when it refused a fresh batch
//   and the parent took nothing in it; two such cycles in a row (others between change nothing, a
//   take ends the stretch) are a road fault. Refusals of what was refused before are evidence
//   about those items alone. An item refused alone goes aside only when the parent refuses it
//   again after it took another batch since that refusal. A cycle in which the parent took
//   nothing forgets its refusals: the items refused in it go back among the others (Release).
// Threads: the forwarder's. Time: the monotonic clock of CurrentClock().
class HeldApartItems {
 public:
  using Item = HeldApartRoad::Item;
  // Refusals in a row after which a cycle posts nothing more.
  static constexpr std::uint64_t kMostRefusalsInRow = 16;
  // What a batch's body holds beyond its items, at the most that matters for the body limit.
  static constexpr std::uint64_t kEnvelopeAllowance = 1024;
  // How long a body limit learnt from a 413 is kept before larger batches are tried again.
  static constexpr std::int64_t kBodyLimitRetrySpacing = 120'000'000;

  void BeginCycle();
  // The cycle's posts in the order above. Raises ParentRefusesBatches when the road's probe is
  // refused, and the road's failures.
  void Post(HeldApartRoad& road);
  // Judges the cycle as above; true when the road is now found at fault (the caller raises).
  // Without `judgeRoad` (a cycle that failed otherwise) only what it refused is forgotten.
  bool EndCycle(bool judgeRoad = true);
  // The parent took a batch (any of the road's, the resend pass's included).
  void NoteTaken();
  // A fresh post outside Post (plain reports in memory) was refused.
  void NoteFreshRefused(const HeldRefusal& refusal);
  // Notes the refusal of a post of `bytes`: the last refusal, a 413's size; counts it in a row.
  void NoteRefusal(const HeldRefusal& refusal, std::uint64_t bytes);

  bool IsRoadAtFault() const noexcept { return roadAtFault_; }
  bool RefusalsEndPosts() const noexcept { return refusedInRow_ >= kMostRefusalsInRow; }
  // After a cycle that took a batch: halves or items due wait for the next, which runs at once.
  bool IsMoreWaiting() const noexcept { return moreWaiting_; }
  const HeldRefusal& LastRefusal() const noexcept { return lastRefusal_; }
  // The smallest body the parent refused with 413 (UINT64_MAX: none known).
  std::uint64_t RefusedSize() const noexcept { return refusedSize_; }
  // The bytes of items a fresh batch may hold: below the refused size (less the envelope).
  std::uint64_t ItemByteLimit() const noexcept;
  // Holds an item to be posted (a container parted outside a refusal).
  void HoldToPost(Item item);
  // The items left in place for want of room to set them aside.
  std::vector<Item> LeftOut() const;
  // Posts a left-out item again: true when the parent took it.
  bool PostLeftOut(HeldApartRoad& road, Item item);
  std::size_t CountForTest() const noexcept { return entries_.size(); }

 private:
  enum class State { kToPost, kAlone, kLeftOut };
  struct Entry {
    explicit Entry(Item of) : item(of) {}
    Item item = 0;
    State state = State::kToPost;
    // Refused as it stands: halved before it is posted again.
    bool mustHalve = false;
    // Refused in this cycle; waits for room to be halved (passed over until the next cycle).
    bool refusedInCycle = false;
    bool waitsForRoom = false;
    // A post of it failed otherwise than by a refusal: posted first, as a fresh one.
    bool unposted = false;
    // Refused (or part of what was refused) as a fresh batch in this cycle.
    bool freshInCycle = false;
    // The takes when it was last refused, and that refusal.
    std::uint64_t takesAt = 0;
    HeldRefusal refusal;
  };

  std::optional<HeldRefusal> PostOne(HeldApartRoad& road, Item item);
  // PostOne of a fresh item, held when a failure leaves it to the road to keep.
  std::optional<HeldRefusal> PostFreshOne(HeldApartRoad& road, Item item);
  void Probe(HeldApartRoad& road);
  void PostFresh(HeldApartRoad& road);
  void PostHeld(HeldApartRoad& road);
  void PostDue(HeldApartRoad& road);
  bool IsAboveLimit(HeldApartRoad& road, Item item) const;
  std::deque<Entry>::iterator Find(Item item);
  void Refused(Entry& entry, const HeldRefusal& refusal);

  std::deque<Entry> entries_;
  std::uint64_t takes_ = 0;
  std::uint64_t takesAtStart_ = 0;
  std::uint64_t refusedInRow_ = 0;
  bool freshRefused_ = false;
  bool freshTaken_ = false;
  unsigned evidence_ = 0;
  bool roadAtFault_ = false;
  bool probeFresh_ = false;
  // The fresh batch a refused probe built, posted at the fresh turns until the road is back.
  std::optional<Item> probeItem_;
  bool probed_ = false;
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
