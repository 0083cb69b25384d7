/*
 * Checks how ConnectList splits a setting into entries, matches hosts against them and bounds the
 * cost of matching. Each test builds a fresh list from one string and then asks about hosts, the
 * size, the logged patterns or the count of compared bytes. The expected values double as a
 * description of the matching rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/EDRRelay/ConnectList.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

struct MatchCase {
  const char* list;
  const char* host;
  ConnectListMatch match;
};

const MatchCase kMatchCases[] = {
    {"a.example;b.example:8443", "a.example", ConnectListMatch::kExact},
    {"a.example;b.example:8443", "x.b.example:8443", ConnectListMatch::kSuffix},
    {"a.example;b.example:8443", "b.example", ConnectListMatch::kNone},
    {"a.example;b.example:8443", "xb.example:8443", ConnectListMatch::kNone},
    {"a.example;b.example:8443", "a.example:443", ConnectListMatch::kNone},
    {"a.example;b.example:8443", "a.example:80", ConnectListMatch::kExact},
    {"a.example;b.example:8443", ".a.example", ConnectListMatch::kSuffix},
    {"https://svc.example", "svc.example:443", ConnectListMatch::kExact},
    {"https://svc.example", "https://svc.example", ConnectListMatch::kExact},
    {"https://svc.example", "svc.example", ConnectListMatch::kNone},
    {"*.corp.example", "a.corp.example", ConnectListMatch::kNone},
    {"*.corp.example", "a..corp.example", ConnectListMatch::kSuffix},
    {"*.corp.example", ".corp.example", ConnectListMatch::kExact},
    {"a.example; c.example", "c.example", ConnectListMatch::kNone},
    {"a.example; c.example", " c.example", ConnectListMatch::kExact},
    {"a.example;", "a.example", ConnectListMatch::kExact},
    {"", "a.example", ConnectListMatch::kNone},
    {"", "", ConnectListMatch::kNone},
    {"u$pdates.example:443", "updates.example:443", ConnectListMatch::kExact},
    {"[::1]:443", "[::1]:443", ConnectListMatch::kExact},
    {"[::1]:443", "::1:443", ConnectListMatch::kNone},
};

TEST(ConnectListTest, HostsMatchAnEntryOrEndWithDotAndIt) {
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    ConnectList list;
    list.Build(c.list);
    EXPECT_EQ(list.MatchHost(c.host), c.match);
  }
}

// Pieces are kept as they stand: empty ones count, a trailing ";" adds nothing.
TEST(ConnectListTest, BuildSplitsAtEverySemicolon) {
  // ";" is one empty piece, and " ; " is two pieces of one space each.
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0}, {"a.example", 1}, {"a.example;", 1}, {";", 1}, {"a;;b", 3}, {";a", 2}, {" ; ", 2},
  };
  for (const auto& [setting, size] : cases) {
    SCOPED_TRACE(setting);
    ConnectList list;
    list.Build(setting);
    EXPECT_EQ(list.Size(), size);
  }
}

TEST(ConnectListTest, EachEntryIsLoggedAsItsPattern) {
  LogManagerRecording log{kDebugChannel};
  ConnectList list;
  list.Build("a.example;*.corp.example");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Adding regex \"^(.*\\.)*a\\.example:80$\" to ConnectList",
                                "Adding regex \"^(.*\\.)*\\.corp\\.example:80$\" to ConnectList"}));
}

// A Host built to make a backtracking matcher explode costs at most its own length per entry, and
// one above the cap costs nothing.
TEST(ConnectListTest, MatchingIsLinearInTheHost) {
  ConnectList list;
  list.Build("x.example:443;y.example:443");
  std::string crafted;
  // Gives 1,001 bytes, below the 1,024 cap, so the host really is compared; with two entries the
  // limit is 2,002.
  for (int i = 0; i < 500; ++i) {
    crafted += "a.";
  }
  crafted += "b";
  EXPECT_EQ(list.MatchHost(crafted), ConnectListMatch::kNone);
  // Shows that the counter works, without which the upper limit would prove nothing.
  EXPECT_GT(list.ComparedBytesForTest(), 0u);
  EXPECT_LE(list.ComparedBytesForTest(), 2 * crafted.size());

  ConnectList capped;
  capped.Build("x.example:443");
  // The suffix has 14 characters, so the host is exactly 1,024 long and still matches. One more
  // "a" makes 1,025: no match, and the counter must not move.
  const std::string longest = std::string(1024 - 14, 'a') + ".x.example:443";
  EXPECT_EQ(capped.MatchHost(longest), ConnectListMatch::kSuffix);
  const std::uint64_t compared = capped.ComparedBytesForTest();
  EXPECT_EQ(capped.MatchHost("a" + longest), ConnectListMatch::kNone);
  EXPECT_EQ(capped.ComparedBytesForTest(), compared);
}

}  // namespace
