#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/ClientCertificatePolicy.h"
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottlePolicy.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReader.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseTee2.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/SendHTTPRequest.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Logging/TimingScope.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"

namespace {

// The parent's answer is one that a road judging its answers says itself (ParentAnswerMeaning.h):
// the status of UnexpectedHTTPResponse when the request raised it, else of the answer; any other
// failure (a transfer's, a redirect not followed) only once the parent answered 400 or above.
bool IsJudgedByTheCaller(std::int32_t status, const std::exception* failure) {
  if (const auto* unexpected = dynamic_cast<const UnexpectedHTTPResponse*>(failure)) {
    status = unexpected->StatusCode();
  } else if (failure != nullptr && status < 400) {
    return false;
  }
  return IsJudgedByTheRoad(ParentAnswerOf(status));
}

constexpr UText<UTF8> kApplication = "VYDRelay";
constexpr UText<UTF8> kModule = "HTTPRequester";
constexpr std::uint8_t kLargestPercentage = 100;

std::int32_t RequesterSetting(UText<UTF8> variable, std::int32_t defaultValue) {
  return ConfigurationNumber(kClientSettings, kApplication, kModule, variable, defaultValue)
      .Value();
}

CopiedUString<UTF8> RelayUserAgent() {
  return JoinText({kRelayUserAgentProduct, kProductVersion}, " ");
}

CopiedUString<UTF8> OtherUserAgent() {
  const CopiedUString<UTF8> defaultAgent = ConcatenateText("Tarvok ", kProductVersion);
  return CopiedUString<UTF8>(ConfigurationString(kClientSettings, "GatherService", "ForwardGet",
                                                 "UserAgentOverride", defaultAgent)
                                 .Value());
}

bool IsHTTPSURL(UText<UTF8> url) {
  const URLInfo parsed(url);
  return parsed.HasScheme() && TextEqualsIgnoringCase(parsed.Scheme(), "https");
}

bool SameSchemeAndAuthority(UText<UTF8> a, UText<UTF8> b) {
  const URLInfo first(a);
  const URLInfo second(b);
  if (!first.HasScheme() || !first.HasAuthority() || !second.HasScheme() ||
      !second.HasAuthority()) {
    return false;
  }
  return first.Scheme() == second.Scheme() &&
         URLDecodeTextComplete(first.Authority()) == URLDecodeTextComplete(second.Authority());
}

// The CA certificate file of the credentials a request presents, when it exists: the legacy pair's
// when both legacy files exist and the legacy pair is chosen, else the current one's.
std::optional<FileLocation> TrustAnchorFile(bool useCurrent) {
  FileLocation file = GetClientCACertificatePath();
  if (!useCurrent && GetLegacyClientCertificatePath().Exists() &&
      GetLegacyClientCACertificatePath().Exists()) {
    file = GetLegacyClientCACertificatePath();
  }
  if (file.IsEmpty() || !file.Exists()) {
    return std::nullopt;
  }
  return file;
}

// Where the CA certificate file of the request's credentials goes: the one it used, else the
// current one's place.
FileLocation ExpectedTrustAnchorFile(const std::optional<FileLocation>& used) {
  return used.has_value() ? *used : GetClientCACertificatePath();
}

// Whether the key is still the parent's: that of the setting "Server1" now, in any spelling of
// the record's key.
bool IsCurrentParentCertificateURL(UText<UTF8> key) {
  const ParentRelayConfiguration configuration;
  const URLInfo parent(configuration.ParentServer());
  return parent.HasScheme() && parent.HasAuthority() &&
         ParentRecordKey(ParentCertificateURL(configuration.ParentServer()).Text().View()) ==
             ParentRecordKey(key.View());
}

// Whether the answer came over a connection whose server was checked: HTTPS with the chain and the
// host verified by the library.
bool IsVerifiedConnection(UText<UTF8> url, const HTTPRequestOptions& options) {
  return IsHTTPSURL(url) && options.verifyPeer && options.verifyHost &&
         options.verifyFunction == nullptr;
}

// Passes an answer on to the caller's receiver, keeping the status of its last head: what the
// parent said, for the failure log, even when the caller's receiver raises on it.
class StatusKeeper : public HTTPResponseReceiver {
 public:
  explicit StatusKeeper(HTTPResponseReceiver& next) : next_(next) {}

