/*
 * Answers registrations from computers below this relay and the requests that go with them:
 * version and ID queries, descendant tests, notifications and command polls. HandleRequest picks
 * the branch by request type. A registration is completed, validated and sent to the parent, and
 * is recorded in the list only after the parent reports success. The relay's own client takes a
 * separate branch that may also switch the relay's parent; a locked counter marks that work, and
 * child relays are turned away while it is not zero.
 */
#include "Relay/ClientRegister/PlugIns/ClientRegisterPlugIn.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/ClientRegister/Errors.h"
#include "Relay/ClientRegister/PlugIns/Errors.h"
#include "Relay/ClientRegister/PlugIns/ParentForwardingURL.h"
#include "Relay/ClientRegister/PlugIns/ParentSwitch.h"
#include "Relay/ClientRegister/RegistrationKeywords.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/WakeOnLANAdapterInfo.h"
#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Interfaces/ClientCertificateIdentity.h"
#include "Relay/Interfaces/GatherSiteVersions.h"
#include "Relay/Interfaces/MailboxVersions.h"
#include "Relay/Interfaces/OperatorRequestCheck.h"
#include "Relay/Notification/ClientNotification.h"
#include "Relay/Notification/ClientNotificationQueue.h"
#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Notification/PendingClientCommands.h"
#include "Relay/SiteNames/GatherSiteURL.h"
#include "Relay/Volume/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPDate.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"
#include "Shared/Portable/Vantreel/Values/Version.h"

