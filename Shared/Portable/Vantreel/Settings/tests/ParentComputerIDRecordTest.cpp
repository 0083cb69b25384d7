#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kParent[] = "https://parent.example:52311";

bool AnyURLIsTheParent(UText<UTF8>) { return true; }
bool NoURLIsTheParent(UText<UTF8>) { return false; }

// The relay's parent for IsTheParent, as a switch sets it.
std::string theParent;
bool IsTheParent(UText<UTF8> url) { return url.View() == theParent; }

ParentComputerIDLookup FirstUse(UText<UTF8> url, std::uint64_t offered) {
  return RecordParentComputerIDOnFirstUse(url, offered, &AnyURLIsTheParent);
}

std::string RecordFile() { return ParentComputerIDFileLocation().Text().StdString(); }

void WriteRecordFile(const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(RecordFile()).parent_path());
  WriteFile(RecordFile(), bytes);
}

// The record lines of the file, comments left out.
std::vector<std::string> RecordLines() {
  std::vector<std::string> lines;
  const std::string text = ReadFile(RecordFile());
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line[0] != '#') {
      lines.push_back(line);
    }
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

void SetOld(const char* variable, const std::string& value) {
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPRequester", variable, value));
}

bool HasOld(const char* variable) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  BuildConfigurationLocation(kClientSettings, "VYDRelay", "HTTPRequester", variable, keyPath,
                             valueName);
  const std::string hive =
      ReadFile(MachineStateRoot().Text().StdString() + "/registry/HKEY_LOCAL_MACHINE.reg");
  return hive.find(keyPath.Text().StdString() + "]") != std::string::npos;
}

// The first use records; later offers of another ID get the recorded one; the record holds for
// its URL alone, and a URL that is no longer the relay's parent is never recorded.
TEST(ParentComputerIDRecordTest, TheFirstUseRecordsForItsURLAlone) {
  ScratchDirectory scratch;
  EXPECT_EQ(RecordedParentComputerID(kParent), std::nullopt);

  ParentComputerIDLookup first = FirstUse(kParent, 1010);
  EXPECT_EQ(first.computerID, 1010u);
  EXPECT_TRUE(first.recordedNow);
  ParentComputerIDLookup later = FirstUse(kParent, 777);
  EXPECT_EQ(later.computerID, 1010u);
  EXPECT_FALSE(later.recordedNow);
  EXPECT_EQ(RecordedParentComputerID(kParent), 1010u);
  EXPECT_EQ(RecordedParentComputerID("https://parent.example:52312"), std::nullopt);
  EXPECT_EQ(RecordedParentComputerID(""), std::nullopt);

  EXPECT_EQ(RecordParentComputerIDOnFirstUse("https://other.example", 42, &NoURLIsTheParent)
                .computerID,
            std::nullopt);
  EXPECT_EQ(RecordedParentComputerID("https://other.example"), std::nullopt);
  // A URL that cannot be a line of the file is never recorded.
  for (const std::string& url : {std::string(""), std::string("https://a b"),
                                 "https://" + std::string(kMostURLBytes, 'a')}) {
    EXPECT_EQ(FirstUse(url, 5).computerID, std::nullopt);
  }
  EXPECT_THAT(RecordLines(), ElementsAre(std::string("1010 ") + kParent));
}

