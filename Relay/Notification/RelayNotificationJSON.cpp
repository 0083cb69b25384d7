/*
 * Converts a relay notification to its JSON object and back. Writing goes through the members in a
 * fixed order with one helper for every list, and leaves out what is absent or empty. Reading
 * looks members up by name, fills a separate record and hands it over at the end. The two sides
 * must agree on names and number forms, so a change to one needs the same change to the other.
 */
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

// The writer takes signed 64-bit integers while ComputerIDs are unsigned, so the upper half of
// their range has no JSON form here.
constexpr std::uint64_t kLargestJSONInteger = std::numeric_limits<std::int64_t>::max();

// The elements of the named member's array, or none when the member is missing.
const std::vector<SharingPtr<JSONValue>>* ArrayMember(const JSONObject& object, UText<UTF8> name) {
  // The pointer leads into the tree and is good only while the tree lives. A member that is there
  // but is no array raises instead of reading as missing.
  const SharingPtr<JSONValue>* member = object.Find(name);
  return member != nullptr ? &GetJSONArray(*member).Elements() : nullptr;
}

// The member, an array of each element as `write` writes it, when the container is not empty.
template <class Container, class Write>
void WriteArray(JSONWriter& writer, UText<UTF8> key, const Container& elements, Write write) {
  // Leaves out the key too, so a record without news is written as {}.
  if (elements.empty()) {
    return;
  }
  writer.Key(key);
  writer.BeginArray();
  for (const auto& element : elements) {
    write(element);
  }
  writer.EndArray();
}

// {"url":...,"version":...}, a many-version as its text, a version as an integer.
template <class Version>
void WriteSite(JSONWriter& writer, UText<UTF8> url, const Version& version) {
  writer.BeginObject();
  writer.Key("url");
  writer.String(url);
  writer.Key("version");
  // Decided when the template is compiled, so each kind of version needs only its own writing call
  // to exist. A 32-bit version always fits the writer's signed 64-bit integer.
  if constexpr (std::is_same_v<Version, ManyVersion>) {
    WriteJSONNumberList(writer, version);
  } else {
    writer.Integer(version);
  }
  writer.EndObject();
}

}  // namespace

void WriteRelayNotificationJSON(JSONWriter& writer, const RelayNotification& notification) {
  // One generic lambda serves both site maps; the type of the entry's version picks the form in
  // WriteSite.
  const auto site = [&](const auto& entry) { WriteSite(writer, entry.first, entry.second); };
  writer.BeginObject();
  if (notification.actionSite.has_value()) {
    writer.Key("actionSite");
    WriteJSONNumberList(writer, *notification.actionSite);
  }
  WriteArray(writer, "localSites", notification.localSites, site);
  WriteArray(writer, "externalSites", notification.externalSites, site);
  WriteArray(writer, "indexedDownloads", notification.indexedDownloads,
             [&](std::uint32_t actionID) { writer.Integer(actionID); });
  WriteArray(writer, "dynamicDownloads", notification.dynamicDownloads,
             [&](const OpenSSLHashValue& digest) { WriteHashValue(writer, digest); });
  WriteArray(writer, "queries", notification.queries,
             [&](const FastQuery& query) { WriteFastQuery(writer, query); });
  WriteArray(writer, "mailboxes", notification.mailboxes, [&](const auto& mailbox) {
    // Tested before the cast, which would turn 9223372036854775808 into a negative number. The
    // members before this one are already written by then, so a caller has to discard the output
    // when this raises.
    if (mailbox.first > kLargestJSONInteger) {
      throw NumeralTooLarge();
    }
    writer.BeginObject();
    writer.Key("computer");
    writer.Integer(static_cast<Int64>(mailbox.first));
    writer.Key("version");
    WriteJSONNumberList(writer, mailbox.second);
    writer.EndObject();
  });
  WriteArray(writer, "forwarded", notification.forwarded, [&](const ClientNotification& forwarded) {
    WriteClientNotificationJSON(writer, forwarded);
  });
  writer.EndObject();
}

CopiedUString<UTF8> RelayNotificationJSONText(const RelayNotification& notification) {
  UStringBuilder<UTF8> text(UStringBuilder<UTF8>::kDefaultSizeHint);
  JSONWriter writer(text);
  writer.Begin();
  WriteRelayNotificationJSON(writer, notification);
  writer.End();
  // Taken only after End, when the document is complete; a failure above leaves no partial text
  // behind for the caller.
  return CopiedUString<UTF8>(text.TakeString());
}

void ReadRelayNotificationJSON(const SharingPtr<JSONValue>& value,
                               RelayNotification& notification) {
  const JSONObject& object = GetJSONObject(value);
  // Filled in place of the output, so that a failure as late as the last forwarded entry leaves
  // the caller's record as it was.
  RelayNotification read;
  if (const SharingPtr<JSONValue>* actionSite = object.Find("actionSite")) {
    // Only a JSON null counts as absent. An empty pointer is not dereferenced here but passed on
    // to the accessor.
    if (!(*actionSite && (*actionSite)->IsNull())) {
      read.actionSite = GetJSONManyVersion(*actionSite);
    }
  }
  if (const auto* sites = ArrayMember(object, "localSites")) {
    for (const SharingPtr<JSONValue>& site : *sites) {
      const JSONObject& entry = GetJSONObject(site);
      CopiedUString<UTF8> url = GetJSONCopiedString(entry.Member("url"));
      // Keeps the first entry, the opposite of Merge: versions 5 and then 9 for one URL read as 5.
      // The repeated entry's version is still read, so a malformed one raises all the same.
      // Equivalent spellings of a URL count as a repeat, by the map's order.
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
      // The set compares bytes alone, so the same digest under a second algorithm is dropped and
      // the first one stays.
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
      // New for each element, so that nothing of the previous notification can remain in a field
      // that this element leaves out.
      ClientNotification notificationRead;
      ReadClientNotificationJSON(element, notificationRead);
      read.forwarded.insert(std::move(notificationRead));
    }
  }
  // The one write to the output. It replaces and does not merge: members missing from the object
  // end up empty, whatever the caller's record held.
  notification = std::move(read);
}
