#include "Relay/RelayHTTPServer.h"

#include <openssl/x509_vfy.h>

#include <utility>

#include "Relay/ClientRegister/PlugIns/ComputerPeerCheck.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/EDRRelay/EDRRelay.h"
#include "Relay/EDRRelay/EDRRelayThread.h"
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/MastheadState.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Relay/Mailbox/ActionSiteEpoch.h"
#include "Shared/Portable/DownloadManager/ServiceDownloadManager.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

RelayHTTPServer::RelayHTTPServer(
    const HTTPServerConfiguration& configuration, const PlugInRegistry& registry, Event& stopEvent,
    ListeningSocketList* sockets, std::optional<AutoSSL_CTX> tlsContext,
    RelayRegistrationList& registrationList, MailboxState& mailboxState,
    ServiceDownloadManager& downloadManager, ActionSiteMasthead& masthead, bool authenticating)
    : HTTPServer(configuration, registry, stopEvent, sockets, std::move(tlsContext)),
      registrationList_(registrationList),
      mailboxState_(mailboxState),
      downloadManager_(downloadManager),
      stopEvent_(stopEvent),
      authenticating_(authenticating),
      reloadMasthead_([&masthead] { masthead.Load(); }) {
  if (authenticating_) {
    ReadTrustedCertificates();
  }
  if (configuration.EDR.IsEnabled) {
    edrRelay_ = std::make_unique<EDRRelay>(configuration, stopEvent, registrationList,
                                           EDRRelayThread::Maker());
  }
}

void RelayHTTPServer::ReadTrustedCertificates() {
  trustedCertificates_ = NewX509Store();
  X509_STORE_set_verify_cb(trustedCertificates_.Get(), &TolerateTimesCallback);
  mastheadCertificates_ = NewX509Stack();
  MastheadRecord masthead;
  ReadMastheadFile(masthead, ActionSiteMastheadPath(), kActionSiteMastheadKinds);
  for (const stack_st_X509* chain : masthead.Signatures().AcceptedChains()) {
    TrustSignerChain(chain, trustedCertificates_, mastheadCertificates_);
  }
}

void RelayHTTPServer::TrustSignerChain(const stack_st_X509* chain, AutoX509_STORE& store,
                                       AutoX509Stack& stack) {
  for (X509* certificate : {ChainRootCertificate(chain), ChainCertificateBelowRoot(chain),
                            ChainCertificateTwoBelowRoot(chain)}) {
    // A chain shorter than three has no certificate at the missing levels.
    if (certificate != nullptr) {
      store.AddCertificateIfAbsent(certificate);
      stack.Push(certificate);
    }
  }
}

RelayHTTPServer::~RelayHTTPServer() {
  // The stop ends the clearing's wait for the download manager.
  stopEvent_.Set();
  epochWorker_.Join();
}

void RelayHTTPServer::OnRequest() {
  if (epochChangePending_) {
    return;
  }
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  if (lastEpochCheck_ && now - *lastEpochCheck_ < kEpochCheckInterval) {
    return;
  }
  lastEpochCheck_ = now;
  // A failing check (the masthead unreadable, the relay's copy unwritable) must not cost the
  // request its answer; it runs again a second later.
  try {
    epochChangePending_ = ActionSiteEpochChanged([this] {
      try {
        reloadMasthead_();
      } catch (const std::exception&) {
        // The last masthead read stays; the epoch texts are read all the same.
        if (IsLogEnabled(kDebugChannel)) {
          LogMessage(kDebugChannel) << "Action site masthead not reloaded for the epoch check: "
                                    << DescribeCurrentException().Text();
        }
      }
    });
  } catch (const std::exception&) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Action site epoch check failed: "
                                << DescribeCurrentException().Text();
    }
  }
}

void RelayHTTPServer::OnPump() {
  if (!epochChangePending_) {
    return;
  }
  if (!epochWorker_.IsEmpty()) {
    const EpochClearing outcome = epochClearing_.load(std::memory_order_acquire);
    if (outcome == EpochClearing::kRunning) {
      return;
    }
    epochWorker_.Join();
    epochBody_.reset();
    if (outcome == EpochClearing::kEnded) {
      epochChangePending_ = false;
      return;
    }
    epochRetryAfter_ = CurrentClock().MonotonicMicroseconds() + kEpochClearRetryWait;
    return;
  }
  if (CurrentClock().MonotonicMicroseconds() < epochRetryAfter_) {
    return;
  }
  StartEpochClearing();
}

