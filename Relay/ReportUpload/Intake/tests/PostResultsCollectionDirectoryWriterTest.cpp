#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Intake/Errors.h"
#include "Relay/ReportUpload/Buffer/HeldReports.h"
#include "Relay/ReportUpload/Intake/PostResultsCollectionDirectoryWriter.h"
#include "Relay/ReportUpload/Intake/ReportGroupCommitter.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Files = std::map<std::string, std::string>;

// A report name: the number in 16 hexadecimal digits.
std::string FormatName(std::uint64_t number) {
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(number));
  return name;
}

// A scratch root with the report directories and a carbon copy directory holding an older copy.
struct WriterFixture {
  WriterFixture() : locations(scratch.Path()) {
    std::filesystem::create_directory(scratch.Path("copies"));
    WriteFile(scratch.Path("copies/0000000000000010"), "older copy");
    locations.SetCarbonCopyDirectory(scratch.Path("copies"));
  }
  void Store(const std::string& report, bool forwardAsIs) {
    ConstDataReader reader(report);
    TransferData(reader, writer->OpenReport(locations, forwardAsIs));
  }
  std::string Buffer() const { return locations.BufferPath(); }
  std::string Temporary() const { return Buffer() + "/TemporaryDir"; }
  std::string Forwarding() const { return Buffer() + "/ForwardingBufferDir"; }
  std::string Copies() const { return scratch.Path("copies"); }

  ScratchDirectory scratch;
  TestFileLocations locations;
  ReportGroupCommitter committer;
  WriteRoom::Uncounted room;
  std::optional<PostResultsCollectionDirectoryWriter> writer{std::in_place, committer, room};
};

TEST(PostResultsCollectionDirectoryWriterTest, PlainReportGetsACarbonCopyUnderItsName) {
  WriterFixture fixture;
  fixture.Store("first report", false);
  fixture.Store("forward me", true);
  fixture.Store("second report", false);
  // The copy directory's names count: the first report comes after its older copy.
  EXPECT_EQ(FilesIn(fixture.Buffer()),
            (Files{{"0000000000000011", "first report"}, {"0000000000000012", "second report"}}));
  EXPECT_EQ(FilesIn(fixture.Copies()), (Files{{"0000000000000010", "older copy"},
                                              {"0000000000000011", "first report"},
                                              {"0000000000000012", "second report"}}));
  EXPECT_EQ(FilesIn(fixture.Forwarding()), (Files{{"0000000000000001", "forward me"}}));
  EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
}

// Whatever fails before End, nothing is published and no temporary file stays behind; what was
// published before stays.
TEST(PostResultsCollectionDirectoryWriterTest, FailedReportLeavesNoFile) {
  const Files before{{"0000000000000011", "kept"}};
  {
    WriterFixture fixture;
    fixture.Store("kept", false);
    FailingAfterReader reader("ten bytes!");
    EXPECT_THROW(TransferData(reader, fixture.writer->OpenReport(fixture.locations, false)),
                 NoMoreData);
    fixture.Store("after", false);  // the writer goes on with the next report
    EXPECT_EQ(FilesIn(fixture.Buffer()),
              (Files{{"0000000000000011", "kept"}, {"0000000000000013", "after"}}));
    EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
    EXPECT_EQ(FilesIn(fixture.Copies()).size(), 3u);
  }
  {
    WriterFixture fixture;
    fixture.Store("kept", false);
    {
      const FailingFlushes failing(1, EIO);
      EXPECT_THROW(fixture.Store("not synced", false), std::exception);
    }
    fixture.writer.reset();  // the request ends: the copy begun for the failed report goes
    EXPECT_EQ(FilesIn(fixture.Buffer()), before);
    EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
    EXPECT_EQ(FilesIn(fixture.Copies()),
              (Files{{"0000000000000010", "older copy"}, {"0000000000000011", "kept"}}));
  }
}

// Commits through the real committer, noting whether each report was held from the forwarder when
// its commit began; with `failAfterMove`, fails as a later flush of the volume would, after the
// move.
class WatchingCommitter : public FileCommitter {
 public:
  explicit WatchingCommitter(HeldReports& held) : held_(held) {}
  void Commit(WindowsPlatform::FileWritingPath& path, const FileLocation& temporary,
              const FileLocation& target) override {
    if (target.Name().Text().StdString().size() == 16 &&
        target.Text().StdString().find("/copies/") == std::string::npos) {
      heldAtCommit.push_back(held_.IsHeld(target));  // a report's, not its carbon copy's
    }
    committer_.Commit(path, temporary, target);
    if (failAfterMove) {
      throw DiskFullError(target, ENOSPC);
    }
  }

  std::vector<bool> heldAtCommit;
  bool failAfterMove = false;

 private:
  HeldReports& held_;
  ReportGroupCommitter committer_;
};

// Each report is held from the forwarder before it is moved into place, until the writer goes;
// a report whose commit failed after its move is taken back with the others, so that the sender's
// retry of the whole body stores each report once.
TEST(PostResultsCollectionDirectoryWriterTest, AReportIsHeldBeforeItsMoveAndTakenBackAfterIt) {
  WriterFixture fixture;
  HeldReports held;
  WatchingCommitter committer(held);
  fixture.writer.emplace(committer, fixture.room, nullptr, &held);
  fixture.Store("first", false);
  committer.failAfterMove = true;
  EXPECT_THROW(fixture.Store("second", false), DiskFullError);
  EXPECT_EQ(FilesIn(fixture.Buffer()),
            (Files{{"0000000000000011", "first"}, {"0000000000000012", "second"}}));
  EXPECT_EQ(committer.heldAtCommit, (std::vector<bool>{true, true}));
  fixture.writer->WithdrawPublished();
  EXPECT_TRUE(FilesIn(fixture.Buffer()).empty());
  const FileLocation first(UText<UTF8>(fixture.Buffer() + "/0000000000000011"));
  EXPECT_TRUE(held.IsHeld(first));
  fixture.writer.reset();
  EXPECT_FALSE(held.IsHeld(first));
}

