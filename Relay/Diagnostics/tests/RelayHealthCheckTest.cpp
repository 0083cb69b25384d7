#include "Relay/Diagnostics/RelayHealthCheck.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Relay/Mailbox/MailboxStorage.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/HTTP/FixedBodySizeLimit.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A container archive (compressed) with one file of the bytes.
void WriteArchive(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  const FileLocation location{UText<UTF8>(path)};
  WindowsPlatform::FileWritingPath file(location,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  WriteRoom::Uncounted room;
  ArchiveWriter writer(file, false, false, room);
  DataReceiver& content = writer.BeginFile("index.html", 1'000'000'000 * kMicrosecondsPerSecond,
                                           bytes.size());
  content.Write(bytes.data(), bytes.data() + bytes.size());
  writer.Finish();
  file.Close();
}

std::string SHA1Hex(const std::string& bytes) {
  return HashBytes(EVP_sha1(), UText<UTF8>(bytes.data(), bytes.data() + bytes.size()))
      .ToHexStdString();
}

// A health check on the gather state fixture's root, its mailbox folder "mailbox" in the scratch
// root, with every hand-over recorded: "site {id} {version} {message}" and "recover files
// {sha1,...} certificates {n,...}".
// Writes each hand-over as one line: "site {id} {version} {message}" or
// "recover files {sha1}... certificates {number}...".
class RecordingRepairs : public RelayHealthCheckRepairs {
 public:
  explicit RecordingRepairs(std::vector<std::string>& handed) : handed_(handed) {}
  void CorruptedSiteGather(std::uint32_t siteID, std::uint32_t version,
                           UText<UTF8> message) override {
    handed_.push_back("site " + std::to_string(siteID) + " " + std::to_string(version) + " " +
                      message.StdString());
  }
  void RecoverFromCorruption(const std::vector<OpenSSLHashValue>& files,
                             const std::vector<std::uint32_t>& certificates) override {
    std::string line = "recover files";
    for (const OpenSSLHashValue& file : files) {
      line += " " + file.ToHexStdString();
    }
    line += " certificates";
    for (const std::uint32_t certificate : certificates) {
      line += " " + std::to_string(certificate);
    }
    handed_.push_back(line);
  }

 private:
  std::vector<std::string>& handed_;
};

struct RelayHealthCheckTest : GatherStateFixture {
  void SetUp() override {
    GatherStateFixture::SetUp();
    check = std::make_unique<RelayHealthCheck>(options, *map, *state, MailboxFolder(), repairs,
                                               room, [this](const FileLocation& scratchFolder) {
                                                 if (onArchiveUnpacked) {
                                                   onArchiveUnpacked(scratchFolder);
                                                 }
                                               });
  }
  FileLocation MailboxFolder() const { return scratch.Location("mailbox"); }
  // A file at the path below the root, its folders made.
  std::string Put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
    return path;
  }
  std::string Mailbox(const std::string& relative) {
    return MailboxFolder().Text().StdString() + "/" + relative;
  }

  FakeRegistrationList registrations;
  HTTPRequester requester;
  VolumeRoom room;
  std::unique_ptr<RelayHealthCheck> check;
  std::vector<std::string> handed;
  RecordingRepairs repairs{handed};
  // Runs with the scratch folder after each archive the check examines, when set.
  std::function<void(const FileLocation&)> onArchiveUnpacked;
};

// Each damaged site folder is reported once, by the site and version of its name, with the damaged
// file's name; a good folder, a folder of another kind and a symbolic link are left alone; a folder
// whose name gives no site ID is a "critical" line and the run goes on to its end.
TEST_F(RelayHealthCheckTest, DamagedMirroredSitesAreHandedToTheGatherState) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "GatherService",
                                       "ExtractLimitMB", "1"));
  const std::string good(200'000, 'g');
  std::string truncated;
  {
    WriteArchive(scratch.Path("whole"), good + "tail");
    truncated = ReadFile(scratch.Path("whole"));
    truncated.resize(truncated.size() / 2);
  }
  WriteArchive(SiteFolder("enterprisemirror_5_1/__fullsite"), good);
  Put(SiteFolder("enterprisemirror_7_3/__fullsite"), truncated);
  Put(SiteFolder("enterprisemirror_7_3/__fullsite_2"), truncated);
  const std::string list = Put(SiteFolder("manydirlists_9/__mdirlist_x"), "not a list");
  Put(SiteFolder("manymirror_4_2/__fullsite"), truncated);
  Put(SiteFolder("enterprisemirror_x/__fullsite"), truncated);
  WriteArchive(SiteFolder("enterprisemirror_11_2/__bomb"), std::string(4 << 20, 'b'));
  // The largest the scratch folder grew: below the limit and one read of 32 KiB, even for the bomb.
  std::uintmax_t peakBytes = 0;
  onArchiveUnpacked = [&](const FileLocation& unpacked) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked.Text().StdString())) {
      bytes += entry.is_regular_file() ? entry.file_size() : 0;
    }
    peakBytes = std::max(peakBytes, bytes);
  };
  const std::string outside = Put(scratch.Path("outside/__fullsite"), truncated);
  fs::create_directories(SiteFolder("enterprisemirror_12_1"));
  fs::create_symlink(outside, SiteFolder("enterprisemirror_12_1/__fullsite"));

  check->Run();
  // The first damaged file of a folder ends its examination, whichever comes first.
  std::vector<std::string> sites = handed;
  std::replace(sites.begin(), sites.end(), std::string("site 7 3 __fullsite_2"),
               std::string("site 7 3 __fullsite"));
  EXPECT_THAT(sites, UnorderedElementsAre("site 7 3 __fullsite", "site 9 0 __mdirlist_x",
                                          "site 11 2 __bomb"));
  EXPECT_THAT(Lines("Cleanup corrupted site: 7"), ElementsAre("Cleanup corrupted site: 7"));
  EXPECT_THAT(Lines("Corrupted file: " + list), ElementsAre("Corrupted file: " + list));
  EXPECT_THAT(Lines("enterprisemirror_x", "critical"),
              ElementsAre(::testing::StartsWith("Health check of " + SiteFolder("enterprisemirror_x") +
                                                " failed: ")));
  EXPECT_THAT(Lines("Health Check end"), ElementsAre("Health Check end"));
  EXPECT_EQ(ReadFile(outside), truncated);
  EXPECT_GT(peakBytes, (1u << 20) - 32 * 1024);
  EXPECT_LT(peakBytes, (1u << 20) + 32 * 1024);
  // The scratch folder went with the step.
  EXPECT_THAT(Lines("Unable to delete"), IsEmpty());
  for (const auto& entry : fs::directory_iterator(options.GetUnpackDirectoryPath().Text().StdString())) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

