#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HeadMemoryLedger.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LingeringCloses.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PumpPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledResponseSender.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FaultyThreads.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/HTTP/ToyPlugIns.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

using Milliseconds = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Answers 200 with its own name.
class NamePlugIn : public HTTPPlugIn {
 public:
  explicit NamePlugIn(UText<UTF8> name) : HTTPPlugIn(name, true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse(Name()));
  }
};

// Writes a large answer with a short time-out, for a client that does not read it.
class FloodPlugIn : public HTTPPlugIn {
 public:
  FloodPlugIn() : HTTPPlugIn("flood", true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    interface->SetTimeout(200'000);
    const std::string block(64 * 1024, 'x');
    HTTPResponseReceiver& answer = interface->ResponseReceiver();
    answer.Status(200, "OK");
    WriteHeaderField(answer, "Content-Length", std::to_string(block.size() * 1024));
    for (int i = 0; i < 1024; ++i) {
      answer.Body().WriteBytes(block);
    }
    answer.End();
  }
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: relay\r\n" + std::string(extra) +
         "\r\n";
}

// A POST to "/slowreader" whose body stops after its first block: the server hands it on, and the
// handler waits for the rest.
std::string StalledBody() {
  return "POST /slowreader HTTP/1.1\r\nHost: relay\r\nContent-Length: 70000\r\n\r\n" +
         std::string(HTTPRequestParameters::kFirstBodyBlockBytes, 'b');
}

// The client was answered 408 "Request Timeout" and closed.
void ExpectTimedOut(TestClient& client) {
  const ClientAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.body, "Request Timeout");
  EXPECT_TRUE(client.IsClosedByServer());
}

// A TLS client over a connected blocking TestClient socket, verifying nothing.
class TLSTestClient {
 public:
  explicit TLSTestClient(TestClient& client, const CertificateAndKey* own = nullptr)
      : context_(ClientContext(TLS1_2_VERSION, 0)) {
    if (own != nullptr) {
      SSL_CTX_use_certificate(context_.Get(), own->certificate.Get());
      SSL_CTX_use_PrivateKey(context_.Get(), own->key.Get());
    }
    ssl_.reset(SSL_new(context_.Get()));
    SSL_set_fd(ssl_.get(), client.Socket());
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  bool IsConnected() const { return connected_; }
  X509* ServerCertificate() const { return SSL_get0_peer_certificate(ssl_.get()); }
  // One read as PacedReader wants it: a count, 0 at the end of the stream, -1 for a failure.
  long ReadSome(char* buffer, std::size_t room) {
    const int count = SSL_read(ssl_.get(), buffer, static_cast<int>(room));
    if (count > 0) {
      return count;
    }
    return SSL_get_error(ssl_.get(), count) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  void Send(std::string_view bytes) {
    ASSERT_EQ(SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  std::string ReadToEnd() {
    std::string all;
    char buffer[4096];
    int count;
    while ((count = SSL_read(ssl_.get(), buffer, sizeof buffer)) > 0) {
      all.append(buffer, static_cast<std::size_t>(count));
    }
    return all;
  }

 private:
  AutoSSL_CTX context_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  bool connected_ = false;
};

// A server on 127.0.0.1 with the test's plug-ins and a server root holding "qzmirror/hello.txt".
struct HTTPServerTest : ::testing::Test {
  ScratchDirectory scratch;
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  const TestPKI& pki = TestPKI::Instance();  // OpenSSL started, the certificates of the tests
  HTTPServerConfiguration configuration{"VYDRelay"};
  PlugInRegistry registry;

  HTTPServerTest() {
    std::filesystem::create_directories(scratch.Path("root/qzmirror"));
    WriteFile(scratch.Path("root/qzmirror/hello.txt"), "hi\n");
    WriteFile(scratch.Path("root/qzmirror/two.txt"), "two\n");
    configuration.ServerRootPath = scratch.Location("root");
  }
  template <class P, class... Args>
  P& Add(Args&&... args) {
    auto plugIn = std::make_unique<P>(std::forward<Args>(args)...);
    P& added = *plugIn;
    registry.Register(std::move(plugIn));
    return added;
  }
  // The server's own certificate in memory, for TLS beside plain HTTP on the port.
  void UseTestCredentials() {
    configuration.UseSSLFlag = true;
    configuration.AllowSSLMixedMode = true;
    configuration.SSLCertificateFilePath = scratch.Location("missing.pem");
    configuration.ServerCredentials =
        SharedCertificateAndKey(CertificateAndKey{DuplicateX509(pki.Server().certificate.Get()),
                                                  DuplicatePrivateKey(pki.Server().key.Get())});
  }
  // `count` requests of `from` for `target`, which the latch holds, each dispatched before the next
  // is sent, so that the last began last.
  static std::vector<TestClient> HoldRequests(RunningServer& server, LatchPlugIn& latch,
                                              std::size_t count, const char* from = "127.0.0.2",
                                              const char* target = "/slow") {
    std::vector<TestClient> held;
    held.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const int before = latch.Entered();
      held.emplace_back(server.Port(), from);
      held.back().Send(Get(target));
      EXPECT_TRUE(latch.WaitForEntered(before + 1)) << "request " << i;
    }
    return held;
  }
  // Waits until `count` newcomers wait outside the table and a few passes more went by: the
  // client, one of them, has had no answer.
  static void ExpectWaiting(RunningServer& server, TestClient& client, std::uint32_t count = 1) {
    ASSERT_TRUE(server.Server().WaitUntil(
        [count](const TestHTTPServer::Counts& counts) { return counts.waiting == count; }));
    ASSERT_TRUE(server.Server().WaitForPasses(3));
    EXPECT_TRUE(client.HasNothingArrived());
  }
  // One request on a new connection from 127.0.0.2, and its answer.
  static ClientAnswer Ask(RunningServer& server, std::string_view request) {
    TestClient client(server.Port());
    client.Send(request);
    return client.ReadAnswer();
  }
};

// Heads as HTTP/1.1 reads them, on a port that takes TLS beside plain HTTP: each form gets its
// answer (none a silent close, whatever its first byte), and one that asks to close, among other
// options or in another field, is closed after its answer while the others are kept for the next
// request. Refusals close.
TEST_F(HTTPServerTest, EveryHeadFormIsAnsweredAsHTTP11Says) {
  Add<EchoPlugIn>();
  UseTestCredentials();
  RunningServer server(configuration, registry);
  const std::string get = "GET /echo HTTP/1.1\r\nHost: h\r\n";
  const struct {
    const char* name;
    std::string head;
    int status;
    bool kept;  // a second request on the connection is answered
  } cases[] = {
      {"NoFieldAtAll", "GET /echo HTTP/1.0\r\n\r\n", 200, false},
      {"AHostAloneKeepsAnHTTP11Connection", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", 200, true},
      {"NoHostInHTTP11", "GET / HTTP/1.1\r\n\r\n", 400, false},
      {"AnEmptyHost", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", 400, false},
      {"AHostWithABlank", "GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", 400, false},
      {"AHostWithUserInformation", "GET /echo HTTP/1.0\r\nHost: u@a\r\n\r\n", 400, false},
      {"TwoHosts", get + "Host: h\r\n\r\n", 400, false},
      {"TwoHostsInAnotherCase", get + "HOST: other\r\n\r\n", 400, false},
      {"ALaterMajorVersion", "GET /echo HTTP/2.0\r\nHost: h\r\n\r\n", 505, false},
      {"AnUnknownVersion", "GET /echo HTTP/9.9\r\nHost: h\r\n\r\n", 505, false},
      {"ALaterMinorVersionIsHTTP11", "GET /echo HTTP/1.2\r\nHost: h\r\n\r\n", 200, true},
      {"AnEarlierMajorVersion", "GET /echo HTTP/0.9\r\nHost: h\r\n\r\n", 505, false},
      {"ALowerCaseVersion", "GET /echo http/1.1\r\nHost: h\r\n\r\n", 400, false},
      {"AVersionWithoutMinor", "GET /echo HTTP/1\r\nHost: h\r\n\r\n", 400, false},
      {"AnEmptyVersion", "GET /echo \r\nHost: h\r\n\r\n", 400, false},
      {"NoVersion", "GET /echo\r\nHost: h\r\n\r\n", 400, false},
      {"FourWords", "GET /echo x HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},
      {"TwoBlanksBeforeTheTarget", "GET  /echo HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},
      {"ATabBetweenWords", "GET\t/echo HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},
      {"ABlankInAName", get + "X Name: v\r\n\r\n", 400, false},
      {"AParenthesisInAName", get + "X(Name): v\r\n\r\n", 400, false},
      {"ANonASCIIByteInAName", get + "X-N\xC3\xA4me: v\r\n\r\n", 400, false},
      {"WhiteSpaceBeforeTheFirstField",
       "POST /echo HTTP/1.1\r\n Content-Length: 5\r\nHost: h\r\n\r\nhello", 400, false},
      {"EmptyLinesBeforeTheRequestLine", "\r\n\r\n" + get + "\r\n", 200, true},
      {"ALineFeedBeforeTheRequestLine", "\n" + get + "\r\n", 200, true},
      {"ALowerCaseMethod", "get /echo HTTP/1.1\r\nHost: h\r\n\r\n", 501, false},
      {"AnUnknownMethod", "BREW /echo HTTP/1.1\r\nHost: h\r\n\r\n", 501, false},
      {"AMethodThatIsNoToken", "G@T /echo HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},
      {"CloseAmongOtherOptions", get + "Connection: keep-alive, close\r\n\r\n", 200, false},
      {"CloseBeforeAnEmptyOption", get + "Connection: close,\r\n\r\n", 200, false},
      {"CloseInASecondField", get + "Connection: keep-alive\r\nconnection: Close\r\n\r\n", 200,
       false},
      {"CloseInCapitals", get + "Connection: CLOSE\r\n\r\n", 200, false},
      {"NoOptionIsClose", get + "Connection: keep-alive, closed\r\n\r\n", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.Port());
    client.Send(c.head);
    EXPECT_EQ(client.ReadAnswer().status, c.status);
    if (c.kept) {
      client.Send(get + "\r\n");
      EXPECT_EQ(client.ReadAnswer().status, 200);
    } else {
      EXPECT_TRUE(client.IsClosedByServer());
    }
  }
}


// Routing by the longest "/"-bounded prefix of the decoded, lower-cased path; targets without a
// path are answered 404 and closed without a request-log line; unmatched requests are static
// files for GET and 405 otherwise.
TEST_F(HTTPServerTest, RoutesByTheLongestRegisteredPrefix) {
  std::filesystem::create_directories(scratch.Path("httplog"));
  configuration.HttpLogDirectoryPath = scratch.Location("httplog");
  Add<NamePlugIn>("cgi-bin/qzenterprise/ClientRegister.exe");
  Add<NamePlugIn>("a");
  Add<NamePlugIn>("a/b");
  RunningServer server(configuration, registry);
  const struct {
    const char* request;
    int status;
    const char* body;
    bool closed;
  } cases[] = {
      {"GET /cgi-bin/qzenterprise/clientregister.exe?x=1", 200,
       "cgi-bin/qzenterprise/ClientRegister.exe", false},
      {"GET /CGI-BIN/QZENTERPRISE/CLIENTREGISTER.EXE/more", 200,
       "cgi-bin/qzenterprise/ClientRegister.exe", false},
      {"GET /cgi-bin/qzenterprise/ClientRegister%2Eexe", 200,
       "cgi-bin/qzenterprise/ClientRegister.exe", false},
      {"GET /a/b/c", 200, "a/b", false},
      {"GET /a/bc", 200, "a", false},
      {"GET /a/", 200, "a", false},
      // An escaped "/" is a byte of its segment: no route, and no file name.
      {"GET /a%2Fb/c", 400, nullptr, false},
      {"GET /a/b%2Fc", 200, "a", false},
      {"GET /qzmirror/hello.txt", 200, "hi\n", false},
      // Files are served by the target's normal path, not the target as written; a file's name
      // followed by "/" names a folder.
      {"GET /qzmirror/hello.txt?x=1/../y", 200, "hi\n", false},
      {"GET http://relay/qzmirror/./hello.txt", 200, "hi\n", false},
      {"GET /qzmirror/hello.txt/", 404, nullptr, false},
      {"GET /qzmirror/hello.txt/.", 404, nullptr, false},
      {"POST /qzmirror/hello.txt", 405, nullptr, false},
      {"GET *", 404, nullptr, true},
      {"CONNECT h:443", 404, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    TestClient client(server.Port());
    client.Send(std::string(c.request) + " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n");
    const ClientAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(answer.body, c.body);
    }
    // Every answer's date in the IMF-fixdate form, whoever wrote it.
    EXPECT_THAT(answer.Header("Date"), MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                                    "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
    if (c.closed) {
      EXPECT_TRUE(client.IsClosedByServer());
    }
  }
  server.Stop();
  std::string logged;
  for (const auto& file : std::filesystem::directory_iterator(scratch.Path("httplog"))) {
    logged += ReadFile(file.path().string());
  }
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 14) << logged;
  EXPECT_THAT(logged, HasSubstr(" -- 127.0.0.2 GET /a%2Fb/c\n"));
  EXPECT_THAT(logged, Not(HasSubstr("h:443")));
  EXPECT_THAT(logged, Not(HasSubstr("GET *")));
}

// The head without its "Date:" line, which may differ between two answers.
std::string WithoutDate(const std::string& head) {
  const std::size_t date = head.find("\r\nDate: ");
  return date == std::string::npos
             ? head
             : head.substr(0, date) + head.substr(head.find("\r\n", date + 2));
}

// A HEAD of a static file is its GET's head without the body ("Content-Length" the file's, a range
// as for the GET), on the kept connection, whose next request gets its answer. A plug-in that does
// not answer HEAD gets none: 501, a missing file 404, each without its body.
TEST_F(HTTPServerTest, AHeadIsAnsweredAsTheGetWithoutTheBody) {
  Add<EchoPlugIn>("echo");
  RunningServer server(configuration, registry);
  TestClient client(server.Port());
  for (const char* range : {"", "Range: bytes=1-\r\n"}) {
    SCOPED_TRACE(range);
    client.Send(Get("/qzmirror/hello.txt", range));
    const ClientAnswer get = client.ReadAnswer();
    client.Send("HEAD /qzmirror/hello.txt HTTP/1.1\r\nHost: relay\r\n" + std::string(range) +
                "\r\n");
    const ClientAnswer head = client.ReadHeadAnswer();
    EXPECT_EQ(WithoutDate(head.head), WithoutDate(get.head));
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  }
  for (const auto& [target, status] :
       {std::pair<const char*, int>{"/echo", 501}, {"/qzmirror/missing.txt", 404}}) {
    SCOPED_TRACE(target);
    client.Send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: relay\r\n\r\n");
    const ClientAnswer refused = client.ReadHeadAnswer();
    EXPECT_EQ(refused.status, status);
    EXPECT_NE(refused.Header("Content-Length"), "0");
  }
  client.Send(Get("/qzmirror/two.txt"));
  EXPECT_EQ(client.ReadAnswer().body, "two\n");
  EXPECT_TRUE(client.HasNothingArrived());
}

// Refusals of the server itself: static files switched off, an authorizer that refuses, and a
// filter that takes the request (nothing answered, logged or counted).
TEST_F(HTTPServerTest, RefusesWhatItMustAndLeavesTakenRequestsAlone) {
  Add<NamePlugIn>("echo");
  {
    configuration.ServeStaticFiles = false;
    RunningServer server(configuration, registry);
    EXPECT_EQ(Ask(server, Get("/qzmirror/hello.txt")).status, 501);
    EXPECT_EQ(Ask(server, Get("/echo")).status, 200);
    server.Server().refuse = true;
    EXPECT_EQ(Ask(server, Get("/echo")).status, 403);
  }
  configuration.ServeStaticFiles = true;
  ServerLog log;
  RunningServer server(configuration, registry);
  server.Server().take = true;
  TestClient client(server.Port());
  client.Send(Get("/echo"));
  ASSERT_TRUE(server.Server().WaitUntil(
      [&](const TestHTTPServer::Counts&) { return server.Server().taken.load() == 1; }));
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_EQ(server.Server().Snapshot().inUse, 0u);
  EXPECT_TRUE(client.HasNothingArrived());
  EXPECT_THAT(log.LinesWith("/echo"), IsEmpty());
}

// At the limit a newcomer of any network is given the place of the idle connection (nothing under
// way) that has been silent longest, once it has been silent for kIdleAfter, or at once from a
// network that would still hold more: here a kept connection, before a head begun after it, which
// completes. The one closed gets the time-out's line, and the
// full table and the place taken are said once on "critical"; a client whose bad head is being
// answered does not count. With two requests in use of two networks and nothing idle, a newcomer
// of a third (each would hold as much) waits unread until a connection is idle.
TEST_F(HTTPServerTest, AFullTableGivesTheConnectionSilentLongestToAnyNewcomer) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.MaxConnections = 2;
  ServerLog log;
  RunningServer server(configuration, registry);
  TestClient refused(server.Port(), "127.0.0.4");
  refused.Send("GET\r\nHost: relay\r\n\r\n");
  EXPECT_EQ(refused.ReadAnswer().status, 400);
  EXPECT_TRUE(refused.IsClosedByServer());

  TestClient first(server.Port(), "127.0.0.2");
  first.Send(Get("/qzmirror/hello.txt"));
  ASSERT_EQ(first.ReadAnswer().body, "hi\n");
  TestClient second(server.Port(), "127.0.0.2");
  // The second client begins its head after the first connection was kept.
  second.Send("GE");
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 2; }));
  TestClient newcomer(server.Port(), "127.0.1.5");
  newcomer.Send(Get("/qzmirror/hello.txt"));
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  EXPECT_TRUE(first.IsClosedByServer());
  second.Send(Get("/qzmirror/hello.txt").substr(2));
  EXPECT_EQ(second.ReadAnswer().body, "hi\n");
  EXPECT_THAT(log.LinesWith("Closing HTTP connection"),
              Contains("debug: Closing HTTP connection on 127.0.0.2"));
  EXPECT_THAT(log.LinesWith("connection table is full"),
              ElementsAre("critical: The connection table is full (2 places): 127.0.0.0/24 holds "
                          "the most (2), 127.0.0.2 of it 2"));
  EXPECT_THAT(log.LinesWith("Took a connection place"),
              ElementsAre("critical: Took a connection place of 127.0.0.0/24 (an idle connection) "
                          "for a newcomer of 127.0.1.0/24"));

  second.Send(Get("/slow"));
  newcomer.Send(Get("/slow"));
  ASSERT_TRUE(slow.WaitForEntered(2));
  TestClient waiting(server.Port(), "127.0.2.6");
  waiting.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  ASSERT_TRUE(server.Server().WaitForPasses(5));
  EXPECT_TRUE(waiting.HasNothingArrived());
  slow.Open();
  EXPECT_EQ(second.ReadAnswer().body, "done");
  EXPECT_EQ(newcomer.ReadAnswer().body, "done");
  EXPECT_EQ(waiting.ReadAnswer().body, "hi\n");
}

// A full table never closes a connection whose pipelined request waits, even for a newcomer of
// another network that may take a place of its own: the newcomer that arrives while the
// connection is taken back with that request waits in the listen queue until the request was
// answered, and only then takes the connection's place.
TEST_F(HTTPServerTest, AFullTableNeverClosesAConnectionWhosePipelinedRequestWaits) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.MaxConnections = 2;
  std::optional<TestClient> newcomer;
  RunningServer server(configuration, registry, [&](TestHTTPServer& started) {
    // While the pipelining client's first request is dispatched, the newcomer connects: the pass
    // that answers that request takes the connection back with the second, and the next pass
    // finds the newcomer waiting and the table full.
    started.onRequest = [&newcomer, port = started.PortForTest()](std::uint32_t dispatched) {
      if (dispatched == 2) {
        newcomer.emplace(port, "127.0.1.4");
      }
    };
  });
  TestClient holder(server.Port(), "127.0.0.3");
  holder.Send(Get("/slow"));
  ASSERT_TRUE(slow.WaitForEntered(1));
  TestClient pipelining(server.Port(), "127.0.0.2");
  pipelining.Send(Get("/qzmirror/hello.txt") + Get("/qzmirror/two.txt"));
  EXPECT_EQ(pipelining.ReadAnswer().body, "hi\n");
  EXPECT_EQ(pipelining.ReadAnswer().body, "two\n");
  // The answered connection was the one that could go.
  EXPECT_TRUE(pipelining.IsClosedByServer());
  ASSERT_TRUE(newcomer.has_value());
  newcomer->Send(Get("/qzmirror/hello.txt"));
  EXPECT_EQ(newcomer->ReadAnswer().body, "hi\n");
  slow.Open();
  EXPECT_EQ(holder.ReadAnswer().body, "done");
}

// A newcomer that finds the table full of requests under way that none may give it (its own
// network holds them, one an address) waits open and unanswered outside the table, never refused,
// and takes the first connection that has been idle for kIdleAfter once they are answered.
TEST_F(HTTPServerTest, ANewcomerWithoutAPlaceToTakeWaitsForOne) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.MaxConnections = 4;
  ServerLog log;
  RunningServer server(configuration, registry);
  std::vector<TestClient> busy;
  busy.reserve(4);
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    busy.emplace_back(server.Port(), from);
    busy.back().Send(Get("/slow"));
  }
  ASSERT_TRUE(slow.WaitForEntered(4));
  TestClient waiting(server.Port(), "127.0.0.1");
  waiting.Send(Get("/qzmirror/hello.txt"));
  ExpectWaiting(server, waiting);
  slow.Open();
  for (TestClient& client : busy) {
    EXPECT_EQ(client.ReadAnswer().body, "done");
  }
  EXPECT_EQ(waiting.ReadAnswer().body, "hi\n");
  // The connection closed for it was closed before it was read: its end is there to read.
  std::size_t closed = 0;
  for (TestClient& client : busy) {
    closed += client.HasNothingArrived() ? 0 : 1;
  }
  EXPECT_EQ(closed, 1u);
  EXPECT_THAT(log.LinesWith("Refusing"), IsEmpty());
}

// A body under way goes for a newcomer only as the holder's request with the least done. Alone in
// a table of one place, a connection that sent nothing is closed for a newcomer of another network,
// but a body is answered and the newcomer waits until it is gone (it would hold as much). Beside a
// kept connection of the same address, in a table the newcomer's network may take from, the kept
// connection goes although the body's connection has been silent for longer. A table full of one
// address's bodies gives the newcomer the place of the body that brought least, answered 503
// "Server too busy" with "Retry-After" and closed; the others are read on and answered.
TEST_F(HTTPServerTest, ABodyUnderWayGoesLastAndTheOneWithTheLeastDoneFirst) {
  Add<EchoPlugIn>("echo");
  const std::string body(20000, 'b');
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  {
    configuration.MaxConnections = 1;
    RunningServer server(configuration, registry);
    TestClient silent(server.Port(), "127.0.0.2");
    ASSERT_TRUE(server.Server().WaitUntil(
        [](const TestHTTPServer::Counts& counts) { return counts.reading == 1; }));
    TestClient newcomer(server.Port(), "127.0.1.3");
    newcomer.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
    EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
    EXPECT_TRUE(silent.IsClosedByServer());
  }
  {
    configuration.MaxConnections = 1;
    RunningServer server(configuration, registry);
    TestClient poster(server.Port(), "127.0.0.2");
    poster.Send(head + body.substr(0, 4400));
    ASSERT_TRUE(server.Server().WaitForPasses(3));
    TestClient newcomer(server.Port(), "127.0.1.3");
    newcomer.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
    ASSERT_TRUE(server.Server().WaitForPasses(5));
    poster.Send(body.substr(4400));
    const ClientAnswer answer = poster.ReadAnswer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, body);
    EXPECT_TRUE(newcomer.HasNothingArrived());
    poster.Close();
    EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  }
  {
    configuration.MaxConnections = 8;
    RunningServer server(configuration, registry);
    TestClient poster(server.Port(), "127.0.0.2");
    poster.Send(head + body.substr(0, 4400));
    ASSERT_TRUE(server.Server().WaitForPasses(3));
    // Six kept connections of six networks and one of the poster's address fill the table.
    std::vector<TestClient> kept;
    kept.reserve(7);
    for (const char* from : {"127.0.0.2", "127.0.10.1", "127.0.11.1", "127.0.12.1", "127.0.13.1",
                             "127.0.14.1", "127.0.15.1"}) {
      kept.emplace_back(server.Port(), from);
      kept.back().Send(Get("/qzmirror/hello.txt"));
      ASSERT_EQ(kept.back().ReadAnswer().body, "hi\n");
    }
    TestClient newcomer(server.Port(), "127.0.1.3");
    newcomer.Send(Get("/qzmirror/hello.txt"));
    EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
    EXPECT_TRUE(kept.front().IsClosedByServer());
    poster.Send(body.substr(4400));
    EXPECT_EQ(poster.ReadAnswer().body, body);
    for (std::size_t i = 1; i < kept.size(); ++i) {
      EXPECT_TRUE(kept[i].HasNothingArrived()) << i;
    }
  }
  configuration.MaxConnections = 4;
  ServerLog log;
  RunningServer server(configuration, registry);
  std::vector<TestClient> posters;
  posters.reserve(4);
  for (const std::size_t arrived : {3000, 1000, 4000, 2000}) {
    posters.emplace_back(server.Port(), "127.0.0.2");
    posters.back().Send(head + body.substr(0, arrived));
  }
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 4; }));
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  TestClient newcomer(server.Port(), "127.0.1.3");
  newcomer.Send(Get("/qzmirror/hello.txt"));
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  const ClientAnswer refused = posters[1].ReadAnswer();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Server too busy");
  EXPECT_EQ(refused.Header("Retry-After"), kRetryAfterSeconds.StdString());
  EXPECT_TRUE(posters[1].IsClosedByServer());
  for (const std::size_t i : {0, 2, 3}) {
    EXPECT_TRUE(posters[i].HasNothingArrived()) << i;
  }
  EXPECT_THAT(log.LinesWith("Took a connection place"),
              ElementsAre("critical: Took a connection place of 127.0.0.0/24 (a body under way, "
                          "answered 503) for a newcomer of 127.0.1.0/24"));
}

