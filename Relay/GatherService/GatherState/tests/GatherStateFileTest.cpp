/*
 * Drives the gather state through its XML file in the inbox, in both directions. Saving tests put
 * sites into the state, compare the written text byte for byte, then call Open to build a new
 * state from that file and see what survived. Loading tests write a document by hand first and
 * call Open afterwards. The site map is separate from the state: a record in the file counts only
 * while the map still knows a URL for its ID.
 */
#include "Relay/GatherService/GatherState/GatherStateFile.h"

#include "tests/fakes/FileSizeLimit.h"
#include "tests/fakes/Relay/GatherStateFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using GatherStateFileTest = GatherStateFixture;

constexpr char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";

TEST_F(GatherStateFileTest, NoSitesWriteTheRootAlone) {
  ASSERT_TRUE(state->Save());
  EXPECT_EQ(InboxFile("GatherState.xml"),
            std::string(kDeclaration) +
                "<GatherStatus ActionSiteEpoch=\"Thu, 01 Jan 1970 00:00:00 +0000\"></GatherStatus>");
}

TEST_F(GatherStateFileTest, ACommittedSiteIsWrittenAndReadBack) {
  // The first URL mapped gets ID 1, so the folder name ends in the ID and the version, "1_47".
  const std::uint32_t siteID = Commit("http://h/x/a", 47);
  ASSERT_EQ(siteID, 1u);
  const std::string folder = SiteFolder("enterprisemirror_1_47");
  // Compared as a whole, so attribute order, the tab and the CRLF line ends are part of the
  // format. A root without sites has no line break inside it.
  EXPECT_EQ(InboxFile("GatherState.xml"),
            std::string(kDeclaration) +
                "<GatherStatus ActionSiteEpoch=\"Thu, 01 Jan 1970 00:00:00 +0000\">\r\n"
                "\t<SiteStatus SiteID=\"1\" CommittedLocation=\"" + folder +
                "\" CommittedVersion=\"47\" CommittedManyVersion=\"\" Status=\"GatherComplete\" "
                "LastRequestedTime=\"Sat, 05 Mar 2016 10:20:30 +0000\"></SiteStatus>\r\n"
                "</GatherStatus>");
  Open();
  const std::optional<SiteStatus> site = state->SiteStatusForTest(1);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->Status, SiteStatus::kGatherComplete);
  EXPECT_EQ(site->CommittedLocation.Text(), UText<UTF8>(folder));
  // The file has no attribute for the expected version, so loading has to derive 47 from what was
  // committed.
  EXPECT_EQ(site->ExpectedVersion, 47u);
  EXPECT_EQ(site->LastRequestedTime, kNow);
  // Not kept: the completion, so the site is due for a refresh.
  EXPECT_TRUE(state->IsRefreshDue("http://h/x/a"));
}

// Text bytes from 0x80 up become references and come back as the same bytes.
TEST_F(GatherStateFileTest, AMessageKeepsItsBytesThroughTheFile) {
  ASSERT_EQ(Commit("http://h/x/a", 47), 1u);
  // The state puts the site ID and a colon before the text, giving "1: a<b&c" and the two bytes.
  state->FailedSiteGather(1, ExpectedSiteVersion::Absent(), "a<b&c\xC3\xA9");
  // Recording a failure does not write the file by itself, so the message reaches it only through
  // this call.
  ASSERT_TRUE(state->Save());
  // References are made per byte, not per character: the two bytes C3 A9 of one UTF-8 letter
  // become two references. A reader that took them as code points would return two letters
  // instead.
  EXPECT_NE(InboxFile("GatherState.xml").find(">1: a&lt;b&amp;c&#xc3;&#xa9;</SiteStatus>"),
            std::string::npos);
  Open();
  EXPECT_EQ(state->SiteStatusForTest(1)->Message.Text(), UText<UTF8>("1: a<b&c\xC3\xA9"));
}

struct LoadCase {
  const char* name;
  std::string document;
  // Expected: sites loaded, the message of site 1, its status.
  std::size_t sites;
  // Null in the cases that load nothing; it is read only when site 1 exists.
  const char* message;
  std::vector<std::string> critical;
};

