#include "Relay/Diagnostics/RelayStatusDocument.h"

#include <gtest/gtest.h>

#include <string>

#include "Relay/Diagnostics/tests/SiteVersions.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "tests/fakes/JSONTestSupport.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

std::string Written(const RelayStatusMap& statuses) {
  return WriteRelayStatusDocument(statuses).Text().StdString();
}

// Computers ascending, sites by URL, keys in their fixed order, "/" escaped as the writer does; the
// text reads back into the same map.
TEST(RelayStatusDocumentTest, WritesComputersAndSitesInOrderAndReadsBackTheSameMap) {
  const RelayStatusMap statuses{{5, Sites({{"http://s/b", 4}, {"http://s/a", 3}})}, {2, {}}};
  const std::string text = Written(statuses);
  EXPECT_EQ(text,
            R"([{"ComputerID":2,"Status":[]},{"ComputerID":5,"Status":[)"
            R"({"SiteURL":"http:\u002f\u002fs\u002fa","SiteVersion":3},)"
            R"({"SiteURL":"http:\u002f\u002fs\u002fb","SiteVersion":4}]}])");
  RelayStatusMap read;
  ReadRelayStatusDocument(ParseInBlocks(text), read);
  EXPECT_EQ(read, statuses);
  EXPECT_EQ(Written({}), "[]");
}

// The largest ID that JSON integers here carry is written; one above it cannot be.
TEST(RelayStatusDocumentTest, AComputerIDOfTwoToTheSixtyThreeCannotBeWritten) {
  EXPECT_EQ(Written({{9223372036854775807u, {}}}),
            R"([{"ComputerID":9223372036854775807,"Status":[]}])");
  EXPECT_THROW(Written({{9223372036854775808u, {}}}), NumeralTooLarge);
}

// Reading merges site by site into what the map holds: a computer named twice keeps the sites of
// both elements, a later version of a URL wins, and computers the document does not name stay.
TEST(RelayStatusDocumentTest, ReadingMergesSitesIntoTheMap) {
  RelayStatusMap statuses{{1, Sites({{"x", 1}})}, {5, Sites({{"c", 9}})}};
  ReadRelayStatusDocument(
      ParseInBlocks(R"([{"ComputerID":5,"Status":[{"SiteURL":"a","SiteVersion":3}]},)"
                    R"({"ComputerID":5,"Status":[{"SiteURL":"b","SiteVersion":4},)"
                    R"({"SiteURL":"a","SiteVersion":6}]}])"),
      statuses);
  EXPECT_EQ(statuses,
            (RelayStatusMap{{1, Sites({{"x", 1}})}, {5, Sites({{"a", 6}, {"b", 4}, {"c", 9}})}}));
}

// A document that fails anywhere leaves the map as it was, also when its first elements were good.
TEST(RelayStatusDocumentTest, AMalformedDocumentLeavesTheMapUnchanged) {
  const RelayStatusMap before{{1, Sites({{"x", 1}})}};
  const char* const kGood = R"({"ComputerID":3,"Status":[]},)";
  const struct {
    std::string document;
    const char* failure;
  } kCases[] = {
      {"{}", "JSONTypeMismatch"},
      {std::string("[") + kGood + R"({"ComputerID":4,"Status":{}}])",
       "JSONTypeMismatch"},
      {std::string("[") + kGood + R"({"Status":[]}])",
       "NoSuchJSONValue"},
      {std::string("[") + kGood + R"({"ComputerID":-1,"Status":[]}])",
       "NumeralTooLarge"},
      {std::string("[") + kGood +
           R"({"ComputerID":4,"Status":[{"SiteURL":"a","SiteVersion":4294967296}]}])",
       "NumeralTooLarge"},
      {std::string("[") + kGood + R"({"ComputerID":4,"Status":[{"SiteURL":7,"SiteVersion":1}]}])",
       "JSONTypeMismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.document);
    RelayStatusMap statuses = before;
    try {
      ReadRelayStatusDocument(ParseInBlocks(c.document), statuses);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
    EXPECT_EQ(statuses, before);
  }
}

}  // namespace