namespace {

constexpr UText<UTF8> kGetMethod = "GET";
constexpr std::int32_t kOKStatus = 200;
constexpr std::int32_t kServiceUnavailableStatus = 503;
constexpr UText<UTF8> kNewline = "\r\n";
constexpr UText<UTF8> kRegistrationPath = "/cgi-bin/qzenterprise/clientregister.exe";

constexpr UText<UTF8> kServerHeader = "Server";
constexpr UText<UTF8> kDateHeader = "Date";
constexpr UText<UTF8> kStatusHeader = "x-tarvok-clientregister-status";
constexpr UText<UTF8> kVersionHeader = "x-tarvok-clientregister-version";
constexpr UText<UTF8> kLocalRelayVersionHeader = "x-tarvok-localrelay-version";
constexpr UText<UTF8> kGatherURLHeader = "x-plomet-site-gather-url";
constexpr UText<UTF8> kComputerIDHeader = "x-tarvok-itclient-computerid";
constexpr UText<UTF8> kParentServerHeader = "x-tarvok-server";
constexpr UText<UTF8> kTooManyChildrenHeader = "x-tarvok-clientregister-toomanychildren";
constexpr UText<UTF8> kTooManyChildRelaysHeader = "x-tarvok-clientregister-toomanychildrelays";

// The parent's headers a success and a refusal pass on, each with its first value when not empty.
constexpr UText<UTF8> kSuccessHeaders[] = {kDateHeader,          kParentServerHeader,
                                           kStatusHeader,        kVersionHeader,
                                           kWakeOnLANAdapterInfoHeader, kForceRefreshCommand};
constexpr UText<UTF8> kFailureHeaders[] = {kDateHeader,    kParentServerHeader,
                                           kStatusHeader,  kVersionHeader,
                                           kTooManyChildrenHeader, kTooManyChildRelaysHeader};

// Parsed on first use and then shared; C++ makes the initialisation of a local static thread-safe,
// so request threads may call this at the same time.
const Version& BuildVersion() {
  static const Version version(kProductVersion);
  return version;
}

// a <= b over the parts both versions give (the shorter count).
bool IsAtMostOverShorter(const Version& a, const Version& b) {
  // For 9.5 against 9.5.3 only two parts are compared, all equal, so the answer is true in both
  // directions. For 10.0 against 9.5.3 the first part decides, and 10 < 9 gives false. If either
  // version has no parts, the loop does not run and the answer is true.
  const std::uint32_t count = std::min(a.Count(), b.Count());
  for (std::uint32_t part = 0; part < count; ++part) {
    if (a.Part(part) != b.Part(part)) {
      return a.Part(part) < b.Part(part);
    }
  }
  return true;
}

// This is not transitive: 10.0.1 and 10.0.2 both equal 10.0 here, yet differ from each other. It
// suits a single comparison, not sorting or lookup keys.
bool EqualOverShorter(const Version& a, const Version& b) {
  return IsAtMostOverShorter(a, b) && IsAtMostOverShorter(b, a);
}

std::string Decimal(std::uint64_t number) { return std::to_string(number); }

// The pieces between the separators, trimmed, empty ones dropped, the one at `index` replaced by
// the port, joined by the separator.
CopiedUString<UTF8> ReplacePiece(UText<UTF8> text, UText<UTF8> separator, std::size_t index,
                                 std::uint32_t port) {
  // The index counts the pieces left after empty ones are dropped: "7,,8" has two pieces, with 8
  // at index 1.
  std::vector<UText<UTF8>> pieces = SplitTextAt(text, separator, true);
  // The text needs its own variable, as the replaced piece refers to it until JoinText has run.
  const std::string portText = Decimal(port);
  // A text with too few pieces gets no port added; it only comes back trimmed and rejoined.
  if (pieces.size() > index) {
    pieces[index] = UText<UTF8>(portText);
  }
  return JoinText(std::span<const UText<UTF8>>(pieces.data(), pieces.size()), separator);
}

void CopyFirstValues(const HTTPHeaderMap& from, std::span<const UText<UTF8>> names,
                     HTTPHeaderMap& to) {
  for (const UText<UTF8> name : names) {
    const UText<UTF8> value = from.FindFirst(name);
    if (!value.IsEmpty()) {
      to.Add(name, value);
    }
  }
}

// The headers of the client's request that reach the parent: those whose names begin with
// "x-tarvok-itclient" byte for byte, every value in order, and an empty "Accept" so that the
// requester adds none of its own.
HTTPHeaderMap ParentRequestHeaders(const HTTPHeaderMap& request) {
  HTTPHeaderMap forwarded;
  for (const auto& [name, value] : request) {
    // The length is tested first so that the prefix is never cut from a name shorter than it.
    if (name.Length() >= kITClientHeaderPrefix.Length() &&
        TextSubrange(name, 0, kITClientHeaderPrefix.Length()) == kITClientHeaderPrefix) {
      forwarded.Add(name, value);
    }
  }
  forwarded.Add("Accept", "");
  return forwarded;
}

// The URL with the scheme "https" when `secure`, its query replaced by the registration.
CopiedUString<UTF8> RegistrationURL(URLBuilder url, const RegistrationRequest& request,
                                    bool secure) {
  if (secure) {
    url.SetScheme("https");
  }
  url.SetQuery(BuildForwardedRegistration(request));
  return url.ToText();
}

// Subtracts the relay's own registration from the parent-update counter when it ends, however.
class ParentUpdateGuard {
 public:
  // The lock is held only for the increment, not for the exchange with the parent, so
  // IsParentUpdating never waits on the network. A count is kept because local registrations may
  // overlap: with two running, the end of the first leaves 1, and child relays stay turned away
  // until the second ends. The mutex and the counter must outlive the guard.
  ParentUpdateGuard(Mutex& lock, std::int32_t& count) : lock_(lock), count_(count) {
    const CriticalSectionLock hold(lock_);
    ++count_;
  }
  ~ParentUpdateGuard() {
    const CriticalSectionLock hold(lock_);
    --count_;
  }
  ParentUpdateGuard(const ParentUpdateGuard&) = delete;
  ParentUpdateGuard& operator=(const ParentUpdateGuard&) = delete;

