// The real HTTP server (HTTP/Server/HTTPServer.h) with the toy plug-ins of
// HTTP/Server/tests/ToyPlugIns.h under many clients at once, for the floors the relay must hold:
// thousands of idle connections at the connection limit, hundreds of request threads at a plug-in's
// thread limit, and one address that tries to take all of either. Each test that needs it raises or
// lowers this process's open-file limit and puts it back; a machine whose hard limit is too low
// skips the test and says so. Loopback addresses only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/HTTP/ToyPlugIns.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// The descriptors the server asks for at its default connection limit.
constexpr rlim_t kServerDescriptors = 2 * 2048 + 256;

// What a newcomer may wait while a place is taken back for it on a loaded machine: well under the
// 10 s least-rate window and the read time-out that would otherwise free a place.
constexpr std::chrono::seconds kFewSeconds{5};

// The addresses of a crowd spread over eight.
constexpr const char* kEightAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                           "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};

std::string Get(const char* target) {
  return std::string("GET ") + target + " HTTP/1.1\r\nHost: relay\r\n\r\n";
}

// Sends the bytes to each client every period on a thread of its own while it lives (250 bytes
// every 100 ms: a body above its least rate); a failed send is left alone (its connection was
// closed).
class Trickle {
 public:
  explicit Trickle(std::vector<TestClient>& clients, std::string bytes = std::string(250, 't'),
                   Milliseconds period = Milliseconds(100))
      : thread_([this, &clients, bytes = std::move(bytes), period] {
          while (running_) {
            for (TestClient& client : clients) {
              ::send(client.Socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Trickle() {
    running_ = false;
    thread_.join();
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

struct ServerLoadTest : ::testing::Test {
  ScratchDirectory scratch;
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};
  PlugInRegistry registry;

  ServerLoadTest() {
    std::filesystem::create_directories(scratch.Path("root/qzmirror"));
    WriteFile(scratch.Path("root/qzmirror/hello.txt"), "hi\n");
    configuration.ServerRootPath = scratch.Location("root");
  }
  // The clients whose connection the server has not closed (nothing to read).
  static std::size_t OpenCount(std::vector<TestClient>& clients) {
    std::size_t open = 0;
    for (TestClient& client : clients) {
      pollfd poll{client.Socket(), POLLIN, 0};
      open += ::poll(&poll, 1, 0) == 0 ? 1 : 0;
    }
    return open;
  }
  // `count` newcomers of 127.0.100.2 and up each send a GET of the small file, answered within
  // kFewSeconds, then begin a body of their own to "/echo" (enough that its least rate is met for
  // some twenty seconds), so that the next newcomer finds the table full again and no connection
  // idle however slowly it comes.
  static std::vector<TestClient> AnswerNewcomers(RunningServer& server, std::size_t count) {
    const std::string next =
        "POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 200000\r\n\r\n" +
        std::string(40000, 'n');
    std::vector<TestClient> newcomers;
    newcomers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string from = "127.0.100." + std::to_string(i + 2);
      newcomers.emplace_back(server.Port(), from.c_str());
      const auto asked = SteadyClock::now();
      newcomers.back().Send(Get("/qzmirror/hello.txt"));
      EXPECT_EQ(newcomers.back().ReadAnswer().body, "hi\n") << "newcomer " << i;
      EXPECT_LT(SteadyClock::now() - asked, kFewSeconds) << "newcomer " << i;
      newcomers.back().Send(next);
    }
    return newcomers;
  }
  // A GET of the small file from the address is answered within kFewSeconds.
  static void ExpectPromptAnswer(RunningServer& server, const char* from) {
    TestClient other(server.Port(), from);
    const auto asked = SteadyClock::now();
    other.Send(Get("/qzmirror/hello.txt"));
    const ClientAnswer answer = other.ReadAnswer();
    EXPECT_LT(SteadyClock::now() - asked, kFewSeconds);
    EXPECT_EQ(answer.body, "hi\n");
  }
};

// 2,048 idle clients of eight addresses fill the connection limit of a server that started with a
// soft open-file limit of 1,024 (it raises the limit itself); the next client, of another address,
// is served at once in place of the idle client that connected first; the others are closed
// ReadTimeOut after they were accepted.
TEST_F(ServerLoadTest, HoldsTwoThousandIdleConnectionsAtTheLimit) {
  if (SoftOpenFileLimit::Current().rlim_max < kServerDescriptors) {
    GTEST_SKIP() << "the hard open-file limit " << SoftOpenFileLimit::Current().rlim_max
                 << " is below the " << kServerDescriptors << " descriptors the server needs";
  }
  const SoftOpenFileLimit lowered(1024);
  configuration.MaxConnections = 2048;
  // Long enough that the last of the 2,048 is accepted before the first times out, even when a
  // loaded machine takes seconds to accept them all.
  configuration.ReadTimeOut = 15'000'000;
  RunningServer server(configuration, registry);
  EXPECT_GE(SoftOpenFileLimit::Current().rlim_cur, kServerDescriptors);

  std::vector<TestClient> idle;
  std::vector<SteadyClock::time_point> connected;
  idle.reserve(2048);
  for (int i = 0; i < 2048; ++i) {
    connected.push_back(SteadyClock::now());
    idle.emplace_back(server.Port(), kEightAddresses[i % 8]);
  }
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 2048; }));
  const auto allReading = SteadyClock::now();
  TestClient waiting(server.Port(), "127.0.0.10");
  waiting.Send(Get("/qzmirror/hello.txt"));
  const ClientAnswer answer = waiting.ReadAnswer();
  EXPECT_THAT(answer.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(answer.body, "hi\n");
  EXPECT_TRUE(idle.front().IsClosedByServer());

  // Every other idle client sees its end of stream 15 s after it was accepted: never before 15 s
  // after it connected (the accept comes after the connect, and the time-out starts at the accept),
  // and long before a time-out counted twice would end it. The test sees when a client connected,
  // not when the server accepted it, which a loaded machine can delay by seconds: the latest end
  // allowed is 19 s after connecting or 18 s after the last client was being read, whichever is
  // later (a time-out counted twice ends an early client 30 s after it connected, later than both
  // while the accepts take under twelve seconds).
  std::vector<pollfd> polls;
  for (std::size_t i = 1; i < idle.size(); ++i) {
    polls.push_back(pollfd{idle[i].Socket(), POLLIN, 0});
  }
  std::vector<SteadyClock::time_point> closed(polls.size());
  std::size_t open = polls.size();
  const auto giveUp = SteadyClock::now() + std::chrono::seconds(60);
  while (open != 0 && SteadyClock::now() < giveUp) {
    ASSERT_GE(::poll(polls.data(), polls.size(), 100), 0);
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd >= 0 && polls[i].revents != 0) {
        closed[i] = now;
        polls[i].fd = -1;
        --open;
      }
    }
  }
  ASSERT_EQ(open, 0u);
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const auto after = closed[i] - connected[i + 1];
    ASSERT_GE(after, Milliseconds(15000)) << "client " << i + 1;
    ASSERT_LT(closed[i], std::max(connected[i + 1] + Milliseconds(19000),
                                  allReading + Milliseconds(18000)))
        << "client " << i + 1 << " ended "
        << std::chrono::duration_cast<Milliseconds>(after).count() << " ms after connecting";
    EXPECT_TRUE(idle[i + 1].IsClosedByServer());
  }
}

