#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr char kParent[] = "https://parent.example:52311";

bool AnyURLIsTheParent(UText<UTF8>) { return true; }
bool NoURLIsTheParent(UText<UTF8>) { return false; }

ParentComputerIDLookup FirstUse(UText<UTF8> url, std::uint64_t offered) {
  return RecordParentComputerIDOnFirstUse(url, offered, &AnyURLIsTheParent);
}

void Set(const char* variable, const std::string& value) {
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPRequester", variable, value));
}

// The first use records; later offers of another ID get the recorded one; the record holds for
// its URL alone, and a forgotten one is recorded anew, only while its URL is the parent's.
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

  // Another parent's first use replaces the record.
  EXPECT_EQ(FirstUse("https://other.example", 42).computerID, 42u);
  EXPECT_EQ(RecordedParentComputerID(kParent), std::nullopt);

  // Forgetting keeps the record of the URL named, and only that one.
  ASSERT_TRUE(ForgetOtherParentComputerID("https://other.example"));
  EXPECT_EQ(RecordedParentComputerID("https://other.example"), 42u);
  ASSERT_TRUE(ForgetOtherParentComputerID(kParent));
  EXPECT_EQ(RecordedParentComputerID("https://other.example"), std::nullopt);

  // A URL that is no longer the relay's parent is never recorded.
  EXPECT_EQ(RecordParentComputerIDOnFirstUse(kParent, 1010, &NoURLIsTheParent).computerID,
            std::nullopt);
  EXPECT_EQ(RecordedParentComputerID(kParent), std::nullopt);
  first = FirstUse("https://other.example", 43);
  EXPECT_EQ(first.computerID, 43u);
  EXPECT_TRUE(first.recordedNow);
}

// What a cut-short write or a damaged value leaves is no record: never an ID under a URL it was
// not taken for.
TEST(ParentComputerIDRecordTest, APartOfARecordIsNone) {
  ScratchDirectory scratch;
  const struct {
    const char* name;
    std::string id;
    std::string url;
  } cases[] = {
      {"IDWithoutURL", "1010", ""},
      {"URLWithoutID", "", kParent},
      {"IDNotANumeral", "10x", kParent},
      {"IDTooLarge", "18446744073709551616", kParent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("ParentComputerID", c.id);
    Set("ParentComputerIDURL", c.url);
    EXPECT_EQ(RecordedParentComputerID(kParent), std::nullopt);
    const ParentComputerIDLookup lookup = FirstUse(kParent, 5);
    EXPECT_EQ(lookup.computerID, 5u);
    EXPECT_TRUE(lookup.recordedNow);
  }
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
