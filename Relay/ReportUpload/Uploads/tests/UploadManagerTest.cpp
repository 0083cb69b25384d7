#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/Relay/UploadManagerTestSupport.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

const std::string kFileX(40, 'a');
const std::string kFileY(40, 'b');

class RecordingUploadLog : public UploadManagerLog {
 public:
  void Log(UText<UTF8> text) override { Add(text.StdString()); }
  void LogError(UText<UTF8> text) override { Add("error: " + text.StdString()); }
  void LogDebug(const char*) override {}
  void LogDebugError(const char*) override {}
  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    const std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::move(line));
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

struct UploadFixture {
  UploadFixture() {
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager",
                                         "BufferDirectory", scratch.Path("buffer")));
  }
  void AddFile(const std::string& name, std::size_t size, int ageSeconds = 0) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(folder + "/" + name); }
  // A paused manager whose rounds and requests wait on `clock`.
  std::unique_ptr<SteppedUploadManager> Manager(Clock& clock = CurrentClock()) {
    auto manager = std::make_unique<SteppedUploadManager>("VYDRelay", log, true, clock);
    manager->SetParentRelayHost(UText<UTF8>(parent.URL("")));
    manager->SetRequester(requester);
    return manager;
  }
  std::string RequestLine(std::size_t n) {
    EXPECT_TRUE(parent.WaitForRequests(n + 1));
    return parent.Requests().at(n).RequestLine();
  }

  ScratchDirectory scratch;
  std::string folder = scratch.Path("buffer/sha1");
  FakeParentServer parent;
  HTTPRequester requester;
  RecordingUploadLog log;
};

// A stepped manager whose time is a fake clock that only the test moves (its requests keep the
// system's); going, the clock lets the paused worker's rounds pass, so that its stop is seen.
struct ManagerOnClock {
  explicit ManagerOnClock(UploadFixture& fixture) : manager(fixture.Manager(clock)) {}
  ~ManagerOnClock() {
    clock.SetAdvanceOnWait(true);
    manager.reset();
  }
  // Takes `count` steps, the clock moved on by each step's wait; answers the waits.
  std::vector<std::uint32_t> StepsWaited(std::size_t count) {
    std::vector<std::uint32_t> waits;
    for (std::size_t i = 0; i < count; ++i) {
      waits.push_back(manager->Step());
      clock.Advance(waits.back() * kMicrosecondsPerMillisecond);
    }
    return waits;
  }

  FakeClock clock;
  std::unique_ptr<SteppedUploadManager> manager;
};

// A file goes up in a 200-byte first chunk, then where the parent says it stands, and is deleted
// once the parent holds all of it; a reply's chunk field caps the next chunk.
TEST(UploadManagerTest, SendsAFileInChunksWhereTheParentStandsAndDeletesItWhenDone) {
  UploadFixture fixture;
  fixture.AddFile(kFileX, 1000);
  auto manager = fixture.Manager();
  // The listing waits a hundred times what it took, at least a second: on a busy machine more.
  const std::uint32_t afterListing = manager->Step();
  EXPECT_GE(afterListing, 1000u);
  EXPECT_LE(afterListing, 100000u);

  fixture.parent.Enqueue(UploadSuccess("500,0,65536"));
  manager->Step();
  EXPECT_EQ(fixture.RequestLine(0),
            "POST /cgi-bin/qzenterprise/postfile.exe?sha1=" + kFileX + "&range=0,199,1000 HTTP/1.1");
  EXPECT_EQ(fixture.parent.Requests()[0].body, std::string(200, 'x'));

  fixture.parent.Enqueue(UploadSuccess("1000,0,0"));
  manager->Step();
  EXPECT_EQ(fixture.RequestLine(1), "POST /cgi-bin/qzenterprise/postfile.exe?sha1=" + kFileX +
                                        "&range=500,999,1000 HTTP/1.1");
  EXPECT_EQ(fixture.parent.Requests()[1].body.size(), 500u);
  EXPECT_FALSE(fixture.Exists(kFileX));
  const auto lines = fixture.log.Lines();
  EXPECT_EQ(lines.back(), "Successfully uploaded file '" + fixture.folder + "/" + kFileX + "'");
}

