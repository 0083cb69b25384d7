#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Relay/EDRRelay/EDRAnswers.h"
#include "Relay/EDRRelay/EDRRelay.h"
#include "Relay/EDRRelay/EDRRelayThread.h"
#include "Relay/EDRRelay/UV/OwnedHandle.h"
#include "Relay/EDRRelay/UsageDB.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/Relay/EDRServer.h"
#include "tests/fakes/Relay/EchoEndpoint.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

// The tests' fake clock, which also counts the steps of one EDR thread: each of its one-second steps
// begins by looking at the stop event, a poll through the process's clock that does not wait, so a
// test waits for the thread's steps on the clock rather than for time.
class StepCountingClock : public FakeClock {
 public:
  int PollUntil(pollfd* polls, std::size_t count, std::int64_t deadline) override {
    if (std::this_thread::get_id() == watched_.load() &&
        deadline <= FakeClock::MonotonicMicroseconds()) {
      const std::lock_guard<std::mutex> hold(lock_);
      ++steps_;
      changed_.notify_all();
    }
    return FakeClock::PollUntil(polls, count, deadline);
  }
  // Counts the steps of the calling thread from now on.
  void WatchThisThread() { watched_ = std::this_thread::get_id(); }
  std::size_t Steps() {
    const std::lock_guard<std::mutex> hold(lock_);
    return steps_;
  }
  // Waits (a minute at most) until the watched thread has begun `count` steps.
  bool WaitForSteps(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::minutes(1), [&] { return steps_ >= count; });
  }

 private:
  std::atomic<std::thread::id> watched_{};
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t steps_ = 0;
};

