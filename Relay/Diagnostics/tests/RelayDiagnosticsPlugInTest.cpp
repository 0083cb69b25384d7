#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Relay/Diagnostics/DiagnosticsFiles.h"
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/Diagnostics/RelayDiagnosticsPlugIn.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "tests/fakes/HTTP/AskOverTLS.h"
#include "tests/fakes/Interfaces/FakeSiteIDLimit.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/PKI/TLSTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "tests/fakes/HTTP/OtherProgramPeers.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScopedClock.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::int64_t kSecond = kMicrosecondsPerSecond;
constexpr char kDisabledPage[] =
    "<html>\t<head><title>RelayDiagnostics page is not enabled</title></head>\t<body>"
    "RelayDiagnostics is not enabled.<br>To enable RelayDiagnostics and optionally set a password "
    "to protect the page, see Tarvok Official Documentation.</body></html>";
constexpr char kPageStart[] = "<HTML><HEAD><TITLE>Relay Diagnostics</TITLE>";

void SetDiagnostics(const char* variable, const std::string& value) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Diagnostics", variable, value));
}

// The "rnd" of a login form, empty when the text is none.
std::string LoginToken(const std::string& page) {
  std::smatch match;
  const std::regex rnd("name=\"rnd\" value=\"([^\"]*)\"");
  return std::regex_search(page, match, rnd) ? match[1].str() : std::string();
}

// A form field's value as a browser sends it.
std::string FormValue(const std::string& text) {
  std::string encoded;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      encoded += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
      encoded += escape;
    }
  }
  return encoded;
}

// The login form with the token and, when given, the notice of the last login's failure.
std::string LoginForm(const std::string& token, const std::string& notice = "") {
  return "<html><head>\t<title>Relay Diagnostics Login page</title></head><body>\t<form "
         "action=\"/rd\" method=\"POST\">\t\t" +
         (notice.empty() ? std::string() : "<p>" + notice + "</p>\t\t") +
         "Please, enter the password to access the Relay "
         "Diagnostics page:\t\t<br />\t\t<input type=\"password\" placeholder=\"Password\" "
         "name=\"password\" />\t\t<br />\t\t<input type=\"submit\" value=\"Login\" />\t\t<input "
         "type=\"hidden\" name=\"rnd\" value=\"" +
         token + "\" />\t</form></body></html>";
}

// The plug-in over the page's components on a scratch root: the relay has a storage path, the
// page is enabled and, unless a test says otherwise, the password is "pw" in its stored form.
struct DiagnosticsPlugInTest : ::testing::Test, LoopbackRequestFixture {
  DiagnosticsPlugInTest() {
    StartOpenSSLForTest();
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", scratch.Path("storage")));
    SetDiagnostics("Enable", "1");
    SetDiagnostics("Password", ProtectSettingValue("pw").Text().StdString());
    configuration.ServerRootPath = scratch.Location("www");
  }

  // The store and the plug-in, made once the settings are in place.
  RelayDiagnosticsPlugIn& PlugIn() {
    if (!plugIn) {
      siteMap = std::make_unique<URLToGatherIDMap>(scratch.Location("inbox"), siteIDLimit);
      sessions = std::make_unique<DiagnosticsSessionStore>(ownPeers);
      plugIn = std::make_unique<RelayDiagnosticsPlugIn>(
          gatherOptions, downloadSettings, reportSettings, postFileOptions, configuration,
          *siteMap, usage, *sessions, nullptr, queries, results);
    }
    return *plugIn;
  }

