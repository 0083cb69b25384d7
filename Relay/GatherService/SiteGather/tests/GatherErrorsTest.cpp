/*
 * Pins how the gather's exceptions describe themselves, which of them are non-dumpable, and that
 * copying a URL failure keeps its message, code and status. The table's throwers run through one
 * helper that turns whatever was thrown into a comparable value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"

namespace {

struct Thrown {
  std::string text;
  bool nonDumpable = false;
};

// The description is taken inside the handler, while the exception is still current. The rethrow
// then tests its type, and the inner catch-all keeps other types from escaping, leaving the flag
// false. A thrower that returns normally yields a text that matches no case.
Thrown Throw(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    Thrown thrown;
    thrown.text = DescribeCurrentException().Text().StdString();
    try {
      throw;
    } catch (const NonDumpableException&) {
      thrown.nonDumpable = true;
    } catch (...) {
    }
    return thrown;
  }
  return {"nothing thrown", false};
}

TEST(GatherErrorsTest, QuietEndsAreNonDumpableAndOthersAreNot) {
  struct Case {
    std::function<void()> thrower;
    std::string text;
    bool nonDumpable;
  };
  const Case cases[] = {
      {[] { throw GatherFinishedEarly(); }, "class GatherFinishedEarly", true},
      {[] { throw EpochReset(); }, "class EpochReset", true},
      {[] { throw GatherFilesInUse(); }, "class GatherFilesInUse", false},
      {[] { throw GatherCancelled(); }, "class GatherCancelled", false},
      {[] { throw NoValidHashAlgorithm(); }, "class NoValidHashAlgorithm", false},
      {[] { throw GatherURLFailure("GetURL failure on u: m", 6); }, "GetURL failure on u: m", true},
  };
  for (const Case& c : cases) {
    const Thrown thrown = Throw(c.thrower);
    EXPECT_EQ(thrown.text, c.text);
    EXPECT_EQ(thrown.nonDumpable, c.nonDumpable) << c.text;
  }
}

TEST(GatherErrorsTest, CopiedURLFailureKeepsEveryField) {
  const GatherURLFailure original("GetURL failure on u: m", 6);
  const GatherURLFailure copy(original);
  EXPECT_EQ(copy.Message().StdString(), "GetURL failure on u: m");
  EXPECT_EQ(copy.ErrorCode(), 6);
  EXPECT_EQ(copy.HTTPStatus(), 0);
  // The copy is made from a temporary, with a status given this time; without one it is 0.
  const GatherURLFailure withStatus(GatherURLFailure("GetURL failure on v: 404", 22, 404));
  EXPECT_EQ(withStatus.ErrorCode(), 22);
  EXPECT_EQ(withStatus.HTTPStatus(), 404);
  EXPECT_STREQ(withStatus.what(), "GetURL failure on v: 404");
}

}  // namespace
