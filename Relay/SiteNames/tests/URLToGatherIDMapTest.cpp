/*
 * Checks a persistent map from URLs to numeric IDs by running it on files in a scratch folder and
 * comparing its answers with what it leaves there. Each test calls Open() before it uses the map;
 * a second Open() plays a restart, as the new map knows only what the folder holds. Old or broken
 * files are therefore written before Open(). An ID of 0 means that none was given.
 */
#include "Relay/SiteNames/URLToGatherIDMap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/SiteNames/Errors.h"
#include "tests/fakes/FileSizeLimit.h"
#include "tests/fakes/Interfaces/FakeSiteIDLimit.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

std::string LegacyRecord(std::uint32_t siteID, const std::string& url,
                         std::uint32_t length = 0) {
  if (length == 0) {
    length = static_cast<std::uint32_t>(url.size() + 8);
  }
  std::string record;
  for (const std::uint32_t value : {length, siteID}) {
    for (int shift = 0; shift < 32; shift += 8) {
      record.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  }
  return record + url;
}

// The map stands last so that it is destroyed first, while the limit it asks and the folder it
// writes to still exist.
struct URLToGatherIDMapTest : ::testing::Test {
  ScratchDirectory scratch;
  FakeSiteIDLimit maxSiteIDs{10000};
  std::unique_ptr<URLToGatherIDMap> map;

  void Open() { map = std::make_unique<URLToGatherIDMap>(scratch.Location(), maxSiteIDs); }
  std::string MapFile() { return ReadFile(scratch.Path("qzemapfile.xml")); }
};

TEST_F(URLToGatherIDMapTest, AFreshRootWritesAnEmptyMap) {
  Open();
  EXPECT_EQ(MapFile(), "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"1\"></URLtoID>");
}

TEST_F(URLToGatherIDMapTest, NewURLsGetTheNextIDsAndAreKeptAcrossRestarts) {
  Open();
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/a"), 1u);
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/b"), 2u);
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/c"), 3u);
  EXPECT_EQ(MapFile(),
            "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"4\">\r\n"
            "\t<UrlToIdPair ID=\"1\">http://h/x/a</UrlToIdPair>\r\n"
            "\t<UrlToIdPair ID=\"2\">http://h/x/b</UrlToIdPair>\r\n"
            "\t<UrlToIdPair ID=\"3\">http://h/x/c</UrlToIdPair>\r\n</URLtoID>");
  Open();
  EXPECT_EQ(map->GetSiteID("http://h/x/b"), 2u);
  EXPECT_EQ(map->GetURL(3).Text(), UText<UTF8>("http://h/x/c"));
  EXPECT_EQ(map->GetURLText(9).Text(), UText<UTF8>("No URL for provided ID."));
  EXPECT_THROW(map->GetURL(9), NoSuchGatherSiteID);
  EXPECT_EQ(map->NextIDForTest(), 4u);
}

// Query and fragment are no part of a key, the host's case is; only http and https URLs with a
// path get an ID.
TEST_F(URLToGatherIDMapTest, KeysAreSchemeAuthorityAndPath) {
  Open();
  ASSERT_EQ(map->GetOrCreateSiteID("http://h/x/a"), 1u);
  const struct {
    const char* url;
    std::uint32_t siteID;
  } kCases[] = {
      {"http://h/x/a?q=1#f", 1}, {"http://H/x/a", 2}, {"https://h/x/a", 3},
      {"http://h", 0},           {"ftp://h/x/d", 0},  {"/x/a", 0},
      {"mailto:a@h", 0},
  };
  // The cases share one map, so their order matters: the refused URLs must use up no number, as
  // the 4 expected below shows.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(map->GetOrCreateSiteID(c.url), c.siteID);
  }
  EXPECT_EQ(map->Snapshot().size(), 3u);
  EXPECT_EQ(map->RemoveURL("http://H/x/a"), 2u);
  EXPECT_EQ(map->RemoveURL("http://H/x/a"), 0u);
  EXPECT_EQ(map->GetSiteID("http://H/x/a"), 0u);
  // ID 2 was freed but is not given again; the URL comes back under the next unused number.
  EXPECT_EQ(map->GetOrCreateSiteID("http://H/x/a"), 4u);
}

// Beyond the most IDs allowed, no URL gets a new one; mapped URLs keep theirs. The limit is asked
// at each new URL, so a raised one counts at once.
TEST_F(URLToGatherIDMapTest, TheNumberOfIDsIsBounded) {
  maxSiteIDs.most = 2;
  Open();
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/a"), 1u);
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/b"), 2u);
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/c"), 0u);
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/a"), 1u);
  maxSiteIDs.most = 3;
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/c"), 3u);
}

