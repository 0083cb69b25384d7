#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/Notification/RelayComponentFunctions.h"
#include "Relay/ReportUpload/FastQuery/FastQuery.h"

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"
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

// For GatherOptionsManager::GetThrottleSettings: the client settings "_VYDGather_Download_"
// "LimitBytesPerSecond" (default 0), "DynamicThrottleEnabled" (non-zero for on, default 0),
// "DynamicThrottleMaxBytesPerSecond" (default 4294967295), "DynamicThrottleMinBytesPerSecond"
// (default 0), "DynamicThrottlePercentage" (at most 100, default 0), each read as an unsigned
// 32-bit number (a malformed or too large value is corrected and written back) and widened
// without sign, and "ThrottleGroup" ("ipaddress" when absent). Read at every call.
DownloadThrottleOptions ThrottleSettingsStandIn();
// For MastheadState::UseCurrentClientCertificate: true, the current client certificate files.
bool UseCurrentClientCertificateStandIn();
// For GatherOptionsManager::GetRevocationListPath: "RevocationList.pem" in "Mirror
// Server/RevocationList" under the server storage path, the folders created. Raises
// MissingRegistrySetting when the storage path is not configured, and the folder creation's file
// errors.
FileLocation RevocationListPathStandIn();
// For GatherOptionsManager::GetDownloadStateDatabasePath: "DownloadState.db" in "Mirror
// Server/config" under the server storage path, the folders created. Raises as the one above.
FileLocation DownloadStateDatabasePathStandIn();
// For GatherOptionsManager::GetDownloadsFolder: "qzmirror/downloads" under the HTTP server's root
// (HTTPServerConfiguration::ReadServerRootPath of "VYDRelay", by default the web root). Raises
// MissingRegistrySetting when neither the root setting nor the server storage path is set.
FileLocation DownloadsFolderStandIn();

// For the owners of the news from the parent (GatherState::NewActionSiteVersion and
// NewSiteVersionByURLHash, HandleActionDownloadPing, HandleDynamicDownloadPing,
// MailboxState::HandleMailboxNotification, QueryStore::Add): each drops its part of the news with
// one "debug" line "No {owner}: dropped {part}" and answers false (a query is then not passed on).
bool NewActionSiteVersionStandIn(std::uint32_t version, bool isCRC);
bool NewSiteVersionByURLHashStandIn(std::uint32_t version, std::uint32_t urlHash, bool isCRC);
bool HandleActionDownloadPingStandIn(std::uint32_t actionID);
bool HandleDynamicDownloadPingStandIn(std::uint32_t digestCRC);
void HandleMailboxNotificationStandIn(const std::vector<MailboxVersionItem>& items);
bool QueryStoreAddStandIn(const FastQuery& query);
// For RelayHTTPServer::CertificateComputerID: none (no relay authenticates before it exists).
std::optional<std::uint64_t> CertificateComputerIDStandIn(AcceptedSocket& connection);
// For GatherState::GetExpectedSiteVersions: no site has a committed copy. For
// MailboxState::MailboxVersion: every mailbox is all zero.
ExpectedSiteVersionMap ExpectedSiteVersionsStandIn();
ManyVersion MailboxVersionStandIn(std::uint64_t computerID);
// For MastheadState::CurrentSummary: the minimum supported relay level read from the masthead's
// unverified header (MinimumSupportedRelayLevelStandIn).
MastheadSummaryFields MastheadSummaryStandIn();
