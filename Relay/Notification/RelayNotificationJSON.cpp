#include "Relay/Notification/RelayNotificationJSON.h"

#include <limits>
#include <vector>

#include "Relay/Notification/ClientNotificationJSON.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

constexpr std::uint64_t kLargestJSONInteger = std::numeric_limits<std::int64_t>::max();

// The elements of the named member's array, or none when the member is missing.
const std::vector<SharingPtr<JSONValue>>* ArrayMember(const JSONObject& object, UText<UTF8> name) {
  const SharingPtr<JSONValue>* member = object.Find(name);
  return member != nullptr ? &GetJSONArray(*member).Elements() : nullptr;
}

template <class Map>
void WriteSites(JSONWriter& writer, UText<UTF8> key, const Map& sites) {
  if (sites.empty()) {
    return;
  }
  writer.Key(key);
  writer.BeginArray();
  for (const auto& [url, version] : sites) {
    writer.BeginObject();
    writer.Key("url");
    writer.String(url);
    writer.Key("version");
    if constexpr (std::is_same_v<typename Map::mapped_type, ManyVersion>) {
      WriteJSONNumberList(writer, version);
    } else {
      writer.Integer(version);
    }
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace

void WriteRelayNotificationJSON(JSONWriter& writer, const RelayNotification& notification) {
  writer.BeginObject();
  if (notification.actionSite.has_value()) {
    writer.Key("actionSite");
    WriteJSONNumberList(writer, *notification.actionSite);
  }
  WriteSites(writer, "localSites", notification.localSites);
  WriteSites(writer, "externalSites", notification.externalSites);
  if (!notification.indexedDownloads.empty()) {
    writer.Key("indexedDownloads");
    writer.BeginArray();
    for (const std::uint32_t actionID : notification.indexedDownloads) {
      writer.Integer(actionID);
    }
    writer.EndArray();
  }
  if (!notification.dynamicDownloads.empty()) {
    writer.Key("dynamicDownloads");
    writer.BeginArray();
    for (const OpenSSLHashValue& digest : notification.dynamicDownloads) {
      WriteHashValue(writer, digest);
    }
    writer.EndArray();
  }
  if (!notification.queries.empty()) {
    writer.Key("queries");
    writer.BeginArray();
    for (const FastQuery& query : notification.queries) {
      WriteFastQuery(writer, query);
    }
    writer.EndArray();
  }
  if (!notification.mailboxes.empty()) {
    writer.Key("mailboxes");
    writer.BeginArray();
    for (const auto& [computerID, version] : notification.mailboxes) {
      if (computerID > kLargestJSONInteger) {
        throw NumeralTooLarge();
      }
      writer.BeginObject();
      writer.Key("computer");
      writer.Integer(static_cast<Int64>(computerID));
      writer.Key("version");
      WriteJSONNumberList(writer, version);
      writer.EndObject();
    }
    writer.EndArray();
  }
  if (!notification.forwarded.empty()) {
    writer.Key("forwarded");
    writer.BeginArray();
    for (const ClientNotification& forwarded : notification.forwarded) {
      WriteClientNotificationJSON(writer, forwarded);
    }
    writer.EndArray();
  }
  writer.EndObject();
}

CopiedUString<UTF8> RelayNotificationJSONText(const RelayNotification& notification) {
  UStringBuilder<UTF8> text(UStringBuilder<UTF8>::kDefaultSizeHint);
  JSONWriter writer(text);
  writer.Begin();
  WriteRelayNotificationJSON(writer, notification);
  writer.End();
  return CopiedUString<UTF8>(text.TakeString());
}

void ReadRelayNotificationJSON(const SharingPtr<JSONValue>& value,
                               RelayNotification& notification) {
  const JSONObject& object = GetJSONObject(value);
  RelayNotification read;
  if (const SharingPtr<JSONValue>* actionSite = object.Find("actionSite")) {
    if (!(*actionSite && (*actionSite)->IsNull())) {
      read.actionSite = GetJSONManyVersion(*actionSite);
    }
  }
  if (const auto* sites = ArrayMember(object, "localSites")) {
    for (const SharingPtr<JSONValue>& site : *sites) {
      const JSONObject& entry = GetJSONObject(site);
      CopiedUString<UTF8> url = GetJSONCopiedString(entry.Member("url"));
      read.localSites.try_emplace(std::move(url), GetJSONManyVersion(entry.Member("version")));
    }
  }
  if (const auto* sites = ArrayMember(object, "externalSites")) {
    for (const SharingPtr<JSONValue>& site : *sites) {
      const JSONObject& entry = GetJSONObject(site);
      CopiedUString<UTF8> url = GetJSONCopiedString(entry.Member("url"));
      read.externalSites.try_emplace(std::move(url), GetJSONUInt32(entry.Member("version")));
    }
  }
  if (const auto* downloads = ArrayMember(object, "indexedDownloads")) {
    for (const SharingPtr<JSONValue>& actionID : *downloads) {
      read.indexedDownloads.insert(GetJSONUInt32(actionID));
    }
  }
  if (const auto* downloads = ArrayMember(object, "dynamicDownloads")) {
    for (const SharingPtr<JSONValue>& digest : *downloads) {
      read.dynamicDownloads.insert(ReadHashValue(digest));
    }
  }
  if (const auto* queries = ArrayMember(object, "queries")) {
    for (const SharingPtr<JSONValue>& query : *queries) {
      read.queries.insert(ReadFastQuery(query));
    }
  }
  if (const auto* mailboxes = ArrayMember(object, "mailboxes")) {
    for (const SharingPtr<JSONValue>& mailbox : *mailboxes) {
      const JSONObject& entry = GetJSONObject(mailbox);
      const std::uint64_t computerID = GetJSONUInt64(entry.Member("computer"));
      read.mailboxes.try_emplace(computerID, GetJSONManyVersion(entry.Member("version")));
    }
  }
  if (const auto* forwarded = ArrayMember(object, "forwarded")) {
    for (const SharingPtr<JSONValue>& element : *forwarded) {
      ClientNotification notificationRead;
      ReadClientNotificationJSON(element, notificationRead);
      read.forwarded.insert(std::move(notificationRead));
    }
  }
  notification = std::move(read);
}
