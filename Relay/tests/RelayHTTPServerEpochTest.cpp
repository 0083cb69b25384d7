#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Relay/ActionSiteEpochClearing.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Mailbox/MailboxStorage.h"
#include "Relay/RelayHTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kClearingLine[] = "The action site epoch changed. Deleting all actions and mailboxes.";
constexpr std::int64_t kMillisecond = kMicrosecondsPerMillisecond;
// The body of "big": more than the server's send buffer and the client's bounded receive buffer
// hold, so that its sender stays pending while the client reads nothing.
constexpr std::size_t kBigBody = 16u << 20;

void SetEpoch(const char* application, const char* text) {
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, application, "GlobalOptions",
                                       "ActionSiteEpoch", text));
}
std::string RelayCopy() {
  return ConfigurationString(kMachineSettings, "VYDRelay", "GlobalOptions", "ActionSiteEpoch", "")
      .Value()
      .StdString();
}

// Answers on the pump through the senders: "small" with "ok", "big" with kBigBody bytes.
class PumpAnswerPlugIn : public HTTPPlugIn {
 public:
  PumpAnswerPlugIn(UText<UTF8> name, std::size_t size) : HTTPPlugIn(name, false), size_(size) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface>) override {}
  void HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                        ResponseSenderSet& senders, const std::atomic<bool>&,
                        const HTTPServerConfiguration&, ThreadGroup&) override {
    senders.Send(request, MakeTextResponse(std::string(size_, 'x')));
  }

 private:
  std::size_t size_;
};

std::string Get(const char* target) {
  return std::string("GET ") + target + " HTTP/1.1\r\nHost: relay\r\n\r\n";
}

// Whether a thread of this process carries the worker's name (the system keeps 15 bytes of it).
bool HasClearingThread() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == std::string("ActionSiteEpochReset").substr(0, 15)) {
      return true;
    }
  }
  return false;
}

// A relay's server, not authenticating, on 127.0.0.1 port 0 with two plug-ins answering on the
// pump, over a real download manager whose rounds the test runs (DoWork: until then a reset it was
// asked for is held) and real mailboxes holding computer 1's; the process clock a FakeClock (the
// download fixture's), the masthead reloads counted (and failing when the test asks). Client and relay copy of the epoch read X.
struct RelayHTTPServerEpochTest : ::testing::Test {
  RelayHTTPServerEpochTest() {
    downloads.Make();
    MailboxResponse response(kMailboxEpoch);
    response.mailboxes = {MailboxOf(1, {1})};
    mailboxes.database.CommitMailboxes(response);
    mailboxes.Make();
    SetEpoch("DididaririRaderi", "X");
    SetEpoch("VYDRelay", "X");
    const FileLocation registrations = mailboxes.scratch.Location("registrations.db");
    PrepareRegistrationDatabase(registrations);
    registrationList = std::make_unique<RelayRegistrationList>(registrations, kMicrosecondsPerDay,
                                                               AmpleVolumeRoom());
    registry.Register(std::make_unique<PumpAnswerPlugIn>("small", 2));
    registry.Register(std::make_unique<PumpAnswerPlugIn>("big", kBigBody));
    configuration.PortNumber = 0;
    configuration.BindAddressList = "127.0.0.1";
    epochClearing = std::make_unique<ActionSiteEpochClearing>(downloads.stop, *mailboxes.state,
                                                              *downloads.manager, masthead);
    server = std::make_unique<RelayHTTPServer>(configuration, registry, downloads.stop, nullptr,
                                               std::nullopt, *registrationList, trust,
                                               *epochClearing, false);
    port = server->PortForTest();
    pump = std::thread([this] { server->PumpSockets(); });
  }
  ~RelayHTTPServerEpochTest() override { Destroy(); }

