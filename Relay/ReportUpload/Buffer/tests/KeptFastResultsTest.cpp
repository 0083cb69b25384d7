#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Buffer/KeptFastResults.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/HTTP/FixedBodySizeLimit.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

QueryResultEntry Entry(std::uint32_t kind, const std::string& text, const char* poster) {
  QueryResultEntry entry{kind, CopiedUString<UTF8>(text)};
  if (poster != nullptr) {
    entry.owner = ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>(poster)));
  }
  return entry;
}

// Each entry as "{kind}|{poster or -}|{text}".
std::vector<std::string> Described(const QueryResultQueue::Entries& entries) {
  std::vector<std::string> described;
  for (const QueryResultEntry& entry : entries) {
    described.push_back(std::to_string(entry.kind) + "|" +
                        (entry.owner ? entry.owner->Text().Text().StdString() : "-") + "|" +
                        entry.text.Text().StdString());
  }
  return described;
}

QueryResultQueue::Entries Sample() {
  QueryResultQueue::Entries entries;
  entries.push_back(Entry(0, "plain result", "10.1.0.7"));
  entries.push_back(Entry(1, std::string("##SC001\0\x01\xff bytes", 17), "2001:db8:1:2::5"));
  entries.push_back(Entry(0, "-", nullptr));
  entries.push_back(Entry(0, "of the relay's own machine", "127.0.0.1"));
  return entries;
}

// What is kept reads back as it was: kinds, posters (none, IPv4, IPv6 /64), any bytes, in order.
TEST(KeptFastResultsTest, WhatIsKeptReadsBackAsItWas) {
  const QueryResultQueue::Entries entries = Sample();
  const KeptFastResults::Parsed parsed =
      KeptFastResults::Parse(KeptFastResults::Format(entries), UINT64_MAX);
  EXPECT_TRUE(parsed.whole) << parsed.fault;
  EXPECT_EQ(parsed.dropped, 0u);
  EXPECT_EQ(Described(parsed.entries), Described(entries));
}

// A file cut short anywhere, or malformed, keeps the results read before the fault and says why;
// results past the limit are dropped, counted.
TEST(KeptFastResultsTest, AFileCutShortOrMalformedKeepsWhatCameBefore) {
  const std::string whole = KeptFastResults::Format(Sample());
  // Where each record ends: the file of the first k results.
  std::vector<std::size_t> ends;
  QueryResultQueue::Entries some;
  ends.push_back(KeptFastResults::Format(some).size());
  for (const QueryResultEntry& entry : Sample()) {
    some.push_back(entry);
    ends.push_back(KeptFastResults::Format(some).size());
  }
  const std::string first = whole.substr(0, ends[1]);
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const KeptFastResults::Parsed parsed = KeptFastResults::Parse(whole.substr(0, length), 1000);
    const std::size_t complete = static_cast<std::size_t>(std::count_if(
        ends.begin() + 1, ends.end(), [&](std::size_t end) { return end <= length; }));
    EXPECT_EQ(parsed.whole, std::find(ends.begin(), ends.end(), length) != ends.end());
    EXPECT_EQ(parsed.entries.size(), complete);
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t kept;
    const char* fault;
  };
  const std::string eight(8, '\0');
  const Case cases[] = {
      {"NoMagic", "##KQ002\n", 0, "it does not begin as such a file"},
      {"UnknownKind", first + std::string("\x02\x00", 2) + eight, 1,
       "a record has an unknown kind"},
      {"NoPoster", first + std::string("\x00\x04zzzz", 6) + eight, 1, "a record names no poster"},
      {"LengthPastTheEnd",
       first + std::string("\x00\x00", 2) + std::string(7, '\0') + "\x05" + "ab", 1,
       "a record is cut short"},
      {"HugeLength", first + std::string("\x00\x00", 2) + std::string(8, '\xff'), 1,
       "a record is cut short"},
      {"EmptyResult", first + std::string("\x00\x00", 2) + eight + "\x00\x00" + eight, 1,
       "a record holds no result"},
      {"ZeroFilledTail", first + std::string(4096, '\0'), 1, "a record holds no result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeptFastResults::Parsed parsed = KeptFastResults::Parse(c.bytes, UINT64_MAX);
    EXPECT_FALSE(parsed.whole);
    EXPECT_EQ(parsed.fault, c.fault);
    EXPECT_EQ(parsed.entries.size(), c.kept);
  }
  // The limit: the first three weigh 12 + 17 + 1 + 3 x 84 = 282 bytes.
  const KeptFastResults::Parsed limited = KeptFastResults::Parse(whole, 282);
  EXPECT_TRUE(limited.whole);
  EXPECT_EQ(limited.entries.size(), 3u);
  EXPECT_EQ(limited.dropped, 1u);
}