// One parent is one record whichever spelling met it: the scheme and host in any letter case, the
// default port spelled or not. A line written in one spelling holds for every other, a first use
// in another spelling finds it (so a stolen certificate there is refused), and what is recorded
// is written as the key. Another port is another parent.
TEST(ParentComputerIDRecordTest, OneParentIsOneRecordWhateverItsSpelling) {
  const struct {
    const char* stored;  // a line of the file as it was written
    const char* asked;
    bool same;
  } cases[] = {
      {"https://Relay.Example:53293", "https://relay.example:53293", true},
      {"https://relay.example:53293", "HTTPS://RELAY.EXAMPLE:53293", true},
      {"https://relay.example:443", "https://relay.example", true},
      {"https://relay.example", "https://Relay.Example:0443", true},
      {"https://relay.example:", "https://relay.example", true},
      {"http://relay.example:80", "HTTP://relay.example", true},
      {"https://[FE80::1]:443", "https://[fe80::1]", true},
      {"https://relay.example:80", "https://relay.example", false},
      {"https://relay.example:53293", "https://relay.example:53294", false},
      {"http://relay.example", "https://relay.example", false},
      {"https://[fe80::1:443]", "https://[fe80::1]", false},
      {"https://relay.example:53293", "https://relay.example.other:53293", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " asked as " + c.asked);
    ScratchDirectory scratch;
    WriteRecordFile(std::string("7 ") + c.stored + "\n");
    EXPECT_EQ(RecordedParentComputerID(c.asked), c.same ? std::optional<std::uint64_t>(7)
                                                        : std::nullopt);
    const ParentComputerIDLookup stolen = FirstUse(c.asked, 9999);
    EXPECT_EQ(stolen.computerID, c.same ? 7u : 9999u);
    EXPECT_EQ(RecordLines().size(), c.same ? 1u : 2u);
    EXPECT_EQ(RecordedParentComputerID(c.stored), 7u);
  }
  // A first use writes the key; the file read back holds one line for both spellings.
  ScratchDirectory scratch;
  EXPECT_EQ(FirstUse("HTTPS://Relay.Example:443", 5).computerID, 5u);
  EXPECT_EQ(FirstUse("https://relay.example", 6).computerID, 5u);
  EXPECT_THAT(RecordLines(), ElementsAre("5 https://relay.example"));
  const ParentComputerIDList twice =
      ParseParentComputerIDList("1 https://Relay.Example:443\n2 https://relay.example\n");
  EXPECT_EQ(twice.entries, (std::vector<ParentComputerIDEntry>{{1, "https://Relay.Example:443"}}));
}

// The relay switches between parents, each met with its own computer's certificate; at the end a
// stolen certificate of the deployment (another ComputerID) answers at the current parent's URL:
// refused wherever that URL was met before, however the relay came back to it.
TEST(ParentComputerIDRecordTest, AStolenCertificateIsRefusedWhereverItsURLWasMetBefore) {
  constexpr std::uint64_t kStolen = 9999;
  const struct {
    const char* name;
    std::vector<std::string> parents;  // in the order they became the parent
    std::optional<std::uint64_t> answer;  // to the stolen certificate at the last
  } cases[] = {
      {"SToTToS", {"https://s:52311", "https://t:52311", "https://s:52311"}, 1},
      {"SToTToT", {"https://s:52311", "https://t:52311", "https://t:52311"}, 2},
      {"SToS", {"https://s:52311", "https://s:52311"}, 1},
      {"SToTToUMetNever", {"https://s:52311", "https://t:52311", "https://u:52311"}, kStolen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    const std::vector<std::string> ids = {"https://s:52311", "https://t:52311"};
    for (std::size_t i = 0; i + 1 < c.parents.size(); ++i) {
      theParent = c.parents[i];
      const std::uint64_t own = theParent == ids[0] ? 1 : 2;
      EXPECT_EQ(RecordParentComputerIDOnFirstUse(theParent, own, &IsTheParent).computerID, own);
    }
    theParent = c.parents.back();
    const ParentComputerIDLookup stolen =
        RecordParentComputerIDOnFirstUse(theParent, kStolen, &IsTheParent);
    EXPECT_EQ(stolen.computerID, c.answer);
    EXPECT_EQ(stolen.recordedNow, c.answer == kStolen);
  }
}

// The most recent parents are kept: a parent used again moves to the front, and the oldest beyond
// the limit is forgotten with a line.
TEST(ParentComputerIDRecordTest, TheMostRecentParentsAreKept) {
  ScratchDirectory scratch;
  const auto url = [](std::size_t i) { return "https://p" + std::to_string(i) + ":52311"; };
  for (std::size_t i = 0; i < kMostParents; ++i) {
    theParent = url(i);
    ASSERT_TRUE(RecordParentComputerIDOnFirstUse(theParent, i, &IsTheParent).recordedNow);
  }
  theParent = url(0);
  EXPECT_EQ(RecordParentComputerIDOnFirstUse(theParent, 777, &IsTheParent).computerID, 0u);
  const LogRecorder log{kCriticalChannel};
  theParent = url(kMostParents);
  ASSERT_TRUE(RecordParentComputerIDOnFirstUse(theParent, 100, &IsTheParent).recordedNow);
  EXPECT_EQ(RecordedParentComputerID(url(0)), 0u);
  EXPECT_EQ(RecordedParentComputerID(url(1)), std::nullopt);
  EXPECT_EQ(RecordedParentComputerID(url(2)), 2u);
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre("The parent record file keeps 16 parent relays: forgot ComputerID 1 "
                          "of the parent relay at " +
                          url(1)));
  const std::vector<std::string> lines = RecordLines();
  ASSERT_EQ(lines.size(), kMostParents);
  EXPECT_EQ(lines[0], "100 " + url(kMostParents));
  EXPECT_EQ(lines[1], "0 " + url(0));
}