  void Status(std::int32_t code, UText<UTF8> reason) override {
    status_ = code;
    reason_ = CopiedUString<UTF8>(reason);
    next_.Status(code, reason);
  }
  DataReceiver& Header(UText<UTF8> name) override { return next_.Header(name); }
  void EndHeader() override { next_.EndHeader(); }
  DataReceiver& Body() override { return next_.Body(); }
  void End() override { next_.End(); }

  std::int32_t StatusCode() const noexcept { return status_; }
  UText<UTF8> Reason() const noexcept { return reason_.Text(); }

 private:
  HTTPResponseReceiver& next_;
  std::int32_t status_ = 0;
  CopiedUString<UTF8> reason_;
};

}  // namespace

// Shows the parent's answers to the authentication switch: at the status, with the whole head the
// connection received, so that the switch has judged the answer before the caller's receiver sees
// it (and may raise on it). Everything else is ignored here.
class RelayHTTPRequester::AuthenticationWatcher : public HTTPResponseReceiver {
 public:
  AuthenticationWatcher(ParentAuthenticationSwitch& state, UText<UTF8> url,
                        HTTPResponseReader& head, bool verifiedConnection)
      : state_(state), url_(url), head_(head), verifiedConnection_(verifiedConnection) {}

  void Status(std::int32_t code, UText<UTF8> reason) override {
    state_.NoteAnswer(url_, code, reason, head_.HeaderText(), verifiedConnection_);
  }

 private:
  ParentAuthenticationSwitch& state_;
  UText<UTF8> url_;
  HTTPResponseReader& head_;
  bool verifiedConnection_;
};

RelayHTTPRequester::RelayHTTPRequester(DownloadThrottlePolicy& throttle,
                                       ClientCertificatePolicy& certificates,
                                       const Event& stopEvent, Clock& clock,
                                       const ListeningEndpoints* ownEndpoints)
    : throttle_(throttle),
      certificates_(certificates),
      ownInterruptor_(stopEvent),
      clock_(clock),
      authentication_(LoadCurrentClientCredentials().has_value()),
      poolingEnabled_(RequesterSetting("EnableParentConnectionPool", 1) != 0),
      parentLoop_(ownEndpoints) {}

RelayHTTPRequester::~RelayHTTPRequester() = default;

bool RelayHTTPRequester::IsParentServerURL(UText<UTF8> url) {
  const ParentRelayConfiguration configuration;
  return SameSchemeAndAuthority(url, configuration.ParentServer());
}

