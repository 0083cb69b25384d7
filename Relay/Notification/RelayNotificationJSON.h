#pragma once
#include "Relay/Notification/RelayNotification.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class JSONValue;
class JSONWriter;

// The JSON object of a relay notification, the body a relay POSTs to a child relay's "/notify"
// path, members in this order and each only when present or not empty:
//   "actionSite":"1,2"
//   "localSites":[{"url":"...","version":"3,1"}]        many-versions as their text
//   "externalSites":[{"url":"...","version":5}]
//   "indexedDownloads":[17]
//   "dynamicDownloads":[{"algorithm":"sha1","value":"a999..."}]
//   "queries":[{"queryId":9,"operatorId":2,"targetIds":[5],"queryBody":"q"}]
//   "mailboxes":[{"computer":42,"version":"7"}]
//   "forwarded":[{"command":7,"dest":5}]                 client notifications
// Map and set entries go out in their order. Threads: one record and one writer or tree per call.

// Writes the object. A ComputerID above 9223372036854775807, which a JSON integer cannot hold (a
// mailbox's, or a forwarded notification's dest or path element), raises NumeralTooLarge; the
// writer's output is then incomplete.
void WriteRelayNotificationJSON(JSONWriter& writer, const RelayNotification& notification);

// The compact text of the object (no whitespace, "/" written "\u002f").
CopiedUString<UTF8> RelayNotificationJSONText(const RelayNotification& notification);

// Reads an object from a peer into a fresh record that replaces the output only when the whole
// object was read. Every member is optional, their order and other members do not matter:
// "actionSite" null reads as absent; a repeated site URL or ComputerID keeps the first entry; many-
// versions are read as ParseManyVersion reads them, which never fails. Raises JSONTypeMismatch for
// a value or member of another kind, NoSuchJSONValue for an entry without "url", "version" or
// "computer", NumeralTooLarge for an external version, indexed download or ComputerID outside its
// range (a negative one included), and the failures of the hash-value, fast-query and client
// notification readers.
void ReadRelayNotificationJSON(const SharingPtr<JSONValue>& value, RelayNotification& notification);