// A stop keeps what the queue holds in a file only the relay's account reads and takes it out of
// the queue; a start queues it again, each result its poster's again, and removes the file, so
// that a second start queues nothing; an empty queue keeps no file.
TEST(KeptFastResultsTest, AStopKeepsTheQueueAndTheNextStartQueuesItOnce) {
  LogRecorder log{kCriticalChannel};
  ScratchDirectory scratch;
  FixedBodySizeLimit bodyLimit{100ull << 20};
  const FileLocation directory = scratch.Location();
  {
    QueryResultQueue queue{bodyLimit};
    for (QueryResultEntry& entry : Sample()) {
      if (!entry.owner) {
        queue.Append(std::move(entry));  // nobody's, as one queued before a start
        continue;
      }
      QueryResultQueue::Reservation room = queue.Reserve(entry.Weight(), entry.owner->Address());
      queue.Append(std::move(entry), room);
    }
    EXPECT_EQ(KeptFastResults::Keep(queue, directory), 4u);
    EXPECT_EQ(queue.TotalBytes(), 0u);
    EXPECT_EQ(queue.OwnedBytesForTest(), 0u);
  }
  const std::string file = scratch.Path(KeptFastResults::kFileName);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(
      log.WaitForLineContaining("Fast results queue: kept 4 fast results the parent had "
                                "not taken in " +
                                file + ": they are posted after the next start"));

  QueryResultQueue queue{bodyLimit};
  EXPECT_EQ(KeptFastResults::Restore(queue, directory), 4u);
  EXPECT_EQ(::stat(file.c_str(), &status), -1) << "removed once queued";
  const QueryResultQueue::Entries again = queue.Take(0);
  EXPECT_EQ(Described(again), Described(Sample()));
  QueryResultQueue::Entries back(again);
  queue.PutBack(std::move(back));
  EXPECT_EQ(queue.OwnedBytesForTest(), queue.TotalBytes() - 1 - QueryResultEntry::kOverheadBytes)
      << "each its poster's again, the nobody's one nobody's";
  EXPECT_EQ(KeptFastResults::Restore(queue, directory), 0u) << "a second start queues nothing";
  QueryResultQueue empty{bodyLimit};
  EXPECT_EQ(KeptFastResults::Keep(empty, directory), 0u);
  EXPECT_EQ(::stat(file.c_str(), &status), -1);
}

// A file with a malformed tail: what came before the fault is queued once, the file moved out of
// the way first (renamed aside, for whoever wants to see it), so no later start queues any of it
// again; the lines count "1 fast result".
TEST(KeptFastResultsTest, AMalformedTailIsQueuedOnceAndTheFileSetAside) {
  LogRecorder log{kCriticalChannel};
  ScratchDirectory scratch;
  FixedBodySizeLimit bodyLimit{100ull << 20};
  QueryResultQueue::Entries one;
  one.push_back(Entry(0, "the one result", "10.1.0.7"));
  const std::string bytes =
      KeptFastResults::Format(one) + std::string("\x02\x00", 2) + std::string(8, '\0');
  WriteFile(scratch.Path(KeptFastResults::kFileName), bytes);
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    QueryResultQueue queue{bodyLimit};
    EXPECT_EQ(KeptFastResults::Restore(queue, scratch.Location()), start == 0 ? 1u : 0u);
    EXPECT_EQ(queue.Take(0).size(), start == 0 ? 1u : 0u);
    struct stat status {};
    EXPECT_EQ(::stat(scratch.Path(KeptFastResults::kFileName).c_str(), &status), -1);
  }
  EXPECT_EQ(ReadFile(scratch.Path(KeptFastResults::kUnreadFileName)), bytes);
  EXPECT_TRUE(log.WaitForLineContaining("could not be read past 1 fast result (a record has an "
                                        "unknown kind): the rest is dropped, and the file kept as "));
  EXPECT_TRUE(log.WaitForLineContaining(
      "Fast results queue: 1 fast result kept at the last stop is queued again for the parent"));
  QueryResultQueue queue{bodyLimit};
  QueryResultQueue::Reservation room = queue.Reserve(100, IPAddress::Parse(UText<UTF8>("10.1.0.7")));
  queue.Append(Entry(0, "kept", nullptr), room);
  EXPECT_EQ(KeptFastResults::Keep(queue, scratch.Location()), 1u);
  EXPECT_TRUE(log.WaitForLineContaining("Fast results queue: kept 1 fast result the parent had "
                                        "not taken in "));
}

}  // namespace
