/*
 * Checks the text and code that Windows::Error carries where the codes are errno values, and that
 * the helpers throw only for a failure.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"

namespace {

TEST(WindowsErrorTest, MessageIsTheSystemsWordsAndTheNumberWithoutANul) {
  struct Case {
    std::uint32_t code;
    std::string message;
  };
  // An unknown code appears in hexadecimal in the words and in decimal after them; the largest one
  // must print as 4294967295, not as -1.
  const Case cases[] = {
      {2, "No such file or directory (errno 2)"},
      {13, "Permission denied (errno 13)"},
      {0x7fff, "unknown error 0x7fff (errno 32767)"},
      {0xFFFFFFFF, "unknown error 0xffffffff (errno 4294967295)"},
  };
  for (const Case& c : cases) {
    const Windows::Error error(c.code);
    EXPECT_EQ(error.Message(), c.message);
    EXPECT_EQ(error.Message().View().find('\0'), std::string_view::npos);
    EXPECT_STREQ(error.what(), c.message.c_str());
    EXPECT_EQ(std::strlen(error.what()), c.message.size());
    const Windows::Error copy = error;
    EXPECT_EQ(copy.Message(), c.message);
  }
  EXPECT_EQ(WindowsErrorText(2), "No such file or directory");
}

TEST(WindowsErrorTest, RaiseHelpersRaiseOnlyForAFailure) {
  EXPECT_NO_THROW(RaiseWindowsError(0));
  // A value left over from an earlier call would make the next helper throw.
  errno = 0;
  EXPECT_NO_THROW(RaiseLastWindowsError());

  // A result other than -1 never reads errno.
  errno = EACCES;
  EXPECT_EQ(CheckWindowsResult(0), 0);
  EXPECT_EQ(CheckWindowsResult(5L), 5L);
  try {
    // Set again right before the call, because the checks above may have changed errno.
    errno = EACCES;
    CheckWindowsResult(-1);
    FAIL() << "nothing thrown";
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), 13u);
  }
  EXPECT_THROW(RaiseWindowsError(2), Windows::Error);
}

}  // namespace
