#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Notification/RelayNotificationQueue.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "tests/fakes/Errors.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/FixedRequesterPolicy.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kSite1[] = "http://root.test:52311/sites/site1";
constexpr std::int64_t kSecond = kMicrosecondsPerSecond;

NotificationRoute Child(std::uint64_t computerID) {
  return {NotificationRoute::kRouteChildRelay, computerID};
}
const NotificationRoute kProxyAgent{NotificationRoute::kRouteProxyAgent, 0};

std::string Inflated(const std::string& body) {
  ZlibDecompressor decompressor;
  return FilterToString(UText<UTF8>(body), decompressor);
}

// The JSON a child received in one POST, after checking how it came.
std::string PostedJSON(const FakeRequest& request) {
  EXPECT_EQ(request.RequestLine(), "POST /notify HTTP/1.1");
  EXPECT_EQ(request.Field("Content-Encoding"), "deflate");
  EXPECT_EQ(request.Field("Content-Type"), "application/json");
  EXPECT_THAT(request.body, StartsWith("\x78\x9C"));
  return Inflated(request.body);
}

ClientNotification Forwarded(std::int32_t command, std::uint64_t dest) {
  ClientNotification notification;
  notification.message.command = command;
  notification.dest = dest;
  return notification;
}

// The requester of the relay, counting the requests under way at once.
class CountingRequester : public HTTPRequester {
 public:
  explicit CountingRequester(HTTPRequester& inner) : inner_(inner) {}
  void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& receiver,
                 std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                 bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override {
    const int now = ++underWay_;
    int most = mostAtOnce_.load();
    while (now > most && !mostAtOnce_.compare_exchange_weak(most, now)) {
    }
    try {
      inner_.Request(method, std::move(url), receiver, receiver.RequestBody(), bodyLength, headers,
                     interruptor, downstream, tlsPolicy, options);
    } catch (const std::exception&) {
      --underWay_;
      throw;
    }
    --underWay_;
  }
  int MostAtOnce() const { return mostAtOnce_.load(); }

 private:
  HTTPRequester& inner_;
  std::atomic<int> underWay_{0};
  std::atomic<int> mostAtOnce_{0};
};

