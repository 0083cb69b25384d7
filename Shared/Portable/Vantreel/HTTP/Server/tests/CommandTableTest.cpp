/*
 * Checks a table that maps command names to values, with a default for names it lacks. One table
 * is built at compile time and searched; the others break a rule of MakeCommandTable and, being
 * built at run time, make it throw.
 */
#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CommandTable.h"

namespace {

// Made at compile time: an unsorted table would not compile.
constexpr auto kMirrorCommands = MakeCommandTable<int>({{"", 1},
                                                        {"-rootversion", 2},
                                                        {"-siteversion", 3},
                                                        {"-version", 4},
                                                        {"-vydgather", 5},
                                                        {nullptr, 99}});

TEST(CommandTableTest, FindsExactNamesAndLeavesTheRestToTheDefault) {
  const struct {
    const char* text;
    int value;  // 0: not found
  } cases[] = {
      {"-version", 4}, {"", 1},        {"-vydgather", 5}, {"-rootversion", 2},
      {"-Version", 0}, {"-versions", 0}, {"-ver", 0},     {"\xff", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const int* found = kMirrorCommands.Find(c.text);
    // Zero can stand for "not found" because no entry of the table has that value.
    EXPECT_EQ(found == nullptr ? 0 : *found, c.value);
  }
  EXPECT_EQ(kMirrorCommands.Default(), 99);
}

// Names must rise strictly, so "-version" before "-siteversion" fails and so does "a" twice; the
// entry with the null name, which holds the default, must be there.
TEST(CommandTableTest, TablesOutOfOrderOrWithoutDefaultAreRefused) {
  const CommandEntry<int> unsorted[] = {{"-version", 1}, {"-siteversion", 2}, {nullptr, 0}};
  EXPECT_THROW(MakeCommandTable(unsorted), RequirementFailure);
  const CommandEntry<int> twice[] = {{"a", 1}, {"a", 2}, {nullptr, 0}};
  EXPECT_THROW(MakeCommandTable(twice), RequirementFailure);
  const CommandEntry<int> noDefault[] = {{"a", 1}, {"b", 2}};
  EXPECT_THROW(MakeCommandTable(noDefault), RequirementFailure);
}

}  // namespace
