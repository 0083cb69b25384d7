/*
 * Exercises the gather state in memory: requests enter a queue, are taken one by one and stay
 * pending for their site until a result is reported. Successes commit a version, write the file
 * and notify; failures set the status and a message. Time comes from the fixture's clock and the
 * parent relay is a replaceable function with a question counter, so polling periods and waits are
 * tested without real delay. Site IDs follow the order in which URLs are first seen, which is why
 * many tests use 1 and 2 directly.
 */
#include "Relay/GatherService/GatherState/GatherState.h"

#include <thread>

#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"
#include "tests/fakes/Relay/GatherStateFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using GatherStateTest = GatherStateFixture;

// The order is absent first, then integral versions, then CRC ones, and by number within a kind;
// so CRC 0 comes after integral 5.
TEST(ExpectedSiteVersionTest, DescribesOrdersAndRefusesAnAbsentValue) {
  EXPECT_EQ(ExpectedSiteVersion::Absent().Describe(), "(no expected version)");
  EXPECT_EQ(ExpectedSiteVersion::Integral(5).Describe(), "(Integral: 5)");
  EXPECT_EQ(ExpectedSiteVersion::CRC(5).Describe(), "(CRC: 5)");
  const ExpectedSiteVersion ordered[] = {ExpectedSiteVersion::Absent(),
                                         ExpectedSiteVersion::Integral(0),
                                         ExpectedSiteVersion::Integral(5),
                                         ExpectedSiteVersion::CRC(0), ExpectedSiteVersion::CRC(5)};
  // Compares neighbours only and stops one short of the end, since each step reads element i + 1.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ordered[i] < ordered[i + 1]);
    EXPECT_FALSE(ordered[i + 1] < ordered[i]);
    EXPECT_FALSE(ordered[i] == ordered[i + 1]);
  }
  // The number left inside an absent version does not count: one holding 7 equals one made by
  // Absent().
  EXPECT_EQ(ExpectedSiteVersion::Absent(), (ExpectedSiteVersion{7, true, false}));
  EXPECT_THROW(ExpectedSiteVersion::Absent().Value(), InvalidVersionORCRCUsed);
}

// Empties the queue and describes each request as its URL and expected version, in the order
// taken. Taking does not finish a request: its version stays pending for the site.
std::vector<std::string> TakeAll(GatherState& state) {
  std::vector<std::string> taken;
  while (std::unique_ptr<GatherRequest> request = state.TakeNextGatherRequest()) {
    taken.push_back(request->URL.Text().StdString() + " " + request->Expected.Describe());
  }
  return taken;
}

TEST_F(GatherStateTest, RequestsQueueOncePerSiteAndVersionInArrivalOrder) {
  state->QueueSiteGatherRequest("http://h/x/a", ExpectedSiteVersion::Integral(5), 0, false);
  state->QueueSiteGatherRequest("http://h/x/a", ExpectedSiteVersion::Integral(5), 0, false);
  state->QueueSiteGatherRequest("http://h/x/b", ExpectedSiteVersion::Absent(), 0, false);
  state->QueueSiteGatherRequest("http://h/x/a", ExpectedSiteVersion::Integral(6), 0, false);
  // Versions 5 and 6; the repeated 5 was merged into the first. Site 1 is ".../a", the first URL
  // queued.
  EXPECT_EQ(state->SiteStatusForTest(1)->PendingVersions.size(), 2u);
  EXPECT_THAT(TakeAll(*state), ElementsAre("http://h/x/a (Integral: 5)",
                                           "http://h/x/b (no expected version)",
                                           "http://h/x/a (Integral: 6)"));
  // Taken but still pending: the same version is not queued again.
  state->QueueSiteGatherRequest("http://h/x/a", ExpectedSiteVersion::Integral(5), 0, false);
  // The pending versions, not the queue's content, decide what is a duplicate; the queue was
  // already empty here.
  EXPECT_EQ(state->TakeNextGatherRequest(), nullptr);
}

