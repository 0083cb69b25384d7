/*
 * Pins down how locations are built from text, taken apart and joined, without touching the file
 * system. Construction normalises trailing slashes, and Parent, Child, Sibling and Name work on
 * the result, so their expected texts depend on that first step. Most compositions sit in one
 * table that names either the resulting text or the error. The remaining tests cover what errors
 * carry, root analysis of raw text, name validation and the form handed to system calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/PathRootInfo.h"

namespace {

using namespace std::string_literals;

// The error a composition must raise; kNo means that the text is compared instead.
enum class Fails { kNo, kEmpty, kRootHasNoParent, kInvalid };

// The location is made by a callable, not stored ready-made, so that a throwing composition throws
// inside the test's EXPECT_THROW and not while the static table is being initialised. In failing
// rows the text is left empty and not looked at.
struct CompositionCase {
  const char* name;
  std::function<FileLocation()> make;
  std::string text;
  Fails fails = Fails::kNo;
};

// Slashes are dropped at the ends but kept inside: "a//b/" stays "a//b", yet its parent is "a"
// because the whole run before the last name goes. An added name loses its slashes on both sides,
// so "//x//" under "/dir" gives "/dir/x", and "//" leaves nothing to add. A bare name has no
// parent to give and fails as invalid, not as a root.
const CompositionCase kCompositions[] = {
    {"TrailingSlashDropped", [] { return FileLocation("/data/"); }, "/data"},
    {"RootKeptWhole", [] { return FileLocation("/"); }, "/"},
    {"DoubleSlashIsTheRoot", [] { return FileLocation("//"); }, "/"},
    {"OnlyOneTrailingSlashDropped", [] { return FileLocation("a//b/"); }, "a//b"},
    {"BackslashIsAnOrdinaryByte", [] { return FileLocation("/a\\"); }, "/a\\"},
    {"ParentOfAFile", [] { return FileLocation("/data/x").Parent(); }, "/data"},
    {"ParentOfATopDirectory", [] { return FileLocation("/data").Parent(); }, "/"},
    {"ParentOfATopFile", [] { return FileLocation("/x").Parent(); }, "/"},
    {"ParentDropsADoubledSlash", [] { return FileLocation("a//b").Parent(); }, "a"},
    {"FreeParent", [] { return GetParentFileLocation(FileLocation("/a/b")); }, "/a"},
    {"ParentOfRoot", [] { return FileLocation("/").Parent(); }, "", Fails::kRootHasNoParent},
    {"ParentOfDoubleSlashRoot", [] { return FileLocation("//").Parent(); }, "",
     Fails::kRootHasNoParent},
    {"ParentOfABareName", [] { return FileLocation("report.txt").Parent(); }, "", Fails::kInvalid},
    {"ParentOfEmpty", [] { return FileLocation().Parent(); }, "", Fails::kEmpty},
    {"Child", [] { return FileLocation("/dir").Child(FileName("x")); }, "/dir/x"},
    {"ChildOfDirectoryEndingInSlash", [] { return FileLocation("/dir//").Child(FileName("x")); },
     "/dir/x"},
    {"ChildOfRoot", [] { return FileLocation("/").Child(FileName("x")); }, "/x"},
    {"NameTrimmedOfSlashes", [] { return FileLocation(FileLocation("/dir"), "//x//"); }, "/dir/x"},
    {"NameOfOnlySlashesAddsNothing", [] { return FileLocation(FileLocation("/dir"), "//"); },
     "/dir"},
    {"ChildOfEmpty", [] { return FileLocation().Child(FileName("x")); }, "", Fails::kEmpty},
    {"Sibling", [] { return FileLocation("/dir/a").Sibling(FileName("b")); }, "/dir/b"},
};

TEST(FileLocationTest, ConstructionAndComposition) {
  for (const CompositionCase& c : kCompositions) {
    SCOPED_TRACE(c.name);
    switch (c.fails) {
      case Fails::kNo:
        EXPECT_EQ(c.make().Text(), c.text);
        break;
      case Fails::kEmpty:
        EXPECT_THROW(c.make(), EmptyFileLocationError);
        break;
      case Fails::kRootHasNoParent:
        EXPECT_THROW(c.make(), RootHasNoParent);
        break;
      case Fails::kInvalid:
        EXPECT_THROW(c.make(), InvalidFileLocation);
        break;
    }
  }
}

TEST(FileLocationTest, ParentFailuresCarryTheLocation) {
  try {
    FileLocation("report.txt").Parent();
    FAIL() << "nothing thrown";
  } catch (const InvalidFileLocation& e) {
    EXPECT_EQ(e.Location(), "report.txt");
    // Code 0, because the text alone shows that there is no parent and no system call has failed.
    EXPECT_EQ(e.Code(), 0u);
  }
}

TEST(FileLocationTest, RootsAreOnlyTheSingleSlash) {
  struct Case {
    std::string path;
    bool isRoot, isAbsolute;
  };
  // Windows forms get no special meaning: a drive such as "C:" and a UNC path such as "\\s\x" are
  // plain relative paths.
  const Case cases[] = {{"/", true, true},     {"//", false, true},  {"/a", false, true},
                        {"a/b", false, false}, {"\\", false, false}, {"\\\\s\\x", false, false},
                        {"C:", false, false},  {"", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PathRootInfo info = AnalyzePathRoot(c.path);
    EXPECT_EQ(info.isRoot, c.isRoot);
    EXPECT_EQ(info.isAbsolute, c.isAbsolute);
    EXPECT_FALSE(info.isUNC);
    EXPECT_FALSE(info.hasDrive);
    EXPECT_TRUE(info.rootText.IsEmpty());
  }
  // AnalyzePathRoot sees the raw text and does not take "//" for a root; FileLocation has already
  // reduced it to "/" when IsRoot asks.
  EXPECT_TRUE(FileLocation("//").IsRoot());
  EXPECT_FALSE(FileLocation("/a").IsRoot());
  EXPECT_THROW(FileLocation().IsRoot(), EmptyFileLocationError);
}

TEST(FileLocationTest, NameIsTheValidatedLastComponent) {
  EXPECT_EQ(FileLocation("/a/b.txt").Name().Text(), "b.txt");
  EXPECT_EQ(FileLocation("b.txt").NameText(), "b.txt");
  EXPECT_TRUE(FileLocation().Name().IsEmpty());
  EXPECT_TRUE(FileLocation("/").Name().IsEmpty());
  // The limit is 256 bytes, and a name of 257 yields an empty name and no error. Callers of Name
  // must therefore be ready for an empty result.
  EXPECT_TRUE(FileLocation("/a/" + std::string(257, 'n')).Name().IsEmpty());
  EXPECT_THROW(FileLocation("/a/b:c").Name(), IllegalFileName);
  // NameText returns the last component unchecked, so it still serves for a name that Name
  // refuses.
  EXPECT_EQ(FileLocation("/a/b:c").NameText(), "b:c");
  EXPECT_THROW(FileLocation("/a/..").Name(), IllegalFileNameReserved);
}

// The system call must never see a path cut short at a NUL byte.
TEST(FileLocationTest, NativePathIsNulTerminatedAndRefusesANulInside) {
  const AutoUString<UTF8> path = FileLocation("/a/b").NativePath();
  EXPECT_EQ(path.Text(), "/a/b");
  EXPECT_EQ(*path.end(), '\0');
  // The s suffix keeps the full length, NUL included. Read as a C string, this path would end at
  // "/a" and name another item.
  EXPECT_THROW(FileLocation(UText<UTF8>("/a\0/../b"s)).NativePath(), IllegalFileName);
  EXPECT_THROW(FileLocation().NativePath(), EmptyFileLocationError);
}

}  // namespace
