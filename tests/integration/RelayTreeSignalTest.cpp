// Over the tree of RelayTree.h, a tree per test with the settings it needs (needs root): news from
// above down to the children's clients, the relay status up to the root, a CONNECT below a child
// tunnelled through the parent's EDR relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Relay/Diagnostics/RelayStatusDocument.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/Relay/EchoEndpoint.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/integration/RelayTree.h"
#include "tests/integration/RelayTreeFixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One client setting of the relay being seeded.
void SetClient(const char* application, const char* module, const char* variable,
               const std::string& value) {
  if (!WriteConfigurationString(kClientSettings, application, module, variable, value)) {
    throw RelayTreeFailure(std::string("cannot write the setting ") + variable);
  }
}

// The relay keeps its daily request log in "requests" under its root.
void KeepRequestLog(TreeRelay& relay) {
  std::filesystem::create_directories(relay.Path("requests"));
  SetClient("VYDRelay", "HTTPServer", "HttpLogDirectoryPath", relay.Path("requests"));
}

// Every line of the relay's request log.
std::string RequestLog(const TreeRelay& relay) {
  std::string lines;
  for (const auto& entry : std::filesystem::directory_iterator(relay.Path("requests"))) {
    lines += ReadFile(entry.path().string());
  }
  return lines;
}

// Whether the datagram tells a client of "ResendReport" (12) with the argument.
bool IsResendReport(const std::string& datagram, std::uint32_t argument) {
  const std::string expected{'\0', '\0', '\0', '\x0c',
                             static_cast<char>(argument >> 24), static_cast<char>(argument >> 16),
                             static_cast<char>(argument >> 8), static_cast<char>(argument)};
  return datagram.size() == 21 && datagram.starts_with("VYD10") &&
         datagram.substr(9, 8) == expected && datagram.ends_with("DONE");
}

// An ordinary client's UDP port: the relay's UDP message port on the client's address.
class ClientDatagrams {
 public:
  explicit ClientDatagrams(std::uint16_t port) {
    const sockaddr_in address = IPv4SocketAddress(kTreeClientAddress, port);
    if (socket_.IsEmpty() ||
        ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the client's datagram port");
    }
  }
  // Waits (a minute at most) for a datagram that passes the check; those before it are dropped.
  bool AwaitOne(const std::function<bool(const std::string&)>& check) {
    const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
    while (Clock::System().WaitUntil(socket_.Get(), deadline)) {
      char datagram[512];
      const ssize_t length = ::recv(socket_.Get(), datagram, sizeof datagram, MSG_DONTWAIT);
      if (length > 0 && check(std::string(datagram, static_cast<std::size_t>(length)))) {
        return true;
      }
    }
    return false;
  }