// The share of an address applies only under contention. Alone, one address fills every place with
// requests under way, and its further newcomers wait unread. Once another network asks (it is
// promised the place of the address's request that began last), each of them is refused at once.
// At exactly its share (a quarter of 8), with a body under way, an address's newcomer that no
// holder may give a place (each other network holds one) is refused too, and its own body goes on.
TEST_F(HTTPServerTest, TheShareOfAnAddressAppliesOnlyUnderContention) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  LatchPlugIn& held = Add<LatchPlugIn>("held");
  Add<EchoPlugIn>("echo");
  configuration.MaxConnections = 8;
  {
    RunningServer server(configuration, registry);
    std::vector<TestClient> busy = HoldRequests(server, slow, 8);
    std::vector<TestClient> more;
    more.reserve(3);
    for (int i = 0; i < 3; ++i) {
      more.emplace_back(server.Port());
      more.back().Send(Get("/qzmirror/two.txt"));
    }
    for (TestClient& waiting : more) {
      ExpectWaiting(server, waiting, 3);
    }
    TestClient other(server.Port(), "127.0.1.2");
    other.Send(Get("/qzmirror/hello.txt"));
    for (TestClient& waiting : more) {
      EXPECT_TRUE(waiting.IsClosedByServer());
    }
    slow.Open();
    EXPECT_EQ(other.ReadAnswer().body, "hi\n");
    for (TestClient& client : busy) {
      EXPECT_EQ(client.ReadAnswer().body, "done");
    }
    // The request that began last went.
    EXPECT_TRUE(busy.back().IsClosedByServer());
    busy.front().Send(Get("/qzmirror/hello.txt"));
    EXPECT_EQ(busy.front().ReadAnswer().body, "hi\n");
  }
  const std::string body(20000, 'b');
  const std::string post =
      "POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  ServerLog log;
  RunningServer server(configuration, registry);
  // Enough of the body that its first window of the least rate is met.
  TestClient upload(server.Port(), "127.0.0.2");
  upload.Send(post + body.substr(0, 12000));
  TestClient latched(server.Port(), "127.0.0.2");
  latched.Send(Get("/held"));
  std::vector<TestClient> others;
  others.reserve(6);
  for (int i = 1; i <= 6; ++i) {
    const std::string from = "127.0." + std::to_string(i) + ".2";
    others.emplace_back(server.Port(), from.c_str());
    others.back().Send(Get("/held"));
  }
  ASSERT_TRUE(held.WaitForEntered(7));
  TestClient own(server.Port(), "127.0.0.2");
  own.Send(Get("/qzmirror/hello.txt"));
  EXPECT_TRUE(own.IsClosedByServer());
  EXPECT_THAT(log.LinesWith("Refused a newcomer"),
              ElementsAre("critical: Refused a newcomer of 127.0.0.0/24: its address holds its "
                          "share of the full table"));
  upload.Send(body.substr(12000));
  const ClientAnswer answer = upload.ReadAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, body);
  held.Open();
}

// At most kMostWaitingNewcomers wait outside the full table (each holds a descriptor). A newcomer
// beyond them closes the one that waits longest that has sent nothing (it would give way to any
// newcomer in the table too), said once on "critical"; once every one that waits has sent its
// request, the next newcomers are left in the listen queue, neither accepted nor closed.
TEST_F(HTTPServerTest, NoMoreThanTheMostNewcomersWait) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.MaxConnections = 2;
  ServerLog log;
  RunningServer server(configuration, registry);
  std::vector<TestClient> busy = HoldRequests(server, slow, 2);
  // The clients the server closed: their end of the stream is there to read.
  const auto closed = [](std::vector<TestClient>& clients) {
    std::vector<bool> ended;
    for (TestClient& client : clients) {
      pollfd poll{client.Socket(), POLLIN, 0};
      ended.push_back(::poll(&poll, 1, 0) == 1);
    }
    return ended;
  };
  const auto closedCount = [&](std::vector<TestClient>& clients) {
    const std::vector<bool> ended = closed(clients);
    return static_cast<std::size_t>(std::count(ended.begin(), ended.end(), true));
  };
  const auto waitForClosed = [&](std::vector<TestClient>& clients, std::size_t count) {
    const auto until = SteadyClock::now() + std::chrono::seconds(30);
    while (closedCount(clients) < count && SteadyClock::now() < until) {
      std::this_thread::sleep_for(Milliseconds(10));
    }
    return server.Server().WaitForPasses(3);
  };
  constexpr std::size_t kBeyond = 6;
  std::vector<TestClient> newcomers;
  newcomers.reserve(HTTPServer::kMostWaitingNewcomers + kBeyond);
  for (std::size_t i = 0; i < HTTPServer::kMostWaitingNewcomers; ++i) {
    newcomers.emplace_back(server.Port());
  }
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.waiting == HTTPServer::kMostWaitingNewcomers;
  }));
  for (std::size_t i = 0; i < kBeyond; ++i) {
    newcomers.emplace_back(server.Port());
  }
  ASSERT_TRUE(waitForClosed(newcomers, kBeyond));
  EXPECT_EQ(server.Server().Snapshot().waiting, HTTPServer::kMostWaitingNewcomers);
  std::vector<bool> expected(newcomers.size(), false);
  std::fill(expected.begin(), expected.begin() + kBeyond, true);
  EXPECT_EQ(closed(newcomers), expected);
  EXPECT_THAT(log.LinesWith("Refused a newcomer"),
              ElementsAre("critical: Refused a newcomer of 127.0.0.0/24: it sent no request while "
                          "the most newcomers wait for a place"));

  for (std::size_t i = kBeyond; i < newcomers.size(); ++i) {
    newcomers[i].Send(Get("/qzmirror/hello.txt"));
  }
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  std::vector<TestClient> late;
  late.reserve(kBeyond);
  for (std::size_t i = 0; i < kBeyond; ++i) {
    late.emplace_back(server.Port());
  }
  ASSERT_TRUE(server.Server().WaitForPasses(5));
  EXPECT_EQ(closedCount(late), 0u);
  EXPECT_EQ(closedCount(newcomers), kBeyond);
  EXPECT_EQ(server.Server().Snapshot().waiting, HTTPServer::kMostWaitingNewcomers);
  slow.Open();
  for (TestClient& client : busy) {
    EXPECT_EQ(client.ReadAnswer().body, "done");
  }
}

// Newcomers beyond a waiting list full of whole requests stay in the system's listen queue, neither
// accepted nor closed without an answer, and each is answered once places free.
TEST_F(HTTPServerTest, NewcomersBeyondTheWaitingListStayInTheListenQueueUntilAnswered) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.MaxConnections = 2;
  RunningServer server(configuration, registry);
  std::vector<TestClient> busy = HoldRequests(server, slow, 2);
  constexpr std::size_t kBeyond = 8;
  const std::string request = Get("/qzmirror/hello.txt", "Connection: close\r\n");
  std::vector<TestClient> newcomers;
  newcomers.reserve(HTTPServer::kMostWaitingNewcomers + kBeyond);
  for (std::size_t i = 0; i < HTTPServer::kMostWaitingNewcomers; ++i) {
    newcomers.emplace_back(server.Port());
    newcomers.back().Send(request);
  }
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.waiting == HTTPServer::kMostWaitingNewcomers;
  }));
  for (std::size_t i = 0; i < kBeyond; ++i) {
    newcomers.emplace_back(server.Port());
    newcomers.back().Send(request);
  }
  ASSERT_TRUE(server.Server().WaitForPasses(5));
  EXPECT_EQ(server.Server().Snapshot().waiting, HTTPServer::kMostWaitingNewcomers);
  for (std::size_t i = HTTPServer::kMostWaitingNewcomers; i < newcomers.size(); ++i) {
    EXPECT_TRUE(newcomers[i].HasNothingArrived()) << i;
  }
  slow.Open();
  for (TestClient& client : busy) {
    EXPECT_EQ(client.ReadAnswer().body, "done");
  }
  for (std::size_t i = 0; i < newcomers.size(); ++i) {
    EXPECT_EQ(newcomers[i].ReadAnswer().body, "hi\n") << i;
  }
}

// Newcomers wait in turns, and a newcomer earns its turn by a request that can be served, not by a
// byte nor by a head that declares a body none of which came: such newcomers (each from a /24 of
// its own) that fill the list give up a wait to a newcomer whose request can be served, which is
// then the first to enter when a place frees.
TEST_F(HTTPServerTest, ANewcomerWhoseRequestCanBeServedTakesTheWaitOfOneThatCannotYet) {
  const struct {
    const char* name;
    const char* sent;
    const char* why;
  } cases[] = {
      {"one byte", "G", "it sent no request"},
      {"a head awaiting its body",
       "POST /slow HTTP/1.1\r\nHost: relay\r\nContent-Length: 1000000\r\n\r\n",
       "its head came without its body"},
  };
  LatchPlugIn* const latches[] = {&Add<LatchPlugIn>("slow"), &Add<LatchPlugIn>("other")};
  configuration.MaxConnections = 2;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    ServerLog log;
    RunningServer server(configuration, registry);
    // Two networks holding a place each: none of the newcomers would hold less.
    const char* const target = n == 0 ? "/slow" : "/other";
    std::vector<TestClient> busy = HoldRequests(server, *latches[n], 1, "127.0.0.2", target);
    busy.push_back(std::move(HoldRequests(server, *latches[n], 1, "127.0.1.2", target).front()));
    std::vector<std::string> sources;
    std::vector<TestClient> waiting;
    waiting.reserve(HTTPServer::kMostWaitingNewcomers);
    for (std::size_t i = 0; i < HTTPServer::kMostWaitingNewcomers; ++i) {
      sources.push_back("127.0." + std::to_string(10 + i) + ".2");
      waiting.emplace_back(server.Port(), sources.back().c_str());
      waiting.back().Send(c.sent);
    }
    ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
      return counts.waiting == HTTPServer::kMostWaitingNewcomers;
    }));
    ASSERT_TRUE(server.Server().WaitForPasses(3));
    TestClient whole(server.Port(), "127.0.200.2");
    whole.Send(Get("/qzmirror/hello.txt"));
    // The one that waited longest makes room for it.
    EXPECT_TRUE(waiting.front().IsClosedByServer());
    ASSERT_TRUE(server.Server().WaitForPasses(3));
    EXPECT_EQ(server.Server().Snapshot().waiting, HTTPServer::kMostWaitingNewcomers);
    EXPECT_TRUE(whole.HasNothingArrived());
    latches[n]->Open();
    EXPECT_EQ(whole.ReadAnswer().body, "hi\n");
    for (TestClient& client : busy) {
      EXPECT_EQ(client.ReadAnswer().body, "done");
    }
    EXPECT_THAT(log.LinesWith("Refused a newcomer"),
                ElementsAre("critical: Refused a newcomer of 127.0.10.0/24: " + std::string(c.why) +
                            " while the most newcomers wait for a place"));
  }
}