// Sites other than external ones are gathered by many-version only.
TEST_F(GatherStateTest, IntegralVersionsOfManyVersionSitesAreNotQueued) {
  // The URLs cover the action site, a custom site, operator sites with and without a number, and a
  // mailbox site.
  for (const char* url : {"http://h/x/actionsite", "http://h/x/CustomSite_a", "http://h/x/opsite7",
                          "http://h/x/opsite", "http://h/x/mailboxsite12"}) {
    SCOPED_TRACE(url);
    ClearLog();
    state->QueueSiteGatherRequest(UText<UTF8>(url), ExpectedSiteVersion::Integral(5), 0, false);
    EXPECT_THAT(Lines("QueueSiteGatherRequestImplementation"),
                ElementsAre("QueueSiteGatherRequestImplementation, Not Queued--Ignore Integral "
                            "Version Requests For ManyVersion Sites: " + std::string(url)));
    state->QueueSiteGatherRequest(UText<UTF8>(url), ExpectedSiteVersion::CRC(5), 0, false);
    state->QueueSiteGatherRequest(UText<UTF8>(url), ExpectedSiteVersion::Absent(), 0, false);
    // The refused integral request left nothing behind, and draining the queue here gives the next
    // URL a fresh start.
    EXPECT_THAT(TakeAll(*state), ElementsAre(std::string(url) + " (CRC: 5)",
                                             std::string(url) + " (no expected version)"));
  }
}

TEST_F(GatherStateTest, TheIDsAndTheQueueAreBounded) {
  // Has to be set before the first request, because the two sites below use up the whole
  // allowance.
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "GatherMirror", "MaxSiteIDs",
                                       "2"));
  state->QueueSiteGatherRequest("http://h/x/a", ExpectedSiteVersion::Absent(), 0, false);
  state->QueueSiteGatherRequest("http://h/x/b", ExpectedSiteVersion::Absent(), 0, false);
  ClearLog();
  // Running out of IDs raises, unlike a full queue, which only logs and returns.
  EXPECT_THROW(
      state->QueueSiteGatherRequest("http://h/x/c", ExpectedSiteVersion::Absent(), 0, false),
      UnableToGenerateSiteID);
  EXPECT_THAT(Lines("Unable to create"), ElementsAre("Unable to create site id for URL: http://h/x/c"));
  // This site already has its ID and version 3 is not pending for it, so the queue's length is the
  // only reason left to refuse.
  state->QueueSiteGatherRequest("http://h/x/a", ExpectedSiteVersion::Integral(3), 0, false);
  EXPECT_THAT(Lines("Queue Full"),
              ElementsAre("QueueSiteGatherRequestImplementation, Not Queued--Queue Full: "
                          "http://h/x/a"));
  EXPECT_EQ(state->QueuedRequestsForTest(), 2u);
}

TEST_F(GatherStateTest, CorruptionRefreshesQueueOnceAndNeverBelowTheCommittedVersion) {
  const std::uint32_t siteID = Commit("http://h/x/ext", 47);
  // Removes whatever the commit left in the queue, so that the request taken below can only come
  // from a corruption report.
  TakeAll(*state);
  // The first report is queued. The second differs only in its local version and is merged into
  // it, and the third asks for 46, below the committed 47, so it is dropped.
  state->CorruptedSiteGather(siteID, 0, "file error", true);
  state->CorruptedSiteGather(siteID, 47, "file error", true);
  state->CorruptedSiteGather(siteID, 46, "old", false);
  const std::unique_ptr<GatherRequest> request = state->TakeNextGatherRequest();
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->CorruptionRefresh);
  // The merged request keeps the local version of the first report, 0, not the 47 of the second.
  EXPECT_EQ(request->LocalVersion, 0u);
  // The report gave local version 0, but the request asks for the committed 47, as a CRC version
  // because the last argument was true.
  EXPECT_EQ(request->Expected, ExpectedSiteVersion::CRC(47));
  EXPECT_EQ(state->TakeNextGatherRequest(), nullptr);
}

