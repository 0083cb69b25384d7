#include "Relay/ReportUpload/Intake/ReportGroupCommitter.h"

#include <gtest/gtest.h>

#include <algorithm>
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
#include <utility>
#include <vector>

#include "tests/fakes/FakeClock.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Files = std::map<std::string, std::string>;

// Records each flush as "data <file>", "folder <folder>" or "volume <item>" (names only) with
// what the scratch folders held at that moment. Items under "other" (a folder of the scratch root)
// lie on volume 2, everything else on volume 1. Can hold the first flush of a kind ("folder",
// "volume") until released, and fail the data flush and the volume lookup of one file, the
// flushes of one folder or those of one volume.
class FakeCommitSteps : public GroupCommitSteps {
 public:
  explicit FakeCommitSteps(std::string root) : root_(std::move(root)) {}

  void FlushData(WindowsPlatform::FileWritingPath& path) override {
    Flush("data", path.Location(), Name(path.Location()) == failingFile_, "data failed");
  }
  void FlushFolder(const FileLocation& folder) override {
    Flush("folder", folder, Name(folder) == failingFolder_, "folder failed");
  }
  std::uint64_t VolumeOf(const FileLocation& item) override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (Name(item) == failingFile_) {
      throw std::runtime_error("file failed");
    }
    return OnOther(item) ? 2 : 1;
  }
  void FlushVolume(const FileLocation& item) override {
    Flush("volume", item, (OnOther(item) ? 2u : 1u) == failingVolume_, "volume failed");
  }

  void HoldFirst(const std::string& kind) { holding_ = kind; }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return heldNow_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> hold(lock_);
    holding_.clear();
    changed_.notify_all();
  }
  void FailFile(const std::string& file) { failingFile_ = file; }
  void FailFolder(const std::string& folder) { failingFolder_ = folder; }
  void FailVolume(std::uint64_t volume) { failingVolume_ = volume; }
  std::vector<std::string> Steps() {
    const std::lock_guard<std::mutex> hold(lock_);
    return steps_;
  }
  // What the scratch folders held ("reports/a", "tmp/b"...) at each flush so far.
  std::vector<std::set<std::string>> Held() {
    const std::lock_guard<std::mutex> hold(lock_);
    return held_;
  }

 private:
  static std::string Name(const FileLocation& item) { return item.NameText().Text().StdString(); }
  static bool OnOther(const FileLocation& item) {
    return item.Text().StdString().find("/other") != std::string::npos;
  }
  void Flush(const std::string& kind, const FileLocation& item, bool fails, const char* failure) {
    std::unique_lock<std::mutex> hold(lock_);
    steps_.push_back(kind + " " + Name(item));
    std::set<std::string> present;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      present.insert(std::filesystem::relative(entry.path(), root_).string());
    }
    held_.push_back(present);
    if (holding_ == kind && !heldNow_) {
      heldNow_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return holding_.empty(); });
    }
    if (fails) {
      throw std::runtime_error(failure);
    }
  }

  const std::string root_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> steps_;
  std::vector<std::set<std::string>> held_;
  std::string holding_;
  bool heldNow_ = false;
  std::string failingFile_;
  std::string failingFolder_;
  std::uint64_t failingVolume_ = 0;
};

// A scratch root with "tmp", "reports", "copies", and "other" and "other-tmp" on a volume of their
// own; Commit writes "<temporaries>/<name>" and commits it to "<folder>/<name>", keeping what it
// raised, or else how many flushes had begun when it returned.
struct CommitterFixture {
  explicit CommitterFixture(CommitFlush commitFlush) : flush(commitFlush), committer(steps, flush) {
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
      const std::size_t flushes = steps.Steps().size();
      const std::lock_guard<std::mutex> hold(lock);
      flushesAtReturn[name] = flushes;
    } catch (const std::exception& error) {
      const std::lock_guard<std::mutex> hold(lock);
      failures[name] = error.what();
    }
    EXPECT_FALSE(path.IsOpen());
  }
  // Holds the first commit in its flush until `files` more callers wait behind it.
  void WhileACommitRuns(const std::function<void()>& start, std::size_t files) {
    steps.HoldFirst(flush == CommitFlush::kFiles ? "folder" : "volume");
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

  // For each file and its folder: the flush that covered its data came before any flush that saw
  // its name, and its caller returned only after a flush of the name had begun.
  void ExpectNamesMovedOntoDurableDataAndFlushedBeforeReturn(
      const std::map<std::string, std::string>& folders) {
    const std::vector<std::string> flushes = steps.Steps();
    const std::vector<std::set<std::string>> held = steps.Held();
    for (const auto& [name, folder] : folders) {
      const std::string target = folder + "/" + name;
      std::size_t dataFlushed = held.size();  // its own data flush, or a volume flush of it
      std::size_t nameFlushed = held.size();  // the first flush of a name that saw the target
      for (std::size_t i = 0; i < held.size(); ++i) {
        const bool ofData = flushes[i].rfind("data ", 0) == 0;
        if (dataFlushed == held.size() &&
            (flush == CommitFlush::kFiles ? flushes[i] == "data " + name
                                          : held[i].count("tmp/" + name) != 0)) {
          dataFlushed = i;
        }
        if (!ofData && held[i].count(target) != 0 && nameFlushed == held.size()) {
          nameFlushed = i;
        }
      }
      EXPECT_LT(dataFlushed, nameFlushed) << name;
      ASSERT_LT(nameFlushed, held.size()) << name;
      EXPECT_GT(flushesAtReturn[name], nameFlushed) << name;
    }
  }

  const CommitFlush flush;
  ScratchDirectory scratch;
  FakeCommitSteps steps{scratch.Path()};
  ReportGroupCommitter committer;
  std::vector<std::thread> threads;
  std::mutex lock;
  std::map<std::string, std::string> failures;         // file name -> what its Commit raised
  std::map<std::string, std::size_t> flushesAtReturn;  // file name -> flushes begun by then
};

