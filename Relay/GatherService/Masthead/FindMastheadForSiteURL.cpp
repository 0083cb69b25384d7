/*
 * Finds the masthead for a site by first reducing the site's URL to a key, then loading candidate
 * files into the shared registry until it contains that key. The registry is both cache and
 * result: a file loaded for one search can answer a later one without disk access.
 */
#include "Relay/GatherService/Masthead/FindMastheadForSiteURL.h"

#include <cstdlib>
#include <exception>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/SiteNames/GatherSiteURL.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"

namespace {

// Enterprise or action-site mastheads.
constexpr std::uint32_t kLookupKinds = 7;

// Reads one candidate into the registry; a candidate that fails is skipped.
bool LoadAndFind(MastheadRegistry& registry, const FileLocation& candidate, UText<UTF8> key) {
  try {
    registry.Load(candidate, kLookupKinds);
  } catch (const std::exception&) {
    // Not a masthead, not accepted, not readable: the search goes on.
  }
  // Asked even after a failed load, and needed after a successful one, since the file may hold a
  // masthead of another URL.
  return registry.Contains(key);
}

bool SearchFolder(MastheadRegistry& registry, const FileLocation& folder, UText<UTF8> pattern,
                  UText<UTF8> key) {
  for (FileLoop loop(folder, pattern); loop.HasMore(); loop.Next()) {
    if (LoadAndFind(registry, loop.Current().Location(), key)) {
      return true;
    }
  }
  return false;
}

bool Search(MastheadRegistry& registry, UText<UTF8> key) {
  if (registry.Contains(key)) {
    return true;
  }
  const char* named = std::getenv("VYDClientActionMastheadPath");
  // An empty value counts as unset.
  if (named != nullptr && *named != '\0') {
    const FileLocation location{UText<UTF8>(named)};
    FileItem item;
    if (item.Find(location) && LoadAndFind(registry, location, key)) {
      return true;
    }
  }
  GatherOptionsManager options;
  const FileLocation actionSiteFolder = options.GetClientActionSiteFolder();
  // Evaluation stops at the first folder that supplies the key, so the order of the operands is
  // the order of precedence. "ActionSite.apmm" matches "*.?pmm", with "a" for the question mark.
  return SearchFolder(registry, actionSiteFolder, "*.?pmm", key) ||
         SearchFolder(registry, actionSiteFolder.Parent().Child(FileName("__Global")), "*.*pmm",
                      key) ||
         SearchFolder(registry, options.GetKembrelDataDirectory().Child(FileName("gather")),
                      "*.?pmm", key);
}

}  // namespace

CopiedUString<UTF8> MastheadKeyForSiteURL(UText<UTF8> siteURL) {
  const GatherSiteURL site(siteURL);
  if (site.IsCustomSite() || site.IsOperatorSite()) {
    return site.ActionSiteURL();
  }
  return CopiedUString<UTF8>(siteURL);
}

MastheadRecord FindMastheadForSiteURL(MastheadRegistry& registry, UText<UTF8> siteURL) {
  try {
    const CopiedUString<UTF8> key = MastheadKeyForSiteURL(siteURL);
    if (Search(registry, key.Text())) {
      // Returned by value, so the caller's record does not depend on later changes to the
      // registry.
      return registry.Get(key.Text());
    }
  } catch (const std::exception&) {
    // Whatever stopped the search: no masthead for the site.
  }
  // Reached both when the search ends without a match and when an exception stopped it, so callers
  // handle one type.
  throw NoMastheadMatchesURL();
}