// Mailbox files must hash to their names and certificates must read: damage goes to one recovery
// call and stays on disk, an unreadable file counts as damage, a name that is neither a SHA-1 nor
// a number is deleted, a symbolic link is neither hashed nor deleted.
TEST_F(RelayHealthCheckTest, DamagedMailboxFilesAndCertificatesGoToTheRecovery) {
  StartOpenSSLForTest();
  const std::string intact = "intact action";
  const std::string intactFile = Put(Mailbox("files/") + SHA1Hex(intact).substr(0, 2) + "/" +
                                         SHA1Hex(intact).substr(2, 2) + "/" + SHA1Hex(intact),
                                     intact);
  const std::string wrongName = SHA1Hex("what it should be");
  const std::string mismatched = Put(Mailbox("files/0a/1b/") + wrongName, "what it is");
  const std::string unreadableName = SHA1Hex("unreadable");
  const std::string unreadable = Put(Mailbox("files/0c/") + unreadableName, "unreadable");
  const std::string stray = Put(Mailbox("files/0a/xyz"), "stray");
  const std::string linkTarget = Put(scratch.Path("elsewhere"), "elsewhere");
  fs::create_symlink(linkTarget, Mailbox("files/0a/") + SHA1Hex("x"));
  Put(Mailbox("certificates/5.crt"),
      CertificatePEM(TestPKI::Instance().Root().certificate.Get()));
  const std::string notACertificate = Put(Mailbox("certificates/12.crt"), "not a certificate");
  const std::string strayCertificate = Put(Mailbox("certificates/abc.crt"), "not one either");

  const FailingReads failingReads{FileLocation(UText<UTF8>(unreadable))};
  check->Run();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0] == "recover files " + wrongName + " " + unreadableName + " certificates 12" ||
              handed[0] == "recover files " + unreadableName + " " + wrongName + " certificates 12")
      << handed[0];
  EXPECT_THAT(Lines("Corrupted file: "),
              UnorderedElementsAre("Corrupted file: " + mismatched, "Corrupted file: " + unreadable));
  EXPECT_THAT(Lines("Unable to check file: "),
              ElementsAre("Unable to check file: " + stray + ", removing it"));
  EXPECT_THAT(Lines("Corrupted certificate: "),
              UnorderedElementsAre("Corrupted certificate: " + notACertificate,
                                   "Corrupted certificate: " + strayCertificate));
  EXPECT_THAT(Lines("Unable to check certificate: "),
              ElementsAre("Unable to check certificate: " + strayCertificate + ", removing it"));
  for (const std::string& kept : {intactFile, mismatched, unreadable, notACertificate}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(strayCertificate));
  EXPECT_TRUE(fs::is_symlink(Mailbox("files/0a/") + SHA1Hex("x")));
  EXPECT_EQ(ReadFile(linkTarget), "elsewhere");
}

// Nothing damaged, or no mailbox at all: the recovery is not called.
TEST_F(RelayHealthCheckTest, AnIntactOrMissingMailboxCallsNoRecovery) {
  check->Run();
  fs::create_directories(Mailbox("files/00"));
  fs::create_directories(Mailbox("certificates"));
  check->Run();
  EXPECT_THAT(handed, IsEmpty());
  EXPECT_THAT(Lines("Health Check end"), ElementsAre("Health Check end", "Health Check end"));
}