TEST_F(GatherStateTest, TheParentIsAskedOncePerPollingPeriod) {
  const std::uint32_t siteID = Commit("http://h/x/ext", 47);
  parent = [](const std::string&, bool) -> std::uint32_t { return 48; };
  EXPECT_EQ(state->GetParentSiteVersion("http://h/x/ext", false), 48u);
  EXPECT_EQ(parentQuestions.load(), 1);
  // 29 minutes 59 seconds is still inside the period, so the remembered 48 is returned without a
  // question. The next second completes 30 minutes and the parent is asked again.
  clock.Advance(29 * kMinute + 59 * kMicrosecondsPerSecond);
  EXPECT_EQ(state->GetParentSiteVersion("http://h/x/ext", false), 48u);
  EXPECT_EQ(parentQuestions.load(), 1);
  clock.Advance(kMicrosecondsPerSecond);
  parent = [](const std::string&, bool) -> std::uint32_t { throw UnableToGetVersionFromParent(); };
  // The parent's failure does not reach the caller: the last known version is returned and the
  // failure is kept as a flag on the site.
  EXPECT_EQ(state->GetParentSiteVersion("http://h/x/ext", false), 48u);
  EXPECT_EQ(parentQuestions.load(), 2);
  EXPECT_TRUE(state->SiteStatusForTest(siteID)->ParentPollFailed);
  // A failed question does not start a new period, so one second is enough for the next try.
  clock.Advance(kMicrosecondsPerSecond);
  EXPECT_EQ(state->GetParentSiteVersion("http://h/x/ext", false), 48u);
  EXPECT_EQ(parentQuestions.load(), 3);
  // The clock has not moved since the last try, and the CRC form of the question is answered with
  // 48 as well, without asking the parent.
  EXPECT_EQ(state->GetParentSiteVersion("http://h/x/ext", true), 48u);
  EXPECT_EQ(parentQuestions.load(), 3);
}

TEST_F(GatherStateTest, ExpectedVersionsAskOnlyForSitesAskedForLately) {
  Commit("http://h/x/old", 1);
  // The two answers differ so that the result shows which question filled which half of the pair.
  parent = [](const std::string&, bool useCRC) -> std::uint32_t { return useCRC ? 9 : 8; };
  state->QueueSiteGatherRequest("http://h/x/uncommitted", ExpectedSiteVersion::Absent(), 0, false);
  // One day and one minute, enough for the request of the "old" site to count as no longer recent.
  clock.Advance(1441 * kMinute);
  Commit("http://h/x/new", 2);
  const ExpectedSiteVersionMap versions = state->GetExpectedSiteVersions();
  // Both questions concern the "new" site, one for each version kind. The old one is answered from
  // its committed version 1, with 0 for the CRC, and the uncommitted site is left out.
  EXPECT_EQ(parentQuestions.load(), 2);
  EXPECT_EQ(versions, (ExpectedSiteVersionMap{{"http://h/x/new", {8, 9}},
                                              {"http://h/x/old", {1, 0}}}));
}

TEST_F(GatherStateTest, QueriesOfUnknownSitesAnswerWithoutRaising) {
  const SiteGatherStatus status = state->GetStatus("http://h/x/zz");
  EXPECT_EQ(status.Code, 16u);
  EXPECT_EQ(status.Message.Text(), UText<UTF8>("GetStatus: Unable to find site id for URL: http://h/x/zz"));
  EXPECT_FALSE(state->IsSiteGathered("http://h/x/zz"));
  // The exception among these queries: without a site there is no version to return, so it raises.
  EXPECT_THROW(state->GetCommittedVersion("http://h/x/zz"), NoSiteIDMatchesURL);
  state->QueueSiteGatherRequest("http://h/x/zz", ExpectedSiteVersion::Absent(), 0, false);
  // A site that is known but was never gathered is due at once, and its status code changes from
  // 16 to 2.
  EXPECT_TRUE(state->IsRefreshDue("http://h/x/zz"));
  EXPECT_EQ(state->GetStatus("http://h/x/zz").Code, 2u);
}

// The requester's many-version names a file: only 40 hexadecimal digits take part.
TEST_F(GatherStateTest, DiffArchivesAreNamedOnlyFromAHexadecimalDigest) {
  Commit("http://h/x/CustomSite_a", 0, ManyVersion{1, 5});
  const std::string sha1(40, 'A');
  // Each refused name breaks one condition: a relative path; 39 digits and a slash, which has the
  // right length but a wrong character; and 41 digits. The accepted one is in upper case and
  // appears in lower case in the file name.
  const struct {
    std::string from;
    bool named;
  } kCases[] = {{"../../x", false}, {sha1.substr(1) + "/", false}, {sha1 + "0", false},
                {sha1, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.from);
    // A refused name gives an empty location, not an exception.
    const FileLocation archive = state->GetDiffSiteArchive("http://h/x/CustomSite_a", c.from);
    EXPECT_EQ(!archive.IsEmpty(), c.named);
    if (c.named) {
      EXPECT_EQ(archive.Parent().Text(), UText<UTF8>(SiteFolder("manydirlists_1")));
      EXPECT_TRUE(archive.NameText().Text().View().starts_with("__diffsite_" + std::string(40, 'a') +
                                                               "_to_"));
    }
  }
}