void RelayHTTPRequester::Transport(UText<UTF8> method, CopiedUString<UTF8> url,
                                   BoundedAnswer& receiver, std::uint64_t bodyLength,
                                   const HTTPHeaderMap& headers, Interruptor* interruptor,
                                   bool downstream, bool tlsPolicy,
                                   const HTTPRequestOptions& options) {
  if (!downstream) {
    parentLoop_.CheckParentURL(url.Text());
  }
  const TimingScope timing(JoinText({method, MaskedRequestURL(url.Text()).Text()}, " "));
  // Whether the request goes to the parent server, and whether its connection is one of the
  // parent's, as its final URL is judged: an "http" parent's requests switched to "https" are not.
  const bool toParentServer = !downstream && IsParentServerURL(url.Text());
  // A road to the parent, whichever parent setting names it, stays with that parent.
  const bool toParent =
      toParentServer || (!downstream && ParentLoopPolicy::RoadOf(url.Text()).has_value());
  bool parentConnection = toParentServer;
  bool switchedURL = false;
  if (toParentServer && authentication_.IsSwitched()) {
    CopiedUString<UTF8> switched = UseHTTPSScheme(url.Text(), true);
    switchedURL = !(switched == url.Text());
    parentConnection = !switchedURL || IsParentServerURL(switched.Text());
    url = std::move(switched);
  }
  std::unique_ptr<ParentConnection> connection = PrepareConnection(
      url.Text(), interruptor, downstream, tlsPolicy, toParentServer, parentConnection);

  HTTPRequestOptions& used = connection->Options();
  if (toParent) {
    // A parent on this machine tells every road of a child relay from its own agent by it.
    used.userAgent = RelayUserAgent();
  }
  if (!options.range.IsEmpty()) {
    used.range = options.range;
  }
  used.inactivityTimeout = options.inactivityTimeout;
  used.bounds = options.bounds;
  used.redirectsStayInOrigin = toParent;
  if (used.throttle.bytesPerSecond != 0 || used.throttle.dynamic.enabled) {
    // The parent sends at the pace the throttle asks of it.
    receiver.WaiveLeastRate();
  }
  used.mayDial = options.mayDial;
  used.verifyPeer = used.verifyPeer && options.verifyPeer;
  if (options.caFile.has_value()) {
    // A caller's own trust anchor decides how the server is checked; a parent met under it is
    // not recorded.
    used.isCurrentParent = nullptr;
    used.caFile = options.caFile;
    used.verifyPeer = options.verifyPeer;
    used.verifyHost = options.verifyHost;
    used.verifyFunction = options.verifyFunction;
    used.verifyArgument = options.verifyArgument;
  } else if (options.verifyFunction != nullptr) {
    // A caller's own judgement of the chain, over the requester's trust anchors.
    used.verifyFunction = options.verifyFunction;
    used.verifyArgument = options.verifyArgument;
  }

  // The watcher sees the status before the caller's receiver, which may raise on it.
  AuthenticationWatcher watcher(authentication_, url.Text(), connection->Sender(),
                                IsVerifiedConnection(url.Text(), used));
  HTTPResponseTee2 both(watcher, receiver);
  StatusKeeper answer(toParentServer ? static_cast<HTTPResponseReceiver&>(both) : receiver);
  try {
    SendHTTPRequest(connection->Sender(), method, url.Text(), headers, receiver.RequestBody(),
                    bodyLength, answer, used);
  } catch (const std::exception& failure) {
    // Noted, not handled: the failure goes on to the caller as it came; a refusal that the caller
    // judges is its own to say.
    if (!downstream &&
        !(options.callerJudgesRefusals && IsJudgedByTheCaller(answer.StatusCode(), &failure))) {
      failures_.NoteFailure(url.Text(), answer.StatusCode(), answer.Reason(), failure,
                            options.failureTally);
    }
    if (toParentServer && IsHTTPSURL(url.Text()) && !options.caFile.has_value() &&
        options.verifyFunction == nullptr) {
      authentication_.NoteFailure(
          url.Text(), failure, switchedURL, used.caFile.value_or(FileLocation()),
          ExpectedTrustAnchorFile(used.caFile), connection->Sender().RefusedCertificate());
    }
    throw;
  }
  if (!downstream &&
      !(options.callerJudgesRefusals && IsJudgedByTheCaller(answer.StatusCode(), nullptr))) {
    failures_.NoteAnswer(url.Text(), answer.StatusCode(), answer.Reason(), options.failureTally);
  }

  // A dynamically throttled request is never pooled: every parent request is then, and the pool
  // would only pile up connections until the clean-up.
  if (poolingEnabled_ && parentConnection && !used.throttle.dynamic.enabled) {
    ReturnToPool(std::move(connection));
  }
}

std::unique_ptr<ParentConnection> RelayHTTPRequester::PrepareConnection(UText<UTF8> url,
                                                                        Interruptor* interruptor,
                                                                        bool downstream,
                                                                        bool tlsPolicy) {
  const bool parent = !downstream && IsParentServerURL(url);
  return PrepareConnection(url, interruptor, downstream, tlsPolicy, parent, parent);
}

