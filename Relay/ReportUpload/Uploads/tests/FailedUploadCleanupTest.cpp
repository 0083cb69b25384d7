/*
 * Checks the removal of stale partial uploads on real files, once by a direct call and once
 * through the scheduled task. Both tests share a fixture that fills two Temp folders with one file
 * to delete and three to keep each. File ages follow the real file clock, while the task's
 * interval follows a fake one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Uploads/FailedUploadCleanup.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

void AddFile(const std::string& path, int ageSeconds) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "x";
  // Backdating comes after the write: the temporary stream is closed by the end of its statement,
  // so nothing touches the time afterwards.
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
}

struct CleanupFixture {
  // The settings are written before Buffer() and Root() are first asked for the folders to fill.
  CleanupFixture() {
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager",
                                         "CleanupHours", "1"));
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer",
                                         "ServerRootPath", scratch.Path("www")));
    for (const std::string& temp : {Buffer() + "/Temp", Root() + "/Temp"}) {
      // With CleanupHours at 1 the limit is 3600 seconds: 3660 is a minute past it and 3540 a
      // minute short, which leaves a test about a minute before "_young" turns stale too.
      AddFile(temp + "/_old", 3660);
      AddFile(temp + "/_young", 3540);
      // Old enough to go, but kept for lack of the "_" prefix; the next one is kept because it
      // lies in a subfolder.
      AddFile(temp + "/old", 3660);
      AddFile(temp + "/sub/_old", 3660);
    }
  }
  std::string Buffer() { return options.BufferDirectory().Text().StdString(); }
  std::string Root() { return options.ServerRootPath().Text().StdString(); }
  void ExpectCleaned() {
    for (const std::string& temp : {Buffer() + "/Temp", Root() + "/Temp"}) {
      SCOPED_TRACE(temp);
      EXPECT_FALSE(std::filesystem::exists(temp + "/_old"));
      EXPECT_TRUE(std::filesystem::exists(temp + "/_young"));
      EXPECT_TRUE(std::filesystem::exists(temp + "/old"));
      EXPECT_TRUE(std::filesystem::exists(temp + "/sub/_old"));
    }
  }

  ScratchDirectory scratch;
  PostFileOptionsManager options;
};

// Only "_" files directly in the two Temp folders that are older than CleanupHours go.
TEST(FailedUploadCleanupTest, RemovesOnlyStalePartialFilesOfBothTempFolders) {
  CleanupFixture fixture;
  RemoveFailedUploads(fixture.options);
  fixture.ExpectCleaned();
}

// The task reads its interval from "PostFilePlugIn" FailedUploadCleanupIntervalMinutes (60 min by
// default) and cleans when it runs.
TEST(FailedUploadCleanupTest, TheTaskRunsTheCleanupAtItsInterval) {
  CleanupFixture fixture;
  FakeClock clock;
  std::mutex lock;
  std::vector<std::string> asked;
  // The callback stands in for the settings: it records what was asked and returns the default, so
  // the interval is 60.
  TaskScheduler scheduler(clock, [&](UText<UTF8> application, UText<UTF8> module,
                                     UText<UTF8> variable, std::uint32_t defaultUnits) {
    const std::lock_guard<std::mutex> hold(lock);
    asked.push_back(application.StdString() + "/" + module.StdString() + "/" +
                    variable.StdString() + "=" + std::to_string(defaultUnits));
    return defaultUnits;
  });
  RegisterFailedUploadCleanup(scheduler, fixture.options);
  {
    // The block releases the lock before Start, so that a later callback can take it.
    const std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(asked, std::vector<std::string>{
                         "VYDRelay/PostFilePlugIn/FailedUploadCleanupIntervalMinutes=60"});
  }
  scheduler.Start();
  clock.WaitUntilWaiting();
  // 60 minutes in microseconds, 3,600,000,000, which is more than a 32-bit int holds, hence the
  // LL.
  clock.Advance(60LL * 60'000'000);
  const std::string stale = fixture.Buffer() + "/Temp/_old";
  // The deadline runs on real time, so a cleanup that never happens ends the loop and fails in
  // ExpectCleaned rather than hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::exists(stale) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  scheduler.Stop();
  fixture.ExpectCleaned();
}

}  // namespace