// 5,000 idle clients of one address against 2,048 places: alone, the address takes every place, and
// each of its newcomers beyond them waits unread (64 at most: one more closes the one waiting
// longest) for the address's connection silent longest to give way to it; a GET from another
// address, sent behind all of them, is answered within a few seconds in the place of one of them.
// The address keeps 2,047 connections in all.
TEST_F(ServerLoadTest, FiveThousandIdleConnectionsOfOneAddressLeaveRoomForAnother) {
  constexpr std::size_t kIdle = 5000;
  const OpenFileLimit raised(kIdle + kServerDescriptors + 512);
  if (!raised.IsRaised()) {
    GTEST_SKIP() << "the hard open-file limit " << SoftOpenFileLimit::Current().rlim_max
                 << " is too low for " << kIdle << " clients beside the server";
  }
  configuration.MaxConnections = 2048;
  RunningServer server(configuration, registry);
  std::vector<TestClient> idle;
  idle.reserve(kIdle);
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.emplace_back(server.Port());
  }
  TestClient other(server.Port(), "127.0.0.3");
  const auto asked = SteadyClock::now();
  other.Send(Get("/qzmirror/hello.txt"));
  EXPECT_EQ(other.ReadAnswer().body, "hi\n");
  EXPECT_LT(SteadyClock::now() - asked, kFewSeconds);
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.waiting == 0 && counts.reading == 2048;
  }));
  EXPECT_EQ(OpenCount(idle), 2047u);
}

