#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Relay/Notification/Errors.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

std::string Deflated(const std::string& text) {
  return FilterBuffer(text.data(), text.data() + text.size());
}

// {"a":"xxx...x"} with the string as long as asked.
std::string LongDocument(std::size_t bytes) {
  return "{\"a\":\"" + std::string(bytes - 8, 'x') + "\"}";
}

struct BodyCase {
  const char* name;
  std::string body;
  bool deflated;
  JSONBodyLimits limits;
  // Empty when the body reads; else what it raises.
  std::function<void(const std::function<void()>&)> raises;
};

template <class Failure>
std::function<void(const std::function<void()>&)> Raises() {
  return [](const std::function<void()>& read) { EXPECT_THROW(read(), Failure); };
}

// The body reads within the limits, plain or inflated; the text limit holds for the text after
// inflating, whatever the compressed size, and the value bound for the tree whatever the text
// (the document below has two values); each broken body raises its own failure.
TEST(ReadNotificationBodyTest, ReadsPlainAndDeflatedBodiesWithinTheLimits) {
  const std::string big = LongDocument(4096);
  std::string zeros = "[0";
  for (int i = 0; i < 2'000'000; ++i) {
    zeros += ",0";
  }
  const BodyCase cases[] = {
      {"Plain", big, false, {4096, 2}, {}},
      {"Deflated", Deflated(big), true, {4096, 2}, {}},
      {"PlainOneByteOver", big, false, {4095, 2}, Raises<HTTPBodySizeLimitReached>()},
      {"InflatedOneByteOver", Deflated(big), true, {4095, 2}, Raises<HTTPBodySizeLimitReached>()},
      {"OneValueOver", big, false, {4096, 1}, Raises<JSONTooManyValues>()},
      {"InflatedZerosOverTheValues", Deflated(zeros + "]"), true, kJSONRequestLimits,
       Raises<JSONTooManyValues>()},
      {"Empty", "", false, {4096, 2}, Raises<NoJSONValue>()},
      {"NotJSON", "{\"a\":", false, {4096, 2}, Raises<InvalidJSON>()},
      {"NotDeflate", big, true, kJSONRequestLimits, Raises<ZlibError>()},
      {"DeflateCutShort", Deflated(big).substr(0, 20), true, kJSONRequestLimits,
       Raises<ZlibError>()},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConstDataReader reader{UText<UTF8>(c.body)};
    JSONBodyBudget budget(JSONBodyBudget::kRelayCapacityBytes, 0);
    const auto read = [&] {
      JSONBodyShare share(budget, IPAddress());
      const SharingPtr<JSONValue> value =
          ReadNotificationBody(reader, c.deflated, c.limits, share);
      AutoUString<UTF8> text;
      GetJSONObjectMember(value, "a", text);
      EXPECT_EQ(text.Text().Length(), 4088u);
    };
    if (c.raises) {
      c.raises(read);
    } else {
      read();
    }
  }
}

// The text and every value are charged to the share before they are made: a budget too small for
// the tree of a short text refuses it, one with room holds the tree's charge while it lives, and
// both are given back with the share.
TEST(ReadNotificationBodyTest, TheTreeIsChargedToTheShareBeforeItIsMade) {
  std::string zeros = "[0";
  for (int i = 1; i < 32 * 1024; ++i) {
    zeros += ",0";
  }
  zeros += "]";
  const std::uint64_t treeBytes = 32 * 1024 * JSONBodyBudget::kValueBytes;
  {
    JSONBodyBudget budget(treeBytes / 2, 0, treeBytes / 2);
    {
      ConstDataReader reader{UText<UTF8>(zeros)};
      JSONBodyShare share(budget, IPAddress());
      EXPECT_THROW(ReadNotificationBody(reader, false, kJSONRequestLimits, share),
                   JSONBodyBudgetSpent);
    }
    EXPECT_EQ(budget.HeldBytes(), 0u);
  }
  JSONBodyBudget budget(2 * treeBytes, 0, 2 * treeBytes);
  {
    ConstDataReader reader{UText<UTF8>(zeros)};
    JSONBodyShare share(budget, IPAddress());
    const SharingPtr<JSONValue> value =
        ReadNotificationBody(reader, false, kJSONRequestLimits, share);
    EXPECT_EQ(GetJSONArray(value).Elements().size(), 32u * 1024);
    EXPECT_GE(budget.HeldBytes(), treeBytes + zeros.size());
  }
  EXPECT_EQ(budget.HeldBytes(), 0u);
}

