#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/BindAddressList.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Service/ConsoleLines.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SocketTestSupport.h"

namespace {

// A documentation address (never routed) that this machine does not have.
std::string AnotherMachinesAddress() {
  for (const char* text : {"198.51.100.1", "203.0.113.1", "192.0.2.1"}) {
    const IPAddress candidate{UText<UTF8>(text)};
    bool own = false;
    for (const IPAddress& address : MachineAddresses()) {
      own = own || address == candidate;
    }
    if (!own) {
      return text;
    }
  }
  ADD_FAILURE() << "this machine has every documentation address tried";
  return "198.51.100.1";
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string Text(const IPAddress& address) {
  return UText<UTF8>(IPAddress::Format(address, false, IPAddress::kCompressedForm, 0, true))
      .StdString();
}

std::vector<std::string> Texts(const std::vector<IPAddress>& addresses) {
  std::vector<std::string> texts;
  for (const IPAddress& address : addresses) {
    texts.push_back(Text(address));
  }
  return texts;
}

struct ListeningSocketTest : ::testing::Test {
  ScratchDirectory scratch;
  const StartedSocketSystem started;
  // The process's clock for every wait, the log's writer included: the system's, or a fake one
  // that outlives the log.
  FakeClock clock;
  std::optional<ScopedClock> installed;
  LogManagerRecording log{kCriticalChannel};
  HTTPServerConfiguration configuration{"VYDRelay"};
  std::size_t linesSeen = 0;
  void SetUp() override { configuration.PortNumber = 0; }
  // The critical lines logged since the last call.
  std::vector<std::string> NewLines() {
    const std::vector<std::string> all = log.Messages();
    const std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(linesSeen),
                                         all.end());
    linesSeen = all.size();
    return fresh;
  }
};

// Bad pieces are logged and left out, each meant as an address with what to write instead; the
// list never fails.
TEST_F(ListeningSocketTest, TheBindingListKeepsGoodAddressesAndLogsTheRest) {
  const std::string empty =
      "_VYDRelay_HTTPServer_BindAddressList holds an empty entry (a \";\" too many): remove it.";
  const std::string bogus =
      "_VYDRelay_HTTPServer_BindAddressList holds \"bogus\", which is no IP address: give this "
      "machine's addresses to listen on, separated by \";\" (such as 127.0.0.1;::1), or leave it "
      "empty to listen on every address.";
  const auto zoneless = [](const std::string& address) {
    return "_VYDRelay_HTTPServer_BindAddressList holds the link-local address " + address +
           " without its interface: add the interface as its zone, such as " + address + "%eth0.";
  };
  const struct {
    const char* text;
    std::vector<std::string> addresses;
    std::vector<std::string> lines;
  } cases[] = {
      {"127.0.0.2;127.0.0.2;",
       {"127.0.0.2"},
       {"Ignoring duplicate address: 127.0.0.2", "Illegal binding-address specification: ", empty}},
      {"fe80::1",
       {},
       {"Illegal binding-address specification: fe80::1 is a link-local IPV6 address and thus "
        "requires a zone index.",
        zoneless("fe80::1")}},
      {"fe80::1%4", {"fe80::1%4"}, {}},
      {"febf::2;fec0::3",
       {"fec0::3"},
       {"Illegal binding-address specification: febf::2 is a "
        "link-local IPV6 address and thus requires a zone index.",
        zoneless("febf::2")}},
      {" 10.0.0.1 ;bogus; ::1;;::1%4;::1",
       {"10.0.0.1", "::1", "::1%4"},
       {"Illegal binding-address specification: bogus", bogus,
        "Illegal binding-address specification: ", empty, "Ignoring duplicate address: ::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<BindAddressRefusal> refusals;
    const std::vector<IPAddress> addresses = ParseBindAddressList(c.text, &refusals);
    EXPECT_EQ(Texts(addresses), c.addresses);
    const std::vector<std::string> lines = NewLines();
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> kept;
    for (const BindAddressRefusal& refusal : refusals) {
      kept.push_back(refusal.line);
      if (!refusal.advice.empty()) {
        kept.push_back(refusal.advice);
      }
    }
    EXPECT_EQ(kept, lines);
  }
}

TEST_F(ListeningSocketTest, AnEmptyListIsEveryAddressOfTheFamiliesThereAre) {
  {
    const MachineWithoutIPv6 noIPv6;
    const std::vector<IPAddress> any = ParseBindAddressList("");
    ASSERT_EQ(any.size(), 1u);
    EXPECT_FALSE(any[0].IsIPv6());
    EXPECT_TRUE(any[0].IsZero());
  }
  if (!HasIPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 here";
  }
  const std::vector<IPAddress> any = ParseBindAddressList("");
  ASSERT_EQ(any.size(), 1u);
  EXPECT_TRUE(any[0].IsIPv6());
  EXPECT_TRUE(any[0].IsZero());
}

// The address a listening socket is bound to, and its IPV6_V6ONLY.
struct Bound {
  std::string address;
  int v6Only = -1;
};

Bound BoundOf(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Bound bound;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    length = sizeof bound.v6Only;
    EXPECT_EQ(::getsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &bound.v6Only, &length), 0);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(address).sin_addr, text, sizeof text);
  }
  bound.address = text;
  return bound;
}

