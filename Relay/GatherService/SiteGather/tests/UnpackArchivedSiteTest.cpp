/*
 * Exercises UnpackArchivedSite on real files in scratch folders, with signed site lists made for
 * the test. The fixture builds an archive as a map of entry names to contents, writes it to disk
 * and hands it to the unpack together with the gather state, the site-ID map, the masthead lookup
 * and the volume room. The tests then look at what the unpack left behind: the versioned site
 * folder, the recorded status, GatherState.xml, the log and the two temporary folders. Both
 * success and refusal are judged by these traces, so a test that needs a baseline takes it before
 * it unpacks.
 */
#include <filesystem>
#include <map>
#include <stdexcept>

#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/UnpackArchivedSite.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/Relay/CountedVolume.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const char kURL[] = "http://h/x/ext";
using Entries = std::map<std::string, std::string>;

struct UnpackArchivedSiteTest : GatherStateFixture {
  const TestPKI& pki = TestPKI::Instance();
  FakeSiteMastheadLookup lookup;
  std::unique_ptr<TrustAnchorsForTest> anchors;
  int archives = 0;
  // The plain signed text that CompressedList compressed last, kept so that a test can compare the
  // expanded list with it byte for byte. Each call of Archive overwrites it, so copy it before
  // building another archive.
  std::string lastList;
  // The volume's free space as the unpack reads it: the real one unless a test says otherwise.
  VolumeSpaceRead volume = &ReadVolumeSpace;
  // The lambda reads the volume member at every call instead of copying it, so a test can replace
  // volume after construction and the room follows.
  VolumeRoom room{[this](const FileLocation& location) { return volume(location); }};

  void SetUp() override {
    GatherStateFixture::SetUp();
    anchors = std::make_unique<TrustAnchorsForTest>(scratch);
  }

  // A signed list of the version over a.txt and b.txt, compressed as "__sdirlistc".
  std::string CompressedList(const std::string& signedList) {
    lastList = signedList;
    WriteFile(scratch.Path("plainlist"), signedList);
    // This local room hides the fixture's member of the same name, so compressing the test input
    // takes nothing from the room under test.
    WriteRoom::Uncounted room;
    CompressFile(scratch.Location("plainlist"), scratch.Location("compressedlist"), room);
    return ReadFile(scratch.Path("compressedlist"));
  }
  // Lists only a.txt and b.txt; the evil.html that Archive adds is therefore in the archive but
  // not covered by the signature.
  std::string SignedList(std::uint32_t version, const CertificateAndKey& signer) {
    return SignedForTest(SiteListForTest(version, {{"a.txt", "A"}, {"b.txt", "B"}}), signer);
  }
  // The archive of a version of the site: its manifest, a.txt, b.txt, the list and an extra file.
  Entries Archive(const std::string& versionLine, std::uint32_t listVersion,
                  const std::string& url = kURL) {
    // The manifest is three CRLF-ended lines: "1", the version line and the URL. The version line
    // and the list's version are separate parameters so that a test can make them disagree, as
    // Archive("42", 41) does.
    return {{"Manifest", "1\r\n" + versionLine + "\r\n" + url + "\r\n"},
            {"a.txt", "A"},
            {"b.txt", "B"},
            {"__sdirlistc", CompressedList(SignedList(listVersion, pki.Site()))},
            {"evil.html", "<script>"}};
  }
  FileLocation Write(const Entries& entries) {
    // The counter gives every archive a new file name (archive_1, archive_2 and so on), so a test
    // that unpacks several never writes over an earlier one.
    const FileLocation path = scratch.Location("archive_" + std::to_string(++archives));
    WriteArchiveForTest(path, entries, kNow);
    return path;
  }
  void Unpack(const FileLocation& path) {
    WindowsPlatform::FileReadingPath archive(path);
    UnpackArchivedSite(archive, options, *state, *map, lookup, room);
  }
  void Unpack(const Entries& entries) { Unpack(Write(entries)); }
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    // directory_iterator throws on a missing path, so a folder that does not exist yields an empty
    // list. IsEmpty on the result thus means "absent or empty". The order of the names is
    // unspecified.
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
  std::vector<std::string> UnpackDirectory() {
    return Names(options.GetUnpackDirectoryPath().Text().StdString());
  }
  std::vector<std::string> WorkArea() {
    return Names(options.GetGatherWorkFolder().Text().StdString());
  }
  std::string Folder(std::uint32_t siteID, std::uint32_t version) {
    return SiteFolder("enterprisemirror_" + std::to_string(siteID) + "_" + std::to_string(version));
  }
};