void SetParent(const std::string& url) {
  ASSERT_TRUE(
      WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1", url));
}

sockaddr_storage Address(const std::string& text, const std::string& port) {
  sockaddr_storage address{};
  const auto number = static_cast<std::uint16_t>(std::stoi(port));
  if (text.find(':') != std::string::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(number);
    ::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(number);
    ::inet_pton(AF_INET, text.c_str(), &in4.sin_addr);
  }
  return address;
}

int PortOf(const sockaddr& address) {
  return ntohs(address.sa_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// What the system's resolver makes of a numeric host ("0", "127.1", "::ffff:0.0.0.0"), the text
// cut at a NUL as a C string is: 0 with its addresses, or UV_EAI_NONAME for a name.
int NumericAddresses(const std::string& host, const std::string& port,
                     std::vector<sockaddr_storage>& addresses) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
    return UV_EAI_NONAME;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return 0;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
  }
  return text;
}

std::string Connect(const std::string& target, const std::string& fields = "") {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + fields + "\r\n";
}

// The relay with real EDR threads behind a real server on 127.0.0.1, port 0; clients from
// 127.0.0.2. Names resolve through the table `names`, literals as the system reads them (a
// numeric host: "0" is 0.0.0.0), anything else not at all. Every address the relay dials is noted
// in `dialled` ("address port"); an address in `routes` is dialled at its loopback stand-in (the
// test network's route), and a connect to a port in `timedOutPorts` ends in UV_ETIMEDOUT.
class EDRRelayThreadTest : public ::testing::Test {
 protected:
  EDRRelayThreadTest() {
    std::filesystem::create_directories(scratch.Path("httplog"));
    settings.HttpLogDirectoryPath = scratch.Location("httplog");
    settings.ServeStaticFiles = false;
    settings.PortNumber = 0;
    settings.BindAddressList = "127.0.0.1";
    settings.EDR.UsageDBPath = scratch.Location("Usage.db");
    settings.EDR.NumThreads = 2;
    settings.EDR.AllowedClientSubnets = "127.0.0.0/8";
    hooks.resolve = [this](const std::string& host, const std::string& port,
                           std::vector<sockaddr_storage>& addresses) {
      if (resolveGate && host == "slow.example") {
        resolveGate->wait();
      }
      const auto found = names.find(host);
      if (found == names.end()) {
        return NumericAddresses(host, port, addresses);
      }
      for (const std::string& address : found->second) {
        addresses.push_back(Address(address, port));
      }
      return 0;
    };
    hooks.connect = [this](sockaddr_storage& address) {
      const std::string text = AddressText(address);
      const int port = PortOf(reinterpret_cast<const sockaddr&>(address));
      {
        const std::lock_guard<std::mutex> hold(dialledLock);
        dialled.push_back(text + " " + std::to_string(port));
      }
      const auto route = routes.find(text);
      if (route != routes.end()) {
        address = Address(route->second, std::to_string(port));
      }
      for (const int timedOut : timedOutPorts) {
        if (port == timedOut) {
          return static_cast<int>(UV_ETIMEDOUT);
        }
      }
      return 0;
    };
  }
  ~EDRRelayThreadTest() override { Stop(); }

  // The log's lines are read only once the threads are stopped (reading them pauses the log).
  bool WaitForNoTunnel() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (relay->LiveTunnels() != 0) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void Start() {
    relay = std::make_unique<EDRRelay>(settings, stop, registrations, EDRRelayThread::Maker(hooks));
    server = std::make_unique<EDRServer>(settings, registry, serverStop, *relay,
                                         sockets.empty() ? nullptr : &sockets);
    pump = std::thread([this] { server->PumpSockets(); });
  }
  // Stops the server, then the relay (its threads count into the usage database, which closes).
  void Stop() {
    serverStop.Set();
    if (pump.joinable()) {
      pump.join();
    }
    server.reset();
    relay.reset();
  }
  TestClient Client() { return TestClient(server->PortForTest(), "127.0.0.2"); }
  // Opens the server's listening socket before the relay is made, so that the connect list can
  // name its port; answers the port.
  int Listen() {
    OpenListeningSockets(settings, sockets);
    return sockets.empty() ? 0 : sockets.front()->PortForTest();
  }
  std::vector<std::string> Dialled() {
    const std::lock_guard<std::mutex> hold(dialledLock);
    return dialled;
  }
  std::int64_t Counter(const char* name) {
    SQLite::Database database =
        SQLite::OpenDatabase(settings.EDR.UsageDBPath, kNoTimeLimit, UncountedTestRoom());
    SQLite::Statement query = SQLite::Prepare(
        database, std::string("SELECT Value FROM Counters WHERE Name = '") + name + "'");
    return query.Step() == SQLite::kRow ? SQLite::ColumnInt64(query, 0) : -1;
  }
  // Reads exactly `count` bytes (fewer at the end of the stream or after 10 s).
  static std::string ReadExactly(TestClient& client, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t have = 0;
    while (have < count) {
      const ssize_t got = ::recv(client.Socket(), bytes.data() + have, count - have, 0);
      if (got <= 0) {
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
  }

  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  ScratchDirectory scratch;
  ScopedEnvironment http_{"http_proxy", std::nullopt};
  ScopedEnvironment https_{"https_proxy", std::nullopt};
  HTTPServerConfiguration settings{"VYDRelay"};
  Event stop;
  Event serverStop;
  FakeRegistrationList registrations;
  const PlugInRegistry registry;
  // A test may install it; it outlives the log manager's waits that began on it.
  StepCountingClock clock;
  ServerLog log;
  EDRTunnelHooks hooks;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<int> timedOutPorts;
  std::map<std::string, std::string> routes;
  std::mutex dialledLock;
  std::vector<std::string> dialled;
  ListeningSocketList sockets;
  std::shared_future<void> const* resolveGate = nullptr;
  std::unique_ptr<EDRRelay> relay;
  std::unique_ptr<EDRServer> server;
  std::thread pump;
};

// A listed CONNECT becomes a tunnel: "200", then the bytes both ways, counted once it closed. An
// unlisted port of the same address is the router's and never dialled.
TEST_F(EDRRelayThreadTest, ADirectTunnelCopiesBothWaysAndIsCounted) {
  EchoEndpoint endpoint;
  EchoEndpoint unlisted;
  const std::string target = "127.0.0.3:" + std::to_string(endpoint.Port());
  settings.EDR.ConnectList = target.c_str();
  Start();

  TestClient client = Client();
  const std::string head = Connect(target);
  client.Send(head);
  EXPECT_EQ(ReadExactly(client, kTunnelOpenAnswer.size()), kTunnelOpenAnswer);
  std::string payload(1024 * 1024, '\0');
  std::mt19937 random(7);
  for (char& byte : payload) {
    byte = static_cast<char>(random());
  }
  std::thread sender([&] { client.Send(payload); });
  const std::string back = ReadExactly(client, payload.size());
  sender.join();
  EXPECT_TRUE(back == payload) << back.size();
  client.Close();
  ASSERT_TRUE(WaitForNoTunnel());

  const std::string other = "127.0.0.3:" + std::to_string(unlisted.Port());
  TestClient refused = Client();
  refused.Send(Connect(other));
  EXPECT_EQ(refused.ReadAnswer().status, 404);
  EXPECT_EQ(unlisted.Connections(), 0);

  Stop();
  EXPECT_EQ(Counter("TotalConns"), 1);
  EXPECT_EQ(Counter("TotalBytesUpstream"), static_cast<std::int64_t>(head.size() + payload.size()));
  EXPECT_EQ(Counter("TotalBytesDownstream"), static_cast<std::int64_t>(payload.size()));
}

// Bytes the client sent right behind its CONNECT head, which the server read with it, reach the
// endpoint first and are counted once.
TEST_F(EDRRelayThreadTest, BytesSentWithTheConnectHeadGoFirst) {
  EchoEndpoint endpoint;
  const std::string target = "127.0.0.3:" + std::to_string(endpoint.Port());
  settings.EDR.ConnectList = target.c_str();
  Start();
  TestClient client = Client();
  const std::string head = Connect(target);
  client.Send(head + "early");
  ASSERT_TRUE(endpoint.WaitFor(0, 5));
  client.Send("late");
  ASSERT_TRUE(endpoint.WaitFor(0, 9));
  EXPECT_EQ(endpoint.Received(0), "earlylate");
  const std::string expected = std::string(kTunnelOpenAnswer) + "earlylate";
  EXPECT_EQ(ReadExactly(client, expected.size()), expected);
  client.Close();
  ASSERT_TRUE(WaitForNoTunnel());
  Stop();
  EXPECT_EQ(Counter("TotalBytesUpstream"), static_cast<std::int64_t>(head.size() + 9));
  EXPECT_EQ(Counter("TotalBytesDownstream"), 9);
}

// What a client reads when the endpoint cannot be reached, and the fall-through of the addresses
// of a name.
TEST_F(EDRRelayThreadTest, EachFailureToReachTheEndpointHasItsAnswer) {
  EchoEndpoint endpoint;
  EchoEndpoint endpointV6(EchoEndpoint::Mode::kEcho, "::1");
  const std::string port = std::to_string(endpoint.Port());
  // Ports nobody listens on, which the relay is never given either.
  const ReservedPort closedPort;
  const ReservedPort slowPort;
  const std::string closed = std::to_string(closedPort.Port());
  const std::string slow = std::to_string(slowPort.Port());
  timedOutPorts.push_back(slowPort.Port());
  // Two addresses of the test network: the first leads to a port nobody listens on.
  names["both.example"] = {"2001:db8::7", "192.0.2.7"};
  routes["2001:db8::7"] = "::1";
  routes["192.0.2.7"] = "127.0.0.3";
  const std::string v6 = "[::1]:" + std::to_string(endpointV6.Port());
  const struct {
    std::string target;
    std::string_view answer;
  } cases[] = {
      {"127.0.0.3:" + closed, kBadGatewayAnswer},
      {"nowhere.example:" + port, kInternalErrorAnswer},
      {"127.0.0.3:" + slow, kGatewayTimeoutAnswer},
      {"both.example:" + port, kTunnelOpenAnswer},
      {v6, kTunnelOpenAnswer},
  };
  std::string list;
  for (const auto& each : cases) {
    list += each.target + ";";
  }
  settings.EDR.ConnectList = list.c_str();
  Start();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.target);
    TestClient client = Client();
    client.Send(Connect(each.target));
    EXPECT_EQ(ReadExactly(client, each.answer.size()), each.answer);
    if (each.answer != kTunnelOpenAnswer) {
      EXPECT_TRUE(client.IsClosedByServer());
    } else {
      client.Send("echo");
      EXPECT_EQ(ReadExactly(client, 4), "echo");
    }
  }
  EXPECT_EQ(endpoint.Connections(), 1);
  EXPECT_EQ(endpointV6.Connections(), 1);
  // The name that does not resolve is said once on critical, with the client, however often it
  // is asked for.
  {
    TestClient again = Client();
    again.Send(Connect("nowhere.example:" + port));
    EXPECT_EQ(ReadExactly(again, kInternalErrorAnswer.size()), kInternalErrorAnswer);
  }
  Stop();
  const std::vector<std::string> attempts = log.LinesWith("Failed to resolve nowhere.example");
  EXPECT_EQ(attempts.size(), 2u);
  for (const std::string& line : attempts) {
    EXPECT_EQ(line.rfind("debug: ", 0), 0u) << line;
  }
  EXPECT_EQ(log.LinesWith("critical: EDR Relay: refused the tunnel of"),
            (std::vector<std::string>{
                "critical: EDR Relay: refused the tunnel of 127.0.0.2 to nowhere.example:" + port +
                ": the endpoint's name does not resolve (EAI_NONAME); correct it in "
                "_VYDRelay_EDR_ConnectList or in this machine's name service"}));
}

// Through the parent: the head goes there re-formed (also when the parent is the endpoint's own
// address), the parent's answer and what follows it reach the client unchanged. A parent that cannot
// be reached is 502, never the endpoint itself.
TEST_F(EDRRelayThreadTest, ThroughTheParentTheHeadGoesUpstream) {
  EchoEndpoint endpoint;
  FakeParentServer parent;
  settings.EDR.DirectConnect = false;
  const std::string port = std::to_string(endpoint.Port());
  settings.EDR.ConnectList = ("localhost:" + port + ";127.0.0.1:" + port).c_str();
  SetParent(parent.URL(""));
  FakeReply established = FakeReply::ConnectionEstablished();
  established.following = "hi";
  parent.Enqueue(established);
  parent.Enqueue(FakeReply::Answer(200, "OK", "through"));
  parent.SetDefaultReply(FakeReply::ConnectionEstablished());
  Start();

  TestClient client = Client();
  client.Send(Connect("localhost:" + port, "User-Agent: agent\r\nX-A: 1\r\n"));
  const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\nhi";
  EXPECT_EQ(ReadExactly(client, answer.size()), answer);
  ASSERT_TRUE(parent.WaitForRequests(1));
  const std::vector<FakeRequest> requests = parent.Requests();
  EXPECT_EQ(requests[0].RequestLine(), "CONNECT localhost:" + port + " HTTP/1.1");
  std::vector<std::string> fields = requests[0].Fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_TRUE(requests[0].Field("Host") == "localhost:" + port);
  EXPECT_TRUE(requests[0].Field("User-Agent") == "agent");
  EXPECT_TRUE(requests[0].Field("X-A") == "1");
  EXPECT_EQ(requests[0].head, "CONNECT localhost:" + port + " HTTP/1.1\r\nHost: localhost:" + port +
                                  "\r\nUser-Agent: agent\r\nX-A: 1\r\n\r\n");
  // What follows goes through the tunnel: the parent reads it on the same connection.
  client.Send("GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const ClientAnswer through = client.ReadAnswer();
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body, "through");
  ASSERT_TRUE(parent.WaitForRequests(2));
  EXPECT_EQ(parent.Requests()[1].RequestLine(), "GET /next HTTP/1.1");
  EXPECT_EQ(parent.Requests()[1].connection, requests[0].connection);

  TestClient same = Client();
  same.Send(Connect("127.0.0.1:" + port));
  ASSERT_TRUE(parent.WaitForRequests(3));
  EXPECT_EQ(parent.Requests()[2].RequestLine(), "CONNECT 127.0.0.1:" + port + " HTTP/1.1");
  EXPECT_EQ(endpoint.Connections(), 0);
}

TEST_F(EDRRelayThreadTest, AnUnreachableParentIsABadGateway) {
  EchoEndpoint endpoint;
  const std::string port = std::to_string(endpoint.Port());
  settings.EDR.DirectConnect = false;
  settings.EDR.ConnectList = ("localhost:" + port).c_str();
  const ReservedPort closedPort;
  const ReservedPort timedOutPort;
  const int closed = closedPort.Port();
  const int timedOut = timedOutPort.Port();
  timedOutPorts.push_back(timedOut);
  Start();
  for (const int parentPort : {closed, timedOut}) {
    SetParent("http://127.0.0.3:" + std::to_string(parentPort));
    // The route settings are read again once a minute: a new relay reads them now.
    Stop();
    serverStop.Reset();
    Start();
    TestClient client = Client();
    client.Send(Connect("localhost:" + port));
    EXPECT_EQ(client.ReadToEnd(), kBadGatewayAnswer);
  }
  EXPECT_EQ(endpoint.Connections(), 0);
  EXPECT_EQ(log.LinesWith("parent failed: ECONNREFUSED").size(), 1u);
  EXPECT_EQ(log.LinesWith("parent failed: ETIMEDOUT").size(), 1u);
  // The refused dial names the address and the port it dialled.
  EXPECT_EQ(log.LinesWith("Failed to connect to 127.0.0.3 (127.0.0.3) port " +
                          std::to_string(closed) + ": ECONNREFUSED")
                .size(),
            1u);
}

// "https://" names the parent's port 443 when its text has none.
TEST_F(EDRRelayThreadTest, AnHTTPSParentIsDialledOnPort443) {
  settings.EDR.DirectConnect = false;
  settings.EDR.ConnectList = "localhost:9";
  SetParent("https://parent.example");
  names["parent.example"] = {"127.0.0.3"};
  std::promise<int> dialled;
  hooks.connect = [&dialled](sockaddr_storage& address) {
    dialled.set_value(PortOf(reinterpret_cast<const sockaddr&>(address)));
    return static_cast<int>(UV_ECONNREFUSED);
  };
  Start();
  TestClient client = Client();
  client.Send(Connect("localhost:9"));
  EXPECT_EQ(client.ReadToEnd(), kBadGatewayAnswer);
  EXPECT_EQ(dialled.get_future().get(), 443);
}

// Another method's head is re-formed for the endpoint, followed by the body bytes the server read
// before it handed the request on (the body's first block) and then the rest as it comes.
TEST_F(EDRRelayThreadTest, AnotherMethodsHeadAndBodyGoUpstreamInOrder) {
  EchoEndpoint endpoint;
  const std::string host = "127.0.0.3:" + std::to_string(endpoint.Port());
  settings.EDR.ConnectList = host.c_str();
  settings.EDR.AllowNonConnect = true;
  Start();
  TestClient client = Client();
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\n\r\n";
  client.Send(head + "abcd");
  client.Send("efghij");
  ASSERT_TRUE(endpoint.WaitFor(0, head.size() + 10));
  const std::string received = endpoint.Received(0);
  EXPECT_EQ(received.substr(0, 18), "POST /x HTTP/1.1\r\n");
  EXPECT_EQ(received.size(), head.size() + 10) << received;
  EXPECT_EQ(received.substr(received.size() - 14), "\r\n\r\nabcdefghij");
  client.Close();
  ASSERT_TRUE(WaitForNoTunnel());
  Stop();
  EXPECT_EQ(Counter("TotalBytesUpstream"), static_cast<std::int64_t>(head.size() + 10));
}

// With a one-second time-out: a half-closed tunnel carries the answer and ends with the endpoint;
// a silent endpoint or an idle tunnel is closed without a byte; a resolution still running when
// the time-out comes closes the connection when it ends.
TEST_F(EDRRelayThreadTest, TimeOutsEndTunnelsThatMakeNoProgress) {
  EchoEndpoint pong(EchoEndpoint::Mode::kPong);
  EchoEndpoint silent(EchoEndpoint::Mode::kSilent);
  const std::string pongTarget = "127.0.0.3:" + std::to_string(pong.Port());
  const std::string silentTarget = "127.0.0.3:" + std::to_string(silent.Port());
  settings.EDR.ConnectList = (pongTarget + ";" + silentTarget + ";slow.example:1").c_str();
  settings.EDR.InactivityTimeout = 1;
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  resolveGate = &gate;
  Start();

  TestClient half = Client();
  half.Send(Connect(pongTarget) + "ping");
  ::shutdown(half.Socket(), SHUT_WR);
  EXPECT_EQ(half.ReadToEnd(), std::string(kTunnelOpenAnswer) + "pong");
  EXPECT_TRUE(pong.WaitFor(0, 4, true));
  EXPECT_EQ(pong.Received(0), "ping");

  TestClient quiet = Client();
  quiet.Send(Connect(silentTarget) + "ping");
  ::shutdown(quiet.Socket(), SHUT_WR);
  EXPECT_EQ(quiet.ReadToEnd(), kTunnelOpenAnswer);
  EXPECT_TRUE(quiet.IsClosedByServer());

  TestClient idle = Client();
  idle.Send(Connect(silentTarget));
  EXPECT_EQ(idle.ReadToEnd(), kTunnelOpenAnswer);
  EXPECT_TRUE(idle.IsClosedByServer());

  // The quiet and the idle tunnel logged their time-outs before they closed.
  const std::size_t timedOut = log.LinesWith("Connection timed out").size();
  TestClient resolving = Client();
  resolving.Send(Connect("slow.example:1"));
  // The one-second time-out gives the connection up while it resolves.
  ASSERT_TRUE(log.WaitForLines("Connection timed out", timedOut + 1));
  release.set_value();
  EXPECT_EQ(resolving.ReadToEnd(), "");
  EXPECT_TRUE(resolving.IsClosedByServer());
  Stop();
  EXPECT_EQ(
      log.LinesWith("Closing the connection for an aborted name resolution: slow.example").size(),
      1u);
}

// Only a literal address written in the list is dialled at a loopback, unspecified or link-local
// address (IPv4-mapped forms included): a Host taken through a suffix entry, or through a name
// written in the list, is refused on the addresses its resolution gave, whatever they are; and no
// entry dials the relay's own port on a local address. A NUL in the target or the Host is the
// server's 400. Each refusal closes the client's connection and dials nothing; the listeners on the
// listed port see the literal entries' tunnels alone.
TEST_F(EDRRelayThreadTest, OnlyALiteralEntryIsDialledAtALocalAddress) {
  using namespace std::string_literals;
  const bool v6 = HasIPv6Loopback();
  std::unique_ptr<EchoEndpoint> local4;
  std::unique_ptr<EchoEndpoint> local6;
  for (int attempt = 0; attempt < 20 && !local6; ++attempt) {
    local4 = std::make_unique<EchoEndpoint>(EchoEndpoint::Mode::kEcho, "127.0.0.1");
    if (!v6) {
      break;
    }
    try {
      local6 =
          std::make_unique<EchoEndpoint>(EchoEndpoint::Mode::kEcho, "::1", true, local4->Port());
    } catch (const std::runtime_error&) {
      // That port is taken on ::1: another pair.
    }
  }
  ASSERT_TRUE(!v6 || local6);
  const std::string port = std::to_string(local4->Port());
  const std::string own = std::to_string(Listen());
  ASSERT_NE(own, "0");
  const std::map<std::string, std::string> resolved = {
      {"zero", "0.0.0.0"},
      {"zero8", "0.1.2.3"},
      {"loop", "127.0.0.1"},
      {"loop8", "127.9.9.9"},
      {"link", "169.254.1.1"},
      {"any6", "::"},
      {"mappedzero", "::ffff:0.0.0.0"},
      {"mappedloop", "::ffff:127.0.0.1"},
      {"mappedlink", "::ffff:169.254.1.1"},
      {"loop6", "::1"},
      {"link6", "fe80::1"},
  };
  for (const auto& [name, address] : resolved) {
    names[name + ".b.example"] = {address};
  }
  names["both.b.example"] = {"127.0.0.1", "::1"};
  names["localhost"] = {"127.0.0.1", "::1"};
  names["self.b.example"] = {"127.0.0.1"};
  settings.EDR.ConnectList =
      ("b.example:" + port + ";0:" + port + ";127.1:" + port + ";localhost:" + port +
       ";127.0.0.1:" + port + ";[::1]:" + port + ";b.example:" + own + ";127.0.0.1:" + own +
       ";0.0.0.0:" + own + ";[::ffff:127.0.0.1]:" + own + ";[::1]:" + own)
          .c_str();
  Start();

  struct Case {
    std::string request;
    std::string answer;  // its beginning
    bool needsIPv6 = false;
  };
  std::vector<Case> cases;
  for (const auto& [name, address] : resolved) {
    cases.push_back({Connect(name + ".b.example:" + port), std::string(kBadGatewayAnswer)});
  }
  const std::string refused(kBadGatewayAnswer);
  const std::string open(kTunnelOpenAnswer);
  const Case more[] = {
      {Connect("both.b.example:" + port), refused},
      {Connect("0:" + port), refused},
      {Connect("127.1:" + port), refused},
      {Connect("localhost:" + port), refused},
      {Connect("self.b.example:" + own), refused},
      {Connect("127.0.0.1:" + own), refused},
      {Connect("0.0.0.0:" + own), refused},
      {Connect("[::ffff:127.0.0.1]:" + own), refused},
      {Connect("[::1]:" + own), refused},
      {"CONNECT 0.0.0.0\0.b.example:"s + port + " HTTP/1.1\r\nHost: 0.0.0.0\0.b.example:"s + port +
           "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"CONNECT 0.0.0.0\0.b.example:"s + port + " HTTP/1.1\r\nHost: zero.b.example:" + port +
           "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"CONNECT zero.b.example:" + port + " HTTP/1.1\r\nHost: 0.0.0.0\0.b.example:"s + port +
           "\r\n\r\n",
       "HTTP/1.1 400 "},
      {Connect("127.0.0.1:" + port), open},
      {Connect("[::1]:" + port), open, true},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  int tunnels4 = 0;
  int tunnels6 = 0;
  for (const Case& c : cases) {
    if (c.needsIPv6 && !v6) {
      continue;
    }
    SCOPED_TRACE(c.request);
    const std::vector<std::string> before = Dialled();
    TestClient client = Client();
    client.Send(c.request);
    if (c.answer == open) {
      EXPECT_EQ(ReadExactly(client, open.size()), open);
      (c.needsIPv6 ? tunnels6 : tunnels4) += 1;
      EXPECT_EQ(Dialled().size(), before.size() + 1);
      continue;
    }
    EXPECT_EQ(client.ReadToEnd().substr(0, c.answer.size()), c.answer);
    EXPECT_TRUE(client.IsClosedByServer());
    EXPECT_EQ(Dialled(), before);
  }
  // Every tunnel that was made reached its listener, and no refused request reached one.
  EXPECT_TRUE(local4->WaitForConnections(tunnels4));
  EXPECT_EQ(local4->Connections(), tunnels4);
  if (local6) {
    EXPECT_TRUE(local6->WaitForConnections(tunnels6));
    EXPECT_EQ(local6->Connections(), tunnels6);
  }
  Stop();
  // Each attempt is a debug line; each endpoint is said once on critical, with what can open it.
  for (const std::string& line : log.LinesWith("refusing to dial")) {
    EXPECT_EQ(line.rfind("debug: ", 0), 0u) << line;
  }
  EXPECT_EQ(log.LinesWith("refusing to dial 0.0.0.0 port " + port + " for zero.b.example").size(),
            1u);
  EXPECT_EQ(log.LinesWith("refusing to dial 127.0.0.1 port " + own + " for 127.0.0.1").size(), 1u);
  const std::string said = "critical: EDR Relay: refused the tunnel of 127.0.0.2 to ";
  EXPECT_EQ(log.LinesWith(said + "zero.b.example:" + port + ": it resolves to 0.0.0.0:" + port +
                          ", a local address, which a name or a suffix entry never reaches; if "
                          "clients may reach it, list 0.0.0.0:" +
                          port +
                          " as an exact entry of _VYDRelay_EDR_ConnectList and have them ask for "
                          "it")
                .size(),
            1u);
  EXPECT_EQ(log.LinesWith(said + "127.0.0.1:" + own + ": it reaches this relay's own port (" +
                          "127.0.0.1 port " + own +
                          "), to which the relay never tunnels; remove the entry that lets it "
                          "through from _VYDRelay_EDR_ConnectList")
                .size(),
            1u);
}

// The stop event ends every tunnel: each client reads the end, each thread says it stops, every
// tunnel is counted once and no handle is left.
TEST_F(EDRRelayThreadTest, TheStopEventEndsEveryTunnel) {
  EchoEndpoint endpoint;
  const std::string target = "127.0.0.3:" + std::to_string(endpoint.Port());
  settings.EDR.ConnectList = target.c_str();
  settings.EDR.NumThreads = 4;
  const int handlesBefore = UV::LiveHandleCountForTest();
  Start();
  std::vector<TestClient> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(Client());
    clients.back().Send(Connect(target));
    ASSERT_EQ(ReadExactly(clients.back(), kTunnelOpenAnswer.size()), kTunnelOpenAnswer) << i;
  }
  stop.Set();
  for (TestClient& client : clients) {
    EXPECT_TRUE(client.IsClosedByServer());
  }
  Stop();
  for (const char* name : {"EDRRelayThread00", "EDRRelayThread01", "EDRRelayThread02",
                           "EDRRelayThread03"}) {
    EXPECT_EQ(log.LinesWith(std::string(name) + ": stopping").size(), 1u) << name;
  }
  EXPECT_TRUE(log.LinesWith("uv_loop_close failed").empty());
  EXPECT_EQ(UV::LiveHandleCountForTest(), handlesBefore);
  EXPECT_EQ(Counter("TotalConns"), 100);
}

// A request whose taking fails loses only its own connection.
TEST_F(EDRRelayThreadTest, AFailingRequestClosesOnlyItsConnection) {
  EchoEndpoint endpoint;
  const std::string target = "127.0.0.3:" + std::to_string(endpoint.Port());
  settings.EDR.ConnectList = target.c_str();
  settings.EDR.NumThreads = 1;
  hooks.takeRequest = [](std::uint32_t number) {
    if (number == 1) {
      throw std::runtime_error("injected");
    }
  };
  Start();
  std::vector<TestClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Client());
    clients.back().Send(Connect(target));
  }
  EXPECT_EQ(clients[0].ReadToEnd(), "");
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(ReadExactly(clients[i], kTunnelOpenAnswer.size()), kTunnelOpenAnswer) << i;
  }
  EXPECT_EQ(log.LinesWith("EDRRelayThread::ProcessNewRequest injected").size(), 1u);
  EXPECT_EQ(relay->LiveTunnels(), 2u);
}