void RelayHTTPServer::StartEpochClearing() {
  // Their answers belong to the old epoch; each connection closes with its sender.
  Senders().AbandonAll();
  epochClearing_.store(EpochClearing::kRunning, std::memory_order_release);
  epochBody_ = std::make_unique<CallableFunction>([this] { ClearEpoch(); });
  try {
    epochWorker_ = Thread(*epochBody_);
  } catch (const std::exception&) {
    epochBody_.reset();
    epochRetryAfter_ = CurrentClock().MonotonicMicroseconds() + kEpochClearRetryWait;
    LogLine(kCriticalChannel, ConcatenateText("Unable to start the action site epoch reset: ",
                                              DescribeCurrentException()));
  }
}

void RelayHTTPServer::ClearEpoch() {
  NameCurrentThread("ActionSiteEpochReset");
  EpochClearing outcome = EpochClearing::kEnded;
  try {
    ClearForNewActionSiteEpoch([this](Event& done) { downloadManager_.RequestReset(done); },
                               stopEvent_, mailboxState_);
  } catch (const std::exception&) {
    outcome = EpochClearing::kFailed;
    LogLine(kCriticalChannel, ConcatenateText("Clearing for the new action site epoch failed: ",
                                              DescribeCurrentException()));
  }
  epochClearing_.store(outcome, std::memory_order_release);
}

int RelayHTTPServer::FilterRequest(const SharingPtr<HTTPRequestParameters>& request) {
  return edrRelay_ ? edrRelay_->SubmitRequestToEDR(request) : -1;
}

std::uint64_t RelayHTTPServer::CertificateComputerID(AcceptedSocket& connection) {
  return CertificateComputerID(connection.PeerCertificate().Get());
}

std::uint64_t RelayHTTPServer::CertificateComputerID(X509* certificate) {
  return ParseUInt64(FindSubjectNameField(certificate, kSubjectComputerIDPrefix).Text());
}

bool RelayHTTPServer::VerifyClientCertificate(AcceptedSocket& connection) {
  ++verifications_;
  const AutoX509 peer = connection.PeerCertificate();
  if (!peer) {
    return false;
  }
  RevocationStore& revocations = RevocationStore::Instance();
  if (!revocations.IsEmpty() &&
      IsRevokedThroughComputersRevokedList(peer.Get(), trustedCertificates_.Get(), revocations)) {
    return false;
  }
  AutoX509Stack untrusted = CopyX509Stack(mastheadCertificates_.Get());
  untrusted.PushAll(connection.PeerCertificateChain());
  try {
    BuildCertificateChain(trustedCertificates_.Get(), peer.Get(), untrusted.Get(),
                          kAnyPurpose);
  } catch (const X509VerifyGenericError&) {
    return false;
  }
  return true;
}

bool RelayHTTPServer::Authorize(AcceptedSocket& connection, HTTPPlugIn* plugIn) {
  // 1, 2.
  if (!authenticating_) {
    return true;
  }
  if (!connection.IsTLS()) {
    return false;
  }
  // 3.
  if (connection.ClientCertificateState() == AcceptedSocket::kCertificateNotVerified) {
    connection.SetClientCertificateState(VerifyClientCertificate(connection)
                                             ? AcceptedSocket::kCertificateVerified
                                             : AcceptedSocket::kCertificateFailed);
  }
  // 4. Only the relay's own agent among the loopback peers: any local program reaches 127.0.0.1.
  // The answer is kept in the connection, as the certificate state is.
  if (ComputerPeerCheck::IsLocalClientAgent(connection)) {
    return true;
  }
  // 5-8.
  if (plugIn != nullptr && !plugIn->RequiresAuthentication()) {
    return true;
  }
  if (connection.ClientCertificateState() != AcceptedSocket::kCertificateVerified) {
    return false;
  }
  if (IsServerSigningCertificate(connection.PeerCertificate().Get())) {
    return true;
  }
  if (plugIn != nullptr && !plugIn->RequiresRegisteredComputer()) {
    return true;
  }
  // 9.
  return registrationList_.IsRegisteredComputer(CertificateComputerID(connection));
}
