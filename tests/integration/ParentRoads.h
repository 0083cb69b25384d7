#pragma once
// The roads of the relay's client towards its parent, as the integration tables drive them: each
// road is built on a World (a scratch state root, a scripted parent that every parent setting
// names, and the relay's requester towards it) and makes one exchange of its own at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/PlugIns/ComputerPeerCheck.h"
#include "Relay/ClientRegister/PlugIns/RelayClientCertUpdatePlugIn.h"
#include "Relay/ClientRegister/PlugIns/RelayKeyExchangePlugIn.h"
#include "Relay/ClientRegister/PlugIns/tests/ClientRegisterServerFixture.h"
#include "Relay/Diagnostics/UpdateAndSendRelayStatus.h"
#include "Relay/Downloads/Fetch/RelayDownloader.h"
#include "Relay/Downloads/Fetch/RelayUpstreamDownloadRequester.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Relay/GatherService/GatherMirror/ConnectivityTest.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLock.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/GatherService/SiteGather/GatherTransfer.h"
#include "Relay/GatherService/SiteGather/HeaderHandler.h"
#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"
#include "Relay/Interfaces/ParentSiteVersions.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Notification/RelayNotificationQueue.h"
#include "Relay/ReportUpload/Forwarding/PostFastResultsForwarder.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Forwarding/PostResultsForwarder.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Uploads/UploadManager.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/XML/XMLPlatformScope.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/Downloads/RecordingDownloadRequests.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FixedRandomBits.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/FixedRequesterPolicy.h"
#include "tests/fakes/HTTP/TimeScaledRequester.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"
#include "tests/fakes/Relay/ForwarderTestSupport.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"
#include "tests/fakes/Relay/RecordingNotificationQueue.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/Relay/UploadManagerTestSupport.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

// The roads' 30 s windows and deadlines run 10 times faster: 3 s for the least rate, which an
// honest exchange on a loaded machine keeps with room to spare.
inline constexpr std::int64_t kTimeDivisor = 10;
inline constexpr std::uint64_t kMiB = kBytesPerMiB;

// How one exchange of a road ended: whether the road had what it asked for, and what it raised
// or logged meanwhile.
struct Outcome {
  bool succeeded = false;
  std::string said;
};

