/*
 * Lists real scratch directories with FileLoop and checks the wildcard matching behind its name
 * filter. A loop is positioned on its first entry when constructed; HasMore, Current and Next then
 * walk one directory level. The cases separate a directory that could not be listed from one that
 * is empty, and a name dropped by validation from one dropped by the pattern.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileNamePattern.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

// The names a loop delivers, sorted (the file system decides the order).
std::vector<std::string> Names(FileLoop& loop) {
  std::vector<std::string> names;
  // This runs the loop to its end, so SkippedNames read afterwards covers the whole directory and
  // a second call would find nothing.
  for (; loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    EXPECT_TRUE(item.IsFound());
    names.push_back(item.NameText().StdString());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using Names_ = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so no listing sees files left by another test.
class FileLoopTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
};

TEST_F(FileLoopTest, NothingToListIsNotAnError) {
  fs::create_directory(scratch_.Path("empty"));
  WriteFile(scratch_.Path("file"), "x");
  for (const char* name : {"empty", "missing", "file"}) {
    SCOPED_TRACE(name);
    FileLoop loop(scratch_.Location(name));
    EXPECT_FALSE(loop.HasMore());
  }
  FileLoop missing(scratch_.Location("missing"));
  EXPECT_FALSE(missing.IsStarted());
  // A loop that never started has no current item and throws, whereas the loop over an empty
  // directory below did start and returns an item that is not found.
  EXPECT_THROW(missing.Current(), FileLoopUninitialized);
  FileLoop empty(scratch_.Location("empty"));
  EXPECT_FALSE(empty.Current().IsFound());
  // The braces matter: with parentheses this would declare a function named loop and construct
  // nothing.
  EXPECT_THROW(FileLoop loop{FileLocation()}, EmptyFileLocationError);
}

TEST_F(FileLoopTest, EntriesComeWithTheirLocationsButNeverDotAndDotDot) {
  fs::create_directory(scratch_.Path("d"));
  WriteFile(scratch_.Path("d/a.txt"), "1234");
  fs::create_directory(scratch_.Path("d/sub"));
  WriteFile(scratch_.Path("d/sub/deeper"), "x");
  FileLoop loop(scratch_.Location("d/"));
  std::vector<std::string> seen;
  for (; loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    // The loop was opened with "d/", yet the entries must equal those built from "d", without a
    // doubled slash.
    EXPECT_EQ(item.Location(), FileLocation(scratch_.Location("d"), item.NameText()));
    if (item.NameText() == UText<UTF8>("a.txt")) {
      EXPECT_EQ(item.Size(), 4u);
      EXPECT_FALSE(item.IsDirectory());
    } else {
      EXPECT_TRUE(item.IsDirectory());
    }
    seen.push_back(item.NameText().StdString());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Names_{"a.txt", "sub"}));  // the walk does not descend
  loop.Close();
  EXPECT_FALSE(loop.Current().IsFound());
}

// Validation passes over and counts names with reserved bytes; the pattern still applies.
TEST_F(FileLoopTest, ValidationSkipsAndCountsReservedNames) {
  for (const char* name : {"a?b", "a\001b", "ab", "good.txt"}) {
    WriteFile(scratch_.Path(name), "x");
  }
  // An empty pattern lets the loop list all names, although MatchesFileNamePattern itself does not
  // match "" with "a". Of the four files, "a?b" and the one with the control byte are skipped,
  // which gives the count of 2.
  FileLoop validating(scratch_.Location(), "", true);
  EXPECT_EQ(Names(validating), (Names_{"ab", "good.txt"}));
  EXPECT_EQ(validating.SkippedNames(), 2u);

  FileLoop plain(scratch_.Location(), "a*");
  // Byte order decides the expected sequence: \001 sorts before '?', and '?' before 'b'.
  EXPECT_EQ(Names(plain), (Names_{"a\001b", "a?b", "ab"}));
  EXPECT_EQ(plain.SkippedNames(), 0u);

  FileLoop both(scratch_.Location(), "*.TXT", true);
  EXPECT_EQ(Names(both), (Names_{"good.txt"}));
}

TEST(FileNamePatternTest, MatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.txt", "A.TXT", true},
      {"*.txt", "a.txtx", false},
      {"*.*", "noext", true},
      {"*.*", ".hidden", true},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},
      {"a?c", "ac", false},
      {"a??c",
       "a\xC3\xA9"
       "c",
       false},
      {"[ab]", "[ab]", true},
      {"[ab]", "a", false},
      {"a\\b", "a\\b", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"*a*b", "xxaxxb", true},
      {"*a*b", "xxbxxa", false},
      {"*?", "\xC3\xA9", true},
      {"*.", "a", false},
      {"report_*.xml", "report_1.xml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    EXPECT_EQ(MatchesFileNamePattern(c.pattern, c.name), c.matches);
  }
}

}  // namespace
