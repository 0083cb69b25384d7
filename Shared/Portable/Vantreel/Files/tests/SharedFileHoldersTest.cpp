#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Shared/Portable/Vantreel/Files/SharedFileHolders.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The file and the descriptor must outlive every owner but the last, and go with it.
TEST(SharedFileHoldersTest, LastOwnerDeletesTheFileAndClosesTheDescriptor) {
  ScratchDirectory scratch;
  WriteFile(scratch.Path("args"), "x");
  SharingPtr<FileLocation> first = MakeFileDeletingLocation(scratch.Location("args"));
  SharingPtr<FileLocation> second = first;
  first.Reset();
  EXPECT_TRUE(scratch.Location("args").Exists());
  EXPECT_EQ(*second, scratch.Location("args"));
  second.Reset();
  EXPECT_FALSE(scratch.Location("args").Exists());
  // A file that is already gone is no failure.
  MakeFileDeletingLocation(scratch.Location("args")).Reset();

  HandleHolder opened = OpenDescriptor(scratch.Path().c_str(), O_RDONLY);
  const int descriptor = opened.Get();
  ASSERT_GE(descriptor, 0);
  SharedHandle handle = MakeSharedHandle(std::move(opened));
  SharedHandle copy = handle;
  handle.Reset();
  EXPECT_EQ(fcntl(descriptor, F_GETFD), FD_CLOEXEC);
  copy.Reset();
  EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