// A request in use gives its place through its request: a plug-in's request that reads nothing more
// (it waits for a latch) answers and then closes its connection instead of keeping it. The newcomer
// it was taken for waits promised, and takes a connection that is idle meanwhile without waiting
// for that request to end; the promise met so, the next newcomer is promised the place still
// leaving, and no other request is taken back for it.
TEST_F(HTTPServerTest, ARequestInUseGivesItsPlaceAndAPromiseMetElsewhereIsForgotten) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  LatchPlugIn& other = Add<LatchPlugIn>("other");
  configuration.MaxConnections = 4;
  ServerLog log;
  RunningServer server(configuration, registry);
  std::vector<TestClient> busy = HoldRequests(server, slow, 3);
  std::vector<TestClient> single = HoldRequests(server, other, 1, "127.0.1.2", "/other");
  TestClient first(server.Port(), "127.0.2.2");
  first.Send(Get("/slow"));
  ASSERT_TRUE(
      log.WaitForLine("Took a connection place of 127.0.0.0/24 (a request in use, ended) "
                      "for a newcomer of 127.0.2.0/24"));
  other.Open();
  EXPECT_EQ(single[0].ReadAnswer().body, "done");
  ASSERT_TRUE(slow.WaitForEntered(4));
  EXPECT_TRUE(single[0].IsClosedByServer());
  TestClient second(server.Port(), "127.0.3.2");
  second.Send(Get("/slow"));
  ExpectWaiting(server, second);
  slow.Open();
  for (TestClient* client : {&busy[0], &busy[1], &busy[2], &first, &second}) {
    EXPECT_EQ(client->ReadAnswer().body, "done");
  }
  // The request that began last went; the one before it was never taken back.
  EXPECT_TRUE(busy[2].IsClosedByServer());
  for (int i = 0; i < 2; ++i) {
    busy[i].Send(Get("/qzmirror/hello.txt"));
    EXPECT_EQ(busy[i].ReadAnswer().body, "hi\n") << i;
  }
}

// A newcomer that sends nothing ends no request under way: with the table full of one network's
// requests in use and no connection idle, it waits unread; once it sends its request, the request
// of that network that began last is taken back for it, and it is answered when that one ends.
TEST_F(HTTPServerTest, ANewcomerThatSendsNothingEndsNoRequest) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.MaxConnections = 3;
  ServerLog log;
  RunningServer server(configuration, registry);
  std::vector<TestClient> busy = HoldRequests(server, slow, 3);
  TestClient newcomer(server.Port(), "127.0.1.2");
  ExpectWaiting(server, newcomer);
  EXPECT_THAT(log.LinesWith("Took a connection place"), IsEmpty());
  newcomer.Send(Get("/qzmirror/hello.txt"));
  ASSERT_TRUE(log.WaitForLine("Took a connection place of 127.0.0.0/24 (a request in use, ended) "
                              "for a newcomer of 127.0.1.0/24"));
  slow.Open();
  for (TestClient& client : busy) {
    EXPECT_EQ(client.ReadAnswer().body, "done");
  }
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  EXPECT_TRUE(busy[2].IsClosedByServer());
}

// Each newcomer takes back a request of its own: one already taken back is never taken again for
// the next, and one that came back no longer counts as leaving, so the next take-back goes ahead.
// A body the plug-in waits for ends at once when taken back (503 "Server too busy"); a request
// that waits for a latch ends only with it.
TEST_F(HTTPServerTest, EachNewcomerTakesBackARequestOfItsOwn) {
  Add<SlowReaderPlugIn>();
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.MaxConnections = 4;
  ServerLog log;
  RunningServer server(configuration, registry);
  const auto inUse = [&](std::uint32_t count) {
    return server.Server().WaitUntil(
        [count](const TestHTTPServer::Counts& counts) { return counts.inUse == count; });
  };
  const std::string rest(70000 - HTTPRequestParameters::kFirstBodyBlockBytes, 'b');
  std::vector<TestClient> held;
  held.reserve(4);
  for (std::uint32_t i = 0; i < 3; ++i) {
    held.emplace_back(server.Port(), "127.0.0.2");
    held.back().Send(StalledBody());
    ASSERT_TRUE(inUse(i + 1));
  }
  held.emplace_back(server.Port(), "127.0.0.2");
  held.back().Send(Get("/slow"));
  ASSERT_TRUE(slow.WaitForEntered(1));
  const auto expectTooBusy = [](TestClient& client) {
    const ClientAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "Server too busy");
  };

  // The first newcomer is promised the latch's place; the second takes back a body, whose place
  // goes to the first at once, and the second has the first's once it closes.
  TestClient first(server.Port(), "127.0.1.2");
  first.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  ASSERT_TRUE(log.WaitForLine("for a newcomer of 127.0.1.0/24"));
  TestClient second(server.Port(), "127.0.2.2");
  second.Send(Get("/qzmirror/two.txt", "Connection: close\r\n"));
  EXPECT_EQ(first.ReadAnswer().body, "hi\n");
  EXPECT_EQ(second.ReadAnswer().body, "two\n");
  expectTooBusy(held[2]);

  // Once the latch's request came back, a full table again takes back a body for a newcomer.
  slow.Open();
  EXPECT_EQ(held[3].ReadAnswer().body, "done");
  EXPECT_TRUE(held[3].IsClosedByServer());
  std::vector<TestClient> more;
  more.reserve(2);
  for (const char* from : {"127.0.3.2", "127.0.4.2"}) {
    more.emplace_back(server.Port(), from);
    more.back().Send(StalledBody());
  }
  ASSERT_TRUE(inUse(4));
  TestClient third(server.Port(), "127.0.5.2");
  third.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  EXPECT_EQ(third.ReadAnswer().body, "hi\n");
  expectTooBusy(held[1]);
  for (TestClient* client : {&held[0], &more[0], &more[1]}) {
    client->Send(rest);
    EXPECT_EQ(client->ReadAnswer().body, "70000");
  }
}

// An answer the server writes itself must be taken at the least rate: a client that takes a large
// file at more than ten kilobytes in every ten seconds is served on past the first window, and
// once it stops taking it the answer is cut off as soon as the windows after have eaten what it
// took beyond the rate, which is carried at most kServerAnswerCreditBytes: within the window in
// which it stopped, that many bytes' windows, and the window that finds them spent.
TEST_F(HTTPServerTest, AnAnswerTakenBelowTheLeastRateIsCutOff) {
  constexpr std::uintmax_t kFileBytes = 64 * 1024 * 1024;
  WriteFile(scratch.Path("root/qzmirror/large.bin"), "");
  std::filesystem::resize_file(scratch.Path("root/qzmirror/large.bin"), kFileBytes);
  FakeClock clock;
  const ScopedClock installed(clock);
  configuration.PortNumber = 0;
  configuration.BindAddressList = "127.0.0.1";
  Event stop;
  TestHTTPServer server(configuration, registry, stop);
  std::thread pump([&] { server.PumpSockets(); });
  TestClient reader = SlowReadingClient(server.PortForTest());
  reader.Send(Get("/qzmirror/large.bin"));
  // Reads `count` bytes as they come (the pump writes them at the same reading of the clock).
  std::uintmax_t received = 0;
  const auto take = [&](std::size_t count) {
    char buffer[16384];
    for (std::size_t taken = 0; taken < count;) {
      const ssize_t got =
          ::recv(reader.Socket(), buffer, std::min(sizeof buffer, count - taken), 0);
      ASSERT_GT(got, 0) << "the answer ended after " << received << " bytes";
      taken += static_cast<std::size_t>(got);
      received += static_cast<std::uintmax_t>(got);
    }
  };
  // Three windows' worth of time, a mebibyte taken in each; the pump refills the socket before the
  // clock moves on.
  for (int window = 0; window < 3; ++window) {
    take(1024 * 1024);
    ASSERT_TRUE(server.WaitForPasses(3));
    clock.Advance(9'000'000);
    ASSERT_TRUE(server.WaitForPasses(3));
  }
  constexpr std::uint64_t kWindowNeed = kLeastBytesPerSecond * kServerLeastRateWindow / 1'000'000;
  constexpr std::uint64_t kMostWindows = kServerAnswerCreditBytes / kWindowNeed + 3;
  std::uint64_t windows = 0;
  for (; windows < kMostWindows + 10 && server.Snapshot().senders != 0; ++windows) {
    clock.Advance(10'000'001);
    ASSERT_TRUE(server.WaitForPasses(3));
  }
  EXPECT_LE(windows, kMostWindows);
  EXPECT_TRUE(reader.IsClosedByServer());
  stop.Set();
  pump.join();
}

// Answers with `bytes` bytes of the letter "a", written through the interface in 64 KiB blocks.
class LargeAnswerPlugIn : public HTTPPlugIn {
 public:
  LargeAnswerPlugIn(UText<UTF8> name, std::uint64_t bytes)
      : HTTPPlugIn(name, true), bytes_(bytes) {}
  // The handlers that have returned so far, those that raised too.
  int Returned() const { return returned_; }
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    struct Leaving {
      std::atomic<int>& returned;
      ~Leaving() { ++returned; }
    } leaving{returned_};
    const std::string block(64 * 1024, 'a');
    HTTPResponseReceiver& answer = interface->ResponseReceiver();
    answer.Status(200, "OK");
    WriteHeaderField(answer, "Content-Length", std::to_string(bytes_));
    DataReceiver& body = answer.Body();
    for (std::uint64_t left = bytes_; left > 0;) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      body.Write(block.data(), block.data() + count);
      left -= count;
    }
    answer.End();
  }

 private:
  const std::uint64_t bytes_;
  std::atomic<int> returned_{0};
};

// A client on a slow link that keeps the least rate gets the whole of a large answer: a static
// file, over plain HTTP and TLS, and a plug-in's answer. At a steady 100 KB a second, its socket
// buffers and the server's at their defaults, a fast start fills the kernel's buffers (megabytes
// on loopback), which then report room only once a large part has drained, seconds later. Just
// above the least rate, 1,100 bytes a second, with the 128 KiB buffer a slow reader's kernel keeps
// (it grows the buffer only of a client that reads fast, as one on this clock does in real time),
// what it reads is acknowledged only as its kernel opens its window again, in bursts of a good
// part of the buffer two minutes apart, and the windows between are paid for by what it took
// beyond the rate before. The clock is the test's: a second of it per step.
TEST_F(HTTPServerTest, AReaderAboveTheLeastRateGetsAllOfALargeAnswer) {
  constexpr std::uint64_t kAnswerBytes = 20'000'000;
  WriteFile(scratch.Path("root/qzmirror/large.bin"), "");
  std::filesystem::resize_file(scratch.Path("root/qzmirror/large.bin"), kAnswerBytes);
  const LargeAnswerPlugIn& plugIn = Add<LargeAnswerPlugIn>("large", kAnswerBytes);
  configuration.AllowSSLMixedMode = true;
  FakeClock clock;
  const ScopedClock installed(clock);
  RunningServer server(configuration, registry);
  ASSERT_TRUE(server.Server().WaitForPasses(1));
  // The pump waits in the clock, alone.
  PacedSteps steps(clock, server.Server(), 1);
  constexpr std::uint64_t kJustAbove = 1100;
  // What the kernel is told for a buffer of 128 KiB: it doubles what is set. 0: left as it is.
  constexpr int kSlowReadersBuffer = 65'536;
  const struct {
    const char* name;
    const char* target;
    bool tls;
    bool threaded;
    std::uint64_t bytesPerSecond;
    int receiveBuffer;
  } roads[] = {
      {"StaticFile", "/qzmirror/large.bin", false, false, 100'000, 0},
      {"StaticFileOverTLS", "/qzmirror/large.bin", true, false, 100'000, 0},
      {"PlugInAnswer", "/large", false, true, 100'000, 0},
      {"StaticFileJustAbove", "/qzmirror/large.bin", false, false, kJustAbove, kSlowReadersBuffer},
      {"PlugInAnswerJustAbove", "/large", false, true, kJustAbove, kSlowReadersBuffer},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    TestClient client = road.receiveBuffer != 0
                            ? ClientWithReceiveBuffer(server.Port(), road.receiveBuffer)
                            : TestClient(server.Port());
    std::optional<TLSTestClient> tls;
    std::optional<PacedReader> reader;
    if (road.tls) {
      tls.emplace(client);
      ASSERT_TRUE(tls->IsConnected());
      tls->Send(Get(road.target, "Connection: close\r\n"));
      reader.emplace([&](char* buffer, std::size_t room) { return tls->ReadSome(buffer, room); });
    } else {
      client.Send(Get(road.target, "Connection: close\r\n"));
      reader.emplace(client);
    }
    const int returned = plugIn.Returned();
    const auto handlerDone = [&] { return plugIn.Returned() > returned; };
    // Twice the time the answer needs at that pace.
    reader->Run(road.bytesPerSecond,
                steps.Second(road.threaded ? handlerDone : std::function<bool()>()),
                2 * kAnswerBytes / road.bytesPerSecond);
    EXPECT_EQ(reader->ContentLength(), kAnswerBytes);
    EXPECT_TRUE(reader->IsComplete())
        << reader->BodyBytes() << " bytes after " << reader->Steps() << " s\n"
        << reader->Head();
  }
}

// What a kept connection's client took of earlier answers buys nothing for the next one: a client
// that read a 600 KB answer whole and then takes nothing of the next is let go once the first
// window of that answer passes, on the static road and for a plug-in's answer, not after the
// windows that a credit of the earlier bytes would pay for.
TEST_F(HTTPServerTest, AKeptConnectionsEarlierAnswersCountNothingForTheNext) {
  constexpr std::uint64_t kEarlierBytes = 600'000;
  constexpr std::uint64_t kAnswerBytes = 20'000'000;
  WriteFile(scratch.Path("root/qzmirror/earlier.bin"), std::string(kEarlierBytes, 'e'));
  WriteFile(scratch.Path("root/qzmirror/large.bin"), "");
  std::filesystem::resize_file(scratch.Path("root/qzmirror/large.bin"), kAnswerBytes);
  Add<LargeAnswerPlugIn>("earlier", kEarlierBytes);
  const LargeAnswerPlugIn& plugIn = Add<LargeAnswerPlugIn>("large", kAnswerBytes);
  FakeClock clock;
  const ScopedClock installed(clock);
  RunningServer server(configuration, registry);
  ASSERT_TRUE(server.Server().WaitForPasses(1));
  PacedSteps steps(clock, server.Server(), 1);
  constexpr std::uint64_t kWindowSeconds = kServerLeastRateWindow / 1'000'000;
  const struct {
    const char* name;
    const char* earlier;
    const char* next;
    bool threaded;
  } roads[] = {
      {"StaticFile", "/qzmirror/earlier.bin", "/qzmirror/large.bin", false},
      {"PlugInAnswer", "/earlier", "/large", true},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    TestClient client = SlowReadingClient(server.Port());
    client.Send(Get(road.earlier));
    const ClientAnswer earlier = client.ReadAnswer();
    ASSERT_EQ(earlier.body.size(), kEarlierBytes);
    ASSERT_NE(earlier.Header("Connection"), "close");
    client.Send(Get(road.next));
    const int returned = plugIn.Returned();
    const auto handlerDone = [&] { return plugIn.Returned() > returned; };
    PacedReader reader(client);
    // A byte a second (the first proves the answer began) until the answer is gone.
    reader.Run(1, steps.Second(road.threaded ? handlerDone : std::function<bool()>()),
               kServerAnswerCreditBytes / kLeastBytesPerSecond + 4 * kWindowSeconds,
               [&] { return road.threaded ? handlerDone() : steps.HasNoSender(); });
    // Its first window and the second that sees it end.
    EXPECT_LE(reader.Steps(), kWindowSeconds + 2);
    reader.ReadRest();
    EXPECT_TRUE(reader.Ended());
    EXPECT_LT(reader.BodyBytes(), kAnswerBytes);
  }
}

// A client that truly takes less than the least rate, 200 bytes a second of a large answer, is let
// go: its first window counts what its kernel's buffers took at the start, and once the windows
// after, which bring too little, have eaten that surplus (carried at most
// kServerAnswerCreditBytes), the answer is cut off; the client reads what the buffers held, then
// the end. So on the static road and for a plug-in's answer. The cut is said once for each address,
// with what the client took: a second such reader from the same address is let go without a line,
// one from another address has its own.
TEST_F(HTTPServerTest, AReaderAtTwoHundredBytesASecondIsLetGoAndSaidOncePerAddress) {
  constexpr std::uint64_t kAnswerBytes = 20'000'000;
  WriteFile(scratch.Path("root/qzmirror/large.bin"), "");
  std::filesystem::resize_file(scratch.Path("root/qzmirror/large.bin"), kAnswerBytes);
  const LargeAnswerPlugIn& plugIn = Add<LargeAnswerPlugIn>("large", kAnswerBytes);
  FakeClock clock;
  const ScopedClock installed(clock);
  ServerLog log;
  RunningServer server(configuration, registry);
  ASSERT_TRUE(server.Server().WaitForPasses(1));
  // The pump and the log's thread wait in the clock.
  PacedSteps steps(clock, server.Server(), 2);
  constexpr std::uint64_t kWindowSeconds = kServerLeastRateWindow / 1'000'000;
  const struct {
    const char* target;
    const char* from;
    bool threaded;
  } readers[] = {
      {"/qzmirror/large.bin", "127.0.0.2", false},
      {"/qzmirror/large.bin", "127.0.0.2", false},
      {"/qzmirror/large.bin", "127.0.0.3", false},
      {"/large", "127.0.0.4", true},
      {"/large", "127.0.0.4", true},
  };
  for (const auto& slow : readers) {
    SCOPED_TRACE(std::string(slow.target) + " from " + slow.from);
    TestClient client(server.Port(), slow.from);
    client.Send(Get(slow.target));
    PacedReader reader(client);
    const int returned = plugIn.Returned();
    const auto handlerDone = [&] { return plugIn.Returned() > returned; };
    // Its first window, the most credit at the least rate, the window that finds it spent, the
    // second that passes that window's end and the pass that sees the answer gone.
    constexpr std::uint64_t kMostSteps =
        2 * kWindowSeconds + kServerAnswerCreditBytes / kLeastBytesPerSecond + 2;
    reader.Run(200, steps.Second(slow.threaded ? handlerDone : std::function<bool()>()),
               2 * kMostSteps, [&] { return slow.threaded ? handlerDone() : steps.HasNoSender(); });
    EXPECT_LE(reader.Steps(), kMostSteps);
    reader.ReadRest();
    EXPECT_TRUE(reader.Ended());
    EXPECT_LT(reader.BodyBytes(), kAnswerBytes);
  }
  EXPECT_THAT(log.LinesWith("Cut off the answer to "),
              ElementsAre(::testing::MatchesRegex(
                              "critical: Cut off the answer to 127\\.0\\.0\\.2: it took [0-9]+ "
                              "bytes in 10 s, less than the least rate of 1024 bytes per second "
                              "\\([0-9]+ bytes of the answer in all\\)"),
                          StartsWith("critical: Cut off the answer to 127.0.0.3: it took "),
                          StartsWith("critical: Cut off the answer to 127.0.0.4: it took ")));
}

// An answer throttled to 500 bytes a second, half the least rate, goes at the server's own pace:
// the time the throttle holds it never counts against the client, which gets all of it over more
// than three windows.
TEST_F(HTTPServerTest, AnAnswerThrottledBelowTheLeastRateIsNotCutOff) {
  constexpr std::size_t kFileBytes = 16'000;
  const std::string content(kFileBytes, 't');
  WriteFile(scratch.Path("root/qzmirror/throttled.bin"), content);
  FakeClock clock;
  const ScopedClock installed(clock);
  RunningServer server(configuration, registry);
  TestClient client(server.Port());
  client.Send(Get("/qzmirror/throttled.bin",
                  "x-vyd-download-bytespersecond: 500\r\nConnection: close\r\n"));
  std::string received;
  bool ended = false;
  std::int64_t seconds = 0;
  for (; seconds < 120 && !ended; ++seconds) {
    clock.Advance(1'000'000);
    ASSERT_TRUE(server.Server().WaitForPasses(2));
    char buffer[4096];
    ssize_t count;
    while ((count = ::recv(client.Socket(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      received.append(buffer, static_cast<std::size_t>(count));
    }
    ended = count == 0;
  }
  EXPECT_TRUE(ended);
  ASSERT_NE(received.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), content);
  // It went at about its rate: more than three windows of the clock.
  EXPECT_GE(seconds, 30);
}

// A descriptor number that a sender closes and a later accept takes again is watched for the new
// connection: a dynamic sender waits for its client's report, reading and writing; its client goes,
// the sender ends and its number is free; a new client is accepted on that number, and the request
// it sends after the accepting pass is answered. (A pass accepts before it reads and writes, so a
// number closed in a pass is taken again only in a later one, whose wait set no longer holds it.)
TEST_F(HTTPServerTest, ANumberClosedAndGivenToANewConnectionIsWatchedForIt) {
  // Every request is answered with the server's descriptor number of its connection.
  class NumberPlugIn : public ServerPlugIn {
   public:
    NumberPlugIn() : ServerPlugIn("number") {}
    void HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                          ResponseSenderSet& senders, const std::atomic<bool>&,
                          const HTTPServerConfiguration&, ThreadGroup&) override {
      senders.Send(request, MakeTextResponse(std::to_string(request->Connection().Socket())));
    }
  };
  configuration.DynamicThrottleEnabled = true;
  Add<NumberPlugIn>();
  RunningServer server(configuration, registry);
  TestClient dynamic(server.Port());
  dynamic.Send(Get("/number", "x-vyd-dynamic-enabled: 1\r\n"));
  const std::string number = dynamic.ReadAnswer().body;
  ASSERT_FALSE(number.empty());
  dynamic.Close();
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.senders == 0 && counts.inUse == 0 && counts.reading == 0;
  }));
  TestClient reusing(server.Port(), "127.0.0.4");
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 1; }));
  reusing.Send(Get("/number"));
  EXPECT_EQ(reusing.ReadAnswer().body, number);
}

