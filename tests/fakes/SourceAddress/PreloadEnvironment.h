#pragma once
#include <string>
#include <vector>

// A process started with the source-address library preloaded: under AddressSanitizer its runtime
// must otherwise come first among the loaded libraries and refuses to start. The entries keep any
// sanitizer options already given and add the one that lets the preloaded library come first.
inline void AllowPreloadUnderSanitizer(std::vector<std::string>& environment) {
  constexpr char kName[] = "ASAN_OPTIONS=";
  constexpr char kOption[] = "verify_asan_link_order=0";
  for (std::string& entry : environment) {
    if (entry.rfind(kName, 0) == 0) {
      entry += entry.size() > sizeof kName - 1 ? std::string(":") + kOption : kOption;
      return;
    }
  }
  environment.push_back(std::string(kName) + kOption);
}
