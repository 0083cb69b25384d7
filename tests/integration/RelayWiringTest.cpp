// The real VYDRelay's wiring: it answers each plug-in path by its plug-in and logs one request line
// each, keeps the operator commands for a diagnostics session, and hands listed CONNECTs to the EDR
// relay (an EchoEndpoint on 127.0.0.30).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/Relay/EchoEndpoint.h"
#include "tests/fakes/Relay/OwnClientReceiver.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/integration/RoadTestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A request on a new connection from the address, and the answer framed by its length.
ClientAnswer Ask(std::uint16_t port, const std::string& request, const char* from = "127.0.0.2") {
  TestClient client(port, from);
  client.Send(request);
  return client.ReadAnswer();
}

std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: relay\r\n" + headers + "\r\n";
}

// The real VYDRelay in plain mode on a scratch root seeded as `make run` seeds one, with its
// request log in "httplog" and the diagnostics page enabled behind a password.
struct RelayWiringTest : ::testing::Test {
  RelayWiringTest() {
    port = SeedRelayRoot();
    std::filesystem::create_directory(RequestLogFolder());
    Set("HTTPServer", "HttpLogDirectoryPath", RequestLogFolder());
    Set("Diagnostics", "Enable", "1");
    Set("Diagnostics", "Password", "wiring-pw");
  }
  ~RelayWiringTest() override {
    if (relay) {
      relay->Signal(SIGTERM);
      EXPECT_EQ(relay->Finish(), 0);
    }
  }
  static void Set(const char* module, const char* variable, const std::string& value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", module, variable, value));
  }
  void StartRelay() {
    ASSERT_TRUE(StartListeningRelay(relay, ownClient)) << "the relay did not start listening\n"
                                                       << ReadFile(scratch.Path("logfile.txt"));
  }
  std::string RequestLogFolder() const { return scratch.Path("httplog"); }
  // Every line of the request log so far.
  std::vector<std::string> RequestLogLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(RequestLogFolder())) {
      const std::string text = ReadFile(entry.path());
      for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
           start = end + 1) {
        lines.push_back(text.substr(start, end - start));
      }
    }
    return lines;
  }
  // How many lines of the request log end in " {method} {target}".
  std::size_t LinesFor(const std::string& method, const std::string& target) const {
    std::size_t count = 0;
    for (const std::string& line : RequestLogLines()) {
      count += line.ends_with(" " + method + " " + target) ? 1 : 0;
    }
    return count;
  }

  const ScratchDirectory scratch;
  std::uint16_t port = 0;
  OwnClientReceiver ownClient;
  std::optional<RelayProcess> relay;
};

// The whole answer to a GET on a new connection from 127.0.0.2 ("Connection: close").
std::string WholeAnswer(std::uint16_t port, const std::string& target) {
  TestClient client(port);
  client.Send(Get(target, "Connection: close\r\n"));
  return client.ReadToEnd();
}

// What shows that a GET was answered by the plug-in of its path: the status and a text of the head
// or body that the plug-in gives and the file server and the router do not.
struct PlugInAnswer {
  const char* path;
  int status;
  const char* shows;
};