// What every road is built on: a scratch state root, the machine's clock (the bounds' windows
// run on it), the log, the scripted parent ("Server1" and the registration parent) and the
// relay's requester towards it, its times divided by kTimeDivisor.
struct World {
  World() {
    Set(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions", "StoragePath", "server");
    Set(kUnderscoredClientSettings, "Relay", "Control", "Server1", parent.URL(""));
    Set(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL",
        parent.URL("/cgi-bin/qzenterprise/clientregister.exe"));
  }
  static void Set(SettingStoreKind kind, const char* application, const char* module,
                  const char* variable, const std::string& value) {
    ASSERT_TRUE(WriteConfigurationString(kind, application, module, variable, value));
  }
  // The messages logged since the last call.
  std::string Said() {
    const std::vector<std::string> messages = log.Messages();
    std::string said;
    for (std::size_t i = seen; i < messages.size(); ++i) {
      said += messages[i] + "\n";
    }
    seen = messages.size();
    return said;
  }

  bool openSSL = (StartOpenSSLForTest(), true);
  ScratchDirectory scratch;
  const ScopedClock machine{Clock::System()};
  LogManagerRecording log{kDebugChannel, kCriticalChannel};
  std::size_t seen = 0;
  FakeParentServer parent;
  Event requesterStop;
  FixedRequesterPolicy policy;
  RelayHTTPRequester relay{policy, policy, requesterStop};
  TimeScaledRequester requester{relay, kTimeDivisor};
};

// One of the parent's answers, sent as it stands: a head of the status and a length, and `body`.
inline FakeReply SizedAnswer(std::uint64_t bodyBytes) {
  FakeReply reply;
  reply.sharedBytes = std::make_shared<const std::string>(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n" +
      std::string(bodyBytes, 'o'));
  return reply;
}

// One road of the relay's client as the table drives it. Exchange makes the road's request, whose
// answer the test scripted at the parent, as the road itself makes it.
class Road {
 public:
  explicit Road(World& world) : world_(world) {}
  virtual ~Road() = default;
  // The road's bound of an answer.
  virtual std::uint64_t Limit() const { return kDefaultAnswerLimitBytes; }
  // What the road says of an answer past it.
  virtual std::string TooLargeText() const {
    return "passed its limit of " + std::to_string(Limit()) + " bytes";
  }
  // The deadline the road asks of its exchange, 0 for none, and the rate at which its body adds to
  // it.
  virtual std::int64_t Deadline() const { return 0; }
  virtual std::uint64_t DeadlineBodyRate() const { return 0; }
  // The road goes up the tree, so that the parent requester says its failures
  // (ParentFailureLog); a road down the tree raises them to its caller alone.
  virtual bool IsUpTheTree() const { return true; }
  // How the line that says a failed exchange with the parent at `parent` (its URL) begins.
  virtual std::string FailureLineStart(const std::string& parent) const {
    return "Exchange with the parent relay at " + parent;
  }
  // The parent's honest answer to the road's request.
  virtual FakeReply Honest() const { return FakeReply::Answer(200, "OK"); }
  // The hostile answers: a body without end (closed after `mostBytes`), a body one byte over the
  // road's limit, a trickle of 100 bytes a second. A road that reads its answer as it arrives gets
  // them made of what it reads, so that each meets the bound and not the first byte.
  virtual FakeReply Endless(std::uint64_t mostBytes) const {
    return FakeReply::Endless(200, {}, true, mostBytes);
  }
  virtual FakeReply OneByteOver() const { return SizedAnswer(Limit() + 1); }
  virtual FakeReply Trickle() const {
    return FakeReply::Trickle(200, 10, std::chrono::milliseconds(100));
  }
  // Some 2,000 bytes a second: above the least rate, below what the deadline asks.
  virtual FakeReply TrickleAboveTheLeastRate() const {
    return FakeReply::Trickle(200, 205, std::chrono::milliseconds(100));
  }
  virtual Outcome Exchange() = 0;

 protected:
  // The outcome of a road that raises its failures: `succeeded` unless `run` raised, what it raised
  // and logged.
  template <class Run>
  Outcome Raising(Run run) {
    Outcome outcome;
    try {
      outcome.succeeded = run();
    } catch (const std::exception& failure) {
      outcome.said = std::string(failure.what()) + "\n";
    }
    outcome.said += world_.Said();
    return outcome;
  }

  World& world_;
};

// A road of an exchange that a loop of the relay waits for, bounded as ExchangeOptions bounds it.
class LoopRoad : public Road {
 public:
  using Road::Road;
  std::int64_t Deadline() const override { return kExchangeDeadline; }
  std::uint64_t DeadlineBodyRate() const override { return kLeastBytesPerSecond; }
};

class ConnectivityRoad : public Road {
 public:
  using Road::Road;
  std::int64_t Deadline() const override { return kConnectivityTestDeadline; }
  Outcome Exchange() override {
    return Raising([&] {
      return RequestConnectivity(UText<UTF8>(world_.parent.URL("/ConnectivityTest")),
                                 world_.requester, ConnectivityPeer::kParent);
    });
  }
};

// A client's registration through the relay's server and its registration plug-in.
class RegistrationRoad : public Road {
 public:
  explicit RegistrationRoad(World& world) : Road(world) {
    // The fixture's scratch root is the state root from here on.
    server_.parentRequester = &world.requester;
    World::Set(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL",
               world.parent.URL("/cgi-bin/qzenterprise/clientregister.exe"));
    World::Set(kUnderscoredClientSettings, "Relay", "Control", "Server1", world.parent.URL(""));
    server_.Start();
  }
  std::int64_t Deadline() const override { return kClientWaitDeadline; }
  std::uint64_t DeadlineBodyRate() const override { return kLeastBytesPerSecond; }
  FakeReply Honest() const override {
    return FakeReply::Answer(200, "OK", "Success\r\n987\r\n1\r\n52311\r\n",
                             {"x-tarvok-clientregister-status: Success",
                              "x-tarvok-itclient-computerid: 987,1,52311,0"});
  }
  Outcome Exchange() override {
    return Raising([&] {
      const ClientAnswer answer = server_.Get("RequestType=RegisterMe&ClientVersion=9.6&Body=0");
      return answer.status == 200 && answer.Header("x-tarvok-clientregister-status") == "Success";
    });
  }

