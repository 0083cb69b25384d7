/*
 * Builds a map from site URL to committed version by walking a snapshot of the URL map and asking
 * the gather state about each entry.
 */
#include "Relay/Diagnostics/ListGatheredSites.h"

#include "Relay/GatherService/GatherState/Errors.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/SiteNames/Errors.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"

SiteVersionMap ListGatheredSites(URLToGatherIDMap& siteMap, GatherState& gatherState) {
  SiteVersionMap sites;
  for (const auto& [url, siteID] : siteMap.Snapshot()) {
    const UText<UTF8> text(url.data(), url.data() + url.size());
    if (!gatherState.IsSiteGathered(text)) {
      continue;
    }
    try {
      // The key is its own copy, since text only points into the snapshot's entry.
      sites.insert_or_assign(CopiedUString<UTF8>(text), gatherState.GetCommittedVersion(text));
    } catch (const NoSiteIDMatchesURL&) {
      // Forgotten since the question above.
    } catch (const NoSuchGatherSiteID&) {
    }
  }
  return sites;
}