// A bare GET of each path of the relay's plug-in table gets its plug-in's answer, never the 404
// of the file server or of the router, and logs one line in the request log. The
// two plug-ins that serve files answer a bare GET with the file server's own 404, so their rows
// ask for a decoy instead: a file of the downloads folder that is no download (the file server
// would serve it, the download mirror must not) and a site file asked for in the content character
// set (found only by the site plug-in's second reading of the name).
TEST_F(RelayWiringTest, EachPlugInPathGetsItsPlugInsAnswer) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDClient", "PmfEncoding", "IANAName",
                                       "ISO-8859-1"));
  const std::filesystem::path webRoot = WebRootLocation().Text().StdString();
  std::filesystem::create_directories(webRoot / "qzmirror/downloads");
  std::filesystem::create_directories(webRoot / "qzsites");
  WriteFile((webRoot / "qzmirror/decoy.txt").string(), "decoy");
  WriteFile((webRoot / "qzmirror/downloads/decoy.txt").string(), "decoy");
  WriteFile((webRoot / "qzsites/caf\xC3\xA9.txt").string(), "site file of a Latin-1 request");
  StartRelay();
  const PlugInAnswer table[] = {
      {"/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe", 200, "Gather Status Report"},
      {"/qzmirror/downloads/decoy.txt", 404, "404 -- Not Found"},
      {"/key-exchange", 405, "Only POSTs are allowed"},
      {"/manual-key-exchange", 405, "Only POSTs are allowed"},
      {"/update-client-certificate", 400, "Error: no computer ID specified"},
      {"/cgi-bin/qzenterprise/PostFile.exe", 200, "this script only accepts POST operations"},
      {"/retrieve-query-content", 400, "Error: no question ID specified"},
      {"/cgi-bin/qzenterprise/ClientRegister.exe", 200,
       "Error: no query parameters specified -- unknown request type"},
      {"/cgi-bin/qzenterprise/VYDGatherMirror.exe", 200, "\r\nx-vyd-gather-mirror-status: 7\r\n"},
      {"/cgi-bin/qzenterprise/PostResults.exe", 405, "Only HTTP POSTs are allowed."},
      {"/cgi-bin/DownloadRequest", 405, "Only HTTP POSTs are allowed."},
      // The operator check: only the relay's machine or a diagnostics session may ask.
      {"/cgi-bin/qzenterprise/VYDMirrorRequest.exe", 403, "403 -- Forbidden"},
      {"/masthead", 200, "Content-Type: multipart/signed"},
      {"/mailbox-request", 405, "\r\nContent-Length: 0\r\n"},
      {"/notify", 405, "\r\nContent-Length: 0\r\n"},
      {"/relay-status", 405, "\r\nContent-Length: 0\r\n"},
      {"/cgi-bin/qzenterprise/RelayDiagnostics.exe", 200, "name=\"rnd\""},
      {"/qzsites/caf%E9.txt", 200, "\r\n\r\nsite file of a Latin-1 request"},
  };
  // The file server serves the decoy where no plug-in takes the path.
  EXPECT_THAT(WholeAnswer(port, "/qzmirror/decoy.txt"), HasSubstr("\r\n\r\ndecoy"));
  for (const PlugInAnswer& row : table) {
    SCOPED_TRACE(row.path);
    const std::string answer = WholeAnswer(port, row.path);
    // The gather mirror's status line has no reason phrase, as its peers read it.
    EXPECT_EQ(std::atoi(answer.c_str() + answer.find(' ') + 1), row.status) << answer;
    EXPECT_THAT(answer, HasSubstr(row.shows));
  }
  for (const PlugInAnswer& row : table) {
    EXPECT_EQ(LinesFor("GET", row.path), 1u) << row.path;
  }
  // And no other line: the rows and the decoy's control.
  EXPECT_EQ(RequestLogLines().size(), std::size(table) + 1);
}

// An HTTP/1.0 client reads its answer to the end of the stream: the answers of the relay's
// plug-ins to such a request without "Connection: close" say it closes, and the relay closes.
TEST_F(RelayWiringTest, HTTP10ClientsGetTheCloseTheyReadTo) {
  StartRelay();
  for (const char* path : {"/masthead", "/rd", "/cgi-bin/qzenterprise/ClientRegister.exe"}) {
    SCOPED_TRACE(path);
    TestClient client(port);
    client.Send(std::string("GET ") + path + " HTTP/1.0\r\nHost: relay\r\n\r\n");
    const std::string answer = client.ReadToEnd();
    EXPECT_TRUE(client.IsClosedByServer()) << answer;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, HasSubstr("\r\nConnection: close\r\n"));
  }
}

// A POST head that declares `bytes` of body, with the extra header lines.
std::string PostHead(const std::string& target, std::uint64_t bytes,
                     const std::string& headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
         std::to_string(bytes) + "\r\n" + headers + "\r\n";
}

// What the relay promises a client whose request it will not take, on a loaded machine: well
// within the 10 s a wait for the body would take.
constexpr std::chrono::seconds kPromptAnswer{5};