 private:
  struct Server : ClientRegisterServerFixture {
    void TestBody() override {}
  } server_;
};

// A client's request that a plug-in passes up to the parent and answers with the parent's answer.
class ForwardingRoad : public Road {
 public:
  using Road::Road;
  std::int64_t Deadline() const override { return kClientWaitDeadline; }
  std::uint64_t DeadlineBodyRate() const override { return kLeastBytesPerSecond; }
  Outcome Exchange() override {
    std::string answered;
    Outcome outcome = Raising([&] {
      const HTTPResponse answer = Forward();
      answered = answer.Body().StdString();
      return answer.StatusCode() == 200;
    });
    outcome.said += answered;
    return outcome;
  }

 protected:
  virtual HTTPResponse Forward() = 0;
};

class KeyExchangeRoad : public ForwardingRoad {
 public:
  using ForwardingRoad::ForwardingRoad;

 private:
  HTTPResponse Forward() override { return plugIn_.ForwardToParent("the client's keys"); }
  RelayKeyExchangePlugIn plugIn_{false, world_.requester};
};

class CertificateUpdateRoad : public ForwardingRoad {
 public:
  using ForwardingRoad::ForwardingRoad;

 private:
  HTTPResponse Forward() override { return plugIn_.ForwardToParent("987"); }
  FakeRegistrationList registrations_;
  RelayClientCertUpdatePlugIn plugIn_{ComputerPeerCheck{registrations_, false, nullptr, {}},
                                      world_.requester};
};

class SiteVersionRoad : public Road {
 public:
  using Road::Road;
  std::int64_t Deadline() const override { return kClientWaitDeadline; }
  FakeReply Honest() const override {
    return FakeReply::Answer(200, "OK", "", {"x-vyd-siteversion: 5"});
  }
  Outcome Exchange() override {
    return Raising([&] {
      return GetExpectedVersionOfParent("http://root.test/sites/a", false, world_.requester) == 5;
    });
  }
};

// The upload manager's chunk of a file, the manager stepped by the test.
class UploadChunkRoad : public LoopRoad {
 public:
  explicit UploadChunkRoad(World& world) : LoopRoad(world) {
    World::Set(kClientSettings, "VYDRelay", "UploadManager", "BufferDirectory",
               world.scratch.Path("buffer"));
    std::filesystem::create_directories(world.scratch.Path("buffer/sha1"));
    WriteFile(world.scratch.Path("buffer/sha1/" + std::string(40, 'a')), std::string(1000, 'x'));
    manager_.SetParentRelayHost(UText<UTF8>(world.parent.URL("")));
    manager_.SetRequester(world.requester);
  }
  // The parent holds nothing yet: the next chunk is the first again.
  FakeReply Honest() const override { return UploadSuccess("0,0,65536"); }
  // Steps the manager until it asked the parent something (whichever server listens at its port).
  Outcome Exchange() override {
    const std::size_t before = world_.requester.Asked().size();
    for (int step = 0; step < 4 && world_.requester.Asked().size() == before; ++step) {
      manager_.Step();
    }
    Outcome outcome;
    outcome.said = world_.Said();
    outcome.succeeded = world_.requester.Asked().size() > before &&
                        outcome.said.find("Caught exception from ") == std::string::npos;
    return outcome;
  }