  ClientAnswer Send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& headers = "", const char* from = "127.0.0.2") {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client,
        method + " " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
        from);
    PlugIn().RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }

  // Logs in from the loopback address of the relay's own machine over plain HTTP; the cookie
  // header of the session.
  std::string LogIn(const char* from = "127.0.0.1") {
    const std::string token = LoginToken(Send("GET", "/rd", "", "", from).body);
    const ClientAnswer answer = Send("POST", "/rd", "password=pw&rnd=" + FormValue(token), "", from);
    EXPECT_THAT(answer.body, HasSubstr(kPageStart));
    std::smatch match;
    const std::string setCookie = answer.Header("Set-Cookie");
    EXPECT_TRUE(std::regex_search(setCookie, match, std::regex("^([^=]+=\"[^\"]+\")")));
    return "Cookie: " + match[1].str() + "\r\n";
  }

  void FillQueues() {
    FastQuery query;
    query.queryId = 3;
    query.queryBody = "q";
    queries.Add(query);
    results.Append(QueryResultEntry{1, "result"});
  }

  GatherOptionsManager gatherOptions;
  DownloadSettings downloadSettings;
  ReportSettings reportSettings;
  PostFileOptionsManager postFileOptions;
  BufferDirectoryUsage usage;
  QueryStore queries;
  const ConfiguredBodySizeLimit bodyLimit;
  QueryResultQueue results{bodyLimit};
  // The test's clients play programs of the relay's machine, not the relay itself.
  OtherProgramPeers ownPeers;
  FakeSiteIDLimit siteIDLimit{100};
  std::unique_ptr<URLToGatherIDMap> siteMap;
  std::unique_ptr<DiagnosticsSessionStore> sessions;
  std::unique_ptr<RelayDiagnosticsPlugIn> plugIn;
};

// Disabled, every path and method gets the same page, login or not, and the queues stay.
TEST_F(DiagnosticsPlugInTest, DisabledEveryRequestGetsTheNotEnabledPage) {
  const std::string cookie = LogIn();
  SetDiagnostics("Enable", "0");
  FillQueues();
  for (const char* path : {"/cgi-bin/qzenterprise/RelayDiagnostics.exe", "/rd", "/cleanQC",
                           "/rd/cleanQC"}) {
    for (const char* method : {"GET", "POST"}) {
      for (const std::string& extra : {std::string(), cookie}) {
        SCOPED_TRACE(std::string(method) + " " + path + " " + extra);
        const ClientAnswer answer = Send(method, path, "password=pw&rnd=x", extra);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.Header("Content-Type"), "text/html");
        EXPECT_EQ(answer.body, kDisabledPage);
      }
    }
  }
  EXPECT_EQ(queries.TotalBytes(), 1u);
  EXPECT_GT(results.TotalBytes(), 0u);
}

// The login form carries a fresh token each time; a token works once, only when issued and only
// while fresh, and never becomes the session's cookie.
TEST_F(DiagnosticsPlugInTest, ALoginTakesOnlyAnIssuedFreshToken) {
  FakeClock clock(1'717'581'600 * kSecond);
  const ScopedClock installed(clock);
  clock.SetAdvanceOnWait(true);
  const ClientAnswer form = Send("GET", "/rd", "", "", "127.0.0.1");
  const std::string token = LoginToken(form.body);
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.Header("Content-Type"), "text/html");
  EXPECT_EQ(form.body, LoginForm(token));
  EXPECT_EQ(token.size(), 112u);
  EXPECT_NE(LoginToken(Send("GET", "/rd", "", "", "127.0.0.1").body), token);

  const ClientAnswer page = Send("POST", "/rd", "password=pw&rnd=" + FormValue(token), "", "127.0.0.1");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(kPageStart));
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
  std::smatch match;
  const std::string setCookie = page.Header("Set-Cookie");
  ASSERT_TRUE(std::regex_match(
      setCookie, match,
      std::regex("VYDRelayDiagnosticsSession=\"([A-Za-z0-9+/]{27})\";HttpOnly;SameSite=Strict;"
                 "Max-Age=600;Expires=Wed, 05 Jun 2024 10:10:00 GMT;")));
  EXPECT_NE(match[1].str(), token);

  const std::string stale = LoginToken(Send("GET", "/rd", "", "", "127.0.0.1").body);
  clock.Advance(601 * kSecond);
  for (const std::string& rnd :
       {token, std::string("4SnyfFEDvFzES83woV4WDURQZv8"), std::string(129, 'a'), stale,
        std::string()}) {
    SCOPED_TRACE(rnd);
    const ClientAnswer refused = Send("POST", "/rd", "password=pw&rnd=" + FormValue(rnd), "", "127.0.0.1");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, LoginForm(LoginToken(refused.body)));
    EXPECT_EQ(refused.Header("Set-Cookie"), "");
  }
  EXPECT_THAT(clock.WaitLengths(), Not(Contains(kSecond)));
}