// A head that declares a body longer than its road takes, and sends nothing more, is answered 413
// within a few seconds, where a wait for its body would end in a 408 ten seconds later: on every
// road that takes a body, by the road's own bound (a JSON request's 1 MiB, a key exchange's 1 MiB,
// the report buffer's size, what the fast results queue could ever hold) or the server's body size
// limit (100 MB; a file upload's chunk too), each with the status's reason and the limit's text,
// the connection closed, the request in the request log.
TEST_F(RelayWiringTest, EveryRoadAnswersABodyPastItsLimitFromTheHead) {
  StartRelay();
  const std::string text =
      "The request cannot be fulfilled because the maximum size for the HTTP body has been "
      "reached.";
  const struct {
    std::string target;
    std::uint64_t declared;
    std::string headers;
    std::string body;
  } roads[] = {
      {"/cgi-bin/qzenterprise/PostResults.exe", 1ull << 30, "", text},
      {"/PostResults", 1ull << 30,
       "Content-Type: application/x-tarvok-itclient-query\r\n", text},
      {"/mailbox-request", 2 << 20, "", text},
      {"/notify", 2 << 20, "", text},
      {"/relay-status", 2 << 20, "", text},
      {"/key-exchange", 2 << 20, "", text},
      {"/cgi-bin/qzenterprise/PostFile.exe", 1ull << 30, "", text},
      {"/rd", 1ull << 30, "", text},
      {"/qzmirror/decoy.txt", 1ull << 30, "", text},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.target);
    TestClient client(port);
    const auto asked = std::chrono::steady_clock::now();
    client.Send(PostHead(road.target, road.declared, road.headers));
    const ClientAnswer answer = client.ReadAnswer();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kPromptAnswer);
    EXPECT_EQ(answer.status, 413) << answer.head;
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n"))
        << answer.head;
    EXPECT_EQ(answer.body, road.body);
    EXPECT_TRUE(client.IsClosedByServer());
  }
  for (const auto& road : roads) {
    EXPECT_EQ(LinesFor("POST", road.target), 1u) << road.target;
  }
}

// A client that says "Expect: 100-continue" waits for the go-ahead before it sends its body, as
// curl does for a body of more than 1 MiB: it is told "100 Continue" within a few seconds,
// without waiting out its own patience, and its 2 MB form is read and answered.
TEST_F(RelayWiringTest, AClientThatWaitsForTheGoAheadIsToldToContinue) {
  StartRelay();
  // No login in it: the page answers with its login form once the form is read.
  const std::string form = "note=" + std::string(2'000'000, 'n');
  TestClient client(port);
  const auto asked = std::chrono::steady_clock::now();
  client.Send(PostHead("/rd", form.size(),
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Expect: 100-continue\r\n"));
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string told(kContinue.size(), '\0');
  ASSERT_EQ(::recv(client.Socket(), told.data(), told.size(), MSG_WAITALL),
            static_cast<ssize_t>(told.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kPromptAnswer);
  EXPECT_EQ(told, kContinue);
  client.Send(form);
  const ClientAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, HasSubstr("name=\"rnd\""));
}

// The command and argument of a "VYD10" client datagram; command -1 for another datagram.
std::pair<int, std::uint32_t> CommandOf(const std::string& datagram) {
  const auto number = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      value = (value << 8) | static_cast<unsigned char>(datagram[i]);
    }
    return value;
  };
  if (datagram.size() != 21 || !datagram.starts_with("VYD10")) {
    return {-1, 0};
  }
  return {static_cast<int>(number(9)), number(13)};
}

// The value the answer's "Set-Cookie" gives the cookie, empty without one.
std::string CookieValue(const ClientAnswer& answer, const std::string& name) {
  std::smatch match;
  const std::string header = answer.Header("Set-Cookie");
  return std::regex_search(header, match, std::regex(name + "=([^;]*)")) ? match[1].str()
                                                                         : std::string();
}

// Two of the operator's commands: a gather of every site, and a wake for every client whose
// argument tells the datagrams of one request from another's.
constexpr char kGatherAll[] = "/cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-gatherall";
std::string NotifyAll(int argument) {
  return "/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=NotifyAllClients&Body=WakeFromDeepSleep"
         "&Argument=" +
         std::to_string(argument);
}

// The argument of the first wake datagram that reaches the relay's own client; -1 when none came
// within a minute.
std::int64_t NextWakeArgument(OwnClientReceiver& ownClient);

