/*
 * Checks the JSON form of a mailbox request in both directions: Read parses text into a request
 * and Written turns a request back into text. Comparing whole texts covers member order, number
 * format and absent values at once. The failure cases tie each kind of bad input to its exception
 * type, and the last two tests cover what writing refuses: a computer ID out of range and a text
 * over the body size limit.
 */
#include "Relay/Mailbox/MailboxRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Relay/Mailbox/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "tests/fakes/HTTP/FixedBodySizeLimit.h"

namespace {

MailboxRequest Read(const std::string& text) {
  ConstDataReader reader(text.data(), text.data() + text.size());
  return MailboxRequest::FromJSON(ParseJSON(reader));
}

// The default limit of 100 MiB keeps size out of the tests that are not about it. Its temporary
// lives until the calling expression ends, so the reference stays valid throughout ToJSON.
std::string Written(const MailboxRequest& request,
                    const BodySizeLimit& bodyLimit = FixedBodySizeLimit(100ull << 20)) {
  return MailboxRequest::ToJSON(request, bodyLimit).Text().StdString();
}

TEST(MailboxRequestTest, AMinimalRequestReadsEmptyAndWritesBothLists) {
  // clientVersions may be absent when read but is written even when empty, so the text that comes
  // out is longer than the one that went in.
  const MailboxRequest request =
      Read(R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[]})");
  EXPECT_EQ(request.version, 1u);
  EXPECT_FALSE(request.actionSiteEpoch.has_value());
  EXPECT_TRUE(request.mailboxVersions.empty());
  EXPECT_TRUE(request.clientVersions.empty());
  EXPECT_EQ(Written(request),
            R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"clientVersions":[]})");
}

TEST(MailboxRequestTest, AFullRequestWritesAndReadsBackInOrder) {
  MailboxRequest request;
  // The sign and the final 1 must both survive: an epoch rounded to whole seconds would lose the
  // last digit.
  request.actionSiteEpoch = -1'500'000'000'000'001;
  // Computer 5 stands before 3, so a writer or reader that sorted by ID would fail here.
  request.mailboxVersions = {{5, {}}, {3, {1, 2}}};
  request.clientVersions = {{9'223'372'036'854'775'807u, {0, 0, 7}}};
  const std::string text = Written(request);
  EXPECT_EQ(text,
            R"({"version":1,"actionSiteEpoch":-1500000000000001,"mailboxVersions":[)"
            R"({"computerID":5,"version":""},{"computerID":3,"version":"1,2"}],"clientVersions":[)"
            R"({"computerID":9223372036854775807,"version":"0,0,7"}]})");
  // Members in another order read the same.
  const MailboxRequest read = Read(
      R"({"clientVersions":[{"version":"0,0,7","computerID":9223372036854775807}],)"
      R"("mailboxVersions":[{"computerID":5,"version":""},{"version":"1,2","computerID":3}],)"
      R"("actionSiteEpoch":-1500000000000001,"version":1})");
  EXPECT_EQ(Written(read), text);
  ASSERT_EQ(read.mailboxVersions.size(), 2u);
  EXPECT_EQ(read.mailboxVersions[0].computerID, 5u);
  EXPECT_TRUE(read.mailboxVersions[0].version.IsZero());
}

struct FailureCase {
  const char* name;
  std::string text;
  std::function<void(const std::string&)> expect;
};

// EXPECT_THROW needs its exception type at compile time; wrapping it in a function lets one table
// hold cases with different types. An exception derived from Failure passes too.
template <class Failure>
std::function<void(const std::string&)> Raises() {
  return [](const std::string& text) { EXPECT_THROW(Read(text), Failure); };
}

TEST(MailboxRequestTest, BadRequestsRaiseTheirFailures) {
  // Valid members, so that in the version cases nothing but the version can raise.
  const std::string rest = R"("actionSiteEpoch":null,"mailboxVersions":[])";
  // NumeralTooLarge covers both ends of the range: -1 raises it just as 4,294,967,296 does, one
  // above the largest 32-bit value. A version that fits but is not 1 gets
  // UnknownMailboxRequestVersion.
  const FailureCase cases[] = {
      {"Version2", R"({"version":2,)" + rest + "}", Raises<UnknownMailboxRequestVersion>()},
      {"Version0", R"({"version":0,)" + rest + "}", Raises<UnknownMailboxRequestVersion>()},
      {"VersionNegative", R"({"version":-1,)" + rest + "}", Raises<NumeralTooLarge>()},
      {"VersionOver32Bits", R"({"version":4294967296,)" + rest + "}", Raises<NumeralTooLarge>()},
      {"VersionText", R"({"version":"1",)" + rest + "}", Raises<JSONTypeMismatch>()},
      {"NegativeComputerID",
       R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":-5,"version":""}]})",
       Raises<NumeralTooLarge>()},
      {"ClientVersionsObject", R"({"version":1,)" + rest + R"(,"clientVersions":{}})",
       Raises<JSONTypeMismatch>()},
      {"MailboxVersionsMissing", R"({"version":1,"actionSiteEpoch":null})",
       Raises<NoSuchJSONValue>()},
      {"EpochMissing", R"({"version":1,"mailboxVersions":[]})", Raises<NoSuchJSONValue>()},
      {"EpochText", R"({"version":1,"actionSiteEpoch":"0","mailboxVersions":[]})",
       Raises<JSONTypeMismatch>()},
      {"ElementVersionMissing",
       R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":5}]})",
       Raises<NoSuchJSONValue>()},
      {"RootArray", "[]", Raises<JSONTypeMismatch>()},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect(c.text);
  }
}

TEST(MailboxRequestTest, AComputerIDBeyondTheJSONIntegerCannotBeWritten) {
  MailboxRequest request;
  // One above 9,223,372,036,854,775,807, the largest signed 64-bit value, which the full request
  // above still writes.
  request.clientVersions = {{9'223'372'036'854'775'808u, {}}};
  EXPECT_THROW(Written(request), NumeralTooLarge);
}

// The limit is read at each writing: one lowered after the run began holds for the next request.
TEST(MailboxRequestTest, WritingStopsAtTheBodySizeLimit) {
  FixedBodySizeLimit bodyLimit(100ull << 20);
  MailboxRequest request;
  ManyVersion longest;
  for (std::uint32_t& number : longest) {
    number = 4'294'967'295u;
  }
  // About 1.1 MB of text.
  request.mailboxVersions.assign(800, MailboxVersionItem{1, longest});
  EXPECT_GT(Written(request, bodyLimit).size(), 1'048'576u);
  // 1 << 20 is 1,048,576 bytes: 800 items exceed it and 700 stay below, so the same request fails,
  // then passes once shortened.
  bodyLimit.Set(1 << 20);
  EXPECT_THROW(Written(request, bodyLimit), HTTPBodySizeLimitReached);
  request.mailboxVersions.resize(700);
  EXPECT_LT(Written(request, bodyLimit).size(), 1'048'576u);
}

}  // namespace
