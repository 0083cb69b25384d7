#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A deterministic simulation of the two roads that post to the parent, reports and fast results:
// the real forwarders (ForwarderLoop's cycle and wait, HeldApartItems, ParentPace, SetAsideLines),
// the report buffer's usage and the fast results queue with their doors and ledgers, the records
// of a killed run and what a clean stop keeps, all on one fake clock and one thread, against a
// parent scripted in process and clients of many networks, with clean stops, kills and starts
// between. A seed chooses a scenario (the mix over time) and every draw of it; a named scenario is
// one mix written out (the faults the roads once had, each put together as it was found).
// After every step the run checks what the roads promise, and stops at the first broken:
// - "once": every item answered 200 reaches the parent exactly once, but in the windows the README
//   names (a kill drops the fast results in memory; a post whose answer was lost goes again);
// - "clean": an item of a network none of whose items the parent refused within the resend spacing
//   goes within two of the parent's slots for its road once packed, whatever else is refused,
//   paced, at fault or set aside (the relay's own machine as any network);
// - "refused": the other items of a network with a refused item go within two slots and the posts
//   that part the refused ones out;
// - "door": the door never refuses, for what the parent refuses, a network that holds less of it
//   than one it lets in, nor a network holding a small part of the most any network holds;
// - "load": what is posted of one refused item is the posts that part it out, then one post per
//   resend spacing (and one at each start);
// - "pace": under a pace, a road with something to post waits at most two slots, and the pace ends
//   as the parent's answers say;
// - "lines": what the forwarders say is what happens.
// A slot is a cycle of the road in which the parent judged a post of it (took it, or refused what
// it held); cycles of a parent that fails, or asks for a slower pace, are none.
// Threads: one run at a time in a process (it installs the process's clock).

struct RoadSimulationResult {
  std::uint64_t seed = 0;
  std::string scenario;
  bool passed = true;
  // "{invariant}: {what}", of the first broken.
  std::string broken;
  // Simulated seconds, posts to the parent, items answered 200, items taken.
  std::int64_t seconds = 0;
  std::uint64_t posts = 0;
  std::uint64_t answered = 0;
  std::uint64_t taken = 0;
};

struct RoadSimulationOptions {
  std::uint64_t seed = 1;
  // A named scenario; empty: the seed's own mix.
  std::string scenario;
  // Each step and post written to standard error.
  bool trace = false;
};

// The named scenarios, each a fault the roads once had.
std::vector<std::string> RoadScenarioNames();

RoadSimulationResult RunRoadSimulation(const RoadSimulationOptions& options);

// "seed {n} ({scenario}): passed" or "... broken: {broken}", with the run's figures.
std::string Described(const RoadSimulationResult& result);