// A server that moves the process's fake clock on at the start of its next pass, once armed: as if
// the pass's work before its accepts took that long.
class SlowPassServer : public TestHTTPServer {
 public:
  SlowPassServer(FakeClock& clock, HTTPServerConfiguration& configuration,
                 const PlugInRegistry& registry, Event& stop)
      : TestHTTPServer(configuration, registry, stop), clock_(clock) {}
  std::atomic<std::int64_t> advance{0};

 protected:
  void OnPump() override {
    TestHTTPServer::OnPump();
    if (const std::int64_t by = advance.exchange(0)) {
      clock_.Advance(by);
    }
  }

 private:
  FakeClock& clock_;
};

// A connection's read time-out starts at its own accept, not at the clock reading its pass began
// with: the pass that accepts the client spends 5 s before its accepts, and the client is closed
// ReadTimeOut after the accept, not after the pass began.
TEST_F(HTTPServerTest, AReadTimeOutStartsAtTheAccept) {
  FakeClock clock;
  const ScopedClock installed(clock);
  configuration.ReadTimeOut = 10'000'000;
  configuration.PortNumber = 0;
  configuration.BindAddressList = "127.0.0.1";
  Event stop;
  SlowPassServer server(clock, configuration, registry, stop);
  // Armed before the pump runs: it sleeps until the client comes, so its first pass accepts it.
  server.advance = 5'000'000;
  std::thread pump([&] { server.PumpSockets(); });
  const std::int64_t began = clock.MonotonicMicroseconds();
  TestClient idle(server.PortForTest());
  EXPECT_TRUE(server.WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 1; }));
  EXPECT_EQ(clock.MonotonicMicroseconds(), began + 5'000'000);
  clock.Advance(9'000'000);
  EXPECT_TRUE(server.WaitForPasses(3));
  EXPECT_TRUE(idle.HasNothingArrived());
  clock.Advance(1'000'001);
  EXPECT_TRUE(idle.IsClosedByServer());
  stop.Set();
  pump.join();
}

// A kept connection serves its next request, pipelined requests are answered in order, and a body
// is read exactly as declared with the request behind it answered next.
TEST_F(HTTPServerTest, KeepsConnectionsAndAnswersPipelinedRequestsInOrder) {
  Add<EchoPlugIn>("echo");
  RunningServer server(configuration, registry);
  TestClient client(server.Port());
  client.Send(Get("/echo"));
  const ClientAnswer first = client.ReadAnswer();
  EXPECT_THAT(first.head, StartsWith("HTTP/1.1 200 OK\r\n"
                                     "Strict-Transport-Security: max-age=31536000; "
                                     "includeSubDomains\r\n"));
  EXPECT_EQ(first.body, "GET /echo");
  client.Send(Get("/echo?again"));
  EXPECT_EQ(client.ReadAnswer().body, "GET /echo?again");

  client.Send(Get("/qzmirror/hello.txt") + Get("/qzmirror/two.txt"));
  EXPECT_EQ(client.ReadAnswer().body, "hi\n");
  EXPECT_EQ(client.ReadAnswer().body, "two\n");

  client.Send("POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 5\r\n\r\nhello" +
              Get("/qzmirror/two.txt"));
  EXPECT_EQ(client.ReadAnswer().body, "hello");
  EXPECT_EQ(client.ReadAnswer().body, "two\n");
  EXPECT_TRUE(client.HasNothingArrived());
}

// A static file answered to an HTTP/1.0 request says "Connection: close" and the server closes,
// as its client expects; the same request in HTTP/1.1 keeps the connection, without the line.
TEST_F(HTTPServerTest, AFileAnsweredToHTTP10SaysItCloses) {
  RunningServer server(configuration, registry);
  TestClient old(server.Port());
  old.Send("GET /qzmirror/hello.txt HTTP/1.0\r\nHost: relay\r\n\r\n");
  const ClientAnswer answer = old.ReadAnswer();
  EXPECT_EQ(answer.body, "hi\n");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_TRUE(old.IsClosedByServer());

  TestClient current(server.Port());
  current.Send(Get("/qzmirror/hello.txt"));
  const ClientAnswer kept = current.ReadAnswer();
  EXPECT_EQ(kept.body, "hi\n");
  EXPECT_EQ(kept.Header("Connection"), "");
  current.Send(Get("/qzmirror/hello.txt"));
  EXPECT_EQ(current.ReadAnswer().body, "hi\n");
}

// A threaded plug-in that overrides HandleConnection answers on the pump through the senders:
// no request thread starts, HandleRequest is never reached, and the kept connection serves the
// next request at once.
TEST_F(HTTPServerTest, AnOverriddenHandleConnectionAnswersOnThePump) {
  class PumpPlugIn : public HTTPPlugIn {
   public:
    PumpPlugIn() : HTTPPlugIn("pump", true) {}
    void HandleRequest(std::unique_ptr<HTTPPlugInInterface>) override { ++requests; }
    void HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                          ResponseSenderSet& senders, const std::atomic<bool>&,
                          const HTTPServerConfiguration&, ThreadGroup&) override {
      answeredOn = std::this_thread::get_id();
      senders.Send(request, MakeTextResponse("on the pump " + request->URL().StdString()));
    }
    std::atomic<int> requests{0};
    std::thread::id answeredOn;
  };
  PumpPlugIn& plugIn = Add<PumpPlugIn>();
  RunningServer server(configuration, registry);
  TestClient client(server.Port());
  client.Send(Get("/pump/a") + Get("/pump/b"));
  EXPECT_EQ(client.ReadAnswer().body, "on the pump /pump/a");
  const ClientAnswer second = client.ReadAnswer();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "on the pump /pump/b");
  EXPECT_EQ(plugIn.requests.load(), 0);
  for (std::uint64_t pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(server.Server().WaitForPasses(1));
    EXPECT_EQ(server.Server().Snapshot().threads, 0u);
  }
  server.Stop();
  EXPECT_NE(plugIn.answeredOn, std::thread::id());
  EXPECT_NE(plugIn.answeredOn, std::this_thread::get_id());
}

// However the reads cut a head, it ends at its blank line, so what follows it is read from its
// first byte: a request sent one byte per read (its final line break split across reads) and the
// next one are both served, a body that arrives with the head's final LF is read whole, and every
// one of a thousand pipelined 45-byte GETs is served.
TEST_F(HTTPServerTest, HeadsCutAnywhereAndPipelinedHeadsAreAllServed) {
  Add<EchoPlugIn>("echo");
  RunningServer server(configuration, registry);
  TestClient client(server.Port());
  const int noDelay = 1;
  ::setsockopt(client.Socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  // Each piece is read before the next is sent: the pass that began after the send has read it by
  // the time the next pass begins.
  const auto sendInReads = [&](const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      client.Send(piece);
      ASSERT_TRUE(server.Server().WaitForPasses(2));
    }
  };
  std::vector<std::string> bytes;
  for (const char byte : Get("/qzmirror/hello.txt")) {
    bytes.emplace_back(1, byte);
  }
  sendInReads(bytes);
  EXPECT_EQ(client.ReadAnswer().body, "hi\n");
  client.Send(Get("/qzmirror/two.txt"));
  EXPECT_EQ(client.ReadAnswer().body, "two\n");
  sendInReads({"POST /echo HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r", "\n{}"});
  EXPECT_EQ(client.ReadAnswer().body, "{}");

  const std::string request = "GET /qzmirror/hello.txt HTTP/1.1\r\nHost: r\r\n\r\n";
  ASSERT_EQ(request.size(), 45u);
  std::string pipeline;
  for (int i = 0; i < 1000; ++i) {
    pipeline += request;
  }
  TestClient piped(server.Port());
  piped.Send(pipeline);
  int served = 0;
  for (int i = 0; i < 1000; ++i) {
    const ClientAnswer answer = piped.ReadAnswer();
    if (answer.status != 200 || answer.body != "hi\n") {
      ADD_FAILURE() << "answer " << i + 1 << ": " << answer.head;
      break;
    }
    ++served;
  }
  EXPECT_EQ(served, 1000);
}

// A field name with whitespace before its colon is refused and the connection closed: neither
// "Transfer-Encoding : chunked" nor "Content-Length : 5" may frame a body that another reader would
// take differently.
TEST_F(HTTPServerTest, WhitespaceBeforeAFieldsColonIsRefusedAndCloses) {
  RunningServer server(configuration, registry);
  for (const char* field : {"Transfer-Encoding : chunked\r\n", "Content-Length : 5\r\n"}) {
    SCOPED_TRACE(field);
    TestClient client(server.Port());
    client.Send(Get("/qzmirror/hello.txt", field));
    EXPECT_EQ(client.ReadAnswer().status, 400);
    EXPECT_TRUE(client.IsClosedByServer());
  }
}

// A plug-in's thread limit: beyond it 503 "Server too busy" (with "Retry-After") at once while
// other plug-ins answer; a slot that frees takes the next request; a thread that cannot start gives
// the 503 page, a critical line and its slot back.
TEST_F(HTTPServerTest, ThreadLimitsRefuseBeyondTheLimitAndThreadFailuresFreeTheSlot) {
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", 9));
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "closed", 0));
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  Add<LatchPlugIn>("closed");
  EchoPlugIn& echo = Add<EchoPlugIn>("echo");
  ServerLog log;
  RunningServer server(configuration, registry);
  // From eight addresses, a thread each: the ninth is the reserve, which goes to none that would
  // tie another holder.
  std::vector<TestClient> held;
  for (int i = 2; i <= 9; ++i) {
    held.emplace_back(server.Port(), ("127.0.0." + std::to_string(i)).c_str());
    held.back().Send(Get("/slow"));
  }
  ASSERT_TRUE(slow.WaitForEntered(8));

  // The refusal arrives while the slots are still held: it waits for no slot.
  TestClient third(server.Port(), "127.0.0.10");
  third.Send(Get("/slow"));
  const ClientAnswer busy = third.ReadAnswer();
  EXPECT_EQ(slow.RunningThreads(), 8u);
  EXPECT_THAT(busy.head, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(busy.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(busy.Header("Content-Length"), "15");
  EXPECT_EQ(busy.Header("Retry-After"), kRetryAfterSeconds.StdString());
  EXPECT_EQ(busy.body, "Server too busy");
  EXPECT_EQ(Ask(server, Get("/echo")).body, "GET /echo");
  EXPECT_EQ(Ask(server, Get("/closed")).status, 503);

  slow.Open();
  for (TestClient& client : held) {
    EXPECT_EQ(client.ReadAnswer().body, "done");
  }
  // A slot is given back after its answer was sent, so the next request waits for that.
  ASSERT_TRUE(server.Server().WaitUntil(
      [&](const TestHTTPServer::Counts&) { return slow.RunningThreads() == 0; }));
  third.Send(Get("/slow"));
  EXPECT_EQ(third.ReadAnswer().body, "done");

  ASSERT_TRUE(server.Server().WaitUntil(
      [&](const TestHTTPServer::Counts&) { return echo.RunningThreads() == 0; }));
  {
    const RefusedThreadStart failing(EAGAIN);
    const ClientAnswer failed = Ask(server, Get("/echo"));
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.Header("Content-Length"), "109");
  }
  // The failed start gave its slot back: no thread of echo runs, and the next request is served.
  EXPECT_EQ(echo.RunningThreads(), 0u);
  EXPECT_EQ(Ask(server, Get("/echo")).body, "GET /echo");
  const std::vector<std::string> lines = log.LinesWith("Failed to create plugin thread");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], StartsWith("critical: Failed to create plugin thread for client "
                                   "127.0.0.2: "));
  EXPECT_GT(lines[0].size(), std::string("critical: Failed to create plugin thread for client "
                                         "127.0.0.2: ")
                                 .size());
}

// Echoes the body (or the request line of a GET), answering its failures within its exchange
// (RunExchange), through the request's interface.
class ExchangeEchoPlugIn : public HTTPPlugIn {
 public:
  ExchangeEchoPlugIn() : HTTPPlugIn("exchange", true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    RunExchange(*interface, "exchange", FailureAnswers(), [&] {
      const AutoUString<UTF8> body = ReadAllText(*interface);
      SendHTTPResponse(interface->ResponseReceiver(),
                       MakeTextResponse(body.IsEmpty() ? "GET /exchange" : body.Text()));
    });
  }
};

// At the thread limit a request of another address takes back a thread of the address holding the
// most: that request, waiting for its body, ends at once with 503 "Server too busy", "Retry-After"
// and "Connection: close", whoever answers it (the request's boundary, or the plug-in within its
// exchange), and the newcomer is answered.
TEST_F(HTTPServerTest, ATakenBackThreadEndsItsRequestWithTheRefusal) {
  for (const char* name : {"echo", "exchange"}) {
    ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", name, 3));
  }
  const HTTPPlugIn* const plugIns[] = {&Add<EchoPlugIn>("echo"), &Add<ExchangeEchoPlugIn>()};
  // Each body brings its first block and waits for the rest.
  const std::string block(HTTPRequestParameters::kFirstBodyBlockBytes + 1, 'b');
  for (const HTTPPlugIn* const plugIn : plugIns) {
    const std::string name = plugIn->Name().StdString();
    SCOPED_TRACE(name);
    RunningServer server(configuration, registry);
    const std::string head = "POST /" + name + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                             std::to_string(block.size() + 1) + "\r\n\r\n";
    std::vector<TestClient> waiting;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
      waiting.emplace_back(server.Port(), from);
      waiting.back().Send(head + block);
      ASSERT_TRUE(server.Server().WaitUntil([&](const TestHTTPServer::Counts&) {
        return plugIn->RunningThreads() == waiting.size();
      }));
    }
    TestClient newcomer(server.Port(), "127.0.0.4");
    newcomer.Send(Get("/" + name));
    EXPECT_EQ(newcomer.ReadAnswer().body, "GET /" + name);
    ASSERT_TRUE(server.Server().WaitUntil([&](const TestHTTPServer::Counts&) {
      return !waiting[0].HasNothingArrived() || !waiting[1].HasNothingArrived();
    }));
    int refused = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (waiting[i].HasNothingArrived()) {
        continue;
      }
      const ClientAnswer answer = waiting[i].ReadAnswer();
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.body, "Server too busy");
      EXPECT_EQ(answer.Header("Retry-After"), kRetryAfterSeconds.StdString());
      // Its client must not send its next request on the connection that closes.
      EXPECT_EQ(answer.Header("Connection"), "close");
      EXPECT_TRUE(waiting[i].IsClosedByServer());
      ++refused;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(waiting[2].HasNothingArrived());
    waiting[2].Send("!");
    EXPECT_EQ(waiting[2].ReadAnswer().body, block + "!");
  }
}

