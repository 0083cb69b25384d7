#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Relay/GatherStateFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The bound of the transfers whose bound is not the point.
constexpr std::uint64_t kNoBound = UINT64_MAX;

// A gather of one request against the fake parent (server), whose gather URL is "/p/gather", on
// the gather state fixture's standing clock.
struct ProcessSiteGatherTest : GatherStateFixture {
  // The mastheads that the gathers' lookups read.
  MastheadRegistry mastheads{revocations};
  VolumeRoom room;
  FakeParentServer server;
  HTTPRequester requester;
  Event stop;
  GatherRequest request;
  FileLocation reply;

  void SetUp() override {
    GatherStateFixture::SetUp();
    SetParentGatherURL(server.URL("/p/gather"));
    request.URL = CopiedUString<UTF8>(UText<UTF8>("http://h/x/ext?a=b&c"));
    reply = FileLocation(UText<UTF8>(scratch.Path("reply")));
  }
  void SetParentGatherURL(const std::string& url) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
                                         UText<UTF8>(url)));
  }
  ProcessSiteGather Gather() {
    return ProcessSiteGather(request, options, stop, *state, requester,
                             mastheads, room);
  }
  // The decoded query of the last request the fake received, and that request.
  std::map<std::string, std::string> LastQuery() {
    const std::string line = server.Requests().back().RequestLine();
    const std::size_t mark = line.find('?');
    const std::string query = line.substr(mark + 1, line.rfind(' ') - mark - 1);
    std::map<std::string, std::string> pairs;
    for (const URLQueryPair& pair : ParseURLQuery(UText<UTF8>(query))) {
      pairs[pair.first.Text().StdString()] = pair.second.Text().StdString();
    }
    return pairs;
  }
  std::optional<std::string> LastField(const std::string& name) {
    return server.Requests().back().Field(name);
  }
  bool ReplyExists() { return std::filesystem::exists(scratch.Path("reply")); }
  // The lengths of the waits of the test's own thread (other threads, as the log manager's, wait
  // on the same clock), from the first call of PassOwnWaits on.
  std::vector<std::int64_t> RetryWaits() {
    std::vector<std::int64_t> own;
    const std::vector<std::int64_t> all = clock.WaitLengths();
    const std::lock_guard<std::mutex> hold(ownWaitsLock);
    for (const std::size_t index : ownWaits) {
      own.push_back(all.at(index));
    }
    return own;
  }
  // Every wait of the test's own thread for a deadline ends at once: the clock is moved to its
  // deadline as it begins (after `atWait`, when given). Other threads' waits are left alone, so
  // the log manager does not spin the clock on during a transfer.
  void PassOwnWaits(std::function<void()> atWait = {}) {
    const std::thread::id self = std::this_thread::get_id();
    clock.OnWait([this, self, atWait](std::size_t waits) {
      if (std::this_thread::get_id() != self) {
        return;
      }
      {
        const std::lock_guard<std::mutex> hold(ownWaitsLock);
        ownWaits.push_back(waits - 1);
      }
      if (atWait) {
        atWait();
      }
      clock.Advance(clock.WaitLengths().at(waits - 1));
    });
  }
  void TearDown() override { clock.OnWait({}); }
  std::mutex ownWaitsLock;
  std::vector<std::size_t> ownWaits;
};