std::unique_ptr<ParentConnection> RelayHTTPRequester::PrepareConnection(
    UText<UTF8> url, Interruptor* interruptor, bool downstream, bool tlsPolicy, bool toParentServer,
    bool parentConnection) {
  DownloadThrottleOptions throttle = throttle_.GetThrottleSettings();
  throttle.dynamic.percentage = std::min(throttle.dynamic.percentage, kLargestPercentage);

  HTTPRequestOptions options;
  options.userAgent = OtherUserAgent();
  options.interruptor = interruptor != nullptr ? interruptor : &ownInterruptor_;
  options.throttle = throttle;
  SetRequestProxy(options, url, downstream);

  const bool useCurrent = certificates_.UseCurrentClientCertificate();
  std::optional<ClientCredentials> credentials;
  if (IsHTTPSURL(url)) {
    if (toParentServer && RequesterSetting("AllowUnverifiedParentCertificate", 0) != 0) {
      NoteUnverifiedParent();
      options.verifyPeer = false;
      options.verifyHost = false;
    } else {
      if (IsLogEnabled(kAuditSSLChannel)) {
        LogMessage(kAuditSSLChannel)
            << "Enabling Host verification for connection with url " << MaskedRequestURL(url);
      }
      options.caFile = TrustAnchorFile(useCurrent);
      // The parent is verified against the CA that issues the computers' certificates too: its
      // certificate must identify it.
      if (toParentServer) {
        options.parentURL = ParentCertificateURL(url);
        options.isCurrentParent = &IsCurrentParentCertificateURL;
      }
    }
    credentials = useCurrent ? LoadCurrentClientCredentials() : LoadLegacyClientCredentials();
    if (credentials.has_value()) {
      options.clientChainCertificate = credentials->caCertificate.Get();
      options.clientCertificate = credentials->clientCertificate.Get();
      options.clientPrivateKey = credentials->privateKey.Get();
    }
  }
  if (tlsPolicy) {
    options.tls12Only = useCurrent;
  }

  if (parentConnection && !throttle.dynamic.enabled) {
    options.userAgent = RelayUserAgent();
    options.keepConnection = poolingEnabled_;
    if (std::unique_ptr<ParentConnection> pooled = TakePooledConnection()) {
      pooled->Renew(options, std::move(credentials));
      return pooled;
    }
  }
  return std::make_unique<ParentConnection>(url, options, std::move(credentials));
}

std::unique_ptr<ParentConnection> RelayHTTPRequester::TakePooledConnection() {
  const ParentRelayConfiguration configuration;
  // Connections for another server (the parent setting changed) are closed outside the lock.
  std::vector<std::unique_ptr<ParentConnection>> stale;
  std::unique_ptr<ParentConnection> found;
  {
    const auto pool = pool_.Lock();
    while (!pool->empty() && found == nullptr) {
      std::unique_ptr<ParentConnection> next = std::move(pool->front());
      pool->pop_front();
      if (SameSchemeAndAuthority(next->URL(), configuration.ParentServer())) {
        found = std::move(next);
      } else {
        stale.push_back(std::move(next));
      }
    }
  }
  return found;
}

void RelayHTTPRequester::ReturnToPool(std::unique_ptr<ParentConnection> connection) {
  connection->SetLastUsed(clock_.MonotonicMicroseconds());
  pool_.Lock()->push_front(std::move(connection));
}

void RelayHTTPRequester::GarbageCollectParentConnections() {
  const std::int64_t limit = static_cast<std::int64_t>(static_cast<std::uint32_t>(
                                 RequesterSetting("ParentConnectionCleanupIntervalSeconds", 60))) *
                             kMicrosecondsPerSecond;
  const std::int64_t now = clock_.MonotonicMicroseconds();
  std::vector<std::unique_ptr<ParentConnection>> idle;
  {
    const auto pool = pool_.Lock();
    for (auto it = pool->begin(); it != pool->end();) {
      if (now - (*it)->LastUsed() > limit) {
        idle.push_back(std::move(*it));
        it = pool->erase(it);
      } else {
        ++it;
      }
    }
  }
}

void RelayHTTPRequester::ScheduleConnectionCleanup(TaskScheduler& scheduler) {
  if (!poolingEnabled_) {
    return;
  }
  scheduler.AddPeriodicTask(kApplication, kModule, "ParentConnectionCleanupIntervalSeconds")
      .SetUnit(kMicrosecondsPerSecond)
      .SetDefaultInterval(60 * kMicrosecondsPerSecond)
      .SetName("GarbageCollectParentConnections")
      .Commit([this](const Event&) { GarbageCollectParentConnections(); });
}

std::size_t RelayHTTPRequester::PooledConnectionCountForTest() const {
  return pool_.Lock()->size();
}

void RelayHTTPRequester::NoteUnverifiedParent() {
  if (!unverifiedParentNoted_.exchange(true)) {
    LogLine(kCriticalChannel,
            "Parent certificate verification is disabled by "
            "_VYDRelay_HTTPRequester_AllowUnverifiedParentCertificate");
  }
}
