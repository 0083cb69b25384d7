/*
 * Tests the diagnostics page by rendering it to a string from real settings, report files and
 * queues on a scratch directory. A fixture owns the inputs; a test first writes settings or files,
 * then calls Render, which builds the remaining inputs and returns the HTML. One test compares the
 * whole page with a stored golden file, a table of cases looks for fragments that depend on one
 * setting or file, and the last test checks the usage record that rendering leaves behind.
 * Arranging must come before Render, since the page is a snapshot of that moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Relay/Diagnostics/RelayDiagnosticsPage.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Interfaces/FakeSiteIDLimit.h"
#include "tests/fakes/ScratchDirectory.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A failed ASSERT_TRUE here returns from this helper only, so the calling case goes on to render
// and may report a second, misleading mismatch; look at the first failure. Numbers are passed as
// text too.
void SetClient(const char* application, const char* module, const char* variable,
               const std::string& value) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, application, module, variable, value));
}

// A relay's page inputs on a fresh scratch root, with empty query queues.
struct PageFixture {
  // EXPECT_TRUE is used because GoogleTest's fatal assertions cannot stand in a constructor. The
  // members are already built when this body writes StoragePath.
  PageFixture() {
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", scratch.Path("storage")));
  }
  std::string Render() {
    // Built inside Render, as is the site map, so that both come into being after the test has
    // arranged its settings and sites.
    const PostFileOptionsManager postFileOptions;
    FakeSiteIDLimit siteIDLimit(10000);
    URLToGatherIDMap siteMap(scratch.Location("inbox"), siteIDLimit);
    for (const std::string& url : sites) {
      siteMap.GetOrCreateSiteID(UText<UTF8>(url));
    }
    return RenderRelayDiagnosticsPage(gatherOptions, downloadSettings, reportSettings,
                                      postFileOptions, server, siteMap, usage, nullptr, queries,
                                      results)
        .Text()
        .StdString();
  }

  // Declared first, so the scratch directory exists before the other members are built and is
  // destroyed after them.
  ScratchDirectory scratch;
  GatherOptionsManager gatherOptions;
  DownloadSettings downloadSettings;
  ReportSettings reportSettings;
  HTTPServerConfiguration server{"VYDRelay"};
  BufferDirectoryUsage usage;
  QueryStore queries;
  // Must stay above results, whose initializer uses it: members are initialized in the order of
  // their declaration.
  const ConfiguredBodySizeLimit bodyLimit;
  QueryResultQueue results{bodyLimit};
  // URLs that Render enters into the site map before it draws the page.
  std::vector<std::string> sites;
};

// Every setting absent and no upload manager: the page is the hand-written page of the defaults.
TEST(RelayDiagnosticsPageTest, DefaultsGiveTheHandWrittenPage) {
  PageFixture fixture;
  std::string golden = ReadFile(DIAGNOSTICS_TEST_DATA "/DefaultPage.html");
  ASSERT_FALSE(golden.empty());
  // The download jobs' default bound is fitted to the machine's processors.
  const std::string jobs = "{MaxDownloadJobs}";
  const std::size_t at = golden.find(jobs);
  // Stops the test if the placeholder is gone from the golden file; std::string::replace at npos
  // would throw instead. Only the first occurrence is filled in.
  ASSERT_NE(at, std::string::npos);
  golden.replace(at, jobs.size(), std::to_string(DownloadSettings::DefaultMaxDownloadJobs()));
  // The comparison is exact, so a change of even one space in the page needs the same change in
  // DefaultPage.html.
  EXPECT_EQ(fixture.Render(), golden);
}

// One row of the table: arrange prepares a new fixture, then each text in present must occur in
// the page and no text in absent may.
struct VariantCase {
  const char* name;
  std::function<void(PageFixture&)> arrange;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// The button's markup up to where an enabled and a disabled one part: the cases append either ">"
// or " disabled>" to tell them apart.
const std::string kForceRefreshAll =
    "VALUE=\"ForceRefresh\" onClick=\"disableAllComputerFields(this.form)\"";

// The body "question" has 8 bytes, which is the 8 in the expected "( 8 / ... Bytes )" texts.
void AddQuery(QueryStore& queries) {
  FastQuery query;
  query.queryId = 7;
  query.queryBody = "question";
  ASSERT_TRUE(queries.Add(query));
}

// The rows and blocks that depend on settings, sites, files and queues.
TEST(RelayDiagnosticsPageTest, VariantsShowTheirValues) {
  const VariantCase cases[] = {
      {"SiteURLIsEscaped",
       [](PageFixture& f) { f.sites.push_back("http://a/x&y=<2>"); },
       {"<select NAME=\"url\"><option>http://a/x&amp;y=&lt;2&gt;</option></select>"},
       {}},
      {"BroadcastAllowed",
       [](PageFixture&) { SetClient("VYDRelay", "Notify", "AllowExpensiveBroadcast", "1"); },
       {kForceRefreshAll + ">Force Refresh"},
       {kForceRefreshAll + " disabled>"}},
      {"BroadcastNotAllowed",
       [](PageFixture&) { SetClient("VYDRelay", "Notify", "AllowExpensiveBroadcast", "0"); },
       {kForceRefreshAll + " disabled>Force Refresh"},
       {}},
      {"BroadcastTwoIsNotOne",
       [](PageFixture&) { SetClient("VYDRelay", "Notify", "AllowExpensiveBroadcast", "2"); },
       {kForceRefreshAll + " disabled>Force Refresh"},
       {}},
      {"BufferAtItsCountLimit",
       [](PageFixture& f) {
         ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                              "BufferDirectoryMaxCount", 3));
         // Three files of 2 bytes give 3 / 3 files and 6 bytes; 6 of 3145728 is about 0.0002%,
         // shown as 0.00%. The full count alone brings the warning.
         const std::string dir = f.scratch.Path("storage/ZolverData/BufferDir/ForwardingBufferDir");
         std::filesystem::create_directories(dir);
         for (const char* name : {"0000000000000001", "0000000000000002", "0000000000000003"}) {
           WriteFile(dir + "/" + name, "ab");
         }
       },
       {"100.0% ( 3 / 3 Files )", "0.00% ( 6 / 3145728 Bytes )",
        "<div class=\"warning\">Warning! The Zolver buffer directory is overloaded and new posts "
        "will not be accepted.</div>"},
       {}},
      {"PlainReportsCountAsIntakeCountsThem",
       [](PageFixture& f) {
         ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                              "BufferDirectoryMaxCount", 3));
         // One report of 2 bytes lies in the forwarding directory and two of 3 and 4 bytes in its
         // parent: 3 files and 9 bytes together, so a count of either directory alone would fail.
         const std::string dir = f.scratch.Path("storage/ZolverData/BufferDir");
         std::filesystem::create_directories(dir + "/ForwardingBufferDir");
         WriteFile(dir + "/ForwardingBufferDir/0000000000000001", "ab");
         WriteFile(dir + "/0000000000000002", "abc");
         WriteFile(dir + "/0000000000000003", "abcd");
       },
       {"100.0% ( 3 / 3 Files )", "0.00% ( 9 / 3145728 Bytes )"},
       {}},
      {"NoQueryLimitWithQueries",
       [](PageFixture& f) {
         // With a limit of 0 the share is 8 / 0, shown as "+infinity%"; the next case has no
         // query, so 0 / 0 shows as "NaN%".
         AddQuery(f.queries);
         SetClient("VYDRelay", "Query", "MemoryLimit", "0");
       },
       {"+infinity% ( 8 / 0 Bytes )", "<li>_VYDRelay_Query_MemoryLimit: 0</li>"},
       {}},
      {"NoQueryLimitEmpty",
       [](PageFixture&) { SetClient("VYDRelay", "Query", "MemoryLimit", "0"); },
       {"NaN% ( 0 / 0 Bytes )"},
       {}},
      {"QueryLimitPast32Bits",
       [](PageFixture& f) {
         AddQuery(f.queries);
         // The setting counts units of 1048576 bytes: 4096 gives 4294967296, which is 2^32, and
         // 4097 gives 4296015872. In 32 bits these would wrap to 0 and 1048576.
         SetClient("VYDRelay", "Query", "MemoryLimit", "4096");
         SetClient("VYDRelay", "Query", "ResultsMemoryLimit", "4097");
       },
       {"( 8 / 4294967296 Bytes )", "( 0 / 4296015872 Bytes )"},
       {}},
      {"PingPortFallsBackToTheMessagePort",
       [](PageFixture&) {
         // A ping port of 0 counts as not set, so the page shows the message port's 52000 under
         // the ping port's name.
         SetClient("Dazovevari Ruruvo", "ClientRegister", "PingRequestPort", "0");
         SetClient("Dazovevari Ruruvo", "ClientRegister", "UDPMessagePort", "52000");
       },
       {"<li>_Dazovevari Ruruvo_ClientRegister_PingRequestPort: 52000</li>"},
       {}},
      {"SettingTextIsEscaped",
       [](PageFixture&) { SetClient("VYDClient", "Relay", "NameOverride", "<b>"); },
       {"<li>_VYDClient_Relay_NameOverride: &lt;b&gt;</li>"},
       {"<b>"}},
      {"ThrottlePercentageShowsWholePercent",
       [](PageFixture& f) { f.server.DynamicThrottlePercentage = 0.25; },
       {"<li>_VYDRelay_HTTPServer_DynamicThrottlePercentage: 25.0</li>"},
       {}},
      {"AKeyFileIsNotLoaded",
       [](PageFixture& f) {
         std::filesystem::create_directories(f.scratch.Path("storage/Encryption Keys"));
         // The file holds text that is no key, and the page must still come out with its title.
         WriteFile(f.scratch.Path("storage/Encryption Keys/report.pvk"), "not a key");
       },
       {"<div class=\"titletext\">Relay Diagnostics</div>"},
       {}},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's settings and files out of the next.
    PageFixture fixture;
    c.arrange(fixture);
    const std::string page = fixture.Render();
    for (const std::string& text : c.present) {
      EXPECT_THAT(page, HasSubstr(text));
    }
    for (const std::string& text : c.absent) {
      EXPECT_THAT(page, Not(HasSubstr(text)));
    }
  }
}

}  // namespace

// The page reads the usage record that admits reports: its walk must leave counts that admission
// can go on from, plain reports of the collection directory included.
TEST(RelayDiagnosticsPageTest, AViewLeavesAdmissionItsCounts) {
  PageFixture fixture;
  ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                       "BufferDirectoryMaxCount", 3));
  const std::string collection = fixture.scratch.Path("storage/ZolverData/BufferDir");
  std::filesystem::create_directories(collection + "/ForwardingBufferDir");
  for (const char* name : {"0000000000000001", "0000000000000002", "0000000000000003"}) {
    WriteFile(collection + "/" + name, "report");
  }
  // The returned page is ignored; the call matters for the counts it leaves in fixture.usage.
  fixture.Render();
  // With three reports of 6 bytes present, one more would make 4 files against a limit of 3, while
  // 18 + 10 bytes stay far below 3145728. So the file count must cause the refusal; had the walk
  // left out the plain reports, 0 + 1 would fit and the reservation would succeed.
  EXPECT_FALSE(fixture.usage.TryReserve(FileLocation(collection + "/ForwardingBufferDir"),
                                        FileLocation(collection), 3, 3145728,
                                        {.files = 1, .bytes = 10, .bodyBytes = 10},
                                        IPAddress::Parse(UText<UTF8>("127.0.0.2"))));
}
