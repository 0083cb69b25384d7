#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

class AcceptedSocket;
class CallableFunction;
class EDRRelay;
class MailboxState;
class ActionSiteMasthead;
class RelayRegistrationList;
class ServiceDownloadManager;

// The relay's HTTP server. In authenticating mode it admits to the plug-ins only the clients whose
// certificate chains to the action-site masthead's signers, and where a plug-in asks, that are
// registered below this relay. Authorize, in order:
// 1. Not authenticating: allow.
// 2. Not TLS: refuse (plain HTTP reaches nobody's plug-in, loopback included).
// 3. The connection's certificate is verified once (VerifyClientCertificate; the state is kept in
//    the AcceptedSocket for its keep-alive requests).
// 4. The relay's own agent (ComputerPeerCheck::IsLocalClientAgent: a loopback peer whose socket
//    belongs to a local client account, asked once per connection and kept in the AcceptedSocket):
//    allow. Any other loopback peer goes on like a remote one.
// 5. A plug-in that requires no authentication: allow.
// 6. Certificate not verified: refuse.
// 7. A certificate whose common name begins with "ServerSigningCertificate": allow.
// 8. A plug-in that requires no registered computer: allow.
// 9. The registration list's answer for the certificate's computer ID (a certificate without one
//    raises, and the pump closes the connection).
// Without a plug-in (a static file) steps 5 and 8 do not allow. A refusal is the server's 403.
// With the EDR relay enabled ("_VYDRelay_EDR_IsEnabled"), every parsed request is first offered to
// it (FilterRequest): a tunnel it takes leaves the pump for an EDR thread, unlogged.
// Action-site epoch (Relay/Mailbox/ActionSiteEpoch.h): while no change is pending, a dispatch
// checks the epoch (ActionSiteEpochChanged, which reloads the masthead) at most once a second of
// CurrentClock(), and a change found is marked pending. The next pass with a change pending and no
// clearing running abandons every answer still being sent and closes its connection (a client
// never reads another answer after a cut one), then runs ClearForNewActionSiteEpoch (the download
// manager's reset, the stop event, the mailboxes) on the worker thread "ActionSiteEpochReset" while
// the pump goes on serving. The mark stays set until the worker ends, so nothing clears twice; a
// clearing that fails is logged on "critical" and runs again on a pass kEpochClearRetryWait later.
// Ownership: borrows the registration list, the mailbox state and the download manager, which
// outlive the server; owns the EDR relay, which goes first, and the clearing's worker, which the
// destructor joins after setting the stop event (that ends the worker's wait).
// Threads: the hooks run on the pump thread; the static operations on any thread; the worker
// touches only the borrowed components and its outcome flag.
class RelayHTTPServer : public HTTPServer {
 public:
  // The base server, then in authenticating mode the trusted certificates: of each signer chain
  // of the action-site masthead (ReadMastheadFile at ActionSiteMastheadPath) the root and the two
  // certificates below it, those the chain has, each once in the store (which tolerates validity
  // dates: clients keep certificates past them) and on the stack. Raises what the base and the
  // masthead's reading raise; no server is built then. Then the EDR relay when it is enabled.
  RelayHTTPServer(const HTTPServerConfiguration& configuration, const PlugInRegistry& registry,
                  Event& stopEvent, ListeningSocketList* sockets,
                  std::optional<AutoSSL_CTX> tlsContext, RelayRegistrationList& registrationList,
                  MailboxState& mailboxState, ServiceDownloadManager& downloadManager,
                  ActionSiteMasthead& masthead, bool authenticating);
  ~RelayHTTPServer() override;

  // The computer ID of the connection's client certificate: the decimal number after "ComputerID:"
  // in the first "name" subject attribute that begins with it. Raises NotANumeral (no such
  // attribute, no certificate, or not a number) or NumeralTooLarge; the pump then closes the
  // connection unanswered.
  static std::uint64_t CertificateComputerID(AcceptedSocket& connection);
  // The same for a certificate.
  static std::uint64_t CertificateComputerID(X509* certificate);

  // Whether the connection's client certificate is valid: present, not revoked through the
  // computers-revoked list (when the process's revocation store holds anything), and chaining to
  // the trusted certificates with the masthead's and the client's own as intermediates.
  bool VerifyClientCertificate(AcceptedSocket& connection);

  // Adds of a signer chain (signer first, root last) the root and the two certificates below it,
  // those the chain has, to the store unless an equal one is there, and pushes each onto the
  // stack: a chain shorter than three leaves no empty entry. Raises AddToX509_STORE_Failed,
  // PushX509Failed.
  static void TrustSignerChain(const stack_st_X509* chain, AutoX509_STORE& store,
                               AutoX509Stack& stack);

  // The trusted certificates, for tests.
  std::size_t TrustedCountForTest() const noexcept { return mastheadCertificates_.Count(); }
  // Replaces the masthead reload of the epoch check (ActionSiteMasthead::Load). Call before
  // PumpSockets.
  void SetMastheadReloadForTest(std::function<void()> reload) {
    reloadMasthead_ = std::move(reload);
  }

  // The shortest time between two epoch checks, and between a failed clearing and the next.
  static constexpr std::int64_t kEpochCheckInterval = 1'000'000;
  static constexpr std::int64_t kEpochClearRetryWait = 60'000'000;
  // The client certificates verified so far (VerifyClientCertificate calls), for tests.
  std::size_t VerificationCountForTest() const noexcept { return verifications_.load(); }

 protected:
  void OnRequest() override;
  void OnPump() override;
  bool Authorize(AcceptedSocket& connection, HTTPPlugIn* plugIn) override;
  // EDRRelay::SubmitRequestToEDR with the EDR relay; -1 without.
  int FilterRequest(const SharingPtr<HTTPRequestParameters>& request) override;

 private:
  // How the clearing's worker ended.
  enum class EpochClearing { kRunning, kEnded, kFailed };

  // The store and stack of the constructor's authenticating mode.
  void ReadTrustedCertificates();
  // Abandons the pending answers and starts the worker.
  void StartEpochClearing();
  // The worker's body.
  void ClearEpoch();

  RelayRegistrationList& registrationList_;
  MailboxState& mailboxState_;
  ServiceDownloadManager& downloadManager_;
  Event& stopEvent_;
  // Set by OnRequest, cleared by OnPump once the clearing ended.
  bool epochChangePending_ = false;
  AutoX509_STORE trustedCertificates_;
  AutoX509Stack mastheadCertificates_;
  bool authenticating_;
  // The epoch check: the masthead reload, when it last ran (none yet: nullopt).
  std::function<void()> reloadMasthead_;
  std::optional<std::int64_t> lastEpochCheck_;
  // The clearing: its worker and body while one runs or until joined, its outcome, and no retry
  // before this time after a failure.
  std::unique_ptr<CallableFunction> epochBody_;
  Thread epochWorker_;
  std::atomic<EpochClearing> epochClearing_{EpochClearing::kEnded};
  std::int64_t epochRetryAfter_ = 0;
  std::atomic<std::size_t> verifications_{0};
  std::unique_ptr<EDRRelay> edrRelay_;
};
