#pragma once
#include <cstdint>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/PlugIns/ComputerPeerCheck.h"
#include "Relay/Notification/NotificationSenderCheck.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

class ActionSiteMasthead;
class CGIParameterMgr;
class ClientCertificateIdentity;
class GatherSiteVersions;
class MailboxVersions;
class OperatorRequestCheck;
class ParentSettingWriter;
class PeerAccountLookup;
class UploadParentSwitch;
class ClientRegistrationList;
class HTTPRequester;
class IncomingNotificationQueue;
class OutgoingNotificationQueue;
struct RegistrationRequest;

// The path "cgi-bin/qzenterprise/ClientRegister.exe": clients and child relays register through
// the relay, poll it for their pending commands, ask for its computer identity, and the parent
// hands it client notifications. Every request is a GET whose query names a "RequestType"
// (compared ignoring ASCII case):
//   none (any method): "\r\nError: no query parameters specified -- unknown request type\r\n";
//   any other method than exactly "GET": 405, empty body;
//   "Version": "\r\nClientRegister\r\nVersion {build}\r\n";
//   "GetComputerID": "Success\r\n{own ComputerID}\r\n", also in
//     "x-tarvok-itclient-getcomputerid-result";
//   "IsDescendant": "Success\r\n{true|false}\r\n" for the current registration of "ComputerID"
//     (signed 64 bits, absent: 0), also in "x-tarvok-itclient-isdescendant-result";
//   "NotifyClient", "NotifyAllClients": only from the diagnostics operator
//     (OperatorRequestCheck; none admits nobody) or the parent
//     (NotificationSenderCheck, else 403 and nothing queued): the client notification of the
//     query goes to the incoming queue; "Success\r\n1\r\n";
//   "FetchCommands": the poll of "ComputerID" (see FetchCommands below);
//   "RegisterMe", "RegisterMe60", "InvalidateAndReRegisterMe": a registration (see below);
//   anything else: "\r\nError: unknown request type\r\n".
// Every answer but the 405 and the 403s has status 200 and the reply head (ReplyHead). A repeated
// "RequestType" or a malformed number fails the request: the plug-in base logs it and closes the
// connection unanswered.
//
// The relay's own agent is the peer of a loopback connection owned by a local client account
// (IsLocalClientConnection, with the components' peer accounts) whose requests carry no relay's
// marks (ComputerPeerCheck::IsRelayRequest); any other peer, loopback or not, another relay on
// this machine included, is an ordinary client.
//
// A registration is parsed (ParseRegistrationRequest) and completed: from the agent without
// RequiresProxy it becomes the relay's own (IsRelay, RelayVersion the build version,
// LocalRelayClient); otherwise a ParentID 0 becomes the own ComputerID, with MaxChildren and
// MaxRelayChildren from their settings unless RequiresProxy, and of several adapters only the one
// at the client's address stays. Then, in order:
//   not over TLS, not from the agent, and the masthead sets a minimum relay level: 403, empty body;
//   not from the agent: the hop limits, the deployment (Root, serial number) and the relay version
//     are checked (refusals "RelayRejectClient" with their texts);
//   authenticating, not from the agent, ParentID 0 in the request and a Body other than 0 that the
//     client certificate does not name: 403, empty body;
//   a child relay while the relay's own registration is being forwarded: the temporary refusal;
//   forwarded as a GET to the parent (https when the masthead sets a minimum relay level): the
//     relay's own to the parent of its "__Relay_Control_Server1" header or setting, path
//     "/cgi-bin/qzenterprise/clientregister.exe" (none, one that is no URL, or one that names this
//     relay: 503 "No parent relay is configured" and, once for each such value until one reaches a
//     parent, "critical" gets "No parent relay is configured: __Relay_Control_Server1 {is not
//     set|holds no URL of a parent relay ({URL})|names this relay ({URL})}; the local client's
//     registration has no parent to go to"); the others to the "ParentRelayURL" setting. Only
//     the request headers whose names begin with "x-tarvok-itclient" go along (and no "Accept").
// A parent answer whose first "x-tarvok-clientregister-status" is exactly "Success" takes the
// ComputerID of its "x-tarvok-itclient-computerid" (a missing or malformed one fails the request)
// and reaches the client with the relay's "UDPMessagePort" in place of the parent's; the
// registration is then recorded (for the relay's own, the parent switched first, SwitchParentRelay)
// and counted in "registrationlist.db" at the next commit. When recording fails, the client still
// gets the parent's success and "critical" gets "Unable to record the registration of computer
// {ID}: {text}"; but a computer new to the list that the volume has no room for
// (VolumeMarginReached, its line on "debug": the list says such refusals once) fails the request
// with 503 "Service Unavailable", nothing recorded, so that the client registers again later; one
// the list refuses by its bound (RegistrationRefused) gets 503 with the list's reason as its text
// and "Retry-After" (AddRetryAfter), nothing recorded, its line on "debug" (the list says such
// refusals once).
// Any other parent answer is relayed as it came: a refusal (another status value) under status
// 200, an answer without "x-tarvok-clientregister-status" under 200 only when the parent answered
// 200, else under the parent's failure (400 and above), or under 502 with the text of
// ForwardedParentBody for any other status, never as a success. A parent that
// cannot be reached (curl::Error, an answer past its bound) fails the request with 503 "Service
// Unavailable", a parent URL that names this relay (ParentURLNamesThisRelay) with 503 "No parent
// relay is configured": the plug-in base writes "Uncaught exception in plugin ..." on "debug" only
// and closes the connection after that answer. The requester says the failed exchange itself,
// naming the parent's URL, once until that URL answers again (ParentFailureLog.h), and a parent
// URL that names this relay once for each value (ParentLoopPolicy.h).
//
// Ownership: borrows the registration list, both queues, the components and the requester, which
// outlive the registry. Threads: request threads, any number; the
// parent-update counter is guarded by its lock, which is not held while the parent is asked.
// The components the registration plug-in asks, owned by the run and outliving the registry.
struct ClientRegisterComponents {
  // The action-site masthead: gather URL, deployment serial number, minimum relay level.
  ActionSiteMasthead& masthead;
  // The sites a poller is told of.
  GatherSiteVersions& sites;
  // The mailbox site a poller is told of.
  MailboxVersions& mailboxes;
  // Who a verified client certificate names; none: no certificate names a computer.
  ClientCertificateIdentity* certificates = nullptr;
  // The diagnostics operator; none: nobody is one.
  OperatorRequestCheck* operators = nullptr;
  // The upload manager the parent switch pauses; none when the relay has no upload manager.
  UploadParentSwitch* uploads = nullptr;
  // What writes the parent switch's settings; none: the client settings themselves.
  ParentSettingWriter* parentSettings = nullptr;
  // Who owns a loopback peer (the agent, a loopback parent); none: the kernel's answer.
  PeerAccountLookup* peerAccounts = nullptr;
};

