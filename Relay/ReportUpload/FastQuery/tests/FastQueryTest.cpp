/*
 * Checks the JSON form of a FastQuery in both directions: the text written for a record, the
 * record read from a text, and the exception that a malformed question raises. Written and Read do
 * the conversions, so that the tests compare whole JSON strings or single fields. The directions
 * are not mirror images: a record without a target list is written without one, yet the same text
 * reads back with an empty list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Relay/ReportUpload/FastQuery/FastQuery.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

std::string Written(const FastQuery& query) {
  UStringBuilder<UTF8> output;
  JSONWriter writer(output);
  writer.Begin();
  WriteFastQuery(writer, query);
  writer.End();
  return output.Text().StdString();
}

FastQuery Read(const std::string& json) {
  // Braces are needed here: with parentheses the line would declare a function with a parameter
  // named json.
  ConstDataReader reader{UText<UTF8>(json)};
  return ReadFastQuery(ParseJSON(reader));
}

// Members go out in the order peers expect; a target list is written only when the record has
// one, and an empty one as [].
TEST(FastQueryTest, WritesMembersInOrderAndTheTargetListOnlyWhenPresent) {
  FastQuery query;
  query.queryId = 4294967295u;
  query.operatorId = 2;
  query.queryBody = "q/\"x\"";
  EXPECT_EQ(Written(query), R"({"queryId":4294967295,"operatorId":2,"queryBody":"q\u002f\"x\""})");
  query.targetIds.emplace();
  EXPECT_EQ(Written(query),
            R"({"queryId":4294967295,"operatorId":2,"targetIds":[],"queryBody":"q\u002f\"x\""})");
  query.targetIds = std::vector<std::uint32_t>{5, 7};
  EXPECT_EQ(
      Written(query),
      R"({"queryId":4294967295,"operatorId":2,"targetIds":[5,7],"queryBody":"q\u002f\"x\""})");
}

// A question read from a peer always has a target list, so it is passed on with "targetIds";
// members may come in any order, unknown ones are ignored, and targets keep their low 32 bits.
TEST(FastQueryTest, ReadsAnyMemberOrderAndAlwaysGivesATargetList) {
  const FastQuery bare = Read(R"({"queryBody":"q","extra":[1],"operatorId":2,"queryId":9})");
  EXPECT_EQ(bare.queryId, 9u);
  EXPECT_EQ(bare.operatorId, 2u);
  EXPECT_EQ(bare.queryBody.Text(), UText<UTF8>("q"));
  ASSERT_TRUE(bare.targetIds.has_value());
  EXPECT_TRUE(bare.targetIds->empty());
  EXPECT_EQ(Written(bare), R"({"queryId":9,"operatorId":2,"targetIds":[],"queryBody":"q"})");

  const FastQuery targeted =
      Read(R"({"queryId":1,"operatorId":0,"queryBody":"","targetIds":[5,4294967296,-1]})");
  // 5 stays, 4294967296 is 2^32 and wraps to 0, and -1 becomes 4294967295. The ids are stricter:
  // the cases below expect -1 as a queryId and 4294967296 as an operatorId to raise.
  EXPECT_EQ(targeted.targetIds, (std::vector<std::uint32_t>{5, 0, 4294967295u}));
}

struct BadQueryCase {
  const char* name;
  std::string json;
  std::function<void(const std::string&)> expectFailure;
};

// EXPECT_THROW needs its exception type at compile time, so each type gets a lambda of its own,
// and one field of the table can hold them all.
template <class Failure>
std::function<void(const std::string&)> Raises() {
  return [](const std::string& json) { EXPECT_THROW(Read(json), Failure); };
}

TEST(FastQueryTest, RefusesMalformedQuestions) {
  // Leaving targetIds out is accepted, but a null one is a type mismatch.
  const BadQueryCase cases[] = {
      {"NotAnObject", "[1]", Raises<JSONTypeMismatch>()},
      {"MissingQueryId", R"({"operatorId":2,"queryBody":"q"})", Raises<NoSuchJSONValue>()},
      {"MissingOperatorId", R"({"queryId":2,"queryBody":"q"})", Raises<NoSuchJSONValue>()},
      {"MissingBody", R"({"queryId":2,"operatorId":2})", Raises<NoSuchJSONValue>()},
      {"NegativeQueryId", R"({"queryId":-1,"operatorId":2,"queryBody":"q"})",
       Raises<NumeralTooLarge>()},
      {"OperatorIdAbove32Bits", R"({"queryId":1,"operatorId":4294967296,"queryBody":"q"})",
       Raises<NumeralTooLarge>()},
      {"TextualQueryId", R"({"queryId":"1","operatorId":2,"queryBody":"q"})",
       Raises<JSONTypeMismatch>()},
      {"NumericBody", R"({"queryId":1,"operatorId":2,"queryBody":3})", Raises<JSONTypeMismatch>()},
      {"TargetsNotAnArray", R"({"queryId":1,"operatorId":2,"queryBody":"q","targetIds":5})",
       Raises<JSONTypeMismatch>()},
      {"NullTargets", R"({"queryId":1,"operatorId":2,"queryBody":"q","targetIds":null})",
       Raises<JSONTypeMismatch>()},
      {"TextualTarget", R"({"queryId":1,"operatorId":2,"queryBody":"q","targetIds":["5"]})",
       Raises<JSONTypeMismatch>()},
  };
  for (const BadQueryCase& c : cases) {
    // Adds the row's name to a failure message, since rows with the same exception type share one
    // EXPECT_THROW line.
    SCOPED_TRACE(c.name);
    c.expectFailure(c.json);
  }
}

}  // namespace
