#pragma once
#include <cstdint>

#include "Relay/GatherService/GatherState/ExpectedSiteVersion.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// One queued gather of a site: copied into the gather state's queue and into the site's record,
// taken by the gather thread. The empty request has every number 0, every flag false, an empty URL
// and the epoch 1 January 1970. Threads: a plain value.
struct GatherRequest {
  std::uint32_t SiteID = 0;
  // The site's committed version when the request was made (0 for a new site and for a corruption
  // refresh).
  std::uint32_t LocalVersion = 0;
  ExpectedSiteVersion Expected;
  // The site's committed many-version when the request was made.
  ManyVersion LocalManyVersion;
  CopiedUString<UTF8> URL;
  // The gather state's action-site epoch when the request was made.
  DateTime ActionSiteEpoch;
  // 0 from every producer; carried unchanged.
  std::uint32_t Reserved = 0;
  // What the requesting agent or child relay holds.
  std::uint32_t RequesterVersion = 0;
  ManyVersion RequesterManyVersion;
  // Gather again although the version is committed (CorruptedSiteGather).
  bool CorruptionRefresh = false;
  bool IsWebUISite = false;
  // CorruptedSiteGather for a client's file error.
  bool FileErrorRefresh = false;
};