 private:
  SilentUploadLog log_;
  SteppedUploadManager manager_{"VYDRelay", log_, true};
};

// A forwarder whose cycle the test runs on its own thread.
template <class Forwarder>
struct OneCycle : Forwarder {
  using Forwarder::Forwarder;
  void Cycle() { this->ForwardOnce(); }
};

class ReportBatchRoad : public LoopRoad {
 public:
  explicit ReportBatchRoad(World& world) : LoopRoad(world) {
    settings_.url = world.parent.URL("/cgi-bin/bfenterprise/PostResults.exe");
    forwarder_.FinishRecorded();
  }
  FakeReply Honest() const override { return Accepted(); }
  Outcome Exchange() override {
    WriteFile(locations_.NextCollectionLocation().Text().StdString(), "a report");
    return Raising([&] {
      forwarder_.Cycle();
      return true;
    });
  }

 private:
  TestFileLocations locations_{world_.scratch.Path("relay")};
  TestForwardingSettings settings_;
  Event stop_;
  MutexGuarded<bool> parentFailed_{false};
  FixedRandomBits randomBits_;
  HeldReports held_;
  const ConfiguredBodySizeLimit bodyLimit_;
  VolumeRoom room_;
  SetAsideBatches setAside_{locations_, settings_, room_};
  BufferDirectoryUsage usage_;
  ParentPace pace_{ForwarderBackOffOf(settings_)};
  OneCycle<PostResultsForwarder> forwarder_{
      locations_, held_,         settings_,  world_.requester,
      stop_,      parentFailed_, bodyLimit_, ForwarderBackOffOf(settings_),
      pace_,      setAside_,     room_,      usage_,
      randomBits_};
};

class FastReportBatchRoad : public LoopRoad {
 public:
  explicit FastReportBatchRoad(World& world) : LoopRoad(world) {
    settings_.url = world.parent.URL("/cgi-bin/bfenterprise/PostResults.exe");
  }
  FakeReply Honest() const override { return Accepted(); }
  Outcome Exchange() override {
    queue_.Append(QueryResultEntry{1, CopiedUString<UTF8>("a query result")});
    return Raising([&] {
      forwarder_.Cycle();
      return true;
    });
  }

 private:
  TestForwardingSettings settings_;
  Event stop_;
  MutexGuarded<bool> parentFailed_{false};
  FixedRandomBits randomBits_;
  const ConfiguredBodySizeLimit bodyLimit_;
  QueryResultQueue queue_{bodyLimit_};
  TestFileLocations locations_{world_.scratch.Path("relay")};
  VolumeRoom room_;
  SetAsideBatches setAside_{locations_, settings_, room_};
  ParentPace pace_{ForwarderBackOffOf(settings_)};
  OneCycle<PostFastResultsForwarder> forwarder_{settings_,
                                                world_.requester,
                                                stop_,
                                                parentFailed_,
                                                queue_,
                                                bodyLimit_,
                                                ForwarderBackOffOf(settings_),
                                                pace_,
                                                setAside_,
                                                randomBits_};
};

// The gather state the relay status is made of, on the world's state root.
struct GatherParts {
  struct NoParent : ParentSiteVersions {
    std::uint32_t GetExpectedVersionOfParent(UText<UTF8>, bool) override { return 0; }
  };
  bool storage = WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                          "StoragePath", "server");
  GatherOptionsManager options;
  FileLocation inbox = options.GetInboxFolder();
  URLToGatherIDMap map{inbox, options};
  RecordingNotificationQueue notifications;
  NoParent parent;
  MirrorDirectoryLock locks;
  RevocationStore revocations;
  GatherState state{inbox, options, map, notifications, parent, locks, revocations};
};

class RelayStatusRoad : public LoopRoad {
 public:
  using LoopRoad::LoopRoad;
  Outcome Exchange() override {
    return Raising([&] {
      UpdateAndSendRelayStatus(statuses_, world_.requester, registrations_, gather_.map,
                               gather_.state, lines_, stop_);
      return true;
    });
  }

