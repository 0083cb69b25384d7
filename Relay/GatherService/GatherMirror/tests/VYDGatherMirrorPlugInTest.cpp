#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Relay/GatherService/GatherMirror/VYDGatherMirrorPlugIn.h"
#include "Relay/GatherService/GatherMirror/tests/PlugInRequests.h"
#include "tests/fakes/ASCIICharacterSetNames.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/SubsectionStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "tests/fakes/HTTP/FakeParentServer.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kSite[] = "http://parent.test:52311/cgi-bin/bfgather.exe/extsite";
constexpr char kMirror[] = "cgi-bin/qzenterprise/VYDGatherMirror.exe";

// The plug-in over the fixture's gather state; the root's version comes from a fake parent named
// "Server1".
struct VYDGatherMirrorPlugInTest : GatherStateFixture, PlugInRequests {
  FakeParentServer server;
  HTTPRequester requester;
  // No gather loop runs: the queue stays as the requests leave it.
  std::unique_ptr<VYDGatherMirrorPlugIn> plugIn;

  void SetUp() override {
    GatherStateFixture::SetUp();
    ASSERT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                         UText<UTF8>(server.URL(""))));
    plugIn = std::make_unique<VYDGatherMirrorPlugIn>(options, *state, requester,
                                                     ASCIICharacterSetNames());
  }
  void TearDown() override { plugIn.reset(); }

  // The raw answer (head and body) to a request for the path with the extra head lines.
  std::string Raw(const std::string& method, const std::string& path,
                  const std::string& headLines = "User-Agent: Tarvok x\r\n") {
    const ClientAnswer answer = Send(*plugIn, method, path, headLines);
    return answer.head + "\r\n\r\n" + answer.body;
  }
  ClientAnswer Ask(const std::string& path, const std::string& headLines = "User-Agent: Tarvok x\r\n") {
    return Send(*plugIn, "GET", path, headLines);
  }
  // Commits the version and takes the request that committing queued.
  std::uint32_t CommitSite(std::uint32_t version) {
    const std::uint32_t id = Commit(kSite, version);
    while (state->TakeNextGatherRequest() != nullptr) {
    }
    return id;
  }
  static std::string Gather(const std::string& query) {
    return std::string(kMirror) + "/-vydgather?url=" + kSite + query;
  }
  // The head without its Date line, for comparing whole heads.
  static std::string WithoutDate(const std::string& head) {
    const std::size_t date = head.find("\r\nDate: ");
    if (date == std::string::npos) {
      return head;
    }
    return head.substr(0, date) + head.substr(head.find("\r\n", date + 2));
  }
};

std::string ErrorBody(const std::string& message, int code) {
  return "<HTML><HEAD>\r\n<TITLE> Configuration problem</TITLE>\r\n</HEAD><BODY>\r\n"
         "<H1>Error providing site directory.</H1>\r\n"
         "The requested Plom site cannot be serviced by this server.<P>\r\n" +
         message + "(" + std::to_string(code) + ")\r\n</BODY></HTML>\r\n";
}

std::string ErrorHead(const std::string& statusLine, std::size_t length, int code) {
  return statusLine +
         "\r\nMIME-Version: 1.0\r\nExpires: 0\r\nPragma: no-cache\r\nCache-Control: private\r\n"
         "Cache-Control: no-cache\r\nContent-Type: text/html\r\n"
         "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\nContent-Length: " +
         std::to_string(length) + "\r\nx-vyd-gather-mirror-status: " + std::to_string(code);
}

