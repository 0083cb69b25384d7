/*
 * Serves the diagnostics page over HTTP behind a password login kept open by a session cookie.
 * HandleRequest drops expired sessions and checks that the page is enabled; Answer then decides
 * whether the request is logged in and sends either the page or the login form. The session store
 * holds the state that outlives a request: login tokens, open sessions and failed logins. A
 * failure while answering becomes a log line and a plain-text answer. The constructor writes the
 * style sheet and script that the page links to.
 */
#include "Relay/Diagnostics/RelayDiagnosticsPlugIn.h"

#include <limits>
#include <string>
#include <utility>

#include "Relay/Diagnostics/DiagnosticsFiles.h"
#include "Relay/Diagnostics/DiagnosticsPageTexts.h"
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/Diagnostics/RelayDiagnosticsPage.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookie.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

// Ten minutes, given to the cookie as its Max-Age.
constexpr std::uint64_t kSessionCookieSeconds = 600;
constexpr UText<UTF8> kLogComponent = "RelayDiagnostics: ";

// With the failure's own headers (FailureAnswer::AddHeadersTo) when it answers one.
void Send(HTTPPlugInInterface& interface, std::int32_t status, UText<UTF8> contentType,
          UText<UTF8> body, const FailureAnswer* failure = nullptr) {
  // Once a response has begun, a second status line and headers can no longer be sent, so the call
  // does nothing.
  if (interface.ResponseStarted()) {
    return;
  }
  HTTPResponse response(status, body);
  if (!contentType.IsEmpty()) {
    response.AddHeader("Content-Type", contentType);
  }
  if (failure != nullptr) {
    failure->AddHeadersTo(response);
  }
  SendHTTPResponse(interface.ResponseReceiver(), response);
}

// The format needs exactly one place, for the client's address. Successful logins are logged on
// this channel too, not only refused and failed ones.
void LogCritical(UText<UTF8> format, const IPAddress& client) {
  LogLine(kCriticalChannel, FormatText(format, IPAddress::Format(client).Text()).Text());
}

// The session cookie with the value; a new login's also carries its age.
HTTPCookie SessionCookie(UText<UTF8> value, bool tls, bool fresh) {
  HTTPCookie cookie;
  cookie.name = DiagnosticsSessionStore::kCookieName;
  cookie.SetValue(value);
  // Follows the connection, because a login from the relay's own machine is accepted over plain
  // HTTP, where a browser may not keep a Secure cookie. HttpOnly hides the value from page
  // scripts, and SameSite Strict keeps the browser from sending it with requests started by other
  // sites.
  cookie.secure = tls;
  cookie.httpOnly = true;
  cookie.sameSite = "Strict";
  if (fresh) {
    cookie.SetMaxAge(kSessionCookieSeconds);
  }
  return cookie;
}

// Off unless set; any number but 0 turns the page on, a negative one included.
bool IsDiagnosticsEnabled() {
  return ConfigurationNumber(kClientSettings, "VYDRelay", "Diagnostics", "Enable", 0).Value() != 0;
}

// Reads the whole stored file and returns if it equals the content, so an unchanged file is not
// rewritten at each start. A missing or different file is replaced.
void WriteIfChanged(const FileLocation& target, UText<UTF8> content) {
  if (target.Exists()) {
    std::string stored;
    StringReceiver receiver(stored);
    SendFileToReceiver(target, receiver);
    if (UText<UTF8>(stored) == content) {
      return;
    }
  }
  // The relay's own page files, small: not counted against the volume's room.
  WriteRoom::Uncounted ownFile;
  FileReplacingDataSink sink(target, ownFile);
  sink.Begin();
  sink.Write(content.begin(), content.end());
  sink.End();
}

}  // namespace

// The folder and file names have to match the links in the page's frame. The folder chain is made
// first, since both files are written into it.
void WriteDiagnosticsFiles(const FileLocation& serverRoot) {
  const FileLocation folder = serverRoot.Child(FileName("Diagnostics"));
  CreateDirectoryChain(folder);
  WriteIfChanged(folder.Child(FileName("RelayDiagnostics.css")), DiagnosticsStyleSheet());
  WriteIfChanged(folder.Child(FileName("RelayDiagnostics.js")), DiagnosticsScript());
}

