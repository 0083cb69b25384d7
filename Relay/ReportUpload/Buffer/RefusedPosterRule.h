#pragma once
#include <cstdint>

// The rule by which a bounded store of what clients posted (the report buffer, the fast results
// queue) refuses the network of a poster whose posts the parent refused for good, in one unit of
// its bound: at its door, before its ledger is asked, once what that network holds of refused
// posts reaches half of the bound, or when what it asks would bring the store into its last eighth
// (HoldLedger::Reserve), which stays open to the networks whose posts go on. The store asks it
// only for a network that holds some: one that holds none is never refused by it.
// Threads: a plain function.
class RefusedPosterRule {
 public:
  enum class Cause { kNone, kAtTheBound, kAtTheReserve };

  // The cause for which a request asking `asked` units is refused, its network holding `refused`
  // units of refused posts, the store `used` units of `capacity` in all.
  static Cause Judge(std::uint64_t refused, std::uint64_t used, std::uint64_t asked,
                     std::uint64_t capacity) noexcept;
};