 private:
  Mutex& lock_;
  std::int32_t& count_;
};

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list. The
// list, the components and the authenticating flag must therefore stay declared before the peer
// check and the sender check, which are built from them.
ClientRegisterPlugIn::ClientRegisterPlugIn(ClientRegistrationList& registrations,
                                           IncomingNotificationQueue& incoming,
                                           OutgoingNotificationQueue& outgoing,
                                           ClientRegisterComponents components,
                                           HTTPRequester& parent, bool authenticating)
    : HTTPPlugIn("ClientRegister", true),
      registrations_(registrations),
      incoming_(incoming),
      outgoing_(outgoing),
      components_(components),
      parent_(parent),
      authenticating_(authenticating),
      peers_{registrations_, authenticating_, components_.certificates,
             ComputerPeerCheck::LocalClientAgentTest(components_.peerAccounts)},
      senders_(&NotificationSenderCheck::ResolveHostAddresses, components_.peerAccounts) {
  AddPath(kPath);
  // A registration that the parent cannot take now: the client may try again later. Each is said
  // on "debug" only, as its cause is said once elsewhere and a line for each of a crowd of clients
  // would bury it: the parent requester says a failed exchange once for its URL and kind
  // (ParentFailureLog.h), a parent URL that names this relay once for each value
  // (ParentLoopPolicy.h), and the list a volume without room for new computers once.
  FailureAnswerTable& failures = FailureAnswers();
  // This serves registrations that go to the configured parent. The local client's branch in
  // RegisterMe catches the same exception itself and answers with the same text.
  failures.Register<ParentURLNamesThisRelay>(FailureClass::kBusy, kNoParentRelayText);
  failures.Register<curl::Error>(FailureClass::kBusy);
  failures.Register<HTTPAnswerTooLarge>(FailureClass::kBusy);
  failures.Register<VolumeMarginReached>(FailureClass::kBusy);
}

void ClientRegisterPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  const std::optional<HTTPResponse> response = DispatchRequestType(*interface);
  // An empty result comes only from a notification whose sender was not admitted; nothing is sent
  // from here then.
  if (response) {
    SendHTTPResponse(interface->ResponseReceiver(), *response);
  }
}

std::optional<HTTPResponse> ClientRegisterPlugIn::DispatchRequestType(
    HTTPPlugInInterface& interface) {
  HTTPRequestParameters& request = interface.RequestParameters();
  const CGIParameterMgr parameters{URLInfo(request.URL())};
  // This is tested before the method, so a POST without a request type gets this text and not the
  // 405.
  if (!parameters.Contains(kRequestTypeParameter)) {
    return ReplyHead("\r\nError: no query parameters specified -- unknown request type\r\n");
  }
  if (request.Method() != kGetMethod) {
    return MakeStatusResponse(405);
  }
  const UText<UTF8> type = parameters.Get(kRequestTypeParameter);
  const auto is = [type](UText<UTF8> keyword) { return TextEqualsIgnoringCase(type, keyword); };
  if (is(kRegisterMeRequest) || is(kRegisterMe60Request) ||
      is(kInvalidateAndReRegisterMeRequest)) {
    const bool fromAgent =
        ComputerPeerCheck::IsLocalClientAgent(request, components_.peerAccounts);
    // Once the masthead sets a minimum relay level, a registration without TLS is refused before
    // it is parsed. The agent on this machine is exempt, and the masthead is asked only when the
    // first two tests have not settled the matter.
    if (!interface.IsTLS() && !fromAgent && IsMinimumRelayLevelSet()) {
      return MakeStatusResponse(403);
    }
    return RegisterMe(interface, fromAgent);
  }
  if (is(kVersionRequest)) {
    return ReplyVersion();
  }
  if (is(kGetComputerIDRequest)) {
    return GetComputerID();
  }
  if (is(kFetchCommandsRequest)) {
    return FetchCommands(interface, parameters);
  }
  if (is(kIsDescendantRequest)) {
    return IsDescendant(parameters);
  }
  if (is(kNotifyClientRequest) || is(kNotifyAllClientsRequest)) {
    return NotifyClients(interface, parameters);
  }
  return ReplyHead("\r\nError: unknown request type\r\n");
}

HTTPResponse ClientRegisterPlugIn::ReplyHead(UText<UTF8> body, const HTTPHeaderMap& extra,
                                             std::int32_t status) const {
  HTTPResponse response = MakeTextStatusResponse(status, body);
  response.AddHeader(kServerHeader, ConcatenateText("TarvokHTTPServer/", kProductVersion).Text());
  // A forwarded answer carries the parent's Date (in whatever case it wrote the name) as its one.
  const auto date = FormatHTTPDate(HTTPDateForm::kHTTP);
  // Nothing is added when the date could not be formatted, rather than a header with an empty
  // value.
  if (!date.Text().IsEmpty() && extra.Find(kDateHeader) == extra.end()) {
    response.AddHeader(kDateHeader, date.Text());
  }
  response.AddHeader(kVersionHeader, kProductVersion);
  response.AddHeader(kLocalRelayVersionHeader, kProductVersion);
  response.AddHeader(kAuthenticatingHeader, authenticating_ ? "true" : "false");
  response.AddHeader(kGatherURLHeader, GatherURL().Text());
  // The extra headers go in last. Only Date gives way to one of them: a forwarded registration
  // answer that carries the parent's version header has it added after this relay's own of the
  // same name.
  response.AddHeaders(extra);
  return response;
}

