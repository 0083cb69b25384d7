/*
 * Checks that copying a ClonePtr clones its value, so that two pointers share nothing, and that
 * Pair compares both of its members.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/ClonePtr.h"
#include "Shared/Portable/Vantreel/Data/Pair.h"

namespace {

TEST(ClonePtrTest, CopiesAreDeepAndAssigningAnEmptyOneDeletesTheValue) {
  ClonePtr<std::string> source(std::string("port"));
  ClonePtr<std::string> copy = source;
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.Get(), source.Get());
  *copy += "s";
  EXPECT_EQ(*source, "port");
  EXPECT_EQ(*copy, "ports");

  ClonePtr<std::string> assigned;
  assigned = source;
  *source = "changed";
  EXPECT_EQ(*assigned, "port");
  // The alias assigns the pointer to itself; an assignment that deleted the old value before
  // cloning it would lose "port".
  ClonePtr<std::string>& same = assigned;
  assigned = same;
  EXPECT_EQ(*assigned, "port");

  assigned = ClonePtr<std::string>();
  EXPECT_FALSE(assigned);
  EXPECT_EQ(assigned.Get(), nullptr);
}

TEST(ClonePtrTest, PairComparesBothValues) {
  using NameValue = Pair<std::string, std::string>;
  // The outer parentheses hide the commas between the braces from the macro.
  EXPECT_EQ((NameValue{"a", "1"}), (NameValue{"a", "1"}));
  EXPECT_NE((NameValue{"a", "1"}), (NameValue{"a", "2"}));
}

}  // namespace