// The error pages byte for byte (the Date line aside): the status line follows the requester's
// kind, the code its cause; "-version" is found only as written.
TEST_F(VYDGatherMirrorPlugInTest, ErrorPagesCarryTheirCodeAndTheRequestersStatusLine) {
  struct Case {
    const char* method;
    std::string path;
    const char* headLines;
    const char* statusLine;
    std::string message;
    int code;
  };
  const std::string version = "VYDGather version 9.7.3.12";
  const Case cases[] = {
      {"POST", Gather(""), "User-Agent: Tarvok x\r\n", "HTTP/1.1 404 Not Found",
       "Incorrect submit method.", 9},
      {"POST", Gather(""), "User-Agent: Mozilla\r\n", "HTTP/1.1 200 OK", "Incorrect submit method.",
       9},
      {"GET", kMirror, "User-Agent: Tarvok x\r\n", "HTTP/1.1 404 Not Found",
       "Missing required parameter(s).", 7},
      {"GET", std::string(kMirror) + "?a=1", "User-Agent: Tarvok x\r\n", "HTTP/1.1 404 Not Found",
       "No url parameter in URL query!", 6},
      {"GET", std::string(kMirror) + "/-VERSION", "User-Agent: Tarvok x\r\n",
       "HTTP/1.1 404 Not Found", "Unknown command.", 6},
      {"POST", std::string(kMirror) + "/-version", "User-Agent: Tarvok x\r\n", "HTTP/1.1 200 OK",
       version, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.headLines);
    const std::string raw = Raw(c.method, c.path, c.headLines);
    const std::string body =
        c.code == 1 ? "<HTML><HEAD>\r\n<TITLE> Configuration </TITLE>\r\n</HEAD><BODY>\r\n"
                      "<H1>Version</H1>\r\n<P>\r\n" + version + "(1)\r\n</BODY></HTML>\r\n"
                    : ErrorBody(c.message, c.code);
    EXPECT_EQ(WithoutDate(raw), ErrorHead(c.statusLine, body.size(), c.code) + "\r\n\r\n" + body);
    EXPECT_THAT(raw, HasSubstr("\r\nDate: "));
  }
  EXPECT_EQ(state->QueuedRequestsForTest(), 0u);
}

// A site never gathered queues one gather for two requests and answers code 19, 404 to a
// component and 200 to a browser; a mailbox site gets the same page as a 404 and queues nothing.
TEST_F(VYDGatherMirrorPlugInTest, AnUnknownSiteQueuesItsFirstGather) {
  const ClientAnswer first = Ask(Gather(""));
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.Header("x-vyd-gather-mirror-status"), "19");
  EXPECT_THAT(first.body, HasSubstr("Site not yet available: initiating first gather of site.(19)"));
  const ClientAnswer browser = Ask(Gather(""), "User-Agent: Mozilla\r\n");
  EXPECT_EQ(browser.status, 200);
  EXPECT_EQ(browser.Header("x-vyd-gather-mirror-status"), "19");
  EXPECT_EQ(state->QueuedRequestsForTest(), 1u);

  const ClientAnswer mailbox = Ask(std::string(kMirror) +
                                   "?url=http://parent.test:52311/cgi-bin/bfgather.exe/mailboxsite123",
                                   "User-Agent: Mozilla\r\n");
  EXPECT_EQ(mailbox.status, 404);
  EXPECT_EQ(mailbox.Header("x-vyd-gather-mirror-status"), "19");
  EXPECT_EQ(state->QueuedRequestsForTest(), 1u);
}

// An integral site committed at 47: the head in the table's order with the site folder's URL
// under "Hostname"; the signed choice picks the list; an up-to-date requester gets no body.
TEST_F(VYDGatherMirrorPlugInTest, TheSiteAnswerListsTheCommittedFolderAndItsDirectoryList) {
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Installer",
                                       "Hostname", "http://relay.test:52311"));
  parent = [](const std::string&, bool) -> std::uint32_t { return 47; };
  const std::uint32_t id = CommitSite(47);
  const std::string folder = SiteFolder("enterprisemirror_" + std::to_string(id) + "_47");
  WriteFile(folder + "/__sdirlist", "plain list");
  WriteFile(folder + "/__sdirlistc", "##SC001 compressed");

  const std::string raw = Raw("GET", Gather(""));
  const std::string expectedHead =
      "HTTP/1.1 200 OK\r\nMIME-Version: 1.0\r\nExpires: 0\r\nPragma: no-cache\r\n"
      "Cache-Control: private\r\nCache-Control: no-cache\r\nContent-type: text/plain\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n";
  ASSERT_THAT(WithoutDate(raw), StartsWith(expectedHead));
  EXPECT_THAT(raw, HasSubstr("\r\nx-tarvok-directory-server-date: "));
  EXPECT_THAT(raw, EndsWith("\r\nx-vyd-gather-mirror-status: 1,47\r\n"
                            "x-vyd-http-local-addr: http://relay.test:52311/qzmirror/qzsites/"
                            "enterprisemirror_" + std::to_string(id) + "_47/\r\n"
                            "content-length: 10\r\n\r\nplain list"));

  const ClientAnswer signedList = Ask(Gather(""), "User-Agent: Tarvok\r\nx-tarvok-directory: signed\r\n");
  EXPECT_EQ(signedList.body, "##SC001 compressed");
  EXPECT_EQ(signedList.Header("content-length"), "18");

  const ClientAnswer upToDate =
      Ask(Gather("&localVersion=47"), "User-Agent: Tarvok\r\nx-tarvok-client-valid: true\r\n");
  EXPECT_EQ(upToDate.status, 200);
  EXPECT_EQ(upToDate.Header("content-length"), "0");
  EXPECT_EQ(upToDate.body, "");
  // Without the valid header the same requester gets the list.
  EXPECT_EQ(Ask(Gather("&localVersion=47")).body, "plain list");
}