HTTPResponse ClientRegisterPlugIn::ReplyVersion() const {
  return ReplyHead(JoinText({"\r\nClientRegister\r\nVersion ", kProductVersion, kNewline}, ""));
}

HTTPResponse ClientRegisterPlugIn::GetComputerID() const {
  const std::string id = Decimal(registrations_.OwnComputerID());
  HTTPHeaderMap extra;
  extra.Add(kGetComputerIDResultHeader, id);
  return ReplyHead(JoinText({"Success", kNewline, id, kNewline}, ""), extra);
}

HTTPResponse ClientRegisterPlugIn::IsDescendant(const CGIParameterMgr& parameters) const {
  // The number is read as signed and then taken as the unsigned ComputerID, so a value of -1 would
  // ask for 18446744073709551615. The fallback 0 is looked up like any other ID.
  const std::int64_t computerID = parameters.GetNumber64Or(kComputerIDParameter, 0);
  const UText<UTF8> answer =
      registrations_.IsRegisteredComputer(static_cast<std::uint64_t>(computerID)) ? "true"
                                                                                   : "false";
  HTTPHeaderMap extra;
  extra.Add(kIsDescendantResultHeader, answer);
  return ReplyHead(JoinText({"Success", kNewline, answer, kNewline}, ""), extra);
}

std::optional<HTTPResponse> ClientRegisterPlugIn::NotifyClients(HTTPPlugInInterface& interface,
                                                                const CGIParameterMgr& parameters) {
  // The diagnostics operator may send what the parent may; others go through the sender check.
  const bool fromOperator = components_.operators != nullptr &&
                            components_.operators->IsOperatorRequest(interface.RequestParameters());
  // An operator's request skips the sender check altogether. The check gets the whole interface,
  // and when it does not admit the sender, the empty result keeps HandleRequest from sending a
  // response of its own.
  if (!fromOperator && !senders_.AdmitSender(interface)) {
    return std::nullopt;
  }
  // The notification is parsed and queued before the reply is built, so a request that raises on
  // the way never reads as a success. The reply tells of the queueing, not of delivery.
  incoming_.AddClientNotification(ClientNotification::FromRequest(parameters));
  return ReplyHead(JoinText({"Success", kNewline, "1", kNewline}, ""));
}

HTTPResponse ClientRegisterPlugIn::FetchCommands(HTTPPlugInInterface& interface,
                                                 const CGIParameterMgr& parameters) {
  const auto computerID =
      static_cast<std::uint64_t>(parameters.GetNumber64Or(kComputerIDParameter, 0));
  // Everything that can fail is asked before the pending commands are taken, so that a failing
  // poll leaves them for the next one.
  std::string sites;
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel)
        << "Fetching the versions of all known sites in response to command poll from client "
        << computerID;
  }
  const auto siteLine = [&sites](UText<UTF8> url, bool isManyVersion, std::uint32_t version) {
    // The digit after the URL tells the client how to read the last number: 1 for a many-version
    // CRC, 0 for a plain version. A site with version 12 ends in " 0 12", and one with CRC 77 in "
    // 1 77".
    sites += kHasSiteVersionCommand.StdString() + ": " + url.StdString() +
             (isManyVersion ? " 1 " : " 0 ") + Decimal(version) + "\r\n";
  };
  for (const auto& [url, expected] : components_.sites.GetExpectedSiteVersions()) {
    // A CRC of zero selects the plain version, so a site gets exactly one line, in one of the two
    // forms.
    if (expected.manyVersionCRC != 0) {
      siteLine(url, true, expected.manyVersionCRC);
    } else {
      siteLine(url, false, expected.version);
    }
  }
  // The computer's mailbox is listed as one more many-version site. The line is written for every
  // poll, without a test of whether the computer has a mailbox.
  siteLine(MailboxSiteURL(GatherURL(), computerID).Text(), true,
           ManyVersionCRC(components_.mailboxes.MailboxVersion(computerID)));

  std::string body;
  // Taking the pending commands uses them up, so both tests come first: the computer must be one
  // this relay notifies directly, and the connection must pass as its peer. A poll that fails
  // either test still gets the site versions, while the commands stay queued for the computer they
  // are meant for.
  if (registrations_.Classify(computerID).kind == NotificationRoute::kRouteDirect &&
      peers_.IsPeerOfComputer(interface.RequestParameters().Connection(), computerID)) {
    const PendingClientCommands pending = outgoing_.ClientQueue().PendingCommandsFor(computerID);
    if (pending.registerCommand) {
      body += kRegisterCommand.StdString() + ": " + Decimal(RandomUInt32()) + "\r\n";
    }
    if (pending.forceRefresh) {
      body += kForceRefreshCommand.StdString() + ": " + Decimal(RandomUInt32()) + " 0\r\n";
    }
    if (pending.resendReport) {
      body += kResendReportCommand.StdString() + ": " + Decimal(RandomUInt32()) + " " +
              Decimal(pending.resendLow) + " " + Decimal(pending.resendHigh) + "\r\n";
    }
  }
  // The site lines were gathered first but follow the commands in the body.
  body += sites;
  return ReplyHead(body);
}