// Refused chunks restart the file, each after a longer back-off than the one before, the first
// after the forwarders' minimum delay (6 s at their defaults) and less than half as long again; the
// seventh refusal in a row moves on to the next file, which is taken oldest first. A 500 is a
// refusal with its own status text.
TEST(UploadManagerTest, RefusalsBackOffAndThenMoveToTheNextFile) {
  UploadFixture fixture;
  fixture.AddFile(kFileY, 300, 10);
  fixture.AddFile(kFileX, 300, 100);
  ManagerOnClock stepped(fixture);
  stepped.StepsWaited(1);
  fixture.parent.Enqueue(FakeReply::Answer(500, "Internal Server Error"));
  fixture.parent.SetDefaultReply(FakeReply::Answer(200, "OK", "  refused here \r\n"));
  const std::vector<std::uint32_t> waits = stepped.StepsWaited(7);
  EXPECT_GE(waits[0], 6000u);
  EXPECT_LT(waits[0], 9000u);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    EXPECT_GT(waits[i], waits[i - 1]) << i;
  }
  const auto lines = fixture.log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "error: Error: PostHttp function returned HTTP status code 500"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error: refused here"), lines.end());
  EXPECT_EQ(lines.back(), "Error uploading file '" + kFileX + "', moving to next file in " +
                              std::to_string(waits[6] / 1000) + " second(s)");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error uploading file '" + kFileX + "', restarting in " +
                          std::to_string(waits[5] / 1000) + " second(s)"),
            lines.end());
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_NE(fixture.RequestLine(i).find("sha1=" + kFileX + "&range=0,199,300"), std::string::npos);
  }
  stepped.manager->Step();
  EXPECT_NE(fixture.RequestLine(7).find("sha1=" + kFileY), std::string::npos);
  EXPECT_TRUE(fixture.Exists(kFileX));
}

// A chunk past a file's first that the parent takes ends the failing streak: the next refusal
// waits the first delay again, not one grown from the streak before it.
TEST(UploadManagerTest, AnAcceptedChunkRestartsTheBackOff) {
  UploadFixture fixture;
  fixture.AddFile(kFileX, 300, 100);
  fixture.AddFile(kFileY, 300, 10);
  ManagerOnClock stepped(fixture);
  stepped.StepsWaited(1);
  const FakeReply refusal = FakeReply::Answer(200, "OK", "refused");
  for (int i = 0; i < 3; ++i) {
    fixture.parent.Enqueue(refusal);
  }
  fixture.parent.Enqueue(UploadSuccess("200,0,0"));
  fixture.parent.Enqueue(UploadSuccess("300,0,0"));
  fixture.parent.Enqueue(refusal);
  const std::vector<std::uint32_t> waits = stepped.StepsWaited(6);
  EXPECT_GT(waits[2], 9000u) << "the streak grew";
  EXPECT_FALSE(fixture.Exists(kFileX));
  EXPECT_NE(fixture.RequestLine(5).find("sha1=" + kFileY), std::string::npos);
  EXPECT_GE(waits[5], 6000u);
  EXPECT_LT(waits[5], 9000u);
}

// A parent that fails every exchange with the one file waiting is posted to at the forwarders'
// pace, a listing between two posts: over 100 s, at most six posts, each back-off longer than the
// one before (a retry every 2 s made 50 posts).
TEST(UploadManagerTest, AFailingParentIsPostedToAFewTimesInAHundredSeconds) {
  UploadFixture fixture;
  fixture.AddFile(kFileX, 300);
  FakeReply reset = FakeReply::Answer(500, "Internal Server Error");
  reset.resetAfter = 0;
  fixture.parent.SetDefaultReply(reset);
  ManagerOnClock stepped(fixture);
  const std::int64_t end = stepped.clock.MonotonicMicroseconds() + 100 * kMicrosecondsPerSecond;
  std::vector<std::uint32_t> backOffs;
  while (stepped.clock.MonotonicMicroseconds() < end) {
    const std::size_t posts = fixture.parent.Requests().size();
    const std::uint32_t wait = stepped.StepsWaited(1)[0];
    if (fixture.parent.Requests().size() > posts) {
      backOffs.push_back(wait);
    }
  }
  EXPECT_GE(backOffs.size(), 1u);
  EXPECT_LE(backOffs.size(), 6u);
  EXPECT_EQ(fixture.parent.Requests().size(), backOffs.size());
  for (std::size_t i = 1; i < backOffs.size(); ++i) {
    EXPECT_GT(backOffs[i], backOffs[i - 1]) << i;
  }
  EXPECT_TRUE(fixture.Exists(kFileX));
}

