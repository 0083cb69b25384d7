#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Buffer/PosterNameMark.h"
#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Forwarding/SetAsideLines.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/Relay/ForwarderTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

struct SetAsideFixture {
  std::string Debug() const { return locations.BufferPath() + "/Debug"; }
  void Write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(Debug());
    std::ofstream(Debug() + "/" + name, std::ios::binary) << content;
  }
  std::vector<std::string> Listed(SetAsideBatches::Road road) {
    std::vector<std::string> names;
    for (const FileLocation& batch : setAside.List(road)) {
      names.push_back(batch.NameText().Text().StdString());
    }
    return names;
  }

  ScratchDirectory scratch;
  TestFileLocations locations{scratch.Path("relay")};
  TestForwardingSettings settings;
  VolumeRoom room{[](const FileLocation&) { return VolumeSpace{1ull << 40, 1ull << 39}; }};
  SetAsideBatches setAside{locations, settings, room};
};

// Names count on past any name there, never replacing one, for both roads; the roads list their
// own batches in the order they were set aside, passing over other files of the debug directory.
TEST(SetAsideBatchesTest, NamesNeverReplaceAndEachRoadListsItsOwn) {
  SetAsideFixture fixture;
  fixture.Write("http400-02", "an older batch");
  fixture.Write("unreadable-0000000000000001", "a report");
  fixture.Write("http400-x", "not a batch");
  const FileLocation file = fixture.locations.GetTemporaryDirectory().Child(FileName("posted"));
  std::ofstream(file.Text().StdString(), std::ios::binary) << "from a file";
  EXPECT_EQ(fixture.setAside.Put(SetAsideBatches::Road::kReports, &file, UText<UTF8>(), 400)
                .NameText()
                .Text(),
            UText<UTF8>("http400-01"));
  EXPECT_EQ(fixture.setAside.Put(SetAsideBatches::Road::kReports, nullptr, "from memory", 400)
                .NameText()
                .Text(),
            UText<UTF8>("http400-03"));
  EXPECT_EQ(fixture.setAside.Put(SetAsideBatches::Road::kFastResults, nullptr, "fast", 200)
                .NameText()
                .Text(),
            UText<UTF8>("fast-http200-04"));
  const std::map<std::string, std::string> files = FilesIn(fixture.Debug());
  EXPECT_EQ(files.at("http400-01"), "from a file");
  EXPECT_EQ(files.at("http400-02"), "an older batch");
  EXPECT_EQ(files.at("http400-03"), "from memory");
  EXPECT_EQ(fixture.Listed(SetAsideBatches::Road::kReports),
            (std::vector<std::string>{"http400-01", "http400-02", "http400-03"}));
  EXPECT_EQ(fixture.Listed(SetAsideBatches::Road::kFastResults),
            std::vector<std::string>{"fast-http200-04"});
  EXPECT_EQ(FilesIn(fixture.locations.GetTemporaryDirectory().Text().StdString()).size(), 1u);
}

// A report is moved, not copied, under its own name after the status ("-2" after a name taken),
// and listed with the batches of its road; IsReport tells it from a batch of an earlier version.
TEST(SetAsideBatchesTest, AReportGoesAsideUnderItsOwnName) {
  SetAsideFixture fixture;
  fixture.Write("http400-0000000000000007", "taken already");
  fixture.Write("http400-01", "an older batch");
  std::filesystem::create_directories(fixture.locations.BufferPath() + "/ForwardingBufferDir");
  const FileLocation report(fixture.locations.BufferPath() + "/ForwardingBufferDir/0000000000000007");
  std::ofstream(report.Text().StdString(), std::ios::binary) << "the report";
  const FileLocation aside = fixture.setAside.PutReport(report, 400);
  EXPECT_EQ(aside.NameText().Text(), UText<UTF8>("http400-0000000000000007-2"));
  EXPECT_FALSE(report.Exists());
  EXPECT_EQ(FilesIn(fixture.Debug()).at("http400-0000000000000007-2"), "the report");
  EXPECT_EQ(fixture.Listed(SetAsideBatches::Road::kReports),
            (std::vector<std::string>{"http400-0000000000000007", "http400-0000000000000007-2",
                                      "http400-01"}));
  EXPECT_TRUE(SetAsideBatches::IsReport(aside));
  EXPECT_FALSE(SetAsideBatches::IsReport(FileLocation(fixture.Debug() + "/http400-01")));
  // Past the bound, the report stays where it was.
  fixture.settings.bufferMaxSize = 64;  // a bound of 32 bytes; the directory holds 37
  std::ofstream(report.Text().StdString(), std::ios::binary) << "the next report";
  EXPECT_THROW(fixture.setAside.PutReport(report, 400), SetAsideBoundReached);
  EXPECT_TRUE(report.Exists());
}

