/*
 * Tests the two operations of the gather state that forget sites and delete their mirror folders:
 * the stale-site clean and the change of the action-site epoch. The tests commit sites through the
 * fixture, add folders by hand, move the fake clock or pass a new epoch, and then check what
 * remains. The last two share one helper that holds a folder's lock during the clean.
 */
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"
#include "tests/fakes/Relay/GatherStateFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using GatherStateCleanTest = GatherStateFixture;

// Lists files as well as folders, by name only. The iterator's order is unspecified, so callers
// compare without order.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Site 12 (its parent's poll failed, last asked for 7 days and 1 second ago) goes with the folders
// of its versions; a site exactly 7 days old, one whose poll succeeded, and another site's folders
// stay.
TEST_F(GatherStateCleanTest, StaleSitesGoWithTheirFolders) {
  // Makes the first site 12, whose folder prefix must not also match the folder of site 120.
  ASSERT_TRUE(map->ReserveIDsThrough(11));
  const std::uint32_t stale = Commit("http://h/x/stale", 40);
  ASSERT_EQ(stale, 12u);
  // Puts the next sites one second later, so after the 7 days below they are exactly 604,800
  // seconds old and the first one 604,801, just over the limit.
  clock.Advance(kMicrosecondsPerSecond);
  const std::uint32_t exact = Commit("http://h/x/exact", 1);
  const std::uint32_t polled = Commit("http://h/x/polled", 1);
  for (const char* name : {"enterprisemirror_12_41", "enterprisemirror_120_1"}) {
    std::filesystem::create_directories(SiteFolder(name) + "/sub");
  }
  // A plain file with the site's prefix goes too, although its ending is no version number.
  WriteFile(SiteFolder("enterprisemirror_12_x"), "file");
  // Parents that cannot answer: the stale and the exact site fail their polls.
  state->GetParentSiteVersion("http://h/x/stale", false);
  state->GetParentSiteVersion("http://h/x/exact", false);
  parent = [](const std::string&, bool) -> std::uint32_t { return 1; };
  state->GetParentSiteVersion("http://h/x/polled", false);
  clock.Advance(7 * kMicrosecondsPerDay);
  state->CleanStaleSites(7);
  EXPECT_FALSE(state->SiteStatusForTest(stale).has_value());
  EXPECT_TRUE(state->SiteStatusForTest(exact).has_value());
  EXPECT_TRUE(state->SiteStatusForTest(polled).has_value());
  EXPECT_EQ(map->GetSiteID("http://h/x/stale"), 0u);
  EXPECT_EQ(InboxFile("qzemapfile.xml").find("http://h/x/stale"), std::string::npos);
  EXPECT_EQ(InboxFile("GatherState.xml").find("SiteID=\"12\""), std::string::npos);
  EXPECT_THAT(Entries(SiteFolder()),
              UnorderedElementsAre("enterprisemirror_120_1", "enterprisemirror_13_1",
                                   "enterprisemirror_14_1"));
}

struct EpochSite {
  const char* url;
  bool kept;
};

