/*
 * Converts a mailbox request between its JSON text and the struct. Both directions handle the two
 * version lists through one shared helper each, so the lists cannot drift apart in format. Reading
 * checks the format version before it touches another member; writing collects the text under a
 * size limit.
 */
#include "Relay/Mailbox/MailboxRequest.h"

#include <limits>

#include "Relay/Mailbox/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/UStringHTTPReceiver.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

constexpr UText<UTF8> kVersionMember = "version";
constexpr UText<UTF8> kEpochMember = "actionSiteEpoch";
constexpr UText<UTF8> kMailboxVersionsMember = "mailboxVersions";
constexpr UText<UTF8> kClientVersionsMember = "clientVersions";
constexpr UText<UTF8> kComputerIDMember = "computerID";
// The same word as kVersionMember one level down: there the format number, here the version of one
// computer's mailbox.
constexpr UText<UTF8> kElementVersionMember = "version";

MailboxVersionList ReadVersionList(const SharingPtr<JSONValue>& list) {
  MailboxVersionList items;
  items.reserve(GetJSONArray(list).Elements().size());
  for (const SharingPtr<JSONValue>& element : GetJSONArray(list).Elements()) {
    MailboxVersionItem item;
    GetJSONMemberUInt64(element, kComputerIDMember, item.computerID);
    item.version = GetJSONManyVersion(GetJSONObject(element).Member(kElementVersionMember));
    items.push_back(item);
  }
  return items;
}

void WriteVersionList(JSONWriter& writer, UText<UTF8> name, const MailboxVersionList& items) {
  writer.Key(name);
  writer.BeginArray();
  for (const MailboxVersionItem& item : items) {
    // The cast below would turn 9223372036854775808 into a negative number, which ReadVersionList
    // refuses, so such an ID fails here instead.
    if (item.computerID > static_cast<std::uint64_t>(std::numeric_limits<Int64>::max())) {
      throw NumeralTooLarge();
    }
    writer.BeginObject();
    writer.Key(kComputerIDMember);
    writer.Integer(static_cast<Int64>(item.computerID));
    writer.Key(kElementVersionMember);
    WriteJSONNumberList(writer, item.version);
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace

MailboxRequest MailboxRequest::FromJSON(const SharingPtr<JSONValue>& root) {
  MailboxRequest request;
  GetJSONMemberUInt32(root, kVersionMember, request.version);
  // Checked first, so that a request of another version is reported as such and not as a missing
  // or mistyped member.
  if (request.version != 1) {
    throw UnknownMailboxRequestVersion();
  }
  const JSONObject& object = GetJSONObject(root);
  const SharingPtr<JSONValue>& epoch = object.Member(kEpochMember);
  // Only an explicit null means no epoch. A missing member takes this branch too, and GetJSONInt64
  // raises for it.
  if (!epoch || !epoch->IsNull()) {
    request.actionSiteEpoch = GetJSONInt64(epoch);
  }
  request.mailboxVersions = ReadVersionList(object.Member(kMailboxVersionsMember));
  // Find lets the member be absent, which leaves the list empty; when present it must be an array
  // like the other.
  if (const SharingPtr<JSONValue>* clients = object.Find(kClientVersionsMember)) {
    request.clientVersions = ReadVersionList(*clients);
  }
  return request;
}

AutoUString<UTF8> MailboxRequest::ToJSON(const MailboxRequest& request,
                                         const BodySizeLimit& bodyLimit) {
  AutoUString<UTF8> text;
  // Writes into `text` as the JSON is produced. Passing the limit raises out of the function, and
  // the partial text goes with it.
  UStringHTTPReceiver<AutoUString<UTF8>> output(text, bodyLimit.Bytes());
  JSONWriter writer(output);
  writer.Begin();
  writer.BeginObject();
  writer.Key(kVersionMember);
  writer.Integer(request.version);
  writer.Key(kEpochMember);
  if (request.actionSiteEpoch.has_value()) {
    writer.Integer(*request.actionSiteEpoch);
  } else {
    // The key is written even without an epoch, because FromJSON requires it.
    writer.Null();
  }
  WriteVersionList(writer, kMailboxVersionsMember, request.mailboxVersions);
  WriteVersionList(writer, kClientVersionsMember, request.clientVersions);
  writer.EndObject();
  writer.End();
  return text;
}

// Keeps duplicates, so the result matches `items` index by index.
std::vector<std::uint64_t> ComputerIDsOf(const std::vector<MailboxVersionItem>& items) {
  std::vector<std::uint64_t> ids;
  ids.reserve(items.size());
  for (const MailboxVersionItem& item : items) {
    ids.push_back(item.computerID);
  }
  return ids;
}
