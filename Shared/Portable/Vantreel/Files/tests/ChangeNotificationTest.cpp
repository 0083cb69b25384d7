/*
 * Exercises the directory watcher on a scratch directory by making changes and polling the
 * handle's descriptor. A signal stays up until NextDirectoryChange drains it, so the tests go from
 * a change to a check to a drain, and a missed drain would spoil the next check. IsSignalled does
 * not wait, so a change must show as soon as the call that made it has returned.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/ChangeNotificationHandle.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kCallersFilter = 0x19;

// Whether the watcher is signalled now (a poll, no waiting).
bool IsSignalled(const ChangeNotificationHandle& handle) {
  return WaitForObjectChecked(handle.Descriptor(), 0) == kWaitObject0;
}

class ChangeNotificationTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
};

TEST_F(ChangeNotificationTest, ChangesSignalUntilTheyAreConsumed) {
  ChangeNotificationHandle handle =
      WatchDirectoryChanges(scratch_.Location(), false, kCallersFilter);
  EXPECT_FALSE(IsSignalled(handle));
  WriteFile(scratch_.Path("new"), "x");
  EXPECT_TRUE(IsSignalled(handle));
  NextDirectoryChange(handle);
  EXPECT_FALSE(IsSignalled(handle));

  // Without the subtree flag, changes below the directory are not watched.
  fs::create_directory(scratch_.Path("sub"));
  // Drains the creation of "sub", which is itself a change in the watched directory; its signal
  // would otherwise make the last check fail.
  NextDirectoryChange(handle);
  WriteFile(scratch_.Path("sub/file"), "x");
  EXPECT_FALSE(IsSignalled(handle));
}

// Subdirectories made after arming are watched from the drain that saw their creation on.
TEST_F(ChangeNotificationTest, SubtreeWatchersArmNewSubdirectories) {
  fs::create_directory(scratch_.Path("old"));
  ChangeNotificationHandle handle =
      WatchDirectoryChanges(scratch_.Location(), true, kCallersFilter);
  WriteFile(scratch_.Path("old/file"), "x");
  EXPECT_TRUE(IsSignalled(handle));
  NextDirectoryChange(handle);

  fs::create_directory(scratch_.Path("new"));
  EXPECT_TRUE(IsSignalled(handle));
  // Needed twice over: it lets the watcher take up "new", and it clears the creation's signal, so
  // that the last check can only see the file written inside.
  NextDirectoryChange(handle);
  EXPECT_FALSE(IsSignalled(handle));
  WriteFile(scratch_.Path("new/file"), "x");
  EXPECT_TRUE(IsSignalled(handle));
}

TEST_F(ChangeNotificationTest, WaitingBesideAnEventReturnsTheOneThatFired) {
  ChangeNotificationHandle handle =
      WatchDirectoryChanges(scratch_.Location(), false, kCallersFilter);
  Event stop;
  const int descriptors[] = {handle.Descriptor(), stop.Descriptor()};
  EXPECT_EQ(WaitForObjectsChecked(descriptors, 0), kWaitTimeout);
  stop.Set();
  // The result is kWaitObject0 plus the position in descriptors: 1 for the event, 0 for the
  // watcher.
  EXPECT_EQ(WaitForObjectsChecked(descriptors, 1000), kWaitObject0 + 1);
  // Lowers the event, so that only the watcher can end the next wait.
  stop.Reset();
  WriteFile(scratch_.Path("new"), "x");
  EXPECT_EQ(WaitForObjectsChecked(descriptors, 1000), kWaitObject0);
}

TEST_F(ChangeNotificationTest, FailuresRaiseWithErrno) {
  WriteFile(scratch_.Path("file"), "x");
  struct Case {
    const char* name;
    std::uint32_t filter;
    int code;
  };
  // The first two rows use a working filter, so the path must cause the failure; the third passes
  // a filter of 0 and expects EINVAL.
  const Case cases[] = {
      {"missing", kCallersFilter, ENOENT}, {"file", kCallersFilter, ENOTDIR}, {"", 0, EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      WatchDirectoryChanges(scratch_.Location(c.name), false, c.filter);
      ADD_FAILURE() << "nothing thrown";
    } catch (const Windows::Error& e) {
      EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(c.code));
    }
  }
  ChangeNotificationHandle none;
  // A default-constructed handle watches nothing, and draining it must raise instead of passing
  // for a quiet directory.
  EXPECT_THROW(NextDirectoryChange(none), Windows::Error);
  ChangeNotificationHandle handle =
      WatchDirectoryChanges(scratch_.Location(), false, kCallersFilter);
  handle.Close();
  EXPECT_FALSE(handle.IsValid());
  // Closing twice must be harmless.
  EXPECT_NO_THROW(handle.Close());
}

}  // namespace