// A relay upgraded in place keeps the parent it pinned in the one-pair settings of earlier
// versions: the pair moves into the file and the settings go. A pair that is no record is dropped;
// a file that already holds the URL (a crash after the move) keeps its own.
TEST(ParentComputerIDRecordTest, TheEarlierRecordIsTakenOver) {
  const struct {
    const char* name;
    std::string id, url, file;
    std::optional<std::uint64_t> recorded;  // for kParent afterwards
  } cases[] = {
      {"Pair", "1010", kParent, "", 1010},
      {"PairBesideAFile", "1010", kParent, "42 https://other.example\n", 1010},
      {"PairAlreadyMoved", "1010", kParent, std::string("1010 ") + kParent + "\n", 1010},
      {"FileWins", "1010", kParent, std::string("77 ") + kParent + "\n", 77},
      {"IDWithoutURL", "1010", "", "", std::nullopt},
      {"URLWithoutID", "", kParent, "", std::nullopt},
      {"IDNotANumeral", "10x", kParent, "", std::nullopt},
      {"IDTooLarge", "18446744073709551616", kParent, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    SetOld("ParentComputerID", c.id);
    SetOld("ParentComputerIDURL", c.url);
    if (!c.file.empty()) {
      WriteRecordFile(c.file);
    }
    EXPECT_EQ(RecordedParentComputerID(kParent), c.recorded);
    EXPECT_FALSE(HasOld("ParentComputerID"));
    EXPECT_FALSE(HasOld("ParentComputerIDURL"));
    if (c.recorded) {
      EXPECT_EQ(FirstUse(kParent, 5).computerID, c.recorded);
    }
    if (c.file.find("other") != std::string::npos) {
      EXPECT_EQ(RecordedParentComputerID("https://other.example"), 42u);
    }
  }
}

// A record file damaged by hand keeps what it can: its good lines hold, each damaged state is said
// once with its line numbers, and a URL whose line is lost is met anew.
TEST(ParentComputerIDRecordTest, ADamagedLineIsSaidOnceAndSkipped) {
  ScratchDirectory scratch;
  WriteRecordFile("# comment\n\n1010 " + std::string(kParent) + "\r\n12x https://lost.example\n" +
                  "https://nothing.example\n\t42\thttps://other.example  \n");
  const LogRecorder log{kCriticalChannel};
  EXPECT_EQ(RecordedParentComputerID(kParent), 1010u);
  EXPECT_EQ(RecordedParentComputerID("https://other.example"), 42u);
  EXPECT_EQ(RecordedParentComputerID("https://lost.example"), std::nullopt);
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre("The parent record file " + RecordFile() +
                          " has lines that cannot be read (4, 5): a parent relay at a URL they "
                          "held is accepted on first use again"));
  EXPECT_EQ(FirstUse("https://lost.example", 5).computerID, 5u);
  EXPECT_THAT(RecordLines(), ElementsAre("5 https://lost.example", std::string("1010 ") + kParent,
                                         "42 https://other.example"));
}