// The operator's commands are refused to a client on 127.0.0.2 (also with a cookie the relay never
// handed out) and carried out for the same client once it shows the cookie of a diagnostics
// session, which a login on the relay's own machine opened. The notification that the refused
// request asked for never reaches a client; the admitted one does.
TEST_F(RelayWiringTest, OperatorCommandsNeedADiagnosticsSession) {
  StartRelay();
  const std::string gatherAll = kGatherAll;
  const auto notifyAll = NotifyAll;
  for (const std::string cookie : {"", "Cookie: VYDRelayDiagnosticsSession=forged\r\n"}) {
    SCOPED_TRACE(cookie);
    const ClientAnswer gather = Ask(port, Get(gatherAll, cookie));
    EXPECT_EQ(gather.status, 403);
    EXPECT_EQ(gather.body, "Operator access required.");
    EXPECT_EQ(Ask(port, Get(notifyAll(1), cookie)).status, 403);
  }

  const ClientAnswer form = Ask(port, Get("/rd"), "127.0.0.1");
  std::smatch token;
  ASSERT_TRUE(std::regex_search(form.body, token, std::regex("name=\"rnd\" value=\"([^\"]*)\"")))
      << form.body;
  const std::string login = "password=wiring-pw&rnd=" +
                            std::regex_replace(token[1].str(), std::regex("\\+"), "%2B");
  const ClientAnswer loggedIn =
      Ask(port,
          "POST /rd HTTP/1.1\r\nHost: relay\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: " +
              std::to_string(login.size()) + "\r\n\r\n" + login,
          "127.0.0.1");
  const std::string session = CookieValue(loggedIn, "VYDRelayDiagnosticsSession");
  ASSERT_FALSE(session.empty()) << loggedIn.head;

  const std::string cookie = "Cookie: VYDRelayDiagnosticsSession=" + session + "\r\n";
  const ClientAnswer gather = Ask(port, Get(gatherAll, cookie));
  EXPECT_EQ(gather.status, 200) << gather.head << "\n" << gather.body;
  const ClientAnswer notify = Ask(port, Get(notifyAll(2), cookie));
  EXPECT_EQ(notify.status, 200);
  EXPECT_EQ(notify.body, "Success\r\n1\r\n");
  // The relay's own client, registered at 127.0.0.1, is told to wake; the first such datagram is
  // the admitted request's.
  EXPECT_EQ(NextWakeArgument(ownClient), 2);
}

std::int64_t NextWakeArgument(OwnClientReceiver& ownClient) {
  for (;;) {
    const std::string datagram = ownClient.Receive();
    if (datagram.empty()) {
      return -1;
    }
    const std::pair<int, std::uint32_t> command = CommandOf(datagram);
    if (command.first == 22) {
      return command.second;
    }
  }
}

// Without a diagnostics password the operator is whoever works on the relay's own machine: the
// operator's commands are refused to a client on 127.0.0.2 and carried out for one on 127.0.0.1
// (this test's process, apart from the relay's).
TEST_F(RelayWiringTest, WithoutAPasswordTheOperatorIsOnTheRelaysOwnMachine) {
  Set("Diagnostics", "Password", "");
  StartRelay();
  const ClientAnswer gather = Ask(port, Get(kGatherAll), "127.0.0.2");
  EXPECT_EQ(gather.status, 403);
  EXPECT_EQ(gather.body, "Operator access required.");
  EXPECT_EQ(Ask(port, Get(NotifyAll(3)), "127.0.0.2").status, 403);
  EXPECT_EQ(Ask(port, Get("/rd"), "127.0.0.2").status, 403);

  EXPECT_EQ(Ask(port, Get(kGatherAll), "127.0.0.1").status, 200);
  const ClientAnswer notify = Ask(port, Get(NotifyAll(4)), "127.0.0.1");
  EXPECT_EQ(notify.status, 200);
  EXPECT_EQ(notify.body, "Success\r\n1\r\n");
  EXPECT_EQ(NextWakeArgument(ownClient), 4);
  EXPECT_THAT(Ask(port, Get("/rd"), "127.0.0.1").body, HasSubstr("Gather All Sites"));
}

// The "rnd" of a login form; empty when the page holds none.
std::string LoginToken(const ClientAnswer& form) {
  std::smatch token;
  return std::regex_search(form.body, token, std::regex("name=\"rnd\" value=\"([^\"]*)\""))
             ? token[1].str()
             : std::string();
}

// The login form posted with the password and the token, each encoded as a browser does.
std::string PostLogin(const std::string& password, const std::string& token) {
  const auto encoded = [](const std::string& text) {
    std::string form;
    for (const char c : text) {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
      form += std::isalnum(static_cast<unsigned char>(c)) != 0 ? std::string(1, c) : escape;
    }
    return form;
  };
  const std::string login = "password=" + encoded(password) + "&rnd=" + encoded(token);
  return "POST /rd HTTP/1.1\r\nHost: relay\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(login.size()) + "\r\n\r\n" + login;
}