// The relay's health check hands damaged mailbox files to the mailbox state, whose recovery
// removes a file that no mailbox lists, and damaged sites to the gather state.
TEST_F(RelayHealthCheckTest, TheRelaysCheckHandsDamageToTheMailboxAndGatherStates) {
  RelayMailboxDatabase database{MailboxFolder(), room};
  RecordingMailboxNotifications notifications;
  const FixedBodySizeLimit bodyLimit(100ull << 20);
  MailboxState mailboxState(MailboxFolder(), database, registrations, notifications, requester,
                            room, bodyLimit);
  RelayHealthCheck relays(options, *map, *state, mailboxState, room);
  const OpenSSLHashValue digest = HashBytes(EVP_sha1(), "what it should be");
  const std::string damaged =
      Put(MailboxStorage::FilePath(MailboxFolder(), digest).Text().StdString(), "what it is");
  const std::uint32_t site = Commit("http://h/x/a", 5);
  WriteArchive(state->GetSingleFullSiteArchive("http://h/x/a").Text().StdString(), "a");
  WriteArchive(state->GetFullSiteArchive("http://h/x/a").Text().StdString(), "a");
  const std::string truncated = Put(SiteFolder("enterprisemirror_" + std::to_string(site) +
                                               "_5/__sdirlist"), "not a list");

  const LogRecorder mailboxLines{kDebugChannel};
  relays.Run();
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_THAT(mailboxLines.LinesOn(kDebugChannel),
              ElementsAre("File not referenced: " + damaged + ", removing it"));
  EXPECT_THAT(Lines(std::to_string(site) + ": __sdirlist"),
              ElementsAre(std::to_string(site) + ": __sdirlist"));
  EXPECT_THAT(Lines("Corrupted file: "), ElementsAre("Corrupted file: " + truncated,
                                                     "Corrupted file: " + damaged));
}

// A gathered site whose archive or folder has gone is reported with the missing path and its
// committed version.
TEST_F(RelayHealthCheckTest, MissingItemsOfGatheredSitesAreReported) {
  const std::uint32_t siteA = Commit("http://h/x/a", 5);
  const std::uint32_t siteB = Commit("http://h/x/b", 6);
  const std::string folderA = state->GetSiteFolder(siteA).Text().StdString();
  const std::string folderB = state->GetSiteFolder(siteB).Text().StdString();
  WriteArchive(folderB + "/__fullsite", "b");
  fs::remove_all(folderA);
  WriteArchive(state->GetFullSiteArchive("http://h/x/b").Text().StdString(), "b");

  check->Run();
  const std::string idA = std::to_string(siteA);
  EXPECT_THAT(Lines(" does not exist anymore."),
              ElementsAre("Folder " + folderA + " does not exist anymore."));
  EXPECT_THAT(Lines(" is missing."),
              ElementsAre("File " + state->GetFullSiteArchive("http://h/x/a").Text().StdString() +
                          " is missing."));
  EXPECT_THAT(handed,
              ElementsAre("site " + idA + " 5 " + folderA,
                          "site " + idA + " 5 " +
                              state->GetFullSiteArchive("http://h/x/a").Text().StdString()));
  EXPECT_THAT(Lines("Checking site with gather URL "),
              ElementsAre("Checking site with gather URL http://h/x/a",
                          "Checking site with gather URL http://h/x/b"));
}

// The schedule: a run at start-up alone, or the periodic task whose setting counts in seconds.
TEST_F(RelayHealthCheckTest, TheScheduleFollowsItsSettings) {
  constexpr std::int64_t kStart = 1'000'000;
  const auto set = [](const char* variable, const char* value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HealthCheck", variable, value));
  };
  {
    SCOPED_TRACE("StartupOnly");
    set("Enable", "0");
    set("EnableAtStartup", "1");
    FakeClock schedulerClock(FakeClock::kDefaultWallMicroseconds, kStart);
    TaskScheduler scheduler(schedulerClock);
    check->Schedule(scheduler);
    scheduler.Start();
    EXPECT_EQ(scheduler.ThreadCountForTest(), 0u);
    scheduler.Stop();
    EXPECT_THAT(Lines("Health Check "), ElementsAre("Health Check enabled at startup",
                                                   "Health Check start", "Health Check end"));
  }
  set("Enable", "1");
  set("EnableAtStartup", "0");
  const struct {
    const char* name;
    const char* seconds;
    std::int64_t interval;
  } kCases[] = {{"IntervalMinutes", nullptr, 60 * kMinute},
                {"Seconds", "120", 120 * kMicrosecondsPerSecond}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.seconds != nullptr) {
      set("HealthCheckIntervalMinutes", c.seconds);
    }
    ClearLog();
    FakeClock schedulerClock(FakeClock::kDefaultWallMicroseconds, kStart);
    TaskScheduler scheduler(schedulerClock);
    check->Schedule(scheduler);
    scheduler.Start();
    EXPECT_EQ(schedulerClock.WaitUntilWaiting(), kStart + c.interval);
    schedulerClock.RunNext();
    EXPECT_EQ(schedulerClock.WaitUntilWaiting(), kStart + 2 * c.interval);
    scheduler.Stop();
    EXPECT_THAT(Lines("Health Check e"),
                ElementsAre("Health Check enabled every: 60 min", "Health Check end"));
  }
}

}  // namespace
