/*
 * Puts files with chosen modes and owners in a scratch directory and checks what the ownership
 * predicates answer through an opened reading path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileOwnership.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

TEST(FileOwnershipTest, TheModeTellsWhetherGroupOrOthersMayWrite) {
  struct Case {
    mode_t mode;
    bool writable;
  };
  // The group bit (0020) or the others bit (0002) is enough alone: 0664 has the first, 0646 the
  // second, 0622 both.
  const std::vector<Case> cases = {
      {0644, false}, {0600, false}, {0755, false}, {0664, true}, {0646, true}, {0622, true}};
  ScratchDirectory scratch;
  WriteFile(scratch.Path("f"), "x");
  for (const Case& test : cases) {
    // The trace prints the mode in decimal, so 0644 shows as 420.
    SCOPED_TRACE(test.mode);
    ASSERT_EQ(::chmod(scratch.Path("f").c_str(), test.mode), 0);
    const WindowsPlatform::FileReadingPath file(scratch.Location("f"));
    EXPECT_TRUE(IsRelayOwnedRegularFile(file));
    EXPECT_EQ(IsWritableByGroupOrOthers(file), test.writable);
  }
}

TEST(FileOwnershipTest, AFileOfAnotherAccountIsNotTheRelays) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another account";
  }
  ScratchDirectory scratch;
  WriteFile(scratch.Path("f"), "x");
  ASSERT_EQ(::chown(scratch.Path("f").c_str(), 65534, 65534), 0);
  const WindowsPlatform::FileReadingPath file(scratch.Location("f"));
  EXPECT_FALSE(IsRelayOwnedRegularFile(file));
}

TEST(FileOwnershipTest, AClosedPathRaises) {
  // A path never opened has no file to judge, so the call must raise, not answer false.
  WindowsPlatform::FileReadingPath closed;
  EXPECT_ANY_THROW(IsRelayOwnedRegularFile(closed));
}

}  // namespace