RelayDiagnosticsPlugIn::RelayDiagnosticsPlugIn(
    GatherOptionsManager& gatherOptions, DownloadSettings& downloadSettings,
    ReportSettings& reportSettings, const PostFileOptionsManager& postFileOptions,
    const HTTPServerConfiguration& serverSettings, URLToGatherIDMap& siteMap,
    BufferDirectoryUsage& reportBufferUsage, DiagnosticsSessionStore& sessions,
    const UploadManager* uploadManager, QueryStore& queries, QueryResultQueue& results)
    : HTTPPlugIn("cgi-bin/qzenterprise/RelayDiagnostics.exe", true),
      gatherOptions_(gatherOptions),
      downloadSettings_(downloadSettings),
      reportSettings_(reportSettings),
      postFileOptions_(postFileOptions),
      serverSettings_(serverSettings),
      siteMap_(siteMap),
      reportBufferUsage_(reportBufferUsage),
      sessions_(sessions),
      uploadManager_(uploadManager),
      queries_(queries),
      results_(results) {
  // The last segment of a path doubles as the command: SendDiagnosticsPage looks for "cleanQC"
  // there, so the two spellings have to agree.
  AddPath("rd");
  AddPath("cleanQC");
  // A failure while the page or the form is answered stays in the log; the client learns only
  // that it failed.
  answerFailures_.Register<std::exception>(FailureClass::kInternal, kInternalErrorText);
  // Without a server root there is no folder to write to, and the step is skipped. A failure while
  // writing leaves the constructor.
  if (!serverSettings.ServerRootPath.IsEmpty()) {
    WriteDiagnosticsFiles(serverSettings.ServerRootPath);
  }
}

void RelayDiagnosticsPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  // Done before the enabled check, so sessions also run out while the page is switched off.
  sessions_.RemoveExpired();
  if (!IsDiagnosticsEnabled()) {
    Send(*interface, 200, "text/html", RenderDiagnosticsDisabledPage().Text());
    return;
  }
  Answer(*interface);
}

// The order of the checks matters: each branch relies on the ones before it having failed. A
// branch either answers and returns, or leaves loggedIn and notice for the exchange at the end.
void RelayDiagnosticsPlugIn::Answer(HTTPPlugInInterface& interface) {
  HTTPRequestParameters& request = interface.RequestParameters();
  const CGIParameterMgr form(interface, request.Headers().FindFirst("Content-type"),
                             interface.BodyLimit());
  const UText<UTF8> password = form.GetOr("password");
  const UText<UTF8> loginToken = form.GetOr("rnd");
  const IPAddress client = interface.ClientAddress();
  const bool tls = interface.IsTLS();
  const bool fromOwnMachine = sessions_.IsLocalOperator(request.Connection());

  HTTPCookie cookie;
  bool loggedIn = false;
  UText<UTF8> notice;
  // With no password set there is nothing to log in with, so only the relay's own machine gets the
  // page. No session is opened, and the cookie stays unset.
  if (!sessions_.HasPassword()) {
    if (!fromOwnMachine) {
      Send(interface, 403, "text/html", kNoPasswordRemotePage);
      return;
    }
    loggedIn = true;
  } else if (password.IsEmpty() || loginToken.IsEmpty()) {
    // A request lacking the password or the token is not a login attempt. It is let in if its
    // cookie names an open session; otherwise it gets the login form with no notice.
    const CopiedUString<UTF8> value = DiagnosticsSessionStore::SessionCookieValue(request);
    if (sessions_.IsSessionOpen(value.Text())) {
      cookie = SessionCookie(value.Text(), tls, false);
      loggedIn = true;
    }
  } else if (!tls && !fromOwnMachine) {
    // Refused before the token is taken or the password compared, so the form's token is not used
    // up by this attempt.
    Send(interface, 403, "text/plain", kLoginNeedsHTTPSText);
    return;
  } else if (sessions_.IsLoginBlocked(client)) {
    // A blocked client is turned away before its token and password are looked at, so even the
    // right password does not help until the block ends.
    LogCritical("RelayDiagnostics: login refused for {ip}: too many failures", client);
    notice = kLoginBlockedText;
  } else if (!sessions_.TakeLoginToken(loginToken)) {
    // A form the relay did not hand out, or one used or expired: a new form.
  } else if (!sessions_.IsPassword(password)) {
    // Reached only with a valid token, so a stale form does not count as a failed login. The
    // failure is noted before the delay, not after it.
    sessions_.NoteFailedLogin(client);
    LogCritical("RelayDiagnostics: failed login from {ip}", client);
    CurrentClock().Sleep(DiagnosticsSessionStore::kFailedLoginDelay);
    notice = kWrongPasswordText;
  } else {
    cookie = SessionCookie(sessions_.OpenSession().Text(), tls, true);
    LogCritical("RelayDiagnostics: login from {ip}", client);
    loggedIn = true;
  }

  // Only the sending runs inside the guarded exchange; an exception from the checks above leaves
  // Answer instead.
  RunStoppableExchange(interface, kLogComponent, answerFailures_, [&] {
    RunWithCrashDumpGuard([&] {
      if (loggedIn) {
        SendDiagnosticsPage(interface, cookie);
      } else {
        SendLoginPage(interface, notice);
      }
    });
  });
}