// A thousand login forms fetched from 127.0.0.3 spoil nothing: the administrator on the relay's
// own machine (127.0.0.1, where a password is taken over plain HTTP) logs in with the form it
// fetched before them. Its token is good once; a wrong password and, after five of them, a
// blocked address say so on the form they get back.
TEST_F(RelayWiringTest, NoFloodOfLoginFormsSpoilsAnAdministratorsLogin) {
  StartRelay();
  const char* const administrator = "127.0.0.1";
  const std::string token = LoginToken(Ask(port, Get("/rd"), administrator));
  ASSERT_FALSE(token.empty());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(LoginToken(Ask(port, Get("/rd"), "127.0.0.3")).empty()) << i;
  }
  const ClientAnswer loggedIn = Ask(port, PostLogin("wiring-pw", token), administrator);
  EXPECT_FALSE(CookieValue(loggedIn, "VYDRelayDiagnosticsSession").empty()) << loggedIn.head;

  const ClientAnswer reused = Ask(port, PostLogin("wiring-pw", token), administrator);
  EXPECT_EQ(reused.Header("Set-Cookie"), "");
  EXPECT_FALSE(LoginToken(reused).empty());

  const auto attempt = [&](const std::string& password) {
    return Ask(port, PostLogin(password, LoginToken(Ask(port, Get("/rd"), administrator))),
               administrator);
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(attempt("wrong").body, HasSubstr("<p>Wrong password.</p>")) << i;
  }
  const ClientAnswer blocked = attempt("wiring-pw");
  EXPECT_THAT(blocked.body, HasSubstr("<p>Too many failed logins; try again later.</p>"));
  EXPECT_EQ(blocked.Header("Set-Cookie"), "");
}

// With the EDR relay enabled, a CONNECT from a client of "AllowedClientSubnets" to the listed
// endpoint is answered "200 OK" and tunnelled, unlogged; one to an unlisted port of the same host
// gets the server's 404 and reaches nothing.
TEST_F(RelayWiringTest, TheEDRRelayTunnelsListedConnects) {
  EchoEndpoint listed(EchoEndpoint::Mode::kEcho, "127.0.0.30");
  EchoEndpoint unlisted(EchoEndpoint::Mode::kEcho, "127.0.0.30");
  const std::string target = "127.0.0.30:" + std::to_string(listed.Port());
  const std::string other = "127.0.0.30:" + std::to_string(unlisted.Port());
  Set("EDR", "IsEnabled", "1");
  Set("EDR", "ConnectList", target);
  Set("EDR", "AllowedClientSubnets", "127.0.0.2/32");
  StartRelay();
  {
    TestClient client(port);
    client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
    std::string answer;
    char buffer[64];
    while (answer.size() < ok.size() + 4) {
      const ssize_t count = ::recv(client.Socket(), buffer, sizeof buffer, 0);
      ASSERT_GT(count, 0) << answer;
      answer.append(buffer, static_cast<std::size_t>(count));
      if (answer == ok) {
        client.Send("ping");
      }
    }
    EXPECT_EQ(answer, ok + "ping");
    EXPECT_TRUE(listed.WaitFor(0, 4));
    EXPECT_EQ(listed.Received(0), "ping");
  }
  const ClientAnswer refused =
      Ask(port, "CONNECT " + other + " HTTP/1.1\r\nHost: " + other + "\r\n\r\n");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(unlisted.Connections(), 0);
  // A request after them is logged, so the log is written; the tunnel left no line.
  const std::string version = "/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=Version";
  EXPECT_EQ(Ask(port, Get(version)).status, 200);
  EXPECT_EQ(LinesFor("GET", version), 1u);
  for (const std::string& line : RequestLogLines()) {
    EXPECT_THAT(line, Not(HasSubstr("CONNECT"))) << line;
  }
}

