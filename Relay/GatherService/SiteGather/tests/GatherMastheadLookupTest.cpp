#include <gtest/gtest.h>

#include <string>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "tests/fakes/Relay/DevelopmentMastheadFixture.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"

namespace {

// The gather's own lookup over the development masthead of a scratch root: the action site's list
// signed by the masthead's signer is accepted, one signed by a stranger is not, and a site that no
// masthead governs fails with the lookup's error.
struct GatherMastheadLookupTest : DevelopmentMastheadFixture {};

TEST_F(GatherMastheadLookupTest, TheGatherReadsListsUnderTheFoundMasthead) {
  const std::string action = kDevelopmentGatherURL;
  WriteMasthead(GetClientStorageLocation().Text().StdString() + "/__VYDData/actionsite/a.apmm", "",
                action);
  const std::string document = SiteListForTest(47, {{"a.txt", "A"}});
  RevocationStore revocations;
  MastheadRegistry registry(revocations);
  SiteMastheadLookup& lookup = registry;
  const auto read = [&](const std::string& url, const std::string& message, STDFileList& list) {
    WriteFile(scratch.Path("list"), message);
    FileListHeaderSet headers;
    ReadSignedSiteFileList(UText<UTF8>(url), scratch.Location("list"), list, headers, lookup);
  };
  STDFileList accepted(true);
  read(action, SignedForTest(document, pki.signer), accepted);
  EXPECT_EQ(accepted.Version(), 47u);

  STDFileList refused(true);
  EXPECT_ANY_THROW(
      read(action, SignedForTest(document, TestPKI::Instance().Stranger()), refused));
  EXPECT_EQ(refused.Version(), 0u);
  EXPECT_THROW(read("http://127.0.0.1:52311/cgi-bin/bfgather.exe/nomasthead",
                    SignedForTest(document, pki.signer), refused),
               NoMastheadMatchesURL);
}

}  // namespace