// Handlers that fail: a thrower's client gets what it wrote and the end of the stream, with the
// critical line; a client that stalls mid-body or does not read a large answer ends its handler by
// the time-out, an expected failure that leaves a debug line only (the stalled one, not answered
// yet, gets 408 and the close); the server serves on.
TEST_F(HTTPServerTest, FailingHandlersCloseTheirConnectionsAndTheServerServesOn) {
  Add<ThrowerPlugIn>();
  SlowReaderPlugIn& reader = Add<SlowReaderPlugIn>();
  reader.SetTimeout(200'000);
  Add<FloodPlugIn>();
  ServerLog log;
  RunningServer server(configuration, registry);

  TestClient thrower(server.Port());
  thrower.Send(Get("/thrower"));
  EXPECT_EQ(thrower.ReadToEnd(), "0123456789");
  EXPECT_TRUE(log.WaitForBoundaryLine("Uncaught exception in plugin thrower"));

  TestClient stalling(server.Port());
  stalling.Send(StalledBody());
  EXPECT_THAT(stalling.ReadToEnd(), StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(log.WaitForLine("Uncaught exception in plugin slowreader"));

  TestClient notReading(server.Port());
  const int small = 4096;
  ::setsockopt(notReading.Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  notReading.Send(Get("/flood"));
  EXPECT_TRUE(log.WaitForLine("Uncaught exception in plugin flood"));

  EXPECT_EQ(Ask(server, Get("/qzmirror/hello.txt")).body, "hi\n");
  const std::vector<std::string> lines = log.LinesWith("Uncaught exception");
  EXPECT_THAT(lines, Contains("critical: Uncaught exception in plugin thrower with client "
                              "127.0.0.2: handler broke"));
  EXPECT_THAT(lines, Contains("debug: Uncaught exception in plugin slowreader with client "
                              "127.0.0.2: class HTTPPlugInTimeoutException"));
  EXPECT_THAT(lines, Contains("debug: Uncaught exception in plugin flood with client "
                              "127.0.0.2: class HTTPPlugInTimeoutException"));
  EXPECT_THAT(log.LinesWith("critical: Uncaught"), SizeIs(1));
}

// Failures before the answer started are answered, each with "Connection: close": an expected one
// (the client's bad input) 400 with a text body and only a debug line, any other 500 and one
// critical line; a head over the header size limit 431.
TEST_F(HTTPServerTest, AnswersFailuresWithTheirStatus) {
  Add<FailingPlugIn>();
  ServerLog log;
  RunningServer server(configuration, registry);
  struct FailureCase {
    std::string request;
    int status;
    const char* body;
  };
  const FailureCase cases[] = {
      {Get("/failing?bad"), 400, "Bad Request"},
      {Get("/failing"), 500, "Internal Server Error"},
      {"GET /x HTTP/1.1\r\nHost: relay\r\nX-Long: " + std::string(40'000, 'a') + "\r\n\r\n", 431,
       nullptr},
  };
  const std::uint32_t previousLimit = SetHTTPHeaderSizeLimit(16 * 1024);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.status);
    TestClient client(server.Port());
    client.Send(c.request);
    const ClientAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("Connection"), "close");
    if (c.body != nullptr) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_TRUE(client.IsClosedByServer());
  }
  SetHTTPHeaderSizeLimit(previousLimit);
  EXPECT_THAT(log.LinesWith("HTTP/1.1 431"), IsEmpty());
  EXPECT_THAT(log.LinesWith("Uncaught exception in plugin failing"),
              ElementsAre(StartsWith("debug: Uncaught exception in plugin failing with client "
                                     "127.0.0.2: "),
                          "critical: Uncaught exception in plugin failing with client 127.0.0.2: "
                          "handler broke before answering"));
}

// A plug-in raises and the boundary answers from the plug-in's rows of the failure table: a
// threaded plug-in's failure gets the row's status and text, a line on the class's channel and a
// closed connection; a pump plug-in's failure that its row takes gets the row's error page and the
// connection goes on, one that no row takes closes the connection without an answer.
TEST_F(HTTPServerTest, APlugInsRaisedFailuresAreAnsweredFromItsRows) {
  struct Busy : std::runtime_error {
    Busy() : std::runtime_error("queue full") {}
  };
  class RaisingPlugIn : public HTTPPlugIn {
   public:
    RaisingPlugIn() : HTTPPlugIn("raising", true) {
      FailureAnswers().Register<Busy>(FailureClass::kBusy, "Busy. Try again later.");
    }
    void HandleRequest(std::unique_ptr<HTTPPlugInInterface>) override { throw Busy(); }
  };
  class RaisingPumpPlugIn : public PumpPlugIn {
   public:
    RaisingPumpPlugIn() : PumpPlugIn("raisingpump") {
      FailureAnswers().Register<Busy>(FailureClass::kBusy);
    }

   protected:
    void Answer(const SharingPtr<HTTPRequestParameters>& request, ResponseSenderSet& senders,
                const HTTPServerConfiguration&) override {
      if (request->URL().StdString().ends_with("?busy")) {
        throw Busy();
      }
      if (request->URL().StdString().ends_with("?broken")) {
        throw std::logic_error("broken");
      }
      senders.Send(request, MakeTextResponse("fine"));
    }
  };
  Add<RaisingPlugIn>();
  Add<RaisingPumpPlugIn>();
  ServerLog log;
  RunningServer server(configuration, registry);

  TestClient threaded(server.Port());
  threaded.Send(Get("/raising"));
  const ClientAnswer busy = threaded.ReadAnswer();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "Busy. Try again later.");
  EXPECT_EQ(busy.Header("Connection"), "close");
  EXPECT_TRUE(threaded.IsClosedByServer());
  // The line may follow the answer on the request's thread.
  EXPECT_TRUE(log.WaitForLine("Uncaught exception in plugin raising"));
  EXPECT_THAT(log.LinesWith("Uncaught exception in plugin raising"),
              ElementsAre("debug: Uncaught exception in plugin raising with client 127.0.0.2: "
                          "queue full"));

  TestClient pump(server.Port());
  pump.Send(Get("/raisingpump?busy") + Get("/raisingpump"));
  const ClientAnswer page = pump.ReadAnswer();
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body, MakeErrorPageResponse(503).Body().StdString());
  EXPECT_EQ(pump.ReadAnswer().body, "fine");
  pump.Send(Get("/raisingpump?broken"));
  EXPECT_TRUE(pump.IsClosedByServer());
}

// A declared body is skipped before the next head on every answer path: a GET whose body is a
// second request gets one answer, whether a file, an error page or a plug-in answers it; the
// request after the body is answered next.
TEST_F(HTTPServerTest, ADeclaredBodyIsNeverReadAsTheNextRequest) {
  Add<EchoPlugIn>("echo");
  RunningServer server(configuration, registry);
  const std::string smuggled = "GET /qzmirror/two.txt HTTP/1.1\r\nHost: relay\r\n\r\n";
  const std::string declared = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  for (const char* target : {"/qzmirror/hello.txt", "/qzmirror/%2e%2e/x", "/echo"}) {
    SCOPED_TRACE(target);
    TestClient client(server.Port());
    // The body arrives with the head, and again after the answer (past the head's block).
    client.Send(Get(target, declared) + smuggled);
    const ClientAnswer first = client.ReadAnswer();
    EXPECT_NE(first.body, "two\n");
    client.Send(Get("/qzmirror/hello.txt", declared));
    client.Send(smuggled);
    EXPECT_NE(client.ReadAnswer().body, "two\n");
    client.Send(Get("/qzmirror/hello.txt"));
    EXPECT_EQ(client.ReadAnswer().body, "hi\n");
  }
}

// Echoes bodies of at most 1,000 bytes and refuses longer ones from the head with its own answer;
// counts the requests that reached its handler.
class BoundedPlugIn : public EchoPlugIn {
 public:
  static constexpr std::uint64_t kMostBytes = 1000;
  BoundedPlugIn() : EchoPlugIn("bounded") {}
  bool IsBodyTooLarge(const HTTPRequestParameters& request) const override {
    return request.Headers().ContentLength() > kMostBytes;
  }
  HTTPResponse BodyTooLargeAnswer() const override {
    return MakeTextResponse(413, "longer than bounded takes");
  }
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    ++handled;
    EchoPlugIn::HandleRequest(std::move(interface));
  }
  std::atomic<int> handled{0};
};

// A POST of `bytes` declared to the target, with the extra header lines.
std::string PostHead(std::string_view target, std::uint64_t bytes, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(bytes) + "\r\n" +
         std::string(extra) + "\r\n";
}

// A head that declares a body longer than its road takes is answered from the head, before a byte
// of the body came: on the clock of the server no time passes, so no window of a body's least rate
// ends it. The plug-in's bound and answer where it has one, else the server's body size limit (1 MB
// here) on a plug-in and on the static road; the connection closes after the answer, also for a
// client that waits to be told to send its body, and the handler never runs. A body within the
// bound is read and served.
TEST_F(HTTPServerTest, ABodyDeclaredPastItsLimitIsAnsweredFromTheHead) {
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit", "1"));
  BoundedPlugIn& bounded = Add<BoundedPlugIn>();
  Add<EchoPlugIn>("echo");
  FakeClock clock;
  const ScopedClock installed(clock);
  RunningServer server(configuration, registry);
  const std::string serverAnswer =
      "The request cannot be fulfilled because the maximum size for "
      "the HTTP body has been reached.";
  const struct {
    const char* name;
    std::string head;
    const char* body;
  } cases[] = {
      {"ThePlugInsBound", PostHead("/bounded", BoundedPlugIn::kMostBytes + 1),
       "longer than bounded takes"},
      {"AClientThatWaitsForTheGoAhead", PostHead("/bounded", 5000, "Expect: 100-continue\r\n"),
       "longer than bounded takes"},
      {"TheServersLimitOnAPlugIn", PostHead("/echo", 1'048'577), serverAnswer.c_str()},
      {"TheServersLimitOnStaticFiles", PostHead("/qzmirror/hello.txt", 1ull << 30),
       serverAnswer.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.Port());
    client.Send(c.head);
    const ClientAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Connection"), "close");
    EXPECT_TRUE(client.IsClosedByServer());
  }
  EXPECT_EQ(bounded.handled, 0);
  TestClient within(server.Port());
  const std::string body(BoundedPlugIn::kMostBytes, 'w');
  within.Send(PostHead("/bounded", body.size()) + body);
  const ClientAnswer answer = within.ReadAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, body);
}

// Answers 503 at once, reading nothing of the body.
class RefusingPlugIn : public HTTPPlugIn {
 public:
  RefusingPlugIn() : HTTPPlugIn("refusing", true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse(503, "refused"));
  }
};

// An answer given before the request's body was read reaches a client that goes on sending its
// body before it reads: the server reads and drops what still comes after the answer, so that the
// client's sends are not met by a reset, and then ends the connection. So for the pump's answer
// from the head, and for a plug-in's answer to a body longer than its request drains.
TEST_F(HTTPServerTest, AnAnswerGivenBeforeTheBodyReachesAClientStillSendingIt) {
  Add<BoundedPlugIn>();
  Add<RefusingPlugIn>();
  RunningServer server(configuration, registry);
  // The plug-in's request is routed once the body's first block came.
  // With `churn`, another address makes more early answers meanwhile than may linger at once:
  // they end its own lingering closes, never the older one of the client.
  const struct {
    const char* target;
    std::size_t body;
    std::size_t withHead;
    int status;
    const char* answer;
    bool churn;
  } cases[] = {
      {"/bounded", 600'000, 0, 413, "longer than bounded takes", false},
      {"/refusing", HTTPPlugInInterface::kMostDrainedBodyBytes + 600'000,
       HTTPRequestParameters::kFirstBodyBlockBytes, 503, "refused", false},
      {"/bounded", 600'000, 0, 413, "longer than bounded takes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.churn ? " beside a churn" : ""));
    TestClient client(server.Port());
    client.Send(PostHead(c.target, c.body) + std::string(c.withHead, 'x'));
    pollfd answered{client.Socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 10'000), 1);
    std::vector<TestClient> churn;
    churn.reserve(LingeringCloses::kMostConnections + 8);
    for (std::size_t i = 0; c.churn && i < LingeringCloses::kMostConnections + 8; ++i) {
      churn.emplace_back(server.Port(), "127.0.5.2");
      churn.back().Send(PostHead(c.target, c.body));
      ASSERT_EQ(churn.back().ReadAnswer().status, c.status) << "early answer " << i;
    }
    // Past a close the first bytes would be met by a reset and every later send would fail.
    const std::string chunk(60'000, 'x');
    for (std::size_t sent = c.withHead; sent < c.body; sent += chunk.size()) {
      const std::size_t count = std::min(chunk.size(), c.body - sent);
      ASSERT_EQ(::send(client.Socket(), chunk.data(), count, MSG_NOSIGNAL),
                static_cast<ssize_t>(count))
          << "after " << sent << " bytes: " << std::strerror(errno);
      std::this_thread::sleep_for(Milliseconds(5));
    }
    const ClientAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_TRUE(client.IsClosedByServer());
  }
}

// A client that says "Expect: 100-continue" and waits is told "100 Continue" once its body is
// admitted, before it sends a byte of it, and then gets its answer: a 2 MB upload goes through
// without the client's own wait for the go-ahead. A client that did not wait (its body began with
// its head) and an HTTP/1.0 client, whose expectation is ignored, get their answer alone.
TEST_F(HTTPServerTest, AClientThatWaitsIsToldToContinueBeforeItSendsItsBody) {
  Add<EchoPlugIn>("echo");
  RunningServer server(configuration, registry);
  const std::string body(2'000'000, 'c');
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    bool toldToContinue;
  } cases[] = {
      {"Waits", PostHead("/echo", body.size(), "Expect: 100-continue\r\n"), true},
      {"AnyCase", PostHead("/echo", body.size(), "expect: 100-Continue\r\n"), true},
      {"DidNotWait", PostHead("/echo", body.size(), "Expect: 100-continue\r\n") + body.substr(0, 1),
       false},
      {"HTTP10", "POST /echo HTTP/1.0\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.Port());
    client.Send(c.head);
    if (c.toldToContinue) {
      std::string told(kContinue.size(), '\0');
      ASSERT_EQ(::recv(client.Socket(), told.data(), told.size(), MSG_WAITALL),
                static_cast<ssize_t>(told.size()));
      EXPECT_EQ(told, kContinue);
      client.Send(body);
    } else {
      ASSERT_TRUE(server.Server().WaitForPasses(3));
      EXPECT_TRUE(client.HasNothingArrived());
      client.Send(c.head.ends_with("\r\n\r\n") ? body : body.substr(1));
    }
    const ClientAnswer answer = client.ReadAnswer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), body.size());
  }
}

// While the pump reads a body's first block, each window of kServerLeastRateWindow must bring
// kBodyLeastBytesPerSecond for each of its seconds, and a body that falls behind is answered 408
// and closed at the end of the window that found it short, said once per network: one that sends
// nothing after its head in the first window; one that sent three windows' worth at once and then
// nothing in the second (a kept window begins its count anew); one that brings exactly what each
// window needs is kept until the window in which it stops. The clock is the test's: it moves a
// window at a time.
TEST_F(HTTPServerTest, AFirstBlockBelowTheLeastRateIsAnswered408AtTheEndOfItsWindow) {
  Add<EchoPlugIn>("echo");
  FakeClock clock;
  const ScopedClock installed(clock);
  ServerLog log;
  RunningServer server(configuration, registry);
  constexpr std::uint64_t kNeed = kBodyLeastBytesPerSecond * kServerLeastRateWindow / 1'000'000;
  const std::string head = PostHead("/echo", HTTPRequestParameters::kFirstBodyBlockBytes + 1);
  TestClient silent(server.Port());
  silent.Send(head);
  TestClient fastStart(server.Port(), "127.0.0.3");
  fastStart.Send(head + std::string(3 * kNeed, 'f'));
  TestClient steady(server.Port(), "127.0.0.4");
  steady.Send(head + std::string(kNeed, 's'));
  // Each window: the bytes sent before it ends are read, then the window passes.
  const auto passWindow = [&] {
    ASSERT_TRUE(server.Server().WaitForPasses(5));
    clock.Advance(kServerLeastRateWindow + 1);
    ASSERT_TRUE(server.Server().WaitForPasses(3));
  };
  passWindow();
  ExpectTimedOut(silent);
  EXPECT_TRUE(fastStart.HasNothingArrived());
  EXPECT_TRUE(steady.HasNothingArrived());
  steady.Send(std::string(kNeed, 's'));
  passWindow();
  ExpectTimedOut(fastStart);
  EXPECT_TRUE(steady.HasNothingArrived());
  passWindow();
  ExpectTimedOut(steady);
  EXPECT_THAT(log.LinesWith("Answered 408 to"),
              ElementsAre("critical: Answered 408 to a body of 127.0.0.0/24: it brought 0 bytes in "
                          "10 s, less than the least rate of 2048 bytes per second"));
}

// A full server frees its places as soon as requests end: with MaxConnections 1, ten clients one
// after another that each close are all answered; with 2, two answered POSTs that close leave
// room for a third client at once (each of its own address: with 2 places, one address holds one,
// and its next connection may come before the server has seen the last one end).
TEST_F(HTTPServerTest, AFullServerTakesTheNextClientOnceARequestEnds) {
  Add<EchoPlugIn>("echo");
  for (const std::uint32_t limit : {1u, 2u}) {
    SCOPED_TRACE(limit);
    configuration.MaxConnections = limit;
    RunningServer server(configuration, registry);
    if (limit == 1) {
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Ask(server, Get("/qzmirror/hello.txt", "Connection: close\r\n")).body, "hi\n");
      }
      continue;
    }
    for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
      TestClient poster(server.Port(), from);
      poster.Send(
          "POST /echo HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
      EXPECT_EQ(poster.ReadAnswer().body, "{}");
      EXPECT_TRUE(poster.IsClosedByServer());
    }
    EXPECT_EQ(Ask(server, Get("/echo")).body, "GET /echo");
  }
}

// A request that arrives while an answer under way takes its turn is answered before that answer's
// next turn, however fast the answer's client takes it: the answer (to a client that takes all it
// is offered: a reader that hands over what it is asked for without writing, 64 MiB in all) is
// given at most ThrottledResponseSender::kLoneTurnBytes a pass (it is the only answer in
// progress), and the other client's request, sent
// during the answer's first turn, is dispatched in the next pass before the answer's second turn.
TEST_F(HTTPServerTest, ARequestThatComesDuringAStreamsTurnIsAnsweredBeforeItsNextTurn) {
  constexpr std::uint64_t kStreamBytes = 64u << 20;
  struct Stream {
    std::uint64_t given = 0;
    std::uint64_t givenAtDispatch = 0;
    TestClient other;
  } stream;
  class TakenReader : public AsyncDataReader {
   public:
    explicit TakenReader(Stream& stream) : stream_(stream) {}
    bool IsDone() override { return stream_.given >= kStreamBytes; }
    std::uint32_t Read(AsyncDataWriter&, std::uint32_t maxBytes) override {
      if (stream_.given == 0) {
        stream_.other.Send(Get("/small"));
      }
      const auto taken = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(maxBytes, kStreamBytes - stream_.given));
      stream_.given += taken;
      return taken;
    }

   private:
    Stream& stream_;
  };
  class StreamPlugIn : public ServerPlugIn {
   public:
    explicit StreamPlugIn(Stream& stream) : ServerPlugIn("stream"), stream_(stream) {
      AddPath("small");
    }
    void HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                          ResponseSenderSet& senders, const std::atomic<bool>&,
                          const HTTPServerConfiguration&, ThreadGroup&) override {
      if (request->URL().View() == "/small") {
        stream_.givenAtDispatch = stream_.given;
        senders.Send(request, MakeTextResponse("small"));
      } else {
        senders.QueueReaderForTest(request, std::make_unique<TakenReader>(stream_));
      }
    }

   private:
    Stream& stream_;
  };
  Add<StreamPlugIn>(stream);
  RunningServer server(configuration, registry);
  stream.other = TestClient(server.Port(), "127.0.0.3");
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 1; }));
  TestClient streaming(server.Port());
  streaming.Send(Get("/stream"));
  EXPECT_EQ(stream.other.ReadAnswer().body, "small");
  server.Stop();
  EXPECT_EQ(stream.givenAtDispatch, ThrottledResponseSender::kLoneTurnBytes);
}