// The cookie keeps the session for 600 s; a name in another case is not the cookie; the 101st
// login drops the oldest session.
TEST_F(DiagnosticsPlugInTest, SessionsLastSixHundredSeconds) {
  FakeClock clock(1'717'581'600 * kSecond);
  const ScopedClock installed(clock);
  const std::string cookie = LogIn();
  clock.Advance(599 * kSecond);
  const ClientAnswer kept = Send("GET", "/rd", "", cookie);
  EXPECT_THAT(kept.body, HasSubstr(kPageStart));
  EXPECT_THAT(kept.Header("Set-Cookie"), Not(HasSubstr("Max-Age")));
  std::string lower = cookie;
  lower.replace(lower.find("VYDRelayDiagnosticsSession"), 26, "vydrelaydiagnosticssession");
  EXPECT_EQ(LoginToken(Send("GET", "/rd", "", lower).body).size(), 112u);
  clock.Advance(2 * kSecond);
  const ClientAnswer gone = Send("GET", "/rd", "", cookie);
  EXPECT_EQ(gone.body, LoginForm(LoginToken(gone.body)));
  EXPECT_EQ(sessions->SessionCountForTest(), 0u);

  const std::string first = LogIn();
  for (std::size_t i = 0; i < DiagnosticsSessionStore::kMostSessions; ++i) {
    LogIn();
  }
  EXPECT_EQ(LoginToken(Send("GET", "/rd", "", first).body).size(), 112u);
}

// Five wrong passwords each wait a second and say so; then even the right one is refused, at once
// and saying why, until the window has passed. (The store's test shows that another address is
// not affected; here the relay's own machine logs in over plain HTTP.)
TEST_F(DiagnosticsPlugInTest, RepeatedFailuresBlockTheAddressForTenMinutes) {
  FakeClock clock(1'717'581'600 * kSecond);
  const ScopedClock installed(clock);
  clock.SetAdvanceOnWait(true);
  const auto attempt = [&](const char* password) {
    const std::string token = LoginToken(Send("GET", "/rd", "", "", "127.0.0.1").body);
    const std::size_t waits = clock.WaitLengths().size();
    const ClientAnswer answer = Send(
        "POST", "/rd", std::string("password=") + password + "&rnd=" + FormValue(token), "",
        "127.0.0.1");
    std::vector<std::int64_t> lengths = clock.WaitLengths();
    lengths.erase(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(waits));
    return std::make_pair(answer, lengths);
  };
  for (int i = 0; i < 5; ++i) {
    const auto [answer, waits] = attempt("wrong");
    EXPECT_EQ(answer.body, LoginForm(LoginToken(answer.body), "Wrong password."));
    EXPECT_THAT(waits, Contains(kSecond).Times(1));
  }
  const auto [refused, refusedWaits] = attempt("pw");
  EXPECT_EQ(refused.body,
            LoginForm(LoginToken(refused.body), "Too many failed logins; try again later."));
  EXPECT_THAT(refusedWaits, Not(Contains(kSecond)));
  clock.Advance(600 * kSecond);
  EXPECT_THAT(attempt("pw").first.body, HasSubstr(kPageStart));
}

// A failed login and a refused one are logged with the client's address.
TEST_F(DiagnosticsPlugInTest, FailedAndRefusedLoginsAreLogged) {
  ServerLog log;
  const auto attempt = [&](const char* password) {
    const std::string token = LoginToken(Send("GET", "/rd", "", "", "127.0.0.1").body);
    return Send("POST", "/rd", std::string("password=") + password + "&rnd=" + FormValue(token),
                "", "127.0.0.1");
  };
  attempt("wrong");
  for (int i = 0; i < 4; ++i) {
    sessions->NoteFailedLogin(IPAddress("127.0.0.1"));
  }
  attempt("pw");
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    if (line.find("RelayDiagnostics: ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  EXPECT_THAT(lines, ElementsAre("critical: RelayDiagnostics: failed login from 127.0.0.1",
                                 "critical: RelayDiagnostics: login refused for 127.0.0.1: too "
                                 "many failures"));
}

// Without a password the page is the relay's own machine's, without cookie or content type; a
// request the relay made itself (127.0.0.1 from a socket of its own process) is not its machine's.
TEST_F(DiagnosticsPlugInTest, WithoutAPasswordOnlyTheLocalMachineSeesThePage) {
  SetDiagnostics("Password", "");
  const ClientAnswer local = Send("GET", "/rd", "", "", "127.0.0.1");
  EXPECT_EQ(local.status, 200);
  EXPECT_THAT(local.body, HasSubstr(kPageStart));
  EXPECT_THAT(local.head, Not(HasSubstr("Set-Cookie")));
  EXPECT_THAT(local.head, Not(HasSubstr("Content-Type")));
  const ClientAnswer remote = Send("GET", "/rd", "", "", "127.0.0.2");
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.Header("Content-Type"), "text/html");
  EXPECT_EQ(remote.body,
            "<html><body>RelayDiagnostics has no password: it is shown on the relay's own machine "
            "only.</body></html>");
  ownPeers.useKernel = true;
  EXPECT_EQ(Send("GET", "/rd", "", "", "127.0.0.1").status, 403);
}

// A password over plain HTTP is taken from the relay's own machine only, and its cookie is not
// marked Secure.
TEST_F(DiagnosticsPlugInTest, APasswordOverPlainHTTPIsTakenOnlyLocally) {
  const std::string token = LoginToken(Send("GET", "/rd", "").body);
  const ClientAnswer remote = Send("POST", "/rd", "password=pw&rnd=" + FormValue(token));
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.Header("Content-Type"), "text/plain");
  EXPECT_EQ(remote.body, "The diagnostics login needs HTTPS.");
  const std::string local = LoginToken(Send("GET", "/rd", "", "", "127.0.0.1").body);
  const ClientAnswer page = Send("POST", "/rd", "password=pw&rnd=" + FormValue(local), "", "127.0.0.1");
  EXPECT_THAT(page.body, HasSubstr(kPageStart));
  EXPECT_THAT(page.Header("Set-Cookie"), HasSubstr(";HttpOnly;SameSite=Strict;"));
  EXPECT_THAT(page.Header("Set-Cookie"), Not(HasSubstr("Secure")));
}