TEST_F(UnpackArchivedSiteTest, AVerifiedArchiveBecomesTheCommittedFolder) {
  // The ID is created before the unpack because it is part of the folder names, and the older
  // versions' folders must exist first.
  const std::uint32_t siteID = map->GetOrCreateSiteID(kURL);
  ASSERT_NE(siteID, 0u);
  // Seven older versions, without a 35. Once 42 is committed, the checks below expect the lowest,
  // 34, to be pruned while 36 and 41 stay.
  for (std::uint32_t version : {34, 36, 37, 38, 39, 40, 41}) {
    std::filesystem::create_directories(Folder(siteID, version));
  }
  ClearLog();
  Entries archive = Archive("42", 42);
  // An entry of the name of the expanded list never replaces the list made from the signed one.
  archive["__sdirlist"] = "planted";
  // Copied after Archive has filled lastList; the planted entry was added to the map only and does
  // not touch it.
  const std::string signedList = lastList;
  Unpack(archive);
  // The exact set of names matters: evil.html must be missing, and the expanded list must stand
  // beside its compressed form.
  EXPECT_THAT(Names(Folder(siteID, 42)),
              UnorderedElementsAre("a.txt", "b.txt", "Manifest", "__sdirlistc", "__sdirlist"));
  EXPECT_EQ(ReadFile(Folder(siteID, 42) + "/a.txt"), "A");
  EXPECT_EQ(ReadFile(Folder(siteID, 42) + "/__sdirlist"), signedList);
  const SiteGatherStatus status = state->GetStatus(kURL);
  EXPECT_EQ(status.Code, 4u);
  EXPECT_EQ(status.Version, 42u);
  EXPECT_EQ(state->GetSiteFolder(kURL).Text().StdString(), Folder(siteID, 42));
  EXPECT_FALSE(std::filesystem::exists(Folder(siteID, 34)));
  for (std::uint32_t version : {36, 41}) {
    EXPECT_TRUE(std::filesystem::exists(Folder(siteID, version))) << version;
  }
  EXPECT_THAT(UnpackDirectory(), IsEmpty());
  EXPECT_THAT(WorkArea(), IsEmpty());
  EXPECT_THAT(Lines("left out", "debug"),
              ElementsAre("Archive entry not listed, left out: evil.html"));
}

// The version line "42,1,2,3" splits into the integral version 42, which names the folder and
// matches the signed list, and the many-version 1, 2, 3, which is recorded beside it.
TEST_F(UnpackArchivedSiteTest, AManyVersionLineCommitsTheManyVersionInTheIntegralFolder) {
  Unpack(Archive("42,1,2,3", 42));
  const std::uint32_t siteID = map->GetSiteID(kURL);
  EXPECT_TRUE(std::filesystem::exists(Folder(siteID, 42) + "/b.txt"));
  EXPECT_EQ(state->GetCommittedManyVersion(kURL), (ManyVersion{1, 2, 3}));
  EXPECT_EQ(state->GetCommittedVersion(kURL), 42u);
}