// An idle pump sleeps: over a second without traffic it makes only a handful of passes.
// A request that came with its connection is read and answered in the pass that accepts it, with
// no wait for the socket between.
TEST_F(HTTPServerTest, ARequestThatCameWithItsConnectionIsAnsweredInTheAcceptingPass) {
  std::optional<TestClient> client;
  RunningServer server(configuration, registry, [&](TestHTTPServer& started) {
    client.emplace(started.PortForTest());
    client->Send(Get("/qzmirror/hello.txt"));
  });
  EXPECT_EQ(client->ReadAnswer().body, "hi\n");
  EXPECT_EQ(server.Server().Snapshot().passes, 1u);
}

TEST_F(HTTPServerTest, AnIdlePumpSleeps) {
  RunningServer server(configuration, registry);
  EXPECT_EQ(Ask(server, Get("/qzmirror/hello.txt", "Connection: close\r\n")).body, "hi\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint64_t before = server.Server().Snapshot().passes;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(server.Server().Snapshot().passes - before, 10u);
}

// A stop while a handler waits for its body: the pump returns promptly, the handler ends with
// the debug line and closes its connection; destroying the server joins the thread and leaves the
// stop event set.
TEST_F(HTTPServerTest, AStopEndsThePumpAndItsHandlersPromptly) {
  SlowReaderPlugIn& reader = Add<SlowReaderPlugIn>();
  ServerLog log;
  RunningServer server(configuration, registry);
  TestClient client(server.Port());
  client.Send(StalledBody());
  ASSERT_TRUE(reader.reading.Wait(10'000'000));
  // The handler's own time-out is a minute: ending well before it shows the stop ended it.
  const auto asked = SteadyClock::now();
  server.Stop();
  EXPECT_LT(SteadyClock::now() - asked, std::chrono::seconds(20));
  EXPECT_TRUE(client.IsClosedByServer());
  server.Destroy();
  EXPECT_EQ(reader.RunningThreads(), 0u);
  EXPECT_TRUE(server.StopEvent().Wait(0));
  EXPECT_THAT(log.LinesWith("HTTPPlugInAbortException"),
              ElementsAre("debug: HTTPPlugInAbortException in plugin slowreader with client "
                          "127.0.0.2"));
}

// Connections that fail while their heads are read are closed with their reason, and the others
// are served on.
TEST_F(HTTPServerTest, ReadFailuresCloseOnlyTheirConnection) {
  UseTestCredentials();
  ServerLog log;
  RunningServer server(configuration, registry);
  TestClient served(server.Port(), "127.0.0.3");
  {
    TestClient closing(server.Port());
    closing.Send("GE");
  }
  TestClient garbage(server.Port());
  // A TLS record holding a hello too short for what it says.
  garbage.Send(std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9));
  EXPECT_TRUE(garbage.IsClosedByServer());
  TestClient badHead(server.Port());
  badHead.Send("GET\r\nHost: relay\r\n\r\n");
  const ClientAnswer refused = badHead.ReadAnswer();
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(badHead.IsClosedByServer());
  served.Send(Get("/qzmirror/hello.txt"));
  EXPECT_EQ(served.ReadAnswer().body, "hi\n");
  server.Stop();
  EXPECT_THAT(log.LinesWith("Connection closed by remote host"),
              ElementsAre(StartsWith("debug: Connection closed by remote host -- 127.0.0.2: ")));
  EXPECT_THAT(log.LinesWith("OpenSSL connection failed --"),
              ElementsAre(StartsWith("debug: OpenSSL connection failed -- 127.0.0.2: ")));
}

// TLS beside plain HTTP: in mixed mode without a certificate of its own the server makes one named
// "Tarvok Server" and answers TLS clients as plain ones; asked to, it requests client
// certificates and accepts one of any issuer.
TEST_F(HTTPServerTest, ServesTLSBesidePlainHTTP) {
  {
    configuration.AllowSSLMixedMode = true;
    RunningServer server(configuration, registry);
    TestClient client(server.Port());
    TLSTestClient tls(client);
    ASSERT_TRUE(tls.IsConnected());
    char name[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(tls.ServerCertificate()), NID_commonName, name,
                              sizeof name);
    EXPECT_STREQ(name, "Tarvok Server");
    tls.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
    const std::string secured = tls.ReadToEnd();
    TestClient plain(server.Port());
    plain.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
    const std::string answered = plain.ReadToEnd();
    EXPECT_THAT(secured, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(secured.substr(secured.find("\r\n\r\n")), answered.substr(answered.find("\r\n\r\n")));
  }
  UseTestCredentials();
  RunningServer server(configuration, registry,
                       [](TestHTTPServer& made) { made.RequestClientCertificates(); });
  TestClient client(server.Port());
  TLSTestClient tls(client, &pki.Stranger());
  ASSERT_TRUE(tls.IsConnected());
  tls.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  EXPECT_THAT(tls.ReadToEnd(), HasSubstr("\r\n\r\nhi\n"));
}

// Construction raises the soft open-file limit to cover the connection limit, and fails without a
// listening socket, and with UseSSLFlag when there is no certificate to serve (after the critical
// line that says what to set). Destroying a server sets the stop event.
TEST_F(HTTPServerTest, ConstructionAndDestruction) {
  Event stop;
  configuration.PortNumber = 0;
  configuration.BindAddressList = "127.0.0.1";
  { const HTTPServer server(configuration, registry, stop); }
  EXPECT_TRUE(stop.Wait(0));
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_GE(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 2 * 2048 + 256));

  ListeningSocketList none;
  EXPECT_THROW(HTTPServer(configuration, registry, stop, &none), HTTPServerInitalizationError);

  ServerLog log;
  configuration.UseSSLFlag = true;
  configuration.SSLCertificateFilePath = scratch.Location("missing.pem");
  EXPECT_ANY_THROW(HTTPServer(configuration, registry, stop));
  EXPECT_THAT(log.LinesWith("Cannot create the SSL context"),
              ElementsAre("critical: Cannot create the SSL context. SSLCertificateFilePath must "
                          "be set to a valid full path name or Private key must be stored along "
                          "with the certificate or SSLPrivateKeyFilePath must be set to a proper "
                          "value."));
}

// A fake clock for the process on which the pump's next waits fail as a pass that meets an
// interrupted socket call does (SocketBusyError), and each pause of the pump ends at once, the
// clock moved through it; other threads' waits (the log's) keep their deadlines.
class BusyPassesClock : public FakeClock {
 public:
  BusyPassesClock() {
    OnWait([this](std::size_t waits) {
      if (std::this_thread::get_id() == pump_.load()) {
        const std::int64_t length = WaitLengths().at(waits - 1);
        pumpPauses_.push_back(length);
        Advance(length);
      }
    });
  }
  // The next `count` waits on epoll fail; call while no pump runs.
  void FailNextWaits(std::uint32_t count) {
    failures_ = count;
    pumpPauses_.clear();
  }
  // Only the pump waits on epoll.
  int EpollUntil(int epoll, epoll_event* events, int capacity, std::int64_t deadline) override {
    pump_ = std::this_thread::get_id();
    if (failures_ != 0) {
      --failures_;
      throw SocketBusyError();
    }
    return FakeClock::EpollUntil(epoll, events, capacity, deadline);
  }
  // The lengths of the pump's pauses since FailNextWaits; read once the pump has returned.
  const std::vector<std::int64_t>& PumpPauses() const { return pumpPauses_; }

 private:
  std::uint32_t failures_ = 0;
  std::atomic<std::thread::id> pump_;
  std::vector<std::int64_t> pumpPauses_;
};

// Busy waits: 301 in a row are waited out 100 ms at a time with one debug line; the 302nd ends the
// pump with its critical line and the error.
TEST_F(HTTPServerTest, PersistentBusyErrorsEndThePump) {
  // Installed before the log starts, so that every wait of the log's thread ends before it goes.
  BusyPassesClock clock;
  const ScopedClock installed(clock);
  ServerLog log;
  const std::vector<std::int64_t> pauses(301, HTTPServer::kBusyWait);
  {
    clock.FailNextWaits(301);
    RunningServer server(configuration, registry);
    ASSERT_TRUE(server.Server().WaitForPasses(1));
    server.Stop();
    EXPECT_FALSE(server.Failure());
    EXPECT_EQ(clock.PumpPauses(), pauses);
  }
  EXPECT_THAT(log.LinesWith("SocketBusyError"),
              ElementsAre("debug: SocketBusyError encountered, retrying for up to 30 seconds."));
  clock.FailNextWaits(302);
  RunningServer server(configuration, registry);
  server.Join();
  EXPECT_EQ(clock.PumpPauses(), pauses);
  ASSERT_TRUE(server.Failure());
  EXPECT_THROW(std::rethrow_exception(server.Failure()), SocketBusyError);
  EXPECT_THAT(log.LinesWith("SocketBusyError persisted"),
              ElementsAre("critical: SocketBusyError persisted for 30 seconds, exiting."));
}

// With nothing to serve the pump sleeps, and the stop event ends its wait: stopped while the only
// connection is idle under a minute's read time-out, it returns long before that time-out.
TEST_F(HTTPServerTest, AnIdlePumpStopsPromptly) {
  configuration.ReadTimeOut = 60'000'000;
  RunningServer server(configuration, registry);
  TestClient idle(server.Port());
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 1; }));
  const auto asked = SteadyClock::now();
  server.Stop();
  EXPECT_LT(SteadyClock::now() - asked, std::chrono::seconds(20));
}

// A server on the test's clock, which stands still unless the test moves it: no idle connection
// gives way by itself, no read time-out or least-rate window passes.
struct StillServerTest : HTTPServerTest {
  FakeClock clock;
  const ScopedClock installed{clock};
};

// A head the server has begun to read (its first bytes came, not its end).
std::string PartialHead() { return "GET /qzmirror/hello.txt HTTP/1.1\r\nHo"; }

// The client was answered 503 "Server too busy" and closed.
void ExpectTooBusy(TestClient& client) {
  const ClientAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "Server too busy");
  EXPECT_TRUE(client.IsClosedByServer());
}

// A client of 127.0.0.2 for each text, which it sends; answered once the server read them all.
std::vector<TestClient> SendEach(RunningServer& server, const std::vector<std::string>& texts) {
  std::vector<TestClient> clients;
  clients.reserve(texts.size());
  for (const std::string& text : texts) {
    clients.emplace_back(server.Port());
    clients.back().Send(text);
  }
  const std::uint32_t count = static_cast<std::uint32_t>(texts.size());
  EXPECT_TRUE(server.Server().WaitUntil(
      [count](const TestHTTPServer::Counts& counts) { return counts.reading == count; }));
  EXPECT_TRUE(server.Server().WaitForPasses(3));
  return clients;
}

// A newcomer of each address sends its GET and is answered, keeping its connection (so that the
// next finds the table full again); `then` runs after each answer.
void AnswerNewcomers(RunningServer& server, const std::vector<const char*>& from,
                     const std::function<void(std::size_t)>& then) {
  std::vector<TestClient> newcomers;
  newcomers.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    newcomers.emplace_back(server.Port(), from[i]);
    newcomers.back().Send(Get("/qzmirror/hello.txt"));
    EXPECT_EQ(newcomers.back().ReadAnswer().body, "hi\n") << from[i];
    then(i);
  }
}

// A head under way is work, judged by max-min with every other request: a table full of one
// address's unfinished heads gives each newcomer of another network that sends its request the
// place of one of them, answered 503, at once (no byte of a head ever made it idle), and the heads
// left go on and complete. One such head beside bodies of the same address goes first, then the
// body with the fewest bytes: it never keeps the take-back off the bodies.
TEST_F(StillServerTest, UnfinishedHeadsOfOneAddressGiveTheirPlacesToAnotherNetwork) {
  Add<EchoPlugIn>("echo");
  configuration.MaxConnections = 4;
  const std::vector<const char*> newcomers = {"127.0.1.2", "127.0.2.2"};
  {
    ServerLog log;
    RunningServer server(configuration, registry);
    std::vector<TestClient> heads = SendEach(server, std::vector<std::string>(4, PartialHead()));
    AnswerNewcomers(server, newcomers, [](std::size_t) {});
    std::size_t refused = 0;
    for (TestClient& head : heads) {
      if (head.HasNothingArrived()) {
        head.Send("st: relay\r\n\r\n");
        EXPECT_EQ(head.ReadAnswer().body, "hi\n");
      } else {
        ExpectTooBusy(head);
        ++refused;
      }
    }
    EXPECT_EQ(refused, 2u);
    EXPECT_THAT(log.LinesWith("Took a connection place"),
                ElementsAre("critical: Took a connection place of 127.0.0.0/24 (a head under way, "
                            "answered 503) for a newcomer of 127.0.1.0/24"));
    // The heads that gave way hold no memory any more, and the others finished.
    EXPECT_TRUE(server.Server().WaitUntil(
        [](const TestHTTPServer::Counts& counts) { return counts.headMemory == 0; }));
  }
  RunningServer server(configuration, registry);
  const std::string head = PostHead("/echo", 20000);
  std::vector<TestClient> work =
      SendEach(server, {head + std::string(3000, 'b'), head + std::string(1000, 'b'),
                        head + std::string(2000, 'b'), PartialHead()});
  const std::size_t refused[] = {3, 1};
  AnswerNewcomers(server, newcomers, [&](std::size_t i) { ExpectTooBusy(work[refused[i]]); });
  EXPECT_TRUE(work[0].HasNothingArrived());
  EXPECT_TRUE(work[2].HasNothingArrived());
}

// Only a connection with nothing under way is idle: a head begun, silent for longer than an idle
// connection's grace (though not for a head's), is no idle connection for any newcomer to take; a
// newcomer of a network that would hold as much waits until the head is answered and its kept
// connection has been silent for kIdleAfter.
TEST_F(StillServerTest, AHeadUnderWayIsNeverIdle) {
  configuration.MaxConnections = 1;
  RunningServer server(configuration, registry);
  std::vector<TestClient> head = SendEach(server, {"GE"});
  clock.Advance(ReadingHTTPConnection::kStallGrace - 1);
  TestClient newcomer(server.Port(), "127.0.1.2");
  newcomer.Send(Get("/qzmirror/hello.txt"));
  ASSERT_TRUE(server.Server().WaitForPasses(5));
  EXPECT_TRUE(newcomer.HasNothingArrived());
  head[0].Send(Get("/qzmirror/hello.txt").substr(2));
  EXPECT_EQ(head[0].ReadAnswer().body, "hi\n");
  ExpectWaiting(server, newcomer);
  clock.Advance(HTTPServer::kIdleAfter);
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  EXPECT_TRUE(head[0].IsClosedByServer());
}

// A head has a deadline of its own: 20 s from the pass that brought its first byte, a second more
// for each 1,024 bytes it brought, 30 s at most; a head not complete by then is answered 408
// "Request Timeout" and closed, said once per network on "critical". A connection that never sent
// a byte is no head: the read time-out alone closes it, without an answer.
TEST_F(StillServerTest, AHeadPastItsDeadlineIsAnswered408) {
  ServerLog log;
  RunningServer server(configuration, registry);
  TestClient silent(server.Port(), "127.0.0.4");
  TestClient slow(server.Port(), "127.0.0.2");
  TestClient sameNetwork(server.Port(), "127.0.0.3");
  // 20 KiB of header lines would bring twenty seconds more: they bring ten.
  TestClient large(server.Port(), "127.0.1.2");
  slow.Send("GE");
  sameNetwork.Send("GE");
  large.Send("GET /qzmirror/hello.txt HTTP/1.1\r\nX-Pad: " + std::string(20 * 1024, 'p'));
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 4; }));
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  clock.Advance(ReadingHTTPConnection::kHeadTime - 1);
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_TRUE(slow.HasNothingArrived());
  // The two bytes add their two thousandths of a second.
  clock.Advance(2'000);
  ExpectTimedOut(slow);
  ExpectTimedOut(sameNetwork);
  EXPECT_TRUE(large.HasNothingArrived());
  EXPECT_TRUE(silent.HasNothingArrived());
  clock.Advance(ReadingHTTPConnection::kMostHeadTime - ReadingHTTPConnection::kHeadTime - 2'000);
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_TRUE(large.HasNothingArrived());
  clock.Advance(1);
  ExpectTimedOut(large);
  EXPECT_TRUE(silent.HasNothingArrived());
  clock.Advance(configuration.ReadTimeOut);
  EXPECT_TRUE(silent.IsClosedByServer());
  EXPECT_THAT(log.LinesWith("Answered 408"),
              ElementsAre("critical: Answered 408 to a head of 127.0.0.0/24 not complete 20 s "
                          "after its first byte (a second more for each 1024 bytes it brought, "
                          "30 s at most)",
                          StartsWith("critical: Answered 408 to a head of 127.0.1.0/24 ")));
}

// A file the server sends itself is work under way: taken back for a newcomer of a network that
// would hold less, it stops (its client gets part of it and the end of the connection) and the
// newcomer is answered, the clock never moving.
TEST_F(StillServerTest, AFileTakenBackStopsAndItsNewcomerIsAnswered) {
  constexpr std::uintmax_t kFileBytes = 32 * 1024 * 1024;
  WriteFile(scratch.Path("root/qzmirror/large.bin"), "");
  std::filesystem::resize_file(scratch.Path("root/qzmirror/large.bin"), kFileBytes);
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.MaxConnections = 2;
  RunningServer server(configuration, registry);
  std::vector<TestClient> held = HoldRequests(server, slow, 1);
  TestClient reader = SlowReadingClient(server.Port());
  reader.Send(Get("/qzmirror/large.bin"));
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.senders == 1; }));
  TestClient newcomer(server.Port(), "127.0.1.2");
  newcomer.Send(Get("/qzmirror/hello.txt"));
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  const std::string taken = reader.ReadToEnd();
  EXPECT_THAT(taken, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(taken.size(), kFileBytes);
  EXPECT_TRUE(reader.IsClosedByServer());
  slow.Open();
  EXPECT_EQ(held[0].ReadAnswer().body, "done");
}