// A relay whose registration list lives in the scratch state root, with wall time on a fake clock
// installed for the process (registrations expire by it) and back-offs on a fake clock of the
// queue's own. Requests go through the relay's requester, which trusts the test root from the
// local client's key storage. Child relays are fakes on 127.0.0.2 and up, sharing one port, which
// "UDPMessagePort" names; each serves TLS with a certificate of the test root naming its
// ComputerID, the last byte of its address.
class RelayNotificationQueueTest : public ::testing::Test {
 protected:
  RelayNotificationQueueTest() {
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "StoragePath", "client"));
    std::filesystem::create_directories(scratch_.Path("client/KeyStorage"));
    WriteFile(scratch_.Path("client/KeyStorage/__ClientCACertificate.crt"),
              CertificatePEM(pki_.Root().certificate.Get()));
    PrepareRegistrationDatabase(scratch_.Location("registrationlist.db"));
    list_ = std::make_unique<RelayRegistrationList>(scratch_.Location("registrationlist.db"),
                                                    kMicrosecondsPerDay, AmpleVolumeRoom());
    queue_ = std::make_unique<RelayNotificationQueue>(*list_, settings_, requester_, clock_);
  }

  static void SetRegisterSetting(const char* variable, const std::string& value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         variable, value));
  }

  // The certificate of a child relay: issued by the test root, naming the ComputerID.
  CertificateAndKey ChildCertificate(std::uint64_t computerID) {
    return TestCertificateBuilder()
        .Subject({{NID_commonName, "Child Relay"},
                  {kNameNID, "ComputerID:" + std::to_string(computerID)}})
        .Serial(static_cast<std::int64_t>(1000 + computerID))
        .IssuedBy(pki_.Root())
        .Build();
  }

  // Fakes on 127.0.0.{first} onwards, one per count, on one port (tried again from another port
  // when one of the addresses has it taken), registered as child relays of the versions.
  void MakeChildren(const std::vector<const char*>& versions, int first = 2) {
    for (int attempt = 0; children_.empty(); ++attempt) {
      try {
        int port = 0;
        for (std::size_t i = 0; i < versions.size(); ++i) {
          const std::string address = "127.0.0." + std::to_string(first + static_cast<int>(i));
          children_.push_back(std::make_unique<FakeParentServer>(address, port));
          port = children_.front()->Port();
        }
      } catch (const TestFixtureError&) {
        children_.clear();
        if (attempt == 5) {
          throw;
        }
      }
    }
    SetRegisterSetting("UDPMessagePort", std::to_string(children_.front()->Port()));
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const std::uint64_t computerID = static_cast<std::uint64_t>(first) + i;
      RegisterChild(computerID, children_[i]->Address().c_str(), versions[i]);
      certificates_.push_back(ChildCertificate(computerID));
      children_[i]->ServeTLS(certificates_.back().certificate.Get(),
                             certificates_.back().key.Get());
    }
  }
  void RegisterChild(std::uint64_t computerID, const char* address, const char* version) {
    RegistrationRequest request;
    request.computerID = computerID;
    request.isRelay = true;
    request.relayVersion = Version(UText<UTF8>(version));
    list_->Register(request, IPAddress(UText<UTF8>(address)));
  }
  FakeParentServer& ChildAt(std::uint64_t computerID) { return *children_.at(computerID - 2); }

  // The notifier's runs on a thread of their own until one returns or raises.
  std::thread RunInBackground() {
    return std::thread([this] {
      try {
        queue_->Run(stop_);
      } catch (const std::exception&) {
        // Seen through what the children received.
      }
    });
  }

  const TestPKI& pki_ = TestPKI::Instance();
  ScratchDirectory scratch_;
  FakeClock wall_;
  ScopedClock installed_{wall_};
  FakeClock clock_;
  ClientRegisterSettings settings_;
  Event requesterStop_;
  FixedRequesterPolicy requesterPolicy;
  RelayHTTPRequester requester_{requesterPolicy, requesterPolicy, requesterStop_, clock_};
  std::unique_ptr<RelayRegistrationList> list_;
  std::unique_ptr<RelayNotificationQueue> queue_;
  std::vector<std::unique_ptr<FakeParentServer>> children_;
  std::vector<CertificateAndKey> certificates_;
  Event stop_;
};