 private:
  GatherParts gather_;
  FakeRegistrationList registrations_;
  MutexGuarded<RelayStatusMap> statuses_;
  RelayStatusLines lines_;
  Event stop_;
};

// The mailboxes of one computer below the relay, asked of the parent at the default body size
// limit: the answer's bound is that of one computer, read as it arrives, and the hostile answers
// are mailboxes of that computer, 33 bytes each on the wire.
class MailboxRoad : public Road {
 public:
  explicit MailboxRoad(World& world) : Road(world) {
    registrations_.Put(1, "10.0.0.1");
    state_ = std::make_unique<MailboxState>(folder_, database_, registrations_, notifications_,
                                            world.requester, room_, bodyLimit_);
  }
  std::uint64_t Limit() const override { return MailboxAnswerBound(bodyLimit_, 1); }
  std::int64_t Deadline() const override { return MailboxExchangeDeadline(Limit()); }
  FakeReply Honest() const override {
    return FakeReply::Answer(200, "OK", Written(MailboxResponse(kMailboxEpoch)));
  }
  // A head announcing four thousand million mailboxes, then mailboxes without end.
  FakeReply Endless(std::uint64_t mostBytes) const override {
    FakeReply reply = FakeReply::Endless(200, {}, false, mostBytes);
    reply.bytes += Head();
    reply.endless.clear();
    while (reply.endless.size() + kSmallMailbox.size() <= 64 * 1024) {
      reply.endless += kSmallMailbox;
    }
    return reply;
  }
  // A whole answer, then bytes past it up to one over the bound.
  FakeReply OneByteOver() const override {
    std::string body = Written(MailboxResponse(kMailboxEpoch));
    body.resize(Limit() + 1, 'o');
    FakeReply reply;
    reply.sharedBytes =
        std::make_shared<const std::string>(FakeReply::Answer(200, "OK", body).bytes);
    return reply;
  }
  // Mailboxes of 33 bytes, one every 330 ms.
  FakeReply Trickle() const override {
    FakeReply reply = FakeReply::Trickle(200, 1, std::chrono::milliseconds(330));
    reply.bytes += Head();
    reply.endless = kSmallMailbox;
    return reply;
  }
  // Seven mailboxes every 100 ms, some 2,300 bytes a second.
  FakeReply TrickleAboveTheLeastRate() const override {
    FakeReply reply = FakeReply::Trickle(200, 1, std::chrono::milliseconds(100));
    reply.bytes += Head();
    reply.endless.clear();
    for (int i = 0; i < 7; ++i) {
      reply.endless += kSmallMailbox;
    }
    return reply;
  }
  Outcome Exchange() override {
    state_->PollAllMailboxes();
    return Raising([&] {
      state_->GatherFromParent(never_);
      return true;
    });
  }

 private:
  static std::string Written(const MailboxResponse& response) {
    std::string body;
    StringReceiver output(body);
    MailboxResponse::Write(output, response);
    return body;
  }
  // A version 2 answer with its epoch, no files, and a mailbox count of 0xFFFFFFFF.
  static std::string Head() {
    std::string head = Written(MailboxResponse(kMailboxEpoch));
    head.replace(head.size() - 4, 4, "\xFF\xFF\xFF\xFF");
    return head;
  }
  // Computer 1's mailbox: no version, timestamp 0, no signature, algorithm 64, certificate 1, no
  // files.
  inline static const std::string kSmallMailbox =
      std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(9, '\0') + std::string(4, '\0') +
      std::string("\x40\0\0\0\x01\0\0\0", 8) + std::string(4, '\0');
  FileLocation folder_ = world_.scratch.Location("mailbox");
  VolumeRoom room_;
  ConfiguredBodySizeLimit bodyLimit_;
  RelayMailboxDatabase database_{folder_, room_};
  FakeRegistrationList registrations_;
  RecordingMailboxNotifications notifications_;
  std::unique_ptr<MailboxState> state_;
  Event never_;
};