// Only names of 40 lower-case hex digits are sent; "_" files older than CleanupHours are deleted
// at the listing, younger ones kept; nothing is sent without a parent host, and a refused
// connection skips the file after the back-off.
TEST(UploadManagerTest, ListingSendsOnlyUploadNamesAndRemovesStalePartialFiles) {
  UploadFixture fixture;
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager",
                                       "CleanupHours", "1"));
  fixture.AddFile("_old", 10, 3660);
  fixture.AddFile("_young", 10, 60);
  fixture.AddFile("Notes.txt", 10);
  fixture.AddFile(std::string(40, 'A'), 10);
  fixture.AddFile(kFileX, 10);

  RecordingUploadLog log;
  {
    SteppedUploadManager idle("VYDRelay", log, true);
    EXPECT_EQ(idle.Step(), 1000u);
  }
  auto manager = fixture.Manager();
  manager->Step();
  EXPECT_FALSE(fixture.Exists("_old"));
  EXPECT_TRUE(fixture.Exists("_young"));
  EXPECT_TRUE(fixture.Exists("Notes.txt"));
  EXPECT_TRUE(fixture.Exists(std::string(40, 'A')));
  fixture.parent.Stop();
  EXPECT_GE(manager->Step(), 6000u);
  EXPECT_EQ(fixture.log.Lines().back(), "Error uploading file '" + kFileX + "' at position 0");
  EXPECT_TRUE(fixture.Exists(kFileX));
  EXPECT_EQ(fixture.parent.Requests().size(), 0u);
}

// A running worker that waits for a change of an idle buffer directory (CleanupHours: 72 h) is
// woken by a pause and by a stop, and the stop ends it. The wait for a change is on the process's
// clock, a fake one here that shows when the worker is in it; its rounds keep the system's clock.
TEST(UploadManagerTest, PauseAndStopWakeAWorkerWaitingForAChange) {
  UploadFixture fixture;
  FakeClock changes;
  const ScopedClock installed(changes);
  auto manager = fixture.Manager(Clock::System());
  ASSERT_TRUE(manager->RequestResume(30));
  // The first listing and its 1 s wait, then the wait for a change.
  ASSERT_TRUE(changes.WaitForWaiters(1));
  EXPECT_TRUE(manager->RequestPause(30));
  ASSERT_TRUE(manager->RequestResume(30));
  ASSERT_TRUE(changes.WaitForWaiters(1));
  EXPECT_TRUE(manager->RequestStop(30));
  EXPECT_TRUE(manager->HasStopped());
  EXPECT_EQ(fixture.parent.Requests().size(), 0u);
}

// A parent that refuses the connection: each file is skipped in turn, each after a longer back-off
// than the one before, and the debug line says why.
TEST(UploadManagerTest, ARefusedConnectionSkipsEachFileWithAGrowingBackOff) {
  UploadFixture fixture;
  for (int i = 0; i < 7; ++i) {
    fixture.AddFile(std::string(39, 'a') + std::to_string(i), 300, 100 - i);
  }
  LogManagerRecording debug({kDebugChannel});
  ManagerOnClock stepped(fixture);
  stepped.StepsWaited(1);
  fixture.parent.Stop();
  const std::vector<std::uint32_t> waits = stepped.StepsWaited(7);
  EXPECT_GE(waits[0], 6000u);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    EXPECT_GT(waits[i], waits[i - 1]) << i;
  }
  const auto lines = fixture.log.Lines();
  for (int i = 0; i < 7; ++i) {
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Error uploading file '" + std::string(39, 'a') + std::to_string(i) +
                            "' at position 0"),
              lines.end());
  }
  const auto messages = debug.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& line) {
                            return line.rfind("Caught exception from UploadChunk: ", 0) == 0;
                          }),
            7);
}

// "Success=" without its first or second comma refuses the chunk: the file starts again at 0
// after the back-off, with the status saying which comma is missing.
TEST(UploadManagerTest, AResultWithoutItsCommasIsARefusal) {
  UploadFixture fixture;
  fixture.AddFile(kFileX, 300);
  auto manager = fixture.Manager();
  manager->Step();
  fixture.parent.Enqueue(UploadSuccess("500"));
  EXPECT_GE(manager->Step(), 6000u);
  EXPECT_EQ(manager->Status().Text().StdString(),
            "Error: invalid result header in server response (first comma not found)");
  fixture.parent.Enqueue(UploadSuccess("200,0"));
  EXPECT_GE(manager->Step(), 6000u);
  EXPECT_EQ(manager->Status().Text().StdString(),
            "Error: invalid result header in server response (second comma not found)");
  fixture.parent.Enqueue(UploadSuccess("200,0,0"));
  manager->Step();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(fixture.RequestLine(i).find("&range=0,199,300 "), std::string::npos);
  }
  EXPECT_EQ(manager->Status().Text().StdString(), kFileX + ": 200 of 300 bytes in 0 seconds");
}

