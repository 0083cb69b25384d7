#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Relay/Interfaces/ParentSiteVersions.h"

// A parent that answers each site-version question with `answer` (0 unless set) and counts them.
class FakeParentSiteVersions : public ParentSiteVersions {
 public:
  std::uint32_t GetExpectedVersionOfParent(UText<UTF8> siteURL, bool useCRC) override {
    ++questions;
    return answer ? answer(siteURL.StdString(), useCRC) : 0;
  }

  std::function<std::uint32_t(const std::string& siteURL, bool useCRC)> answer;
  std::atomic<int> questions{0};
};
