#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Relay/GatherService/GatherState/Errors.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/RecordingNotificationQueue.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

// A gather state on a scratch root ("server" as the storage path), its site-ID map in the inbox,
// a recording notification queue, a parent whose answers the test sets (and counts), a revocation
// store of the test's own, and a clock that moves only when the test moves it. The log records
// debug and critical lines.
struct GatherStateFixture : ::testing::Test {
  static constexpr std::int64_t kMinute = kMicrosecondsPerMinute;
  // 2016-03-05 10:20:30 UTC.
  static constexpr Time kNow = 1'457'173'230 * kMicrosecondsPerSecond;

  ScratchDirectory scratch;
  FakeClock clock{kNow};
  ScopedClock installedClock{clock};
  RecordingLogWriter logWriter{{kDebugChannel, kCriticalChannel}};
  struct Logging {
    RecordingLogWriter& writer;
    explicit Logging(RecordingLogWriter& w) : writer(w) {
      LogManager::Instance().Start();
      LogManager::Instance().AddWriter(writer);
    }
    ~Logging() {
      LogManager::Instance().Stop();
      LogManager::Instance().RemoveWriter(writer);
    }
  } logging{logWriter};
  std::size_t logSeen = 0;
  GatherOptionsManager options;
  FileLocation inbox;
  std::unique_ptr<URLToGatherIDMap> map;
  RecordingNotificationQueue notifications;
  std::atomic<int> parentQuestions{0};
  // The parent's answer; raise UnableToGetVersionFromParent to fail.
  std::function<std::uint32_t(const std::string& url, bool useCRC)> parent =
      [](const std::string&, bool) -> std::uint32_t { throw UnableToGetVersionFromParent(); };
  // The gather state's parent: counts each question and answers it with `parent`.
  struct CountingParent : ParentSiteVersions {
    GatherStateFixture& fixture;
    explicit CountingParent(GatherStateFixture& f) : fixture(f) {}
    std::uint32_t GetExpectedVersionOfParent(UText<UTF8> url, bool useCRC) override {
      ++fixture.parentQuestions;
      return fixture.parent(url.StdString(), useCRC);
    }
  } parentVersions{*this};
  MirrorDirectoryLock mirrorLocks;
  RevocationStore revocations;
  std::unique_ptr<GatherState> state;

  void SetUp() override {
    // Gathers save the revocation store.
    StartOpenSSLForTest();
    ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", "server"));
    inbox = options.GetInboxFolder();
    OpenMap();
    Open();
  }
  void OpenMap() {
    map = std::make_unique<URLToGatherIDMap>(inbox, options);
  }
  // A new gather state on the same file (the old one saves first).
  void Open() {
    state.reset();
    state = std::make_unique<GatherState>(inbox, options, *map, notifications, parentVersions,
                                          mirrorLocks, revocations);
  }
  std::string InboxFile(const std::string& name) {
    return ReadFile(inbox.Text().StdString() + "/" + name);
  }
  std::string SiteFolder(const std::string& name = "") {
    const std::string folder = options.GetSiteFolder().Text().StdString();
    return name.empty() ? folder : folder + "/" + name;
  }
  // Commits `version` of the URL's site (queued first) in a folder of the site folder.
  std::uint32_t Commit(const std::string& url, std::uint32_t version,
                       const ManyVersion& manyVersion = ManyVersion()) {
    const ExpectedSiteVersion expected = manyVersion.IsZero()
                                             ? ExpectedSiteVersion::Integral(version)
                                             : ExpectedSiteVersion::CRC(ManyVersionCRC(manyVersion));
    state->QueueSiteGatherRequest(UText<UTF8>(url), expected, 0, false);
    const std::uint32_t siteID = map->GetSiteID(UText<UTF8>(url));
    const std::string folder =
        SiteFolder("enterprisemirror_" + std::to_string(siteID) + "_" + std::to_string(version));
    std::filesystem::create_directories(folder);
    state->SuccessfulSiteGather(siteID, "Gather successful.", version, manyVersion, expected,
                                FileLocation(UText<UTF8>(folder)));
    return siteID;
  }
  // The lines logged since the last ClearLog, as "channel|thread|message" (flushed while the
  // manager runs on).
  std::vector<std::string> LoggedLines() {
    LogManager::Instance().Flush();
    std::vector<std::string> lines = logWriter.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(logSeen, lines.size())));
    return lines;
  }
  void ClearLog() { logSeen += LoggedLines().size(); }
  // The messages since the last ClearLog that contain the text, on the channel when one is given.
  std::vector<std::string> Lines(const std::string& containing, const std::string& channel = "") {
    std::vector<std::string> found;
    for (const std::string& line : LoggedLines()) {
      const std::size_t message = line.find('|', line.find('|') + 1) + 1;
      if (line.find(containing, message) != std::string::npos &&
          (channel.empty() || line.starts_with(channel + "|"))) {
        found.push_back(line.substr(message));
      }
    }
    return found;
  }
};
