#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/FindMastheadForSiteURL.h"
#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "tests/fakes/Relay/DevelopmentMastheadFixture.h"
#include "tests/fakes/ScopedEnvironment.h"

namespace {

MastheadRecord RecordOf(const char* gatherURL, std::uint32_t serial) {
  MastheadRecord record;
  record.headers.gatherURL.Assign(gatherURL);
  record.headers.serialNumber = serial;
  return record;
}

// Keys ignore letter case: the later of two records stays, and other letter case finds it; an
// unknown key raises the registry's message.
TEST(MastheadRegistryTest, KeysIgnoreCaseAndTheLaterRecordStays) {
  RevocationStore revocations;
  MastheadRegistry registry(revocations);
  registry.Add(RecordOf("http://Site.test/a", 1));
  registry.Add(RecordOf("http://site.TEST/a", 2));
  EXPECT_EQ(registry.Get("HTTP://SITE.TEST/A").headers.serialNumber, 2u);
  registry.Remove("http://site.test/A");
  EXPECT_FALSE(registry.Contains("http://site.test/a"));
  try {
    registry.Get("http://site.test/a");
    ADD_FAILURE() << "no failure";
  } catch (const MastheadDoesNotExistException& missing) {
    EXPECT_STREQ(missing.what(), "A masthead was requested which does not exist.");
  }
}

// The lookup by site URL over the files of a scratch root signed by the development hierarchy.
struct FindMastheadForSiteURLTest : DevelopmentMastheadFixture {
  std::string Folder(const std::string& name) {
    return GetClientStorageLocation().Text().StdString() + "/__VYDData/" + name;
  }
  RevocationStore revocations;
  MastheadRegistry registry{revocations};
};


// Custom and operator sites are governed by the action site's masthead; a "*.*pmm" file is found
// in "__Global" only; candidates that are no masthead or wrongly signed are skipped; the variable
// naming a missing file is ignored; what was read stays registered after the files are gone.
TEST_F(FindMastheadForSiteURLTest, FindsTheGoverningMastheadInItsPlaces) {
  const std::string action = "http://127.0.0.1:52311/cgi-bin/bfgather.exe/actionsite";
  const std::string site7 = "http://127.0.0.1:52311/cgi-bin/bfgather.exe/site7";
  const ScopedEnvironment variable("VYDClientActionMastheadPath", scratch.Path("missing.apmm"));
  WriteFile(Folder("actionsite") + "/a.apmm", "not a masthead");
  WriteSigned(Folder("actionsite") + "/b.apmm",
              SignedMastheadText(TestPKI::Instance().Stranger(), {},
                                 DevelopmentMastheadHeaders(action)));
  WriteMasthead(Folder("actionsite") + "/c.apmm", "", action);
  WriteMasthead(Folder("actionsite") + "/x.aepmm", "", site7);
  EXPECT_EQ(MastheadKeyForSiteURL(
                "http://127.0.0.1:52311/cgi-bin/bfgather.exe/CustomSite_Mine").Text().StdString(),
            "http://127.0.0.1:52311/cgi-bin/bfgather.exe/actionsite");
  EXPECT_EQ(MastheadKeyForSiteURL("http://127.0.0.1:52311/cgi-bin/bfgather.exe/opsite7")
                .Text()
                .StdString(),
            "http://127.0.0.1:52311/cgi-bin/bfgather.exe/actionsite");
  EXPECT_THROW(FindMastheadForSiteURL(registry, site7), NoMastheadMatchesURL);

  std::filesystem::create_directories(Folder("__Global"));
  std::filesystem::rename(Folder("actionsite") + "/x.aepmm", Folder("__Global") + "/x.aepmm");
  EXPECT_EQ(FindMastheadForSiteURL(registry, site7).headers.gatherURL.Text().StdString(), site7);
  EXPECT_EQ(FindMastheadForSiteURL(registry, action).headers.gatherURL.Text().StdString(), action);

  std::filesystem::remove_all(Folder(""));
  EXPECT_EQ(FindMastheadForSiteURL(registry, action).headers.gatherURL.Text().StdString(), action);
}

}  // namespace