// 100 slow readers of one address, each asking for a 64 MB file and taking nothing, against 64
// places: alone, the address holds them all; a GET from another address is answered within a
// second, the answer under way that began last ended for it.
TEST_F(ServerLoadTest, SlowReadersOfOneAddressLeaveRoomForAnother) {
  WriteFile(scratch.Path("root/qzmirror/large.bin"), "");
  std::filesystem::resize_file(scratch.Path("root/qzmirror/large.bin"), 64 * 1024 * 1024);
  configuration.MaxConnections = 64;
  RunningServer server(configuration, registry);
  std::vector<TestClient> slow;
  slow.reserve(100);
  for (int i = 0; i < 100; ++i) {
    slow.push_back(SlowReadingClient(server.Port()));
    slow.back().Send(Get("/qzmirror/large.bin"));
  }
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.inUse == 64; }));
  ExpectPromptAnswer(server, "127.0.0.3");
}

// Bodies under way at the least rate hold no place against a newcomer of a network that would hold
// less: with the table full of one /24's bodies (four addresses), or of one address's bodies beside
// sixteen /24s each holding three, each newcomer of another network is answered within a few
// seconds, and a body of the network holding most is answered 503 "Server too busy" in its place.
// Each newcomer then begins a body of its own, so that the next finds the table full again and no
// connection idle.
TEST_F(ServerLoadTest, TricklingBodiesOfTheNetworkHoldingMostGiveNewcomersTheirPlaces) {
  registry.Register(std::make_unique<EchoPlugIn>("echo"));
  const struct {
    const char* name;
    std::vector<const char*> bodies;
    std::size_t otherNetworks;
    std::size_t otherEach;
  } cases[] = {
      {"FourAddressesOfOne24",
       std::vector<const char*>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 0, 0},
      {"OneAddressBesideSixteen24s", std::vector<const char*>{"127.0.0.2"}, 16, 3},
  };
  constexpr std::size_t kBodies = 16;
  constexpr std::size_t kNewcomers = 4;
  const std::string head = "POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 200000\r\n\r\n" +
                           std::string(1024, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configuration.MaxConnections =
        static_cast<std::uint32_t>(kBodies + c.otherNetworks * c.otherEach);
    RunningServer server(configuration, registry);
    std::vector<TestClient> bodies;
    bodies.reserve(kBodies);
    for (std::size_t i = 0; i < kBodies; ++i) {
      bodies.emplace_back(server.Port(), c.bodies[i % c.bodies.size()]);
      bodies.back().Send(head);
    }
    std::vector<TestClient> others;
    others.reserve(c.otherNetworks * c.otherEach);
    for (std::size_t i = 0; i < c.otherNetworks * c.otherEach; ++i) {
      const std::string from = "127.0." + std::to_string(i % c.otherNetworks + 1) + ".2";
      others.emplace_back(server.Port(), from.c_str());
      others.back().Send(head);
    }
    // Each body brings 2.5 KB a second, above its least rate, until the case ends.
    std::optional<Trickle> trickle(std::in_place, bodies);
    std::optional<Trickle> trickleOthers(std::in_place, others);
    ASSERT_TRUE(server.Server().WaitUntil([&](const TestHTTPServer::Counts& counts) {
      return counts.reading == configuration.MaxConnections;
    }));
    const std::vector<TestClient> newcomers = AnswerNewcomers(server, kNewcomers);
    trickle.reset();
    trickleOthers.reset();
    std::size_t refused = 0;
    for (TestClient& body : bodies) {
      if (body.HasNothingArrived()) {
        continue;
      }
      const ClientAnswer answer = body.ReadAnswer();
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.body, "Server too busy");
      ++refused;
    }
    EXPECT_EQ(refused, kNewcomers);
    for (TestClient& client : others) {
      ASSERT_TRUE(client.HasNothingArrived());
    }
  }
}

