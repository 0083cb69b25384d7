/*
 * Checks the platform probes in two ways: release parsing against a fixed table, and the other
 * answers against what the running system gives through uname, /proc/self/exe and a scratch file.
 * The uname test computes its expected version with the same parser, so it relies on the table
 * test for the parsing itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Platform/PlatformProbes.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

TEST(PlatformProbesTest, KernelReleasesGiveTheirLeadingNumbers) {
  // Parsing stops at the first part without digits, so "3..7" gives 3, 0, 0 and the 7 is not taken
  // as the build. 65537 is 0x10001, which leaves 1, and a fourth number is dropped.
  const struct {
    const char* release;
    std::uint32_t major, minor, build;
  } kCases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.10", 5, 10, 0},
      {"x", 0, 0, 0},
      {"", 0, 0, 0},
      {"4.19.282", 4, 19, 282},
      {"6.18.44-fc-v1607", 6, 18, 44},
      {"3..7", 3, 0, 0},
      {"7.65537.1.9", 7, 1, 1},  // parts keep their low 16 bits
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.release);
    const KernelVersionRecord version = ParseKernelRelease(c.release);
    EXPECT_EQ(version.major, c.major);
    EXPECT_EQ(version.minor, c.minor);
    EXPECT_EQ(version.build, c.build);
    EXPECT_EQ(version.updateRevision, 0u);
    EXPECT_EQ(version.count, 4u);
  }
}

// The installer writes this path into the service unit: it must name this very program, whole.
TEST(PlatformProbesTest, ExecutablePathIsTheAbsolutePathOfThisProgram) {
  const CopiedUString<UTF8> path = ExecutablePath();
  ASSERT_FALSE(path.IsEmpty());
  EXPECT_EQ(*path.begin(), '/');
  struct stat ours {};
  struct stat named {};
  ASSERT_EQ(stat("/proc/self/exe", &ours), 0);
  ASSERT_EQ(stat(path.Text().StdString().c_str(), &named), 0);
  // An inode number is unique only within one file system, so the device must match as well.
  EXPECT_EQ(ours.st_ino, named.st_ino);
  EXPECT_EQ(ours.st_dev, named.st_dev);
}

TEST(PlatformProbesTest, RunningSystemAnswersComeFromUname) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(MachineArchitecture(), UText<UTF8>(name.machine));
  const KernelVersionRecord expected = ParseKernelRelease(name.release);
  EXPECT_EQ(KernelVersion().major, expected.major);
  EXPECT_EQ(KernelVersion().minor, expected.minor);
  // A release that could not be parsed would give 0 on both sides and pass the comparisons above.
  EXPECT_NE(KernelVersion().major, 0u);
  EXPECT_FALSE(IsWow64());
  EXPECT_TRUE(IsVistaOrLater());
}

TEST(PlatformProbesTest, FilesHaveNoFixedVersion) {
  ScratchDirectory scratch;
  WriteFile(scratch.Path("program"), "bytes");
  EXPECT_FALSE(GetFixedFileVersion(scratch.Location("program"), true).has_value());
  EXPECT_THROW(GetFixedFileVersion(FileLocation(), false), EmptyFileLocationError);
}

}  // namespace