void RelayDiagnosticsPlugIn::LogExchangeFailure(HTTPPlugInInterface&, UText<UTF8> component,
                                                const FailureAnswer& answer,
                                                UText<UTF8> description) {
  LogLine(answer.channel, ConcatenateText(component, description).Text());
}

void RelayDiagnosticsPlugIn::SendFailureAnswer(HTTPPlugInInterface& interface,
                                               const FailureAnswer& answer) {
  // The client gets the answer's fixed text; the description goes to the log alone.
  Send(interface, answer.status, "text/plain", answer.text.Text(), &answer);
}

void RelayDiagnosticsPlugIn::SendLoginPage(HTTPPlugInInterface& interface, UText<UTF8> notice) {
  // Each form carries a newly issued token, which comes back in the "rnd" field and is taken by
  // TakeLoginToken.
  const CopiedUString<UTF8> page =
      RenderDiagnosticsLoginPage(sessions_.IssueLoginToken().Text(), notice);
  Send(interface, 200, "text/html", page.Text());
}

// Does not check the login itself; Answer calls it only when loggedIn is true.
void RelayDiagnosticsPlugIn::SendDiagnosticsPage(HTTPPlugInInterface& interface,
                                                 const HTTPCookie& cookie) {
  HTTPRequestParameters& request = interface.RequestParameters();
  // The sub-command: the percent-decoded last segment of the path.
  const CopiedUString<UTF8> command = URLFileName(request.RoutedPath());
  CopiedUString<UTF8> body;
  // Letter case is ignored, so "cleanqc" works too. An empty or other last segment, such as "rd",
  // gives the page.
  if (!command.IsEmpty() && TextEqualsIgnoringCase(command.Text(), "cleanQC")) {
    // Emptying the queues changes state, so merely opening the address with GET must not do it.
    if (request.Method() != UText<UTF8>("POST")) {
      Send(interface, 405, "text/plain", kCleanNeedsPostText);
      return;
    }
    // Being logged in is not enough for this command; the request has to pass the store's operator
    // check as well.
    if (!sessions_.IsOperatorRequest(request)) {
      Send(interface, 403, "text/plain", kCleanNeedsOperatorText);
      return;
    }
    // The confirmation text is set only after both calls have returned, so a failure in either
    // does not report cleaned queues.
    queries_.RemoveExpired(std::numeric_limits<Time>::min(), 0);
    results_.Clear();
    body = kQueuesCleanedText;
  } else {
    // The whole page is built before the response starts, so a failure in a section can still be
    // answered with its own status.
    body = RenderRelayDiagnosticsPage(gatherOptions_, downloadSettings_, reportSettings_,
                                      postFileOptions_, serverSettings_, siteMap_,
                                      reportBufferUsage_, uploadManager_, queries_, results_);
  }
  if (interface.ResponseStarted()) {
    return;
  }
  HTTPResponse response(200, body.Text());
  // Without a password there is no session, and the cookie passed in is an empty one that must not
  // be sent.
  if (sessions_.HasPassword()) {
    HTTPHeaderMap headers;
    AddSetCookieHeader(headers, cookie);
    response.AddHeaders(headers);
    response.AddHeader("Content-Type", "text/html");
  }
  SendHTTPResponse(interface.ResponseReceiver(), response);
}