TEST(RelayNotificationVersionTest, ComparesOverTheShorterVersion) {
  struct Case {
    const char* version;
    bool posts;
  };
  const Case cases[] = {{"9.0.0.0", true}, {"10.0", true}, {"9", true},
                        {"9.0.0.1", true}, {"8.2", false}, {"8.99.99.99", false},
                        {"", false},       {"0", false},   {"not a version", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(IsRelayNotificationVersion(Version(UText<UTF8>(c.version))), c.posts);
  }
}

// Children of 9.0 and later get one deflated JSON POST over HTTPS, older ones a plain GET per
// client notification, the proxy agent a plain POST; an older child gets nothing for news without
// a client-notification form.
TEST_F(RelayNotificationQueueTest, EachKindOfTargetGetsItsRequests) {
  MakeChildren({"9.0.0.0", "10.0", "8.2"});
  FakeParentServer agent;
  queue_ = std::make_unique<RelayNotificationQueue>(*list_, settings_, requester_, clock_,
                                                    UText<UTF8>(agent.URL("")));
  queue_->SetExternalSite({Child(2), Child(3), Child(4), kProxyAgent}, kSite1, 5);
  queue_->SetActionSite({Child(2)}, ManyVersion{1, 2});
  queue_->Run(stop_);

  const std::string site1 =
      R"("externalSites":[{"url":"http:\u002f\u002froot.test:52311\u002fsites\u002fsite1","version":5}])";
  ASSERT_EQ(ChildAt(2).Requests().size(), 1u);
  EXPECT_TRUE(ChildAt(2).Requests()[0].overTLS);
  EXPECT_EQ(PostedJSON(ChildAt(2).Requests()[0]), R"({"actionSite":"1,2",)" + site1 + "}");
  ASSERT_EQ(ChildAt(3).Requests().size(), 1u);
  EXPECT_TRUE(ChildAt(3).Requests()[0].overTLS);
  EXPECT_EQ(PostedJSON(ChildAt(3).Requests()[0]), "{" + site1 + "}");
  ASSERT_EQ(ChildAt(4).Requests().size(), 1u);
  EXPECT_FALSE(ChildAt(4).Requests()[0].overTLS);
  EXPECT_EQ(ChildAt(4).Requests()[0].RequestLine(),
            "GET /cgi-bin/qzenterprise/ClientRegister.exe?RequestType=NotifyAllClients&"
            "Body=GatherHash&Argument=5&Argument2=1327931284 HTTP/1.1");
  ASSERT_EQ(agent.Requests().size(), 1u);
  EXPECT_FALSE(agent.Requests()[0].overTLS);
  EXPECT_EQ(PostedJSON(agent.Requests()[0]), "{" + site1 + "}");

  FastQuery query;
  query.queryId = 9;
  queue_->AddQuery({Child(4)}, query);
  queue_->SetMailboxes({{Child(4), {MailboxVersionItem{42, ManyVersion{7}}}}});
  queue_->AddForwarded(Child(4), Forwarded(ClientCommand::kQuery, 42));
  queue_->Run(stop_);
  EXPECT_EQ(ChildAt(4).Requests().size(), 1u);
  EXPECT_FALSE(queue_->WorkEvent().Wait(0));
}

// "PingRequestPort", when set, is the children's port in place of "UDPMessagePort"; a child on
// IPv6 is reached with its address in brackets.
TEST_F(RelayNotificationQueueTest, ThePingRequestPortAndIPv6Addresses) {
  MakeChildren({"9.0.0.0"});
  const std::string port = std::to_string(ChildAt(2).Port());
  SetRegisterSetting("UDPMessagePort", "1");
  SetRegisterSetting("PingRequestPort", port);
  queue_->SetExternalSite({Child(2)}, kSite1, 5);
  queue_->Run(stop_);
  EXPECT_EQ(ChildAt(2).Requests().size(), 1u);

  FakeParentServer ipv6("::1", 0);
  const std::string ipv6Port = std::to_string(ipv6.Port());
  SetRegisterSetting("PingRequestPort", ipv6Port);
  const CertificateAndKey certificate = ChildCertificate(60);
  ipv6.ServeTLS(certificate.certificate.Get(), certificate.key.Get());
  RegisterChild(60, "::1", "9.0");
  queue_->SetExternalSite({Child(60)}, kSite1, 6);
  queue_->Run(stop_);
  ASSERT_EQ(ipv6.Requests().size(), 1u);
  EXPECT_EQ(ipv6.Requests()[0].Field("Host"), "[::1]:" + ipv6Port);
}

// News for one child merges while it waits: one POST holds every site, the later of two versions
// of one site.
TEST_F(RelayNotificationQueueTest, NewsForOneChildGoesOutInOneRequest) {
  MakeChildren({"9.0.0.0"});
  queue_->SetExternalSite({Child(2)}, "http://h/a", 1);
  queue_->SetExternalSite({Child(2)}, "http://h/b", 1);
  queue_->SetExternalSite({Child(2)}, "http://h/c", 1);
  queue_->SetExternalSite({Child(2)}, "http://h/b", 2);
  EXPECT_TRUE(queue_->AddForwarded(Child(2), Forwarded(ClientCommand::kRegister, 5)));
  EXPECT_FALSE(queue_->AddForwarded(Child(2), Forwarded(ClientCommand::kRegister, 5)));
  queue_->Run(stop_);
  ASSERT_EQ(ChildAt(2).Requests().size(), 1u);
  EXPECT_EQ(
      PostedJSON(ChildAt(2).Requests()[0]),
      R"({"externalSites":[{"url":"http:\u002f\u002fh\u002fa","version":1},)"
      R"({"url":"http:\u002f\u002fh\u002fb","version":2},)"
      R"({"url":"http:\u002f\u002fh\u002fc","version":1}],"forwarded":[{"command":7,"dest":5}]})");
}

// While one worker sends a child its batch, the child's later news waits for the end of that
// send, so that no later version can arrive before an earlier one; the other workers neither take
// it nor spin, also when the child's route has backed off before.
TEST_F(RelayNotificationQueueTest, OneChildIsSentToByOneWorkerAtATime) {
  MakeChildren({"9.0.0.0"});
  FakeReply reset = FakeReply::Answer(200, "OK");
  reset.resetAfter = 0;
  ChildAt(2).Enqueue(reset);
  ChildAt(2).Enqueue(FakeReply::Silence());
  queue_->SetExternalSite({Child(2)}, "http://h/a", 1);
  EXPECT_THROW(queue_->Run(stop_), curl::Error);
  clock_.Advance(10 * kSecond);
  std::thread sending = RunInBackground();
  ASSERT_TRUE(ChildAt(2).WaitForRequests(2));
  queue_->SetExternalSite({Child(2)}, "http://h/a", 2);
  queue_->Run(stop_);
  EXPECT_EQ(ChildAt(2).Requests().size(), 2u);
  EXPECT_FALSE(queue_->WorkEvent().Wait(0));
  stop_.Set();
  sending.join();
}

// A failed POST puts the batch back with what came meanwhile; the route waits 10 s, then 20 s,
// doubling up to 10 min while it keeps failing, one worker waiting for the end of the back-off
// with the work event clear; a success starts the back-off again from 10 s.
TEST_F(RelayNotificationQueueTest, AFailedBatchWaitsItsBackOffAndKeepsLaterNews) {
  MakeChildren({"9.0.0.0"});
  FakeReply reset = FakeReply::Answer(200, "OK");
  reset.resetAfter = 0;
  ChildAt(2).Enqueue(reset);
  queue_->SetExternalSite({Child(2)}, "http://h/a", 1);
  EXPECT_THROW(queue_->Run(stop_), curl::Error);

  EXPECT_TRUE(queue_->AddForwarded(Child(2), Forwarded(ClientCommand::kRegister, 5)));
  queue_->SetExternalSite({Child(2)}, "http://h/b", 2);
  const std::int64_t failedAt = clock_.MonotonicMicroseconds();
  std::thread waiter = RunInBackground();
  EXPECT_EQ(clock_.WaitUntilWaiting() - failedAt, 10 * kSecond);
  EXPECT_FALSE(queue_->WorkEvent().Wait(0));
  // What is already waiting wakes nobody.
  EXPECT_FALSE(queue_->AddForwarded(Child(2), Forwarded(ClientCommand::kRegister, 5)));
  EXPECT_FALSE(queue_->WorkEvent().Wait(0));
  EXPECT_EQ(ChildAt(2).Requests().size(), 1u);
  clock_.RunNext();
  waiter.join();
  EXPECT_TRUE(queue_->WorkEvent().Wait(0));
  queue_->Run(stop_);
  ASSERT_EQ(ChildAt(2).Requests().size(), 2u);
  EXPECT_EQ(
      PostedJSON(ChildAt(2).Requests()[1]),
      R"({"externalSites":[{"url":"http:\u002f\u002fh\u002fa","version":1},)"
      R"({"url":"http:\u002f\u002fh\u002fb","version":2}],"forwarded":[{"command":7,"dest":5}]})");

  // Failing again and again.
  std::vector<std::int64_t> backOffs;
  for (int failure = 0; failure < 8; ++failure) {
    ChildAt(2).Enqueue(reset);
    queue_->SetExternalSite({Child(2)}, "http://h/a", 3);
    EXPECT_THROW(queue_->Run(stop_), curl::Error);
    const std::int64_t now = clock_.MonotonicMicroseconds();
    std::thread waiting = RunInBackground();
    backOffs.push_back((clock_.WaitUntilWaiting() - now) / kSecond);
    clock_.RunNext();
    waiting.join();
  }
  EXPECT_THAT(backOffs, ElementsAre(10, 20, 40, 80, 160, 320, 600, 600));
  queue_->Run(stop_);
  ChildAt(2).Enqueue(reset);
  queue_->SetExternalSite({Child(2)}, "http://h/a", 4);
  EXPECT_THROW(queue_->Run(stop_), curl::Error);
  const std::int64_t now = clock_.MonotonicMicroseconds();
  std::thread waiting = RunInBackground();
  EXPECT_EQ(clock_.WaitUntilWaiting() - now, 10 * kSecond);
  stop_.Set();
  waiting.join();
}

// On the scheduler: the failure is the task's, logged with the requester's text, and the batch
// goes out by itself once its back-off has passed.
TEST_F(RelayNotificationQueueTest, TheSchedulerLogsAFailureAndTheBackOffEndsByItself) {
  MakeChildren({"9.0.0.0"});
  SetRegisterSetting("RelayNotificationThreadCount", "3");
  FakeReply reset = FakeReply::Answer(200, "OK");
  reset.resetAfter = 0;
  ChildAt(2).Enqueue(reset);
  LogRecorder log{kCriticalChannel};
  TaskScheduler scheduler(clock_);
  queue_->Start(scheduler);
  scheduler.Start();
  EXPECT_EQ(scheduler.ThreadCountForTest(), 3u);
  queue_->SetExternalSite({Child(2)}, "http://h/a", 1);
  ASSERT_TRUE(log.WaitForLineContaining("Error running task RelayNotifier: HTTP Error "));
  clock_.RunNext();
  EXPECT_TRUE(ChildAt(2).WaitForRequests(2));
  // Once the child saw its connection closed, the answer was read.
  EXPECT_TRUE(ChildAt(2).WaitUntilIdle());
  scheduler.Stop();
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre(HasSubstr("Error running task RelayNotifier: HTTP Error ")));
  EXPECT_EQ(PostedJSON(ChildAt(2).Requests()[1]),
            R"({"externalSites":[{"url":"http:\u002f\u002fh\u002fa","version":1}]})");
}

