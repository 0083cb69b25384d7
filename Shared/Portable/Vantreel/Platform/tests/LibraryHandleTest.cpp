/*
 * Exercises loading a shared library, looking up symbols in it and releasing it against the real
 * system loader, including the error and log line that a failed load leaves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/LibraryHandle.h"
#include "tests/fakes/LogRecorder.h"

namespace {

TEST(LibraryHandleTest, LoadedLibrariesGiveTheirSymbols) {
  const LibraryHandle libc = LoadLibraryChecked("libc.so.6");
  using GetPid = pid_t (*)();
  // The cast must match getpid's real signature, since calling through another function type is
  // undefined behaviour.
  const auto getPid = reinterpret_cast<GetPid>(GetProcAddressOrNull(libc.Get(), "getpid"));
  ASSERT_NE(getPid, nullptr);
  EXPECT_EQ(getPid(), getpid());
  EXPECT_EQ(GetProcAddressOrNull(libc.Get(), "no_such_symbol"), nullptr);
}

TEST(LibraryHandleTest, AMissingLibraryRaisesAndLogsTheLoadersReason) {
  // Created before the load, so that the line logged during the failure is recorded.
  const LogRecorder log;
  try {
    LoadLibraryChecked("libnope.so.9");
    // Without this, a load that raised nothing would skip the check of the error code unnoticed.
    ADD_FAILURE() << "a missing library loaded";
  } catch (const Windows::Error& error) {
    EXPECT_EQ(error.Code(), 79u);
  }
  const std::vector<std::string> debugLines = log.LinesOn(kDebugChannel);
  // Fatal on mismatch, because the next line indexes element 0.
  ASSERT_EQ(debugLines.size(), 1u);
  EXPECT_NE(debugLines[0].find("libnope.so.9"), std::string::npos) << debugLines[0];
}

TEST(LibraryHandleTest, ReleasingNothingDoesNothing) {
  EXPECT_NO_THROW(FreeLibraryChecked(nullptr));
  // Default construction holds no library, so the destructor at the end of the test also meets the
  // empty state.
  LibraryHandle empty;
  EXPECT_TRUE(empty.IsEmpty());
}

}  // namespace