// The version commands answer one header line, also as the body; an unmapped site is a 500.
TEST_F(VYDGatherMirrorPlugInTest, VersionCommandsAnswerOneHeaderLine) {
  parent = [](const std::string&, bool) -> std::uint32_t { return 42; };
  CommitSite(40);
  const ClientAnswer site = Ask(std::string(kMirror) + "/-siteversion?url=" + kSite);
  EXPECT_EQ(site.status, 200);
  EXPECT_THAT(site.head, HasSubstr("\r\nx-vyd-siteversion: 42\r\n"));
  EXPECT_EQ(site.body, "x-vyd-siteversion: 42\r\n");

  server.Enqueue(FakeReply::Answer(200, "OK", "", {"x-vyd-rootserver-siteversion: 50"}));
  const ClientAnswer root = Ask(std::string(kMirror) + "/-rootversion?url=" + kSite);
  EXPECT_EQ(root.body, "x-vyd-rootserver-siteversion: 50\r\n");

  ClearLog();
  const ClientAnswer unmapped =
      Ask(std::string(kMirror) + "/-siteversion?url=http://parent.test/cgi-bin/bfgather.exe/other");
  EXPECT_EQ(unmapped.status, 500);
  EXPECT_THAT(Lines("Unable to find site id for URL: ", "critical"),
              ElementsAre(HasSubstr("http://parent.test/cgi-bin/bfgather.exe/other")));
}

// expectedVersion differing from the parent's with the root reporting a third: code 22 and a
// gather of the root's version; expectedVersion 0 never asks the root; a stale copy is still
// served and queues a refresh.
TEST_F(VYDGatherMirrorPlugInTest, ConflictsAndStaleCopiesQueueGathers) {
  parent = [](const std::string&, bool) -> std::uint32_t { return 47; };
  const std::uint32_t id = CommitSite(47);
  WriteFile(SiteFolder("enterprisemirror_" + std::to_string(id) + "_47/__sdirlist"), "list");

  server.Enqueue(FakeReply::Answer(200, "OK", "", {"x-vyd-rootserver-siteversion: 49"}));
  const ClientAnswer conflict = Ask(Gather("&expectedVersion=48"));
  EXPECT_EQ(conflict.status, 404);
  EXPECT_EQ(conflict.Header("x-vyd-gather-mirror-status"), "22");
  ASSERT_EQ(state->QueuedRequestsForTest(), 1u);
  const std::unique_ptr<GatherRequest> queued = state->TakeNextGatherRequest();
  EXPECT_EQ(queued->Expected, ExpectedSiteVersion::Integral(49));

  const std::size_t asked = server.Requests().size();
  EXPECT_EQ(Ask(Gather("&expectedVersion=0")).body, "list");
  EXPECT_EQ(server.Requests().size(), asked);

  parent = [](const std::string&, bool) -> std::uint32_t { return 48; };
  clock.Advance(24 * 60 * kMinute);
  EXPECT_EQ(Ask(Gather("")).body, "list");
  ASSERT_EQ(state->QueuedRequestsForTest(), 1u);
  EXPECT_EQ(state->TakeNextGatherRequest()->Expected, ExpectedSiteVersion::Integral(48));
}

// A deleted directory list: with the refresh setting on, the corrupted-site 500 and a repair
// queued; with it off, the file error's 500 and the debug line.
TEST_F(VYDGatherMirrorPlugInTest, AMissingListAnswers500AndMayQueueARepair) {
  parent = [](const std::string&, bool) -> std::uint32_t { return 47; };
  const std::uint32_t id = CommitSite(47);
  ClearLog();
  const ClientAnswer off = Ask(Gather(""));
  EXPECT_EQ(off.status, 500);
  EXPECT_THAT(Lines("The following site is missing: ", "debug"), ElementsAre(HasSubstr(kSite)));
  EXPECT_EQ(state->QueuedRequestsForTest(), 0u);

  ASSERT_TRUE(ClientSettings().SetString("_VYDGather_RefreshGatherOnFileError", "1"));
  const ClientAnswer on = Ask(Gather(""));
  EXPECT_EQ(on.status, 500);
  EXPECT_EQ(on.body, "Folder for site ID: " + std::to_string(id) + " URL: " + kSite +
                         " is corrupted or missing.");
  EXPECT_EQ(state->QueuedRequestsForTest(), 1u);
}

}  // namespace

