#include "Relay/ReportUpload/ReportGroupCommitter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/tests/ReportUploadTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Files = std::map<std::string, std::string>;

// Records each disk step as "volume <item>" or "folder <folder>" (names only). Items under
// "other" (a folder of the scratch root) lie on volume 2, everything else on volume 1. Can hold the
// first folder flush until released, and fail the volume lookup of one file, the flushes of one
// volume, or the flush of one folder.
class FakeCommitSteps : public GroupCommitSteps {
 public:
  std::uint64_t VolumeOf(const FileLocation& item) override {
    const std::string path = item.Text().StdString();
    const std::lock_guard<std::mutex> hold(lock_);
    if (Name(item) == failingFile_) {
      throw std::runtime_error("file failed");
    }
    return path.find("/other") != std::string::npos ? 2 : 1;
  }
  void FlushVolume(const FileLocation& item) override {
    const std::string path = item.Text().StdString();
    const std::lock_guard<std::mutex> hold(lock_);
    steps_.push_back("volume " + Name(item));
    if ((path.find("/other") != std::string::npos ? 2u : 1u) == failingVolume_) {
      throw std::runtime_error("volume failed");
    }
  }
  void FlushFolder(const FileLocation& folder) override {
    std::unique_lock<std::mutex> hold(lock_);
    steps_.push_back("folder " + Name(folder));
    if (holding_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return !holding_; });
    }
    if (Name(folder) == failingFolder_) {
      throw std::runtime_error("folder failed");
    }
  }

  void HoldFirstFlush() { holding_ = true; }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return held_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> hold(lock_);
    holding_ = false;
    changed_.notify_all();
  }
  void Fail(const std::string& file, std::uint64_t volume, const std::string& folder) {
    failingFile_ = file;
    failingVolume_ = volume;
    failingFolder_ = folder;
  }
  std::vector<std::string> Steps() {
    const std::lock_guard<std::mutex> hold(lock_);
    return steps_;
  }

 private:
  static std::string Name(const FileLocation& item) { return item.NameText().Text().StdString(); }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> steps_;
  bool holding_ = false;
  bool held_ = false;
  std::string failingFile_;
  std::uint64_t failingVolume_ = 0;
  std::string failingFolder_;
};

// A scratch root with "tmp", "reports", "copies", and "other" and "other-tmp" on a volume of their
// own; Commit writes "<temporaries>/<name>" and commits it to "<folder>/<name>", keeping what it
// raised.
struct CommitterFixture {
  CommitterFixture() {
    for (const char* folder : {"tmp", "reports", "copies", "other", "other-tmp"}) {
      std::filesystem::create_directory(scratch.Path(folder));
    }
  }
  // Commit on a thread of its own.
  void Start(const std::string& folder, const std::string& name,
             const std::string& temporaries = "tmp") {
    threads.emplace_back([this, folder, name, temporaries] { Commit(folder, name, temporaries); });
  }
  void Commit(const std::string& folder, const std::string& name,
              const std::string& temporaries = "tmp") {
    const FileLocation temporary = scratch.Location(temporaries + "/" + name);
    WriteFile(temporary.Text().StdString(), "content of " + name);
    WindowsPlatform::FileWritingPath path;
    path.OpenExisting(temporary);
    try {
      committer.Commit(path, temporary, scratch.Location(folder + "/" + name));
    } catch (const std::exception& error) {
      const std::lock_guard<std::mutex> hold(lock);
      failures[name] = error.what();
    }
    EXPECT_FALSE(path.IsOpen());
  }
  // Holds the first commit in its folder flush until `files` more callers wait behind it.
  void WhileACommitRuns(const std::function<void()>& start, std::size_t files) {
    steps.HoldFirstFlush();
    Start("reports", "first");
    steps.WaitUntilHeld();
    start();
    committer.WaitUntilWaitingForTest(files);
    steps.Release();
    Join();
  }
  void Join() {
    for (std::thread& thread : threads) {
      thread.join();
    }
    threads.clear();
  }
  Files In(const std::string& folder) { return FilesIn(scratch.Path(folder)); }