// Heads trickled a byte at a time by one address hold no place against another network: with a
// table of 16 full of one address's unfinished heads, each gaining a byte every 200 ms (never
// silent long enough to count as idle), or of one such head beside 15 of that address's bodies
// under way, each newcomer of another /24 is answered within a few seconds, in the place of a
// head answered 503 (the head first, then bodies); each then begins a body of its own, so that
// the next finds the table full again.
TEST_F(ServerLoadTest, TrickledHeadsOfOneAddressNeverKeepAnotherNetworksNewcomersOut) {
  registry.Register(std::make_unique<EchoPlugIn>("echo"));
  constexpr std::size_t kPlaces = 16;
  constexpr std::size_t kNewcomers = 4;
  configuration.MaxConnections = kPlaces;
  const std::string body = "POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 200000\r\n\r\n" +
                           std::string(1024, 'b');
  for (const std::size_t heads : {kPlaces, std::size_t{1}}) {
    SCOPED_TRACE(std::to_string(heads) + " heads");
    RunningServer server(configuration, registry);
    std::vector<TestClient> trickled;
    std::vector<TestClient> bodies;
    trickled.reserve(heads);
    bodies.reserve(kPlaces - heads);
    for (std::size_t i = 0; i < kPlaces - heads; ++i) {
      bodies.emplace_back(server.Port());
      bodies.back().Send(body);
    }
    for (std::size_t i = 0; i < heads; ++i) {
      trickled.emplace_back(server.Port());
      trickled.back().Send("GET /qzmirror/hello.txt HTTP/1.1\r\nX-Slow: ");
    }
    // A byte of each head every 200 ms: never silent long enough to count as idle.
    std::optional<Trickle> trickle(std::in_place, trickled, "x", Milliseconds(200));
    std::optional<Trickle> trickleBodies(std::in_place, bodies);
    ASSERT_TRUE(server.Server().WaitUntil(
        [](const TestHTTPServer::Counts& counts) { return counts.reading == kPlaces; }));
    const std::vector<TestClient> newcomers = AnswerNewcomers(server, kNewcomers);
    trickle.reset();
    trickleBodies.reset();
    std::size_t refusedHeads = 0;
    std::size_t refusedBodies = 0;
    for (std::vector<TestClient>* clients : {&trickled, &bodies}) {
      for (TestClient& client : *clients) {
        if (client.HasNothingArrived()) {
          continue;
        }
        const ClientAnswer answer = client.ReadAnswer();
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, "Server too busy");
        ++(clients == &trickled ? refusedHeads : refusedBodies);
      }
    }
    EXPECT_EQ(refusedHeads, std::min(heads, kNewcomers));
    EXPECT_EQ(refusedHeads + refusedBodies, kNewcomers);
  }
}

// Two floods of connects that send nothing, from two networks, beside requests under way of two
// others: the floods take only the places of connections that sat silent (each other's), so the
// requests under way all complete on their kept connections, heads that a fifth address sends in
// pieces 0.2 s apart meanwhile complete, and newcomers that send their request are answered
// within a few seconds.
TEST_F(ServerLoadTest, TwoFloodsOfSilentConnectsEndNoRequestAndStarveNoClient) {
  auto latch = std::make_unique<LatchPlugIn>("slow");
  LatchPlugIn& slow = *latch;
  registry.Register(std::move(latch));
  configuration.MaxConnections = 64;
  RunningServer server(configuration, registry);
  std::vector<TestClient> busy;
  busy.reserve(24);
  for (int i = 0; i < 24; ++i) {
    busy.emplace_back(server.Port(), i % 2 == 0 ? "127.0.0.3" : "127.0.1.4");
    busy.back().Send(Get("/slow"));
  }
  ASSERT_TRUE(slow.WaitForEntered(24));
  std::atomic<bool> flooding{true};
  const auto flood = [&](const char* from) {
    // Each connection stays open on the client's side until 200 newer ones were made.
    std::deque<TestClient> open;
    try {
      while (flooding) {
        open.emplace_back(server.Port(), from);
        if (open.size() > 200) {
          open.pop_front();
        }
      }
    } catch (const std::exception& failure) {
      ADD_FAILURE() << "the flood could not connect: " << failure.what();
    }
  };
  std::thread first(flood, "127.0.0.2");
  std::thread second(flood, "127.0.9.2");
  // The gaps are the behaviour: a head that pauses is not a connection to close for newcomers.
  const std::string head = Get("/qzmirror/hello.txt");
  for (int i = 0; i < 3; ++i) {
    TestClient split(server.Port(), "127.0.0.5");
    split.Send(head.substr(0, 10));
    std::this_thread::sleep_for(Milliseconds(200));
    split.Send(head.substr(10, 15));
    std::this_thread::sleep_for(Milliseconds(200));
    split.Send(head.substr(25));
    EXPECT_EQ(split.ReadAnswer().body, "hi\n") << "head " << i;
    ExpectPromptAnswer(server, "127.0.2.6");
  }
  flooding = false;
  first.join();
  second.join();
  slow.Open();
  // Answered, and kept: none of them was taken back.
  for (std::size_t i = 0; i < busy.size(); ++i) {
    EXPECT_EQ(busy[i].ReadAnswer().body, "done") << "request " << i;
    busy[i].Send(Get("/qzmirror/hello.txt"));
    EXPECT_EQ(busy[i].ReadAnswer().body, "hi\n") << "request " << i;
  }
}

