#pragma once
#include <functional>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The operations of the masthead state that client notifications ask, as functions the run
// sequence binds, so that notifications never link the masthead's reader. Threads: the functions
// may be called from any thread; they must not call back into the caller.
struct MastheadStateFunctions {
  // MastheadState::GetGatherURL: the gather URL of the action-site masthead, "" while there is
  // none.
  std::function<CopiedUString<UTF8>()> GetGatherURL;
};
