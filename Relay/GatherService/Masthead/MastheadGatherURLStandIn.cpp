/*
 * Ties the general header reader to the gather URL's header name.
 */
#include "Relay/GatherService/Masthead/MastheadGatherURLStandIn.h"

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"

MastheadGatherURLStandIn::MastheadGatherURLStandIn(std::function<FileLocation()> locate)
    : MastheadHeaderStandIn(std::move(locate), "x-plomet-site-gather-url") {}

CopiedUString<UTF8> GetGatherURLStandIn() {
  // Built once, on the first call, so later calls share its kept text.
  static MastheadGatherURLStandIn standIn(&ActionSiteMastheadPath);
  return standIn.GetGatherURL();
}
