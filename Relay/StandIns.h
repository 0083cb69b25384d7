#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/Notification/RelayComponentFunctions.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class AcceptedSocket;

// Stand-ins for operations of components that the relay does not build yet. A component that
// calls such an operation reaches it through a record of functions named after the operations
// (as RelayHTTPRequesterFunctions); the run sequence binds each function through BindStandIn,
// which notes the operation's name. When the owning component exists, its binding replaces the
// BindStandIn call, and the name no longer appears. Threads: the service's thread binds; the
// stand-ins themselves may run on any thread.

// Notes the name (StandInNamesForTest) and answers the callable, to be stored in the record.
void NoteStandIn(UText<UTF8> name);
template <class Callable>
Callable BindStandIn(UText<UTF8> name, Callable callable) {
  NoteStandIn(name);
  return callable;
}
// The names bound through BindStandIn in this process so far, sorted, each once.
std::vector<std::string> StandInNamesForTest();

// The stand-ins.

// For MastheadState::UseCurrentClientCertificate: true, the current client certificate files.
bool UseCurrentClientCertificateStandIn();
// For the owners of the news from the parent (HandleActionDownloadPing, HandleDynamicDownloadPing,
// MailboxState::HandleMailboxNotification): each drops its part of the news with one "debug" line
// "No {owner}: dropped {part}" and answers false.
bool HandleActionDownloadPingStandIn(std::uint32_t actionID);
bool HandleDynamicDownloadPingStandIn(std::uint32_t digestCRC);
void HandleMailboxNotificationStandIn(const std::vector<MailboxVersionItem>& items);
// For RelayHTTPServer::CertificateComputerID: none (no relay authenticates before it exists).
std::optional<std::uint64_t> CertificateComputerIDStandIn(AcceptedSocket& connection);
// For the action-site masthead's encryption certificate, for which report batches are encrypted:
// none, so batches go to the parent as stored containers.
AutoX509 ActionSiteEncryptionCertificateStandIn();
// For MailboxState::MailboxVersion: every mailbox is all zero.
ManyVersion MailboxVersionStandIn(std::uint64_t computerID);
// For MastheadState::CurrentSummary: the minimum supported relay level read from the masthead's
// unverified header (MinimumSupportedRelayLevelStandIn).
MastheadSummaryFields MastheadSummaryStandIn();
