#include "Relay/Diagnostics/UpdateAndSendRelayStatus.h"

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Relay/Diagnostics/tests/SiteVersions.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"
#include "tests/fakes/Relay/GatherStateFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kSiteA[] = "http://h/x/a";
constexpr char kNoParentLine[] = "Relay status not sent: no parent relay configured";
constexpr char kSiteB[] = "http://h/x/b";

void SetParentURL(const std::string& url) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       "ParentRelayURL", url));
}

void SetOwnComputerID(std::uint64_t computerID) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(computerID >> (8 * i));
  }
  ASSERT_TRUE(RegistryWriteBinary(RegistryRoot::kLocalMachine,
                                  "Software\\Tarvok\\DididaririRaderi\\GlobalOptions",
                                  "ComputerId", bytes, sizeof bytes));
}

// A relay with two gathered sites (a at 5, b at 6) and ComputerID 1000; its map holds child relay 7
// and computer 8. UseTheFakeParent names the fake on 127.0.0.1, with a query and a fragment, as the
// registration parent.
struct UpdateAndSendRelayStatusTest : GatherStateFixture {
  void SetUp() override {
    GatherStateFixture::SetUp();
    SetOwnComputerID(1000);
    Commit(kSiteA, 5);
    Commit(kSiteB, 6);
    *statuses.Lock() = Children();
  }
  static RelayStatusMap Children() {
    return {{7, Sites({{"http://c/s", 1}})}, {8, Sites({{"http://c/s", 2}})}};
  }
  static RelayStatusMap WithOwn(RelayStatusMap statuses) {
    statuses[1000] = Sites({{kSiteA, 5}, {kSiteB, 6}});
    return statuses;
  }
  void UseTheFakeParent() {
    SetParentURL(parent.URL("/cgi-bin/qzenterprise/clientregister.exe?x=1#f"));
  }
  void RunOnce() {
    UpdateAndSendRelayStatus(statuses, requester, registrations, *map, *state, *lines, stop);
  }
  RelayStatusMap Stored() { return *statuses.Lock(); }
  // The inflated body of the parent's request.
  static std::string Inflated(const FakeRequest& request) {
    ZlibDecompressor inflater;
    return FilterToString(UText<UTF8>(request.body.data(), request.body.data() + request.body.size()),
                          inflater);
  }

  FakeParentServer parent;
  HTTPRequester requester;
  FakeRegistrationList registrations;
  MutexGuarded<RelayStatusMap> statuses;
  std::unique_ptr<RelayStatusLines> lines = std::make_unique<RelayStatusLines>();
  Event stop;
};

// The whole map goes to the parent's "/relay-status" as one deflated JSON document with the
// relay's own sites; a 200 empties the map.
TEST_F(UpdateAndSendRelayStatusTest, TheMapWithTheOwnSitesIsPostedAndEmptiedOnSuccess) {
  UseTheFakeParent();
  parent.SetDefaultReply(FakeReply::Answer(200, "OK"));
  RunOnce();
  const std::vector<FakeRequest> sent = parent.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].RequestLine(), "POST /relay-status HTTP/1.1");
  EXPECT_EQ(sent[0].Field("Content-Encoding"), "deflate");
  EXPECT_EQ(sent[0].Field("Content-Type"), "application/json");
  EXPECT_EQ(Inflated(sent[0]), WriteRelayStatusDocument(WithOwn(Children())).Text().StdString());
  EXPECT_THAT(Stored(), IsEmpty());
}

// A refused post keeps everything, the fresh own entry too; the scheduler logs the status and the
// parent's reason, and the next run sends it all again with a new own entry.
TEST_F(UpdateAndSendRelayStatusTest, AFailedPostKeepsTheMapForTheNextRun) {
  UseTheFakeParent();
  parent.Enqueue(FakeReply::Answer(500, "Parent is broken"));
  const LogRecorder boundary{kCriticalChannel};
  TaskScheduler scheduler;
  scheduler.RunTask([this](const Event&) { RunOnce(); }, "UpdateAndSendRelayStatus");
  EXPECT_EQ(Stored(), WithOwn(Children()));
  EXPECT_THAT(boundary.LinesOn(kCriticalChannel),
              ElementsAre("Error running task UpdateAndSendRelayStatus: Unexpected HTTP "
                          "response: 500 Parent is broken"));

  Commit(kSiteB, 7);
  parent.SetDefaultReply(FakeReply::Answer(200, "OK"));
  RunOnce();
  const std::vector<FakeRequest> sent = parent.Requests();
  ASSERT_EQ(sent.size(), 2u);
  RelayStatusMap expected = Children();
  expected[1000] = Sites({{kSiteA, 5}, {kSiteB, 7}});
  EXPECT_EQ(Inflated(sent[1]), WriteRelayStatusDocument(expected).Text().StdString());
  EXPECT_THAT(Stored(), IsEmpty());
}