// With the EDR relay off, the listed endpoint is no tunnel: the server answers 404 itself.
TEST_F(RelayWiringTest, WithoutTheEDRRelayNoConnectTunnels) {
  EchoEndpoint listed(EchoEndpoint::Mode::kEcho, "127.0.0.30");
  const std::string target = "127.0.0.30:" + std::to_string(listed.Port());
  Set("EDR", "IsEnabled", "0");
  Set("EDR", "ConnectList", target);
  Set("EDR", "AllowedClientSubnets", "127.0.0.2/32");
  StartRelay();
  EXPECT_EQ(Ask(port, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n").status,
            404);
  EXPECT_EQ(listed.Connections(), 0);
}

// A console upload of `bytes` named `name`, as one chunk ("Connection: close").
std::string ConsoleUpload(const std::string& name, const std::string& sha1,
                          const std::string& bytes) {
  return "POST /cgi-bin/qzenterprise/PostFile.exe?sha1=" + sha1 + "&wwwname=" + name + "&range=0," +
         std::to_string(bytes.size() - 1) + "," + std::to_string(bytes.size()) +
         " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
         std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
}

// A console upload is stored only for the relay's own agent, which the kernel names by the account
// that owns the loopback peer's socket: this test's own account on 127.0.0.1 (a process apart from
// the relay's). A client on 127.0.0.2, and another account's on 127.0.0.1 (that row needs root),
// get "Invalid operation" and store nothing.
TEST_F(RelayWiringTest, ConsoleUploadsComeFromTheRelaysOwnAgentAlone) {
  Set("UploadManager", "AllowConsoleUploads", "1");
  StartRelay();
  const std::filesystem::path uploads =
      std::filesystem::path(WebRootLocation().Text().StdString()) / "Uploads";
  const std::string good = "fc19318dd13128ce14344d066510a982269c241b";  // "good"
  const std::string other = "d0941e68da8f38151ff86a61fc59f7c5cf9fcaa2";  // "other"
  {
    TestClient stranger(port, "127.0.0.2");
    stranger.Send(ConsoleUpload("other.txt", other, "other"));
    const std::string answer = stranger.ReadToEnd();
    EXPECT_THAT(answer, HasSubstr("Invalid operation"));
    EXPECT_THAT(answer, Not(HasSubstr("Success")));
  }
  {
    TestClient agent(port, "127.0.0.1");
    agent.Send(ConsoleUpload("good.txt", good, "good"));
    EXPECT_THAT(agent.ReadToEnd(), HasSubstr("Success=4"));
  }
  EXPECT_TRUE(std::filesystem::exists(uploads / good / "good.txt"));
  EXPECT_FALSE(std::filesystem::exists(uploads / other));

  const passwd* const nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "the row of another local account needs root and an account \"nobody\"";
  }
  TestClient neighbour(ConnectAsAccount(port, nobody->pw_uid));
  neighbour.Send(ConsoleUpload("other.txt", other, "other"));
  EXPECT_THAT(neighbour.ReadToEnd(), HasSubstr("Invalid operation"));
  EXPECT_FALSE(std::filesystem::exists(uploads / other));
}

// The tunnel never leads back into the relay's own machine. The relay shows its diagnostics page
// without a password to a loopback peer and takes console uploads from its own agent (both shown
// first, asked from 127.0.0.1 by this test's own account); a client from 127.0.0.2 that may tunnel
// asks for the same through a CONNECT to the relay's own port, listed as a literal: the tunnel is
// refused, so neither reaches the relay. A NUL in a CONNECT target, which name resolution would
// cut to "0.0.0.0" (the loopback) while the connect list matched the rest, is the server's 400,
// and the listener on the listed port never sees a connection.
TEST_F(RelayWiringTest, TheTunnelNeverLeadsBackIntoTheRelay) {
  using namespace std::string_literals;
  EchoEndpoint loopback(EchoEndpoint::Mode::kEcho, "127.0.0.1");
  const std::string listed = std::to_string(loopback.Port());
  const std::string self = "127.0.0.1:" + std::to_string(port);
  Set("EDR", "IsEnabled", "1");
  Set("EDR", "ConnectList", self + ";b.example:" + listed);
  Set("EDR", "AllowedClientSubnets", "127.0.0.2/32");
  Set("Diagnostics", "Password", "");
  Set("UploadManager", "AllowConsoleUploads", "1");
  StartRelay();
  const std::filesystem::path uploads =
      std::filesystem::path(WebRootLocation().Text().StdString()) / "Uploads";

  const ClientAnswer page = Ask(port, Get("/rd"), "127.0.0.1");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Gather All Sites"));
  {
    TestClient agent(port, "127.0.0.1");
    agent.Send(ConsoleUpload("good.txt", "fc19318dd13128ce14344d066510a982269c241b", "good"));
    EXPECT_THAT(agent.ReadToEnd(), HasSubstr("Success=4"));
    EXPECT_TRUE(std::filesystem::exists(uploads / "fc19318dd13128ce14344d066510a982269c241b"));
  }

  // What a client reads through the would-be tunnel (the head of any answer the relay gave it).
  const std::string connect = "CONNECT " + self + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n";
  const std::string refused = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  {
    TestClient client(port);
    client.Send(connect + Get("/rd", "Connection: close\r\n"));
    EXPECT_EQ(client.ReadToEnd().substr(0, 256), refused);
  }
  {
    TestClient client(port);
    client.Send(connect +
                ConsoleUpload("evil.txt", "b653891162a040e1bfe6e436bdcd93827e0c56e5", "evil"));
    EXPECT_EQ(client.ReadToEnd().substr(0, 256), refused);
  }
  EXPECT_FALSE(std::filesystem::exists(uploads / "b653891162a040e1bfe6e436bdcd93827e0c56e5"));

  for (const std::string& request : {
           "CONNECT 0.0.0.0\0.b.example:"s + listed + " HTTP/1.1\r\nHost: 0.0.0.0\0.b.example:"s +
               listed + "\r\n\r\nping",
           "CONNECT a.b.example:"s + listed + " HTTP/1.1\r\nHost: 0.0.0.0\0.b.example:"s + listed +
               "\r\n\r\nping",
       }) {
    TestClient client(port);
    client.Send(request);
    EXPECT_THAT(client.ReadToEnd(), ::testing::StartsWith("HTTP/1.1 400 "));
    EXPECT_TRUE(client.IsClosedByServer());
  }
  EXPECT_EQ(loopback.Connections(), 0);
}