// The silence of a head counts from its last bytes, not its accept: of two heads of the network
// holding most, the one whose client sent last keeps its place, although it came first.
TEST_F(StillServerTest, TheHeadSilentLongestSinceItsLastBytesGoesFirst) {
  configuration.MaxConnections = 2;
  RunningServer server(configuration, registry);
  TestClient first(server.Port());
  first.Send("G");
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 1; }));
  ASSERT_TRUE(server.Server().WaitForPasses(2));
  clock.Advance(500'000);
  TestClient second(server.Port());
  second.Send("G");
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 2; }));
  ASSERT_TRUE(server.Server().WaitForPasses(2));
  clock.Advance(500'000);
  first.Send("ET /qzmirror/hello.txt HTTP/1.1\r\n");
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  TestClient newcomer(server.Port(), "127.0.1.2");
  newcomer.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  EXPECT_EQ(second.ReadAnswer().status, 503);
  first.Send("Host: relay\r\n\r\n");
  EXPECT_EQ(first.ReadAnswer().body, "hi\n");
}

// A place that frees goes to a newcomer that sent its request before one that sent nothing, though
// the silent one came first. (Both wait: each network holds one place, a request or a kept
// connection that never gives way on this clock.)
TEST_F(StillServerTest, ANewcomerThatSentARequestGetsAFreedPlaceFirst) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  LatchPlugIn& other = Add<LatchPlugIn>("other");
  configuration.MaxConnections = 3;
  RunningServer server(configuration, registry);
  std::vector<TestClient> held = HoldRequests(server, slow, 1);
  TestClient kept(server.Port(), "127.0.4.2");
  kept.Send(Get("/qzmirror/hello.txt"));
  ASSERT_EQ(kept.ReadAnswer().body, "hi\n");
  TestClient closing(server.Port(), "127.0.1.2");
  closing.Send(Get("/other", "Connection: close\r\n"));
  ASSERT_TRUE(other.WaitForEntered(1));
  TestClient silent(server.Port(), "127.0.2.2");
  ExpectWaiting(server, silent);
  TestClient asking(server.Port(), "127.0.3.2");
  asking.Send(Get("/qzmirror/hello.txt"));
  ExpectWaiting(server, asking, 2);
  other.Open();
  EXPECT_EQ(closing.ReadAnswer().body, "done");
  EXPECT_EQ(asking.ReadAnswer().body, "hi\n");
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_EQ(server.Server().Snapshot().waiting, 1u);
  slow.Open();
  EXPECT_EQ(held[0].ReadAnswer().body, "done");
}

// A client of each address, in order, which sends its text and is read by the server (in a table
// with room) before the next comes; the clock moves `apart` after each.
std::vector<TestClient> SendFrom(RunningServer& server, FakeClock& clock,
                                 const std::vector<std::string>& from, const std::string& text,
                                 std::int64_t apart = 0) {
  const std::uint32_t before = server.Server().Snapshot().reading;
  std::vector<TestClient> clients;
  clients.reserve(from.size());
  for (const std::string& address : from) {
    clients.emplace_back(server.Port(), address.c_str());
    clients.back().Send(text);
    const std::uint32_t count = before + static_cast<std::uint32_t>(clients.size());
    EXPECT_TRUE(server.Server().WaitUntil(
        [count](const TestHTTPServer::Counts& counts) { return counts.reading == count; }));
    EXPECT_TRUE(server.Server().WaitForPasses(2));
    clock.Advance(apart);
  }
  return clients;
}

// 127.0.{first}.2, 127.0.{first + 1}.2, ...: `count` addresses of as many networks.
std::vector<std::string> Networks(int first, int count) {
  std::vector<std::string> addresses;
  for (int n = first; n < first + count; ++n) {
    addresses.push_back("127.0." + std::to_string(n) + ".2");
  }
  return addresses;
}

// A table full of networks that hold one head under way each: a newcomer of another network,
// which would hold as much, waits while the heads are young; once the head that began first is
// under way for the grace, it takes that head's place (answered 503), however its bytes come, and
// the others go on. So a crowd that trickles heads keeps a newcomer out for the grace at most.
TEST_F(StillServerTest, AHeadPastItsGraceGivesWayToANewcomerOfANetworkHoldingAsMuch) {
  configuration.MaxConnections = 16;
  ServerLog log;
  RunningServer server(configuration, registry);
  constexpr std::int64_t kApart = 100'000;
  std::vector<TestClient> heads = SendFrom(server, clock, Networks(10, 16), PartialHead(), kApart);
  TestClient newcomer(server.Port(), "127.0.1.2");
  newcomer.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  ExpectWaiting(server, newcomer);
  clock.Advance(ReadingHTTPConnection::kStallGrace - 16 * kApart - 1);
  ExpectWaiting(server, newcomer);
  clock.Advance(1);
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  ExpectTooBusy(heads[0]);
  for (std::size_t i = 1; i < heads.size(); ++i) {
    EXPECT_TRUE(heads[i].HasNothingArrived()) << i;
  }
  EXPECT_THAT(log.LinesWith("Took a connection place"),
              ElementsAre("critical: Took a connection place of 127.0.10.0/24 (a head under way "
                          "past its grace, answered 503) for a newcomer of 127.0.1.0/24"));
}

// A table full of networks that post one body each: a newcomer of another network waits (in the
// listen queue) while the bodies keep up their least rate; the body that falls behind it first,
// once read for the grace, gives way (answered 503), and the next newcomer waits for the next to
// fall behind.
TEST_F(StillServerTest, ABodyBelowItsLeastRateGivesWayToANewcomerOfANetworkHoldingAsMuch) {
  Add<EchoPlugIn>("echo");
  configuration.MaxConnections = 16;
  RunningServer server(configuration, registry);
  const std::int64_t start = clock.MonotonicMicroseconds();
  const std::string head = PostHead("/echo", 100'000);
  // 8,000 bytes keep up the rate for 3.9 s of the clock, 1,000 bytes only for the grace.
  const std::string bytes8000 = head + std::string(8000, 'b');
  std::vector<TestClient> bodies = SendFrom(server, clock, Networks(10, 15), bytes8000);
  bodies.emplace_back(server.Port(), "127.0.30.2");
  bodies.back().Send(head + std::string(1000, 'b'));
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 16; }));
  TestClient first(server.Port(), "127.0.1.2");
  first.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  ASSERT_TRUE(server.Server().WaitForPasses(5));
  EXPECT_TRUE(first.HasNothingArrived());
  clock.AdvanceTo(start + ReadingHTTPConnection::kStallGrace);
  EXPECT_EQ(first.ReadAnswer().body, "hi\n");
  ExpectTooBusy(bodies.back());
  // A body of one more network fills the table again.
  bodies.back() = TestClient(server.Port(), "127.0.31.2");
  bodies.back().Send(bytes8000);
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 16; }));
  TestClient second(server.Port(), "127.0.2.2");
  second.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  ASSERT_TRUE(server.Server().WaitForPasses(5));
  EXPECT_TRUE(second.HasNothingArrived());
  clock.AdvanceTo(start + 8000 * kMicrosecondsPerSecond / kBodyLeastBytesPerSecond);
  EXPECT_EQ(second.ReadAnswer().body, "hi\n");
  std::size_t refused = 0;
  for (TestClient& body : bodies) {
    refused += body.HasNothingArrived() ? 0 : 1;
  }
  EXPECT_EQ(refused, 1u);
}

// A kept connection gives way only after its grace, and the requests that make too little progress
// go before the work of the network holding most: beside a network holding a kept connection and
// two bodies that keep up their rate, a newcomer of a network holding one waits for the kept
// connection's grace, then takes it; once a head of the crowd is under way for its grace, the next
// newcomer takes that, the bodies going on.
TEST_F(StillServerTest, AKeptConnectionsGraceAndTheHeadsPastTheirsComeBeforeOthersWork) {
  Add<EchoPlugIn>("echo");
  configuration.MaxConnections = 5;
  RunningServer server(configuration, registry);
  const std::int64_t start = clock.MonotonicMicroseconds();
  const std::string head = PostHead("/echo", 100'000);
  std::vector<TestClient> bodies =
      SendFrom(server, clock, {"127.0.0.2", "127.0.0.3"}, head + std::string(8000, 'b'));
  std::vector<TestClient> crowd = SendFrom(server, clock, Networks(10, 2), PartialHead(), 100'000);
  TestClient kept(server.Port(), "127.0.0.4");
  kept.Send(Get("/qzmirror/hello.txt"));
  ASSERT_EQ(kept.ReadAnswer().body, "hi\n");
  TestClient first(server.Port(), "127.0.1.2");
  first.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  ExpectWaiting(server, first);
  clock.Advance(HTTPServer::kIdleAfter);
  EXPECT_EQ(first.ReadAnswer().body, "hi\n");
  EXPECT_TRUE(kept.IsClosedByServer());
  crowd.emplace_back(server.Port(), "127.0.12.2");
  crowd.back().Send(PartialHead());
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 5; }));
  clock.AdvanceTo(start + ReadingHTTPConnection::kStallGrace);
  TestClient second(server.Port(), "127.0.2.2");
  second.Send(Get("/qzmirror/hello.txt", "Connection: close\r\n"));
  EXPECT_EQ(second.ReadAnswer().body, "hi\n");
  ExpectTooBusy(crowd[0]);
  for (std::size_t i = 1; i < crowd.size(); ++i) {
    EXPECT_TRUE(crowd[i].HasNothingArrived()) << i;
  }
  for (TestClient& body : bodies) {
    EXPECT_TRUE(body.HasNothingArrived());
  }
}

// `lines` header lines of about a kilobyte each.
std::string PadLines(int lines) {
  std::string text;
  for (int line = 0; line < lines; ++line) {
    text += "X-Pad-" + std::to_string(line) + ": " + std::string(1000, 'p') + "\r\n";
  }
  return text;
}

// A head of `lines` such header lines, not ended.
std::string LongPartialHead(int lines) {
  return "GET /qzmirror/hello.txt HTTP/1.1\r\nHost: relay\r\n" + PadLines(lines);
}

// What unfinished requests hold together stays within the memory budget: a request that grows past
// it takes back the largest request of the network holding most (answered 503 "Server too busy"
// and closed, said once per network), or gives way itself when its own network holds most; what
// each held is given back as it ends.
TEST_F(StillServerTest, UnfinishedRequestsHoldNoMoreThanTheMemoryBudget) {
  configuration.HeadMemoryBudget = 1 << 20;
  ServerLog log;
  RunningServer server(configuration, registry);
  // Two heads of one network, some 330 KiB each.
  std::vector<TestClient> crowd;
  crowd.reserve(2);
  crowd.emplace_back(server.Port(), "127.0.0.2");
  crowd.back().Send(LongPartialHead(280));
  crowd.emplace_back(server.Port(), "127.0.0.3");
  crowd.back().Send(LongPartialHead(300));
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.reading == 2 && counts.headMemory > 600 * 1024;
  }));
  // A head of another network grows past the budget: the crowd's larger head gives way.
  TestClient other(server.Port(), "127.0.1.2");
  other.Send(LongPartialHead(400));
  ExpectTooBusy(crowd[1]);
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.reading == 2 && counts.headMemory > 600 * 1024;
  }));
  EXPECT_TRUE(crowd[0].HasNothingArrived());
  // The crowd's other head grows past it in turn: its network holds most, so it gives way itself.
  crowd[0].Send(PadLines(400));
  ExpectTooBusy(crowd[0]);
  other.Send("\r\n");
  EXPECT_EQ(other.ReadAnswer().body, "hi\n");
  // Only the kept connection is left, holding nothing.
  EXPECT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.reading == 1 && counts.headMemory == 0;
  }));
  EXPECT_THAT(
      log.LinesWith("Ended a request"),
      ElementsAre(StartsWith("critical: Ended a request of 127.0.0.0/24 holding ")));
}

// A POST of `lines` such header lines to "/slowreader" whose body (70,000 bytes declared) stops
// after its first block, all sent at once: the server reads it whole, and the handler waits for
// the rest of the body.
std::string HeldPost(int lines) {
  return "POST /slowreader HTTP/1.1\r\nHost: relay\r\nContent-Length: 70000\r\n" + PadLines(lines) +
         "\r\n" + std::string(HTTPRequestParameters::kFirstBodyBlockBytes, 'b');
}

// A request in use holds what its record takes on the heap from its dispatch until it ends, though
// its head came whole, as one of the ledger: past the budget its own network's next request gives
// way as it goes into use (503 "Server too busy"), and another network's request takes back the
// largest request in use of the network holding most, which ends at its next read of the body
// (503 "Server too busy"), said once per network; what each held is given back as it ends.
TEST_F(StillServerTest, AHeadHeldInUseIsChargedAndGivesWayByTheLedgersRule) {
  Add<SlowReaderPlugIn>();
  configuration.HeadMemoryBudget = 1 << 20;
  ServerLog log;
  RunningServer server(configuration, registry);
  const std::string post = HeldPost(130);
  std::vector<TestClient> held;
  held.reserve(3);
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.emplace_back(server.Port(), from);
    held.back().Send(post);
  }
  // Some 260 KB each, its fields and its body's first block: three fit in the budget, not four.
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.inUse == 3 && counts.reading == 0 && counts.headMemory > 600 * 1024;
  }));
  // One more of an address holding one: nobody would hold more than it once it had its room.
  TestClient more(server.Port(), "127.0.0.2");
  more.Send(post);
  ExpectTooBusy(more);
  // As much of another network: the room of one of them.
  TestClient other(server.Port(), "127.0.1.2");
  other.Send(Get("/qzmirror/hello.txt", PadLines(200)));
  EXPECT_EQ(other.ReadAnswer().body, "hi\n");
  // The request taken back answers from its own thread.
  const auto answered = [&held] {
    return std::count_if(held.begin(), held.end(),
                         [](TestClient& client) { return !client.HasNothingArrived(); });
  };
  const auto until = SteadyClock::now() + std::chrono::seconds(30);
  while (answered() == 0 && SteadyClock::now() < until) {
    std::this_thread::sleep_for(Milliseconds(10));
  }
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_EQ(answered(), 1);
  for (TestClient& client : held) {
    if (!client.HasNothingArrived()) {
      ExpectTooBusy(client);
    }
  }
  EXPECT_THAT(
      log.LinesWith("Ended a request"),
      ElementsAre(StartsWith("critical: Ended a request of 127.0.0.0/24 holding ")));
  for (TestClient& client : held) {
    client.Close();
  }
  EXPECT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.inUse == 0 && counts.headMemory == 0;
  }));
}

// A head asks the budget only for what it added since it was last counted: one growing alone to
// most of the budget, a pass at a time, is read whole and answered.
TEST_F(StillServerTest, AGrowingHeadAsksOnlyForWhatItAdded) {
  configuration.HeadMemoryBudget = 1 << 20;
  RunningServer server(configuration, registry);
  TestClient client(server.Port());
  client.Send(LongPartialHead(0));
  std::uint64_t counted = 0;
  for (int step = 0; step < 6; ++step) {
    const std::string lines = PadLines(100);
    client.Send(lines);
    ASSERT_TRUE(server.Server().WaitUntil([counted](const TestHTTPServer::Counts& counts) {
      return counts.headMemory > counted + 90 * 1024;
    }));
    counted = server.Server().Snapshot().headMemory;
  }
  EXPECT_GT(counted, configuration.HeadMemoryBudget / 2);
  client.Send("\r\n");
  EXPECT_EQ(client.ReadAnswer().body, "hi\n");
}

// A head of ordinary size is read beside a crowd of one network holding the whole budget: when the
// room left does not fit it, it takes back one of the crowd's heads.
TEST_F(StillServerTest, AnOrdinaryHeadIsReadBesideACrowdHoldingTheMemoryBudget) {
  configuration.HeadMemoryBudget = 32 << 10;
  RunningServer server(configuration, registry);
  // One address opens heads of a kilobyte until the next no longer fits: its own network holds
  // the most, so that one gives way itself.
  const std::string small = LongPartialHead(0) + "X-Pad: " + std::string(900, 'p') + "\r\n";
  std::vector<TestClient> crowd;
  crowd.reserve(100);
  while (crowd.size() < 100 && (crowd.empty() || crowd.back().HasNothingArrived())) {
    crowd.emplace_back(server.Port());
    crowd.back().Send(small);
    ASSERT_TRUE(server.Server().WaitForPasses(3));
  }
  ASSERT_LT(crowd.size(), 100u);
  ExpectTooBusy(crowd.back());
  crowd.pop_back();
  const std::uint64_t room = configuration.HeadMemoryBudget - server.Server().Snapshot().headMemory;
  ASSERT_LT(room, 8u << 10);
  // A head of another network that the room left cannot hold, unfinished for a pass.
  TestClient ordinary(server.Port(), "127.0.1.2");
  const std::string get =
      Get("/qzmirror/hello.txt", "Cookie: " + std::string(room + 512, 'c') + "\r\n");
  ordinary.Send(get.substr(0, get.size() - 2));
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  ordinary.Send("\r\n");
  EXPECT_EQ(ordinary.ReadAnswer().body, "hi\n");
  std::size_t refused = 0;
  for (TestClient& head : crowd) {
    if (!head.HasNothingArrived()) {
      ExpectTooBusy(head);
      ++refused;
    }
  }
  // As many of the crowd's as its head takes on the heap, never most of them.
  EXPECT_GE(refused, 1u);
  EXPECT_LT(refused, crowd.size() / 2);
}