// The debug directory holds at most half of the report buffer's files and bytes with the batches
// set aside: past either, nothing is written.
TEST(SetAsideBatchesTest, TheBatchesSetAsideHoldAtMostHalfTheBuffer) {
  struct Case {
    const char* name;
    std::uint32_t maxCount;
    std::uint32_t maxSize;
  };
  for (const Case& c : {Case{"files", 4, 3145728}, Case{"bytes", 10000, 2 * 1000 + 2 * 10}}) {
    SCOPED_TRACE(c.name);
    SetAsideFixture fixture;
    fixture.settings.bufferMaxCount = c.maxCount;
    fixture.settings.bufferMaxSize = c.maxSize;
    fixture.Write("unreadable-0000000000000001", std::string(1000, 'r'));
    fixture.setAside.Put(SetAsideBatches::Road::kReports, nullptr, "first", 400);
    EXPECT_THROW(
        fixture.setAside.Put(SetAsideBatches::Road::kReports, nullptr, std::string(10, 's'), 400),
        SetAsideBoundReached);
    EXPECT_EQ(FilesIn(fixture.Debug()).size(), 2u);
    EXPECT_TRUE(FilesIn(fixture.locations.GetTemporaryDirectory().Text().StdString()).empty());
  }
}

// One client whose every fifth report the parent refuses for good, on a buffer of 96 KiB, with
// 2 KB reports, the buffer's usage told as the forwarder tells it: what is set aside stays its
// poster's under a name that carries it, so a restart charges it to that poster again; once
// Debug/ reaches its bound (its own reports filling it: 24 of 2 KiB, the 24th at its 120th post;
// or one of them left out at it: the fifth, at its 25th), that client's next report is refused at
// intake, while another /24's and the relay's own machine are taken.
TEST(SetAsideBatchesTest, APosterOfRefusedReportsIsTheOneRefusedAtTheBound) {
  struct Case {
    const char* name;
    std::size_t filler;  // bytes of Debug/ that are nobody's
    std::size_t setAside;
    bool leftOut;
    int refusedAt;  // the post, from 0, that intake refuses first
  };
  for (const Case& c : {Case{"ItsReportsFillDebug", 0, 24, false, 120},
                        Case{"OneOfThemIsLeftOut", 40 * 1024, 4, true, 25}}) {
    SCOPED_TRACE(c.name);
    SetAsideFixture fixture;
    FakeClock clock;
    ScopedClock installed(clock);
    fixture.settings.bufferMaxSize = 96 * 1024;
    if (c.filler != 0) {
      fixture.Write("unreadable-0000000000000001", std::string(c.filler, 'u'));
    }
    const FileLocation forwarding = fixture.locations.GetForwardingBufferDirectory();
    const FileLocation collection = fixture.locations.GetCollectionDirectory();
    const FileLocation debug = fixture.locations.GetDebugDirectory();
    std::optional<BufferDirectoryUsage> usage;
    usage.emplace();
    SetAsideBatches setAside(fixture.locations, fixture.settings, fixture.room, *usage);
    const auto post = [&](const char* from, const std::string& name) {
      std::optional<BufferDirectoryUsage::Reservation> room = usage->TryReserve(
          forwarding, collection, fixture.settings.bufferMaxCount, fixture.settings.bufferMaxSize,
          {.files = 1, .bytes = 2048, .bodyBytes = 2048}, IPAddress::Parse(UText<UTF8>(from)),
          nullptr, debug);
      if (!room) {
        return false;
      }
      EXPECT_TRUE(room->TryGrow(1, 2048));
      const FileLocation report = forwarding.Child(FileName(UText<UTF8>(name)));
      std::ofstream(report.Text().StdString(), std::ios::binary) << std::string(2048, 'r');
      room->Publish(report, 2048);
      EXPECT_TRUE(room->HandOver());
      return true;
    };
    std::size_t refused = 0;
    bool leftOut = false;
    int posted = 0;
    for (; posted < 1000; ++posted) {
      char name[17];
      std::snprintf(name, sizeof name, "%016x", posted);
      if (!post("10.1.0.1", name)) {
        break;
      }
      const FileLocation report = forwarding.Child(FileName(UText<UTF8>(name)));
      if (posted % 5 != 4) {
        std::filesystem::remove(report.Text().StdString());  // taken by the parent
        usage->Moved({report}, {});
        continue;
      }
      try {
        const FileLocation copy = setAside.PutReport(report, 400);
        usage->Moved({report}, {copy});
        ++refused;
      } catch (const SetAsideBoundReached&) {
        leftOut = true;
      }
    }
    EXPECT_EQ(refused, c.setAside);
    EXPECT_EQ(leftOut, c.leftOut);
    EXPECT_EQ(posted, c.refusedAt);
    EXPECT_FALSE(post("10.1.0.200", "0000000000010000"));
    EXPECT_TRUE(post("10.2.0.1", "0000000000010001"));
    EXPECT_TRUE(post("127.0.0.1", "0000000000010002"));
    std::size_t marked = 0;
    for (const FileLocation& item : setAside.List(SetAsideBatches::Road::kReports)) {
      marked += PosterNameMark::In(item.NameText().Text().View()) ==
                        ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>("10.1.0.1")))
                    ? 1
                    : 0;
    }
    EXPECT_EQ(marked, c.setAside);

    // A restart: the first walk charges what is set aside to its poster again.
    usage.emplace();
    EXPECT_TRUE(post("10.2.0.1", "0000000000010003"));
    EXPECT_EQ(usage->OwnedBy(IPAddress::Parse(UText<UTF8>("10.1.0.1"))),
              std::make_pair(std::uint64_t{c.setAside}, std::uint64_t{c.setAside * 2048}));
    if (!c.leftOut) {
      EXPECT_FALSE(post("10.1.0.1", "0000000000010004"));
    }
  }
}

