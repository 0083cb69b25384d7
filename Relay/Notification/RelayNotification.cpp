/*
 * Orders, merges and translates the news that one relay owes another. The two comparators decide
 * which site URLs and digests count as the same key, and so which entries replace or absorb each
 * other when records are merged. The translation makes one client notification from each piece of
 * news that has such a form.
 */
#include "Relay/Notification/RelayNotification.h"

#include <algorithm>

#include "Relay/Notification/ClientMessage.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"

bool SiteURLLess::operator()(const CopiedUString<UTF8>& a,
                             const CopiedUString<UTF8>& b) const noexcept {
  return URLTextLess(a.Text(), b.Text());
}

bool DigestBytesLess::operator()(const OpenSSLHashValue& a,
                                 const OpenSSLHashValue& b) const noexcept {
  const UText<UTF8> first = a.Bytes();
  const UText<UTF8> second = b.Bytes();
  // Compares as unsigned because plain char may be signed: byte 0x80 then sorts after 0x7f on
  // every platform.
  return std::lexicographical_compare(
      first.begin(), first.end(), second.begin(), second.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// Lists the members by hand, as Merge does; a member added to the record has to be added to both,
// or its news goes unnoticed or is lost in a merge.
bool RelayNotification::IsEmpty() const noexcept {
  return !actionSite.has_value() && localSites.empty() && externalSites.empty() &&
         mailboxes.empty() && indexedDownloads.empty() && dynamicDownloads.empty() &&
         queries.empty() && forwarded.empty();
}

void RelayNotification::Merge(const RelayNotification& other) {
  if (other.actionSite.has_value()) {
    actionSite = other.actionSite;
  }
  for (const auto& [url, version] : other.localSites) {
    // Assigns where a plain insert would keep the old version: 5 here and 3 in the other record
    // give 3. For an equivalent URL this record's spelling of the key stays.
    localSites.insert_or_assign(url, version);
  }
  for (const auto& [url, version] : other.externalSites) {
    externalSites.insert_or_assign(url, version);
  }
  for (const auto& [computerID, version] : other.mailboxes) {
    mailboxes.insert_or_assign(computerID, version);
  }
  indexedDownloads.insert(other.indexedDownloads.begin(), other.indexedDownloads.end());
  dynamicDownloads.insert(other.dynamicDownloads.begin(), other.dynamicDownloads.end());
  queries.insert(other.queries.begin(), other.queries.end());
  forwarded.insert(other.forwarded.begin(), other.forwarded.end());
}

RelayNotification::ClientNotifications RelayNotification::ToClientNotifications() const {
  ClientNotifications notifications;
  if (actionSite.has_value()) {
    notifications.emplace(MakeGatherActionMVMessage(*actionSite));
  }
  for (const auto& [url, version] : localSites) {
    notifications.emplace(MakeGatherHashMVMessage(url, version));
  }
  for (const auto& [url, version] : externalSites) {
    notifications.emplace(MakeGatherHashMessage(url, version));
  }
  for (const std::uint32_t actionID : indexedDownloads) {
    notifications.emplace(MakeDownloadAvailableMessage(actionID));
  }
  for (const OpenSSLHashValue& digest : dynamicDownloads) {
    notifications.emplace(MakeDownloadCRCMessage(digest));
  }
  notifications.insert(forwarded.begin(), forwarded.end());
  return notifications;
}