// ThrottleKBPS 1 keeps a file's chunks to 1024 bytes a second from its start, also when the parent
// asks for no limit; without a throttle of its own the manager ignores the parent's rate.
TEST(UploadManagerTest, TheOwnThrottleBoundsTheRateAndTheParentsRateAloneDoesNot) {
  UploadFixture fixture;
  fixture.AddFile(kFileX, 2000);
  LogManagerRecording debugLog({kDebugChannel});
  {
    auto unthrottled = fixture.Manager();
    unthrottled->Step();
    fixture.parent.Enqueue(UploadSuccess("200,1,0"));
    EXPECT_EQ(unthrottled->Step(), 100u);
  }
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager",
                                       "ThrottleKBPS", "1"));
  auto manager = fixture.Manager();
  manager->Step();
  const auto start = std::chrono::steady_clock::now();
  fixture.parent.Enqueue(UploadSuccess("200,0,0"));
  const std::uint32_t first = manager->Step();
  fixture.parent.Enqueue(UploadSuccess("2000,0,0"));
  const std::uint32_t second = manager->Step();
  // The second chunk, larger than one copy block, went up whole.
  EXPECT_TRUE(debugLog.Messages().empty());
  EXPECT_NE(fixture.RequestLine(2).find("&range=200,1999,2000 "), std::string::npos);
  EXPECT_EQ(fixture.parent.Requests()[2].body, std::string(1800, 'x'));
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start).count();
  // 200 bytes take 195 ms and 2,000 bytes 1,953 ms, less the time the steps themselves took
  // (each rounded down).
  EXPECT_LE(first, 195u);
  EXPECT_GE(first, std::max<std::int64_t>(100, 195 - spent - 1));
  EXPECT_LE(second, 1953u);
  EXPECT_GE(second, std::max<std::int64_t>(100, 1953 - spent - 1));
}

// Destroying a manager whose chunk waits for the parent's answer returns only once the step has
// read the answer and ended. The manager's rounds and requests wait on a fake clock: the destructor
// is seen waiting in it for the worker while the answer is held.
TEST(UploadManagerTest, DestructionWaitsForTheChunkInFlight) {
  UploadFixture fixture;
  fixture.AddFile(kFileX, 150);
  FakeReply held = UploadSuccess("150,0,0");
  held.held = true;
  fixture.parent.Enqueue(held);
  FakeClock clock;
  // The worker's rounds pass at once until its chunk waits for the answer.
  clock.SetAdvanceOnWait(true);
  auto manager = std::make_unique<UploadManager>("VYDRelay", fixture.log, true,
                                                 DefaultForwarderBackOff(), clock);
  manager->SetParentRelayHost(UText<UTF8>(fixture.parent.URL("")));
  manager->SetRequester(fixture.requester);
  manager->RequestResume(0);
  ASSERT_TRUE(fixture.parent.WaitForRequests(1));
  clock.SetAdvanceOnWait(false);
  std::atomic<bool> destroyed{false};
  std::vector<std::string> linesAtDestruction;
  std::thread destroying([&] {
    manager.reset();
    linesAtDestruction = fixture.log.Lines();
    destroyed = true;
  });
  // The destructor waits for the worker's stop, which the held answer keeps from coming.
  EXPECT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(destroyed.load());
  clock.SetAdvanceOnWait(true);
  fixture.parent.ReleaseHeldReply();
  destroying.join();
  ASSERT_FALSE(linesAtDestruction.empty());
  EXPECT_EQ(linesAtDestruction.back(),
            "Successfully uploaded file '" + fixture.folder + "/" + kFileX + "'");
  EXPECT_FALSE(fixture.Exists(kFileX));
}

TEST(UploadManagerTest, IsConfiguredByParentURL) {
  const ScratchDirectory scratch;
  EXPECT_TRUE(UploadManagerConfigured("VYDRelay"));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager", "ParentURL", ""));
  EXPECT_FALSE(UploadManagerConfigured("VYDRelay"));
}

}  // namespace
