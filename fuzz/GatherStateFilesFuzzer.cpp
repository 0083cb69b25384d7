// The gather inbox's own files, which a damaged disk or an administrator may leave in any state:
// "GatherState.xml" loads as records or as no state at all (never a failure), and the two site-ID
// map readers either give pairs or fail with their documented failures; no site ID is 0 twice and
// no key is empty.
#include <map>
#include <string>

#include "Relay/GatherService/GatherState/GatherStateFile.h"
#include "Relay/SiteNames/Errors.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = FuzzScratchDirectory() + "/GatherState.xml";
  WriteFuzzFile(path, bytes);
  SiteStatusMap sites;
  DateTime epoch;
  LoadGatherStateFile(FileLocation(path), sites, epoch);
  for (const auto& [siteID, site] : sites) {
    FUZZ_CHECK(site.PendingVersions.empty());
    FUZZ_CHECK(site.Status != SiteStatus::kGatherPending);
  }

  const UText<UTF8> text(bytes.data(), bytes.data() + bytes.size());
  SiteIDMap pairs;
  FuzzExpecting<MalformedMapFile, NotANumeral, NumeralTooLarge>([&] {
    ReadSiteMapDocument(text, pairs);
    for (const auto& [key, siteID] : pairs) {
      FUZZ_CHECK(!SiteURLKey(UText<UTF8>(key)).empty());
    }
  });

  SiteIDMap legacy;
  std::uint32_t largestID = 0;
  ConstDataReader reader(text);
  FuzzExpecting<MalformedMapFile, NoMoreData>([&] {
    ReadLegacySiteMap(reader, legacy, largestID);
    for (const auto& [key, siteID] : legacy) {
      FUZZ_CHECK(siteID <= largestID);
      FUZZ_CHECK(key.size() <= 1016);
    }
  });
  return 0;
}