using Steps = std::vector<std::string>;

// Alone, a file is committed by its own caller: a flush of its data, the move, a flush of its name.
TEST(ReportGroupCommitterTest, FileAloneIsCommittedAtOnce) {
  struct Case {
    CommitFlush flush;
    Steps steps;
  };
  for (const Case& c : {Case{CommitFlush::kFiles, {"data a", "folder reports"}},
                        Case{CommitFlush::kVolume, {"volume a", "volume reports"}}}) {
    SCOPED_TRACE(c.steps.front());
    CommitterFixture fixture(c.flush);
    fixture.Commit("reports", "a");  // on this thread: nothing else could run the commit
    EXPECT_TRUE(fixture.failures.empty());
    EXPECT_EQ(fixture.In("reports"), (Files{{"a", "content of a"}}));
    EXPECT_TRUE(fixture.In("tmp").empty());
    EXPECT_EQ(fixture.steps.Steps(), c.steps);
    const std::vector<std::set<std::string>> held = fixture.steps.Held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0],
              (std::set<std::string>{"tmp", "tmp/a", "reports", "copies", "other", "other-tmp"}));
    EXPECT_EQ(held[1].count("reports/a"), 1u);
  }
}

// While "first" is held in its commit's flush, "b" to "e" arrive for two folders.
void CommitFourBehindTheFirst(CommitterFixture& fixture) {
  fixture.WhileACommitRuns(
      [&] {
        fixture.Start("reports", "b");
        fixture.Start("copies", "c");
        fixture.Start("reports", "d");
        fixture.Start("copies", "e");
      },
      4);
  EXPECT_TRUE(fixture.failures.empty());
}

// Each of the five in its folder, in the order the contract holds, and no temporary file left.
void ExpectAllFivePublishedInOrder(CommitterFixture& fixture) {
  fixture.ExpectNamesMovedOntoDurableDataAndFlushedBeforeReturn(
      {{"first", "reports"}, {"b", "reports"}, {"c", "copies"}, {"d", "reports"}, {"e", "copies"}});
  EXPECT_EQ(fixture.In("reports").size(), 3u);
  EXPECT_EQ(fixture.In("copies"), (Files{{"c", "content of c"}, {"e", "content of e"}}));
  EXPECT_TRUE(fixture.In("tmp").empty());
}

// While one commit flushes, four more files arrive for two folders: one flush makes the first
// file's name and the data of all four durable, one more their names. No name is moved before its
// data was flushed, and no caller returns before a flush that saw its name.
TEST(ReportGroupCommitterTest, FilesArrivingDuringAVolumeCommitShareTheNext) {
  CommitterFixture fixture(CommitFlush::kVolume);
  CommitFourBehindTheFirst(fixture);
  const Steps steps = fixture.steps.Steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], "volume first");
  EXPECT_TRUE(
      std::set<std::string>({"volume b", "volume c", "volume d", "volume e"}).count(steps[1]))
      << steps[1];
  EXPECT_TRUE(steps[2] == "volume reports" || steps[2] == "volume copies") << steps[2];
  ExpectAllFivePublishedInOrder(fixture);
}

// While one commit flushes its folder, four more files arrive for two folders, each flushing its
// own data first: the next commit moves all four and flushes each folder once. No name is moved
// before its data was flushed, and no caller returns before a flush that saw its name.
TEST(ReportGroupCommitterTest, FilesArrivingDuringAFilesCommitShareTheFolderFlushes) {
  CommitterFixture fixture(CommitFlush::kFiles);
  CommitFourBehindTheFirst(fixture);
  Steps steps = fixture.steps.Steps();
  ASSERT_EQ(steps.size(), 8u);
  EXPECT_EQ(Steps(steps.begin(), steps.begin() + 2), (Steps{"data first", "folder reports"}));
  std::sort(steps.begin() + 2, steps.begin() + 6);
  std::sort(steps.begin() + 6, steps.end());
  EXPECT_EQ(Steps(steps.begin() + 2, steps.end()),
            (Steps{"data b", "data c", "data d", "data e", "folder copies", "folder reports"}));
  ExpectAllFivePublishedInOrder(fixture);
}

