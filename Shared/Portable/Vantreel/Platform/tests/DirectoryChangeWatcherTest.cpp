/*
 * Tests that HasChanged reports a change in the watched directory and, by answering, consumes it,
 * so that the next call is false until something else happens. Watching starts at construction, so
 * the tests make their changes after it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/DirectoryChangeWatcher.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

TEST(DirectoryChangeWatcherTest, EachChangeIsReportedOnce) {
  ScratchDirectory scratch;
  DirectoryChangeWatcher watcher(scratch.Location());
  EXPECT_FALSE(watcher.HasChanged());

  WriteFile(scratch.Path("report"), "first");
  EXPECT_TRUE(watcher.HasChanged());
  // Creating and filling a file is more than one change, yet the call before must have taken them
  // together.
  EXPECT_FALSE(watcher.HasChanged());

  std::ofstream(scratch.Path("report"), std::ios::binary | std::ios::app) << "more";
  EXPECT_TRUE(watcher.HasChanged());
  EXPECT_FALSE(watcher.HasChanged());

  std::rename(scratch.Path("report").c_str(), scratch.Path("sent").c_str());
  EXPECT_TRUE(watcher.HasChanged());
  std::remove(scratch.Path("sent").c_str());
  EXPECT_TRUE(watcher.HasChanged());
}

// The forwarder watches its buffer directory only, not folders below it.
TEST(DirectoryChangeWatcherTest, ChangesBelowTheDirectoryAreNotReported) {
  ScratchDirectory scratch;
  // Made before the watcher, since a new folder is itself a change in the watched directory.
  std::filesystem::create_directory(scratch.Path("below"));
  DirectoryChangeWatcher watcher(scratch.Location());
  WriteFile(scratch.Path("below/report"), "x");
  EXPECT_FALSE(watcher.HasChanged());
}

TEST(DirectoryChangeWatcherTest, ArmingAMissingDirectoryRaises) {
  ScratchDirectory scratch;
  try {
    DirectoryChangeWatcher watcher(scratch.Location("missing"));
    ADD_FAILURE() << "a missing directory was armed";
  } catch (const Windows::Error& error) {
    // 2 is ENOENT.
    EXPECT_EQ(error.Code(), 2u);
  }
  // A watcher built without a directory can be asked and reports nothing.
  DirectoryChangeWatcher unarmed;
  EXPECT_FALSE(unarmed.HasChanged());
}

}  // namespace