TEST_F(ProcessSiteGatherTest, ANeverGatheredSiteAsksForAnythingWithItsURLIntact) {
  server.Enqueue(FakeReply::Answer(200, "OK", "signed list"));
  ProcessSiteGather gather = Gather();
  gather.RequestSiteDirectory(reply);
  EXPECT_EQ(ReadFile(scratch.Path("reply")), "signed list");
  EXPECT_THAT(server.Requests().back().RequestLine(), StartsWith("GET /p/gather?url="));
  EXPECT_EQ(LastQuery(), (std::map<std::string, std::string>{
                             {"url", "http://h/x/ext?a=b&c"},
                             {"ManyVersionSHA1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                             {"Expect404Flag", "true"},
                             {"Time", std::to_string(kNow / kMicrosecondsPerSecond)}}));
  const std::map<std::string, std::string> fields = {
      {"User-Agent", "(Tarvok VYDGather 9.7.3.12)"},
      {"x_tarvok_directory", "signed"},
      {"Pragma", "no-cache"},
      {"Cache-Control", "no-cache"},
      {"x_tarvok_client_site_version", "0"},
      {"x_tarvok_last_server_date", "<enterprisemirror>"},
      {"x_tarvok_client_valid", "true"}};
  for (const auto& [name, value] : fields) {
    EXPECT_EQ(LastField(name), value) << name;
  }
  EXPECT_EQ(LastField("x_tarvok_child_site_version"), std::nullopt);
  EXPECT_EQ(LastField("x_tarvok_client_site_many_version"), std::nullopt);
}

// A site URL cannot add parameters of its own, and a "%" in it arrives as written.
TEST_F(ProcessSiteGatherTest, TheSiteURLIsOneParameterWhateverItHolds) {
  request.URL = CopiedUString<UTF8>(UText<UTF8>("http://h/x?a=%41&ExpectedVersion=9&useCRC=1 +"));
  server.Enqueue(FakeReply::Answer(200, "OK", "x"));
  ProcessSiteGather gather = Gather();
  gather.RequestSiteDirectory(reply);
  const std::map<std::string, std::string> query = LastQuery();
  EXPECT_EQ(query.at("url"), "http://h/x?a=%41&ExpectedVersion=9&useCRC=1 +");
  EXPECT_EQ(query.count("ExpectedVersion"), 0u);
}

TEST_F(ProcessSiteGatherTest, TheRequestCarriesWhatIsExpectedCommittedAndAskedFor) {
  const struct {
    const char* name;
    ExpectedSiteVersion expected;
    std::uint32_t local;
    ManyVersion localMany;
    ManyVersion requested;
    std::uint32_t requester;
    std::map<std::string, std::string> parameters;  // "" for an absent one
    std::map<std::string, std::string> fields;      // "" for an absent one
  } cases[] = {
      {"crc", ExpectedSiteVersion::CRC(77), 0, {}, {}, 0,
       {{"ExpectedManyVersionCRC", "77"}, {"ExpectedVersion", ""}, {"Expect404Flag", ""}},
       {}},
      {"integral", ExpectedSiteVersion::Integral(6), 3, {}, {}, 0,
       {{"ExpectedVersion", "6"}, {"ExpectedManyVersionCRC", ""}},
       {{"x_tarvok_client_site_version", "3"}, {"x_tarvok_child_site_version", "3"}}},
      {"zero", ExpectedSiteVersion::Integral(0), 0, {}, {}, 0,
       {{"ExpectedVersion", ""}, {"ExpectedManyVersionCRC", ""}, {"Expect404Flag", "true"}},
       {}},
      {"committed newer", ExpectedSiteVersion::Absent(), 0, {1, 3}, {1, 2}, 0,
       {{"Expect404Flag", ""}},
       {{"x_tarvok_client_site_many_version", "1,3"}}},
      {"equal", ExpectedSiteVersion::Absent(), 0, {1, 3}, {1, 3}, 0, {},
       {{"x_tarvok_client_site_many_version", "1,3"}}},
      {"requested newer in one", ExpectedSiteVersion::Absent(), 0, {1, 3}, {2, 1}, 0, {},
       {{"x_tarvok_client_site_many_version", "2,1"}}},
      {"both zero", ExpectedSiteVersion::Absent(), 4, {}, {}, 0, {{"Expect404Flag", ""}},
       {{"x_tarvok_client_site_many_version", ""}}},
      {"child", ExpectedSiteVersion::Absent(), 5, {}, {}, 9, {},
       {{"x_tarvok_child_site_version", "9"}, {"x_tarvok_client_site_version", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request.Expected = c.expected;
    request.LocalVersion = c.local;
    request.LocalManyVersion = c.localMany;
    request.RequesterManyVersion = c.requested;
    request.RequesterVersion = c.requester;
    server.Enqueue(FakeReply::Answer(200, "OK", "x"));
    ProcessSiteGather gather = Gather();
    gather.RequestSiteDirectory(reply);
    const std::map<std::string, std::string> query = LastQuery();
    for (const auto& [name, value] : c.parameters) {
      const auto found = query.find(name);
      EXPECT_EQ(found == query.end() ? "" : found->second, value) << name;
    }
    for (const auto& [name, value] : c.fields) {
      EXPECT_EQ(LastField(name).value_or(""), value) << name;
    }
  }
}

TEST_F(ProcessSiteGatherTest, OnlyAGoodReplyWithABodySetsTheURLs) {
  const std::vector<std::string> urlFields = {
      "x-vyd-http-local-addr: http://127.0.0.1:9/addr/", "x-vydgather-fullsite-url: /a/b",
      "x-vydgather-mdirlist-url: c/d", "x-vydgather-alldiffs-url: https://e:1/f",
      "x-vydgather-single-fullsite-url:"};
  server.Enqueue(FakeReply::Answer(200, "OK", "", urlFields));
  ProcessSiteGather early = Gather();
  EXPECT_THROW(early.RequestSiteDirectory(reply), GatherFinishedEarly);
  EXPECT_EQ(early.FullSiteURL().StdString(), "");

  // A chunked reply has no length, but a body.
  FakeReply chunked;
  chunked.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  for (const std::string& field : urlFields) {
    chunked.bytes += field + "\r\n";
  }
  chunked.bytes += "\r\n4\r\nlist\r\n0\r\n\r\n";
  server.Enqueue(chunked);
  ProcessSiteGather gather = Gather();
  gather.RequestSiteDirectory(reply);
  EXPECT_EQ(ReadFile(scratch.Path("reply")), "list");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(gather.DownloadAddress().StdString(), "http://127.0.0.1:9/addr/");
  EXPECT_EQ(gather.FullSiteURL().StdString(), base + "/a/b");
  EXPECT_EQ(gather.ManyDirListURL().StdString(), base + "/p/c/d");
  EXPECT_EQ(gather.AllDiffsURL().StdString(), "https://e:1/f");
  EXPECT_EQ(gather.SingleFullSiteURL().StdString(), "");
  EXPECT_EQ(gather.GetDownloadBaseURL().Text().StdString(), "http://127.0.0.1:9/addr/");

  server.Enqueue(FakeReply::Answer(200, "OK", "list",
                                   {"x-vyd-http-local-addr: http://a/",
                                    "x-vydgather-single-fullsite-url: http://s/"}));
  gather.RequestSiteDirectory(reply);
  EXPECT_EQ(gather.GetDownloadBaseURL().Text().StdString(), "http://s/");

  std::filesystem::remove(scratch.Path("reply"));
  server.Enqueue(FakeReply::Answer(404, "Not Found", "<html>no such site</html>"));
  try {
    Gather().RequestSiteDirectory(reply);
    ADD_FAILURE() << "no failure";
  } catch (const GatherURLFailure& failure) {
    EXPECT_THAT(failure.Message().StdString(), StartsWith("GetURL failure on " + server.URL("/p/gather?url=")));
    EXPECT_THAT(failure.Message().StdString(), HasSubstr(": http failure code 404"));
    EXPECT_EQ(failure.HTTPStatus(), 404);
  }
  EXPECT_FALSE(ReplyExists());
}

TEST_F(ProcessSiteGatherTest, NetworkFailuresAreTriedThreeTimesWithGrowingWaits) {
  const int port = server.Port();
  server.Stop();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x/__fullsite";
  PassOwnWaits();
  ClearLog();
  ProcessSiteGather gather = Gather();
  try {
    gather.DownloadToFile(gather.RetryCount(), gather.RetryInterval(), UText<UTF8>(url), reply, "",
                          kNoBound);
    ADD_FAILURE() << "no failure";
  } catch (const GatherURLFailure& failure) {
    EXPECT_EQ(failure.ErrorCode(), 7);
    EXPECT_THAT(failure.Message().StdString(), StartsWith("GetURL failure on " + url + ": "));
  }
  EXPECT_EQ(RetryWaits(), (std::vector<std::int64_t>{30'000'000, 60'000'000}));
  EXPECT_THAT(Lines("Retrying Get of URL", "debug"),
              ElementsAre("cURL error code : 7. Retrying Get of URL " + url +
                              " after an interval of 30 seconds",
                          "cURL error code : 7. Retrying Get of URL " + url +
                              " after an interval of 60 seconds"));
}

// A requester whose every transfer fails with one libcurl code, counting its attempts.
struct FailingRequester : HTTPRequester {
  std::int32_t code = 0;
  int attempts = 0;
  void Transport(UText<UTF8>, CopiedUString<UTF8>, BoundedAnswer&, std::uint64_t,
                 const HTTPHeaderMap&, Interruptor*, bool, bool,
                 const HTTPRequestOptions&) override {
    ++attempts;
    throw curl::Error(code, "");
  }
};

TEST_F(ProcessSiteGatherTest, OnlyNetworkCodesAreRetried) {
  PassOwnWaits();
  for (const std::int32_t code : {5, 6, 7, 28, 55, 56, 0, 1, 22, 23, 35, 60}) {
    SCOPED_TRACE(code);
    const bool retried = code == 5 || code == 6 || code == 7 || code == 28 || code == 55 ||
                         code == 56;
    FailingRequester failing;
    failing.code = code;
    ProcessSiteGather gather(request, options, stop, *state, failing,
                             mastheads, room);
    const std::size_t waitsBefore = RetryWaits().size();
    ClearLog();
    try {
      gather.DownloadToFile(2, 30, "http://127.0.0.1:9/f", reply, "", kNoBound);
      ADD_FAILURE() << "no failure";
    } catch (const GatherURLFailure& failure) {
      EXPECT_EQ(failure.ErrorCode(), code);
      EXPECT_THAT(failure.Message().StdString(), StartsWith("GetURL failure on http://127.0.0.1:9/f: "));
    }
    EXPECT_EQ(failing.attempts, retried ? 3 : 1);
    EXPECT_EQ(RetryWaits().size() - waitsBefore, retried ? 2u : 0u);
    EXPECT_THAT(Lines("Retrying Get of URL"), SizeIs(retried ? 2 : 0));
  }
}

TEST_F(ProcessSiteGatherTest, BusyParentsAreRetriedOtherStatusesAreFinal) {
  PassOwnWaits();
  ProcessSiteGather gather = Gather();
  const std::string url = server.URL("/x/__fullsite");
  const struct {
    int status;
    const char* reason;
  } busy[] = {{408, "Request Timeout"}, {429, "Too Many Requests"}, {503, "Service Unavailable"}};
  for (const auto& row : busy) {
    SCOPED_TRACE(row.status);
    ClearLog();
    std::filesystem::remove(scratch.Path("reply"));
    server.Enqueue(FakeReply::Answer(row.status, row.reason));
    server.Enqueue(FakeReply::Answer(200, "OK", "full site"));
    gather.DownloadToFile(2, 30, UText<UTF8>(url), reply, "", kNoBound);
    EXPECT_EQ(ReadFile(scratch.Path("reply")), "full site");
    EXPECT_THAT(Lines("Retrying Get of URL", "debug"),
                ElementsAre("HTTP status : " + std::to_string(row.status) +
                            ". Retrying Get of URL " + url + " after an interval of 30 seconds"));
  }
  EXPECT_EQ(RetryWaits(), std::vector<std::int64_t>(std::size(busy), 30'000'000));

  ClearLog();
  server.Enqueue(FakeReply::Answer(404, "Not Found", "gone"));
  EXPECT_THROW(gather.DownloadToFile(2, 30, UText<UTF8>(url), reply, "", kNoBound),
               GatherURLFailure);
  EXPECT_EQ(RetryWaits().size(), std::size(busy));
  EXPECT_EQ(server.Requests().size(), 2 * std::size(busy) + 1);
  EXPECT_THAT(Lines("Retrying Get of URL"), IsEmpty());
}

TEST_F(ProcessSiteGatherTest, AStopDuringAWaitEndsTheTransfer) {
  server.SetDefaultReply(FakeReply::Answer(500, "Internal Server Error"));
  PassOwnWaits([this] { stop.Set(); });
  ProcessSiteGather gather = Gather();
  EXPECT_THROW(gather.DownloadToFile(2, 30, UText<UTF8>(server.URL("/f")), reply, "", kNoBound),
               GatherCancelled);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ProcessSiteGatherTest, ABodyCutOffLeavesNoFile) {
  FakeReply cut = FakeReply::Answer(200, "OK", std::string(3000, 'c'));
  cut.resetAfter = cut.bytes.size() - 2000;
  server.SetDefaultReply(cut);
  PassOwnWaits();
  ProcessSiteGather gather = Gather();
  EXPECT_THROW(gather.DownloadToFile(2, 30, UText<UTF8>(server.URL("/f")), reply, "", kNoBound),
               GatherURLFailure);
  EXPECT_FALSE(ReplyExists());
}

// The parent's gather URL carries a password: neither the failure, the log nor the gather state
// file shows it.
TEST_F(ProcessSiteGatherTest, APasswordOfTheParentURLIsNeverShown) {
  const int port = server.Port();
  server.Stop();
  SetParentGatherURL("http://u:secret@127.0.0.1:" + std::to_string(port) + "/p");
  state->QueueSiteGatherRequest(request.URL.Text(), ExpectedSiteVersion::Absent(), 0, false);
  request.SiteID = map->GetSiteID(request.URL.Text());
  try {
    Gather().RequestSiteDirectory(reply);
    ADD_FAILURE() << "no failure";
  } catch (const GatherURLFailure& failure) {
    EXPECT_THAT(failure.Message().StdString(), HasSubstr("u:XXXXX@"));
    state->FailedSiteGather(request.SiteID, request.Expected, failure.Message());
  }
  Open();
  EXPECT_THAT(InboxFile("GatherState.xml"), HasSubstr("u:XXXXX@"));
  EXPECT_THAT(InboxFile("GatherState.xml"), Not(HasSubstr("secret")));
  EXPECT_THAT(Lines("secret"), IsEmpty());
}

}  // namespace