// A record file that cannot be read at all holds no record and is never written over: no parent is
// taken by its ComputerID alone until an admin mends it, as one line says.
TEST(ParentComputerIDRecordTest, AnUnreadableFileAcceptsNoParentByItsComputerID) {
  const struct {
    const char* name;
    std::string file;  // empty: a directory in its place
    bool failingReads;
    std::string said;
  } cases[] = {
      {"TooLarge", std::string("1010 ") + kParent + "\n" + std::string(kMostFileBytes, '#'), false,
       "is larger than 65536 bytes"},
      {"ADirectory", "", false, "FilePermissionError"},
      {"FailingReads", std::string("1010 ") + kParent + "\n", true, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    if (c.file.empty()) {
      std::filesystem::create_directories(RecordFile());
    } else {
      WriteRecordFile(c.file);
    }
    std::optional<FailingReads> failing;
    if (c.failingReads) {
      failing.emplace(ParentComputerIDFileLocation());
    }
    const LogRecorder log{kCriticalChannel};
    EXPECT_EQ(RecordedParentComputerID(kParent), std::nullopt);
    EXPECT_EQ(FirstUse(kParent, 1010).computerID, std::nullopt);
    EXPECT_EQ(FirstUse("https://new.example", 5).computerID, std::nullopt);
    ASSERT_EQ(log.LinesOn(kCriticalChannel).size(), 1u);
    EXPECT_THAT(log.LinesOn(kCriticalChannel)[0],
                HasSubstr("Cannot read the parent record file " + RecordFile()));
    EXPECT_THAT(log.LinesOn(kCriticalChannel)[0], HasSubstr(c.said));
    EXPECT_THAT(log.LinesOn(kCriticalChannel)[0],
                HasSubstr("No parent relay is accepted by its ComputerID until it can be read"));
    failing.reset();
    if (!c.file.empty()) {
      EXPECT_EQ(ReadFile(RecordFile()), c.file);
    }
  }
}

// A record that cannot be kept holds for nothing: a write whose flush fails answers none and
// leaves the file as it was, with no temporary file beside it.
TEST(ParentComputerIDRecordTest, AFailedWriteRecordsNothing) {
  ScratchDirectory scratch;
  ASSERT_TRUE(FirstUse(kParent, 1010).recordedNow);
  const std::string before = ReadFile(RecordFile());
  {
    const FailingFlushes failing(1, EIO);
    const LogRecorder log{kCriticalChannel};
    EXPECT_EQ(FirstUse("https://other.example", 42).computerID, std::nullopt);
    ASSERT_EQ(log.LinesOn(kCriticalChannel).size(), 1u);
    EXPECT_THAT(log.LinesOn(kCriticalChannel)[0],
                HasSubstr("Cannot write the parent record file " + RecordFile() + ": "));
  }
  EXPECT_EQ(ReadFile(RecordFile()), before);
  EXPECT_EQ(RecordedParentComputerID("https://other.example"), std::nullopt);
  for (const auto& entry : std::filesystem::directory_iterator(scratch.Path("registry"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tarvok")) << entry.path();
  }
}

// The file's text: what is written reads back as it was; comments, blanks, CR LF, duplicates (the
// first counts) and lines beyond the limit are read as documented.
TEST(ParentComputerIDRecordTest, TheFileTextReadsBackAsWritten) {
  const std::vector<ParentComputerIDEntry> entries = {
      {18446744073709551615u, "https://[fe80::1%25eth0]:52311"}, {0, "https://relay.example"}};
  const ParentComputerIDList again = ParseParentComputerIDList(FormatParentComputerIDList(entries));
  EXPECT_EQ(again.entries, entries);
  EXPECT_THAT(again.unreadableLines, IsEmpty());

  std::string many = "1 https://a\n2 https://a\n";
  for (std::size_t i = 0; i < kMostParents + 3; ++i) {
    many += std::to_string(i) + " https://p" + std::to_string(i) + "\n";
  }
  const ParentComputerIDList read = ParseParentComputerIDList(many + "18446744073709551616 x\n");
  ASSERT_EQ(read.entries.size(), kMostParents);
  EXPECT_EQ(read.entries[0], (ParentComputerIDEntry{1, "https://a"}));
  EXPECT_EQ(read.entries[1], (ParentComputerIDEntry{0, "https://p0"}));
  EXPECT_THAT(read.unreadableLines,
              ElementsAre(static_cast<std::uint32_t>(kMostParents + 3 + 3)));
}

// First uses on many threads at once record one ID, and every thread is answered that one.
TEST(ParentComputerIDRecordTest, FirstUsesAtOnceAgreeOnOneID) {
  ScratchDirectory scratch;
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::vector<std::optional<std::uint64_t>> answers(kThreads);
  std::atomic<int> recorders{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) {
        std::this_thread::yield();
      }
      const ParentComputerIDLookup lookup = FirstUse(kParent, static_cast<std::uint64_t>(100 + i));
      answers[static_cast<std::size_t>(i)] = lookup.computerID;
      recorders += lookup.recordedNow ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(recorders, 1);
  const std::set<std::optional<std::uint64_t>> distinct(answers.begin(), answers.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ(*distinct.begin(), RecordedParentComputerID(kParent));
}

}  // namespace