// Accepts the connection the listener has waiting.
AcceptedSocket AcceptWaiting(ListeningSocket& listener) {
  EXPECT_TRUE(WaitReadable(listener.Socket(), 10'000'000));
  return listener.Accept(nullptr);
}

// On a dual-stack machine IPv4 addresses are bound in their mapped form, taking IPv4 clients, and
// an IPv6 address takes IPv6 clients only; peers come out as plain IPv4.
TEST_F(ListeningSocketTest, DualStackSocketsBindMappedAddressesAndReportPlainIPv4Peers) {
  configuration.BindAddressList = "127.0.0.2;::1";
  ListeningSocketList sockets;
  if (!HasIPv6Loopback()) {
    configuration.BindAddressList = "127.0.0.2";
  }
  ASSERT_TRUE(OpenListeningSockets(configuration, sockets));
  const Bound ipv4 = BoundOf(sockets[0]->Socket());
  if (HasIPv6Loopback()) {
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_EQ(ipv4.address, "::ffff:127.0.0.2");
    EXPECT_EQ(ipv4.v6Only, 0);
    const Bound ipv6 = BoundOf(sockets[1]->Socket());
    EXPECT_EQ(ipv6.address, "::1");
    EXPECT_EQ(ipv6.v6Only, 1);
  } else {
    EXPECT_EQ(ipv4.address, "127.0.0.2");
  }
  EXPECT_EQ(::fcntl(sockets[0]->Socket(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(::fcntl(sockets[0]->Socket(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  const HandleHolder client = ConnectTo("127.0.0.2", sockets[0]->PortForTest(), "127.0.0.3");
  const AcceptedSocket accepted = AcceptWaiting(*sockets[0]);
  EXPECT_TRUE(accepted.IsOpen());
  EXPECT_EQ(Text(accepted.PeerAddress()), "127.0.0.3");
  EXPECT_FALSE(accepted.PeerAddress().IsIPv6());
  EXPECT_EQ(::fcntl(accepted.Socket(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  // Inherited from the listening socket: no answer waits for the client's delayed ACK.
  int noDelay = 0;
  socklen_t noDelayLength = sizeof noDelay;
  ASSERT_EQ(::getsockopt(accepted.Socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLength),
            0);
  EXPECT_EQ(noDelay, 1);
  EXPECT_FALSE(sockets[0]->Accept(nullptr).IsOpen());  // nothing waits
}

// An address that cannot be bound is logged and skipped; the server runs on the others.
TEST_F(ListeningSocketTest, AnAddressThatCannotBeBoundIsSkipped) {
  // The port is one that 127.0.0.2 has free (clients of other tests bound to 127.0.0.2 take
  // ports of the same range), held on 127.0.0.3 only.
  const auto listenOn = [](const char* address, std::uint16_t port) {
    HandleHolder listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in bound = IPv4SocketAddress(address, port);
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(listener.Get(), 16) != 0) {
      listener.Reset();
    }
    return listener;
  };
  HandleHolder holder;
  for (int attempt = 0; attempt < 100 && holder.IsEmpty(); ++attempt) {
    const HandleHolder free = listenOn("127.0.0.2", 0);
    holder = listenOn("127.0.0.3", BoundPort(free.Get()));
  }
  ASSERT_FALSE(holder.IsEmpty());
  configuration.PortNumber = BoundPort(holder.Get());
  configuration.BindAddressList = "127.0.0.2;127.0.0.3";
  ListeningSocketList sockets;
  ASSERT_TRUE(OpenListeningSockets(configuration, sockets));
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0]->PortForTest(), configuration.PortNumber);
  EXPECT_THAT(NewLines(),
              ElementsAre("Can't listen on address [127.0.0.3]: port " +
                          std::to_string(configuration.PortNumber) +
                          " is taken by another program (Address already in use): stop it, or "
                          "give this relay another port in _VYDRelay_HTTPServer_PortNumber."));
}

// A port that only connections closed lately hold, which linger in TIME-WAIT (their socket did not
// set SO_REUSEADDR, so the listener's setting does not pass them), is said to be held so, not taken
// by another program that should be stopped.
TEST_F(ListeningSocketTest, APortHeldByConnectionsInTimeWaitIsNamedSo) {
  const HandleHolder listener = ListenOnLoopback("127.0.0.2");
  HandleHolder client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in source = IPv4SocketAddress("127.0.0.2", 0);
  ASSERT_EQ(::bind(client.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
  configuration.PortNumber = BoundPort(client.Get());
  configuration.BindAddressList = "127.0.0.2";
  const sockaddr_in target = IPv4SocketAddress("127.0.0.2", BoundPort(listener.Get()));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  HandleHolder accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  // Closed here first: this end lingers; the other end's close then ends its wait for it.
  client.Reset();
  accepted.Reset();
  const std::string lingering =
      "Can't listen on address [127.0.0.2]: port " + std::to_string(configuration.PortNumber) +
      " is held by connections that closed lately and linger in TIME-WAIT, which the system keeps "
      "up to a minute (Address already in use): they end by themselves, and the relay listens at "
      "its next try after.";
  // Until the other end's close has come, this end waits for it (FIN-WAIT), a closing state too.
  ListeningSocketList sockets;
  EXPECT_FALSE(OpenListeningSockets(configuration, sockets));
  EXPECT_THAT(NewLines(), ElementsAre(lingering));
}

// An address this machine does not have is said to be one, not a port in use.
TEST_F(ListeningSocketTest, AnAddressOfAnotherMachineIsNamedAsSuch) {
  const std::string other = AnotherMachinesAddress();
  configuration.BindAddressList = other;
  ListeningSocketList sockets;
  EXPECT_FALSE(OpenListeningSockets(configuration, sockets));
  EXPECT_THAT(NewLines(),
              ElementsAre("Can't listen on address [" + other +
                          "]: it is not an address of this machine (Cannot assign requested "
                          "address): correct _VYDRelay_HTTPServer_BindAddressList, or empty it to "
                          "listen on every address."));
}

// The console of a console run, line by line.
class RecordingConsole : public ConsoleLines {
 public:
  void PrintLine(UText<UTF8> line) override {
    const std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line.StdString());
  }
  // The lines printed since the last call.
  std::vector<std::string> NewLines() {
    const std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// StartHTTPServer on a thread while the port is held by another socket, on a fake clock, with a
// console. Two threads wait on the clock: the log's writer and the starter; both waiting means the
// starter has logged its try and waits for the next.
struct StartHTTPServerTest : ListeningSocketTest {
  StartHTTPServerTest() {
    installed.emplace(clock);
    NewLines();  // restarts the log's writer, now on the fake clock
  }
  HandleHolder holder = ListenOnLoopback("127.0.0.2");
  Event stop;
  ListeningSocketList sockets;
  RecordingConsole console;
  std::atomic<int> result{-1};
  std::thread starter;

  void SetUp() override {
    configuration.PortNumber = BoundPort(holder.Get());
    configuration.BindAddressList = "127.0.0.2";
    starter = std::thread(
        [this] { result = StartHTTPServer(configuration, stop, sockets, &console) ? 1 : 0; });
  }
  void TearDown() override {
    stop.Set();
    starter.join();
  }
  void WaitForTheNextTry() {
    ASSERT_TRUE(clock.WaitForWaiters(2, [this] { return result != -1; }));
  }
  // The one line of a try, and of the spell of tries that fail as it did.
  std::vector<std::string> OneTry() const {
    const std::string port = std::to_string(configuration.PortNumber);
    return {"Unable to start http server: socket may already be in use on port " + port +
            ", next retry in 30 seconds and every 30 seconds until it listens. Can't listen on "
            "address [127.0.0.2]: port " + port + " is taken by another program (Address already "
            "in use): stop it, or give this relay another port in _VYDRelay_HTTPServer_PortNumber."};
  }
};

// The first try's failure is on the console as soon as the try ends; a stop ends the wait at once.
TEST_F(StartHTTPServerTest, AStopRequestEndsTheWaitAtOnce) {
  WaitForTheNextTry();
  EXPECT_EQ(NewLines(), OneTry());
  EXPECT_EQ(console.NewLines(), OneTry());
  const std::int64_t asked = Clock::System().MonotonicMicroseconds();
  stop.Set();
  starter.join();
  // Far from the 30 s until the next try, however slowly a loaded machine runs the threads.
  EXPECT_LT(Clock::System().MonotonicMicroseconds() - asked, 10'000'000);
  EXPECT_EQ(result, 0);
  EXPECT_THAT(sockets, IsEmpty());
  EXPECT_THAT(NewLines(), IsEmpty());
  EXPECT_THAT(console.NewLines(), IsEmpty());
  starter = std::thread([] {});
}

// The opening is tried every 30 s; the log and the console hear of a cause once, in one line, and
// not again at each try while the port stays taken. The port free, where it listens is logged and
// printed.
TEST_F(StartHTTPServerTest, TheOpeningIsRetriedEvery30SecondsUntilThePortIsFree) {
  WaitForTheNextTry();
  EXPECT_EQ(NewLines(), OneTry());
  EXPECT_EQ(console.NewLines(), OneTry());
  clock.Advance(29'999'999);
  EXPECT_EQ(result, -1);
  for (int again = 0; again < 2; ++again) {
    clock.Advance(again == 0 ? 1 : 30'000'000);
    WaitForTheNextTry();
    EXPECT_THAT(NewLines(), IsEmpty());
    EXPECT_THAT(console.NewLines(), IsEmpty());
  }

  holder.Reset();
  clock.Advance(30'000'000);
  starter.join();
  starter = std::thread([] {});
  EXPECT_EQ(result, 1);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0]->PortForTest(), configuration.PortNumber);
  const std::string listening =
      "Listening on 127.0.0.2:" + std::to_string(configuration.PortNumber) + " (HTTP)";
  EXPECT_THAT(NewLines(), ElementsAre(listening));
  EXPECT_THAT(console.NewLines(), ElementsAre(listening));
}

// A try whose failures differ from the try before is said again, on the log and the console: here
// the address is not this machine's, then the port is taken again. Only a port that is taken is
// said to be in use.
TEST_F(StartHTTPServerTest, EachChangeOfTheCauseIsSaidOnce) {
  const std::string other = AnotherMachinesAddress();
  WaitForTheNextTry();
  EXPECT_EQ(NewLines(), OneTry());
  EXPECT_EQ(console.NewLines(), OneTry());
  configuration.BindAddressList = other;
  clock.Advance(30'000'000);
  WaitForTheNextTry();
  const std::vector<std::string> notOurs = {
      "Unable to start http server on port " + std::to_string(configuration.PortNumber) +
      ", next retry in 30 seconds and every 30 seconds until it listens. Can't listen on address "
      "[" + other + "]: it is not an address of this machine (Cannot assign requested address): "
      "correct _VYDRelay_HTTPServer_BindAddressList, or empty it to listen on every address."};
  EXPECT_EQ(NewLines(), notOurs);
  EXPECT_EQ(console.NewLines(), notOurs);
  clock.Advance(30'000'000);
  WaitForTheNextTry();
  EXPECT_THAT(NewLines(), IsEmpty());
  EXPECT_THAT(console.NewLines(), IsEmpty());
  configuration.BindAddressList = "127.0.0.2";
  clock.Advance(30'000'000);
  WaitForTheNextTry();
  EXPECT_EQ(NewLines(), OneTry());
  EXPECT_EQ(console.NewLines(), OneTry());
}

// A list that names no address is read once, so no later try could mend it: the start ends at
// once, the refused pieces on the console, the sentence as the failure's own, no retry logged.
// The stop is asked for already, so that a start that would wait for a next try returns instead.
TEST_F(ListeningSocketTest, AListThatNamesNoAddressEndsTheStartAtOnce) {
  Event stop;
  stop.Set();
  for (const char* list : {"bogus", ";", "fe80::1"}) {
    SCOPED_TRACE(list);
    configuration.BindAddressList = list;
    ListeningSocketList sockets;
    RecordingConsole console;
    try {
      StartHTTPServer(configuration, stop, sockets, &console);
      ADD_FAILURE() << "the start went on";
    } catch (const NoAddressToListenOn& failure) {
      EXPECT_STREQ(failure.what(), ("_VYDRelay_HTTPServer_BindAddressList (\"" + std::string(list) +
                                    "\") names no address to listen on: correct it, or empty "
                                    "it to listen on every address.")
                                       .c_str());
    }
    EXPECT_THAT(sockets, IsEmpty());
    EXPECT_THAT(console.NewLines(), Not(IsEmpty()));
    for (const std::string& line : NewLines()) {
      EXPECT_THAT(line, Not(HasSubstr("next retry")));
    }
  }
}

// The line names the protocols the port speaks and puts an IPv6 address in brackets.
TEST_F(ListeningSocketTest, TheListeningLineNamesTheProtocols) {
  const Event stop;
  const struct {
    const char* address;
    bool useSSL, mixed;
    const char* shown;
    const char* protocols;
  } cases[] = {{"127.0.0.2", false, true, "127.0.0.2", "HTTP and HTTPS"},
               {"127.0.0.2", true, false, "127.0.0.2", "HTTPS"},
               {"::1", false, false, "[::1]", "HTTP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (std::string(c.address) == "::1" && !HasIPv6Loopback()) {
      continue;
    }
    configuration.BindAddressList = c.address;
    configuration.UseSSLFlag = c.useSSL;
    configuration.AllowSSLMixedMode = c.mixed;
    ListeningSocketList sockets;
    RecordingConsole console;
    ASSERT_TRUE(StartHTTPServer(configuration, stop, sockets, &console));
    const std::string line = std::string("Listening on ") + c.shown + ":" +
                             std::to_string(sockets[0]->Port()) + " (" + c.protocols + ")";
    EXPECT_THAT(NewLines(), ElementsAre(line));
    EXPECT_THAT(console.NewLines(), ElementsAre(line));
  }
}

}  // namespace
