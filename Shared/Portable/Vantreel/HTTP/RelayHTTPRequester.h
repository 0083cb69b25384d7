#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/ParentAuthenticationSwitch.h"
#include "Shared/Portable/Vantreel/HTTP/ParentConnection.h"
#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"
#include "Shared/Portable/Vantreel/HTTP/ParentLoopPolicy.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

// The product word of the user agent that the relay gives its requests up the tree ("VYDRelay
// {version}"): a parent on the same machine tells a child relay's requests from its own agent's by
// it.
inline constexpr UText<UTF8> kRelayUserAgentProduct = "VYDRelay";

class ClientCertificatePolicy;
class DownloadThrottlePolicy;
class TaskScheduler;

// The one requester through which the relay sends every request to its parent, shared by all
// threads; requests run on the caller's thread. What a request gets, whoever calls:
// - Options: only the caller's range, inactivity time-out, bounds (AnswerBounds, taken as one
//   value; the seam's least rate is waived when the requester's throttle paces the answer),
//   judge of the addresses dialled (mayDial), verify-peer flag, verification
//   function (which then judges the chain over the requester's trust anchors) and, with a CA file
//   of its own, that file with the host check and verification function are taken from the
//   caller; user agent, connect time-out, credentials, proxy (SetRequestProxy) and throttling
//   (DownloadThrottlePolicy::GetThrottleSettings, the percentage capped at 100) are the
//   requester's. A null interruptor means the requester's own,
//   on the stop event, so a request ends with StopRequest once the service stops.
// - HTTPS: the chain is verified against the CA certificate file of the credentials chosen for the
//   request ("__ClientCACertificate.crt", or with the legacy pair "__ClientCACertLegacy.crt") when
//   that file exists, else the system's store, and the host wherever the certificate names hosts
//   (ClientTLSContext.h). That CA issues the computers' certificates too, so towards the parent
//   server the certificate must also identify the parent: it names the URL's host (subjectAltName
//   or "Server:"), or it is the certificate of the computer recorded as the parent for
//   "https://{authority}" (ParentComputerIDRecord.h). The first connection that the requester's
//   own anchors verified records the parent's ComputerID when none is recorded and its URL is
//   still that of "Server1"; a connection under a caller's CA file never does. The client
//   certificate of those credentials is presented when they load (ClientCertificatePolicy:
//   the current files, else the legacy pair first), with its CA certificate as chain; missing
//   files mean no client certificate. The setting "VYDRelay" "HTTPRequester"
//   "AllowUnverifiedParentCertificate" (client settings, default 0, read for every request) lets
//   requests to the parent server skip every check, and records nothing; the first such request
//   writes "Parent certificate verification is disabled by
//   _VYDRelay_HTTPRequester_AllowUnverifiedParentCertificate" on the critical channel, once per
//   requester.
// - The parent server is the URL whose scheme (byte for byte) and authority (after decoding
//   percent escapes) equal those of the setting "Server1" (IsParentServerURL); a downstream
//   request never counts as one. Towards it, once it has asked the relay to authenticate (a 403
//   that does not say "x-tarvok-authenticating: false"), or when the current client credentials
//   load at construction, requests go with the scheme "https"; an answer whose
//   "x-tarvok-authenticating" is exactly "false" switches back to the URL's scheme, but only when
//   it came over HTTPS with the chain and host checked; a parent that the HTTPS an answer over
//   plain HTTP asked for cannot reach (any failed exchange over it) is tried on plain HTTP again,
//   and what the relay says of each is ParentAuthenticationSwitch.h's. The switch judges an answer
//   by its whole head before the caller's receiver sees it; the answer, 403 included, reaches the
//   caller unchanged.
// - Pool: a request to the parent server (as its final URL is judged, so an "http" parent's
//   requests switched to "https" are not pooled), unless dynamic throttling is on, takes the
//   newest pooled connection and gives it back after a success, when "EnableParentConnectionPool"
//   (read at construction, default 1) is not 0. Every request up the tree to a URL whose host and
//   port a parent setting names (ParentLoopPolicy::RoadOf), the parent server's included, carries
//   the user agent "VYDRelay 9.7.3.12"; other requests carry
//   "_GatherService_ForwardGet_UserAgentOverride" (default "Tarvok 9.7.3.12"). Those not pooled
//   have a connection of their own, closed after the request, as is any connection of a failed
//   request.
//   GarbageCollectParentConnections closes pooled connections idle longer than
//   "ParentConnectionCleanupIntervalSeconds" (default 60), on the monotonic time of the clock.
// - Redirects: a request up the tree to a URL whose host and port a parent setting names
//   (ParentLoopPolicy::RoadOf), the parent server's included, follows a redirect only within the
//   origin of its URL (redirectsStayInOrigin): one to another scheme, host or port fails the
//   exchange before anything is sent there, and the failure log says it with the location and
//   the setting. Within the origin it keeps its method and body (301, 302 and 303 included) or
//   fails as the sender says, and follows 5 redirects at most: the sixth fails the exchange
//   (curl::Error 47), said as any failure. Other requests follow redirects as HTTPRequestSender
//   does.
// - No loop: a request up the tree (not downstream) whose URL a parent setting gives and that
//   names this relay itself, as the relay's listening endpoints tell (ParentLoopPolicy.h), is
//   refused with ParentURLNamesThisRelay before anything is sent.
// - Failures said: how every other request up the tree ended is noted in the requester's
//   ParentFailureLog, which says a failed exchange with the parent on "critical" once for each
//   URL and kind of failure until that URL succeeds again, or counts it in the request's tally
//   (HTTPRequestOptions::failureTally) for its road to say; the failure still reaches the caller.
//   A request whose caller judges the parent's answers (HTTPRequestOptions::callerJudgesRefusals)
//   is not noted when the parent refused its content or its road, or asked it to slow down, as
//   the one table of what an answer means says (ParentAnswerMeaning.h): the caller says it.
// Failures: those of HTTPRequester (curl::Error, StopRequest, the header size limit),
// ParentURLNamesThisRelay, the credential readers' for key files that exist but cannot be read,
// and RequirementFailure for an unusable proxy authentication list.
// Ownership: borrows the two policies, the stop event, the clock and the endpoints, which must
// outlive it; owns the pool.
// Threads: any number at once. The pool's lock is held only to take, return or sweep connections;
// no lock is held during a transfer, and a connection is used by one request at a time.
class RelayHTTPRequester : public HTTPRequester {
 public:
  // Reads the pool setting; the current client credentials loading (OpenSSL must have started)
  // makes the first parent requests go over HTTPS. `ownEndpoints`: where the relay's own server
  // listens (filled once it listens); none refuses no URL.
  RelayHTTPRequester(DownloadThrottlePolicy& throttle, ClientCertificatePolicy& certificates,
                     const Event& stopEvent, Clock& clock = CurrentClock(),
                     const ListeningEndpoints* ownEndpoints = nullptr);
  ~RelayHTTPRequester() override;
  RelayHTTPRequester(const RelayHTTPRequester&) = delete;
  RelayHTTPRequester& operator=(const RelayHTTPRequester&) = delete;