namespace {

// The command keeps the three small commands as written (the table then finds only the exact
// form); anything else is -vydgather. Query names ignore case, the last pair wins, and a number
// that is none raises.
TEST(GatherMirrorRequestReadingTest, CommandsAndQueryValues) {
  const std::pair<const char*, const char*> commands[] = {
      {"/cgi-bin/qzenterprise/VYDGatherMirror.exe", "-vydgather"},
      {"/VYDGatherMirror/-VERSION", "-VERSION"},
      {"/VYDGatherMirror/%2dsiteversion?url=x", "-siteversion"},
      {"/VYDGatherMirror/-gatherall", "-vydgather"},
      {"/VYDGatherMirror/", "-vydgather"},
  };
  for (const auto& [url, command] : commands) {
    EXPECT_EQ(GatherMirrorCommand(url).Text().StdString(), command) << url;
  }
  const GatherMirrorQuery query =
      ReadGatherMirrorQuery("/m?URL=a&url=b&EXPECTEDVERSION=7&manyversionsha1=AB");
  EXPECT_EQ(query.url.Text().StdString(), "b");
  EXPECT_EQ(query.expectedVersion, 7u);
  EXPECT_EQ(query.localVersion, std::nullopt);
  EXPECT_EQ(query.manyVersionSHA1.Text().StdString(), "AB");
  EXPECT_EQ(ReadGatherMirrorQuery("/m").url.Text().StdString(), "");
  EXPECT_THROW(ReadGatherMirrorQuery("/m?url=a&localVersion=4294967296"), NumeralTooLarge);
  EXPECT_THROW(ReadGatherMirrorQuery("/m?url=a&localVersion=-1"), NotANumeral);
}

}  // namespace

namespace {

// A many-version site: the archives' URLs and sizes, the compressed list's URL whatever the
// directory choice, the difference pair only for an archive that exists (named by 40 hex digits,
// upper case too); a missing full-site archive is the 500 before any byte of the site answer.
TEST_F(VYDGatherMirrorPlugInTest, TheManyVersionFormNamesTheArchives) {
  const ManyVersion version{3};
  parent = [&version](const std::string&, bool) -> std::uint32_t {
    return ManyVersionCRC(version);
  };
  const std::uint32_t id = Commit(kSite, 0, version);
  while (state->TakeNextGatherRequest() != nullptr) {
  }
  const std::string lists = state->GetManyDirListsFolder(id).Text().StdString();
  const std::string sha = ManyVersionSHA1(version).Text().StdString();
  const std::string from(40, 'a');
  WriteFile(lists + "/__fullsite_" + sha, "full");
  WriteFile(state->GetSingleFullSiteArchive(kSite).Text().StdString(), "single!");
  WriteFile(lists + "/__mdirlist_" + sha, "many list");
  WriteFile(lists + "/__diffsite_" + from + "_to_" + sha, "diff");
  const std::string base = "http://127.0.0.1:52311/qzmirror/qzsites/";

  for (const std::string& asked : {from, std::string(40, 'A')}) {
    const ClientAnswer answer = Ask(Gather("&manyVersionSHA1=" + asked));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("x-vyd-http-local-addr"), base + "gathercache/");
    EXPECT_EQ(answer.Header("x-vydgather-fullsite-size"), "4");
    EXPECT_EQ(answer.Header("x-vydgather-single-fullsite-size"), "7");
    EXPECT_EQ(answer.Header("x-vydgather-diffsite-size"), "4");
    EXPECT_EQ(answer.Header("x-vydgather-mdirlist-url"),
              base + "manydirlists_" + std::to_string(id) + "/__mdirlistc_" + sha);
    EXPECT_EQ(answer.body, "many list");
  }
  for (const std::string& asked : {std::string("../x"), std::string(39, 'a'), std::string(41, 'a')}) {
    const ClientAnswer answer = Ask(Gather("&manyVersionSHA1=" + asked));
    EXPECT_EQ(answer.status, 200) << asked;
    EXPECT_THAT(answer.head, Not(HasSubstr("diffsite"))) << asked;
  }
  std::filesystem::remove(lists + "/__fullsite_" + sha);
  const ClientAnswer missing = Ask(Gather("&manyVersionSHA1=" + from));
  EXPECT_EQ(missing.status, 500);
  EXPECT_THAT(missing.head, Not(HasSubstr("x-vyd-gather-mirror-status")));
}

}  // namespace