// In one group: a file that fails alone is not published and only its caller hears of it; a
// volume whose flush fails fails every file written on it, none published, and every file moved
// onto it, which stays.
TEST(ReportGroupCommitterTest, EachCallerGetsItsOwnFailureOfAVolume) {
  CommitterFixture fixture(CommitFlush::kVolume);
  fixture.steps.FailFile("bad");
  fixture.steps.FailVolume(2);
  fixture.WhileACommitRuns(
      [&] {
        fixture.Start("reports", "bad");
        fixture.Start("reports", "good");
        fixture.Start("other", "moved");
        fixture.Start("reports", "far1", "other-tmp");
        fixture.Start("reports", "far2", "other-tmp");
      },
      4);  // "bad" fails before it queues
  EXPECT_EQ(fixture.failures, (std::map<std::string, std::string>{{"bad", "file failed"},
                                                                  {"moved", "volume failed"},
                                                                  {"far1", "volume failed"},
                                                                  {"far2", "volume failed"}}));
  EXPECT_EQ(fixture.In("reports"),
            (Files{{"first", "content of first"}, {"good", "content of good"}}));
  EXPECT_EQ(fixture.In("other"), (Files{{"moved", "content of moved"}}));
  EXPECT_TRUE(fixture.In("tmp").empty());
  EXPECT_TRUE(fixture.In("other-tmp").empty());
}

// In one group: a file whose data flush fails is not published and only its caller hears of it;
// a folder whose flush fails fails every file moved into it, which stays, and no other.
TEST(ReportGroupCommitterTest, EachCallerGetsItsOwnFailureOfItsFileOrFolder) {
  CommitterFixture fixture(CommitFlush::kFiles);
  fixture.steps.FailFile("bad");
  fixture.steps.FailFolder("other");
  fixture.WhileACommitRuns(
      [&] {
        fixture.Start("reports", "bad");
        fixture.Start("reports", "good");
        fixture.Start("other", "moved1");
        fixture.Start("other", "moved2", "other-tmp");
      },
      3);  // "bad" fails before it queues
  EXPECT_EQ(fixture.failures,
            (std::map<std::string, std::string>{
                {"bad", "data failed"}, {"moved1", "folder failed"}, {"moved2", "folder failed"}}));
  EXPECT_EQ(fixture.In("reports"),
            (Files{{"first", "content of first"}, {"good", "content of good"}}));
  EXPECT_EQ(fixture.In("other"),
            (Files{{"moved1", "content of moved1"}, {"moved2", "content of moved2"}}));
  EXPECT_TRUE(fixture.In("tmp").empty());
  EXPECT_TRUE(fixture.In("other-tmp").empty());
}

// In one group: a file that cannot be moved onto its target (a folder that holds a file) fails
// after its retries, its temporary file deleted and the folder left as it was; only its caller
// hears of it, and the other file is published.
TEST(ReportGroupCommitterTest, AFailedMoveReachesItsCallerAlone) {
  for (const CommitFlush flush : {CommitFlush::kFiles, CommitFlush::kVolume}) {
    SCOPED_TRACE(flush == CommitFlush::kFiles ? "files" : "volume");
    FakeClock clock;
    clock.SetAdvanceOnWait(true);  // the retries' pauses pass at once
    const ScopedClock installed(clock);
    CommitterFixture fixture(flush);
    std::filesystem::create_directories(fixture.scratch.Path("reports/blocked"));
    WriteFile(fixture.scratch.Path("reports/blocked/inside"), "kept");
    fixture.WhileACommitRuns(
        [&] {
          fixture.Start("reports", "blocked");
          fixture.Start("reports", "good");
        },
        2);
    ASSERT_EQ(fixture.failures.size(), 1u);
    EXPECT_EQ(fixture.failures.count("blocked"), 1u);
    EXPECT_EQ(FilesIn(fixture.scratch.Path("reports/blocked")), (Files{{"inside", "kept"}}));
    EXPECT_TRUE(fixture.In("tmp").empty());
    EXPECT_EQ(fixture.flushesAtReturn.count("good"), 1u);
  }
}

// A move onto another volume: that volume is the one flushed for the name.
TEST(ReportGroupCommitterTest, AFolderOnAnotherVolumeHasItsVolumeFlushed) {
  CommitterFixture fixture(CommitFlush::kVolume);
  fixture.Commit("other", "a");
  EXPECT_TRUE(fixture.failures.empty());
  EXPECT_EQ(fixture.In("other"), (Files{{"a", "content of a"}}));
  EXPECT_EQ(fixture.steps.Steps(), (Steps{"volume a", "volume other"}));
}

}  // namespace
