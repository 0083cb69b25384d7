#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Relay/GatherService/GatherMirror/LocalFileURLMaker.h"
#include "Relay/Mailbox/MailboxRequester.h"
#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class ClientCertificateIdentity;
class ClientWriter;
class GatherOptionsManager;
class GatherState;
class HTTPHeaderMap;
class HTTPRequester;
class MailboxState;

// The request headers the gather mirror reads: each the first value of its dashed name when that
// is present and not empty, else of its underscore form ("x_tarvok_..."), else empty.
struct GatherRequestHeaders {
  CopiedUString<UTF8> clientSiteVersion;      // "x-tarvok-client-site-version"
  CopiedUString<UTF8> clientManyVersion;      // "x-tarvok-client-site-many-version"
  CopiedUString<UTF8> childSiteVersion;       // "x-tarvok-child-site-version"
  CopiedUString<UTF8> clientValid;            // "x-tarvok-client-valid"
  CopiedUString<UTF8> directory;              // "x-tarvok-directory"
  CopiedUString<UTF8> userAgent;              // "User-Agent" only
  CopiedUString<UTF8> lastServerDate;         // "x-tarvok-last-server-date"
};
GatherRequestHeaders ReadGatherRequestHeaders(const HTTPHeaderMap& headers);

// What one gather mirror request carries: the command (the decoded last path segment, kept as
// written when it is "-version", "-rootversion" or "-siteversion" ignoring case, else
// "-vydgather"), the request URL, the method, the headers and the peer's address text.
struct GatherMirrorRequest {
  CopiedUString<UTF8> command;
  CopiedUString<UTF8> url;
  CopiedUString<UTF8> method;
  GatherRequestHeaders headers;
  CopiedUString<UTF8> clientAddress;
  // Who asks for a mailbox site (MailboxState.h): anyone, unless the client certificate was
  // verified.
  MailboxRequester requester;
};
// The command of a request URL (above).
CopiedUString<UTF8> GatherMirrorCommand(UText<UTF8> requestURL);

// The query of a "-vydgather" request: names ignoring ASCII case, the last pair winning; a number
// that is absent stays empty, one that is no unsigned 32-bit decimal raises NotANumeral or
// NumeralTooLarge. A URL without query gives every field empty.
struct GatherMirrorQuery {
  CopiedUString<UTF8> url;
  std::optional<std::uint32_t> expectedVersion;
  std::optional<std::uint32_t> localVersion;
  CopiedUString<UTF8> manyVersionSHA1;
};
GatherMirrorQuery ReadGatherMirrorQuery(UText<UTF8> requestURL);

// The gather mirror ("VYDGatherMirror", also "cgi-bin/qzenterprise/VYDGatherMirror.exe"): clients
// and child relays ask for a site with "-vydgather" ("url", "expectedVersion", "localVersion",
// "manyVersionSHA1"; query names ignoring case, a later pair wins) and get the committed version,
// the URLs of its files and archives and its directory list, or an error page
// ("x-vyd-gather-mirror-status" with the code: 6 no url / unknown command, 7 no query, 9 not GET,
// 19 first gather queued, 22 the root holds another version; 1 the version page of "-version").
// A missing, stale or conflicting copy queues a gather in the gather state. "-siteversion" and
// "-rootversion" answer the parent's and the root's version of a site as one header line.
// Every answer is raw text through the client writer and closes the connection. Any other
// failure goes through the command's failure table: the plain-text 500 with its description (408
// "Request Timeout" to a client below its time-out), the description in the request's error line.
// The gathers it queues are launched by the run's gather loop (GatherLoop.h), which reads the
// gather state.
// A mailbox site ("mailboxsite" and a ComputerID) is answered from the mailbox state
// (WriteMailboxSiteResponse); without a mailbox state it gets the code 19 page with 404 and queues
// nothing. Ownership: borrows the options, the gather state, the parent requester, the mailbox
// state and the certificate identity, which outlive it.
// Threads: request threads, any number; the gather state guards itself.
class VYDGatherMirrorPlugIn : public HTTPPlugIn {
 public:
  // Mailbox directory lists are labelled with the content-file character set of the names.
  // `certificates`, when given, names the computer of a verified client certificate.
  VYDGatherMirrorPlugIn(GatherOptionsManager& options, GatherState& gatherState,
                        HTTPRequester& parentRequester, const CharacterSetNames& characterSets,
                        MailboxState* mailboxState = nullptr,
                        ClientCertificateIdentity* certificates = nullptr);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;

  // Runs one request's command and writes its whole answer; what escapes is a failure the caller
  // answers with the plain-text 500.
  void DispatchCommand(ClientWriter& writer, const GatherMirrorRequest& request);

 protected:
  // The class's status and text as a plain-text answer of the client writer.
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;

 private:
  GatherOptionsManager& options_;
  GatherState& gatherState_;
  HTTPRequester& requester_;
  MailboxState* mailboxState_;
  const std::string pmfCharset_;
  LocalFileURLMaker localURLs_;
  ClientCertificateIdentity* certificates_;
  FailureAnswerTable commandFailures_;
};

// The error page: "HTTP/1.1 404 Not Found" when `component` is set and the code is not 1, else
// "HTTP/1.1 200 OK"; the fixed head with "Content-Length" and "x-vyd-gather-mirror-status: {code}";
// the HTML body with "{message}({code})".
void WriteGatherMirrorErrorPage(ClientWriter& writer, bool component, std::uint32_t code,
                                UText<UTF8> message);

// The answer for the mailbox site of a computer. A requester that may not ask for it
// (MailboxState::MayAskFor), and a computer whose mailbox the relay does not hold (all-zero
// version: a gather is queued, QueueGatherForClient), get the code 19 page with 404. Otherwise 200
// "OK" with the fixed head, "x-vyd-gather-mirror-status: 1,0" and "x-vyd-http-local-addr" of the
// web root's "mailbox/files" folder (made by `localURLs`), in the header map's order;
// "Content-Length: 0" when `manyVersionSHA1` names the mailbox's version (ignoring case), else the
// signed directory list, its listing labelled with `pmfCharset` (a "##SC001" container of it when
// "x-tarvok-directory" is "signed") with its type and length.
// A requester's many-version newer than the mailbox's has the mailbox state hear of it
// (HandleClientVersionAhead) before the answer goes out.
void WriteMailboxSiteResponse(ClientWriter& writer, std::uint64_t computerID,
                              UText<UTF8> manyVersionSHA1, MailboxState& mailboxState,
                              GatherOptionsManager& options, LocalFileURLMaker& localURLs,
                              const GatherRequestHeaders& headers,
                              const MailboxRequester& requester, UText<UTF8> pmfCharset);
