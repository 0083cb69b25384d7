#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestFile.h"
#include "Relay/Downloads/Manager/FileBasedDownloadStateImporter.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/OtherAccount.h"

namespace {

using ::testing::Contains;
using T = DownloadRequestTarget;
namespace fs = std::filesystem;

const std::string kSHA1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSHA256(64, 'c');

std::string RequestFile(std::uint32_t action) {
  return WriteDownloadRequestFile(action, {T::Indexed(action, 1, "http://h/f1")}).Text().StdString();
}

struct FileBasedDownloadStateImporterTest : ::testing::Test, DownloadManagerFixture {
  FileBasedDownloadStateImporterTest() { fs::create_directories(scratch.Path("inbox")); }

  FileBasedDownloadStateImporter& Importer() {
    if (!importer) {
      const auto afterEachFolder = [this] {
        if (afterFolder) {
          afterFolder();
        }
      };
      importer = std::make_unique<FileBasedDownloadStateImporter>(settings, cache, inbox, stop,
                                                                  afterEachFolder);
    }
    return *importer;
  }
  // An old action folder with the entries (name, content); "dl_{id}" is its request file.
  void OldFolder(std::uint32_t action, const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string folder = scratch.Path("downloads/" + std::to_string(action));
    fs::create_directories(folder);
    for (const auto& [name, content] : entries) {
      WriteFile(folder + "/" + name, content);
    }
  }
  std::string Dl(std::uint32_t action) { return "dl_" + std::to_string(action); }
  T Index1(std::uint32_t action) { return T::Indexed(action, 1, "http://h/f1"); }
  std::uint32_t RetryCount(const T& target) { return state.GetState(target)->retryCount; }