// A head that came whole in one write, a 60 KB cookie among them, is read in one pass and counted
// as it goes into use: beside a crowd of other networks' unfinished heads that hold the budget,
// each larger than it, it takes back the crowd's heads it needs (answered 503) instead of giving
// way, on a new connection and on a kept one, and the budget holds.
TEST_F(StillServerTest, AHeadThatCameWholeIsReadInOnePassAndTakesBackALargerCrowdsHeads) {
  configuration.HeadMemoryBudget = 1 << 20;
  RunningServer server(configuration, registry);
  // Networks of their own, each holding 135 KB of an unfinished head, until the budget is full.
  const std::string head = LongPartialHead(135);
  std::vector<TestClient> crowd;
  crowd.reserve(10);
  const auto room = [&] {
    return server.Server().Snapshot().headMemory + (150 << 10) < configuration.HeadMemoryBudget;
  };
  for (int n = 0; n < 10 && room(); ++n) {
    crowd.emplace_back(server.Port(), ("127.0." + std::to_string(n + 1) + ".2").c_str());
    crowd.back().Send(head);
    ASSERT_TRUE(server.Server().WaitForPasses(3));
  }
  ASSERT_GT(crowd.size(), 5u);
  // A smaller head of one more network leaves less room than a cookie's request takes.
  const std::uint64_t perLine = server.Server().Snapshot().headMemory / crowd.size() / 135;
  const std::uint64_t left = configuration.HeadMemoryBudget - server.Server().Snapshot().headMemory;
  TestClient filler(server.Port(), "127.0.50.2");
  if (left > (40 << 10) + perLine) {
    filler.Send(LongPartialHead(static_cast<int>((left - (40 << 10)) / perLine)));
    ASSERT_TRUE(server.Server().WaitForPasses(3));
  }
  ASSERT_LT(configuration.HeadMemoryBudget - server.Server().Snapshot().headMemory, 60u << 10);
  const std::string cookie =
      Get("/qzmirror/hello.txt", "Cookie: c=" + std::string(60'000, 'k') + "\r\n");
  for (int i = 0; i < 5; ++i) {
    TestClient client(server.Port(), ("127.0.100." + std::to_string(10 + i)).c_str());
    client.Send(cookie);
    EXPECT_EQ(client.ReadAnswer().body, "hi\n");
    // And again on the kept connection.
    client.Send(cookie);
    EXPECT_EQ(client.ReadAnswer().body, "hi\n");
  }
  std::size_t refused = 0;
  for (TestClient& client : crowd) {
    if (!client.HasNothingArrived()) {
      ExpectTooBusy(client);
      ++refused;
    }
  }
  EXPECT_GE(refused, 1u);
  EXPECT_LT(refused, crowd.size());
  EXPECT_LE(server.Server().Snapshot().headMemory, configuration.HeadMemoryBudget);
}

// A head that gave way (answered 503) for a newcomer, or whose memory was taken back, gives back
// its hold of memory with its place: the ledger counts nothing of it afterwards.
TEST_F(StillServerTest, AHeadThatGaveWayHoldsNoMemoryAfterwards) {
  configuration.MaxConnections = 1;
  RunningServer server(configuration, registry);
  TestClient head(server.Port());
  head.Send(LongPartialHead(0) + "X-Pad: " + std::string(8 << 10, 'p') + "\r\n");
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  head.Send("X-More: " + std::string(8 << 10, 'q') + "\r\n");
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.headMemory > (8 << 10); }));
  clock.Advance(ReadingHTTPConnection::kStallGrace);
  TestClient newcomer(server.Port(), "127.0.1.2");
  newcomer.Send(Get("/qzmirror/hello.txt"));
  ExpectTooBusy(head);
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  EXPECT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.headMemory == 0; }));
}

// Of the requests under way past their grace, the one that reached it first gives way first to a
// newcomer that sent its request, whichever network holds it.
TEST_F(StillServerTest, TheRequestThatStalledFirstGivesWayFirst) {
  configuration.MaxConnections = 2;
  RunningServer server(configuration, registry);
  TestClient early(server.Port(), "127.0.1.2");
  early.Send(PartialHead());
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  clock.Advance(kMicrosecondsPerSecond);
  TestClient late(server.Port(), "127.0.2.2");
  late.Send(PartialHead());
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  clock.Advance(ReadingHTTPConnection::kStallGrace);
  TestClient newcomer(server.Port(), "127.0.3.2");
  newcomer.Send(Get("/qzmirror/hello.txt"));
  ExpectTooBusy(early);
  EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
  EXPECT_TRUE(late.HasNothingArrived());
}

// A newcomer whose request had not come when it was looked at keeps its wait: within its grace
// for its first bytes, beside a list full of newcomers of a /24 each that sent a byte, as others
// come; past it, against silent newcomers of a network that holds more, whose own go first. It is
// answered once its request comes and a place frees.
TEST_F(StillServerTest, ANewcomerWhoseRequestIsYetToComeKeepsItsWait) {
  LatchPlugIn* const latches[] = {&Add<LatchPlugIn>("slow"), &Add<LatchPlugIn>("other")};
  configuration.MaxConnections = 2;
  const struct {
    const char* name;
    // The newcomer looked at too early comes before the others (else once they fill the list).
    bool first;
    // What each of the others sends, and from where.
    const char* sent;
    std::string (*from)(std::size_t);
    // How long the clock moves on before and after more of the others come.
    std::int64_t wait;
  } cases[] = {
      {"a byte from a /24 each, within its grace", false, "G",
       [](std::size_t i) { return "127.1." + std::to_string(i) + ".2"; }, 0},
      {"nothing from one /24, past its grace", true, "",
       [](std::size_t i) { return "127.0.10." + std::to_string(2 + i); },
       HTTPServer::kFirstBytesGrace},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    LatchPlugIn& latch = *latches[n];
    RunningServer server(configuration, registry);
    std::vector<TestClient> busy =
        HoldRequests(server, latch, 2, "127.0.0.2", n == 0 ? "/slow" : "/other");
    constexpr std::size_t kBeyond = 8;
    std::vector<TestClient> others;
    others.reserve(HTTPServer::kMostWaitingNewcomers + kBeyond);
    const auto other = [&] {
      others.emplace_back(server.Port(), c.from(others.size()).c_str());
      if (*c.sent != '\0') {
        others.back().Send(c.sent);
      }
    };
    std::optional<TestClient> early;
    if (c.first) {
      early.emplace(server.Port(), "127.0.200.2");
      ASSERT_TRUE(server.Server().WaitUntil(
          [](const TestHTTPServer::Counts& counts) { return counts.waiting == 1; }));
    }
    while (others.size() + (c.first ? 1 : 0) < HTTPServer::kMostWaitingNewcomers) {
      other();
    }
    ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
      return counts.waiting == HTTPServer::kMostWaitingNewcomers;
    }));
    ASSERT_TRUE(server.Server().WaitForPasses(3));
    if (!c.first) {
      early.emplace(server.Port(), "127.0.200.2");
    }
    clock.Advance(c.wait);
    for (std::size_t i = 0; i < kBeyond; ++i) {
      other();
    }
    ASSERT_TRUE(server.Server().WaitForPasses(5));
    clock.Advance(c.wait);
    // The others closed for them, each the one that waited longest of its kind.
    ASSERT_TRUE(others.front().IsClosedByServer());
    ASSERT_TRUE(server.Server().WaitForPasses(5));
    EXPECT_TRUE(early->HasNothingArrived());
    early->Send(Get("/qzmirror/hello.txt"));
    ASSERT_TRUE(server.Server().WaitForPasses(3));
    latch.Open();
    EXPECT_EQ(early->ReadAnswer().body, "hi\n");
    for (TestClient& client : busy) {
      EXPECT_EQ(client.ReadAnswer().body, "done");
    }
  }
}

// The machine's own addresses as the tests below list them: one in the "LAN" 127.0.5.0/24.
std::vector<IPAddress> NoOwnAddress() { return {}; }
std::vector<IPAddress> OwnAddressInItsLAN() {
  return {IPAddress::Parse(UText<UTF8>("127.0.5.1"))};
}

// The relay's own machine (loopback, or one of its own addresses) is a network of its own: a
// client of it is never refused a place or memory for the holds of the clients of its /24, each
// holding less than it asks.
TEST_F(StillServerTest, TheRelaysOwnMachineIsANetworkOfItsOwnForPlacesAndMemory) {
  const struct {
    const char* name;
    const char* own;
    const char* beside;
    ThisMachine::AddressList list;
  } cases[] = {
      {"loopback", "127.0.0.1", "127.0.0.", &NoOwnAddress},
      {"its own address", "127.0.5.1", "127.0.5.", &OwnAddressInItsLAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto beside = [&c](std::size_t i) { return c.beside + std::to_string(2 + i); };
    {
      // A table full of heads of the addresses beside it, one each.
      configuration.MaxConnections = 4;
      RunningServer server(configuration, registry, {}, c.list);
      std::vector<TestClient> heads;
      heads.reserve(4);
      for (std::size_t i = 0; i < 4; ++i) {
        heads.emplace_back(server.Port(), beside(i).c_str());
        heads.back().Send(PartialHead());
      }
      ASSERT_TRUE(server.Server().WaitUntil(
          [](const TestHTTPServer::Counts& counts) { return counts.reading == 4; }));
      TestClient own(server.Port(), c.own);
      own.Send(Get("/qzmirror/hello.txt"));
      EXPECT_EQ(own.ReadAnswer().body, "hi\n");
    }
    {
      // A memory budget held by small heads of the addresses beside it, one each, and a head of
      // the machine's larger than each of theirs.
      configuration.MaxConnections = 256;
      configuration.HeadMemoryBudget = 32 << 10;
      RunningServer server(configuration, registry, {}, c.list);
      const std::string small = LongPartialHead(0) + "X-Pad: " + std::string(900, 'p') + "\r\n";
      std::vector<TestClient> heads;
      heads.reserve(64);
      while (heads.size() < 64 &&
             server.Server().Snapshot().headMemory + (4 << 10) < configuration.HeadMemoryBudget) {
        heads.emplace_back(server.Port(), beside(heads.size()).c_str());
        heads.back().Send(small);
        ASSERT_TRUE(server.Server().WaitForPasses(3));
      }
      ASSERT_LT(heads.size(), 64u);
      TestClient own(server.Port(), c.own);
      own.Send(Get("/qzmirror/hello.txt", "Cookie: " + std::string(6 << 10, 'c') + "\r\n"));
      EXPECT_EQ(own.ReadAnswer().body, "hi\n");
    }
  }
}

// `count` clients of 127.0.0.1, each sending `head`.
std::vector<TestClient> SendHeads(RunningServer& server, std::uint32_t count,
                                  const std::string& head) {
  std::vector<TestClient> clients;
  clients.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    clients.emplace_back(server.Port());
    clients.back().Send(head);
  }
  return clients;
}

// Once a burst is gone, the heap is given back kHeapReturnDelay later, and by no pass after.
void ExpectOneHeapReturn(RunningServer& server, FakeClock& clock) {
  clock.Advance(HeadMemoryLedger::kHeapReturnDelay);
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.heapReturns == 1; }));
  clock.Advance(HeadMemoryLedger::kHeapReturnDelay);
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_EQ(server.Server().Snapshot().heapReturns, 1u);
}

// A burst of unfinished heads that held HeadMemoryLedger::kHeapReturnBytes or more at once gives
// the heap back to the system once, kHeapReturnDelay after they are gone; the quiet path never
// does, and neither does any pass after the return.
TEST_F(StillServerTest, TheHeapIsGivenBackOnceAfterABurstOfUnfinishedHeads) {
  configuration.HeadMemoryBudget = 4 * HeadMemoryLedger::kHeapReturnBytes;
  RunningServer server(configuration, registry);
  const auto returns = [&server] { return server.Server().Snapshot().heapReturns; };
  {
    TestClient client(server.Port());
    client.Send(Get("/qzmirror/hello.txt"));
    EXPECT_EQ(client.ReadAnswer().body, "hi\n");
  }
  clock.Advance(HeadMemoryLedger::kHeapReturnDelay);
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_EQ(returns(), 0u);
  constexpr std::uint32_t kHeads = 48;
  {
    const std::vector<TestClient> heads = SendHeads(server, kHeads, LongPartialHead(900));
    ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
      return counts.reading == kHeads && counts.headMemory >= HeadMemoryLedger::kHeapReturnBytes;
    }));
    // Not while they hold it, however long.
    clock.Advance(HeadMemoryLedger::kHeapReturnDelay);
    ASSERT_TRUE(server.Server().WaitForPasses(3));
    EXPECT_EQ(returns(), 0u);
  }
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.reading == 0 && counts.headMemory == 0;
  }));
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_EQ(returns(), 0u);
  ExpectOneHeapReturn(server, clock);
}

// A burst of complete heads whose requests stay in use gives the heap back once, kHeapReturnDelay
// after the requests ended and their records went, never while they are in use.
TEST_F(StillServerTest, TheHeapIsGivenBackOnceAfterABurstOfRequestsInUseEnds) {
  LatchPlugIn& slow = Add<LatchPlugIn>("slow");
  configuration.HeadMemoryBudget = 4 * HeadMemoryLedger::kHeapReturnBytes;
  RunningServer server(configuration, registry);
  const auto returns = [&server] { return server.Server().Snapshot().heapReturns; };
  constexpr std::uint32_t kHeads = 48;
  std::vector<TestClient> held =
      SendHeads(server, kHeads, "GET /slow HTTP/1.1\r\nHost: relay\r\n" + PadLines(760) + "\r\n");
  ASSERT_TRUE(slow.WaitForEntered(static_cast<int>(kHeads)));
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.inUse == kHeads && counts.headMemory >= HeadMemoryLedger::kHeapReturnBytes;
  }));
  clock.Advance(HeadMemoryLedger::kHeapReturnDelay);
  ASSERT_TRUE(server.Server().WaitForPasses(3));
  EXPECT_EQ(returns(), 0u);
  slow.Open();
  for (TestClient& client : held) {
    EXPECT_EQ(client.ReadAnswer().body, "done");
  }
  ASSERT_TRUE(server.Server().WaitUntil([](const TestHTTPServer::Counts& counts) {
    return counts.inUse == 0 && counts.headMemory == 0;
  }));
  ExpectOneHeapReturn(server, clock);
}

// A fake clock for the process that, once armed, moves on by `step` at every reading the pump's
// thread makes (the thread that waits on epoll): as if all the pump does took that long, so that a
// pass's bound on its reads is met at its first look. A test arms it only while it runs the pump a
// pass at a time (TestHTTPServer::RunPasses).
class MovingClock : public FakeClock {
 public:
  void Arm(std::int64_t step) { step_ = step; }
  std::int64_t MonotonicMicroseconds() override {
    if (const std::int64_t step = step_.load();
        step != 0 && std::this_thread::get_id() == pump_.load()) {
      Advance(step);
    }
    return FakeClock::MonotonicMicroseconds();
  }
  int EpollUntil(int epoll, epoll_event* events, int capacity, std::int64_t deadline) override {
    pump_ = std::this_thread::get_id();
    return FakeClock::EpollUntil(epoll, events, capacity, deadline);
  }

 private:
  std::atomic<std::int64_t> step_{0};
  std::atomic<std::thread::id> pump_;
};

struct MovingClockServerTest : HTTPServerTest {
  MovingClock clock;
  const ScopedClock installed{clock};
};

// Sends what the connection's buffers take of `bytes` now, without waiting; answers the count.
std::size_t SendWhatFits(TestClient& client, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::send(client.Socket(), bytes.data() + sent, bytes.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(count);
  }
  return sent;
}

// A request that came whole, a 60 KB head, is read whole in the pass it came in, on a new
// connection and on a kept one, beside connections that always have bytes ready and a pass whose
// reads met their bound at once: its share is read whatever the pass's time, and only what the
// others send past theirs waits for it.
TEST_F(MovingClockServerTest, AHeadThatCameWholeIsReadWholeInItsPassWhateverOthersKeepReady) {
  RunningServer server(configuration, registry);
  TestClient kept(server.Port(), "127.0.100.2");
  kept.Send(Get("/qzmirror/hello.txt"));
  ASSERT_EQ(kept.ReadAnswer().body, "hi\n");
  std::vector<TestClient> crowd;
  crowd.reserve(4);
  for (int i = 1; i <= 4; ++i) {
    crowd.emplace_back(server.Port(), ("127.0." + std::to_string(i) + ".2").c_str());
    crowd.back().Send(LongPartialHead(2));
  }
  ASSERT_TRUE(server.Server().WaitUntil(
      [](const TestHTTPServer::Counts& counts) { return counts.reading == 5; }));
  server.Server().HoldNextPass();
  ASSERT_TRUE(server.Server().WaitUntilHeld());
  const std::string more = PadLines(100);
  for (TestClient& client : crowd) {
    ASSERT_GT(SendWhatFits(client, more), 2u * ReadingHTTPConnection::kReadShareBytes / 3);
  }
  const std::string cookie =
      Get("/qzmirror/hello.txt", "Cookie: c=" + std::string(60'000, 'k') + "\r\n");
  kept.Send(cookie);
  TestClient fresh(server.Port(), "127.0.101.2");
  fresh.Send(cookie);
  clock.Arm(HTTPServer::kMostReadTime);
  // The pass held, which found nothing of theirs yet, and the next, which accepts the new client.
  server.Server().RunPasses(2);
  ASSERT_TRUE(server.Server().WaitUntilHeld());
  clock.Arm(0);
  EXPECT_FALSE(kept.HasNothingArrived());
  EXPECT_FALSE(fresh.HasNothingArrived());
  for (TestClient& client : crowd) {
    EXPECT_TRUE(client.HasNothingArrived());
  }
  server.Server().Release();
  EXPECT_EQ(kept.ReadAnswer().body, "hi\n");
  EXPECT_EQ(fresh.ReadAnswer().body, "hi\n");
}

// Past its share a head is read on only while the pass's reads last less than their bound: a
// head of some hundreds of kilobytes that came at once is read its share, no more, in a pass whose
// reads met their bound at once, and counted as unfinished from that pass on.
TEST_F(MovingClockServerTest, PastItsShareAHeadIsReadOnlyWithinThePasssTime) {
  RunningServer server(configuration, registry);
  TestClient client(server.Port());
  const int wide = 4 << 20;
  ::setsockopt(client.Socket(), SOL_SOCKET, SO_SNDBUF, &wide, sizeof wide);
  client.Send(Get("/qzmirror/hello.txt"));
  ASSERT_EQ(client.ReadAnswer().body, "hi\n");
  server.Server().HoldNextPass();
  ASSERT_TRUE(server.Server().WaitUntilHeld());
  ASSERT_GT(SendWhatFits(client, LongPartialHead(400)), 4 * ReadingHTTPConnection::kReadShareBytes);
  clock.Arm(HTTPServer::kMostReadTime);
  server.Server().RunPasses(2);
  ASSERT_TRUE(server.Server().WaitUntilHeld());
  clock.Arm(0);
  const std::uint64_t counted = server.Server().Snapshot().headMemory;
  EXPECT_GT(counted, ReadingHTTPConnection::kReadShareBytes);
  EXPECT_LT(counted, 2 * ReadingHTTPConnection::kReadShareBytes);
  server.Server().Release();
}

}  // namespace