// A child whose registration expired, or that left the list, loses its batch without a word.
TEST_F(RelayNotificationQueueTest, AChildNoLongerRegisteredGetsNothing) {
  MakeChildren({"9.0.0.0", "9.0.0.0"});
  LogRecorder log;
  LogManagerRecording managed{kCriticalChannel, kDebugChannel};
  queue_->SetExternalSite({Child(2), Child(3)}, kSite1, 5);
  wall_.Advance(kMicrosecondsPerDay + kSecond);
  RegisterChild(3, "127.0.0.3", "9.0.0.0");
  list_->Remove(3);
  queue_->SetExternalSite({Child(4)}, kSite1, 5);
  queue_->Run(stop_);
  EXPECT_TRUE(ChildAt(2).Requests().empty());
  EXPECT_TRUE(ChildAt(3).Requests().empty());
  EXPECT_FALSE(queue_->WorkEvent().Wait(0));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(managed.Messages().empty());
}

// The older GET to a child that never answers ends with the service's stop, not with its
// time-outs.
TEST_F(RelayNotificationQueueTest, AStopEndsAnOlderRequestToASilentChild) {
  MakeChildren({"8.2"});
  ChildAt(2).SetDefaultReply(FakeReply::Silence());
  queue_->SetExternalSite({Child(2)}, kSite1, 5);
  std::thread worker = RunInBackground();
  ASSERT_TRUE(ChildAt(2).WaitForRequests(1));
  const auto stopped = std::chrono::steady_clock::now();
  stop_.Set();
  worker.join();
  // Far below the request's own time-outs, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
}