  const FileLocation inbox = scratch.Location("inbox");
  // Runs after each action folder the importer handles, when set.
  std::function<void()> afterFolder;
  std::unique_ptr<FileBasedDownloadStateImporter> importer;
};

TEST_F(FileBasedDownloadStateImporterTest, ImportsACompletedActionFolderWithItsDigestAndSize) {
  fs::create_directories(scratch.Path("downloads/ActiveDownloads"));
  OldFolder(17, {{Dl(17), RequestFile(17)}, {"0", ""}, {"sha1_1_" + kSHA1, ""}});
  WriteFile(scratch.Path("downloads/sha1/" + kSHA1), "12345");
  Importer().ImportFileBasedDownloadState();
  EXPECT_FALSE(fs::exists(scratch.Path("downloads/17")));
  EXPECT_TRUE(fs::exists(scratch.Path("downloads/sha1/" + kSHA1)));
  EXPECT_TRUE(fs::exists(scratch.Path("downloads/ActiveDownloads")));
  EXPECT_EQ(StatusOf(Index1(17)), "COMPLETED");
  EXPECT_EQ(state.GetIndexedHash(17, 1)->ToHexStdString(), kSHA1);
  EXPECT_EQ(state.GetIndexedSize(17, 1), 5u);
  EXPECT_EQ(StatusOf(T::URLRequest(17)), "COMPLETED");
}

TEST_F(FileBasedDownloadStateImporterTest, StoresWhatEachFolderSays) {
  const std::string outside = scratch.Path("outside");
  fs::create_directories(outside);
  WriteFile(outside + "/kept", "x");
  OldFolder(21, {{Dl(21), RequestFile(21)}, {"pending", ""}, {"lastFailure", "boom"}});
  OldFolder(22, {{Dl(22), RequestFile(22)}});
  OldFolder(23, {{Dl(23), RequestFile(23)}, {"0", ""}, {"sha1_1_" + kSHA1, ""},
                 {"sha256_1_" + kSHA256, ""}});
  OldFolder(24, {{Dl(24), "+\r\n24\r\nhttp://h/f1\r\n"}, {"0", ""}});
  OldFolder(25, {{Dl(25), RequestFile(25)}, {"0", ""}, {"sha1_1_..", ""}});
  fs::create_directory_symlink(outside, scratch.Path("downloads/25/link"));
  Importer().ImportFileBasedDownloadState();

  EXPECT_EQ(StatusOf(Index1(21)), "FAILED");
  EXPECT_EQ(ErrorText(Index1(21)), "boom");
  EXPECT_EQ(RetryCount(Index1(21)), 0u);
  EXPECT_EQ(StatusOf(Index1(22)), "FAILED");
  EXPECT_EQ(RetryCount(Index1(22)), 4294967295u);
  EXPECT_EQ(state.GetIndexedHash(23, 1)->ToHexStdString(), kSHA256);
  EXPECT_FALSE(state.GetIndexedSize(23, 1).has_value());
  // A malformed request file stores nothing.
  EXPECT_EQ(StatusOf(Index1(24)), "none");
  EXPECT_EQ(StatusOf(T::URLRequest(24)), "none");
  // A digest naming a place outside the cache folder fails its target.
  EXPECT_EQ(StatusOf(Index1(25)), "FAILED");
  EXPECT_EQ(StatusOf(T::URLRequest(25)), "COMPLETED");
  for (const int action : {21, 22, 23, 24, 25}) {
    EXPECT_FALSE(fs::exists(scratch.Path("downloads/" + std::to_string(action))));
  }
  EXPECT_TRUE(fs::exists(outside + "/kept"));
}

TEST_F(FileBasedDownloadStateImporterTest, ImportsInboxRequestFilesEachInItsOwnGuard) {
  LogManagerRecording log({kCriticalChannel});
  const T done = Index1(17);
  state.SetCompleted(T::URLRequest(17));
  WriteFile(scratch.Path("inbox/dl_17"), RequestFile(17));
  // Asked of the parent already: the row may not go to COMPLETED directly, and still gets there.
  state.SetRequestSubmitted(T::URLRequest(18));
  WriteFile(scratch.Path("inbox/dl_18"), RequestFile(18));
  WriteFile(scratch.Path("inbox/dl_x1"), RequestFile(18));
  WriteFile(scratch.Path("inbox/dl_19"), "garbage");
  EXPECT_NO_THROW(Importer().ImportFileBasedDownloadState());
  EXPECT_EQ(StatusOf(done), "none");
  EXPECT_EQ(StatusOf(Index1(18)), "NEW");
  EXPECT_EQ(StatusOf(T::URLRequest(18)), "COMPLETED");
  EXPECT_THAT(log.Messages(), Contains(::testing::StartsWith(
                                  "FileBasedDownloadStateImporter: failed to import " +
                                  scratch.Path("inbox/dl_19") + ": ")));
  EXPECT_TRUE(fs::exists(scratch.Path("inbox/dl_x1")));
  for (const char* gone : {"dl_17", "dl_18", "dl_19"}) {
    EXPECT_FALSE(fs::exists(scratch.Path("inbox/") + gone)) << gone;
  }

  // A file of another account is deleted unread (only root can give one away).
  WriteFile(scratch.Path("inbox/dl_20"), RequestFile(20));
  if (GiveToOtherAccount(scratch.Path("inbox/dl_20"))) {
    Importer().ImportFileBasedDownloadState();
    EXPECT_THAT(log.Messages(), Contains("FileBasedDownloadStateImporter: ignoring inbox file not "
                                         "owned by the relay's account: " +
                                         scratch.Path("inbox/dl_20")));
    EXPECT_FALSE(fs::exists(scratch.Path("inbox/dl_20")));
    EXPECT_EQ(StatusOf(Index1(20)), "none");
  } else {
    fs::remove(scratch.Path("inbox/dl_20"));
  }

  // A round that meets nothing turns the step off.
  EXPECT_TRUE(Importer().IsPending());
  Importer().ImportFileBasedDownloadState();
  EXPECT_FALSE(Importer().IsPending());
  const std::uint32_t listings = Importer().InboxListingsForTest();
  WriteFile(scratch.Path("inbox/dl_30"), RequestFile(30));
  Importer().ImportFileBasedDownloadState();
  EXPECT_EQ(Importer().InboxListingsForTest(), listings);
  EXPECT_TRUE(fs::exists(scratch.Path("inbox/dl_30")));
}

TEST_F(FileBasedDownloadStateImporterTest, ARoundEndsWithItsBudgetOrTheStopEvent) {
  OldFolder(17, {{Dl(17), RequestFile(17)}, {"0", ""}});
  OldFolder(18, {{Dl(18), RequestFile(18)}, {"0", ""}});
  WriteFile(scratch.Path("inbox/dl_40"), RequestFile(40));
  const auto remaining = [&] {
    return static_cast<int>(fs::exists(scratch.Path("downloads/17"))) +
           static_cast<int>(fs::exists(scratch.Path("downloads/18")));
  };
  afterFolder = [&] { clock.Advance(61 * kMicrosecondsPerSecond); };
  Importer().ImportFileBasedDownloadState();
  EXPECT_EQ(remaining(), 1);
  EXPECT_TRUE(fs::exists(scratch.Path("inbox/dl_40")));
  Importer().ImportFileBasedDownloadState();
  EXPECT_EQ(remaining(), 0);

  OldFolder(19, {{Dl(19), RequestFile(19)}});
  OldFolder(20, {{Dl(20), RequestFile(20)}});
  afterFolder = nullptr;
  stop.Set();
  Importer().ImportFileBasedDownloadState();
  EXPECT_EQ(static_cast<int>(fs::exists(scratch.Path("downloads/19"))) +
                static_cast<int>(fs::exists(scratch.Path("downloads/20"))),
            1);
}

}  // namespace