// The report is published before its copy; a copy that cannot be published fails the request
// without taking the report back.
TEST(PostResultsCollectionDirectoryWriterTest, LostCarbonCopyDirectoryFailsAfterPublishing) {
  FakeClock clock;  // the move's retry pauses pass at once
  clock.SetAdvanceOnWait(true);
  const ScopedClock installed(clock);
  WriterFixture fixture;
  DataReceiver& receiver = fixture.writer->OpenReport(fixture.locations, false);
  receiver.Begin();
  const std::string report = "report bytes";
  receiver.Write(report.data(), report.data() + report.size());
  std::filesystem::remove_all(fixture.Copies());
  EXPECT_THROW(receiver.End(), std::exception);
  EXPECT_EQ(FilesIn(fixture.Buffer()), (Files{{"0000000000000011", "report bytes"}}));
  EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
}

// With the request's reservation, every report and every byte beyond those held ahead grow it: a
// report that passes the count or byte limit is dropped with
// BufferDirectoryOverloaded, those before stay; growth within the limits goes on.
TEST(PostResultsCollectionDirectoryWriterTest, AReportPastTheBuffersLimitsIsDropped) {
  struct Case {
    const char* name;
    std::uint64_t maxCount, maxBytes, declared;
    std::vector<std::string> reports;
    std::size_t stored;  // the reports before the one dropped, or all
  };
  const Case cases[] = {
      {"OneReportTooMany", 2, 1000, 10, {"one", "two", "three"}, 2},
      {"BytesBeyondTheLimit", 10, 8, 4, {"1234", "5678", "9"}, 2},
      {"GrowthWithinTheLimits", 10, 100, 2, {"inflated", "more"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterFixture fixture;
    BufferDirectoryUsage usage;
    std::optional<BufferDirectoryUsage::Reservation> room = usage.TryReserve(
        FileLocation(fixture.Forwarding()), FileLocation(fixture.Buffer()), c.maxCount, c.maxBytes,
        {.files = 1, .bytes = c.declared, .bodyBytes = c.declared},
        IPAddress::Parse(UText<UTF8>("127.0.0.2")));
    ASSERT_TRUE(room);
    fixture.writer.emplace(fixture.committer, fixture.room, &*room);
    Files expected;
    std::uint64_t name = 0x11;  // after the older copy
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      if (i < c.stored) {
        fixture.Store(c.reports[i], false);
        expected[FormatName(name++)] = c.reports[i];
      } else {
        EXPECT_THROW(fixture.Store(c.reports[i], false), BufferDirectoryOverloaded);
      }
    }
    fixture.writer.reset();
    EXPECT_EQ(FilesIn(fixture.Buffer()), expected);
    EXPECT_TRUE(FilesIn(fixture.Temporary()).empty());
  }
}


// Walks the report buffer when the first commit (a report's) begins, before its move, as a walk
// that is due may while the request waits for the group commit.
class WalkingCommitter : public FileCommitter {
 public:
  WalkingCommitter(FakeClock& clock, BufferDirectoryUsage& usage, const WriterFixture& fixture)
      : clock_(clock), usage_(usage), fixture_(fixture) {}
  void Commit(WindowsPlatform::FileWritingPath& path, const FileLocation& temporary,
              const FileLocation& target) override {
    if (!walked_) {
      walked_ = true;
      clock_.Advance(BufferDirectoryUsage::kRescanInterval + 1);
      usage_.IsReportBufferOverLimit(FileLocation(fixture_.Forwarding()),
                                     FileLocation(fixture_.Buffer()), 100, 1'000'000);
    }
    committer_.Commit(path, temporary, target);
  }

 private:
  FakeClock& clock_;
  BufferDirectoryUsage& usage_;
  const WriterFixture& fixture_;
  ReportGroupCommitter committer_;
  bool walked_ = false;
};

// A walk that runs while a report is committed, before its move, does not see it: the report still
// counts (as the request's until it is in the buffer, then as the buffer's) while the reservation
// lives and after it ends, until a walk finds it.
TEST(PostResultsCollectionDirectoryWriterTest, AWalkDuringTheCommitLeavesTheReportCounted) {
  FakeClock clock;
  const ScopedClock installed(clock);
  WriterFixture fixture;
  BufferDirectoryUsage usage;
  WalkingCommitter committer(clock, usage, fixture);
  std::optional<BufferDirectoryUsage::Reservation> room = usage.TryReserve(
      FileLocation(fixture.Forwarding()), FileLocation(fixture.Buffer()), 100, 1'000'000,
      {.files = 1, .bytes = 5, .bodyBytes = 5}, IPAddress::Parse(UText<UTF8>("127.0.0.2")));
  ASSERT_TRUE(room);
  fixture.writer.emplace(committer, fixture.room, &*room);
  fixture.Store("12345", false);
  EXPECT_EQ(FilesIn(fixture.Buffer()), (Files{{"0000000000000011", "12345"}}));
  EXPECT_EQ(usage.FileCount(), 1u);
  fixture.writer.reset();
  room.reset();
  EXPECT_EQ(usage.FileCount(), 1u);
  EXPECT_EQ(usage.TotalBytes(), 5u);
}

}  // namespace