// A table full of kept connections answers a newcomer at once, long before the read time-out (a
// minute) would free a place, however the connections are held: sixteen networks' kept connections and a newcomer of another network; a crowd behind one
// address (a NAT) alone and its own newcomer. Each newcomer is given the place of the connection
// silent longest, and keeps its own connection: the next newcomer finds the table full again.
TEST_F(ServerLoadTest, AFullTableOfKeptConnectionsAnswersANewcomerBeforeAnyReadTimeOut) {
  const struct {
    const char* name;
    bool nat;
  } cases[] = {{"SixteenNetworks", false}, {"ANATAlone", true}};
  constexpr std::size_t kPlaces = 16;
  constexpr std::size_t kNewcomers = 10;
  configuration.MaxConnections = kPlaces;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer server(configuration, registry);
    std::vector<TestClient> kept;
    kept.reserve(kPlaces + kNewcomers);
    for (std::size_t i = 0; i < kPlaces; ++i) {
      const std::string from = c.nat ? "127.0.0.2" : "127.0." + std::to_string(i + 1) + ".2";
      kept.emplace_back(server.Port(), from.c_str());
      kept.back().Send(Get("/qzmirror/hello.txt"));
      ASSERT_EQ(kept.back().ReadAnswer().body, "hi\n");
    }
    for (std::size_t i = 0; i < kNewcomers; ++i) {
      const std::string from = c.nat ? "127.0.0.2" : "127.0.100." + std::to_string(i + 2);
      kept.emplace_back(server.Port(), from.c_str());
      const auto asked = SteadyClock::now();
      kept.back().Send(Get("/qzmirror/hello.txt"));
      EXPECT_EQ(kept.back().ReadAnswer().body, "hi\n") << "newcomer " << i;
      // Within the holders' idle grace and a loaded machine's delays, far from the minute.
      EXPECT_LT(SteadyClock::now() - asked, std::chrono::seconds(10)) << "newcomer " << i;
    }
    // The holders' connections went, silent longest first; the newcomers' stay.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].HasNothingArrived(), i >= kNewcomers) << "connection " << i;
    }
  }
}

// A body under way that keeps up its least rate is never closed for a newcomer that would hold as
// much: sixteen networks each with a body fill the table, and a newcomer of another network waits
// unread until one of them is answered and its connection has been idle for kIdleAfter; every body
// is answered 200.
TEST_F(ServerLoadTest, BodiesUnderWayOfSixteenNetworksKeepTheirPlaces) {
  registry.Register(std::make_unique<EchoPlugIn>("echo"));
  constexpr std::size_t kPlaces = 16;
  configuration.MaxConnections = kPlaces;
  RunningServer server(configuration, registry);
  const std::string body(50000, 'b');
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  std::vector<TestClient> posters;
  posters.reserve(kPlaces);
  for (std::size_t i = 0; i < kPlaces; ++i) {
    const std::string from = "127.0." + std::to_string(i + 1) + ".2";
    posters.emplace_back(server.Port(), from.c_str());
    // Enough of the body that its least rate is met for some twenty seconds.
    posters.back().Send(head + body.substr(0, 40000));
  }
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == kPlaces; }));
  TestClient newcomer(server.Port(), "127.0.100.2");
  newcomer.Send(Get("/qzmirror/hello.txt"));
  ASSERT_TRUE(server.Server().WaitForPasses(5));
  EXPECT_TRUE(newcomer.HasNothingArrived());
  for (TestClient& poster : posters) {
    ASSERT_TRUE(poster.HasNothingArrived());
  }
  for (std::size_t i = 0; i < kPlaces; ++i) {
    posters[i].Send(body.substr(40000));
    const ClientAnswer answer = posters[i].ReadAnswer();
    EXPECT_EQ(answer.status, 200) << "body " << i;
    EXPECT_EQ(answer.body, body) << "body " << i;
  }
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
}

