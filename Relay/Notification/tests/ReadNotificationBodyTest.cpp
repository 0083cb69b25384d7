#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Relay/Notification/Errors.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"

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

TEST(ReadNotificationBodyTest, DeflateIsRecognisedInAnyLetterCaseOnly) {
  EXPECT_TRUE(IsDeflateEncoding("deflate"));
  EXPECT_TRUE(IsDeflateEncoding("DeFlate"));
  EXPECT_FALSE(IsDeflateEncoding("gzip"));
  EXPECT_FALSE(IsDeflateEncoding("deflate, gzip"));
  EXPECT_FALSE(IsDeflateEncoding(""));
}

}  // namespace
