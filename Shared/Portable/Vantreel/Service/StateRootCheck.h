#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// What an installed service needs in its state root before it can run, which installing it cannot
// give: the service's own files and settings (the relay's: RelayStateRootCheck.h). The
// installation writes the unit all the same and prints what is missing, so that the administrator
// provides it before the first start.
// Ownership: borrowed by the service for one action. Threads: the action's thread.
class StateRootCheck {
 public:
  virtual ~StateRootCheck() = default;
  // One line for each missing item of the state root (MachineStateRoot), naming it and where it
  // goes; none when the state root is ready. Never raises but for allocation.
  virtual std::vector<CopiedUString<UTF8>> MissingItems() const = 0;
  // One line on how to provide the missing items.
  virtual CopiedUString<UTF8> HowToProvide() const = 0;
};