// Threads are paid for with bytes: 250 addresses each sending a head that declares one byte and
// never sends it, and one address with 250 bodies that trickle, take no thread of the plug-in (the
// pump holds them until their first block arrives), and another address's upload is answered 200
// within a few seconds.
TEST_F(ServerLoadTest, HeadsAndTricklingBodiesTakeNoThread) {
  auto echo = std::make_unique<EchoPlugIn>("echo");
  EchoPlugIn& reports = *echo;
  registry.Register(std::move(echo));
  RunningServer server(configuration, registry);

  std::vector<TestClient> waiting;
  waiting.reserve(500);
  for (int i = 0; i < 250; ++i) {
    const std::string from = "127.0.1." + std::to_string(i + 1);
    waiting.emplace_back(server.Port(), from.c_str());
    waiting.back().Send("POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 1\r\n\r\n");
  }
  for (int i = 0; i < 250; ++i) {
    waiting.emplace_back(server.Port(), "127.0.0.2");
    waiting.back().Send("POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 1000\r\n\r\nx");
  }
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 500; }));
  EXPECT_EQ(reports.RunningThreads(), 0u);

  TestClient other(server.Port(), "127.0.0.10");
  const auto asked = SteadyClock::now();
  other.Send("POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\n{}");
  const ClientAnswer answer = other.ReadAnswer();
  EXPECT_LT(SteadyClock::now() - asked, kFewSeconds);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
  for (TestClient& client : waiting) {
    ASSERT_TRUE(client.HasNothingArrived());
  }
}

// 250 requests of one address (a crowd behind one NAT, with nobody else waiting) held by one
// plug-in at its default limit: the address takes seven eighths of the threads and is refused the
// last eighth while they are held, which another address gets at once; once they end, their
// threads are reaped within two passes.
TEST_F(ServerLoadTest, OneAddressAloneLeavesTheLastEighthOfTheThreads) {
  auto latch = std::make_unique<LatchPlugIn>("slow");
  LatchPlugIn& slow = *latch;
  registry.Register(std::move(latch));
  RunningServer server(configuration, registry);
  const std::uint32_t alone = slow.ThreadLimit() - slow.ReserveThreads();

  std::vector<TestClient> held;
  held.reserve(250);
  for (int i = 0; i < 250; ++i) {
    held.emplace_back(server.Port());
    held.back().Send(Get("/slow"));
  }
  ASSERT_TRUE(slow.WaitForEntered(alone));
  // The rest are refused at once, while every thread is held.
  std::vector<TestClient*> refused;
  ASSERT_TRUE(server.Server().WaitUntil([&](const TestHTTPServer::Counts&) {
    refused.clear();
    for (TestClient& client : held) {
      if (!client.HasNothingArrived()) {
        refused.push_back(&client);
      }
    }
    return refused.size() == held.size() - alone;
  }));
  for (TestClient* client : refused) {
    const ClientAnswer busy = client->ReadAnswer();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "Server too busy");
  }
  EXPECT_EQ(slow.RunningThreads(), alone);
  EXPECT_EQ(refused.size(), 250u - alone);

  TestClient other(server.Port(), "127.0.0.7");
  other.Send(Get("/slow"));
  ASSERT_TRUE(slow.WaitForEntered(alone + 1));

  slow.Open();
  EXPECT_EQ(other.ReadAnswer().body, "done");
  for (TestClient& client : held) {
    if (std::find(refused.begin(), refused.end(), &client) == refused.end()) {
      EXPECT_EQ(client.ReadAnswer().body, "done");
    }
  }
  // Every thread is given back, however slowly its end is seen by the pump.
  EXPECT_TRUE(server.Server().WaitUntil([&](const TestHTTPServer::Counts& counts) {
    return slow.RunningThreads() == 0 && counts.threads == 0;
  }));
}

}  // namespace