TEST_F(URLToGatherIDMapTest, ALegacyFileIsConvertedOnceAndDeleted) {
  // The record of length 8 with ID 0 ends the list, so the bytes after it are not read. The
  // largest ID, 9, makes the next one 10.
  WriteFile(scratch.Path("qzemapfile"), LegacyRecord(5, "http://h/x/five") +
                                            LegacyRecord(9, "http://h/x/nine") +
                                            LegacyRecord(0, "", 8) + "ignored");
  Open();
  EXPECT_EQ(map->NextIDForTest(), 10u);
  EXPECT_EQ(map->GetSiteID("http://h/x/nine"), 9u);
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("qzemapfile")));
  EXPECT_NE(MapFile().find("<URLtoID NextID=\"10\">"), std::string::npos);
}

// A malformed legacy file keeps nothing it held, but no ID it used is handed out again.
TEST_F(URLToGatherIDMapTest, AMalformedLegacyFileKeepsOnlyItsLargestID) {
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"length above 1024", LegacyRecord(5, "http://h/x/five") + LegacyRecord(7, "x", 1025)},
      {"length below 8", LegacyRecord(5, "http://h/x/five") + LegacyRecord(7, "", 7)},
      {"truncated", LegacyRecord(5, "http://h/x/five") + LegacyRecord(7, "http://h/x/s").substr(0, 6)},
      {"repeated URL", LegacyRecord(5, "http://h/x/five") + LegacyRecord(3, "http://h/x/five")},
  };
  // Only the 5 of the good first record counts, so the next ID is 6: the broken record's 7 is left
  // out, and the repeated URL's 3 is smaller.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The round before left a valid XML file, which would be read in place of the legacy one.
    std::filesystem::remove(scratch.Path("qzemapfile.xml"));
    WriteFile(scratch.Path("qzemapfile"), c.bytes);
    Open();
    EXPECT_EQ(map->NextIDForTest(), 6u);
    EXPECT_TRUE(map->Snapshot().empty());
  }
}

TEST_F(URLToGatherIDMapTest, AMalformedXMLFileFallsBackToTheLegacyFile) {
  const char* const kFiles[] = {
      "<URLtoID NextID=\"4\"><UrlToIdPair ID=\"1\">http://h/a</UrlToIdPair>",
      "<URLtoID NextID=\"x4\"></URLtoID>",
      "<URLtoID></URLtoID>",
      "<URLtoID NextID=\"4\"><UrlToIdPair ID=\"1\">http://h/a</UrlToIdPair>"
      "<UrlToIdPair ID=\"2\">http://h/a</UrlToIdPair></URLtoID>",
  };
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    WriteFile(scratch.Path("qzemapfile.xml"), file);
    WriteFile(scratch.Path("qzemapfile"), LegacyRecord(2, "http://h/x/two"));
    Open();
    // The next ID is 2 + 1 from the legacy record; neither the 4 nor the pair in the broken XML
    // survives.
    EXPECT_EQ(map->NextIDForTest(), 3u);
    EXPECT_EQ(map->GetSiteID("http://h/x/two"), 2u);
    EXPECT_EQ(map->GetSiteID("http://h/a"), 0u);
  }
}

// A write that fails (the file size limit) gives no ID and leaves the old file as it was, with
// nothing beside it.
TEST_F(URLToGatherIDMapTest, AFailingWriteGivesNoIDAndKeepsTheFile) {
  Open();
  ASSERT_EQ(map->GetOrCreateSiteID("http://h/x/a"), 1u);
  const std::string before = MapFile();
  {
    // The limit equals the present file's size, so a map with one more URL cannot fit.
    const FileSizeLimit limit(before.size());
    EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/a-much-longer-site-url-than-before"), 0u);
  }
  EXPECT_EQ(MapFile(), before);
  for (const auto& entry : std::filesystem::directory_iterator(scratch.Path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tarvok")) << entry.path();
  }
}

TEST_F(URLToGatherIDMapTest, ReservedIDsAreNeverHandedOut) {
  Open();
  // Reserving through 9 makes 10 the next ID; the later 3 succeeds without lowering it. Reopening
  // before any URL is added shows that the reservation itself is stored.
  EXPECT_TRUE(map->ReserveIDsThrough(9));
  EXPECT_TRUE(map->ReserveIDsThrough(3));
  Open();
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/a"), 10u);
}

}  // namespace
