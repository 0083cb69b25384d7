#include "Relay/GatherService/SiteGather/HeaderHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/GatherService/SiteGather/DirectoryHeaderHandler.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr UText<UTF8> kAgentKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string RequestHeaders(HeaderHandler& handler) {
  CopiedUString<UTF8> text;
  handler.WriteRequestHeaders(text);
  return text.Text().StdString();
}

TEST(HeaderHandlerTest, TheUserAgentKeepsTheBrowserCommentOpenOrFallsBack) {
  ScratchDirectory scratch;
  HeaderHandler handler;
  EXPECT_EQ(RequestHeaders(handler), "User-Agent: (Tarvok VYDGather 9.7.3.12)\r\n");
  const struct {
    const char* browser;
    const char* agent;
  } cases[] = {
      {"Agent/1.0 (x; y)", "Agent/1.0 (x; y; Tarvok VYDGather 9.7.3.12)"},
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)",
       "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Tarvok VYDGather 9.7.3.12)"},
      // The rest after the first ")" keeps its own blank after one more.
      {"A/1 (b) c", "A/1 (b; Tarvok VYDGather 9.7.3.12)  c"},
      {"A/1 b", "(Tarvok VYDGather 9.7.3.12)"},
      {"", "(Tarvok VYDGather 9.7.3.12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    ASSERT_TRUE(RegistryWriteString(RegistryRoot::kCurrentUser, kAgentKey, "User Agent", c.browser));
    EXPECT_EQ(RequestHeaders(handler), std::string("User-Agent: ") + c.agent + "\r\n");
  }
}

TEST(HeaderHandlerTest, TheReplyHeadGivesLengthStatusAndBackChannel) {
  std::vector<std::uint64_t> calls;
  HeaderHandler handler("Tarvok VYDGather", [&calls](std::uint64_t n) { calls.push_back(n); });
  handler.ReadReplyHead("http/1.0 200 OK\r\ncontent-length: 1234\r\nx-vyd-sendbackchannel: 1\r\n\r\n");
  EXPECT_EQ(handler.ContentLength(), 1234u);
  EXPECT_FALSE(handler.ContentLengthEmpty());
  EXPECT_EQ(handler.StatusCode(), 200u);
  EXPECT_TRUE(handler.SendBackChannel());
  EXPECT_EQ(calls, std::vector<std::uint64_t>{1234});

  // No back channel any more; an unreadable status keeps the last one; a zero length is empty.
  handler.ReadReplyHead("http/1.0 abc OK\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(handler.ContentLength(), 0u);
  EXPECT_TRUE(handler.ContentLengthEmpty());
  EXPECT_EQ(handler.StatusCode(), 200u);
  EXPECT_FALSE(handler.SendBackChannel());
  EXPECT_EQ(calls.size(), 1u);

  const struct {
    const char* head;
    std::uint64_t length;
    bool empty;
    std::uint32_t status;
  } cases[] = {
      {"http/1.0 404 Not Found\r\ncontent-length: 12x\r\n\r\n", 0, true, 404},
      {"http/1.0 206 Partial\r\ncontent-length:\t77\r\n\r\n", 77, false, 206},
      // Letter case counts: "Content-Length:" is not the header.
      {"http/1.0 500 Error\r\nContent-Length: 9\r\n\r\n", 0, false, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    HeaderHandler fresh;
    fresh.ReadReplyHead(c.head);
    EXPECT_EQ(fresh.ContentLength(), c.length);
    EXPECT_EQ(fresh.ContentLengthEmpty(), c.empty);
    EXPECT_EQ(fresh.StatusCode(), c.status);
  }
}

TEST(DirectoryHeaderHandlerTest, WritesOnlyTheLinesItHasValuesFor) {
  ScratchDirectory scratch;
  DirectoryHeaderHandler full("<enterprisemirror>", 5, true, {}, "Tarvok VYDGather", "1,3", 9);
  EXPECT_EQ(RequestHeaders(full),
            "User-Agent: (Tarvok VYDGather 9.7.3.12)\r\n"
            "x_tarvok_directory: signed\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
            "x_tarvok_client_site_version: 5\r\n"
            "x_tarvok_client_site_many_version: 1,3\r\n"
            "x_tarvok_child_site_version: 9\r\n"
            "x_tarvok_last_server_date: <enterprisemirror>\r\n"
            "x_tarvok_client_valid: true\r\n");
  DirectoryHeaderHandler bare("", 0xFFFFFFFFu, false, {}, "Tarvok VYDGather", "", 0);
  EXPECT_EQ(RequestHeaders(bare),
            "User-Agent: (Tarvok VYDGather 9.7.3.12)\r\n"
            "x_tarvok_directory: signed\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n");
}

TEST(DirectoryHeaderHandlerTest, ReadsTheURLHeadersOnlyWhereTheyStartALine) {
  DirectoryHeaderHandler handler("<enterprisemirror>", 0, true, {}, "Tarvok VYDGather", "", 0);
  const std::string head =
      "http/1.0 200 OK\r\n"
      "x-other: x-vydgather-fullsite-url: /wrong\r\n"
      "x-vyd-http-local-addr: \t http://a/\r\n"
      "x-vydgather-fullsite-url: /a/b\r\n"
      "x-vydgather-mdirlist-url: m\r\n"
      "x-vydgather-alldiffs-url: d\r\n"
      "x-vydgather-single-fullsite-url: s" + std::string(1, '\0') + "cut\r\n"
      "X-VYDGather-Diffsite-URL: case\r\n\r\n";
  handler.ReadReplyHead(UText<UTF8>(head.data(), head.data() + head.size()));
  EXPECT_EQ(handler.DownloadAddress().StdString(), "http://a/");
  EXPECT_EQ(handler.FullSiteURL().StdString(), "/a/b");
  EXPECT_EQ(handler.ManyDirListURL().StdString(), "m");
  EXPECT_EQ(handler.AllDiffsURL().StdString(), "d");
  EXPECT_EQ(handler.SingleFullSiteURL().StdString(), "s");
  EXPECT_EQ(handler.DiffSiteURL().StdString(), "");
  EXPECT_EQ(handler.StatusCode(), 200u);
}

TEST(DirectoryHeaderHandlerTest, HeaderURLsResolveAgainstTheRequest) {
  const char* request = "http://127.0.0.1:8080/p/q/gather?url=x&Time=1";
  const struct {
    const char* header;
    const char* resolved;
  } cases[] = {
      {"/a/b", "http://127.0.0.1:8080/a/b"},
      {"c/d", "http://127.0.0.1:8080/p/q/c/d"},
      {"https://other:1/z", "https://other:1/z"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ResolveHeaderURL(request, c.header).Text().StdString(), c.resolved);
  }
}

}  // namespace
