#include "Relay/ReportUpload/ReportGroupCommitter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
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

// Records each step as "write <file>" or "flush <folder>"; can hold the first folder flush until
// released, and fail the steps of one file or one folder.
class FakeCommitSteps : public GroupCommitSteps {
 public:
  void WriteData(WindowsPlatform::FileWritingPath& file) override {
    const std::string name = file.Location().NameText().Text().StdString();
    const std::lock_guard<std::mutex> hold(lock_);
    steps_.push_back("write " + name);
    if (name == failingFile_) {
      throw std::runtime_error("write failed");
    }
  }
  void FlushFolder(const FileLocation& folder) override {
    const std::string name = folder.NameText().Text().StdString();
    std::unique_lock<std::mutex> hold(lock_);
    steps_.push_back("flush " + name);
    if (holding_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return !holding_; });
    }
    if (name == failingFolder_) {
      throw std::runtime_error("flush failed");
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
  void Fail(const std::string& file, const std::string& folder) {
    failingFile_ = file;
    failingFolder_ = folder;
  }
  std::vector<std::string> Steps() {
    const std::lock_guard<std::mutex> hold(lock_);
    return steps_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> steps_;
  bool holding_ = false;
  bool held_ = false;
  std::string failingFile_;
  std::string failingFolder_;
};

// A scratch root with "tmp", "reports" and "copies"; Commit writes "tmp/<name>" holding `content`
// and commits it to "<folder>/<name>", keeping what it raised.
struct CommitterFixture {
  CommitterFixture() {
    for (const char* folder : {"tmp", "reports", "copies"}) {
      std::filesystem::create_directory(scratch.Path(folder));
    }
  }
  // Commit on a thread of its own.
  void Start(const std::string& folder, const std::string& name) {
    threads.emplace_back([this, folder, name] { Commit(folder, name); });
  }
  void Commit(const std::string& folder, const std::string& name) {
    const FileLocation temporary = scratch.Location("tmp/" + name);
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
  void Join() {
    for (std::thread& thread : threads) {
      thread.join();
    }
    threads.clear();
  }

  ScratchDirectory scratch;
  FakeCommitSteps steps;
  ReportGroupCommitter committer{steps};
  std::vector<std::thread> threads;
  std::mutex lock;
  std::map<std::string, std::string> failures;  // file name -> what its Commit raised
};

TEST(ReportGroupCommitterTest, FileAloneIsCommittedAtOnce) {
  CommitterFixture fixture;
  fixture.Commit("reports", "a");  // on this thread: nothing else could run the commit
  EXPECT_TRUE(fixture.failures.empty());
  EXPECT_EQ(FilesIn(fixture.scratch.Path("reports")), (Files{{"a", "content of a"}}));
  EXPECT_TRUE(FilesIn(fixture.scratch.Path("tmp")).empty());
  EXPECT_EQ(fixture.steps.Steps(), (std::vector<std::string>{"write a", "flush reports"}));
}

// While one commit flushes, four more files arrive in two folders: the next commit writes all four
// out before it flushes each folder once.
TEST(ReportGroupCommitterTest, FilesArrivingDuringACommitShareTheNext) {
  CommitterFixture fixture;
  fixture.steps.HoldFirstFlush();
  fixture.Start("reports", "a");
  fixture.steps.WaitUntilHeld();
  fixture.Start("reports", "b");
  fixture.Start("copies", "c");
  fixture.Start("reports", "d");
  fixture.Start("copies", "e");
  fixture.committer.WaitUntilWaitingForTest(4);
  fixture.steps.Release();
  fixture.Join();
  EXPECT_TRUE(fixture.failures.empty());
  const std::vector<std::string> steps = fixture.steps.Steps();
  ASSERT_EQ(steps.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 2),
            (std::vector<std::string>{"write a", "flush reports"}));
  for (std::size_t step = 2; step < 6; ++step) {
    EXPECT_EQ(steps[step].substr(0, 6), "write ");  // the arrival order is the threads'
  }
  EXPECT_EQ(std::set<std::string>(steps.begin() + 6, steps.end()),
            (std::set<std::string>{"flush reports", "flush copies"}));
  EXPECT_EQ(FilesIn(fixture.scratch.Path("reports")).size(), 3u);
  EXPECT_EQ(FilesIn(fixture.scratch.Path("copies")),
            (Files{{"c", "content of c"}, {"e", "content of e"}}));
  EXPECT_TRUE(FilesIn(fixture.scratch.Path("tmp")).empty());
}

// In one group: a file whose data cannot be written is not published and only its caller hears
// of it; a folder whose flush fails fails every caller whose file it holds, and the files stay.
TEST(ReportGroupCommitterTest, EachCallerGetsItsOwnFailure) {
  CommitterFixture fixture;
  fixture.steps.HoldFirstFlush();
  fixture.steps.Fail("bad", "copies");
  fixture.Start("reports", "first");
  fixture.steps.WaitUntilHeld();
  fixture.Start("reports", "bad");
  fixture.Start("reports", "good");
  fixture.Start("copies", "copy");
  fixture.committer.WaitUntilWaitingForTest(3);
  fixture.steps.Release();
  fixture.Join();
  EXPECT_EQ(fixture.failures,
            (std::map<std::string, std::string>{{"bad", "write failed"}, {"copy", "flush failed"}}));
  EXPECT_EQ(FilesIn(fixture.scratch.Path("reports")),
            (Files{{"first", "content of first"}, {"good", "content of good"}}));
  EXPECT_EQ(FilesIn(fixture.scratch.Path("copies")), (Files{{"copy", "content of copy"}}));
  EXPECT_TRUE(FilesIn(fixture.scratch.Path("tmp")).empty());
}

}  // namespace
