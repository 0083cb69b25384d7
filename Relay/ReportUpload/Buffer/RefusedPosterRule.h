#pragma once
#include <cstdint>

// The rule by which a bounded store of what clients posted (the report buffer, the fast results
// queue) refuses the network of a poster whose posts the parent refused for good, in one unit of
// its bound, by how much of them it holds: at its door, before its ledger is asked, once what that
// network holds of refused posts reaches half of the bound; and, while the store is pressed (what
// a request asks would bring it into its last eighth, HoldLedger::Reserve, or the store says so:
// the report buffer once a refused report is left out at the bound of what is set aside), when it
// holds at least half of the most any network holds, so that the networks holding most of what
// the parent refuses are refused first, and never one that holds less than a network let in. The
// last eighth stays open to the networks whose posts go on, and to those holding a small part of
// what others hold. The store asks it only for a network that holds some: one that holds none is
// never refused by it.
// Threads: a plain function.
class RefusedPosterRule {
 public:
  enum class Cause { kNone, kAtTheBound, kAtTheReserve };

  // The cause for which a request asking `asked` units is refused, its network holding `refused`
  // units of refused posts and the network holding most `most`, the store `used` units of
  // `capacity` in all; `pressed`: the store is pressed whatever the request asks.
  static Cause Judge(std::uint64_t refused, std::uint64_t most, std::uint64_t used,
                     std::uint64_t asked, std::uint64_t capacity, bool pressed = false) noexcept;
};