void SetProxy(const char* variable, const std::string& value) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       variable, value));
}

// The fake as the proxy of the parent settings, with user "u" and password "p".
void UseProxy(const FakeParentServer& proxy, const std::string& methods) {
  SetProxy("ProxyServer", "127.0.0.1");
  SetProxy("ProxyPort", std::to_string(proxy.Port()));
  SetProxy("ProxyUser", "u");
  SetProxy("ProxyPass", "p");
  SetProxy("ProxyAuthMethodsAllowed", methods);
}

// Through the proxy: libcurl's handshake answers a challenge with the allowed method, then the
// relay answers "200" itself and the proxy's first tunnel bytes follow it.
TEST_F(EDRRelayThreadTest, AProxyChallengeIsAnsweredAndTheTunnelComesUp) {
  FakeParentServer proxy;
  UseProxy(proxy, "NTLM, Basic");
  settings.EDR.UseProxySettings = true;
  settings.EDR.ConnectList = "endpoint.example:443";
  proxy.Enqueue(FakeReply::ProxyAuthenticationRequired());
  FakeReply established = FakeReply::ConnectionEstablished();
  established.following = "hello";
  proxy.Enqueue(established);
  Start();
  TestClient client = Client();
  client.Send(Connect("endpoint.example:443"));
  const std::string expected = std::string(kTunnelOpenAnswer) + "hello";
  EXPECT_EQ(ReadExactly(client, expected.size()), expected);
  ASSERT_TRUE(proxy.WaitForRequests(2));
  const std::vector<FakeRequest> requests = proxy.Requests();
  EXPECT_EQ(requests[0].RequestLine(), "CONNECT endpoint.example:443 HTTP/1.1");
  EXPECT_FALSE(requests[0].Field("Proxy-Authorization").has_value());
  EXPECT_TRUE(requests[1].Field("Proxy-Authorization") == "Basic dTpw");
  // The tunnel carries bytes on to the proxy's connection, as a request there.
  client.Send("GET /t HTTP/1.1\r\nHost: endpoint.example\r\n\r\n");
  ASSERT_TRUE(proxy.WaitForRequests(3));
  EXPECT_EQ(proxy.Requests()[2].RequestLine(), "GET /t HTTP/1.1");
  EXPECT_EQ(proxy.Requests()[2].connection, requests[1].connection);
}