// Whatever is wrong with an archive, nothing of it reaches the site folder or the gather state.
TEST_F(UnpackArchivedSiteTest, AnArchiveThatDoesNotVerifyChangesNothing) {
  // Lowers the limit so that the TooLarge case can pass it with a small entry: 1100 * 1024 is
  // 1,126,400 bytes, more than 1 MB. The other cases stay far below it.
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "GatherService",
                                       "ExtractLimitMB", "1"));
  struct Case {
    const char* name;
    std::function<void(Entries&)> change;
    // A part of the described exception, not its whole text, so each case proves that the archive
    // was refused for its own reason.
    const char* error;
  };
  const Case cases[] = {
      {"FileDiffers", [](Entries& e) { e["a.txt"] = "X"; },
       "a listed file differs from its listed hash: a.txt"},
      {"FileShorter", [](Entries& e) { e["a.txt"] = ""; },
       "a listed file is shorter than its listed size: a.txt"},
      {"FileMissing", [](Entries& e) { e.erase("b.txt"); }, "a listed file is missing: b.txt"},
      {"Unsigned",
       [this](Entries& e) {
         e["__sdirlistc"] = CompressedList(SiteListForTest(42, {{"a.txt", "A"}, {"b.txt", "B"}}));
       },
       "class NotASignedMessage"},
      {"OtherSite",
       [this](Entries& e) {
         e["__sdirlistc"] = CompressedList(SignedForTest(
             SiteListForTest(42, {{"a.txt", "A"}, {"b.txt", "B"}}), OtherSiteForTest()));
       },
       "class NoAuthorizedSignature (class CertificateNotAuthorizedToPublish)"},
      {"OlderList", [this](Entries& e) { e = Archive("42", 41); },
       "its signed list is of version 41"},
      {"NoMasthead", [this](Entries& e) { e = Archive("42", 42, "http://h/nomasthead"); },
       "no masthead governs the site"},
      {"NoManifest", [](Entries& e) { e.erase("Manifest"); }, "Manifest"},
      {"TooLarge", [](Entries& e) { e["big.bin"] = std::string(1100 * 1024, 'z'); },
       "class UntrustedByteLimitExceeded"},
  };
  const std::string stateBefore = InboxFile("GatherState.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's damage does not carry over into the next.
    Entries entries = Archive("42", 42);
    c.change(entries);
    try {
      Unpack(entries);
      ADD_FAILURE() << "unpacked";
    } catch (const std::exception&) {
      // The description takes no argument and works on the exception being handled, so it has to
      // be called inside the handler.
      EXPECT_NE(DescribeCurrentException().Text().StdString().find(c.error), std::string::npos)
          << DescribeCurrentException().Text().StdString();
    }
    // An ID of 0 means that the URL has none: a refused archive must not use up a site ID either.
    EXPECT_EQ(map->GetSiteID(kURL), 0u);
    EXPECT_EQ(map->GetSiteID("http://h/nomasthead"), 0u);
    EXPECT_THAT(Names(SiteFolder()), IsEmpty());
    EXPECT_THAT(UnpackDirectory(), IsEmpty());
    EXPECT_THAT(WorkArea(), IsEmpty());
    EXPECT_EQ(InboxFile("GatherState.xml"), stateBefore);
  }
}

// The unpack takes its room from the volume's, as the gathers do: an archive larger than what is
// left above the margin is refused with the margin's reason, and nothing of it is kept.
TEST_F(UnpackArchivedSiteTest, AnArchiveLargerThanTheRoomIsRefusedAtTheMargin) {
  Entries entries = Archive("42", 42);
  entries["big.bin"] = std::string(12u << 20, 'z');
  const FileLocation archive = Write(entries);
  // A pretend volume of 1 GiB whose free space is the margin plus 8 MiB. The 12 MiB entry does not
  // fit in those 8 MiB, so the refusal must come before the margin is touched.
  CountedVolume disk({options.GetUnpackDirectoryPath().Text().StdString(),
                      options.GetGatherWorkFolder().Text().StdString(), SiteFolder()},
                     1ull << 30, FreeSpaceMargin(1ull << 30) + (8u << 20));
  volume = disk.Reading();
  try {
    Unpack(archive);
    ADD_FAILURE() << "unpacked";
  } catch (const VolumeMarginReached& refused) {
    EXPECT_THAT(refused.Message().StdString(),
                ::testing::HasSubstr(" would keep less than its free-space margin"));
  }
  EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
  // Room promised to the refused unpack must be given back, or later users of the same room would
  // find less than there is.
  EXPECT_EQ(room.PromisedBytes(), 0u);
  EXPECT_EQ(map->GetSiteID(kURL), 0u);
  EXPECT_THAT(UnpackDirectory(), IsEmpty());
  EXPECT_THAT(WorkArea(), IsEmpty());
  // The reading belongs to the local disk, which ends with this test while the room lives on in
  // the fixture.
  volume = &ReadVolumeSpace;
}

// Two separate reasons to refuse are tried in turn: the target folder's lock is held, then a
// gather of the site is queued. Both raise GatherFilesInUse and leave version 41 committed.
TEST_F(UnpackArchivedSiteTest, ABusyFolderOrSiteKeepsTheArchiveForLater) {
  const std::uint32_t siteID = Commit(kURL, 41);
  const std::string stateBefore = InboxFile("GatherState.xml");
  {
    // The token lives only in this block, so the second refusal below cannot come from the folder
    // lock.
    MirrorDirectoryLockToken token(mirrorLocks);
    ASSERT_TRUE(token.TryAcquireLock(FileLocation(UText<UTF8>(Folder(siteID, 42)))));
    EXPECT_THROW(Unpack(Archive("42", 42)), GatherFilesInUse);
  }
  state->QueueSiteGatherRequest(kURL, ExpectedSiteVersion::Integral(43), 0, false);
  clock.SetAdvanceOnWait(true);
  EXPECT_THROW(Unpack(Archive("42", 42)), GatherFilesInUse);
  clock.SetAdvanceOnWait(false);
  EXPECT_FALSE(std::filesystem::exists(Folder(siteID, 42)));
  EXPECT_EQ(state->GetCommittedVersion(kURL), 41u);
  // The baseline was read before the request for version 43 was queued, so neither the queuing nor
  // the refused unpacks may have changed the file.
  EXPECT_EQ(InboxFile("GatherState.xml"), stateBefore);
  EXPECT_THAT(UnpackDirectory(), IsEmpty());
}

