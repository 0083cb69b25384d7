#pragma once
#include <initializer_list>
#include <utility>

#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"

// A site map written out in a test: Sites({{"http://s/a", 3}}).
inline SiteVersionMap Sites(std::initializer_list<std::pair<const char*, UInt32>> sites) {
  SiteVersionMap map;
  for (const auto& [url, version] : sites) {
    map.insert_or_assign(CopiedUString<UTF8>(UText<UTF8>(url)), version);
  }
  return map;
}
