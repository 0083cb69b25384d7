#pragma once
#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"
#include "Relay/Interfaces/ParentSiteVersions.h"

class HTTPRequester;

// The gather state's question of a site's version, asked of the parent through the requester
// (GetExpectedVersionOfParent). Ownership: borrows the requester, which outlives it.
class ParentSiteVersionQuery : public ParentSiteVersions {
 public:
  explicit ParentSiteVersionQuery(HTTPRequester& requester) : requester_(requester) {}

  std::uint32_t GetExpectedVersionOfParent(UText<UTF8> siteURL, bool useCRC) override {
    return ::GetExpectedVersionOfParent(siteURL, useCRC, requester_);
  }

 private:
  HTTPRequester& requester_;
};