// The steps depend on their order: parse, complete, validate, check the claimed ID, choose the
// parent, forward, record. Each refusal before the forwarding returns early, so the parent hears
// nothing of it, and the list is touched only when ForwardToParent answers true.
HTTPResponse ClientRegisterPlugIn::RegisterMe(HTTPPlugInInterface& interface, bool fromAgent) {
  HTTPRequestParameters& parameters = interface.RequestParameters();
  AcceptedSocket& connection = parameters.Connection();
  const IPAddress client = connection.PeerAddress();
  RegistrationRequest request = ParseRegistrationRequest(parameters.URL(), parameters.Headers());
  // This must be noted before CompleteRegistration, which may fill in the parent ID. A request
  // with parent 0 and computer 42 claims an ID of its own; afterwards its parent would be this
  // relay's ID and the claim could no longer be seen.
  const bool claimsOwnID = request.parentID == 0 && request.computerID != 0;
  CompleteRegistration(request, client, fromAgent);

  HTTPResponse response;
  if (!fromAgent && !ValidateRegistration(request, response)) {
    return response;
  }
  if (authenticating_ && !fromAgent && claimsOwnID) {
    const std::optional<std::uint64_t> certified =
        components_.certificates != nullptr
            ? components_.certificates->CertificateComputerID(connection)
            : std::nullopt;
    // An empty optional differs from every number, so a connection without a certified ID is
    // refused like one certified for another computer. New computers, with ID 0, and registrations
    // that already name a parent do not come here.
    if (certified != request.computerID) {
      return MakeStatusResponse(403);
    }
  }
  const bool secure = IsMinimumRelayLevelSet();
  if (request.localRelayClient) {
    // The guard lives to the end of this block, so it covers both the exchange with the new parent
    // and the switch made in RecordRegistration, and it is released on every return and exception.
    const ParentUpdateGuard updating(parentUpdateLock_, parentUpdates_);
    // The parent named in the client's header wins; the stored setting is read only when the
    // header is absent or empty.
    CopiedUString<UTF8> newParent(parameters.Headers().FindFirst(kRelayControlServerHeader));
    if (newParent.IsEmpty()) {
      newParent = ReadRelayControlServer1();
    }
    if (newParent.IsEmpty()) {
      return RefuseOwnRegistration(JoinText({kRelayControlServerHeader, " is not set"}, ""));
    }
    CopiedUString<UTF8> base;
    try {
      base = BuildParentURL(newParent, kRegistrationPath);
    } catch (const UnusableParentURL&) {
      // The user information is cut from the URL because this text is written to the log, and a
      // URL may carry a password there.
      return RefuseOwnRegistration(JoinText(
          {kRelayControlServerHeader, " holds no URL of a parent relay (",
           URLWithoutUserInfo(newParent.Text()).Text(), ")"},
          ""));
    }
    const CopiedUString<UTF8> url = RegistrationURL(URLBuilder(URLInfo(base)), request, secure);
    try {
      if (ForwardToParent(request, url, response, parameters.Headers())) {
        RecordRegistration(request, client, newParent, response);
      }
    } catch (const ParentURLNamesThisRelay&) {
      return RefuseOwnRegistration(JoinText({kRelayControlServerHeader, " names this relay (",
                                             URLWithoutUserInfo(newParent.Text()).Text(), ")"},
                                            ""));
    }
    // This is reached after an exchange with the parent, whether it accepted or refused.
    // Forgetting the earlier refusals lets the same problem be logged again if it returns later.
    ownParentRefusal_.ForgetAll();
    return response;
  }
  // Only relays are turned away during a parent update; other computers are still forwarded.
  if (request.isRelay && IsParentUpdating()) {
    return RejectWhileUpdatingParent();
  }
  const CopiedUString<UTF8> setting = settings_.ParentRelayURL();
  const CopiedUString<UTF8> url = RegistrationURL(URLBuilder(URLInfo(setting)), request, secure);
  if (ForwardToParent(request, url, response, parameters.Headers())) {
    // No new parent is given here; RecordRegistration uses it only for the relay's own client.
    RecordRegistration(request, client, UText<UTF8>(), response);
  }
  return response;
}

