#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Service/StateRootCheck.h"

// What the relay's state root (MachineStateRoot) must hold before the relay can run, as an
// installation reports it: the machine settings' storage paths of the server ("Dazovevari
// Ruruvo") and of the local client ("DididaririRaderi") in the hive file, the action-site masthead
// "ActionSite.apmm" in the client's storage folder, and the deployment's trust anchors that
// "_VYDRelay_Cryptography_TrustAnchorsFile" names. Each line names the item and where it goes (the
// masthead, while the client's folder is not set yet, by that folder).
// Only presence is judged: whether the masthead verifies is the run's first start
// to say. Threads: any thread.
class RelayStateRootCheck final : public StateRootCheck {
 public:
  std::vector<CopiedUString<UTF8>> MissingItems() const override;
  // The deployment's files, or the development ones of the seeder for a trial.
  CopiedUString<UTF8> HowToProvide() const override;
};
