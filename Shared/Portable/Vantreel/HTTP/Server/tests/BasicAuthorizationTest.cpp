/*
 * Runs ParseBasicAuthorization over a table of base64 texts and checks where the decoded text is
 * cut into user and password, and which inputs give no credentials at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/BasicAuthorization.h"

namespace {

TEST(BasicAuthorizationTest, UserIsBeforeTheFirstColonAndThePasswordAllAfter) {
  const struct {
    const char* base64;
    bool found;
    const char* user;
    const char* password;
  } cases[] = {
      {"dmV0Y2g6YTpi", true, "vetch", "a:b"},          // "vetch:a:b"
      {"dmV0\r\n Y2g6\tYTpi", true, "vetch", "a:b"},  // the same, folded
      {"OnA=", true, "", "p"},                         // ":p"
      {"dmV0Y2g6", true, "vetch", ""},                 // "vetch:"
      {"bm9jb2xvbg==", false, "", ""},                 // "nocolon"
      {"", false, "", ""},
      {"!!!", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64);
    const std::optional<BasicCredentials> credentials = ParseBasicAuthorization(c.base64);
    // ASSERT rather than EXPECT: a missing result ends the test here, so the dereferences below
    // are reached only with a value present.
    ASSERT_EQ(credentials.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(credentials->user.Text().StdString(), c.user);
      EXPECT_EQ(std::string(credentials->password.begin(), credentials->password.end()),
                c.password);
    }
  }
}

}  // namespace
