#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/Mailbox/MailboxVersionList.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class BodySizeLimit;
class JSONValue;

// A mailbox request: what a child POSTs to its parent's "mailbox-request" path, naming the
// computers whose mailboxes it wants with the versions it holds. The relay reads those of its
// children and writes its own to its parent. A new request has version 1, no epoch and two empty
// lists, kept compactly (MailboxVersionList.h). Threads: a plain value.
//
// The JSON object, members written in this order (read in any order):
//   "version"          integer, required: 0 to 4294967295 (else NumeralTooLarge), then exactly 1
//                      (else UnknownMailboxRequestVersion)
//   "actionSiteEpoch"  integer (a Time, microseconds) or null for none, required
//   "mailboxVersions"  array of elements, required
//   "clientVersions"   array of elements, optional on reading (absent: empty), always written
// and each element {"computerID": integer, "version": many-version text}: a negative computerID
// raises NumeralTooLarge; the version text never fails (ParseManyVersion), "" is all zeros.
struct MailboxRequest {
  std::uint32_t version = 1;
  std::optional<Time> actionSiteEpoch;
  // The computers asked for, each with the version the requester holds.
  MailboxVersionList mailboxVersions;
  // Newer versions that the requester's own children reported.
  MailboxVersionList clientVersions;

  // The request of a parsed JSON document. A wrong JSON type raises JSONTypeMismatch, a missing
  // required member NoSuchJSONValue, then the failures above; nothing is kept of a failed read.
  static MailboxRequest FromJSON(const SharingPtr<JSONValue>& root);
  // The JSON text, collected within the body size limit as it is at the call (a parent reads the
  // request within the same limit): HTTPBodySizeLimitReached beyond it. A ComputerID above
  // 9223372036854775807, which the JSON integer cannot carry, raises NumeralTooLarge.
  static AutoUString<UTF8> ToJSON(const MailboxRequest& request, const BodySizeLimit& bodyLimit);
};

// The ComputerIDs of the list, in order.
std::vector<std::uint64_t> ComputerIDsOf(const std::vector<MailboxVersionItem>& items);
inline std::vector<std::uint64_t> ComputerIDsOf(const MailboxVersionList& items) {
  return items.ComputerIDs();
}