// A child is reached only with a certificate that verifies and names its ComputerID, unless the
// setting lets a child that nothing verifies through.
TEST_F(RelayNotificationQueueTest, AChildMustProveItsComputerID) {
  MakeChildren({"9.0.0.0", "9.0.0.0"});
  const CertificateAndKey other = ChildCertificate(99);
  ChildAt(2).ServeTLS(other.certificate.Get(), other.key.Get());
  const CertificateAndKey selfSigned =
      TestCertificateBuilder().Subject({{NID_commonName, "Tarvok Server"}}).Serial(5).Build();
  ChildAt(3).ServeTLS(selfSigned.certificate.Get(), selfSigned.key.Get());
  LogManagerRecording managed{kCriticalChannel};

  for (const std::uint64_t computerID : {2, 3}) {
    SCOPED_TRACE(computerID);
    queue_->SetExternalSite({Child(computerID)}, kSite1, 5);
    EXPECT_THROW(queue_->Run(stop_), curl::Error);
    EXPECT_GE(ChildAt(computerID).ConnectionCount(), 1);
    EXPECT_TRUE(ChildAt(computerID).Requests().empty());
  }

  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Notify",
                                       "AllowUnverifiedChildCertificate", "1"));
  clock_.Advance(10 * kSecond);
  EXPECT_THROW(queue_->Run(stop_), curl::Error);
  // The run sends to the self-signed child, then waits for the other's back-off.
  std::thread worker = RunInBackground();
  ASSERT_TRUE(ChildAt(3).WaitForRequests(1));
  stop_.Set();
  worker.join();
  EXPECT_TRUE(ChildAt(2).Requests().empty());
  ASSERT_EQ(ChildAt(3).Requests().size(), 1u);
  EXPECT_THAT(PostedJSON(ChildAt(3).Requests()[0]), HasSubstr("site1"));
  EXPECT_THAT(managed.Messages(), ElementsAre("Child relay certificate verification is disabled by "
                                              "_VYDRelay_Notify_AllowUnverifiedChildCertificate"));
}