  void Destroy() {
    downloads.stop.Set();
    if (pump.joinable()) {
      pump.join();
    }
    server.reset();
    epochClearing.reset();
  }
  // Waits (a minute at most) until the condition holds, waking the pump meanwhile.
  template <class Condition>
  bool WaitFor(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      server->WakeForTest();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // One request of "small" on the client, answered.
  bool Small(TestClient& client) {
    client.Send(Get("/small"));
    const ClientAnswer answer = client.ReadAnswer();
    return answer.status == 200 && answer.body == "xx";
  }
  std::size_t ClearingLines() { return log.LinesWith(kClearingLine).size(); }

  DownloadManagerFixture downloads;
  MailboxStateFixture mailboxes;
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  ServerLog log;
  std::unique_ptr<RelayRegistrationList> registrationList;
  PlugInRegistry registry;
  HTTPServerConfiguration configuration{"VYDRelay"};
  // The masthead whose reloads the epoch check makes: counted, and failing while `fails` is set.
  struct ReloadCountingMasthead : FakeActionSiteMasthead {
    void Load() override {
      ++reloads;
      if (fails) {
        throw std::runtime_error("no masthead");
      }
    }
    std::atomic<int> reloads{0};
    std::atomic<bool> fails{false};
  } masthead;
  std::atomic<int>& reloads = masthead.reloads;
  std::atomic<bool>& reloadFails = masthead.fails;
  RevocationStore revocations;
  ClientTrustStore trust{revocations};
  std::unique_ptr<ActionSiteEpochClearing> epochClearing;
  std::unique_ptr<RelayHTTPServer> server;
  std::uint16_t port = 0;
  std::thread pump;
};

TEST_F(RelayHTTPServerEpochTest, AChangedEpochIsClearedOnceOnAWorkerWhileThePumpServes) {
  TestClient client(port);
  // A client whose answer is still being sent: it reads nothing, its receive buffer bounded.
  TestClient pending;
  {
    const int small = 64 * 1024;
    pending = TestClient(port, "127.0.0.3");
    ::setsockopt(pending.Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    pending.Send(Get("/big"));
    // Its answer has begun (the server accepts and reads it on a pass of its own, which could
    // otherwise come after the pass that cuts the pending answers).
    char first = 0;
    ssize_t peeked = -1;
    for (int attempt = 0; attempt < 6 && peeked <= 0; ++attempt) {
      server->WakeForTest();
      peeked = ::recv(pending.Socket(), &first, 1, MSG_PEEK);
    }
    ASSERT_EQ(peeked, 1);
  }
  // One check a second, whatever the number of requests: 1,000 requests over 2 s of the clock.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(Small(client)) << i;
    downloads.clock.Advance(2 * kMillisecond);
  }
  EXPECT_EQ(reloads.load(), 2);
  EXPECT_EQ(RelayCopy(), "X");

  SetEpoch("DididaririRaderi", "Y");
  downloads.clock.Advance(1'000 * kMillisecond);
  ASSERT_TRUE(Small(client));  // notes the change
  EXPECT_EQ(reloads.load(), 3);

  // The next pass cuts the pending answer and closes its connection, and starts the clearing.
  ASSERT_TRUE(WaitFor([&] { return ClearingLines() == 1; }));
  const std::string received = pending.ReadToEnd();
  EXPECT_LT(received.size(), kBigBody);
  EXPECT_TRUE(pending.IsClosedByServer());

  // The download manager holds the reset: the clearing waits on its own thread, the pump serves
  // old and new connections, and checks no more while the change is pending.
  EXPECT_TRUE(HasClearingThread());
  downloads.clock.Advance(1'000 * kMillisecond);
  EXPECT_TRUE(Small(client));
  TestClient another(port, "127.0.0.4");
  EXPECT_TRUE(Small(another));
  EXPECT_EQ(reloads.load(), 3);
  EXPECT_TRUE(mailboxes.database.HasMailbox(1));
  EXPECT_EQ(RelayCopy(), "X");

  // The manager's round lets it go on: the mailboxes go, the copy takes Y.
  ASSERT_TRUE(WaitFor([&] {
    downloads.manager->DoWork();
    return RelayCopy() == "Y";
  }));
  EXPECT_FALSE(mailboxes.database.HasMailbox(1));
  EXPECT_EQ(mailboxes.database.GetActionSiteEpoch(), std::nullopt);
  ASSERT_TRUE(WaitFor([] { return !HasClearingThread(); }));

  // Later checks find the epochs equal: nothing clears again.
  for (int i = 0; i < 3; ++i) {
    downloads.clock.Advance(1'000 * kMillisecond);
    ASSERT_TRUE(Small(client));
    server->WakeForTest();
  }
  EXPECT_EQ(reloads.load(), 6);
  EXPECT_EQ(ClearingLines(), 1u);
}

TEST_F(RelayHTTPServerEpochTest, AFailedClearingIsLoggedAndRunsAgainLater) {
  // The mailbox database cannot be emptied while a table is away.
  const auto rename = [&](const char* from, const char* to) {
    SQLite::Database database = SQLite::OpenDatabase(MailboxStorage::DatabasePath(mailboxes.folder),
                                                     kNoTimeLimit, UncountedTestRoom());
    SQLite::Exec(database, (std::string("alter table ") + from + " rename to " + to).c_str());
  };
  rename("DBINFO", "DBINFO_AWAY");
  TestClient client(port);
  ASSERT_TRUE(Small(client));
  SetEpoch("DididaririRaderi", "Y");
  downloads.clock.Advance(1'000 * kMillisecond);
  ASSERT_TRUE(Small(client));
  ASSERT_TRUE(WaitFor([&] {
    downloads.manager->DoWork();
    return !log.LinesWith("Clearing for the new action site epoch failed").empty();
  }));
  EXPECT_EQ(RelayCopy(), "X");
  EXPECT_TRUE(mailboxes.database.HasMailbox(1));

  // No retry before the wait has passed, however many passes come.
  ASSERT_TRUE(WaitFor([] { return !HasClearingThread(); }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Small(client));
  }
  EXPECT_EQ(ClearingLines(), 1u);

  rename("DBINFO_AWAY", "DBINFO");
  downloads.clock.Advance(ActionSiteEpochClearing::kEpochClearRetryWait);
  ASSERT_TRUE(WaitFor([&] {
    downloads.manager->DoWork();
    return RelayCopy() == "Y";
  }));
  EXPECT_FALSE(mailboxes.database.HasMailbox(1));
  EXPECT_EQ(ClearingLines(), 2u);
  EXPECT_THAT(log.LinesWith("Clearing for the new action site epoch failed"), SizeIs(1));
}

TEST_F(RelayHTTPServerEpochTest, AStopEndsAClearingThatWaitsAndTheServerGoes) {
  TestClient client(port);
  ASSERT_TRUE(Small(client));
  SetEpoch("DididaririRaderi", "Y");
  downloads.clock.Advance(1'000 * kMillisecond);
  ASSERT_TRUE(Small(client));
  ASSERT_TRUE(WaitFor([&] { return ClearingLines() == 1 && HasClearingThread(); }));
  Destroy();
  EXPECT_FALSE(HasClearingThread());
  // Nothing was cleared: the next start sees the change again.
  EXPECT_TRUE(mailboxes.database.HasMailbox(1));
  EXPECT_EQ(RelayCopy(), "X");
}

// A masthead that cannot be read (the relay's agent not yet installed) costs no request its answer,
// and the epochs are compared all the same.
TEST_F(RelayHTTPServerEpochTest, AMastheadThatCannotBeReloadedCostsNoAnswer) {
  reloadFails = true;
  TestClient client(port);
  ASSERT_TRUE(Small(client));
  SetEpoch("DididaririRaderi", "Y");
  downloads.clock.Advance(1'000 * kMillisecond);
  ASSERT_TRUE(Small(client));
  EXPECT_EQ(reloads.load(), 2);
  EXPECT_TRUE(WaitFor([&] { return ClearingLines() == 1; }));
}

}  // namespace
