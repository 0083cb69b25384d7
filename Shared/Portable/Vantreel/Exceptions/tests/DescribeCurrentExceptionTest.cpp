/*
 * Throws one exception of each kind and compares the text that DescribeCurrentException gives for
 * it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"

namespace describe_test {
class Dataless : public DebuggableException {};
class WithOverride : public ExceptionPL {
 public:
  // The stored text differs from the override's, so the result shows which of the two was used.
  WithOverride() : ExceptionPL("stored") {}
  UText<UTF8> Message() const override { return "overridden"; }
};
}  // namespace describe_test

namespace {

std::string DescribeThrown(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    // Must run inside the handler; after it the exception is no longer current.
    return DescribeCurrentException().Text().StdString();
  }
  return "nothing thrown";
}

TEST(DescribeCurrentExceptionTest, DescribesEachKindOfException) {
  struct Case {
    std::function<void()> thrower;
    std::string text;
  };
  // The byte FF is never valid UTF-8: ExceptionPL replaces it with U+FFFD (EF BF BD), while the
  // what() of std::runtime_error passes through unchanged.
  const Case cases[] = {
      {[] { throw describe_test::WithOverride(); }, "overridden"},
      {[] { throw describe_test::Dataless(); }, "class describe_test::Dataless"},
      {[] { throw ExceptionPL("with \xFF byte"); }, "with \xEF\xBF\xBD byte"},
      // A standard exception's bytes are taken as they are.
      {[] { throw std::runtime_error("boom \xFF"); }, "boom \xFF"},
      {[] { throw 1; }, "No diagnostic message available"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeThrown(c.thrower), c.text);
  }
  // Outside any handler, so this takes the null exception_ptr path.
  EXPECT_EQ(DescribeCurrentException(), "No diagnostic message available");
}

}  // namespace