// Forty children that each answer after 200 ms, and a burst of 300 site announcements of 30 sites
// through the outgoing queue: every child ends with the last version of each site after a few
// POSTs, no more than "RelayNotificationThreadCount" (10) under way at once.
TEST_F(RelayNotificationQueueTest, ABurstForManyChildrenGoesOutInFewRequests) {
  std::vector<const char*> versions(40, "9.0.0.0");
  MakeChildren(versions);
  for (std::uint64_t computerID = 2; computerID < 42; ++computerID) {
    FakeReply slow = FakeReply::Answer(200, "OK");
    slow.delay = std::chrono::milliseconds(200);
    ChildAt(computerID).SetDefaultReply(slow);
  }
  CountingRequester counting(requester_);
  FakeActionSiteMasthead noMasthead;
  OutgoingNotificationQueue queue(*list_, settings_, counting, noMasthead, &SendClientMessage,
                                  clock_);
  TaskScheduler scheduler(clock_);
  queue.Start(scheduler);
  scheduler.Start();

  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t version = 0; version < 300; ++version) {
    queue.NotifySiteVersion("http://h/site" + std::to_string(version % 30), version);
  }
  // Each child's sites as its POSTs, in the order they came, leave them.
  const auto finalVersions = [&](FakeParentServer& child) {
    std::map<std::string, std::uint32_t> sites;
    for (const FakeRequest& request : child.Requests()) {
      const std::string json = Inflated(request.body);
      ConstDataReader reader{UText<UTF8>(json)};
      const SharingPtr<JSONValue> root = ParseJSON(reader);
      for (const SharingPtr<JSONValue>& site :
           GetJSONArray(GetJSONObject(root).Member("externalSites")).Elements()) {
        sites[GetJSONCopiedString(GetJSONObject(site).Member("url")).Text().StdString()] =
            GetJSONUInt32(GetJSONObject(site).Member("version"));
      }
    }
    return sites;
  };
  std::map<std::string, std::uint32_t> expected;
  for (std::uint32_t site = 0; site < 30; ++site) {
    expected["http://h/site" + std::to_string(site)] = 270 + site;
  }
  for (std::uint64_t computerID = 2; computerID < 42; ++computerID) {
    FakeParentServer& child = ChildAt(computerID);
    while (finalVersions(child) != expected && child.WaitForRequests(child.Requests().size() + 1)) {
    }
    EXPECT_EQ(finalVersions(child), expected) << "child " << computerID;
    EXPECT_LT(child.Requests().size(), 30u) << "child " << computerID;
  }
  const auto delivered = std::chrono::steady_clock::now() - started;
  for (std::uint64_t computerID = 2; computerID < 42; ++computerID) {
    EXPECT_TRUE(ChildAt(computerID).WaitUntilIdle());
  }
  scheduler.Stop();
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers slow every request several times over; the bound only catches a burst sent
  // one back-off at a time.
  EXPECT_LT(delivered, std::chrono::seconds(90));
#else
  EXPECT_LT(delivered, std::chrono::seconds(20));
#endif
  EXPECT_LE(counting.MostAtOnce(), 10);
  std::size_t posts = 0;
  for (std::uint64_t computerID = 2; computerID < 42; ++computerID) {
    posts += ChildAt(computerID).Requests().size();
  }
  std::printf("[ figures  ] %zu POSTs to 40 children in %lld ms, at most %d at once\n", posts,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(delivered).count()),
              counting.MostAtOnce());
}

}  // namespace
