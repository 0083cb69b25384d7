#pragma once
#include <functional>

#include "Relay/GatherService/Masthead/MastheadHeaderStandIn.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The gather URL of the action-site masthead for MastheadState::GetGatherURL: its header
// "x-plomet-site-gather-url" (MastheadHeaderStandIn), until the masthead's whole reader exists;
// the relay run sequence binds it as the stand-in "GetGatherURL". Threads: any thread.
class MastheadGatherURLStandIn : public MastheadHeaderStandIn {
 public:
  // Reads the file at the location that `locate` answers at every call.
  explicit MastheadGatherURLStandIn(std::function<FileLocation()> locate);

  // The gather URL, "" when the masthead has none or the file does not exist; raises as
  // MastheadHeaderStandIn::Value.
  CopiedUString<UTF8> GetGatherURL() { return Value(); }
};

// The process's stand-in, reading the file at ActionSiteMastheadPath: what the run sequence binds.
CopiedUString<UTF8> GetGatherURLStandIn();
