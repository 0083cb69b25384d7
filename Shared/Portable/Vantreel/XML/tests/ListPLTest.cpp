/*
 * Checks a ListPL through its cursor: appending, rewinding, stepping to the end, and the exception
 * for a step beyond it.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/ListPL.h"

namespace {

TEST(ListPLTest, StepsThroughAppendsInOrder) {
  ListPL<std::string> list;
  std::string& first = list.Append("one");
  list.Rewind();
  list.Append("two");  // the cursor stays on the first element
  list.Append("three");
  EXPECT_EQ(list.Count(), 3u);
  // The second round shows that Rewind starts a full walk again after the cursor has reached the
  // end.
  for (int round = 0; round < 2; ++round) {
    list.Rewind();
    std::string stepped;
    while (list.HasMore()) {
      stepped += list.Next() + ",";
    }
    EXPECT_EQ(stepped, "one,two,three,");
  }
  // The last round left the cursor behind the third element, so this call has nothing to return.
  try {
    list.Next();
    ADD_FAILURE() << "no exception";
  } catch (const NoMoreItemsException& e) {
    EXPECT_EQ(e.Message(), UText<UTF8>("A ListPL iterator walked off the end of the list."));
  }
  first += "!";  // the reference Append returned names the stored element
  list.Rewind();
  EXPECT_EQ(list.Next(), "one!");

  ListPL<std::string> empty;
  empty.Rewind();
  EXPECT_FALSE(empty.HasMore());
  EXPECT_THROW(empty.Next(), NoMoreItemsException);
}

}  // namespace