// With "basic" alone the credentials go with the first CONNECT and a challenge is a failure; a
// proxy nobody listens on is answered at once, long before the inactivity time-out.
TEST_F(EDRRelayThreadTest, AProxyThatRefusesOrIsClosedIsABadGateway) {
  FakeParentServer proxy;
  UseProxy(proxy, "basic");
  settings.EDR.UseProxySettings = true;
  settings.EDR.InactivityTimeout = 30;
  settings.EDR.ConnectList = "endpoint.example:443";
  proxy.Enqueue(FakeReply::ProxyAuthenticationRequired());
  Start();
  TestClient refused = Client();
  refused.Send(Connect("endpoint.example:443"));
  EXPECT_EQ(refused.ReadToEnd(), kBadGatewayAnswer);
  ASSERT_TRUE(proxy.WaitForRequests(1));
  EXPECT_TRUE(proxy.Requests()[0].Field("Proxy-Authorization") == "Basic dTpw");

  proxy.Stop();
  const auto before = std::chrono::steady_clock::now();
  TestClient closed = Client();
  closed.Send(Connect("endpoint.example:443"));
  EXPECT_EQ(closed.ReadToEnd(), kBadGatewayAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
}

// The settings are read again once a minute of the clock: a proxy set while the thread runs takes
// the next tunnel (its multi handle made then); a list allowing no method is one failure a minute.
TEST_F(EDRRelayThreadTest, SettingsReadAgainTurnTheProxyOnAndFailOnceAMinute) {
  EchoEndpoint endpoint;
  FakeParentServer proxy;
  SetProxy("ProxyServer", "");
  settings.EDR.UseProxySettings = true;
  settings.EDR.NumThreads = 1;
  const std::string target = "127.0.0.3:" + std::to_string(endpoint.Port());
  settings.EDR.ConnectList = target.c_str();
  FakeReply established = FakeReply::ConnectionEstablished();
  established.following = "proxied";
  proxy.SetDefaultReply(established);
  // The one thread's steps are counted from the first request it takes.
  hooks.takeRequest = [this](std::uint32_t) { clock.WatchThisThread(); };
  Start();
  TestClient direct = Client();
  direct.Send(Connect(target));
  EXPECT_EQ(ReadExactly(direct, kTunnelOpenAnswer.size()), kTunnelOpenAnswer);
  ASSERT_TRUE(endpoint.WaitForConnections(1));

  UseProxy(proxy, "Basic");
  clock.SetWall(Clock::System().WallMicroseconds() + 61 * kMicrosecondsPerSecond);
  const ScopedClock installed(clock);
  // The thread reads the settings at its next one-second step, which has ended when the step
  // after it begins (the clock counts only the steps that began once it was installed).
  ASSERT_TRUE(clock.WaitForSteps(2));
  TestClient client = Client();
  client.Send(Connect(target));
  ASSERT_EQ(ReadExactly(client, kTunnelOpenAnswer.size()), kTunnelOpenAnswer);
  ASSERT_GT(proxy.ConnectionCount(), 0);
  EXPECT_EQ(ReadExactly(client, 7), "proxied");
  EXPECT_EQ(proxy.Requests()[0].RequestLine(), "CONNECT " + target + " HTTP/1.1");

  SetProxy("ProxyAuthMethodsAllowed", "foo");
  for (std::size_t minute = 1; minute <= 2; ++minute) {
    const std::size_t steps = clock.Steps();
    clock.SetWall(clock.WallMicroseconds() + 61 * kMicrosecondsPerSecond);
    // The step under way or the next one fails to read the settings and logs it, and has ended
    // when the second step from now begins; three more steps within the same minute add no line.
    ASSERT_TRUE(clock.WaitForSteps(steps + 5));
    EXPECT_EQ(log.LinesWith("EDRRelayThread::OnTimer").size(), minute);
  }
  Stop();
}

TEST(EDRRelayThreadCurlTest, APollWatchesWhatLibcurlAsksFor) {
  EXPECT_EQ(EDRRelayThread::CurlPollEvents(curl::SocketWatch::kIn), UV_READABLE);
  EXPECT_EQ(EDRRelayThread::CurlPollEvents(curl::SocketWatch::kOut), UV_WRITABLE);
  EXPECT_EQ(EDRRelayThread::CurlPollEvents(curl::SocketWatch::kInOut), UV_READABLE | UV_WRITABLE);
  EXPECT_EQ(EDRRelayThread::CurlPollEvents(curl::SocketWatch::kRemove), 0);
}

}  // namespace
