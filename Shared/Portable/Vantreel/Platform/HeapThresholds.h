#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The heap settings of a process whose server pump makes and frees its answers' objects in every
// pass (some hundreds of KB under load). Left to glibc's defaults, the memory freed at the top of
// the heap after a pass may be handed back to the system (brk) once it passes 128 KB, and taken
// and faulted in again by the next pass: in the side-by-side load runs some starts of the server
// spent a tenth of their time so. Fixes the thresholds where glibc's own adjustment settles once
// the process has freed a 4 MiB block: blocks under 4 MiB come from the heap, and the top is
// given back only when more than 8 MiB of it is free. It also bounds the heap's arenas to
// four: glibc gives each thread that meets a busy arena one of its own, up to eight per core, and
// keeps what a thread freed (a request's JSON tree) resident in that arena, up to the threshold
// above in its top, until that arena's next large free. With hundreds of request threads that was
// some hundreds of MB held after a burst. glibc fixes its arena limit when it makes its ninth
// arena, so the relay's main calls this before any thread exists; the server's start calls it
// too, for the processes that run a server alone (tests). Later calls change nothing.
// And it turns glibc's fast bins off: a small block freed into one stays unmerged until something
// merges it into its arena's free top without giving that top back (malloc_trim gives back the
// top of the main heap alone), so a crowd of JSON trees freed last by small blocks left some
// 25 MiB resident in each thread's arena after GiveFreedHeapBack. Without them a free that
// reaches an arena's top gives it back past the threshold above; the per-thread cache still
// serves small blocks without a lock.
// Threads: any; process-wide.
void FixHeapThresholds() noexcept;

// Gives the heap's free memory back to the system in steps, for a thread that must never stop for
// long: the server's pump returns the heap after a burst one step a pass. glibc's own return
// (malloc_trim) releases every free page of an arena while it holds the arena's lock, and every
// thread that allocates from that arena waits for it: a few hundred MB freed in pieces took from
// some tens of ms to over a second, which the pump's every connection waited. A step instead takes
// free blocks of the heap (malloc: the calling thread's arena, largest blocks first, 1 MiB, 64 KiB
// and then 16 KiB, as long as whole ones are free) and releases their pages (madvise
// MADV_DONTNEED) with no lock held, up to kStepBytes released or kStepBlocks blocks taken; the
// blocks are kept while the return goes on, so that none is taken twice. The last step gives them
// back (free: the blocks' pages stay released) and, when the heap is cut into at most
// kMostPiecesToTrim free pieces, trims what the blocks did not reach (malloc_trim: the other
// arenas, the pieces smaller than a block, the edges of each block), then little. A size of block
// is done once the heap hands out kIdleBytes of them in a row with nothing resident (no free block
// of that size is left), and the return is done once the blocks taken add up to what the heap held
// free when it began. Begin while under way changes nothing. Destroying it gives its blocks back.
// Threads: one thread at a time (any); its blocks come from that thread's heap arena.
class HeapReturn {
 public:
  static constexpr std::size_t kStepBytes = 8 << 20;
  static constexpr std::size_t kStepBlocks = 64;
  static constexpr std::size_t kIdleBytes = 8 << 20;
  static constexpr std::size_t kMostPiecesToTrim = 2048;

  HeapReturn() = default;
  ~HeapReturn();
  HeapReturn(const HeapReturn&) = delete;
  HeapReturn& operator=(const HeapReturn&) = delete;

  void Begin() noexcept;
  // One step of the return under way; true once it is over (at once when none is under way).
  bool Step() noexcept;
  bool IsUnderWay() const noexcept { return underWay_; }
  // The resident bytes the steps of every return so far released.
  std::uint64_t ReleasedBytes() const noexcept { return released_; }

 private:
  // Keeps the block taken until the return ends; false (the block freed) when memory ran out.
  bool Keep(void* block) noexcept;
  void Finish() noexcept;

  std::vector<void*> taken_;
  std::size_t sizeIndex_ = 0;
  std::uint64_t goal_ = 0;
  std::uint64_t takenBytes_ = 0;
  std::uint64_t idleBytes_ = 0;
  std::uint64_t released_ = 0;
  bool underWay_ = false;
};

// A whole HeapReturn at once, step after step, for a component whose burst of work freed far more
// than the process keeps at rest (the JSON bodies' budget once its bodies are given back): the
// calling thread waits for all of it, the others never for more than a step. Called once a burst is
// over, never per request. Threads: any.
void GiveFreedHeapBack() noexcept;

// The bytes the heap takes for one block of `bytes` (glibc's malloc on a 64-bit machine: the size
// and an 8-byte header, rounded up to 16, and 32 at least), so that a ledger of memory counts what
// its holders take on the heap rather than what they asked for; 0 for no block. Threads: a pure
// function.
constexpr std::size_t HeapBlockBytes(std::size_t bytes) noexcept {
  const std::size_t block = (bytes + 8 + 15) & ~std::size_t{15};
  return bytes == 0 ? 0 : (block < 32 ? 32 : block);
}