// Walks through the epoch's cases in order: none stored, equal, changed on another site, changed
// on the action site. The later steps rely on the epoch stored by the first.
TEST_F(GatherStateCleanTest, AnActionSiteEpochResetForgetsEveryNonExternalSite) {
  const DateTime first = ParseTime("Mon, 01 Feb 2021 00:00:00 +0000");
  const DateTime second = ParseTime("Mon, 01 Mar 2021 00:00:00 +0000");
  const EpochSite kSites[] = {
      {"http://h/x/actionsite", false}, {"http://h/x/CustomSite_a", false},
      {"http://h/x/opsite7", false},    {"http://h/x/mailboxsite12", false},
      {"http://h/x/ext", true},
  };
  std::vector<std::uint32_t> ids;
  for (const EpochSite& site : kSites) {
    ids.push_back(Commit(site.url, 0, ManyVersion{3}));
  }
  // Of these, only manymirror_1_5_7 and enterprisemirror_xy outlive the reset; the lists folder of
  // site 5 goes although the site itself is kept.
  for (const char* name : {"manydirlists_1", "manydirlists_5", "manymirror_1_5_7", "gathercache",
                           "enterprisemirror_xy"}) {
    std::filesystem::create_directories(SiteFolder(name));
  }
  const std::string before = InboxFile("GatherState.xml");

  ClearLog();
  EXPECT_FALSE(state->CheckActionSiteEpoch(ids[0], first));
  EXPECT_THAT(Lines("Epoch"),
              ElementsAre("Initializing ActionSite Epoch to 'Mon, 01 Feb 2021 00:00:00 +0000'."));
  const std::string stored = InboxFile("GatherState.xml");
  EXPECT_NE(stored.find("ActionSiteEpoch=\"Mon, 01 Feb 2021 00:00:00 +0000\""), std::string::npos);
  // From the first line break and tab on, the text holds the site elements, so this shows that
  // storing the epoch left the records as they were.
  EXPECT_EQ(stored.substr(stored.find("\r\n\t")), before.substr(before.find("\r\n\t")));
  // With the file gone, a write by the next call would bring it back; its absence shows that an
  // equal epoch saves nothing.
  std::filesystem::remove(inbox.Text().StdString() + "/GatherState.xml");
  EXPECT_FALSE(state->CheckActionSiteEpoch(ids[1], first));
  EXPECT_FALSE(std::filesystem::exists(inbox.Text().StdString() + "/GatherState.xml"));

  // The custom site may confirm the stored epoch but not change it.
  EXPECT_THROW(state->CheckActionSiteEpoch(ids[1], second), InvalidActionSiteEpoch);
  EXPECT_EQ(state->ActionSiteEpochForTest(), first);
  EXPECT_TRUE(state->SiteStatusForTest(ids[0]).has_value());

  EXPECT_TRUE(state->CheckActionSiteEpoch(ids[0], second));
  EXPECT_EQ(state->ActionSiteEpochForTest(), second);
  for (std::size_t i = 0; i < std::size(kSites); ++i) {
    SCOPED_TRACE(kSites[i].url);
    EXPECT_EQ(state->SiteStatusForTest(ids[i]).has_value(), kSites[i].kept);
    EXPECT_EQ(map->GetSiteID(UText<UTF8>(kSites[i].url)) != 0, kSites[i].kept);
  }
  EXPECT_THAT(
      Entries(SiteFolder()),
      UnorderedElementsAre("enterprisemirror_5_0", "manymirror_1_5_7", "enterprisemirror_xy"));
  EXPECT_NE(InboxFile("GatherState.xml").find("Mon, 01 Mar 2021"), std::string::npos);
}

}  // namespace

namespace {

// A folder under a mirror directory lock survives a deleter, which logs it and deletes the rest.
struct HeldFolderTest : GatherStateFixture {
  // Commits site 12 at version 41, locks one of its other folders, runs `clean` with the site's ID
  // and expects just that folder to stay.
  void CheckHeldFolderKept(const std::function<void(std::uint32_t)>& clean) {
    ASSERT_TRUE(map->ReserveIDsThrough(11));
    const std::uint32_t site = Commit("http://h/x/actionsite", 41, ManyVersion{3});
    ASSERT_EQ(site, 12u);
    for (const char* name : {"enterprisemirror_12_40", "enterprisemirror_12_39"}) {
      std::filesystem::create_directories(SiteFolder(name) + "/sub");
    }
    // Must stay in scope until the clean has run, so that the lock is held during it.
    MirrorDirectoryLockToken token(mirrorLocks);
    ASSERT_TRUE(
        token.TryAcquireLock(FileLocation(UText<UTF8>(SiteFolder("enterprisemirror_12_40")))));
    ClearLog();
    clean(site);
    EXPECT_TRUE(std::filesystem::exists(SiteFolder("enterprisemirror_12_40/sub")));
    EXPECT_FALSE(std::filesystem::exists(SiteFolder("enterprisemirror_12_39")));
    EXPECT_FALSE(std::filesystem::exists(SiteFolder("enterprisemirror_12_41")));
    EXPECT_THAT(Lines("in use", "debug"), ElementsAre("Mirror folder in use, not deleted: " +
                                                      SiteFolder("enterprisemirror_12_40")));
  }
};

TEST_F(HeldFolderTest, TheSiteCleanKeepsAHeldFolder) {
  CheckHeldFolderKept([this](std::uint32_t) {
    // The failed poll is a condition of the clean; 8 days without a request then exceed the limit
    // of 7.
    state->GetParentSiteVersion("http://h/x/actionsite", false);
    clock.Advance(8 * kMicrosecondsPerDay);
    state->CleanStaleSites(7);
  });
}

TEST_F(HeldFolderTest, AnEpochResetKeepsAHeldFolder) {
  CheckHeldFolderKept([this](std::uint32_t site) {
    // The first call only stores an epoch, as none is known yet; the second brings a different one
    // and so starts the reset.
    ASSERT_FALSE(state->CheckActionSiteEpoch(site, ParseTime("Mon, 01 Feb 2021 00:00:00 +0000")));
    ASSERT_TRUE(state->CheckActionSiteEpoch(site, ParseTime("Mon, 01 Mar 2021 00:00:00 +0000")));
  });
}

}  // namespace
