#pragma once
#include <cstdint>

#include "Relay/Interfaces/SiteIDLimit.h"

// A limit of site IDs that the test sets, and may change between the map's questions.
class FakeSiteIDLimit : public SiteIDLimit {
 public:
  explicit FakeSiteIDLimit(std::uint32_t most) : most(most) {}
  std::uint32_t GetMaxSiteIDs() override { return most; }

  std::uint32_t most;
};