// Each case maps ID 1 first ("http://h/x/a"), writes the document and loads it.
TEST_F(GatherStateFileTest, LoadedFilesAreReadOrResetWhole) {
  const std::string site1 =
      "<SiteStatus SiteID=\"1\" CommittedVersion=\"3\" Status=\"{S}\" "
      "LastRequestedTime=\"Sat, 05 Mar 2016 10:20:30 +0000\">M</SiteStatus>";
  // Puts a status in place of the three characters "{S}", working on a copy so that the template
  // serves the next case too.
  const auto withStatus = [&](const std::string& status) {
    std::string element = site1;
    element.replace(element.find("{S}"), 3, status);
    return element;
  };
  const std::string corrupted = "GatherState XML file corrupted.  Resetting all gather state.";
  // Two outcomes are covered. A status that cannot stand after a restart, or is unknown, loads as
  // GatherError with the reason appended to the message "M". A structural fault discards
  // everything: in "one site twice" even the first, well-formed record is gone. The "error" case
  // shows that the root's name is matched ignoring case.
  const LoadCase kCases[] = {
      {"pending", "<GatherStatus>" + withStatus("GatherPending") + "</GatherStatus>", 1,
       "M (Relay/RootServer shutdown while in GatherPending state.)", {}},
      {"unknown status", "<GatherStatus>" + withStatus("Busy") + "</GatherStatus>", 1,
       "M (Unrecognized gather state treated as GatherError.)", {}},
      {"error", "<gatherstatus>" + withStatus("GatherError") + "</gatherstatus>", 1, "M", {}},
      {"one site twice",
       "<GatherStatus>" + withStatus("GatherError") + withStatus("GatherComplete") +
           "</GatherStatus>",
       0, nullptr, {corrupted}},
      {"wrong root", "<Gather>" + withStatus("GatherError") + "</Gather>", 0, nullptr, {corrupted}},
      {"no time",
       "<GatherStatus><SiteStatus SiteID=\"1\" Status=\"GatherComplete\"></SiteStatus>"
       "</GatherStatus>",
       0, nullptr, {corrupted}},
      {"truncated", "<GatherStatus>" + withStatus("GatherError"), 0, nullptr, {corrupted}},
  };
  // Without this mapping the records would be dropped for lack of a URL, and the accepted cases
  // would find no site.
  ASSERT_EQ(map->GetOrCreateSiteID("http://h/x/a"), 1u);
  for (const LoadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The previous case's state goes before the file is replaced, so what is checked below comes
    // from this document alone.
    state.reset();
    ClearLog();
    WriteFile(inbox.Text().StdString() + "/GatherState.xml", c.document);
    Open();
    EXPECT_EQ(Lines("corrupted"), c.critical);
    const std::optional<SiteStatus> site = state->SiteStatusForTest(1);
    ASSERT_EQ(site.has_value(), c.sites == 1);
    if (site) {
      EXPECT_EQ(site->Status, SiteStatus::kGatherError);
      EXPECT_EQ(site->Message.Text(), UText<UTF8>(c.message));
      // A gather that was pending at shutdown is not resumed: its status turns into an error and
      // no version stays pending.
      EXPECT_THAT(site->PendingVersions, IsEmpty());
    }
    // No document here carries an epoch, so accepted and reset files both end with the default
    // time.
    EXPECT_EQ(state->ActionSiteEpochForTest(), DateTime());
  }
}

// Records whose ID lost its URL are dropped, and their IDs are never handed out again.
TEST_F(GatherStateFileTest, RecordsWithoutURLAreDroppedAndTheirIDsReserved) {
  state.reset();
  const std::string time = "LastRequestedTime=\"Sat, 05 Mar 2016 10:20:30 +0000\"";
  WriteFile(inbox.Text().StdString() + "/GatherState.xml",
            "<GatherStatus><SiteStatus SiteID=\"5\" " + time + "></SiteStatus><SiteStatus "
            "SiteID=\"9\" " + time + "></SiteStatus></GatherStatus>");
  ClearLog();
  Open();
  // Nothing in this test maps a URL, so both records lack one.
  EXPECT_THAT(Lines("Dropping"),
              ElementsAre("Dropping gather state of site id 5: no URL in the site map.",
                          "Dropping gather state of site id 9: no URL in the site map."));
  EXPECT_FALSE(state->SiteStatusForTest(5).has_value());
  // The highest ID in the file was 9, so the next is 10, although both records were dropped.
  EXPECT_EQ(map->GetOrCreateSiteID("http://h/x/new"), 10u);
}

TEST_F(GatherStateFileTest, AFailingSaveKeepsTheOldFile) {
  ASSERT_EQ(Commit("http://h/x/a", 47), 1u);
  const std::string before = InboxFile("GatherState.xml");
  // The message makes the next file about 200 bytes longer than the present one, which guarantees
  // that it exceeds the limit below.
  state->FailedSiteGather(1, ExpectedSiteVersion::Absent(), std::string(200, 'm'));
  {
    // Set to the size of the old file. The inner block ends the limit before the file is read
    // again.
    const FileSizeLimit limit(before.size());
    EXPECT_FALSE(state->Save());
  }
  EXPECT_EQ(InboxFile("GatherState.xml"), before);
  // A failed save must also clean up after itself: no file with this name prefix may remain beside
  // the old one.
  for (const auto& entry : std::filesystem::directory_iterator(inbox.Text().StdString())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tarvok")) << entry.path();
  }
}

}  // namespace
