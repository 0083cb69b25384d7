/*
 * Checks how paths are split into components, how "." and ".." are resolved, and what two callers
 * may rely on: a relative name appended to a base stays inside it, and containment is judged by
 * whole components rather than by text prefix. Mostly tables of cases, with an empty location
 * refused by an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"

namespace {

using namespace std::string_literals;

std::vector<std::string> Texts(const PathComponentList& components) {
  std::vector<std::string> texts;
  for (const CopiedUString<UTF8>& component : components) {
    texts.push_back(component.Text().StdString());
  }
  return texts;
}

TEST(PathComponentsTest, SplitKeepsEmptyPiecesAndNulBytes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Texts(SplitPathComponents("a//b")), (V{"a", "", "b"}));
  EXPECT_EQ(Texts(SplitPathComponents("/a\\")), (V{"", "a", ""}));
  EXPECT_EQ(Texts(SplitPathComponents("")), (V{""}));
  // The s suffix carries the length, so the NUL byte is part of the input instead of ending it.
  EXPECT_EQ(Texts(SplitPathComponents("ok\0/x"s)), (V{"ok\0"s, "x"}));
}

TEST(PathComponentsTest, NormalizeResolvesDotsFromTheFront) {
  using V = std::vector<std::string>;
  // The first ".." takes away "a"; the second finds nothing left to take away and is dropped, so
  // "b" remains.
  PathComponentList components = SplitPathComponents("a/../../b");
  NormalizePathComponents(components);
  EXPECT_EQ(Texts(components), (V{"b"}));
  components = SplitPathComponents("../x/./y//");
  NormalizePathComponents(components);
  EXPECT_EQ(Texts(components), (V{"x", "y"}));
}

// A name from outside must land inside the base, or be refused as a whole.
TEST(PathComponentsTest, AppendRelativePathStaysInsideTheBase) {
  struct Case {
    std::string relative;
    std::string result;  // empty: IllegalFileName
  };
  // 256 characters is the longest component accepted; the last case adds one more and is refused.
  const std::string longest(256, 'n');
  // In the case with a NUL byte, ".." would take the bad component away and leave a harmless "x".
  // It is still refused, so components have to be checked before they are resolved.
  const Case cases[] = {
      {"../../etc/x", "/srv/base/etc/x"},
      {"a/./b//c/..", "/srv/base/a/b"},
      {"..\\..\\f", "/srv/base/f"},
      {"/abs/x", "/srv/base/abs/x"},
      {"", "/srv/base"},
      {"ok/" + longest, "/srv/base/ok/" + longest},
      {"a:b", ""},
      {"ok\0/../../x"s, ""},
      {"ok/" + longest + "n", ""},
  };
  const FileLocation base("/srv/base");
  for (const Case& c : cases) {
    // Cut to 20 characters, so that the long names do not flood a failure message.
    SCOPED_TRACE(c.relative.substr(0, 20));
    if (c.result.empty()) {
      EXPECT_THROW(AppendRelativePath(base, c.relative), IllegalFileName);
    } else {
      EXPECT_EQ(AppendRelativePath(base, c.relative).Text(), c.result);
    }
  }
  EXPECT_THROW(AppendRelativePath(FileLocation(), "x"), EmptyFileLocationError);
}

TEST(PathComponentsTest, ContainmentComparesNormalisedComponentsExactly) {
  struct Case {
    const char* directory;
    const char* location;
    bool within, below;
  };
  // "/srv/base2/x" shares the text prefix but not the component, so it is outside. A ".." at the
  // front is dropped under the root ("/../x" is "/x") but counts in a relative path: "../base/x"
  // is not within "base", while "../x" is below "..". An absolute and a relative path never match
  // here, nor do names differing in case.
  const Case cases[] = {
      {"/srv/base", "/srv/base", true, false},
      {"/srv/base", "/srv/base/x/..", true, false},
      {"/srv/base", "/srv/base/x", true, true},
      {"/srv/base", "/srv/base//x/./y", true, true},
      {"/srv/base", "/srv/base/../x", false, false},
      {"/srv/base", "/srv/base2/x", false, false},
      {"/srv/base", "/SRV/base/x", false, false},
      {"/srv/base", "/srv", false, false},
      {"/", "/../x", true, true},
      {"/srv/base", "srv/base/x", false, false},
      {"base", "base/x", true, true},
      {"base", "../base/x", false, false},
      {"..", "../x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + " , " + c.location);
    EXPECT_EQ(LocationIsWithin(FileLocation(c.directory), FileLocation(c.location)), c.within);
    EXPECT_EQ(LocationIsBelow(FileLocation(c.directory), FileLocation(c.location)), c.below);
  }
  EXPECT_THROW(LocationIsWithin(FileLocation("/a"), FileLocation()), EmptyFileLocationError);
  EXPECT_THROW(LocationIsBelow(FileLocation(), FileLocation("/a")), EmptyFileLocationError);
}

}  // namespace