// A relay whose parent settings name its own port calls no parent, from its start on:
// registrations are answered as by a relay with no parent (503 "No parent relay is configured"), a
// report stays buffered, a gather fails; nothing comes back into the relay from itself, and each
// setting is named once in the log however often its road is taken.
TEST_F(RelayWiringTest, AParentURLThatNamesTheRelayIsNeverCalled) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const struct {
    const char* application;
    const char* module;
    std::string url;
  } parents[] = {
      {"Dazovevari Ruruvo", "ClientRegister", self + "/cgi-bin/qzenterprise/clientregister.exe"},
      {"VYDRelay", "PostResults", self + "/cgi-bin/qzenterprise/PostResults.exe"},
      {"VYDGather", "Comm", self + "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather"},
  };
  for (const auto& parent : parents) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, parent.application, parent.module,
                                         "ParentRelayURL", parent.url));
  }
  Set("PostResults", "ResultTimeLimit", "1");
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Mirror",
                                       "InactiveLoopDelayMilliseconds", "100"));
  StartRelay();

  const std::string registration =
      "/cgi-bin/qzenterprise/clientregister.exe?RequestType=RegisterMe&ClientVersion=9.6&Body=0";
  for (int i = 0; i < 3; ++i) {
    const auto answer = Ask(port, Get(registration, "Connection: close\r\n"));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "No parent relay is configured");
  }
  EXPECT_EQ(Ask(port,
                "POST /cgi-bin/qzenterprise/PostResults.exe HTTP/1.1\r\nHost: relay\r\n"
                "Content-Length: 6\r\nConnection: close\r\n\r\nreport")
                .status,
            200);
  const std::string gather =
      "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather?url=" +
      URLEncodeText(UText<UTF8>(kDevelopmentGatherURL), URLUnreservedChars()).Text().StdString();
  // The question queues a gather of the site, which the line of its setting shows below.
  Ask(port, Get(gather, "Connection: close\r\n"));

  const std::string log = scratch.Path("logfile.txt");
  const std::string names[] = {"_Dazovevari Ruruvo_ClientRegister_ParentRelayURL",
                               "_VYDRelay_PostResults_ParentRelayURL",
                               "_VYDGather_Comm_ParentRelayURL"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // The policy's own line, not the roads' lines that quote the failure.
    const std::string line = " - No parent relay is configured: " + names[i] +
                             " names this relay (" + parents[i].url + ")\r\n";
    ASSERT_TRUE(WaitForFileToHold(log, line)) << ReadFile(log);
    const std::string text = ReadFile(log);
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << line;
  }
  // Nothing dialled the relay itself, not even before it listened (its gather's first test of
  // the connection comes at once).
  EXPECT_THAT(ReadFile(log), ::testing::Not(::testing::HasSubstr(
                                 "Exchange with the parent relay at " + self)));
  // The clients' five requests, and none of the relay's own.
  EXPECT_EQ(LinesFor("GET", registration), 3u);
  EXPECT_EQ(RequestLogLines().size(), 5u);
  std::size_t kept = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(scratch.Path("server/ZolverData/BufferDir"))) {
    kept += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_GE(kept, 1u) << "the report waits for a parent";
}

// The spellings of a path that name the same resource: each turns the plain path's segments into
// another form that a URI's normalisation gives back as the plain path.
struct Spelling {
  const char* name;
  std::string (*spell)(const std::vector<std::string>& segments, const std::string& authority);
};

// "%" and the byte in hexadecimal, lower case when `lower`.
std::string Escape(char byte, bool lower) {
  char text[4];
  std::snprintf(text, sizeof text, lower ? "%%%02x" : "%%%02X", static_cast<unsigned char>(byte));
  return text;
}