// "cleanQC" empties both queues only for a same-origin POST of a session, under every path.
TEST_F(DiagnosticsPlugInTest, CleanQCEmptiesTheQueuesOnlyForTheOperatorsPost) {
  // The session is the cookie's, whichever address presents it.
  const std::string cookie = LogIn();
  struct Row {
    const char* method;
    const char* path;
    std::string headers;
    int status;
    const char* body;  // null: the page; "login": the login form
    bool emptied;
  } const rows[] = {
      {"POST", "/cgi-bin/qzenterprise/RelayDiagnostics.exe/CLEANQC", cookie, 200,
       "Query Queues correctly cleaned up.", true},
      {"POST", "/rd/cleanqc", cookie, 200, "Query Queues correctly cleaned up.", true},
      {"POST", "/cleanQC", cookie + "Sec-Fetch-Site: same-origin\r\n", 200,
       "Query Queues correctly cleaned up.", true},
      {"GET", "/cleanQC", cookie, 405, "cleanQC needs POST.", false},
      {"POST", "/cleanQC", cookie + "Sec-Fetch-Site: cross-site\r\n", 403, nullptr, false},
      {"POST", "/cleanQC", "", 200, "login", false},
      {"POST", "/cgi-bin/qzenterprise/RelayDiagnostics.exe/other", cookie, 200, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.headers);
    FillQueues();
    const ClientAnswer answer = Send(row.method, row.path, "", row.headers);
    EXPECT_EQ(answer.status, row.status);
    if (row.body == nullptr) {
      if (row.status == 200) {
        EXPECT_THAT(answer.body, HasSubstr(kPageStart));
      }
    } else if (std::string(row.body) == "login") {
      EXPECT_EQ(answer.body, LoginForm(LoginToken(answer.body)));
    } else {
      EXPECT_EQ(answer.body, row.body);
    }
    EXPECT_EQ(queries.TotalBytes() == 0, row.emptied);
    EXPECT_EQ(results.TotalBytes() == 0, row.emptied);
  }
}