 private:
  HandleHolder socket_{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
};

// Waits (a minute at most) for a datagram to the relay's own client that passes the check.
bool AwaitOwnClientDatagram(TreeRelay& relay,
                            const std::function<bool(const std::string&)>& check) {
  const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
  while (Clock::System().MonotonicMicroseconds() < deadline) {
    const std::string datagram = relay.ownClient->Receive();
    if (datagram.empty()) {
      return false;
    }
    if (check(datagram)) {
      return true;
    }
  }
  return false;
}

// The ComputerIDs of a relay status document the root got (deflated JSON); none when it does
// not read.
std::set<std::uint64_t> StatusDocumentComputers(const FakeRequest& request) {
  std::set<std::uint64_t> computers;
  try {
    ZlibDecompressor inflater;
    const std::string document = FilterToString(
        UText<UTF8>(request.body.data(), request.body.data() + request.body.size()), inflater);
    ConstDataReader reader{UText<UTF8>(document.data(), document.data() + document.size())};
    RelayStatusMap statuses;
    ReadRelayStatusDocument(ParseJSON(reader), statuses);
    for (const auto& [computer, sites] : statuses) {
      computers.insert(computer);
    }
  } catch (const std::exception&) {
    computers.clear();
  }
  return computers;
}

// Each test starts its own tree with the settings it needs.
class RelayTreeSignalTest : public RelayTreeFixture {
 protected:
  // An ordinary client registers at the relay (through P to the root).
  static void RegisterClient(const TreeRelay& relay) {
    const ClientAnswer answer = ParseAnswer(ClientExchange(
        relay, GetRequest("/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe&"
                          "ClientVersion=9.7.3.12&Body=0")));
    ASSERT_EQ(answer.Header("x-tarvok-clientregister-status"), "Success")
        << relay.name << ": " << answer.head << "\n"
        << answer.body;
  }
};

// Notification: news POSTed to P's "notify" goes on to C1 and C2 as "/notify" POSTs over TLS (no
// older notification request), and from each child to its clients, the ordinary one and its own,
// as datagrams.
TEST_F(RelayTreeSignalTest, NewsFromAboveReachesTheChildRelaysAndTheirClients) {
  ASSERT_NO_FATAL_FAILURE(StartTree([](TreeRelay& relay) {
    KeepRequestLog(relay);
    if (relay.name != "P") {
      // P's posts come from a loopback address under P's own account, which the parent check
      // does not take for a local agent's; the children take news from that address by name.
      SetClient("VYDRelay", "Notify", "AllowedSenders", "127.0.0.10");
    }
  }));
  std::vector<TreeRelay*> children = {&tree_->C1(), &tree_->C2()};
  std::vector<std::unique_ptr<ClientDatagrams>> clients;
  for (TreeRelay* child : children) {
    clients.push_back(std::make_unique<ClientDatagrams>(child->ownClient->Port()));
    ASSERT_NO_FATAL_FAILURE(RegisterClient(*child));
  }

  constexpr std::uint32_t kArgument = 4242;
  const ClientAnswer posted = AgentExchange(
      tree_->P(), PostRequest("/notify", R"({"forwarded":[{"command":12,"arg1":4242}]})"));
  ASSERT_EQ(posted.status, 200) << posted.head << "\n" << tree_->P().Log();

  const auto resend = [](const std::string& datagram) {
    return IsResendReport(datagram, kArgument);
  };
  for (std::size_t i = 0; i < children.size(); ++i) {
    TreeRelay& child = *children[i];
    SCOPED_TRACE(child.name);
    EXPECT_TRUE(clients[i]->AwaitOne(resend)) << child.Log() << tree_->P().Log();
    EXPECT_TRUE(AwaitOwnClientDatagram(child, resend));
    // P posted over TLS (its requests are in its verbose log, written a little later), and the
    // child took the POST.
    const std::string post =
        "Entering POST https://" + child.address + ":" + std::to_string(child.port) + "/notify";
    EXPECT_TRUE(WaitForFolders({tree_->P().root}, [&] {
      return tree_->P().Log().find(post) != std::string::npos;
    })) << post;
    const std::string requests = RequestLog(child);
    EXPECT_THAT(requests, HasSubstr(" 127.0.0.10 POST /notify"));
    EXPECT_THAT(requests, Not(HasSubstr("NotifyAllClients")));
  }
}

// Relay status: with the status task running back to back, the children's statuses reach P and
// P sends them up with its own, so the root gets a document with entries for P, C1 and C2.
TEST_F(RelayTreeSignalTest, TheRootGetsOneStatusDocumentForTheWholeTree) {
  tree_->SetRootResponder([](const FakeRequest& request) -> std::optional<FakeReply> {
    if (request.RequestLine().starts_with("POST /relay-status ")) {
      return FakeReply::Answer(200, "OK");
    }
    return std::nullopt;
  });
  ASSERT_NO_FATAL_FAILURE(StartTree([](TreeRelay&) {
    SetClient("VYDRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus", "0");
  }));
  const std::set<std::uint64_t> tree = {tree_->P().computerID, tree_->C1().computerID,
                                        tree_->C2().computerID};
  std::size_t looked = 0;
  bool whole = false;
  std::set<std::uint64_t> last;
  EXPECT_TRUE(tree_->WaitAtRoot([&] {
    const std::vector<FakeRequest> requests = tree_->Root().Requests();
    for (; looked < requests.size() && !whole; ++looked) {
      if (requests[looked].RequestLine() == "POST /relay-status HTTP/1.1") {
        last = StatusDocumentComputers(requests[looked]);
        whole = last == tree;
      }
    }
    return whole;
  })) << ::testing::PrintToString(last);
  for (const FakeRequest& request : tree_->Root().Requests()) {
    if (request.RequestLine().starts_with("POST /relay-status")) {
      EXPECT_EQ(request.RequestLine(), "POST /relay-status HTTP/1.1");
      EXPECT_EQ(request.Field("Content-Encoding"), "deflate");
    }
  }
}

// EDR: with C1's DirectConnect 0 a CONNECT from a client of C1 to the listed endpoint goes through
// P's EDR relay (the endpoint sees P's address), is answered "HTTP/1.1 200 OK" and echoed; neither
// relay logs the request.
TEST_F(RelayTreeSignalTest, AConnectBelowAChildGoesThroughTheParentsEDRRelay) {
  EchoEndpoint endpoint(EchoEndpoint::Mode::kEcho, "127.0.0.30");
  const std::string target = "127.0.0.30:" + std::to_string(endpoint.Port());
  ASSERT_NO_FATAL_FAILURE(StartTree([&target](TreeRelay& relay) {
    KeepRequestLog(relay);
    SetClient("VYDRelay", "EDR", "IsEnabled", "1");
    SetClient("VYDRelay", "EDR", "ConnectList", target);
    if (relay.name == "C1") {
      SetClient("VYDRelay", "EDR", "DirectConnect", "0");
    }
  }));
  TreeRelay& c1 = tree_->C1();
  ASSERT_NO_FATAL_FAILURE(RegisterClient(c1));

  const std::string payload = "through the tree and back\n";
  const std::string answer = ClientTunnel(
      c1, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", payload);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n" + payload) << c1.Log() << tree_->P().Log();
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  EXPECT_EQ(endpoint.Connections(), 1);
  EXPECT_EQ(endpoint.Peer(0), tree_->P().address);
  EXPECT_EQ(endpoint.Received(0), payload);
  for (const TreeRelay* relay : {&c1, &tree_->P()}) {
    SCOPED_TRACE(relay->name);
    const std::string requests = RequestLog(*relay);
    // The registration passed both; the tunnel neither.
    EXPECT_THAT(requests, HasSubstr(" GET /cgi-bin/qzenterprise/"));
    EXPECT_THAT(requests, Not(HasSubstr("CONNECT")));
  }
}

}  // namespace
