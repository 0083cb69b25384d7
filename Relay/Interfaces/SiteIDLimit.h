#pragma once
#include <cstdint>

// The most site URLs that may hold a site ID: the site-ID map (URLToGatherIDMap) asks at each new
// URL, so a changed setting counts at once. The gather options (GatherOptionsManager) answer the
// setting "_VYDRelay_GatherMirror_MaxSiteIDs".
// Ownership: borrowed; the owner outlives the map. Threads: any thread, with the map's lock held
// (the answer calls nothing that takes it).
class SiteIDLimit {
 public:
  virtual ~SiteIDLimit() = default;
  virtual std::uint32_t GetMaxSiteIDs() = 0;
};