void ClientRegisterPlugIn::CompleteRegistration(RegistrationRequest& request,
                                                const IPAddress& client, bool fromAgent) const {
  // The agent's own registration describes this machine, so it is marked as a relay of this
  // build's version. It returns before the parent ID is set, as the relay would otherwise be
  // entered as its own parent. A registration the agent sends for a proxied computer goes on
  // below.
  if (fromAgent && !request.requiresProxy) {
    request.relayVersion = BuildVersion();
    request.isRelay = true;
    request.localRelayClient = true;
    return;
  }
  // A parent ID that is already set is kept, together with the child limits and the adapter that
  // came with the request.
  if (request.parentID != 0) {
    return;
  }
  request.parentID = registrations_.OwnComputerID();
  if (!request.requiresProxy) {
    request.maxChildren = ReadClientRegisterNumber("MaxChildCount", 0);
    request.maxRelayChildren = ReadClientRegisterNumber("MaxChildRelayCount", 0);
    // With several adapters, the one that fits the address the connection came from is chosen. A
    // request with one adapter or none is left as parsed.
    if (request.adapters.size() > 1) {
      SetAdapter(request, FindAdapterForAddress(request.adapters, client));
    }
  }
}

bool ClientRegisterPlugIn::ValidateRegistration(const RegistrationRequest& request,
                                                HTTPResponse& response) const {
  const std::uint32_t minimum = ReadClientRegisterNumber("MinHopEstimateLimit", 0);
  const std::uint32_t maximum = ReadClientRegisterNumber("MaxHopEstimateLimit", 0);
  // A limit of 0 is not enforced. With a minimum limit of 3, a client reporting 3 passes and one
  // reporting 4 is rejected; the two limits are tested independently.
  if ((minimum != 0 && request.minHops > minimum) ||
      (maximum != 0 && request.maxHops > maximum)) {
    response = RejectHops(minimum, maximum);
    return false;
  }
  // An empty root skips this test, as a serial number of 0 skips the next, so a client that sends
  // neither is not checked for its deployment.
  if (!request.root.IsEmpty() && !URLTextsEqual(request.root, ServerRootURL())) {
    response = RejectDifferentDeployment();
    return false;
  }
  if (request.deploymentSerialNumber != 0 &&
      request.deploymentSerialNumber != components_.masthead.SerialNumber()) {
    response = RejectDifferentDeployment();
    return false;
  }
  // Only the parts both versions give count: a relay at 10.0.5 meets a required 10.0, but not a
  // required 10.0.7.
  if (!IsAtMostOverShorter(request.minRelayVersion, BuildVersion())) {
    response = RejectRelayVersion();
    return false;
  }
  return true;
}

