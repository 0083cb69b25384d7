#pragma once
#include <cstddef>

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

// Gives the free pages inside every heap arena, and the free top of the main heap, back to the
// system (malloc_trim): for a component whose burst of work freed far more than the process keeps
// at rest. Takes each arena's lock in turn (milliseconds for a heap of some hundreds of MB), so it
// is called once a burst is over, never per request. Threads: any; process-wide.
void GiveFreedHeapBack() noexcept;

// The bytes the heap takes for one block of `bytes` (glibc's malloc on a 64-bit machine: the size
// and an 8-byte header, rounded up to 16, and 32 at least), so that a ledger of memory counts what
// its holders take on the heap rather than what they asked for; 0 for no block. Threads: a pure
// function.
constexpr std::size_t HeapBlockBytes(std::size_t bytes) noexcept {
  const std::size_t block = (bytes + 8 + 15) & ~std::size_t{15};
  return bytes == 0 ? 0 : (block < 32 ? 32 : block);
}
