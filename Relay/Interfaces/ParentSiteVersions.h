#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The parent's answer to "which version of this site do you have", asked by the gather state.
// Ownership: borrowed; the owner outlives the gather state. Threads: any thread at once.
class ParentSiteVersions {
 public:
  virtual ~ParentSiteVersions() = default;
  // The parent's version of the site (its many-version's CRC form with `useCRC`). Raises the
  // request's failures.
  virtual std::uint32_t GetExpectedVersionOfParent(UText<UTF8> siteURL, bool useCRC) = 0;
};
