/*
 * Tests file lookups against real files in a scratch directory: what a found item reports, what a
 * failed lookup raises, and how a write time reaches the disk and comes back. Find answers with a
 * bool and leaves the item holding the location it looked for, while ConstructFileItem raises
 * FileItemError for the same failures. The write time is also compared with what stat reports, so
 * a mistake made alike in setting and getting it would still show.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

TEST(FileItemTest, AMissingItemRefusesEveryTimeOperation) {
  ScratchDirectory scratch;
  FileItem item;
  EXPECT_FALSE(item.Find(scratch.Location("none")));
  EXPECT_EQ(item.Location(), scratch.Location("none"));
  EXPECT_EQ(item.NameText(), "none");
  EXPECT_THROW(item.Check(), FileItemError);
  EXPECT_THROW(item.LastWriteTime(), FileItemError);
  EXPECT_THROW(item.SetLastWriteTime(0), FileItemError);
  EXPECT_FALSE(scratch.Location("none").Exists()) << "nothing created";
  // The same empty location has two outcomes: the constructing call raises, and Find on the next
  // line just returns false.
  EXPECT_THROW(ConstructFileItem(FileLocation()), FileItemError);
  EXPECT_FALSE(item.Find(FileLocation()));
}

// The failure says why nothing was found, in the lookup's own error: an administrator reads "No
// such file or directory", not "Success".
TEST(FileItemTest, AFailedLookupRaisesItsOwnError) {
  ScratchDirectory scratch;
  WriteFile(scratch.Path("file"), "");
  const struct {
    const char* name;
    FileLocation location;
    std::uint32_t code;
  } cases[] = {
      {"nothing there", scratch.Location("none"), ENOENT},
      {"below a file", FileLocation(UText<UTF8>(scratch.Path("file/inside"))), ENOTDIR},
      {"empty location", FileLocation(), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ConstructFileItem(c.location);
      // Without this line a lookup that wrongly succeeded would raise nothing and the case would
      // pass.
      ADD_FAILURE() << "found";
    } catch (const FileItemError& failure) {
      EXPECT_EQ(failure.Code(), c.code);
      EXPECT_EQ(failure.Location(), c.location.Text());
    }
  }
}

TEST(FileItemTest, LastWriteTimeIsWrittenToTheFileAndReadBack) {
  ScratchDirectory scratch;
  WriteFile(scratch.Path("f"), "12345");
  FileItem item(scratch.Location("f"));
  // Time counts in microseconds here: 1'000'000'002'000'000 is second 1'000'000'002 with no
  // fraction, which is what the two stat fields below must show.
  const Time time = 1'000'000'002'000'000;
  item.SetLastWriteTime(time);
  EXPECT_EQ(item.LastWriteTime(), time);
  struct stat status {};
  ASSERT_EQ(stat(scratch.Path("f").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1'000'000'002);
  EXPECT_EQ(status.st_mtim.tv_nsec, 0);
  EXPECT_EQ(ConstructFileItem(scratch.Location("f")).LastWriteTime(), time);
  // A second lookup of the item's own location sees the file again.
  ASSERT_TRUE(item.Find(item.Location()));
  EXPECT_EQ(item.LastWriteTime(), time);
  EXPECT_EQ(item.Size(), 5u);
  EXPECT_FALSE(item.IsDirectory());
}

// A link reports what it points at, and its attribute word says it is a link.
TEST(FileItemTest, DirectoriesAndLinks) {
  ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.Path("d"));
  WriteFile(scratch.Path("d/f"), "abc");
  std::filesystem::create_symlink(scratch.Path("d/f"), scratch.Path("link"));
  const FileItem directory(scratch.Location("d"));
  EXPECT_TRUE(directory.IsDirectory());
  EXPECT_EQ(directory.Size(), 0u);
  const FileItem link(scratch.Location("link"));
  EXPECT_EQ(link.Size(), 3u);
  // The other attribute bits are masked off, since the word may carry more than the link bit.
  EXPECT_EQ(link.Attributes() & FileAttributes::kReparsePoint, FileAttributes::kReparsePoint);
  EXPECT_FALSE(link.IsDirectory());
}

TEST(FileItemTest, TruncateToEvenSecond) {
  // Rounding goes down to a multiple of 2'000'000, not to the nearest one: 3'999'999 gives
  // 2'000'000, and 5'500'000 gives 4'000'000 because second 5 is odd.
  const std::pair<Time, Time> cases[] = {
      {3'999'999, 2'000'000}, {4'000'000, 4'000'000}, {5'500'000, 4'000'000}, {999'999, 0}};
  for (const auto& [time, truncated] : cases) {
    EXPECT_EQ(TruncateToEvenSecond(time), truncated) << time;
  }
}

}  // namespace
