#pragma once
#include "Relay/Notification/ClientNotification.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"

class JSONValue;
class JSONWriter;

// The JSON object of a client notification, as relay notifications carry it in their "forwarded"
// member: {"command":9,"arg1":5,"arg2":6,"path":[12,34],"dest":7}. Members in the order "command",
// "arg1", "arg2", "subnet" ("{address}/{prefix length}"), "payload", "path" (when not empty),
// "dest", "pushNotifyType", "pushNotifyPayload"; absent members are left out. Threads: one
// notification and one writer or tree per call.

// Writes the object; "command" is the low 8 bits of the command number. A path element or dest
// above 9223372036854775807, which a JSON integer cannot hold, raises NumeralTooLarge before
// anything is written.
void WriteClientNotificationJSON(JSONWriter& writer, const ClientNotification& notification);

// Reads an object in any member order, ignoring unknown members, into a fresh notification that
// replaces the output only when the whole object was read. JSONTypeMismatch when the value is no
// object or a member has the wrong kind; NoSuchJSONValue without "command"; NumeralTooLarge for a
// command outside 0..255, an "arg1" or "arg2" outside 32 bits, a negative path element or dest;
// the subnet parser's failures for "subnet". A null "arg1", "arg2", "payload", "dest" or push text
// reads as absent; a null "subnet" or "path" is a JSONTypeMismatch.
void ReadClientNotificationJSON(const SharingPtr<JSONValue>& value,
                                ClientNotification& notification);
