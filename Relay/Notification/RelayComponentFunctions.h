#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/ReportUpload/FastQuery/FastQuery.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

class AcceptedSocket;
class BackgroundWorker;
class HTTPRequestParameters;

// What the gather state expects of one site: the parent's integral version and the CRC form of the
// site's many-version (0 when it has none).
struct ExpectedSiteVersionPair {
  std::uint32_t version = 0;
  std::uint32_t manyVersionCRC = 0;
  friend bool operator==(const ExpectedSiteVersionPair&, const ExpectedSiteVersionPair&) = default;
};
// Site URL to expected versions, in byte order of the URL.
using ExpectedSiteVersionMap = std::map<std::string, ExpectedSiteVersionPair>;

// The fields of the action-site masthead's summary that the registration plug-in reads.
struct MastheadSummaryFields {
  // The header "x-vyd-minimum-supported-relay-level", "" when the masthead has none.
  CopiedUString<UTF8> minimumSupportedRelayLevel;
};

// The operations of other components that the registration and notification plug-ins, the parent
// switch and the processing of the parent's news call, as functions named after the owners'
// operations. The run sequence binds each: the owner's operation once it exists, until then a
// stand-in through BindStandIn (Relay/StandIns.h). A caller treats an empty function as the
// owner's absence only where its comment says so; elsewhere an empty function is a wiring fault.
// Threads: every function may be called from any request or task thread at once; none may call
// back into its caller.
struct RelayComponentFunctions {
  // GatherState::GetExpectedSiteVersions: the sites with a committed copy.
  std::function<ExpectedSiteVersionMap()> GetExpectedSiteVersions;
  // GatherState::NewActionSiteVersion(version, isCRC); the answer is not used.
  std::function<bool(std::uint32_t version, bool isCRC)> NewActionSiteVersion;
  // GatherState::NewSiteVersionByURLHash(version, complemented CRC-32 of the URL, isCRC).
  std::function<bool(std::uint32_t version, std::uint32_t urlHash, bool isCRC)>
      NewSiteVersionByURLHash;

  // MailboxState::MailboxVersion: the computer's mailbox many-version, all zero when none.
  std::function<ManyVersion(std::uint64_t computerID)> MailboxVersion;
  // MailboxState::HandleMailboxNotification: the mailbox versions a notification announces.
  std::function<void(const std::vector<MailboxVersionItem>& versions)> HandleMailboxNotification;

  // HandleActionDownloadPing(action ID) and HandleDynamicDownloadPing(complemented CRC-32 of a
  // digest's bytes); the answers are not used.
  std::function<bool(std::uint32_t actionID)> HandleActionDownloadPing;
  std::function<bool(std::uint32_t digestCRC)> HandleDynamicDownloadPing;

  // QueryStore::Add of the process's store: true when the query is new.
  std::function<bool(const FastQuery& query)> QueryStoreAdd;

  // The upload manager's worker, null when the relay has none (it started without a parent URL);
  // it must outlive the plug-ins. SetParentRelayHost is UploadManager::SetParentRelayHost, called
  // only while `uploadManager` is paused and only when it is not null.
  BackgroundWorker* uploadManager = nullptr;
  std::function<void(UText<UTF8> host)> SetParentRelayHost;

  // RelayHTTPServer::CertificateComputerID: the ComputerID in the connection's verified client
  // certificate, none without one.
  std::function<std::optional<std::uint64_t>(AcceptedSocket& connection)> CertificateComputerID;

  // MastheadState::GetGatherURL, MastheadState::SiteSerialNumber ("x-plomet-site-serial-number", 0
  // when absent or not a number) and MastheadState::CurrentSummary of the action-site masthead.
  std::function<CopiedUString<UTF8>()> GetGatherURL;
  std::function<std::uint32_t()> SerialNumber;
  std::function<MastheadSummaryFields()> GetSummary;

  // Whether the request comes from an operator (a diagnostics session that may run the operator
  // commands). The gather operator plug-in carries out its gather commands only for a loopback
  // peer or a request this admits.
  std::function<bool(const HTTPRequestParameters& request)> IsOperatorRequest;
};