  // With pooling on, registers the periodic task "GarbageCollectParentConnections" (interval
  // "VYDRelay" "HTTPRequester" "ParentConnectionCleanupIntervalSeconds", in seconds, default 60);
  // with pooling off, nothing. Before the scheduler starts; the scheduler must stop before the
  // requester goes.
  void ScheduleConnectionCleanup(TaskScheduler& scheduler);
  // Closes every pooled connection idle for longer than the clean-up interval (read now).
  void GarbageCollectParentConnections();

  // Whether the URL is the parent server's (the setting is read at every call): both it and the
  // setting "Relay" "Control" "Server1" have a scheme and an authority, the schemes are equal byte
  // for byte and the authorities after decoding percent escapes. Paths and queries do not count.
  static bool IsParentServerURL(UText<UTF8> url);
  // The connection for a request to the URL, with its options, credentials and verification set
  // up as above: a pooled one for the parent server when there is one, else a new one.
  std::unique_ptr<ParentConnection> PrepareConnection(UText<UTF8> url, Interruptor* interruptor,
                                                      bool downstream, bool tlsPolicy);

  std::size_t PooledConnectionCountForTest() const;

 protected:
  void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& answer,
                 std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                 bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override;

 private:
  class AuthenticationWatcher;

  // `toParentServer`: the request goes to the parent server (its checks may be skipped);
  // `parentConnection`: its connection is one of the parent's (pooled, the relay's user agent).
  std::unique_ptr<ParentConnection> PrepareConnection(UText<UTF8> url, Interruptor* interruptor,
                                                      bool downstream, bool tlsPolicy,
                                                      bool toParentServer, bool parentConnection);
  std::unique_ptr<ParentConnection> TakePooledConnection();
  void ReturnToPool(std::unique_ptr<ParentConnection> connection);
  void NoteUnverifiedParent();

  DownloadThrottlePolicy& throttle_;
  ClientCertificatePolicy& certificates_;
  EventInterruptor ownInterruptor_;
  Clock& clock_;
  ParentAuthenticationSwitch authentication_;
  // The newest connection first.
  MutexGuarded<std::deque<std::unique_ptr<ParentConnection>>> pool_;
  bool poolingEnabled_;
  std::atomic<bool> unverifiedParentNoted_{false};
  ParentLoopPolicy parentLoop_;
  ParentFailureLog failures_;
};