// A pass over what is set aside that comes sooner than a spacing after the first of a spell was set
// aside, and finds it refused again, says the set-aside line of the spell before the refused-again
// one, each once.
TEST(SetAsideBatchesTest, WhatIsRefusedAgainIsSaidAfterItsSetAsideLine) {
  FakeClock clock;
  ScopedClock installed(clock);
  LogRecorder log{kCriticalChannel};
  SetAsideLines lines("reports");
  const SetAsideLines::Poster poster =
      AddressNetworks::WidestOf(ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>("10.1.0.1"))));
  const FileLocation copy("/relay/BufferDir/Debug/http400-01");
  const HeldRefusal refusal{400, "Unexpected HTTP response: 400 Bad Request"};
  lines.SetAside(poster, "0000000000000001", copy, 1, 100, refusal, UINT64_MAX);
  lines.Say(60, "1000 bytes (BufferDirectoryMaxSize)");
  EXPECT_TRUE(log.Lines().empty()) << "said with the others of its spell";
  clock.Advance(10'000'000);
  lines.RefusedAgain(poster, copy, refusal);
  lines.Say(60, "1000 bytes (BufferDirectoryMaxSize)");
  clock.Advance(60'000'000);
  lines.Say(60, "1000 bytes (BufferDirectoryMaxSize)");
  const std::vector<std::string> said = log.Lines();
  ASSERT_EQ(said.size(), 2u) << testing::PrintToString(said);
  EXPECT_NE(said[0].find("PostResultsForwarder: set aside 1 report of 10.1.0.0/24, the first "
                         "0000000000000001 as /relay/BufferDir/Debug/http400-01"),
            std::string::npos)
      << said[0];
  EXPECT_NE(said[1].find("PostResultsForwarder: the parent refused again 1 report of 10.1.0.0/24 "
                         "set aside before"),
            std::string::npos)
      << said[1];
}

}  // namespace
