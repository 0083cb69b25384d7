#pragma once
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"

class GatherState;
class URLToGatherIDMap;

// The relay's own site versions: every URL of the site-ID map whose gather state holds a committed
// site folder, with the committed version. A site forgotten between the two questions (a site
// clean, an epoch change) is left out, after the gather state's own line. Raises nothing of its
// own. Threads: any; the map and the gather state lock themselves for each call.
SiteVersionMap ListGatheredSites(URLToGatherIDMap& siteMap, GatherState& gatherState);