// News to the proxy agent, the one child reached over plain HTTP: a child relay's answer is read
// as the agent's is.
class NotificationRoad : public LoopRoad {
 public:
  using LoopRoad::LoopRoad;
  bool IsUpTheTree() const override { return false; }
  Outcome Exchange() override {
    // A failed delivery waits out its back-off before the next.
    queueClock_.Advance(600 * kMicrosecondsPerSecond);
    queue_.SetExternalSite({{NotificationRoute::kRouteProxyAgent, 0}},
                           "http://root.test:52311/sites/site1", ++version_);
    return Raising([&] {
      queue_.Run(stop_);
      return true;
    });
  }

 private:
  FakeRegistrationList registrations_;
  ClientRegisterSettings settings_;
  FakeClock queueClock_;
  RelayNotificationQueue queue_{registrations_, settings_, world_.requester, queueClock_,
                                UText<UTF8>(world_.parent.URL(""))};
  Event stop_;
  std::uint32_t version_ = 0;
};

class DownloadRequestRoad : public Road {
 public:
  using Road::Road;
  // 64 KiB and 1 KiB for its one target.
  std::uint64_t Limit() const override { return 64 * 1024 + 1024; }
  // A minute, and its reply bound at the least rate.
  std::int64_t Deadline() const override { return 60'000'000 + 65'000'000; }
  std::uint64_t DeadlineBodyRate() const override { return kLeastBytesPerSecond; }
  // An honest parent names the target asked: an answer that names none is the parent's failure.
  FakeReply Honest() const override {
    return FakeReply::Answer(200, "OK", "0\naid=17,index=1,hash=null,status=InProcess\n");
  }
  Outcome Exchange() override {
    requester_.PostDownloadRequest({DownloadRequestTarget::Indexed(17, 1, "http://h/1")},
                                   interruptor_);
    Outcome outcome;
    outcome.said = world_.Said();
    outcome.succeeded = outcome.said.find("download request to parent failed") == std::string::npos;
    return outcome;
  }

 private:
  RecordingDownloadRequests manager_;
  RelayUpstreamDownloadRequester requester_{manager_, world_.requester};
  ThreadInterruptor interruptor_;
};

// One gather file, as every file of a gather is fetched, under a 1 MiB bound of the caller's.
class GatherRoad : public Road {
 public:
  using Road::Road;
  std::uint64_t Limit() const override { return kMiB; }
  std::string TooLargeText() const override {
    return "the answer passed its bound of " + std::to_string(Limit()) + " bytes";
  }
  Outcome Exchange() override {
    return Raising([&] {
      HeaderHandler handler;
      GetURL(UText<UTF8>(world_.parent.URL("/site/__fullsite")),
             world_.scratch.Location("gathered"), handler, stop_, world_.requester,
             HTTPRequestOptions(), Limit(), room_);
      return true;
    });
  }

 private:
  Event stop_;
  VolumeRoom room_;
};

// A download of a URL, whose size nothing tells before the answer: the cache's bound, at least
// 16 MiB.
class DownloadRoad : public Road {
 public:
  explicit DownloadRoad(World& world) : Road(world) {
    settings_.cacheLimitBytes = 0;
    InitializeDownloadStateDatabase(settings_.GetDownloadsFolder(),
                                    settings_.GetDownloadStateDatabasePath());
  }
  std::uint64_t Limit() const override { return 16 * kMiB; }
  std::string TooLargeText() const override {
    return "Received more than " + std::to_string(Limit()) + " bytes from server";
  }
  // A transfer's failure is said with the others of its round, at the round's end.
  std::string FailureLineStart(const std::string&) const override {
    return "Downloads: 1 request to the parent relay failed this round: ";
  }
  // One transfer and the end of its round.
  Outcome Exchange() override {
    DownloadState state(settings_.GetDownloadStateDatabasePath());
    Outcome outcome = Raising([&] {
      downloader_.FetchFile(DownloadRequestTarget::URLRequest(17),
                            UText<UTF8>(world_.parent.URL("/download")),
                            world_.scratch.Location("progress"), state, interruptor_);
      return true;
    });
    downloader_.SayRoundFailures();
    outcome.said += world_.Said();
    return outcome;
  }