// A failure while rendering is logged and answered 500 without its text.
TEST_F(DiagnosticsPlugInTest, ARenderingFailureIsLoggedAndAnswered500) {
  ServerLog log;
  const std::string cookie = LogIn();
  // The storage folder's place is taken by a file: the gather options cannot make the buffer
  // folder that the page reads.
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", scratch.Path("blocked/storage")));
  WriteFile(scratch.Path("blocked"), "a file");
  const ClientAnswer answer = Send("GET", "/rd", "", cookie, "127.0.0.1");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain");
  EXPECT_EQ(answer.body, "Internal error: see the relay log.");
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    logged = logged || line.rfind("critical: RelayDiagnostics: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

// The style sheet and the script are written into the published folder, and mended when changed.
TEST_F(DiagnosticsPlugInTest, TheConstructorWritesTheStyleSheetAndScript) {
  WriteFile(scratch.Path("www/Diagnostics/RelayDiagnostics.js"), "stale");
  PlugIn();
  EXPECT_EQ(ReadFile(scratch.Path("www/Diagnostics/RelayDiagnostics.css")),
            DiagnosticsStyleSheet().StdString());
  EXPECT_EQ(ReadFile(scratch.Path("www/Diagnostics/RelayDiagnostics.js")),
            DiagnosticsScript().StdString());
  EXPECT_THAT(DiagnosticsScript().StdString(), HasSubstr("function queryChannelEmptyQueues()"));
}

// Over TLS a remote client logs in, and the cookie is Secure.
TEST_F(DiagnosticsPlugInTest, ALoginOverTLSGivesASecureCookie) {
  ServerLog log;
  const TestPKI& pki = TestPKI::Instance();
  configuration.UseSSLFlag = true;
  configuration.AllowSSLMixedMode = true;
  configuration.SSLCertificateFilePath = scratch.Location("missing.pem");
  configuration.ServerCredentials =
      SharedCertificateAndKey(CertificateAndKey{DuplicateX509(pki.Server().certificate.Get()),
                                                DuplicatePrivateKey(pki.Server().key.Get())});
  PlugIn();
  PlugInRegistry registry;
  registry.Register(std::move(plugIn));
  RunningServer server(configuration, registry);
  const auto ask = [&](const std::string& method, const std::string& body) {
    return AskOverTLS(server.Port(), method + " /rd HTTP/1.1\r\nHost: relay\r\nConnection: "
                                              "close\r\nContent-Type: "
                                              "application/x-www-form-urlencoded\r\n"
                                              "Content-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string token = LoginToken(ask("GET", "").body);
  ASSERT_EQ(token.size(), 112u);
  const ClientAnswer page = ask("POST", "password=pw&rnd=" + FormValue(token));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(kPageStart));
  EXPECT_THAT(page.Header("Set-Cookie"), HasSubstr("\";Secure;HttpOnly;SameSite=Strict;"));
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    logged = logged || line == "critical: RelayDiagnostics: login from 127.0.0.2";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