std::string Joined(const std::vector<std::string>& segments, const std::string& before) {
  std::string path;
  for (const std::string& segment : segments) {
    path += "/" + before + segment;
  }
  return path;
}

const Spelling kSpellings[] = {
    {"AsWritten", [](const auto& s, const auto&) { return Joined(s, ""); }},
    {"DotSegments", [](const auto& s, const auto&) { return Joined(s, "./"); }},
    {"EmptySegments", [](const auto& s, const auto&) { return Joined(s, "/").substr(1); }},
    {"LeadingEmptySegment", [](const auto& s, const auto&) { return "/" + Joined(s, ""); }},
    {"ParentSegments", [](const auto& s, const auto&) { return Joined(s, "up/../"); }},
    {"EscapedDots", [](const auto& s, const auto&) { return Joined(s, "%2e/%2E/"); }},
    {"EscapedParents", [](const auto& s, const auto&) { return Joined(s, "up/%2e%2E/up/.%2e/"); }},
    {"EscapedUnreservedBytes",
     [](const auto& s, const auto&) {
       std::string path;
       bool lower = false;
       for (const std::string& segment : s) {
         path += "/";
         for (const char byte : segment) {
           path += Escape(byte, lower = !lower);
         }
       }
       return path;
     }},
    {"EscapedFirstBytes",
     [](const auto& s, const auto&) {
       std::string path;
       for (const std::string& segment : s) {
         path += "/" + Escape(segment[0], true) + segment.substr(1);
       }
       return path;
     }},
    {"AbsoluteForm", [](const auto& s, const auto& a) { return "http://" + a + Joined(s, ""); }},
    {"AbsoluteFormWithDotSegments",
     [](const auto& s, const auto& a) { return "http://" + a + Joined(s, ".//%2E/"); }},
    {"EveryFormAtOnce",
     [](const auto& s, const auto&) {
       return "/." + Joined(s, "up/up/%2E%2e/..//./") + "?x=/../y";
     }},
};

// What a GET of the target answered: its status and whether its body is the file's bytes.
struct Served {
  int status = 0;
  bool bytes = false;
};

// Every spelling of a path that a URI normalises to the same path reaches what the plain path
// reaches, on every road: a download in progress is served under none (its folder, like every
// file of the downloads folder that is no cached download, is the download mirror's, which serves
// verified cache files only), while a static file, a site file and a cached download are served
// under each.
TEST_F(RelayWiringTest, EverySpellingOfAPathIsServedAsThePlainPathIs) {
  const std::filesystem::path webRoot = WebRootLocation().Text().StdString();
  const std::string digest = "a9993e364706816aba3e25717850c26c9cd0d89d";  // SHA-1 of "abc"
  const struct {
    std::vector<std::string> segments;
    std::string bytes;
    bool served;
  } paths[] = {
      {{"qzmirror", "downloads", "ActiveDownloads", "dynamic_" + std::string(40, 'a')},
       "unverified bytes of a download in progress", false},
      {{"qzmirror", "downloads", "notes.txt"}, "a file of the downloads folder", false},
      {{"qzmirror", "decoy.txt"}, "a static file", true},
      {{"qzsites", "site.txt"}, "a site file", true},
      {{"qzmirror", "downloads", "sha1", digest}, "abc", true},
  };
  for (const auto& path : paths) {
    std::filesystem::path file = webRoot;
    for (const std::string& segment : path.segments) {
      file /= segment;
    }
    std::filesystem::create_directories(file.parent_path());
    WriteFile(file.string(), path.bytes);
  }
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Download",
                                       "CacheSynchronizeIntervalSeconds", "1"));
  StartRelay();
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  const auto get = [&](const std::string& target, const std::string& bytes) {
    const ClientAnswer answer = Ask(port, Get(target, "Connection: close\r\n"));
    return Served{answer.status, answer.body == bytes};
  };
  // The cache takes the file in at its next synchronisation.
  ASSERT_TRUE(WaitFor([&] { return get("/qzmirror/downloads/sha1/" + digest, "abc").bytes; }));

  for (const auto& path : paths) {
    for (const Spelling& spelling : kSpellings) {
      const std::string target = spelling.spell(path.segments, authority);
      SCOPED_TRACE(std::string(spelling.name) + ": " + target);
      const Served served = get(target, path.bytes);
      if (path.served) {
        EXPECT_EQ(served.status, 200);
        EXPECT_TRUE(served.bytes);
      } else {
        EXPECT_FALSE(served.bytes);
        EXPECT_THAT(served.status, ::testing::AnyOf(400, 404)) << target;
      }
    }
  }
}

}  // namespace