class ClientRegisterPlugIn : public HTTPPlugIn {
 public:
  static constexpr UText<UTF8> kPath = "cgi-bin/qzenterprise/ClientRegister.exe";

  ClientRegisterPlugIn(ClientRegistrationList& registrations, IncomingNotificationQueue& incoming,
                       OutgoingNotificationQueue& outgoing, ClientRegisterComponents components,
                       HTTPRequester& parent, bool authenticating);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // Unregistered computers register here.
  bool RequiresRegisteredComputer() const override { return false; }

  // The reply body with the port: split at each "\r\n", pieces trimmed of TAB, LF, CR and space,
  // empty ones dropped, the fourth (when there is one) replaced by the port, joined by "\r\n"
  // (none after the last).
  static CopiedUString<UTF8> SetUDPPortInReplyBody(UText<UTF8> body, std::uint32_t port);
  // The same over "," with the third piece: the computer-ID header "{ID},{x},{port},{y}".
  static CopiedUString<UTF8> SetUDPPortInComputerIDHeader(UText<UTF8> value, std::uint32_t port);

 private:
  // The reasons of the relay's own refusals remembered as said at once.
  static constexpr std::size_t kOwnParentRefusalsKept = 16;
  // The answer, or none when the request was answered already (a refused notification sender).
  std::optional<HTTPResponse> DispatchRequestType(HTTPPlugInInterface& interface);
  // The status (200 when not given) with the body and the relay's head, then every value of
  // `extra`; a Date of `extra` (the parent's) stands in for the relay's own, so that the answer
  // has one.
  HTTPResponse ReplyHead(UText<UTF8> body, const HTTPHeaderMap& extra = HTTPHeaderMap(),
                         std::int32_t status = 200) const;
  HTTPResponse ReplyVersion() const;
  HTTPResponse GetComputerID() const;
  HTTPResponse IsDescendant(const CGIParameterMgr& parameters) const;
  std::optional<HTTPResponse> NotifyClients(HTTPPlugInInterface& interface,
                                            const CGIParameterMgr& parameters);
  // The poll: for a computer that classifies as reached directly (kind 1) and whose peer this is
  // (ComputerPeerCheck), its pending commands (taken from the client queue, each to one poll
  // only), each as a line with a fresh random number; for any poller, one line per site the gather
  // state expects and last the computer's mailbox site. A refused poller's commands stay queued.
  HTTPResponse FetchCommands(HTTPPlugInInterface& interface, const CGIParameterMgr& parameters);
  HTTPResponse RegisterMe(HTTPPlugInInterface& interface, bool fromAgent);
  void CompleteRegistration(RegistrationRequest& request, const IPAddress& client,
                            bool fromAgent) const;
  bool ValidateRegistration(const RegistrationRequest& request, HTTPResponse& response) const;
  // True when the parent answered "Success"; the response is the client's answer either way.
  bool ForwardToParent(RegistrationRequest& request, UText<UTF8> parentURL, HTTPResponse& response,
                       const HTTPHeaderMap& requestHeaders);
  // Register (after SwitchParentRelay for the relay's own client), a failure logged; a refusal of
  // the list's bound becomes the 503 `response`, and one for room is raised.
  void RecordRegistration(const RegistrationRequest& request, const IPAddress& client,
                          UText<UTF8> newParent, HTTPResponse& response);
  // The relay's own registration with no parent to go to (`why` names the setting and its value):
  // 503 "No parent relay is configured", said on "critical" once for each reason until a
  // registration of the relay's own reached a parent (a client alternating two values is said
  // twice, not at every request).
  HTTPResponse RefuseOwnRegistration(UText<UTF8> why);
  HTTPResponse RejectWhileUpdatingParent() const;
  HTTPResponse RejectHops(std::uint32_t minimum, std::uint32_t maximum) const;
  HTTPResponse RejectDifferentDeployment() const;
  HTTPResponse RejectRelayVersion() const;
  // The action-site masthead sets a minimum supported relay level other than 0.
  bool IsMinimumRelayLevelSet() const;
  // Scheme and authority of the masthead's gather URL.
  CopiedUString<UTF8> ServerRootURL() const;
  CopiedUString<UTF8> GatherURL() const;
  bool IsParentUpdating() const;

  ClientRegistrationList& registrations_;
  IncomingNotificationQueue& incoming_;
  OutgoingNotificationQueue& outgoing_;
  const ClientRegisterComponents components_;
  HTTPRequester& parent_;
  const ClientRegisterSettings settings_{};
  const bool authenticating_;
  ComputerPeerCheck peers_;
  NotificationSenderCheck senders_;
  // The registrations of the relay's own client being forwarded now; guarded by its lock.
  mutable Mutex parentUpdateLock_;
  std::int32_t parentUpdates_ = 0;
  // The lines said for the relay's own registration that had no parent; none since one reached a
  // parent.
  SaidOnce<> ownParentRefusal_{kOwnParentRefusalsKept};
};