// A parent relay that knows no child relay at this relay's address answers 403 saying whether it
// authenticates: the map is kept, and "critical" names that cause once until the parent takes a
// status. A 403 without that answer's header is a failed exchange like any other status.
TEST_F(UpdateAndSendRelayStatusTest, ARefusalAsNoChildRelayIsSaidOnceWithItsCause) {
  UseTheFakeParent();
  // As a relay answers it, its own header after another.
  const FakeReply refusal = FakeReply::Answer(
      403, "Forbidden", "",
      {"Strict-Transport-Security: max-age=31536000", "x-tarvok-authenticating: false"});
  const std::string cause =
      "Relay status refused by the parent relay at " + parent.URL("/relay-status") +
      " (403 Forbidden): it has no registration of a child relay at this relay's address; this "
      "relay's own client has not registered through it yet";
  const auto refusedRuns = [&](int runs) {
    for (int run = 0; run < runs; ++run) {
      parent.Enqueue(refusal);
      EXPECT_THROW(RunOnce(), UnexpectedHTTPResponse);
      EXPECT_TRUE(Stored().contains(1000));
    }
    return Lines("Relay status refused", "critical");
  };
  ClearLog();
  EXPECT_THAT(refusedRuns(3), ElementsAre(::testing::StartsWith(cause)));
  EXPECT_EQ(Stored(), WithOwn(Children()));

  parent.Enqueue(FakeReply::Answer(200, "OK"));
  RunOnce();
  ClearLog();
  EXPECT_THAT(refusedRuns(1), ElementsAre(::testing::StartsWith(cause)));

  ClearLog();
  parent.Enqueue(FakeReply::Answer(403, "Forbidden"));
  EXPECT_THROW(RunOnce(), UnexpectedHTTPResponse);
  EXPECT_THAT(Lines("Relay status refused"), IsEmpty());
}

// The post goes out without the map's lock: a child's status merged while the parent is slow is
// taken at once, survives the successful post and goes with the next run.
TEST_F(UpdateAndSendRelayStatusTest, AStatusMergedDuringThePostIsKeptForTheNextRun) {
  UseTheFakeParent();
  FakeReply slow = FakeReply::Answer(200, "OK");
  slow.held = true;
  parent.Enqueue(slow);
  std::thread task([this] { RunOnce(); });
  ASSERT_TRUE(parent.WaitForRequests(1));
  std::future<void> merged = std::async(std::launch::async, [this] {
    (*statuses.Lock())[8] = Sites({{"http://c/s", 3}});
  });
  const bool mergedDuringPost = merged.wait_for(std::chrono::seconds(30)) ==
                                std::future_status::ready;
  parent.ReleaseHeldReply();
  task.join();
  ASSERT_TRUE(mergedDuringPost);
  EXPECT_EQ(Stored(), (RelayStatusMap{{8, Sites({{"http://c/s", 3}})}}));

  parent.SetDefaultReply(FakeReply::Answer(200, "OK"));
  RunOnce();
  ASSERT_EQ(parent.Requests().size(), 2u);
  EXPECT_EQ(Inflated(parent.Requests()[1]),
            WriteRelayStatusDocument(WithOwn({{8, Sites({{"http://c/s", 3}})}})).Text().StdString());
}

// Without a parent of its own (the setting absent or empty, or this relay itself on a loopback
// address) nothing is posted, a line says so and the map waits for a later parent.
TEST_F(UpdateAndSendRelayStatusTest, WithoutAParentNothingIsSentAndTheMapIsKept) {
  FakeParentServer self;
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
                                       std::to_string(self.Port())));
  const std::string port = std::to_string(self.Port());
  const struct {
    const char* name;
    std::optional<std::string> url;
  } kCases[] = {
      {"Absent", std::nullopt},
      {"Empty", ""},
      {"OwnPortOnLoopback", "http://127.0.0.1:" + port + "/cgi-bin/qzenterprise/clientregister.exe"},
      {"OwnPortOnLocalhost", "http://LocalHost:" + port + "/x"},
      {"OwnPortOnIPv6Loopback", "http://[::1]:" + port + "/x"},
  };
  // The cases run in this order: the setting is absent only until the first is written. Each
  // run of a task's life says its line once for the value, however often it runs.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.url.has_value()) {
      SetParentURL(*c.url);
    }
    ClearLog();
    lines = std::make_unique<RelayStatusLines>();
    RunOnce();
    RunOnce();
    EXPECT_THAT(Lines("Relay status not sent"), ElementsAre(kNoParentLine));
    EXPECT_EQ(Stored(), Children());
  }
  EXPECT_THAT(self.Requests(), IsEmpty());
  EXPECT_THAT(parent.Requests(), IsEmpty());
}

}  // namespace

// An own ComputerID that JSON cannot carry is dropped from each document with a line; the
// children's entries still go up, at every run.
TEST_F(UpdateAndSendRelayStatusTest, AnUnwritableOwnComputerIDIsDroppedAndTheRestSent) {
  UseTheFakeParent();
  SetOwnComputerID(9223372036854775808u);
  parent.SetDefaultReply(FakeReply::Answer(200, "OK"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    *statuses.Lock() = Children();
    ClearLog();
    RunOnce();
    ASSERT_EQ(parent.Requests().size(), static_cast<std::size_t>(run + 1));
    EXPECT_EQ(Inflated(parent.Requests().back()),
              WriteRelayStatusDocument(Children()).Text().StdString());
    EXPECT_THAT(Lines("cannot be written", "critical"),
                ElementsAre("Relay status entry dropped: ComputerID 9223372036854775808 cannot "
                            "be written"));
    EXPECT_THAT(Stored(), IsEmpty());
  }
}

// The task runs every UpdateAndSendRelayStatus minutes, 5 by default, first one interval after
// it is registered.
TEST_F(UpdateAndSendRelayStatusTest, TheTaskRunsEveryFiveMinutesByDefault) {
  constexpr std::int64_t kStart = 1'000'000;
  FakeClock schedulerClock(FakeClock::kDefaultWallMicroseconds, kStart);
  TaskScheduler scheduler(schedulerClock);
  ScheduleUpdateAndSendRelayStatus(scheduler, statuses, requester, registrations, *map, *state);
  scheduler.Start();
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), kStart + 5 * kMinute);
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "IncomingRelayStatusPlugIn",
                                       "UpdateAndSendRelayStatus", "2"));
  schedulerClock.RunNext();
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), kStart + 7 * kMinute);
  scheduler.Stop();
  EXPECT_THAT(Lines("Relay status not sent"), ElementsAre(kNoParentLine));
}