// Answers true only for the parent's success status. In that case it also writes the parent's
// computer ID and adapter into the request, which RecordRegistration then stores; on a refusal the
// request stays as it was. A failed exchange raises and leaves the response unset.
bool ClientRegisterPlugIn::ForwardToParent(RegistrationRequest& request, UText<UTF8> parentURL,
                                           HTTPResponse& response,
                                           const HTTPHeaderMap& requestHeaders) {
  HTTPResponse answer;
  HTTPResponseMaker maker(answer);
  parent_.SendGetRequest(parentURL, maker, ParentRequestHeaders(requestHeaders), nullptr, false,
                         ParentForwardingOptions());
  const HTTPHeaderMap& headers = answer.Headers();
  HTTPHeaderMap extra;
  const UText<UTF8> status = headers.FindFirst(kStatusHeader);
  if (status != kSuccessStatus) {
    // A refusal is a registration reply, which the client reads by its status header under 200;
    // an answer without one is the parent's failure, which the client gets with its status, never
    // as a 200 that would read as the parent's reply.
    CopyFirstValues(headers, kFailureHeaders, extra);
    response =
        status.IsEmpty()
            ? ReplyHead(
                  ForwardedParentBody("a registration", answer.StatusCode(), answer.Body()).Text(),
                  extra, ForwardedParentStatus(answer.StatusCode()))
            : ReplyHead(answer.Body(), extra, kOKStatus);
    return false;
  }
  const UText<UTF8> computerIDHeader = headers.FindFirst(kComputerIDHeader);
  const std::pair<UText<UTF8>, UText<UTF8>> split = SplitAtFirst(computerIDHeader, ",");
  // The ID is the part before the first comma: "1234,0,5000" gives 1234. Without a comma the first
  // half is a null text, and the whole header is parsed instead.
  request.computerID = ParseUInt64(split.first.begin() == nullptr ? computerIDHeader : split.first);
  const UText<UTF8> adapter = headers.FindFirst(kWakeOnLANAdapterInfoHeader);
  // The parent's adapter takes the place of the one chosen before forwarding; without the header,
  // none is passed.
  SetAdapter(request, adapter.IsEmpty() ? std::nullopt
                                        : std::optional(WakeOnLANAdapterInfo::Parse(adapter)));
  // The client exchanges datagrams with this relay, so the port in the parent's answer is replaced
  // by this relay's in both the header and the body. The ID header is added by hand because it is
  // not among the headers copied unchanged.
  const std::uint32_t port = settings_.UDPMessagePort();
  extra.Add(kComputerIDHeader, SetUDPPortInComputerIDHeader(computerIDHeader, port).Text());
  CopyFirstValues(headers, kSuccessHeaders, extra);
  response = ReplyHead(SetUDPPortInReplyBody(answer.Body(), port).Text(), extra);
  return true;
}

void ClientRegisterPlugIn::RecordRegistration(const RegistrationRequest& request,
                                              const IPAddress& client, UText<UTF8> newParent,
                                              HTTPResponse& response) {
  // The parent registered the computer: the client gets its answer whatever fails here but the
  // room or the bound for a computer new to the list, and a failed parent switch does not keep the
  // registration from being recorded.
  const auto logged = [&request](auto step) {
    try {
      step();
    } catch (const VolumeMarginReached&) {
      // This leaves the method, so that the failure table filled in the constructor answers the
      // client as busy.
      throw;
    } catch (const RegistrationRefused&) {
      // The handler around the Register call below turns this into a 503.
      throw;
    } catch (const std::exception&) {
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel) << "Unable to record the registration of computer "
                                     << request.computerID << ": "
                                     << DescribeCurrentException().Text();
      }
    }
  };
  if (request.localRelayClient) {
    // The switch runs as its own logged step ahead of the recording, so an ordinary failure in it
    // is logged and Register still runs.
    logged([&] { SwitchParentRelay(newParent, components_.uploads, components_.parentSettings); });
  }
  try {
    logged([&] { registrations_.Register(request, client); });
  } catch (const RegistrationRefused& refused) {
    // The list says the refusals once; this line is the request's.
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Refused the registration of computer " << request.computerID
                                << " from " << IPAddress::Format(client).Text() << ": "
                                << refused.Message();
    }
    // This overwrites the parent's success: the parent has registered the computer, but this relay
    // has not listed it, so the client is told to come back later.
    response = MakeTextStatusResponse(kServiceUnavailableStatus, refused.Message());
    AddRetryAfter(response);
  }
}

