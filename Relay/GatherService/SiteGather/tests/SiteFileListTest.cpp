#include <gtest/gtest.h>

#include <filesystem>

#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

const DigestAlgorithmList kAllowed = {CopiedUString<UTF8>("sha256"), CopiedUString<UTF8>("sha1")};

struct SiteFileListTest : WithTrustAnchors {
  const TestPKI& pki = TestPKI::Instance();
  FakeSiteMastheadLookup lookup;

  // "accepted", or the failure's message.
  std::string Read(const std::string& url, const std::string& document, STDFileList& list) {
    WriteFile(scratch_.Path("list"), document);
    FileListHeaderSet headers;
    try {
      ReadSignedSiteFileList(UText<UTF8>(url), scratch_.Location("list"), list, headers, lookup);
      EXPECT_EQ(headers.version, list.Version());
      return "accepted";
    } catch (const DebuggableException& error) {
      return error.Message().StdString();
    }
  }
  STDFileList ListOf(const std::string& document) { return ReadDocument(document); }
};

TEST_F(SiteFileListTest, AListIsAcceptedOnlyUnderItsSitesMasthead) {
  const std::string document = SiteListForTest(42, {{"a.txt", "A"}});
  struct Case {
    const char* name;
    std::string url;
    std::string document;
    std::string outcome;
  };
  const Case cases[] = {
      {"SignedBySite", "http://h/x/ext", SignedForTest(document, pki.Site()), "accepted"},
      {"Unsigned", "http://h/x/ext", document, "class NotASignedMessage"},
      {"OtherSite", "http://h/x/ext", SignedForTest(document, OtherSiteForTest()),
       "class NoAuthorizedSignature (class CertificateNotAuthorizedToPublish)"},
      {"NoMasthead", "http://h/nomasthead", SignedForTest(document, pki.Site()),
       "no masthead governs the site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    STDFileList list(true);
    EXPECT_EQ(Read(c.url, c.document, list), c.outcome);
    EXPECT_EQ(list.Version(), c.outcome == "accepted" ? 42u : 0u);
  }
}

TEST_F(SiteFileListTest, CheckFindsCorruptedMissingAndUncheckableFiles) {
  const std::string folder = scratch_.Path("site");
  std::filesystem::create_directories(folder);
  WriteFile(folder + "/a.txt", "A");
  WriteFile(folder + "/b c.txt", "B");
  const SiteFileLocator locate = SiteFolderLocator(scratch_.Location("site"));
  const std::string listedA = FileEntry("a.txt", {{"hashinfo", "sha256," + SHA256HexForTest("A")}});
  struct Case {
    const char* name;
    std::string document;
    bool complete;
    std::vector<std::string> corrupted;
  };
  const Case cases[] = {
      {"AllMatch", SiteListForTest(1, {{"a.txt", "A"}, {"b%20c.txt", "B"}}), true, {}},
      {"OneDiffers",
       SiteListForTest(1, {{"a.txt", "A"}, {"b%20c.txt", "other"}}),
       true,
       {folder + "/b c.txt"}},
      // A missing file stops the check, also after a corrupted one.
      {"Missing",
       SiteListForTest(1, {{"a.txt", "other"}, {"gone.txt", "G"}}),
       false,
       {folder + "/a.txt"}},
      {"OnlyMD5",
       ListDocument({{"version", "1"}},
                    {listedA, FileEntry("b%20c.txt",
                                        {{"hashinfo", "md5,9d5ed678fe57bcca610140957afab571"}})}),
       false,
       {}},
      // With both, the sha256 hash counts.
      {"SHA256First",
       ListDocument({{"version", "1"}},
                    {FileEntry("a.txt", {{"sha1", "0000000000000000000000000000000000000000"},
                                         {"hashinfo", "sha256," + SHA256HexForTest("A")}})}),
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SiteFilesCheck check = CheckSiteFiles(ListOf(c.document), locate, kAllowed);
    EXPECT_EQ(check.complete, c.complete);
    std::vector<std::string> corrupted;
    for (const FileLocation& file : check.corrupted) {
      corrupted.push_back(file.Text().StdString());
    }
    EXPECT_EQ(corrupted, c.corrupted);
  }
  // Nothing is deleted by a check.
  EXPECT_EQ(ReadFile(folder + "/b c.txt"), "B");
}

TEST(URLFileNameTest, TheDecodedLastSegment) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"http://s/dir/a%20b.txt", "a b.txt"},
      {"http://s/dir/", ""},
      {"http://s", ""},
      {"http://s/%2e%2e", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URLFileName(UText<UTF8>(c.url)).Text().StdString(), c.name) << c.url;
  }
  // A climbing name stays inside the folder.
  FileListEntry entry;
  entry.url = AutoUString<UTF8>(UText<UTF8>("http://s/..%2F..%2Fetc%2Fpasswd"));
  EXPECT_EQ(SiteFolderLocator(FileLocation("/m/site"))(entry).Text().StdString(),
            "/m/site/etc/passwd");
}

}  // namespace
