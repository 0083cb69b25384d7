/*
 * Runs the plug-in in a live server over a scratch folder and checks the status and body that come
 * back through a socket. The fixture lays out the files and the configuration; each case then
 * fills a registry, starts a server from both and sends one hand-written request. The
 * configuration has to be changed before the server is built, as the test with static files off
 * does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Relay/SiteFileDownload/SiteFileDownloadPlugIn.h"
#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The plug-in in a running server whose root holds a site and, beside the published trees, a
// secret that no answer may carry.
struct SiteFileDownloadPlugInTest : ::testing::Test {
  ScratchDirectory scratch;
  // Held by the fixture, so it is set up before and torn down after the servers and clients, which
  // are locals of the test bodies.
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};

  SiteFileDownloadPlugInTest() {
    std::filesystem::create_directories(scratch.Path("root/qzsites/s"));
    WriteFile(scratch.Path("root/qzsites/s/a.txt"), "site file");
    // The name is stored as the UTF-8 bytes C3 A9, so "%C3%A9" names it directly and "%E9" only
    // after conversion from ISO-8859-1.
    WriteFile(scratch.Path("root/qzsites/s/caf\xC3\xA9.txt"), "accented");
    WriteFile(scratch.Path("root/x"), "secret");
    // Bait for the UTF-7 case: "a+AC8-b" decodes to "a/b", so this file would be reached if a
    // converted name could bring in a separator.
    WriteFile(scratch.Path("root/qzsites/a/b"), "secret");
    configuration.ServerRootPath = scratch.Location("root");
  }
  // Registers the plug-in, reading names in the content-file character set `charset`.
  static void RegisterPlugIn(PlugInRegistry& registry, const std::string& charset) {
    registry.Register(
        std::make_unique<SiteFileDownloadPlugIn>(CharacterSetNames(charset, "UTF-8")));
  }
  static ClientAnswer Ask(RunningServer& server, const std::string& method,
                          const std::string& path) {
    TestClient client(server.Port());
    // The zero length makes a POST or PUT a complete request without a body.
    client.Send(method + " " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n");
    // An answer to a HEAD has no body, whatever its "Content-Length" says.
    return method == "HEAD" ? client.ReadHeadAnswer() : client.ReadAnswer();
  }
};

TEST_F(SiteFileDownloadPlugInTest, ServesSiteFilesToGETsOnly) {
  // A null body means that only the status and the absence of the secret are checked. HEAD expects
  // 501 although Answer gives 405 for it, so the server settles that method before the plug-in is
  // asked.
  const struct {
    const char* charset;
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"US-ASCII", "GET", "/qzsites/s/a.txt", 200, "site file"},
      {"US-ASCII", "POST", "/qzsites/s/a.txt", 405, nullptr},
      {"US-ASCII", "PUT", "/qzsites/s/a.txt", 405, nullptr},
      {"US-ASCII", "HEAD", "/qzsites/s/a.txt", 501, nullptr},
      {"US-ASCII", "GET", "/qzsites/s/missing.txt", 404, nullptr},
      // Read as "/x", which no plug-in takes and no published folder holds.
      {"US-ASCII", "GET", "/qzsites/%2e%2e/x", 404, nullptr},
      {"US-ASCII", "GET", "/qzsites/%2e%2e/%2e%2e/x", 400, nullptr},
      {"US-ASCII", "GET", "/qzsites/./s//%61.txt", 200, "site file"},
      // Served by the target's normal path, not the target as written.
      {"US-ASCII", "GET", "/qzsites/s/a.txt?x=1/../y", 200, "site file"},
      {"US-ASCII", "GET", "http://relay/qzsites/s/a.txt", 200, "site file"},
      {"US-ASCII", "GET", "/qzsites/s/a.txt/", 404, nullptr},
      {"ISO-8859-1", "GET", "/qzsites/s/caf%E9.txt", 200, "accented"},
      {"ISO-8859-1", "GET", "/qzsites/s/caf%C3%A9.txt", 200, "accented"},
      {"UTF-7", "GET", "/qzsites/a+AC8-b", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " " + c.method + " " + c.path);
    // The character set is fixed when the plug-in is constructed, so each case needs its own
    // registry and server.
    PlugInRegistry registry;
    RegisterPlugIn(registry, c.charset);
    RunningServer server(configuration, registry);
    const ClientAnswer answer = Ask(server, c.method, c.path);
    EXPECT_EQ(answer.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(answer.body, c.body);
    }
    // Checked for refusals too, since an error status alone does not prove that the body gave
    // nothing away.
    EXPECT_THAT(answer.body, Not(HasSubstr("secret")));
    EXPECT_EQ(server.Server().Snapshot().threads, 0u);
  }
}

TEST_F(SiteFileDownloadPlugInTest, StaticFilesSwitchedOffAnswer501) {
  configuration.ServeStaticFiles = false;
  PlugInRegistry registry;
  RegisterPlugIn(registry, "US-ASCII");
  RunningServer server(configuration, registry);
  // The same request gets 200 in the table above, so the switch alone accounts for this status.
  EXPECT_EQ(Ask(server, "GET", "/qzsites/s/a.txt").status, 501);
}

}  // namespace
