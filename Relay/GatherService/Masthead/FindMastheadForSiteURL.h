#pragma once
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class MastheadRegistry;

// The masthead that governs a gathered site, for trusting its file lists: from `registry` when it
// holds one for the key, else by reading candidate files (enterprise or action-site chains,
// kinds 7) in this order until one registers a masthead of the key:
//   1. the file named by the environment variable "VYDClientActionMastheadPath" (when it is set
//      and a file is there);
//   2. "*.?pmm" in the client's action-site folder (GatherOptionsManager::GetClientActionSiteFolder);
//   3. "*.*pmm" in the folder "__Global" beside it;
//   4. "*.?pmm" in the folder "gather" of the sibling server's data directory.
// Every masthead read on the way stays registered in `registry` under its own gather URL.
// Candidates that cannot be read or are not accepted are skipped silently. Nothing found, and any
// other failure on the way (a URL or a setting that cannot be read), raise NoMastheadMatchesURL.
// Threads: any thread (the registry serializes the readings).

// The key of a site URL: the action site's URL for a custom or an operator site, else the URL.
CopiedUString<UTF8> MastheadKeyForSiteURL(UText<UTF8> siteURL);
// A copy of the governing masthead (its gather URL equals the key ignoring case).
MastheadRecord FindMastheadForSiteURL(MastheadRegistry& registry, UText<UTF8> siteURL);
