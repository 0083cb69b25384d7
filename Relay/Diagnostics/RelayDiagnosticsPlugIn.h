#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

class BufferDirectoryUsage;
class DiagnosticsSessionStore;
class FileLocation;
class DownloadSettings;
class GatherOptionsManager;
class ReportSettings;
class HTTPServerConfiguration;
class PostFileOptionsManager;
class QueryResultQueue;
class QueryStore;
class URLToGatherIDMap;
class UploadManager;
struct HTTPCookie;

// The diagnostics page under "cgi-bin/qzenterprise/RelayDiagnostics.exe", "rd" and "cleanQC"
// (threaded, named "RelayDiagnostics"). Each request, after the expired sessions are dropped:
// - Diagnostics/Enable (client setting "VYDRelay" "Diagnostics" "Enable", read per request) 0: 200
//   text/html, the "not enabled" page, whatever else the request holds.
// - No password configured: the page for the relay's own machine only (IsLocalOperatorPeer: a
//   loopback peer that is not the relay itself), without "Set-Cookie" or "Content-Type"; anyone
//   else gets 403 and a text/html note.
// - A password and both form fields ("password", "rnd", URL-encoded or multipart): a login. It is
//   taken only over TLS or from the own machine (else 403 "The diagnostics login needs HTTPS."),
//   only from an address not blocked for failures, only with a login token the store issued, and
//   only when the password matches; a success opens a session and answers the page with its
//   cookie (HttpOnly, SameSite=Strict, Secure on TLS, Max-Age 600) and the critical line
//   "RelayDiagnostics: login from {ip}". A wrong password is counted, logged and answered after
//   one second; a blocked address is logged. Every refusal gets the login form, which says
//   "Wrong password." after a wrong one and "Too many failed logins; try again later." to a
//   blocked address; a token that is not good (forged, used or expired) just gets a new form.
// - Otherwise the cookie "VYDRelayDiagnosticsSession" of an open session gives the page (its
//   cookie set again without an age), and anything else the login form with a new token.
// The sub-command is the URL path's last segment, percent-decoded. "cleanQC" (any case) empties
// the query store and the result queue and answers "Query Queues correctly cleaned up." instead of
// the page, for a POST only (405 else) and only when DiagnosticsSessionStore::IsOperatorRequest
// holds (403 else). A failure while answering goes through the answer's failure table: logged on
// "critical" ("RelayDiagnostics: " and its text) and answered 500 "Internal error: see the relay
// log." (408 "Request Timeout", logged on "debug", to a client below its time-out) unless an
// answer started.
// The constructor writes the page's style sheet and script (compiled in) to
// "<ServerRootPath>/Diagnostics/" where they are missing or differ; their failures raise.
// Ownership: borrows every argument; they must outlive the plug-in and its request threads.
// Threads: requests on threads of their own; the store and the components guard themselves.
class RelayDiagnosticsPlugIn : public HTTPPlugIn {
 public:
  RelayDiagnosticsPlugIn(GatherOptionsManager& gatherOptions, DownloadSettings& downloadSettings,
                         ReportSettings& reportSettings,
                         const PostFileOptionsManager& postFileOptions,
                         const HTTPServerConfiguration& serverSettings, URLToGatherIDMap& siteMap,
                         BufferDirectoryUsage& reportBufferUsage, DiagnosticsSessionStore& sessions,
                         const UploadManager* uploadManager, QueryStore& queries,
                         QueryResultQueue& results);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;

 protected:
  // A failure's line is the component and its description on the class's channel; its answer,
  // unless one started, the class's status and text as text/plain.
  void LogExchangeFailure(HTTPPlugInInterface& interface, UText<UTF8> component,
                          const FailureAnswer& answer, UText<UTF8> description) override;
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;

 private:
  // The page or the login form, once the request's login state is known.
  void Answer(HTTPPlugInInterface& interface);
  // The login form with a new token and the notice (none when empty).
  void SendLoginPage(HTTPPlugInInterface& interface, UText<UTF8> notice);
  // The page, or the "cleanQC" command; the cookie is set when a password is configured.
  void SendDiagnosticsPage(HTTPPlugInInterface& interface, const HTTPCookie& cookie);

  GatherOptionsManager& gatherOptions_;
  DownloadSettings& downloadSettings_;
  ReportSettings& reportSettings_;
  const PostFileOptionsManager& postFileOptions_;
  const HTTPServerConfiguration& serverSettings_;
  URLToGatherIDMap& siteMap_;
  BufferDirectoryUsage& reportBufferUsage_;
  DiagnosticsSessionStore& sessions_;
  // None when the relay has no upload manager.
  const UploadManager* uploadManager_;
  QueryStore& queries_;
  QueryResultQueue& results_;
  FailureAnswerTable answerFailures_;
};

// Writes the style sheet and the script into the "Diagnostics" folder of the server root (made
// when missing), each only when missing or different. Raises the file errors.
void WriteDiagnosticsFiles(const FileLocation& serverRoot);