  ScratchDirectory scratch;
  FakeCommitSteps steps;
  ReportGroupCommitter committer{steps};
  std::vector<std::thread> threads;
  std::mutex lock;
  std::map<std::string, std::string> failures;  // file name -> what its Commit raised
};

using Steps = std::vector<std::string>;

TEST(ReportGroupCommitterTest, FileAloneIsCommittedAtOnce) {
  CommitterFixture fixture;
  fixture.Commit("reports", "a");  // on this thread: nothing else could run the commit
  EXPECT_TRUE(fixture.failures.empty());
  EXPECT_EQ(fixture.In("reports"), (Files{{"a", "content of a"}}));
  EXPECT_TRUE(fixture.In("tmp").empty());
  EXPECT_EQ(fixture.steps.Steps(), (Steps{"volume a", "folder reports"}));
}

// While one commit flushes, four more files arrive for two folders: the next commit flushes their
// volume once for all four, then each folder once.
TEST(ReportGroupCommitterTest, FilesArrivingDuringACommitShareTheNext) {
  CommitterFixture fixture;
  fixture.WhileACommitRuns(
      [&] {
        fixture.Start("reports", "b");
        fixture.Start("copies", "c");
        fixture.Start("reports", "d");
        fixture.Start("copies", "e");
      },
      4);
  EXPECT_TRUE(fixture.failures.empty());
  const Steps steps = fixture.steps.Steps();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(Steps(steps.begin(), steps.begin() + 2), (Steps{"volume first", "folder reports"}));
  EXPECT_EQ(steps[2].substr(0, 7), "volume ");  // of whichever file arrived first
  EXPECT_EQ(std::set<std::string>(steps.begin() + 3, steps.end()),
            (std::set<std::string>{"folder reports", "folder copies"}));
  EXPECT_EQ(fixture.In("reports").size(), 3u);
  EXPECT_EQ(fixture.In("copies"), (Files{{"c", "content of c"}, {"e", "content of e"}}));
  EXPECT_TRUE(fixture.In("tmp").empty());
}

// In one group: a file that fails alone is not published and only its caller hears of it; a
// volume whose flush fails fails every file written on it, none published; a folder whose flush
// fails fails every caller whose file it holds, and the files stay.
TEST(ReportGroupCommitterTest, EachCallerGetsItsOwnFailure) {
  CommitterFixture fixture;
  fixture.steps.Fail("bad", 2, "copies");
  fixture.WhileACommitRuns(
      [&] {
        fixture.Start("reports", "bad");
        fixture.Start("reports", "good");
        fixture.Start("copies", "copy");
        fixture.Start("reports", "far1", "other-tmp");
        fixture.Start("reports", "far2", "other-tmp");
      },
      5);
  EXPECT_EQ(fixture.failures, (std::map<std::string, std::string>{{"bad", "file failed"},
                                                                   {"copy", "folder failed"},
                                                                   {"far1", "volume failed"},
                                                                   {"far2", "volume failed"}}));
  EXPECT_EQ(fixture.In("reports"),
            (Files{{"first", "content of first"}, {"good", "content of good"}}));
  EXPECT_EQ(fixture.In("copies"), (Files{{"copy", "content of copy"}}));
  EXPECT_TRUE(fixture.In("tmp").empty());
  EXPECT_TRUE(fixture.In("other-tmp").empty());
}

// A move onto another volume copies the file: that volume is flushed after the moves, before the
// folder.
TEST(ReportGroupCommitterTest, AFolderOnAnotherVolumeHasItsVolumeFlushed) {
  CommitterFixture fixture;
  fixture.Commit("other", "a");
  EXPECT_TRUE(fixture.failures.empty());
  EXPECT_EQ(fixture.In("other"), (Files{{"a", "content of a"}}));
  EXPECT_EQ(fixture.steps.Steps(), (Steps{"volume a", "volume other", "folder other"}));
}

}  // namespace