// What a body turns into counts too: each object of the tree as the record it may become, so a
// short text of many small objects (a mailbox request of 30,000 items in a few KB deflated) holds
// the records' bytes, and a budget too small for them refuses it before they are made.
TEST(ReadNotificationBodyTest, EachObjectIsChargedAsARecord) {
  std::string items = "[{}";
  for (int i = 1; i < 1000; ++i) {
    items += ",{}";
  }
  items += "]";
  const std::uint64_t recordBytes = 1000 * JSONBodyBudget::kRecordBytes;
  {
    JSONBodyBudget budget(recordBytes, 0, recordBytes);
    ConstDataReader reader{UText<UTF8>(items)};
    JSONBodyShare share(budget, IPAddress());
    EXPECT_THROW(ReadNotificationBody(reader, false, kJSONRequestLimits, share),
                 JSONBodyBudgetSpent);
  }
  JSONBodyBudget budget(4 * recordBytes, 0, 4 * recordBytes);
  ConstDataReader reader{UText<UTF8>(items)};
  JSONBodyShare share(budget, IPAddress());
  ReadNotificationBody(reader, false, kJSONRequestLimits, share);
  EXPECT_GE(budget.HeldBytes(), recordBytes);
}

// Gives one piece a read and moves the clock a second before each.
class TricklingReader : public DataReader {
 public:
  TricklingReader(FakeClock& clock, std::vector<std::string> pieces)
      : clock_(clock), pieces_(std::move(pieces)) {}
  void Rewind() override {}
  bool AtEnd() override { return next_ == pieces_.size(); }
  void ReadSome(MutableByteRange& range) override {
    clock_.Advance(1'000'000);
    const std::string& piece = pieces_[next_++];
    std::memcpy(range.position, piece.data(), piece.size());
    range.position += piece.size();
  }

 private:
  FakeClock& clock_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// A body that keeps coming but whose inflated text does not grow (empty deflate blocks) ends once
// it did not grow for the window; one whose text grows a little every second reads to its end.
TEST(ReadNotificationBodyTest, ABodyWhoseTextDoesNotGrowEndsAfterTheWindow) {
  FakeClock clock;
  const ScopedClock installed(clock);
  JSONBodyBudget budget(1 << 20, 0);
  const std::string emptyBlock("\x00\x00\x00\xff\xff", 5);
  std::vector<std::string> stalling{"\x78\x01"};
  for (int i = 0; i < 30; ++i) {
    stalling.push_back(emptyBlock);
  }
  {
    TricklingReader reader(clock, stalling);
    JSONBodyShare share(budget, IPAddress());
    const std::int64_t start = clock.MonotonicMicroseconds();
    EXPECT_THROW(ReadNotificationBody(reader, true, kJSONRequestLimits, share), HoldEnded);
    EXPECT_LE(clock.MonotonicMicroseconds() - start, HoldLedger::kUsefulWindow + 1'000'000);
  }
  std::vector<std::string> growing{"["};
  for (int i = 0; i < 30; ++i) {
    growing.push_back("0,");
  }
  growing.push_back("0]");
  TricklingReader reader(clock, growing);
  JSONBodyShare share(budget, IPAddress());
  EXPECT_EQ(GetJSONArray(ReadNotificationBody(reader, false, kJSONRequestLimits, share))
                .Elements()
                .size(),
            31u);
}

TEST(ReadNotificationBodyTest, DeflateIsRecognisedInAnyLetterCaseOnly) {
  EXPECT_TRUE(IsDeflateEncoding("deflate"));
  EXPECT_TRUE(IsDeflateEncoding("DeFlate"));
  EXPECT_FALSE(IsDeflateEncoding("gzip"));
  EXPECT_FALSE(IsDeflateEncoding("deflate, gzip"));
  EXPECT_FALSE(IsDeflateEncoding(""));
}

}  // namespace