// The committed many-version's files are the ones that the lists-folder names give.
TEST_F(GatherStateTest, ListsFolderLocationsAreTheSharedNames) {
  const std::string url = "http://h/x/CustomSite_a";
  const std::uint32_t site = Commit(url, 0, ManyVersion{1, 2, 3});
  const FileLocation folder = state->GetManyDirListsFolder(site);
  const ManyVersion committed{1, 2, 3};
  // The version that the requester is assumed to hold; the difference archive leads from it to the
  // committed one.
  const ManyVersion older{1, 2};
  EXPECT_EQ(state->GetManyDirectoryList(UText<UTF8>(url), false),
            MDirListFileLocation(folder, committed));
  // The flag selects the other form of the list, which has its own file name in the same folder.
  EXPECT_EQ(state->GetManyDirectoryList(UText<UTF8>(url), true),
            MDirListCFileLocation(folder, committed));
  EXPECT_EQ(state->GetFullSiteArchive(UText<UTF8>(url)), FullSiteFileLocation(folder, committed));
  EXPECT_EQ(state->GetAllDiffsArchive(UText<UTF8>(url)), AllDiffsFileLocation(folder, committed));
  // The requester gives 40 digits instead of the version itself; the location must equal the one
  // built from `older`.
  EXPECT_EQ(state->GetDiffSiteArchive(UText<UTF8>(url), "2219FECB861AE82BA2706E49A065C8D155E9F2A6"),
            DiffSiteFileLocation(folder, older, committed));
}

TEST_F(GatherStateTest, SuccessCommitsNewVersionsAndAnnouncesThemOnce) {
  const std::uint32_t ext = Commit("http://h/x/ext", 47);
  EXPECT_THAT(notifications.Notifications(), ElementsAre("NotifySiteVersion http://h/x/ext 47"));
  notifications.Clear();
  const std::string before = InboxFile("GatherState.xml");
  // Reports the version that is already committed. Nothing is announced and the file stays
  // identical, so the new folder "/elsewhere" is not taken over either.
  state->SuccessfulSiteGather(ext, "again", 47, ManyVersion(), ExpectedSiteVersion::Integral(47),
                              FileLocation("/elsewhere"));
  EXPECT_THAT(notifications.Notifications(), IsEmpty());
  EXPECT_EQ(InboxFile("GatherState.xml"), before);
  Commit("http://h/x/ext", 48);
  EXPECT_EQ(state->GetCommittedVersion("http://h/x/ext"), 48u);
  Commit("http://h/x/actionsite", 0, ManyVersion{1, 2});
  Commit("http://h/x/CustomSite_a", 0, ManyVersion{2, 4});
  Commit("http://h/x/CustomSite_a", 0, ManyVersion{1, 5});
  // The kind of site chooses the notification: external sites send a plain version, the action
  // site sends its many-version without a URL, and other sites send both. Version 1,5 after 2,4 is
  // announced although its first number is lower.
  EXPECT_THAT(notifications.Notifications(),
              ElementsAre("NotifySiteVersion http://h/x/ext 48", "NotifyActionSiteVersion 1,2",
                          "NotifySiteManyVersion http://h/x/CustomSite_a 2,4",
                          "NotifySiteManyVersion http://h/x/CustomSite_a 1,5"));
  EXPECT_NE(InboxFile("GatherState.xml").find("CommittedVersion=\"48\""), std::string::npos);
}

TEST_F(GatherStateTest, FailuresOfSitesWithoutAnyVersionAreLoggedOnDebug) {
  state->QueueSiteGatherRequest("http://h/x/new", ExpectedSiteVersion::Absent(), 0, false);
  // Gets ID 2, since the queued site above took 1.
  const std::uint32_t committed = Commit("http://h/x/ext", 47);
  ClearLog();
  state->FailedSiteGather(1, ExpectedSiteVersion::Absent(), "http failure code 404");
  state->FailedSiteGather(committed, ExpectedSiteVersion::Absent(), "http failure code 404");
  state->FailedSiteGather(77, ExpectedSiteVersion::Absent(), "gone");
  // Site 1 has never had a version, so its failure is a debug line; site 2 has one to fall behind
  // from and is logged as critical.
  EXPECT_THAT(Lines("http failure", "debug"), ElementsAre("1: http failure code 404"));
  EXPECT_THAT(Lines("http failure", "critical"), ElementsAre("2: http failure code 404"));
  // An unknown ID raises nothing: the message is logged with the ID, followed by a line naming the
  // call.
  EXPECT_THAT(Lines("77", "critical"),
              ElementsAre("77: gone", "Call to FailedSiteGather with unknown site id: 77"));
  EXPECT_EQ(state->SiteStatusForTest(1)->Status, SiteStatus::kGatherError);
  EXPECT_EQ(state->GetStatus("http://h/x/new").Message.Text(),
            UText<UTF8>("1: http failure code 404"));
}