HTTPResponse ClientRegisterPlugIn::RefuseOwnRegistration(UText<UTF8> why) {
  const std::string line = kNoParentRelayText.StdString() + ": " + why.StdString();
  // The line includes the reason, so each different reason is logged once until ForgetAll is
  // called. The client gets only the general text, without the reason.
  if (ownParentRefusal_.First(line)) {
    LogLine(kCriticalChannel,
            UText<UTF8>(line + "; the local client's registration has no parent to go to"));
  }
  return MakeTextStatusResponse(kServiceUnavailableStatus, kNoParentRelayText);
}

// Unlike the rejections below, this reply carries no status header, only the text.
HTTPResponse ClientRegisterPlugIn::RejectWhileUpdatingParent() const {
  return ReplyHead(
      "\r\nRelay is temporarily rejecting registration requests as it updates its parent "
      "registration information.\r\n");
}

// The reject status is given twice, as a header and as the first line of the body. Both limits are
// named even when only one was exceeded.
HTTPResponse ClientRegisterPlugIn::RejectHops(std::uint32_t minimum, std::uint32_t maximum) const {
  HTTPHeaderMap extra;
  extra.Add(kStatusHeader, kRelayRejectClientStatus);
  return ReplyHead(JoinText({kRelayRejectClientStatus,
                             "\r\nThis relay only accepts clients with minhop counts <= ",
                             Decimal(minimum), " and maxhop counts <= ", Decimal(maximum), kNewline},
                            ""),
                   extra);
}

// Used for a differing root URL and for a differing serial number alike, so the reply does not
// tell which one failed.
HTTPResponse ClientRegisterPlugIn::RejectDifferentDeployment() const {
  HTTPHeaderMap extra;
  extra.Add(kStatusHeader, kRelayRejectClientStatus);
  return ReplyHead(
      JoinText({kRelayRejectClientStatus, "\r\nError: Different Deployment.\r\n"}, ""), extra);
}

HTTPResponse ClientRegisterPlugIn::RejectRelayVersion() const {
  HTTPHeaderMap extra;
  extra.Add(kStatusHeader, kRelayRejectClientStatus);
  return ReplyHead(JoinText({kRelayRejectClientStatus, "\r\nThis relay has version ",
                             kProductVersion,
                             ", which does not meet the version required by the client.\r\n"},
                            ""),
                   extra);
}

// Set means that the level differs from a default Version in a part both give. Two rules hang on
// it: registrations without TLS from other machines are refused, and registrations go to the
// parent over https.
bool ClientRegisterPlugIn::IsMinimumRelayLevelSet() const {
  const CopiedUString<UTF8> level = components_.masthead.MinimumSupportedRelayLevel();
  return !EqualOverShorter(Version(level.Text()), Version());
}

// The masthead's gather URL is cut down to the server it points to, so that ValidateRegistration
// compares a client's root with the server alone and not with the path of the gather site.
CopiedUString<UTF8> ClientRegisterPlugIn::ServerRootURL() const {
  const CopiedUString<UTF8> gatherURL = GatherURL();
  URLBuilder root(URLInfo(gatherURL.Text()));
  root.ClearPath().ClearQuery().ClearFragment();
  return root.ToText();
}

CopiedUString<UTF8> ClientRegisterPlugIn::GatherURL() const {
  return components_.masthead.GetGatherURL();
}

// The answer holds only for the moment of the call: a local registration may begin as soon as the
// lock is released.
bool ClientRegisterPlugIn::IsParentUpdating() const {
  const CriticalSectionLock hold(parentUpdateLock_);
  return parentUpdates_ != 0;
}

CopiedUString<UTF8> ClientRegisterPlugIn::SetUDPPortInReplyBody(UText<UTF8> body,
                                                                std::uint32_t port) {
  // The port is the fourth non-empty line of the body: lines A, B, C and 5000 with port 6000
  // become A, B, C and 6000. A body of three lines or fewer gets no port.
  return ReplacePiece(body, kNewline, 3, port);
}

CopiedUString<UTF8> ClientRegisterPlugIn::SetUDPPortInComputerIDHeader(UText<UTF8> value,
                                                                       std::uint32_t port) {
  // The port is the third piece: "1234,0,5000" with port 6000 becomes "1234,0,6000", while "1234"
  // alone stays as it is.
  return ReplacePiece(value, ",", 2, port);
}