TEST_F(UnpackArchivedSiteTest, OnlyANewerVersionOrAFailedSiteIsUnpacked) {
  Unpack(Archive("42", 42));
  const std::uint32_t siteID = map->GetSiteID(kURL);
  // The deleted file serves as a marker: it comes back only if version 42 is really unpacked
  // again.
  std::filesystem::remove(Folder(siteID, 42) + "/b.txt");
  ClearLog();
  for (const char* version : {"40", "42"}) {
    // The list's version is taken from the same text as the manifest's, so the archives are
    // consistent and only their age can cause the skip. A skip is logged and does not raise.
    Entries entries = Archive(version, std::stoul(version));
    Unpack(entries);
  }
  EXPECT_THAT(Lines("not processed", "debug"),
              ElementsAre("Archive for site: http://h/x/ext version: 40 not processed.",
                          "Archive for site: http://h/x/ext version: 42 not processed."));
  EXPECT_FALSE(std::filesystem::exists(Folder(siteID, 40)));
  EXPECT_FALSE(std::filesystem::exists(Folder(siteID, 42) + "/b.txt"));

  // A failed gather of 43 turns the status to 18, and the same version 42 that was skipped above
  // is now accepted, restoring b.txt and status 4.
  state->FailedSiteGather(siteID, ExpectedSiteVersion::Integral(43), "parent gone");
  ASSERT_EQ(state->GetStatus(kURL).Code, 18u);
  Unpack(Archive("42", 42));
  EXPECT_EQ(ReadFile(Folder(siteID, 42) + "/b.txt"), "B");
  EXPECT_EQ(state->GetStatus(kURL).Code, 4u);
}

// A version that cannot take its folder's name (a work area on another file system) is reported,
// and nothing of it is left.
TEST_F(UnpackArchivedSiteTest, AFailedPublishIsReportedAndRaised) {
  const std::uint32_t siteID = map->GetOrCreateSiteID(kURL);
  // The two listed files are moved into the work folder first; the rename after them publishes.
  {
    // Limited to this block so that the checks afterwards run with ordinary renames again.
    const RenameAcrossDevices acrossDevices(2);
    EXPECT_THROW(Unpack(Archive("42", 42)), FileMoveError);
  }
  const SiteGatherStatus status = state->GetStatus(kURL);
  EXPECT_EQ(status.Code, 18u);
  EXPECT_FALSE(state->IsSiteGathered(kURL));
  // The cause of the failed rename must reach the stored status message as well as the caller's
  // exception.
  EXPECT_NE(status.Message.Text().StdString().find("cross-device"), std::string::npos)
      << status.Message.Text().StdString();
  EXPECT_FALSE(std::filesystem::exists(Folder(siteID, 42)));
  EXPECT_THAT(UnpackDirectory(), IsEmpty());
  EXPECT_THAT(WorkArea(), IsEmpty());
}

// Old versions are pruned only once the new one is committed: a commit that raises keeps them all.
TEST_F(UnpackArchivedSiteTest, ACommitThatRaisesKeepsEveryOldVersion) {
  const std::uint32_t siteID = map->GetOrCreateSiteID(kURL);
  ASSERT_NE(siteID, 0u);
  for (std::uint32_t version : {34, 36, 37, 38, 39, 40, 41}) {
    std::filesystem::create_directories(Folder(siteID, version));
  }
  // The announcement hook stands in for a commit step that fails: its exception must pass through
  // the unpack to the caller.
  notifications.OnAnnouncement([](const std::string&) { throw std::runtime_error("no queue"); });
  EXPECT_THROW(Unpack(Archive("42", 42)), std::runtime_error);
  notifications.OnAnnouncement({});
  // Includes 34, which a successful commit of 42 over the same folders prunes.
  for (std::uint32_t version : {34, 36, 37, 38, 39, 40, 41}) {
    EXPECT_TRUE(std::filesystem::exists(Folder(siteID, version))) << version;
  }
  EXPECT_EQ(state->GetStatus(kURL).Code, 18u);
}

}  // namespace