 private:
  struct NoResults : DownloadResultReceiver {
    void DownloadSucceeded(const DownloadRequestTarget&,
                           const std::optional<OpenSSLHashValue>&) override {}
    void DownloadFailed(const DownloadRequestTarget&, const DownloadErrorRecord&) override {}
    void DownloadSuspended(const DownloadRequestTarget&) override {}
  };
  struct NoIndex : HashIndexOptions {
    explicit NoIndex(const ScratchDirectory& scratch)
        : hashIndex(scratch.Location("hashindex.xml")),
          urlIndex(scratch.Location("urlindex.xml")) {}
    FileLocation GetHashIndexPath() override { return hashIndex; }
    FileLocation GetUrlIndexPath() override { return urlIndex; }
    FileLocation GetIndexerTriggerPath() override { return FileLocation(); }
    std::uint32_t GetIndexerWaitTime() override { return 1; }
    bool HasHashIndex() override { return false; }
    bool HasUrlIndex() override { return false; }
    FileLocation hashIndex;
    FileLocation urlIndex;
  };

  XMLPlatformScope xml_;
  FakeDownloadSettings settings_{world_.scratch};
  NoIndex index_{world_.scratch};
  NoResults results_;
  Event stop_;
  VolumeRoom room_;
  RelayDownloader downloader_{settings_, results_, index_, stop_, world_.requester, room_};
  ThreadInterruptor interruptor_;
};

// The lines of `said` that name a failed exchange with the parent, from `start` on.
inline std::vector<std::string> FailureLines(const std::string& said, const std::string& start) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < said.size()) {
    const std::size_t end = std::min(said.find('\n', begin), said.size());
    const std::string line = said.substr(begin, end - begin);
    if (const std::size_t at = line.find(start); at != std::string::npos) {
      lines.push_back(line.substr(at));
    }
    begin = end + 1;
  }
  return lines;
}

// The method of a request ("POST" of "POST /x HTTP/1.1") and its path ("/x").
inline std::string MethodOf(const FakeRequest& request) {
  const std::string line = request.RequestLine();
  return line.substr(0, line.find(' '));
}
inline std::string PathOf(const FakeRequest& request) {
  const std::string line = request.RequestLine();
  const std::size_t start = line.find(' ') + 1;
  return line.substr(start, line.rfind(' ') - start);
}

struct RoadRow {
  const char* name;
  std::function<std::unique_ptr<Road>(World&)> make;
};

inline void PrintTo(const RoadRow& row, std::ostream* out) { *out << row.name; }

template <class R>
RoadRow Row(const char* name) {
  return {name, [](World& world) { return std::make_unique<R>(world); }};
}

inline const RoadRow kRoads[] = {
    Row<ConnectivityRoad>("ConnectivityTest"),
    Row<RegistrationRoad>("RegistrationForwarding"),
    Row<KeyExchangeRoad>("KeyExchangeForwarding"),
    Row<CertificateUpdateRoad>("CertificateUpdateForwarding"),
    Row<SiteVersionRoad>("ParentSiteVersion"),
    Row<UploadChunkRoad>("UploadChunkAnswer"),
    Row<ReportBatchRoad>("ReportBatch"),
    Row<FastReportBatchRoad>("FastReportBatch"),
    Row<RelayStatusRoad>("RelayStatus"),
    Row<MailboxRoad>("MailboxForwarding"),
    Row<NotificationRoad>("NewsToChildren"),
    Row<DownloadRequestRoad>("DownloadRequestReply"),
    Row<GatherRoad>("GatherTransfer"),
    Row<DownloadRoad>("DownloadTransfer"),
};

// The roads that go up the tree; news to children goes down.
inline std::vector<RoadRow> RoadsUpTheTree() {
  std::vector<RoadRow> roads;
  for (const RoadRow& row : kRoads) {
    if (std::string(row.name) != "NewsToChildren") {
      roads.push_back(row);
    }
  }
  return roads;
}