TEST_F(GatherStateTest, NewVersionsQueueOnlyForSitesAskedForLately) {
  const std::uint32_t siteID = Commit("http://h/x/ext", 47);
  TakeAll(*state);
  // The complemented CRC-32 of "http://h/x/ext".
  constexpr std::uint32_t kHash = 1320399356;
  // No site has this hash, so the call returns true and queues nothing.
  EXPECT_TRUE(state->NewSiteVersionByURLHash(50, kHash + 1, false));
  // False goes with the case in which a gather was queued for a recently requested site.
  EXPECT_FALSE(state->NewSiteVersionByURLHash(50, kHash, false));
  EXPECT_THAT(TakeAll(*state), ElementsAre("http://h/x/ext (Integral: 50)"));
  state->FailedSiteGather(siteID, ExpectedSiteVersion::Integral(50), "x");
  clock.Advance(2 * kMicrosecondsPerDay);
  // After two days without a request the site is known but no longer recent: version 51 is
  // recorded as expected, yet no gather is queued.
  EXPECT_TRUE(state->NewSiteVersionByURLHash(51, kHash, false));
  EXPECT_EQ(state->TakeNextGatherRequest(), nullptr);
  EXPECT_EQ(state->SiteStatusForTest(siteID)->ExpectedVersion, 51u);
}

TEST_F(GatherStateTest, LoadingAnArchiveMarksAnIdleSitePending) {
  const std::uint32_t siteID = Commit("http://h/x/ext", 47);
  EXPECT_TRUE(state->LoadArchive(siteID));
  // The load takes the site by making an absent version pending, which also makes it busy for
  // another load.
  EXPECT_THAT(state->SiteStatusForTest(siteID)->PendingVersions,
              ElementsAre(ExpectedSiteVersion::Absent()));
  ClearLog();
  // An unknown ID fails at once, without the waits that a busy site causes.
  EXPECT_FALSE(state->LoadArchive(9));
  EXPECT_THAT(Lines("Attempt"), ElementsAre("Attempt to load archive for missing site id 9."));
}

// A busy site is tried ten times, a second apart on the clock, then given up with its line. Each
// of the test thread's own waits moves the clock to its deadline as it begins; other threads' waits
// (the log's flush) move nothing, so none of the ten is cut short unseen.
TEST_F(GatherStateTest, LoadingAnArchiveOfABusySiteGivesUpAfterTenWaits) {
  const std::uint32_t siteID = Commit("http://h/x/ext", 47);
  // The pending version 48 is what makes the site busy; nobody takes or finishes it during the
  // test.
  state->QueueSiteGatherRequest("http://h/x/ext", ExpectedSiteVersion::Integral(48), 0, false);
  ClearLog();
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::int64_t> ownWaits;
  // Runs as a wait begins and receives the running count of waits, so the current one is at index
  // waits - 1.
  clock.OnWait([&](std::size_t waits) {
    if (std::this_thread::get_id() == self) {
      const std::int64_t length = clock.WaitLengths().at(waits - 1);
      ownWaits.push_back(length);
      clock.Advance(length);
    }
  });
  const std::int64_t before = clock.MonotonicMicroseconds();
  EXPECT_FALSE(state->LoadArchive(siteID));
  // Removes the callback before the locals that it captured by reference go out of scope.
  clock.OnWait({});
  // Exactly ten entries: an eleventh wait or a different length would fail here, while the elapsed
  // time below could only show a minimum.
  EXPECT_EQ(ownWaits, std::vector<std::int64_t>(10, kMicrosecondsPerSecond));
  EXPECT_GE(clock.MonotonicMicroseconds() - before, 10 * kMicrosecondsPerSecond);
  EXPECT_THAT(Lines("Unable to load"),
              ElementsAre("Unable to load archive for site id 1.  Unable to acquire lock after 10 "
                          "seconds."));
}

}  // namespace
