/*
 * Checks how an address text is split into host and port, and how such a text is escaped for use
 * inside a pattern. The split writes into two texts of the caller, and what the port held before
 * counts, since a text without a port may leave it alone. Both tests walk a table and trace the
 * input, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <string>

#include "Relay/EDRRelay/EscapeHostPort.h"
#include "Relay/EDRRelay/SplitHostPort.h"

namespace {

struct SplitCase {
  const char* text;
  const char* host;
  const char* port;
};

// The port is preset to "80" as every caller does.
const SplitCase kSplitCases[] = {
    {"a.example", "a.example", "80"},
    {"h.example:8443", "h.example", "8443"},
    {"https://svc.example", "svc.example", "443"},
    {"HTTPS://svc.example", "svc.example", "80"},
    {"ftp://s.example:21", "s.example", "21"},
    {"https://svc.example:8443", "svc.example", "8443"},
    {"h:", "h", ""},
    {"h.example:443/x", "h.example", "443/x"},
    {"a:b:c", "a:b", "c"},
    {"", "", "80"},
    {"[::1]:443", "[::1]", "443"},
    {"[::1]", "[::1]", "80"},
    {"[fe80::1%2]:8443", "[fe80::1%2]", "8443"},
    {"https://[::1]", "[::1]", "443"},
    {"[::1]x:1", "[::1]x:1", "80"},
    {"[::1", "[::1", "80"},
};

TEST(SplitHostPortTest, SplitsHostAndPort) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.text);
    UText<UTF8> host;
    UText<UTF8> port = "80";
    SplitHostPort(c.text, host, port);
    EXPECT_EQ(host.StdString(), c.host);
    EXPECT_EQ(port.StdString(), c.port);
  }
}

TEST(SplitHostPortTest, EscapingDropsAndEscapesPatternBytes) {
  // Dots and square brackets gain a backslash, the other pattern signs listed in the third case
  // vanish, and braces and bytes above 127 pass unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"a.example:80", "a\\.example:80"},
      {".corp.example:80", "\\.corp\\.example:80"},
      {"$()*+?\\^|x", "x"},
      {"[::1]:443", "\\[::1\\]:443"},
      {"a-b_c{2}:\xC3\xA9", "a-b_c{2}:\xC3\xA9"},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EscapeHostPort(text), escaped);
  }
}

}  // namespace
