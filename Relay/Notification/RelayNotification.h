#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "Relay/Notification/ClientNotification.h"
#include "Relay/ReportUpload/FastQuery/FastQuery.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// The order of site URLs as keys: two URLs are one key when byte-identical or equivalent once
// parsed (URLTextsEqual); otherwise byte order (URLTextLess). The first text inserted stays the
// key's text.
struct SiteURLLess {
  bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const noexcept;
};

// The order of digests as set elements: by their bytes (bytewise, a proper prefix first); the
// algorithm takes no part, so one download named by two algorithms is one element.
struct DigestBytesLess {
  bool operator()(const OpenSSLHashValue& a, const OpenSSLHashValue& b) const noexcept;
};

// What one relay has to tell one child relay (or the local proxy agent) about news from above: new
// versions of the action site and of other sites, downloads that became available, fast queries,
// changed mailboxes, and client notifications to pass on. A child relay gets it as the JSON body of
// one POST to its "/notify" path (RelayNotificationJSON.h); an older child gets the same news as
// individual client notifications (ToClientNotifications). A new record has every member absent or
// empty. Copies are deep. Threads: a plain value.
struct RelayNotification {
  using SiteVersions = std::map<CopiedUString<UTF8>, ManyVersion, SiteURLLess>;
  using ExternalSiteVersions = std::map<CopiedUString<UTF8>, std::uint32_t, SiteURLLess>;
  // By ComputerID.
  using MailboxVersions = std::map<std::uint64_t, ManyVersion>;
  using ClientNotifications = std::set<ClientNotification, ClientNotificationLess>;

  std::optional<ManyVersion> actionSite;
  // Site URL to many-version: the custom and operator sites.
  SiteVersions localSites;
  // Site URL to version: the external sites.
  ExternalSiteVersions externalSites;
  MailboxVersions mailboxes;
  // Action IDs whose downloads are available.
  std::set<std::uint32_t> indexedDownloads;
  // Digests of dynamic downloads that are available.
  std::set<OpenSSLHashValue, DigestBytesLess> dynamicDownloads;
  std::set<FastQuery, FastQueryLess> queries;
  ClientNotifications forwarded;

  // Every member absent or empty.
  bool IsEmpty() const noexcept;

  // Takes in the later news of another record: its actionSite, when present, replaces this one's;
  // each entry of its site and mailbox maps sets this record's entry of that key (a later version
  // wins, even when lower); its sets are added, an element equal to one present not again.
  void Merge(const RelayNotification& other);

  // The same news as client notifications for a child relay that takes only the older request,
  // each without dest and with an empty path, in one ordered set (equal ones fall together): the
  // actionSite as "GatherActionMV" (13), each local site as "GatherHashMV" (16), each external site
  // as "GatherHash" (9), each indexed download as "DownloadAvailable" (8), each dynamic download
  // as "DownloadCRC" (21), and every forwarded notification unchanged. Queries and mailboxes have
  // no such form and are left out.
  ClientNotifications ToClientNotifications() const;
};
